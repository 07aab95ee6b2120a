// SPDX-License-Identifier: Apache-2.0
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qvsensor/core/DebugOutput.h"
#include "qvsensor/forms/SdlInternal.h"

namespace qv {

std::unique_ptr<TWindowSystem> CreateSdlWindowSystem() { return std::make_unique<sdl::TSdlWindowSystem>(); }

namespace sdl {
namespace {

bool EnvironmentSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

/// Decodes one code point of UTF-8 text and advances past it; 0 at the end, U+FFFD for a bad sequence.
char32_t NextCodePoint(const unsigned char*& text) {
    const unsigned char lead = *text;
    if (lead == 0) return 0;
    ++text;
    if (lead < 0x80) return lead;
    int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
    if (more < 0) return 0xFFFD;
    char32_t code = lead & (0x3F >> more);
    for (; more > 0; --more, ++text) {
        if ((*text & 0xC0) != 0x80) return 0xFFFD;
        code = (code << 6) | (*text & 0x3F);
    }
    return code;
}

/// Keys that type no text but reach OnKeyPress as a control character; 0 for the others.
char32_t ControlCharacter(const SDL_Keysym& keysym) {
    if (keysym.sym == SDLK_q && (keysym.mod & KMOD_CTRL) != 0) return kKeyCtrlQ;
    switch (keysym.sym) {
        case SDLK_BACKSPACE: return kKeyBackspace;
        case SDLK_TAB: return kKeyTab;
        case SDLK_RETURN:
        case SDLK_KP_ENTER: return kKeyReturn;
        case SDLK_ESCAPE: return kKeyEscape;
        default: return 0;
    }
}

/// Video drivers that show nothing: fine when asked for by name (tests), not as SDL's last resort.
bool FellBackToNoDisplay() {
    const char* driver = SDL_GetCurrentVideoDriver();
    if (!driver || (std::strcmp(driver, "offscreen") != 0 && std::strcmp(driver, "dummy") != 0)) return false;
    const char* requested = SDL_GetHint(SDL_HINT_VIDEODRIVER);  // also reads SDL_VIDEODRIVER
    return !requested || std::strstr(requested, driver) == nullptr;
}

}  // namespace

TSdlWindowSystem::~TSdlWindowSystem() {
    if (fChannel) fChannel->Shutdown();
    if (fInitialized) SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

std::string TSdlWindowSystem::NoDisplayText(const std::string& AWhat) const {
    std::string text = AWhat + ": " + SDL_GetError() + ".";
    if (!EnvironmentSet("DISPLAY") && !EnvironmentSet("WAYLAND_DISPLAY"))
        text += " No display is set (neither DISPLAY nor WAYLAND_DISPLAY).";
    text += " To run without a display, start the program under a virtual X server: xvfb-run -a ";
    text += program_invocation_name;
    return text;
}

bool TSdlWindowSystem::Initialize() {
    if (fInitializeTried) return fInitialized;
    fInitializeTried = true;
    // The program decides what closing its last window means; SDL_QUIT stays for interrupts.
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    // The window surface stays the display's own framebuffer (shared memory under X11): SDL would
    // otherwise put it behind an OpenGL texture, which without a GPU (Xvfb, llvmpipe) costs a
    // millisecond a picture. The environment variable of the same hint still decides when set.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    DropStaleWakeUpErrors();
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        fErrorText = NoDisplayText("Cannot open the display");
        return false;
    }
    if (FellBackToNoDisplay()) {
        SDL_SetError("only the %s video driver is available", SDL_GetCurrentVideoDriver());
        fErrorText = NoDisplayText("Cannot open the display");
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return false;
    }
    const Uint32 wakeType = SDL_RegisterEvents(1);
    if (wakeType == static_cast<Uint32>(-1)) {
        fErrorText = std::string("Cannot register the wake-up event: ") + SDL_GetError();
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return false;
    }
    fChannel = std::make_shared<TWakeChannel>(wakeType);
    fInitialized = true;
    return true;
}

std::unique_ptr<TFormWindow> TSdlWindowSystem::CreateWindow(const TWindowParams& AParams, TWindowEvents& AEvents) {
    if (!Initialize()) return nullptr;
    Uint32 flags = SDL_WINDOW_SHOWN;
    if (AParams.BorderStyle == TBorderStyle::bsSizeable) flags |= SDL_WINDOW_RESIZABLE;
    if (AParams.BorderStyle == TBorderStyle::bsNone) flags |= SDL_WINDOW_BORDERLESS;
    SDL_Window* window = SDL_CreateWindow(AParams.Caption.c_str(), AParams.Left, AParams.Top,
                                          std::max(AParams.ClientWidth, 1), std::max(AParams.ClientHeight, 1), flags);
    if (!window) {
        fErrorText = NoDisplayText("Cannot open a window");
        return nullptr;
    }
    return std::make_unique<TSdlWindow>(*this, window, AParams, AEvents);
}

bool TSdlWindowSystem::DispatchReady() {
    if (!fInitialized) return false;
    SDL_PumpEvents();
    bool any = false;
    SDL_Event event;
    while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1) {
        any = true;
        Handle(event);
    }
    return any;
}

void TSdlWindowSystem::Handle(const SDL_Event& AEvent) {
    if (fChannel && AEvent.type == fChannel->EventType()) {
        fChannel->Taken();
        return;
    }
    // A handler may wait in a nested loop, which takes further events: they wait their turn here, so
    // that handlers never run inside one another.
    fDeferred.push_back(AEvent);
    if (fDispatching) return;
    fDispatching = true;
    while (!fDeferred.empty()) {
        SDL_Event next = fDeferred.front();
        fDeferred.pop_front();
        try {
            Dispatch(next);
        } catch (...) {
            try {
                LogHandlerException("window system", "event");  // the next event is dispatched all the same
            } catch (...) {
            }
        }
    }
    fDispatching = false;
}

void TSdlWindowSystem::Register(Uint32 AWindowId, TSdlWindow* AWindow) {
    fWindows[AWindowId] = AWindow;
    // One connection serves every window of the display; it stays open until the video subsystem closes.
    if (fDisplayFd < 0) fDisplayFd = DisplayConnectionFd(AWindow->Handle());
}

TSdlWindow* TSdlWindowSystem::FindWindow(Uint32 AWindowId) const {
    auto found = fWindows.find(AWindowId);
    if (found != fWindows.end()) return found->second;
    // Keys typed while no window has the focus go to the only window, if there is one.
    return AWindowId == 0 && fWindows.size() == 1 ? fWindows.begin()->second : nullptr;
}

void TSdlWindowSystem::DeliverText(TSdlWindow& AWindow, const char* AUtf8) {
    const auto* text = reinterpret_cast<const unsigned char*>(AUtf8);
    const Uint32 id = SDL_GetWindowID(AWindow.Handle());
    for (char32_t code = NextCodePoint(text); code != 0; code = NextCodePoint(text)) {
        if (FindWindow(id) != &AWindow) return;  // a handler closed the window
        AWindow.Events().WindowKeyPress(code);
    }
}

void TSdlWindowSystem::Dispatch(const SDL_Event& AEvent) {
    switch (AEvent.type) {
        case SDL_QUIT:
            if (OnQuit) OnQuit();
            break;
        case SDL_WINDOWEVENT:
            if (TSdlWindow* window = FindWindow(AEvent.window.windowID)) {
                if (AEvent.window.event == SDL_WINDOWEVENT_CLOSE) window->Events().WindowCloseRequest();
                if (AEvent.window.event == SDL_WINDOWEVENT_EXPOSED) window->Canvas().Present();
            }
            break;
        case SDL_TEXTINPUT:
            if (TSdlWindow* window = FindWindow(AEvent.text.windowID)) DeliverText(*window, AEvent.text.text);
            break;
        case SDL_KEYDOWN:
            if (TSdlWindow* window = FindWindow(AEvent.key.windowID)) {
                char32_t key = ControlCharacter(AEvent.key.keysym);
                if (key != 0) window->Events().WindowKeyPress(key);
            }
            break;
        default:
            break;
    }
}

}  // namespace sdl
}  // namespace qv
