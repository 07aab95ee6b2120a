// SPDX-License-Identifier: Apache-2.0
// The SDL window system with the dummy video driver: painting read back from the window surface,
// caption, key and close events, and the message loop waiting in SDL while other threads and watched
// descriptors wake it.

#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "PictureHelpers.h"
#include "TestForm.h"
#include "qvsensor/core/CallTarget.h"
#include "qvsensor/core/Timer.h"
#include "qvsensor/forms/Application.h"
#include "qvsensor/forms/SdlWindowSystem.h"

namespace qv {
namespace {

using test::TTestForm;

/// Sets an environment variable for the life of the object.
class TScopedEnv {
public:
    TScopedEnv(const char* name, const char* value) : fName(name) {
        if (const char* old = std::getenv(name)) fOld = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~TScopedEnv() {
        if (fOld)
            setenv(fName, fOld->c_str(), 1);
        else
            unsetenv(fName);
    }

private:
    const char* fName;
    std::optional<std::string> fOld;
};

/// An application on SDL's dummy driver with one 400 x 400 form. A timer ends a stuck Run.
class SdlWindow : public ::testing::Test {
protected:
    void SetUp() override {
        fApplication = TComponent::Make<TApplication>(CreateSdlWindowSystem());
        ASSERT_TRUE(fApplication->Initialize()) << fApplication->ErrorText();
        ASSERT_TRUE(fApplication->CreateForm(fForm)) << fApplication->ErrorText();
        fSafety = TComponent::Make<TTimer>();
        fSafety->Interval(10000);
        fSafety->OnTimer = [this](TObject*) {
            ADD_FAILURE() << "Run did not end";
            fApplication->Terminate();
        };
    }

    void TearDown() override {
        fSafety.reset();
        fApplication.reset();
    }

    /// Queues an SDL event for the form's window, as the display would.
    void Push(SDL_Event event) { ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError(); }
    Uint32 WindowId() { return SDL_GetWindowID(SDL_GetKeyboardFocus() ? SDL_GetKeyboardFocus() : FirstWindow()); }
    static SDL_Window* FirstWindow() {
        for (Uint32 id = 1; id < 16; ++id)
            if (SDL_Window* window = SDL_GetWindowFromID(id)) return window;
        return nullptr;
    }

