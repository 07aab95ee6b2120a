// SPDX-License-Identifier: Apache-2.0
// The scene as the preview's exposure loop sees it: brightness grows with shutter width and gain and
// saturates, and a loop that steers the shutter towards mid-grey settles.
#include "SimTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace qv::sim::test {
namespace {

/// The next picture's bytes and the shutter width its header reports (protocol 18, driver-bound).
struct TPicture {
    TBytes Pixels;
    uint16_t Shutter = 0;
};

TPicture NextPicture(TSimSensor& sensor) {
    const TBytes stream = sensor.NextStream().DriverBytes;
    TPicture picture;
    size_t at = 0;
    bool first = true;
    while (at + 5 <= stream.size()) {
        const uint32_t n = GetU32(&stream[at + 1]);
        const uint8_t* p = &stream[at + 5];
        if (first) picture.Shutter = GetU16(p + 24);
        else picture.Pixels.insert(picture.Pixels.end(), p + 1, p + n);
        first = false;
        at += 5 + n;
    }
    return picture;
}

int Brightness(const TBytes& pixels) {
    long sum = 0;
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 80; ++x) sum += pixels.at(static_cast<size_t>(y) * 80 + x);
    return static_cast<int>(sum / 6400);
}

class SimSceneExposure : public testing::Test {
protected:
    void SetUp() override {
        sensor.Control(Write(0x8B, 16));
        sensor.Control(Write(0x80));
    }
    int BrightnessAt(uint16_t shutter) {
        sensor.Control(Write(0x82, shutter));
        return Brightness(NextPicture(sensor).Pixels);
    }
    TSimSensor sensor{Config(""), 9};
};

TEST_F(SimSceneExposure, GrowsWithShutterAndGainAndSaturates) {
    int previous = -1;
    for (uint16_t shutter : {1, 25, 50, 100, 200, 400, 800}) {
        const int b = BrightnessAt(shutter);
        EXPECT_GT(b, previous) << shutter;
        previous = b;
    }
    EXPECT_LT(BrightnessAt(1), 5);
    EXPECT_GT(BrightnessAt(2047), 230);
    const int unity = BrightnessAt(100);
    sensor.Control(Write(0x8B, 32));
    EXPECT_GT(Brightness(NextPicture(sensor).Pixels), unity + 20);
}

TEST_F(SimSceneExposure, ShowsTheBlackMarkOnWhitePaper) {
    const TBytes pixels = NextPicture(sensor).Pixels;  // shutter 32, gain 16: dark but not black
    sensor.Control(Write(0x82, 400));
    const TBytes bright = NextPicture(sensor).Pixels;
    // the mark sits near the window's centre; the paper around it is bright
    int darkest = 255;
    for (int y = 30; y < 50; ++y)
        for (int x = 20; x < 60; ++x) darkest = std::min<int>(darkest, bright[y * 80 + x]);
    EXPECT_LT(darkest, 40);
    EXPECT_GT(bright[5 * 80 + 5], 150);
    EXPECT_EQ(pixels.size(), 6400u);
}

TEST_F(SimSceneExposure, AnExposureLoopTowardsMidGreySettles) {
    // The preview's loop: every fourth picture, bring the average towards 128 by scaling the width.
    int desired = 100, counter = 4, sum = 0, width = 100, changesLate = 0;
    sensor.Control(Write(0x82, 100));
    for (int picture = 0; picture < 400; ++picture) {
        const TPicture p = NextPicture(sensor);
        width = p.Shutter;
        sum += Brightness(p.Pixels);
        if (--counter == 0) {
            const int a = static_cast<int>(std::nearbyint(sum / 4.0));
            int n = width;
            if (a < 112) {
                const float k = a <= 0 ? 1.5f : 128.0f / static_cast<float>(a);
                n = static_cast<int>(std::nearbyint(width * k));
                if (n == width) ++n;
            } else if (a > 144) {
                const float k = static_cast<float>(a) / 128.0f;
                n = static_cast<int>(std::nearbyint(width / k));
                if (n == width) --n;
            }
            desired = std::clamp(n, 1, 2047);
            counter = 4;
            sum = 0;
        }
        if (desired != width) {
            sensor.Control(Write(0x82, static_cast<uint16_t>(desired)));
            if (picture > 200) ++changesLate;
        }
    }
    EXPECT_EQ(changesLate, 0);
    const int settled = Brightness(NextPicture(sensor).Pixels);
    EXPECT_GE(settled, 108);
    EXPECT_LE(settled, 148);
}

