// SPDX-License-Identifier: Apache-2.0
// The exposure loop's arithmetic: the 80 x 80 measurement and the width a cycle asks for.
#include <gtest/gtest.h>

#include "PreviewFixture.h"

namespace qv::preview_test {
namespace {

using exposure::NextShutterWidth;
using exposure::PictureBrightness;

// Each case feeds NextShutterWidth four pictures' summed brightness and the current width; its
// What text gives the worked steps, e.g. grey 100 at width 100 asks for 128, while an average from
// 112 to 144 leaves the width alone.
struct TWidthCase {
    const char* What;
    int32_t YSum;  ///< four pictures' brightness added up
    int32_t Width;
    int32_t Expected;
};

TEST(PreviewExposure, NextShutterWidth) {
    const TWidthCase cases[] = {
        {"grey 100 at 100: k is 1.28 as a float, 127.99999 rounds to 128", 4 * 100, 100, 128},
        {"grey 200 at 128: 81.92 rounds to 82", 4 * 200, 128, 82},
        {"grey 128: dead band", 4 * 128, 100, 100},
        {"112, lower edge of the dead band", 4 * 112, 100, 100},
        {"144, upper edge of the dead band", 4 * 144, 100, 100},
        {"average 111.5 rounds to the even 112: dead band", 446, 100, 100},
        {"average 144.5 rounds to the even 144: dead band", 578, 100, 100},
        {"average 110.5 rounds to 110: 116.36 rounds to 116", 442, 100, 116},
        {"average 145.5 rounds to 146: 87.67 rounds to 88", 582, 100, 88},
        {"black at 1: 1.5 rounds to 2", 0, 1, 2},
        {"black at 3: 4.5 rounds to the even 4", 0, 3, 4},
        {"black at 0: n equals w, so w + 1", 0, 0, 1},
        {"black at 2000: 3000 is limited to 2047", 0, 2000, 2047},
        {"bright at 1: would reach 0, limited to 1", 4 * 255, 1, 1},
        {"average 2 at 1024: 65536 is limited to 2047", 4 * 2, 1024, 2047},
        {"dark, the width would not move: w + 1", 4 * 111, 3, 4},
        {"bright, the width would not move: w - 1", 4 * 145, 4, 3},
        {"at the upper limit already, bright", 4 * 200, 2047, 1310},
    };
    // What names the failing case in the message, since all cases share one assertion.
    for (const auto& c : cases) EXPECT_EQ(NextShutterWidth(c.YSum, c.Width), c.Expected) << c.What;
}

// A picture of one grey Level at Width x Height, with the brightness expected of its top-left 80 x
// 80 corner.
struct TBrightnessCase {
    const char* What;
    int32_t Width;
    int32_t Height;
    uint8_t Level;
    int32_t Expected;
};

TEST(PreviewExposure, BrightnessOfTheCornerWithOutsideAsWhite) {
    // Positions of the corner outside the picture count as 255. For example, 40 x 80 black leaves
    // 3200 of 6400 positions inside, giving (3200 * 255) / 6400 = 127.
    const TBrightnessCase cases[] = {
        {"80 x 80 of 100", 80, 80, 100, 100},
        {"larger picture: only the corner counts", 120, 100, 37, 37},
        {"40 wide: half the corner outside", 40, 80, 0, (3200 * 255) / 6400},
        {"80 x 40: half the corner outside", 80, 40, 0, (3200 * 255) / 6400},
        {"2 x 2 black: the remainder is dropped", 2, 2, 0, (6396 * 255) / 6400},
        {"no columns: every position counts as 255", 0, 80, 0, 255},
        {"no rows: every position counts as 255", 80, 0, 0, 255},
    };
    for (const auto& c : cases) {
        const TBitmap picture = GreyPicture(c.Width, c.Height, c.Level);
        EXPECT_EQ(PictureBrightness(picture), c.Expected) << c.What;
    }
}

TEST(PreviewExposure, OnlyTheCornerIsMeasured) {
    // Level 250 everywhere except the top-left 80 x 80, which is set to 10. The result of 10 shows
    // that pixels beyond the corner add nothing.
    TBitmap picture = GreyPicture(100, 100, 250);
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 80; ++x) picture.ScanLine(y)[x] = 10;
    EXPECT_EQ(PictureBrightness(picture), 10);
}

}  // namespace
}  // namespace qv::preview_test
