// SPDX-License-Identifier: Apache-2.0
// Forms and the application object over the headless window system.

#include <gtest/gtest.h>

#include "PictureHelpers.h"
#include "TestForm.h"
#include "qvsensor/core/Timer.h"
#include "qvsensor/forms/Application.h"
#include "qvsensor/forms/Headless.h"

namespace qv {
namespace {

using test::TTestForm;

class HeadlessForm : public ::testing::Test {
protected:
    HeadlessForm() {
        auto windows = std::make_unique<THeadlessWindowSystem>();
        fWindows = windows.get();
        fApplication = TComponent::Make<TApplication>(std::move(windows));
    }

    THeadlessWindowSystem* fWindows;
    TOwned<TApplication> fApplication;
};

// CreateForm hands back the new form through its pointer argument. The first form made becomes
// MainForm, and a second CreateForm leaves it unchanged. The caption "Created" is set by
// TTestForm's OnCreate handler. It shows on both the form and the headless window, so OnCreate
// runs after the window exists.
TEST_F(HeadlessForm, TheFirstFormIsMadeWithItsDesignAndThenCreated) {
    ASSERT_TRUE(fApplication->Initialize());
    TTestForm* form = nullptr;
    ASSERT_TRUE(fApplication->CreateForm(form));
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(fApplication->MainForm(), form);
    EXPECT_TRUE(form->Created);
    EXPECT_EQ(form->Caption(), "Created");
    EXPECT_EQ(fWindows->LastWindow()->Caption(), "Created");
    EXPECT_EQ(form->ClientRect(), Rect(0, 0, 400, 400));
    EXPECT_EQ(fWindows->LastWindow()->Params().BorderStyle, TBorderStyle::bsDialog);

    TTestForm* second = nullptr;
    ASSERT_TRUE(fApplication->CreateForm(second));
    EXPECT_EQ(fApplication->MainForm(), form);
}

// PressKey returns the key as the form's handler left it. TTestForm rewrites 'a' to 'b', while
// Keys records each key as it arrived, including space as 32.
TEST_F(HeadlessForm, KeysReachOnKeyPressByReference) {
    TTestForm* form = nullptr;
    ASSERT_TRUE(fApplication->CreateForm(form));
    THeadlessWindow& window = *fWindows->LastWindow();
    EXPECT_EQ(window.PressKey(kKeySpace), kKeySpace);
    EXPECT_EQ(window.PressKey(U'a'), U'b');
    EXPECT_EQ(window.PressKey(U'\u00e9'), U'\u00e9');
    EXPECT_EQ(form->Keys, (std::vector<char32_t>{32, U'a', U'\u00e9'}));
}

// With KeepOpen the handler answers caNone, so the first request leaves the window visible. The
// second request, from the timer inside Run, closes the form and makes Run return without setting
// Terminated. CloseAsked counts both requests, giving 2.
TEST_F(HeadlessForm, ClosingTheMainFormAsksOnCloseAndEndsRun) {
    TTestForm* form = nullptr;
    ASSERT_TRUE(fApplication->CreateForm(form));
    THeadlessWindow& window = *fWindows->LastWindow();

    form->KeepOpen = true;
    window.RequestClose();
    EXPECT_FALSE(form->Closed());
    EXPECT_TRUE(window.Visible());

    // Closed from a timer inside Run: Run returns once the handler is done.
    form->KeepOpen = false;
    auto timer = TComponent::Make<TTimer>();
    timer->Interval(1);
    timer->OnTimer = [&](TObject*) { window.RequestClose(); };
    fApplication->Run();
    EXPECT_TRUE(form->Closed());
    EXPECT_FALSE(window.Visible());
    EXPECT_EQ(form->CloseAsked, 2);
    EXPECT_FALSE(fApplication->Terminated());
}

// Terminate before Run makes Run return at once. For an application whose window system failed,
// CreateForm sets the pointer to nullptr, adds no component and copies the system's message into
// ErrorText.
TEST_F(HeadlessForm, TerminateEndsRunAndAFailedWindowSystemMakesNoForm) {
    ASSERT_TRUE(fApplication->Initialize());
    fApplication->Terminate();
    fApplication->Run();  // returns at once

    auto windows = std::make_unique<THeadlessWindowSystem>();
    windows->Fail("no display here");
    auto failing = TComponent::Make<TApplication>(std::move(windows));
    // The pointer starts non-null, so the nullptr check below shows that the failing CreateForm
    // writes to it.
    TTestForm* form = reinterpret_cast<TTestForm*>(this);
    EXPECT_FALSE(failing->CreateForm(form));
    EXPECT_EQ(form, nullptr);
    EXPECT_EQ(failing->ErrorText(), "no display here");
    EXPECT_EQ(failing->ComponentCount(), 0);
    failing->Run();  // not initialised: returns at once
}

// A form built directly on a failed window system has no window, so OnCreate does not mark it
// Created. Painting on its canvas changes nothing, and Pixels reports clInvalid.
TEST_F(HeadlessForm, AFormWithoutWindowIsNotCreatedAndPaintsNowhere) {
    THeadlessWindowSystem windows;
    windows.Fail("no display here");
    auto form = TComponent::Make<TTestForm>(windows);
    EXPECT_FALSE(form->HasWindow());
    EXPECT_FALSE(form->Created);
    TBitmap picture;
    test::FillPattern(picture, 8, 8);
    form->Canvas().StretchDraw(form->ClientRect(), picture);
    EXPECT_EQ(form->Canvas().Pixels(0, 0), clInvalid);
}

/// A component that paints on its owner form while it is freed.
class TPaintsWhenFreed : public TComponent {
public:
    // The form and the log are held by reference, so both must outlive this component.
    TPaintsWhenFreed(TCreateKey key, TComponent* AOwner, TForm& AForm, std::vector<std::string>& ALog)
        : TComponent(key, AOwner), fForm(AForm), fLog(ALog) {}

protected:
    // The 2x2 pattern is stretched over the 400x400 client area. Canvas pixel 399 maps to source
    // floor(399.5*2/400) = 1, so a working canvas shows picture pixel (1, 1) there.
    void BeforeDestruction() override {
        TBitmap picture;
        test::FillPattern(picture, 2, 2);
        fForm.Canvas().StretchDraw(fForm.ClientRect(), picture);
        fLog.push_back(fForm.Canvas().Pixels(399, 399) == picture.Pixels(1, 1) ? "painted" : "not painted");
    }

private:
    TForm& fForm;
    std::vector<std::string>& fLog;
};

// Resetting the application frees the form. OnDestroy logs first, and only then is the owned
// component freed, while the form's canvas still paints.
TEST_F(HeadlessForm, OnDestroyRunsFirstAndOwnedComponentsStillPaintWhileFreed) {
    std::vector<std::string> log;
    TTestForm* form = nullptr;
    ASSERT_TRUE(fApplication->CreateForm(form));
    form->OnDestroy = [&](TObject*) { log.push_back("destroy"); };
    TComponent::Create<TPaintsWhenFreed>(form, *form, log);
    fApplication.reset();
    EXPECT_EQ(log, (std::vector<std::string>{"destroy", "painted"}));
}

// With 80 source pixels over 400, canvas x 12 shows source floor(12.5*80/400) = 2 and y 399 shows
// 79. Column 400 is outside the client area and reads clInvalid. One StretchDraw counts as one
// paint of the window canvas.
TEST_F(HeadlessForm, TheCanvasOfAFormIsItsClientArea) {
    TTestForm* form = nullptr;
    ASSERT_TRUE(fApplication->CreateForm(form));
    TBitmap picture;
    test::FillPattern(picture, 80, 80);
    form->Canvas().StretchDraw(form->ClientRect(), picture);
    EXPECT_EQ(form->Canvas().Pixels(12, 399), picture.Pixels(2, 79));
    EXPECT_EQ(form->Canvas().Pixels(400, 0), clInvalid);
    EXPECT_EQ(fWindows->LastWindow()->Canvas().PaintCount(), 1);
}

}  // namespace
}  // namespace qv