TEST(SimScene, AimWandersButStaysNearTheCentre) {
    TSimScene scene(5, 376, 240);
    double minX = 1e9, maxX = -1e9;
    for (int i = 0; i < 2000; ++i) {
        scene.Advance(0.01);
        minX = std::min(minX, scene.AimX());
        maxX = std::max(maxX, scene.AimX());
        EXPECT_NEAR(scene.AimY(), 240, 30);
    }
    EXPECT_GT(maxX - minX, 1.0);
    EXPECT_LT(maxX - minX, 40.0);
}

/// Where and how a picture is rendered.
struct TShot {
    int X, Y, Width, Height, RowBin;
    uint16_t Shutter, Gain;
};

TBytes RenderShot(TSimScene& scene, const TShot& s) {
    TBytes out(static_cast<size_t>(s.Width) * s.Height);
    scene.Render(out.data(), s.X, s.Y, s.Width, s.Height, s.RowBin, s.Shutter, s.Gain);
    return out;
}

// The scene keeps the grey levels of bare paper between pictures. A picture after any change of window,
// shutter or gain must equal the one a scene renders that never saw the earlier settings: the warm-up
// picture of the reference has the same size (a noise start is drawn per row), but settings that share
// nothing with either.
TEST(SimScene, PicturesAfterAChangeOfSettingsAreRenderedAfresh) {
    const TShot base{336, 200, 80, 80, 1, 300, 16};
    const TShot unrelated{10, 10, 80, 80, 1, 900, 40};
    const struct {
        const char* change;
        TShot next;
    } cases[] = {
        {"same settings", base},
        {"window moved", {340, 204, 80, 80, 1, 300, 16}},
        {"shutter", {336, 200, 80, 80, 1, 120, 16}},
        {"gain", {336, 200, 80, 80, 1, 300, 24}},
        {"row binning", {336, 200, 80, 40, 2, 300, 16}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        TSimScene warm(11, 376, 240);
        TSimScene fresh(11, 376, 240);
        RenderShot(warm, base);
        TShot reference = unrelated;
        reference.Width = base.Width;
        reference.Height = base.Height;
        RenderShot(fresh, reference);
        for (TSimScene* scene : {&warm, &fresh}) scene->Advance(0.01);
        EXPECT_EQ(RenderShot(warm, c.next), RenderShot(fresh, c.next));
    }
}

// The noise is small and new in every picture; a row wider than the chip (no sensor window is) is noisy
// all along too.
TEST(SimScene, NoiseIsSmallAndChangesFromPictureToPicture) {
    for (const TShot shot : {TShot{0, 0, 80, 80, 1, 300, 16}, TShot{0, 240, 1200, 3, 1, 300, 16}}) {
        SCOPED_TRACE(shot.Width);
        TSimScene scene(4, 700, 400);  // the mark far from the window
        scene.ShotInterval(0);
        const TBytes first = RenderShot(scene, shot);
        const TBytes second = RenderShot(scene, shot);  // the aim has not moved: only the noise differs
        size_t differ = 0;
        int widest = 0;
        for (size_t i = 0; i < first.size(); ++i) {
            differ += first[i] != second[i];
            widest = std::max(widest, std::abs(first[i] - second[i]));
        }
        EXPECT_GT(differ, first.size() / 2);
        EXPECT_LE(widest, 4);  // two levels either way
        // the far end of a wide row is noisy as well
        const size_t end = first.size() - 40;
        EXPECT_TRUE(!std::equal(first.begin() + static_cast<std::ptrdiff_t>(end), first.end(),
                                second.begin() + static_cast<std::ptrdiff_t>(end)));
    }
}

// The mark is worked out pixel by pixel wherever it is, including across a window's edge.
TEST(SimScene, TheMarkIsDarkWhereverItSits) {
    const TShot shot{336, 200, 80, 80, 1, 300, 16};
    for (const double aimX : {376.0, 340.0, 336.0, 415.5}) {
        SCOPED_TRACE(aimX);
        TSimScene scene(3, aimX, 240);
        scene.ShotInterval(0);
        RenderShot(scene, shot);  // the paper levels are kept from here on
        const TBytes picture = RenderShot(scene, shot);
        const int column = static_cast<int>(std::lround(scene.AimX())) - shot.X;
        const int row = static_cast<int>(std::lround(scene.AimY())) - shot.Y;
        if (column < 0 || column >= shot.Width) continue;
        const int centre = picture[static_cast<size_t>(row) * shot.Width + column];
        const int corner = picture[0];
        EXPECT_LT(centre + 40, corner);
    }
}

}  // namespace
}  // namespace qv::sim::test
