// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// TApplication: owns the window system and the forms, and runs the main thread's message loop with
/// the window system's events until the main form closes or Terminate is called.

#include <memory>
#include <string>
#include <utility>

#include "qvsensor/core/Component.h"
#include "qvsensor/core/MessageLoop.h"
#include "qvsensor/forms/Forms.h"

namespace qv {

/// The application object of a windowed program.
///
/// Initialize connects to the window system and lets it take over how the message loop waits (SDL:
/// in its own event wait, woken by an empty event). CreateForm makes a form owned by the
/// application; the first one made is the main form, and closing it ends Run. Freeing the
/// application frees its forms, then hands the loop its own wait back, then closes the window system.
///
/// Thread contract: thread-bound: made, run and freed on the main thread, whose message loop it runs.
class TApplication : public TComponent {
public:
    TApplication(TCreateKey key, TComponent* AOwner, std::unique_ptr<TWindowSystem> AWindowSystem);

    /// Connects to the window system; false with ErrorText() (for SDL without a display, how to run
    /// under Xvfb). A second call answers the first result.
    bool Initialize();
    const std::string& ErrorText() const { return fErrorText; }

    /// Kept for programs written against it; the window of the main form is the program's only one.
    bool MainFormOnTaskBar() const { return fMainFormOnTaskBar; }
    void MainFormOnTaskBar(bool AValue) { fMainFormOnTaskBar = AValue; }

    /// Makes a T (a TForm) owned by the application and stores it in AReference. False (AReference
    /// null, ErrorText() set) when the application is not initialised or the window cannot be made.
    template <class T, class... Args>
    bool CreateForm(T*& AReference, Args&&... args) {
        AReference = nullptr;
        if (!Initialize()) return false;
        T* form = TComponent::Create<T>(this, *fWindowSystem, std::forward<Args>(args)...);
        if (!Adopt(form)) return false;
        AReference = form;
        return true;
    }

    TForm* MainForm() const { return fMainForm; }

    /// Runs the message loop until Terminate is called or the main form is closed. Returns at once
    /// without a successful Initialize.
    void Run();
    void Terminate() { fTerminated = true; }
    bool Terminated() const { return fTerminated; }
    /// Runs what is ready now (calls, timers, watched descriptors, window events) without waiting.
    void ProcessMessages();

    TWindowSystem& WindowSystem() { return *fWindowSystem; }

protected:
    ~TApplication() override;

private:
    /// Keeps a form whose window was made; frees one whose window was not.
    bool Adopt(TForm* AForm);

    std::unique_ptr<TWindowSystem> fWindowSystem;
    TMessageLoop& fLoop;
    TForm* fMainForm = nullptr;
    std::string fErrorText;
    bool fInitializeTried = false;
    bool fInitialized = false;
    bool fWaiterInstalled = false;
    bool fTerminated = false;
    bool fMainFormOnTaskBar = false;
};

}  // namespace qv
