// SPDX-License-Identifier: Apache-2.0
// Under a real X server (ctest runs this under xvfb-run, test forms_x11): a wake-up that reaches a window
// already destroyed must not end the program, and every other X error still reaches the handler that
// was there before; the main thread's wait on the display connection wakes for everything it waits for.
#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "TestForm.h"
#include "qvsensor/core/CallTarget.h"
#include "qvsensor/core/Timer.h"
#include "qvsensor/forms/Application.h"
#include "qvsensor/forms/SdlWindowSystem.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <SDL_syswm.h>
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

namespace {

/// The X window of the only SDL window.
Window OnlyXWindow() {
    for (Uint32 id = 1; id < 16; ++id) {
        if (SDL_Window* window = SDL_GetWindowFromID(id)) {
            SDL_SysWMinfo info;
            SDL_VERSION(&info.version);
            if (SDL_GetWindowWMInfo(window, &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11)
                return info.info.x11.window;
        }
    }
    return 0;
}

/// Asks the window to close as a window manager does, over a connection of its own.
void SendCloseRequest(Window AWindow) {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = AWindow;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, AWindow, False, NoEventMask, &event);
    XCloseDisplay(display);  // flushes
}

// The loop sleeps on the display connection and its own descriptor at once, with no thread of its own:
// each source must end the sleep by itself. Each round starts the source from a timer, so that most
// rounds find the loop already asleep; the source acts on another thread unless it is a timer.
TEST(SdlX11, TheWaitOnTheDisplayWakesForCallsDescriptorsWindowEventsAndTimers) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (ctest runs it under xvfb-run: forms_x11)";
    setenv("SDL_VIDEODRIVER", "x11", 1);
    {
        auto application = qv::TComponent::Make<qv::TApplication>(qv::CreateSdlWindowSystem());
        ASSERT_TRUE(application->Initialize()) << application->ErrorText();
        qv::test::TTestForm* form = nullptr;
        ASSERT_TRUE(application->CreateForm(form)) << application->ErrorText();
        form->KeepOpen = true;
        const Window window = OnlyXWindow();
        ASSERT_NE(window, 0u);
        qv::TMessageLoop& loop = qv::TMessageLoop::Current();

        qv::TCallTarget target;
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        std::atomic<int> piped{0};
        const qv::TLoopHandle watch = loop.WatchFd(pipeFds[0], 0x001 /* EPOLLIN */, [&](uint32_t) {
            char byte;
            if (read(pipeFds[0], &byte, 1) == 1) ++piped;
        });
        ASSERT_NE(watch, 0u);
        int calls = 0, ticks = 0;

        struct TCase {
            const char* Source;
            bool OtherThread;
            std::function<void()> Start;
            std::function<int()> Count;
        };
        const TCase cases[] = {
            {"a call from another thread", true,
             [ref = target.Ref(), &calls] { EXPECT_TRUE(ref.Send([&calls] { ++calls; })); }, [&] { return calls; }},
            {"a watched descriptor", true, [&] { EXPECT_EQ(write(pipeFds[1], "x", 1), 1); }, [&] { return piped.load(); }},
            {"a close request from the display", true, [window] { SendCloseRequest(window); },
             [&] { return form->CloseAsked; }},
            {"a timer", false, [&] { loop.StartTimer(5, false, [&] { ++ticks; }); }, [&] { return ticks; }},
        };
        for (const TCase& c : cases) {
            for (int round = 0; round < 5; ++round) {
                const int before = c.Count();
                std::thread other;
                loop.StartTimer(1, false, [&] {
                    if (c.OtherThread)
                        other = std::thread(c.Start);
                    else
                        c.Start();
                });
                const bool woken = loop.RunUntil([&] { return c.Count() > before; }, 10000);
                if (other.joinable()) other.join();
                ASSERT_TRUE(woken) << c.Source << ", round " << round;
            }
        }
        EXPECT_FALSE(form->Closed());
        loop.UnwatchFd(watch);
        close(pipeFds[0]);
        close(pipeFds[1]);
    }
    unsetenv("SDL_VIDEODRIVER");
}

}  // namespace
