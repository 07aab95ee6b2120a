// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Internal to the SDL window system: its classes, shared by its source files. Not installed.

#include <SDL.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "qvsensor/forms/Forms.h"
#include "qvsensor/core/ThreadAnnotations.h"
#include "qvsensor/forms/SdlWindowSystem.h"

namespace qv::sdl {

/// The empty user event that wakes the main thread. At most one is queued at a time; once SDL is about
/// to shut down, nothing more is pushed. Thread-safe.
class TWakeChannel {
public:
    explicit TWakeChannel(Uint32 AEventType) : fEventType(AEventType) {}
    Uint32 EventType() const { return fEventType; }
    /// Queues the wake-up event unless one is already queued.
    void Push();
    /// The main thread took the queued wake-up event out.
    void Taken() { fPending.store(false); }
    /// No more pushes (before SDL's video subsystem is closed).
    void Shutdown();

private:
    const Uint32 fEventType;
    std::atomic<bool> fPending{false};
    TMutex fMutex;
    bool fActive QV_GUARDED_BY(fMutex) = true;
};

/// Under X11, keeps a wake-up sent to a window that is being destroyed from ending the program; does
/// nothing without a display. Main thread, before SDL's video starts.
void DropStaleWakeUpErrors();

/// The descriptor of the X display connection that AWindow's events arrive on; -1 when the window is
/// not on X11. Main thread.
int DisplayConnectionFd(SDL_Window* AWindow);

class TSdlWindow;

/// The SDL window system.
class TSdlWindowSystem final : public TWindowSystem {
public:
    TSdlWindowSystem() = default;
    TSdlWindowSystem(const TSdlWindowSystem&) = delete;
    TSdlWindowSystem& operator=(const TSdlWindowSystem&) = delete;
    ~TSdlWindowSystem() override;

    bool Initialize() override;
    const std::string& ErrorText() const override { return fErrorText; }
    std::unique_ptr<TFormWindow> CreateWindow(const TWindowParams& AParams, TWindowEvents& AEvents) override;
    std::unique_ptr<TLoopWaiter> CreateWaiter() override;
    void ProcessEvents() override { DispatchReady(); }

    /// The main thread's sleep: handles what SDL has queued, else waits in SDL_WaitEventTimeout for
    /// the next event or wake-up (timeoutMs -1: no limit) and handles it and what came with it.
    void WaitForEvents(int timeoutMs);

    /// The main thread's sleep under X11: handles what SDL has queued, else polls the display
    /// connection and the loop's descriptor together (timeoutMs -1: no limit) and handles the display's
    /// events if it woke for them. No other thread takes part.
    void WaitOnDisplay(int loopFd, int timeoutMs);

    /// Takes one event: a wake-up is noted, anything else dispatched (or queued while a dispatch is
    /// running further up the stack).
    void Handle(const SDL_Event& AEvent);
    /// Pumps SDL and takes every queued event; answers whether there was any, wake-ups included.
    bool DispatchReady();

    void Register(Uint32 AWindowId, TSdlWindow* AWindow);
    void Unregister(Uint32 AWindowId) { fWindows.erase(AWindowId); }

private:
    void Dispatch(const SDL_Event& AEvent);
    TSdlWindow* FindWindow(Uint32 AWindowId) const;
    void DeliverText(TSdlWindow& AWindow, const char* AUtf8);
    std::string NoDisplayText(const std::string& AWhat) const;

    bool fInitializeTried = false;
    bool fInitialized = false;
    std::string fErrorText;
    std::shared_ptr<TWakeChannel> fChannel;
    std::map<Uint32, TSdlWindow*> fWindows;
    int fDisplayFd = -1;  ///< the X display connection, once a window on X11 was made
    std::deque<SDL_Event> fDeferred;
    bool fDispatching = false;
};

/// A window's canvas: pictures are expanded straight into the window surface (through a 32-bit shadow
/// surface when the window's is not 32-bit) and the painted area is shown at once, or, between
/// BeginUpdate and EndUpdate, the area of every paint together at the end (one request to the display).
class TSdlCanvas final : public TPixelCanvas {
public:
    explicit TSdlCanvas(SDL_Window* AWindow) : fWindow(AWindow) {}
    TSdlCanvas(const TSdlCanvas&) = delete;
    TSdlCanvas& operator=(const TSdlCanvas&) = delete;
    ~TSdlCanvas() override;

    TColor Pixels(int32_t X, int32_t Y) const override;
    /// Fills the whole client area with AColor and shows it.
    void Fill(TColor AColor);
    /// Shows the surface again (after the window was uncovered).
    void Present();
    void BeginUpdate() override { ++fHeld; }
    void EndUpdate() override;

protected:
    TPixelTarget BeginPaint() override;
    void EndPaint(const TRect& AArea) override;
    uint32_t MapColor(uint8_t ARed, uint8_t AGreen, uint8_t ABlue) const override;

private:
    SDL_Surface* PaintSurface(SDL_Surface* AWindowSurface);
    void Show(const TRect& AArea);

    SDL_Window* fWindow;
    SDL_Surface* fShadow = nullptr;   ///< only when the window surface is not 32-bit
    SDL_Surface* fWindowSurface = nullptr;  ///< during a paint
    SDL_Surface* fTarget = nullptr;         ///< during a paint
    int fHeld = 0;        ///< BeginUpdate calls not yet ended
    TRect fHeldArea;      ///< what the paints since the first of them changed
};

/// An SDL window.
class TSdlWindow final : public TFormWindow {
public:
    TSdlWindow(TSdlWindowSystem& ASystem, SDL_Window* AWindow, const TWindowParams& AParams, TWindowEvents& AEvents);
    TSdlWindow(const TSdlWindow&) = delete;
    TSdlWindow& operator=(const TSdlWindow&) = delete;
    ~TSdlWindow() override;

    std::string Caption() const override;
    void Caption(const std::string& ACaption) override;
    int32_t ClientWidth() const override;
    int32_t ClientHeight() const override;
    TSdlCanvas& Canvas() override { return fCanvas; }
    bool Visible() const override;
    void Hide() override;

    TWindowEvents& Events() { return fEvents; }
    SDL_Window* Handle() const { return fWindow; }

private:
    TSdlWindowSystem& fSystem;
    SDL_Window* fWindow;
    Uint32 fId;
    TWindowEvents& fEvents;
    TSdlCanvas fCanvas;
};

}  // namespace qv::sdl
