// SPDX-License-Identifier: Apache-2.0
// TForm1 against simulated sensors: what the window sends at arrival, the exposure loop through the
// window, the space key, the delayed start, removal, and the order in which sensors are taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "PreviewFixture.h"

namespace qv::preview_test {
namespace {

/// A sensor that answers everything but never streams (its start is refused): the pictures of these
/// tests are handed to the window directly, so nothing else moves the loop.
constexpr const char* kQuietSensor = "name=qv0,refuse=0x80";

/// The requests of the fixed configuration, from the reset on, with the start (or not) after them.
std::vector<TLoggedRequest> ConfigurationFrom(const std::vector<TLoggedRequest>& ALog) {
    auto reset = std::find_if(ALog.begin(), ALog.end(), [](const auto& r) { return r.Is(kStopOrReset, 0xFFFF); });
    return {reset, ALog.end()};
}

TEST_F(PreviewFixture, ArrivalConfiguresAndStartsAtOnceFromFirmware33) {
    const auto config = Plug("name=qv0,fw=33");
    TForm1& form = CreateForm();
    ASSERT_NE(form.Sensor(), nullptr);
    EXPECT_EQ(Window().Caption(), CaptionOf(config));
    EXPECT_EQ(form.StartTimer(), nullptr);
    const auto sent = ConfigurationFrom(Log());
    const uint16_t cx = static_cast<uint16_t>(form.Sensor()->calibration()->centre_x_px.value),
                   cy = static_cast<uint16_t>(form.Sensor()->calibration()->centre_y_px.value);
    const TLoggedRequest expected[] = {
        {"qv0", kStopOrReset, 0xFFFF, 0}, {"qv0", kDataMode, 1, 0},       {"qv0", kAdjustShutter, 0, 0},
        {"qv0", kVrefADC, 0, 0},          {"qv0", kAnalogGain, 16, 0},    {"qv0", kShutterWidth, 100, 0},
        {"qv0", kWorkingParameter, 4, kRowBinParameter},                  {"qv0", kAdjustMode, cx, cy},
        {"qv0", kStart, 0, 0},
    };
    ASSERT_EQ(sent.size(), std::size(expected)) << ::testing::PrintToString(sent);
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_TRUE(sent[i].Is(expected[i].Code, expected[i].Value, expected[i].Index))
            << i << ": " << sent[i] << " instead of " << expected[i];
    // the stream reaches the window: 80 x 80 pictures at row binning 4 (80 x 320 chip pixels) are
    // painted in their true proportions, 100 x 400 in the middle
    auto& canvas = Window().Canvas();
    ASSERT_TRUE(RunUntil([&] { return canvas.PaintCount() >= 4; }));
    EXPECT_EQ(canvas.LastPaintArea(), Rect(150, 0, 250, 400));
}

TEST_F(PreviewFixture, Firmware32StartsOnceFromTheTimer) {
    Plug("name=qv0,fw=32");
    TForm1& form = CreateForm();
    ASSERT_NE(form.Sensor(), nullptr);
    EXPECT_EQ(Count(kStart), 0u);
    ASSERT_NE(form.StartTimer(), nullptr);
    ASSERT_TRUE(RunUntil([&] { return Count(kStart) > 0; }));
    EXPECT_EQ(form.StartTimer(), nullptr);
    // the timer is gone: another stretch of the loop sends nothing more
    const auto& canvas = Window().Canvas();
    const int painted = canvas.PaintCount();
    ASSERT_TRUE(RunUntil([&] { return canvas.PaintCount() >= painted + 10; }));
    EXPECT_EQ(Count(kStart), 1u);
}

TEST_F(PreviewFixture, RemovalWithin300MsReleasesTheTimerAndSendsNoStart) {
    Plug("name=qv0,fw=32");
    TForm1& form = CreateForm();
    ASSERT_NE(form.StartTimer(), nullptr);
    fHost->Unplug("qv0");
    ASSERT_TRUE(RunUntil([&] { return form.Sensor() == nullptr; }));
    EXPECT_EQ(form.StartTimer(), nullptr);
    EXPECT_EQ(Window().Caption(), TForm1::kCaptionWaiting);
    EXPECT_EQ(Count(kStart), 0u);
}

TEST_F(PreviewFixture, RemovalComparesPathsWithoutRegardToCase) {
    Plug(kQuietSensor);
    TForm1& form = CreateForm();
    ASSERT_NE(form.Sensor(), nullptr);
    std::string other = form.Sensor()->path() + "x";
    form.DeviceRemoved(other);
    EXPECT_NE(form.Sensor(), nullptr) << "another device's removal is ignored";
    std::string upper = form.Sensor()->path();
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    form.DeviceRemoved(upper);
    EXPECT_EQ(form.Sensor(), nullptr);
    EXPECT_EQ(Window().Caption(), TForm1::kCaptionWaiting);
}

TEST_F(PreviewFixture, TwoSensorsAtStartTheFirstWins) {
    const auto first = Plug("name=qv0");
    Plug("name=qv1,serial=0102030405060708");
    TForm1& form = CreateForm();
    ASSERT_NE(form.Sensor(), nullptr);
    EXPECT_EQ(form.Sensor()->path(), fHost->DevicePath("qv0"));
    EXPECT_EQ(Window().Caption(), CaptionOf(first));
    EXPECT_TRUE(LogFrom(0, "qv1").empty()) << "the second sensor is not even opened";
    // nor after the first is gone: it would have to be plugged in again
    fHost->Unplug("qv0");
    ASSERT_TRUE(RunUntil([&] { return form.Sensor() == nullptr; }));
    EXPECT_TRUE(LogFrom(0, "qv1").empty());
}

TEST_F(PreviewFixture, ASensorThatFailsToOpenIsReleasedAndTheNextTried) {
    AddDeadSocket("qa0");  // enumerated first
    const auto config = Plug("name=qv0");
    TForm1& form = CreateForm();
    ASSERT_NE(form.Sensor(), nullptr);
    EXPECT_EQ(form.Sensor()->path(), fHost->DevicePath("qv0"));
    EXPECT_EQ(Window().Caption(), CaptionOf(config));
}

TEST_F(PreviewFixture, OnlyASensorThatFailsToOpen) {
    AddDeadSocket("qa0");
    TForm1& form = CreateForm();
    EXPECT_EQ(form.Sensor(), nullptr);
    EXPECT_EQ(Window().Caption(), TForm1::kCaptionWaiting);
    // nothing of it is left in the window, which owns no component while it waits
    EXPECT_EQ(form.ComponentCount(), 0);
}

TEST_F(PreviewFixture, SpaceCyclesTheRowBinningFromTheCachedValue) {
    Plug(kQuietSensor);
    TForm1& form = CreateForm();
    ASSERT_EQ(Held(form, "row-bin"), 4u);
    size_t from = LogSize();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Window().PressKey(U' '), U' ');
    std::vector<uint16_t> sent;
    for (const auto& r : LogFrom(from))
        if (r.Code == kWorkingParameter && r.Index == kRowBinParameter) sent.push_back(r.Value);
    EXPECT_EQ(sent, (std::vector<uint16_t>{1, 2, 4, 1}));