    TScopedEnv fDriver{"SDL_VIDEODRIVER", "dummy"};
    TOwned<TApplication> fApplication;
    TTestForm* fForm = nullptr;
    TOwned<TTimer> fSafety;
};

TEST_F(SdlWindow, PaintsTheStretchedPictureIntoTheWindowSurface) {
    EXPECT_EQ(fForm->ClientRect(), Rect(0, 0, 400, 400));
    EXPECT_EQ(fForm->Canvas().Pixels(200, 200), clBtnFace);

    TBitmap picture;
    test::FillPattern(picture, 80, 80);
    fForm->Canvas().StretchDraw(fForm->ClientRect(), picture);
    TMemoryCanvas reference(400, 400);
    reference.StretchDraw(Rect(0, 0, 400, 400), picture);
    for (int32_t y = 0; y < 400; y += 3)
        for (int32_t x = 0; x < 400; x += 3) ASSERT_EQ(fForm->Canvas().Pixels(x, y), reference.Pixels(x, y)) << x << "," << y;

    TBitmap empty;
    empty.SetSize(0, 80);
    fForm->Canvas().StretchDraw(fForm->ClientRect(), empty);  // leaves the last picture
    EXPECT_EQ(fForm->Canvas().Pixels(399, 399), reference.Pixels(399, 399));
    EXPECT_EQ(fForm->Canvas().Pixels(-1, 0), clInvalid);
}

TEST_F(SdlWindow, CaptionIsTheWindowTitle) {
    fForm->Caption("QV Preview - 0123");
    EXPECT_STREQ(SDL_GetWindowTitle(FirstWindow()), "QV Preview - 0123");
    EXPECT_EQ(fForm->Caption(), "QV Preview - 0123");
}

TEST_F(SdlWindow, TypedTextAndControlKeysReachOnKeyPress) {
    SDL_Event text{};
    text.type = SDL_TEXTINPUT;
    text.text.windowID = WindowId();
    std::strcpy(text.text.text, " \xC3\xA9");  // space, e acute
    Push(text);
    SDL_Event escape{};
    escape.type = SDL_KEYDOWN;
    escape.key.windowID = WindowId();
    escape.key.keysym.sym = SDLK_ESCAPE;
    Push(escape);
    SDL_Event letter = escape;
    letter.key.keysym.sym = SDLK_q;  // typed letters come as text, not as key-down
    Push(letter);
    fApplication->ProcessMessages();
    EXPECT_EQ(fForm->Keys, (std::vector<char32_t>{kKeySpace, U'\u00e9', kKeyEscape}));
}

TEST_F(SdlWindow, TheCloseBoxEndsRun) {
    SDL_Event close{};
    close.type = SDL_WINDOWEVENT;
    close.window.windowID = WindowId();
    close.window.event = SDL_WINDOWEVENT_CLOSE;
    Push(close);
    fApplication->Run();
    EXPECT_TRUE(fForm->Closed());
    EXPECT_EQ(fForm->CloseAsked, 1);
}

TEST_F(SdlWindow, AQuitRequestTerminates) {
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    Push(quit);
    fApplication->Run();
    EXPECT_TRUE(fApplication->Terminated());
    EXPECT_FALSE(fForm->Closed());
}

/// Rounds of: from inside the loop, start a thread that does something that must wake the loop's wait
/// in SDL; the loop runs until the main thread has seen it. Most rounds find the loop already waiting.
template <class Start>
void WakeRounds(Start start) {
    constexpr int kRounds = 20;
    TMessageLoop& loop = TMessageLoop::Current();
    for (int round = 0; round < kRounds; ++round) {
        bool seen = false;
        std::thread other;
        loop.StartTimer(1, false, [&] { other = std::thread(start, &seen); });
        const bool woken = loop.RunUntil([&] { return seen; }, 10000);
        other.join();
        ASSERT_TRUE(woken) << "round " << round;
    }
}

TEST_F(SdlWindow, ACallFromAnotherThreadWakesTheWait) {
    TCallTarget target;
    WakeRounds([ref = target.Ref()](bool* seen) { EXPECT_TRUE(ref.Send([seen] { *seen = true; })); });
}

TEST_F(SdlWindow, AWatchedDescriptorWakesTheWait) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    bool* seenNow = nullptr;
    TMessageLoop& loop = TMessageLoop::Current();
    TLoopHandle watch = loop.WatchFd(pipeFds[0], 0x001 /* EPOLLIN */, [&](uint32_t) {
        char byte;
        EXPECT_EQ(read(pipeFds[0], &byte, 1), 1);
        *seenNow = true;
    });
    ASSERT_NE(watch, 0u);
    WakeRounds([&](bool* seen) {
        seenNow = seen;  // written before the pipe, read by the handler after it
        EXPECT_EQ(write(pipeFds[1], "x", 1), 1);
    });
    loop.UnwatchFd(watch);
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST(SdlWithoutDisplay, InitializeSaysHowToRunUnderXvfb) {
    TScopedEnv display("DISPLAY", nullptr);
    TScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    // Unset: SDL would fall back to a driver that shows nothing, which must not pass for a display.
    for (const char* driver : {static_cast<const char*>(nullptr), "x11"}) {
        TScopedEnv choice("SDL_VIDEODRIVER", driver);
        auto application = TComponent::Make<TApplication>(CreateSdlWindowSystem());
        EXPECT_FALSE(application->Initialize()) << (driver ? driver : "default");
        const std::string& text = application->ErrorText();
        EXPECT_NE(text.find("xvfb-run -a"), std::string::npos) << text;
        EXPECT_NE(text.find("No display is set"), std::string::npos) << text;
        test::TTestForm* form = nullptr;
        EXPECT_FALSE(application->CreateForm(form));
    }
}

}  // namespace
}  // namespace qv
