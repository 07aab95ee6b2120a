// SPDX-License-Identifier: Apache-2.0
// Under X11: the display connection's descriptor, which the main thread waits on, and the one X error
// that a wake-up racing a window's destruction may cause, made harmless.
//
// SDL wakes its waiting main thread, when another thread queues an event, by sending a client message
// to one of the program's windows over a second display connection. If the main thread has just left
// its wait and destroys that very window, the server may take the destruction first and answer the send
// with BadWindow. That connection is read only when SDL closes it, after it has put back the handler
// that was there before its start: Xlib's default, which prints the error and ends the program with
// status 1. Nothing was lost: the main thread was awake anyway. So a handler that drops that error, and
// only that one, goes in before SDL starts; SDL's own handler passes errors on to it, and SDL puts it
// back when it closes. Every other error goes to the handler it replaced.
//
// libX11 is the one SDL loads (it may load it at run time): the handler is set through that library,
// loaded here only when a display is set, and nothing here links it.

#include <dlfcn.h>

#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <atomic>
#include <cstdlib>

#include "qvsensor/forms/SdlInternal.h"

#include <SDL_syswm.h>

namespace qv::sdl {
namespace {

std::atomic<XErrorHandler> gReplaced{nullptr};

int DropStaleWakeUps(Display* ADisplay, XErrorEvent* AEvent) {
    if (AEvent->error_code == BadWindow && AEvent->request_code == X_SendEvent) return 0;
    const XErrorHandler replaced = gReplaced.load();
    return replaced ? replaced(ADisplay, AEvent) : 0;
}

}  // namespace

int DisplayConnectionFd(SDL_Window* AWindow) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!AWindow || SDL_GetWindowWMInfo(AWindow, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11 ||
        !info.info.x11.display)
        return -1;
    return ConnectionNumber(info.info.x11.display);  // a field of the display: nothing of libX11 is called
}

void DropStaleWakeUpErrors() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return;
    // Kept open for the process's life: libX11 then keeps the handler even if SDL unloads it.
    static void* const library = dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
    if (!library) return;
    using TSetErrorHandler = XErrorHandler (*)(XErrorHandler);
    auto setErrorHandler = reinterpret_cast<TSetErrorHandler>(dlsym(library, "XSetErrorHandler"));
    if (!setErrorHandler) return;
    const XErrorHandler replaced = setErrorHandler(&DropStaleWakeUps);
    if (replaced != &DropStaleWakeUps) gReplaced.store(replaced);
}

}  // namespace qv::sdl
