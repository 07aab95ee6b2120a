// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Forms: a top-level window with a caption, a fixed client area, a canvas, key presses and close,
/// independent of the window system that shows it (SDL on a display, or a headless stand-in in tests).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "qvsensor/core/Component.h"
#include "qvsensor/core/MessageLoop.h"
#include "qvsensor/forms/Graphics.h"

namespace qv {

/// How a window's frame behaves. bsDialog: fixed size, no minimise or maximise box.
enum class TBorderStyle : uint8_t { bsNone, bsSingle, bsSizeable, bsDialog };

/// What OnClose decides: caNone keeps the window open, caHide closes it.
enum class TCloseAction : uint8_t { caNone, caHide };

/// A typed character: the Unicode code point, by reference (a handler may change it).
using TKeyPressEvent = std::function<void(TObject* Sender, char32_t& Key)>;
using TCloseEvent = std::function<void(TObject* Sender, TCloseAction& Action)>;

/// Character codes of the keys that type no text but still reach OnKeyPress.
constexpr char32_t kKeyBackspace = 8;
constexpr char32_t kKeyCtrlQ = 17;  ///< Ctrl and Q together, as the terminal's control character
constexpr char32_t kKeyTab = 9;
constexpr char32_t kKeyReturn = 13;
constexpr char32_t kKeyEscape = 27;
constexpr char32_t kKeySpace = 32;

/// What a window is made with.
struct TWindowParams {
    std::string Caption;
    int32_t Left = 0;
    int32_t Top = 0;
    int32_t ClientWidth = 0;
    int32_t ClientHeight = 0;
    TBorderStyle BorderStyle = TBorderStyle::bsSizeable;
    TColor Color = clBtnFace;
};

/// What a window reports to its form, on the main thread.
class TWindowEvents {
public:
    virtual void WindowKeyPress(char32_t& Key) = 0;
    virtual void WindowCloseRequest() = 0;

protected:
    ~TWindowEvents() = default;
};

/// A window of a window system as a form uses it.
class TFormWindow {
public:
    virtual ~TFormWindow() = default;
    virtual std::string Caption() const = 0;
    virtual void Caption(const std::string& ACaption) = 0;
    virtual int32_t ClientWidth() const = 0;
    virtual int32_t ClientHeight() const = 0;
    /// Valid for the window's lifetime.
    virtual TCanvas& Canvas() = 0;
    virtual bool Visible() const = 0;
    virtual void Hide() = 0;
};

/// A window system: makes windows and says how the message loop waits while they are shown.
///
/// Thread contract: thread-bound to the main thread; it outlives the windows it made.
class TWindowSystem {
public:
    virtual ~TWindowSystem() = default;

    /// Connects to the display (once; later calls answer the first result). False with ErrorText().
    virtual bool Initialize() = 0;
    /// Why the last Initialize or CreateWindow failed, with what to do about it.
    virtual const std::string& ErrorText() const = 0;
    /// A new shown window that reports to AEvents, or null (ErrorText() says why).
    virtual std::unique_ptr<TFormWindow> CreateWindow(const TWindowParams& AParams, TWindowEvents& AEvents) = 0;
    /// How the message loop waits while this system runs (it dispatches the system's events too); null
    /// keeps the loop's own wait.
    virtual std::unique_ptr<TLoopWaiter> CreateWaiter() = 0;
    /// Dispatches the window events that are ready now, without waiting.
    virtual void ProcessEvents() = 0;

    /// Called when the session asks the program to end (interrupt, log-out).
    std::function<void()> OnQuit;
};

/// A top-level window. Subclasses set the design properties (caption, client size, border, colour,
/// position) and the event handlers in their constructor; the window is made right after, and OnCreate
/// runs once it exists. Without a window (the window system failed) HasWindow() is false, OnCreate
/// does not run, and the canvas paints nowhere.
///
/// Lifetime: freeing a form runs OnDestroy first, then frees the components it owns, and closes the
/// window last, so that an owned component may still paint while it is freed.
///
/// Thread contract: thread-bound to the main thread.
class TForm : public TComponent, private TWindowEvents {
public:
    /// The client size of a form whose constructor sets none.
    static constexpr int32_t kDefaultClientWidth = 320;
    static constexpr int32_t kDefaultClientHeight = 240;

    TForm(TCreateKey key, TComponent* AOwner, TWindowSystem& AWindowSystem);

    std::string Caption() const;
    void Caption(const std::string& ACaption);
    /// The client size: the design value until the window exists, then the window's.
    int32_t ClientWidth() const;
    int32_t ClientHeight() const;
    TRect ClientRect() const { return Rect(0, 0, ClientWidth(), ClientHeight()); }
    int32_t Left() const { return fParams.Left; }
    int32_t Top() const { return fParams.Top; }
    TBorderStyle BorderStyle() const { return fParams.BorderStyle; }
    TColor Color() const { return fParams.Color; }

    TCanvas& Canvas();
    bool HasWindow() const { return fWindow != nullptr; }
    /// The window as the window system made it (tests reach a headless window through it); may be null.
    TFormWindow* Window() const { return fWindow.get(); }

    /// Asks OnClose, then hides the window unless it answered caNone.
    void Close();
    /// True once the form was closed.
    bool Closed() const { return fClosed; }

    TNotifyEvent OnCreate;
    TKeyPressEvent OnKeyPress;
    TCloseEvent OnClose;
    TNotifyEvent OnDestroy;

protected:
    ~TForm() override;
    void AfterConstruction() override;
    void BeforeDestruction() override;

    /// Design properties; only effective before the window exists (in a subclass constructor).
    void ClientWidth(int32_t AWidth) { fParams.ClientWidth = AWidth; }
    void ClientHeight(int32_t AHeight) { fParams.ClientHeight = AHeight; }
    void Position(int32_t ALeft, int32_t ATop) { fParams.Left = ALeft; fParams.Top = ATop; }
    void BorderStyle(TBorderStyle AStyle) { fParams.BorderStyle = AStyle; }
    void Color(TColor AColor) { fParams.Color = AColor; }

private:
    void WindowKeyPress(char32_t& Key) override;
    void WindowCloseRequest() override;

    TWindowSystem& fWindowSystem;
    TWindowParams fParams;
    std::unique_ptr<TFormWindow> fWindow;
    bool fClosed = false;
};

}  // namespace qv