    // other keys do nothing
    from = LogSize();
    Window().PressKey(U'a');
    Window().PressKey(kKeyReturn);
    EXPECT_TRUE(LogFrom(from).empty());

    // a value outside the ring (read from the sensor) becomes 4
    fHost->Sensor("qv0")->With([](sim::TSimFirmware& fw, sim::TSimScene&) { fw.Settings().RowBin = 3; });
    ASSERT_TRUE(form.Sensor()->get("row-bin"));
    ASSERT_EQ(Held(form, "row-bin"), 3u);
    from = LogSize();
    Window().PressKey(U' ');
    const auto after = LogFrom(from);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_TRUE(after[0].Is(kWorkingParameter, 4, kRowBinParameter)) << after[0];
}

TEST_F(PreviewFixture, SpaceWithoutASensorDoesNothing) {
    TForm1& form = CreateForm();
    Window().PressKey(U' ');
    EXPECT_EQ(form.Sensor(), nullptr);
    EXPECT_TRUE(Log().empty());
}

TEST_F(PreviewFixture, EscapeAndCtrlQCloseTheWindowOtherKeysDoNot) {
    const struct {
        char32_t Key;
        bool Closes;
    } kCases[] = {{kKeyEscape, true}, {kKeyCtrlQ, true}, {U'q', false}, {kKeyReturn, false}};
    for (const auto& c : kCases) {
        TForm1& form = CreateForm();
        Window().PressKey(c.Key);
        EXPECT_EQ(form.Closed(), c.Closes) << "key " << static_cast<uint32_t>(c.Key);
    }
}

/// Hands pictures of one grey level to the window, as the sensor would.
void Feed(TForm1& AForm, const TBitmap& APicture, int ACount) {
    for (int i = 0; i < ACount; ++i) AForm.SensorImage(PictureFrame(APicture));
}

/// The shutter widths sent from log index AFrom on.
std::vector<uint16_t> WidthsSent(const std::vector<TLoggedRequest>& ALog) {
    std::vector<uint16_t> widths;
    for (const auto& r : ALog)
        if (r.Code == kShutterWidth) widths.push_back(r.Value);
    return widths;
}

TEST_F(PreviewFixture, ExposureCyclesSendTheNewWidthAtEveryFourthPicture) {
    Plug(kQuietSensor);
    TForm1& form = CreateForm();
    ASSERT_EQ(Held(form, "shutter-width"), 100);
    struct TCycle {
        const char* What;
        uint8_t Greys[4];
        std::vector<uint16_t> Sent;
    } cycles[] = {
        {"grey 100 at 100", {100, 100, 100, 100}, {128}},
        {"grey 200 at 128", {200, 200, 200, 200}, {82}},
        {"grey 128: dead band", {128, 128, 128, 128}, {}},
        {"112 and 144 in turn: dead band", {112, 144, 112, 144}, {}},
    };
    for (const auto& c : cycles) {
        size_t from = LogSize();
        for (int i = 0; i < 4; ++i) {
            if (i == 3) {
                EXPECT_TRUE(WidthsSent(LogFrom(from)).empty()) << c.What << ": nothing before the fourth";
            }
            Feed(form, GreyPicture(80, 80, c.Greys[i]), 1);
        }
        EXPECT_EQ(WidthsSent(LogFrom(from)), c.Sent) << c.What;
        EXPECT_EQ(form.Counter(), 4);
        EXPECT_EQ(form.YValue(), 0);
    }
    EXPECT_EQ(Held(form, "shutter-width"), 82u);
    // 16 pictures, and the margins beside the first (true proportions at row binning 4)
    EXPECT_EQ(Window().Canvas().PaintCount(), 16 + 2);
}

TEST_F(PreviewFixture, PicturesNarrowerThan80AndWithoutPixels) {
    Plug(kQuietSensor);
    TForm1& form = CreateForm();
    // a quarter of the corner black, the rest outside (255): 191, too bright at 100 -> 100 / 1.49 -> 67
    const TBitmap narrow = GreyPicture(20, 80, 0);
    size_t from = LogSize();
    Feed(form, narrow, 4);
    EXPECT_EQ(WidthsSent(LogFrom(from)), (std::vector<uint16_t>{67}));
    // no pixels: nothing painted, yet the measurement reads 255 everywhere: 67 / 1.99 = 33.6 -> 34
    const int painted = Window().Canvas().PaintCount();
    const TBitmap empty = GreyPicture(0, 0, 0);
    from = LogSize();
    Feed(form, empty, 4);
    EXPECT_EQ(Window().Canvas().PaintCount(), painted);
    EXPECT_EQ(WidthsSent(LogFrom(from)), (std::vector<uint16_t>{34}));
}

TEST_F(PreviewFixture, TheWidthIsSentAgainWhileTheSensorReportsAnother) {
    Plug(kQuietSensor);
    TForm1& form = CreateForm();
    Feed(form, GreyPicture(80, 80, 100), 4);  // the loop wants 128, and the sensor took it
    ASSERT_EQ(Held(form, "shutter-width"), 128u);
    // the sensor changes its width by itself: the very next picture sends the loop's width again
    ASSERT_TRUE(form.Sensor()->set("shutter-width", 90));
    size_t from = LogSize();
    Feed(form, GreyPicture(80, 80, 128), 1);
    EXPECT_EQ(WidthsSent(LogFrom(from)), (std::vector<uint16_t>{128}));
    EXPECT_EQ(form.Counter(), 3);
}

TEST_F(PreviewFixture, ARefusedWidthIsSentAgainWithEveryPicture) {
    Plug("name=qv0,refuse=0x80:0x82");
    TForm1& form = CreateForm();
    const uint32_t cached = Held(form, "shutter-width");
    ASSERT_NE(cached, 100u) << "the configured width was refused";
    size_t from = LogSize();
    Feed(form, GreyPicture(80, 80, 128), 2);
    EXPECT_EQ(WidthsSent(LogFrom(from)), (std::vector<uint16_t>{100, 100}));
    EXPECT_EQ(Held(form, "shutter-width"), cached);
}

TEST_F(PreviewFixture, StreamedPicturesReportingAnotherWidthGetTheLoopsWidthBack) {
    Plug("name=qv0");
    TForm1& form = CreateForm();
    auto& canvas = Window().Canvas();
    ASSERT_TRUE(RunUntil([&] { return canvas.PaintCount() >= 1; }));
    size_t from = LogSize();
    fHost->Sensor("qv0")->With([](sim::TSimFirmware& fw, sim::TSimScene&) { fw.Settings().ShutterWidth = 7; });
    ASSERT_TRUE(RunUntil([&] {
        for (const auto& r : LogFrom(from))
            if (r.Code == kShutterWidth && r.Value != 7) return true;
        return false;
    }));
    EXPECT_NE(form.Sensor(), nullptr);
}

TEST_F(PreviewFixture, ASecondSensorAfterARemovalStartsAFreshCycle) {
    Plug(kQuietSensor);
    TForm1& form = CreateForm();
    Feed(form, GreyPicture(80, 80, 0), 2);  // half a cycle of black
    ASSERT_EQ(form.Counter(), 2);
    fHost->Unplug("qv0");
    ASSERT_TRUE(RunUntil([&] { return form.Sensor() == nullptr; }));
    // a picture still in flight while no sensor is held is painted only
    const int painted = Window().Canvas().PaintCount();
    size_t from = LogSize();
    Feed(form, GreyPicture(80, 80, 0), 1);
    EXPECT_EQ(Window().Canvas().PaintCount(), painted + 1);
    EXPECT_EQ(form.Counter(), 2);

    const auto second = Plug("name=qv1,serial=0102030405060708,refuse=0x80");
    ASSERT_TRUE(RunUntil([&] { return form.Sensor() != nullptr; }));
    EXPECT_EQ(Window().Caption(), CaptionOf(second));
    EXPECT_EQ(form.Counter(), 4);
    EXPECT_EQ(form.YValue(), 0);
    EXPECT_EQ(form.DesiredShutter(), 100);
    // its first evaluation uses only its own pictures: grey 100 at 100 asks for 128
    from = LogSize();
    Feed(form, GreyPicture(80, 80, 100), 4);
    EXPECT_EQ(WidthsSent(LogFrom(from, "qv1")), (std::vector<uint16_t>{128}));
}

TEST_F(PreviewFixture, ClosingWhileStreamingReleasesTheSensorFirst) {
    Plug("name=qv0");
    TForm1& form = CreateForm();
    auto& canvas = Window().Canvas();
    ASSERT_TRUE(RunUntil([&] { return canvas.PaintCount() >= 3; }));
    bool sensorGoneFirst = false;
    form.OnDestroy = [&](TObject*) { sensorGoneFirst = form.Sensor() == nullptr && !form.Watching(); };
    const size_t before = LogSize();
    fForm.reset();
    EXPECT_TRUE(sensorGoneFirst);
    // the library's close stops the stream it started; nothing else is sent
    const auto sent = LogFrom(before);
    ASSERT_EQ(sent.size(), 1u) << ::testing::PrintToString(sent);
    EXPECT_TRUE(sent[0].Is(kStopOrReset, 0)) << sent[0];
}

TEST_F(PreviewFixture, ClosingWithAStartPending) {
    Plug("name=qv0,fw=32");
    TForm1& form = CreateForm();
    ASSERT_NE(form.StartTimer(), nullptr);
    fForm.reset();
    // the timer went with the window: a stretch of the loop sends no start
    bool ticked = false;
    const TLoopHandle probe = TMessageLoop::Current().StartTimer(400, false, [&] { ticked = true; });
    ASSERT_TRUE(RunUntil([&] { return ticked; }));
    TMessageLoop::Current().KillTimer(probe);
    EXPECT_EQ(Count(kStart), 0u);
}

}  // namespace
}  // namespace qv::preview_test
