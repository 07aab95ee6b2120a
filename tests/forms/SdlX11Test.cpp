// SPDX-License-Identifier: Apache-2.0
// Under a real X server (ctest runs this under xvfb-run, test forms_x11): a wake-up that reaches a window
// already destroyed must not end the program, and every other X error still reaches the handler that
// was there before.
#include <gtest/gtest.h>

#include <cstdlib>

#include "qvsensor/platform/forms/SdlWindowSystem.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>

namespace {

int gOtherErrors = 0;
int CountErrors(Display*, XErrorEvent*) {
    ++gOtherErrors;
    return 0;
}

TEST(SdlX11, ASendToAWindowAlreadyGoneIsDroppedAndOtherErrorsStillReported) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (ctest runs it under xvfb-run: forms_x11)";
    setenv("SDL_VIDEODRIVER", "x11", 1);
    XSetErrorHandler(&CountErrors);  // the program's own handler
    // A second connection, as SDL's wake-ups use.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    auto sendToAWindowGone = [display] {
        const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
        XDestroyWindow(display, window);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.format = 8;
        XSendEvent(display, window, False, NoEventMask, &event);
    };
    {
        auto system = qv::CreateSdlWindowSystem();
        ASSERT_TRUE(system->Initialize()) << system->ErrorText();
        sendToAWindowGone();
        XSync(display, False);  // BadWindow arrives while SDL runs
        EXPECT_EQ(gOtherErrors, 0);
        sendToAWindowGone();
        // and this one only once SDL has closed and put its predecessor's handler back
    }
    XSync(display, False);
    EXPECT_EQ(gOtherErrors, 0);

    XFreePixmap(display, DefaultRootWindow(display));  // BadPixmap: not ours to drop
    XSync(display, False);
    EXPECT_EQ(gOtherErrors, 1);
    XCloseDisplay(display);
    unsetenv("SDL_VIDEODRIVER");
}

}  // namespace
