// SPDX-License-Identifier: Apache-2.0
// Nearest-neighbour stretch of indexed pictures onto a memory canvas.

#include <gtest/gtest.h>

#include "PictureHelpers.h"
#include "qvsensor/forms/Graphics.h"

namespace qv {
namespace {

using test::FillPattern;
using test::ReferenceIndex;

// Target is given as Left, Top, Right, Bottom in canvas coordinates and may reach past the canvas.
// Canvas size is separate from it.
struct TStretchCase {
    const char* Name;
    int32_t SourceWidth, SourceHeight;
    TRect Target;
    int32_t CanvasWidth, CanvasHeight;
};

// In "odd enlargement 3x7", canvas column 399 shows source floor(399.5*3/400) = 2, the last
// column. In "rectangle beyond every edge", canvas column 0 is 13 pixels into a 183-wide target
// and shows source floor(13.5*9/183) = 0.
const TStretchCase kStretchCases[] = {
    {"80x80 over 400x400", 80, 80, {0, 0, 400, 400}, 400, 400},
    {"odd enlargement 3x7", 3, 7, {0, 0, 400, 400}, 400, 400},
    {"odd enlargement 79x81", 79, 81, {0, 0, 400, 400}, 400, 400},
    {"full frame shrunk", 480, 472, {0, 0, 400, 400}, 400, 400},
    {"one pixel", 1, 1, {0, 0, 400, 400}, 400, 400},
    {"offset rectangle", 5, 3, {17, 40, 120, 91}, 160, 120},
    {"rectangle beyond every edge", 9, 11, {-13, -7, 170, 131}, 160, 120},
    {"rectangle partly off the right", 10, 10, {150, 100, 250, 200}, 160, 120},
    // Whole enlargements, painted through the expansions for one run width (also when whole runs lie off
    // the canvas); a run cut by the edge, or a width beyond them, goes the general way.
    {"one to one", 40, 30, {3, 2, 43, 32}, 50, 40},
    {"twice", 40, 30, {0, 0, 80, 60}, 80, 60},
    {"eight times", 6, 5, {1, 1, 49, 41}, 50, 42},
    {"five times from a whole run off the left", 20, 20, {-10, 0, 90, 100}, 100, 100},
    {"five times clipped right", 20, 20, {10, 0, 110, 100}, 100, 100},
    {"nine times", 5, 5, {0, 0, 45, 45}, 45, 45},
};

class StretchDraw : public ::testing::TestWithParam<TStretchCase> {};

// The expected value for each canvas pixel comes from ReferenceIndex, not from the painter. Pixels
// outside the target must keep the clBtnFace background. For the "offset rectangle" case, x 17 is
// offset 0 and maps to floor(0.5*5/103) = 0. A single StretchDraw must count as exactly one paint.
TEST_P(StretchDraw, EveryPixelShowsTheSourcePixelUnderItsCentreAndNothingElseChanges) {
    const TStretchCase& c = GetParam();
    TBitmap picture;
    FillPattern(picture, c.SourceWidth, c.SourceHeight);
    TMemoryCanvas canvas(c.CanvasWidth, c.CanvasHeight, clBtnFace);
    canvas.StretchDraw(c.Target, picture);

    for (int32_t y = 0; y < c.CanvasHeight; ++y) {
        for (int32_t x = 0; x < c.CanvasWidth; ++x) {
            TColor expected = clBtnFace;
            if (x >= c.Target.Left && x < c.Target.Right && y >= c.Target.Top && y < c.Target.Bottom) {
                int32_t sx = ReferenceIndex(x - c.Target.Left, c.Target.Width(), c.SourceWidth);
                int32_t sy = ReferenceIndex(y - c.Target.Top, c.Target.Height(), c.SourceHeight);
                expected = picture.Pixels(sx, sy);
            }
            ASSERT_EQ(canvas.Pixels(x, y), expected) << "at (" << x << ", " << y << ")";
        }
    }
    EXPECT_EQ(canvas.PaintCount(), 1);
}

// Every non-alphanumeric character becomes '_' so each case name is a valid test name. For
// example, "80x80 over 400x400" becomes "80x80_over_400x400".
INSTANTIATE_TEST_SUITE_P(Cases, StretchDraw, ::testing::ValuesIn(kStretchCases),
                         [](const auto& info) {
                             std::string name = info.param.Name;
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// 400/80 = 5, so each source pixel fills a 5x5 block. Here i/5 equals floor((i+0.5)/5) for every i
// sampled.
TEST(StretchDraw, An80PicturePaintsBlocksOfFiveOver400) {
    TBitmap picture;
    FillPattern(picture, 80, 80);
    TMemoryCanvas canvas(400, 400);
    canvas.StretchDraw(Rect(0, 0, 400, 400), picture);
    for (int32_t i : {0, 4, 5, 9, 199, 200, 395, 399})
        for (int32_t j : {0, 4, 5, 399}) EXPECT_EQ(canvas.Pixels(i, j), picture.Pixels(i / 5, j / 5)) << i << "," << j;
}

// The cases are zero width, zero height, both zero, a zero-width target, a target with Right below
// Left, and a target starting at the canvas's right edge. None may paint or count a paint.
TEST(StretchDraw, PicturesWithoutPixelsAndEmptyRectanglesPaintNothing) {
    struct {
        int32_t Width, Height;
        TRect Target;
    } const cases[] = {
        {0, 80, {0, 0, 400, 400}}, {80, 0, {0, 0, 400, 400}}, {0, 0, {0, 0, 400, 400}},
        {80, 80, {0, 0, 0, 400}},  {80, 80, {10, 10, 5, 20}},  {80, 80, {400, 0, 500, 400}},
    };
    for (const auto& c : cases) {
        TBitmap picture;
        FillPattern(picture, c.Width, c.Height);
        TMemoryCanvas canvas(400, 400, clBtnFace);
        canvas.StretchDraw(c.Target, picture);
        EXPECT_EQ(canvas.PaintCount(), 0);
        EXPECT_EQ(canvas.Pixels(0, 0), clBtnFace);
        EXPECT_EQ(canvas.Pixels(399, 399), clBtnFace);
    }
}

// TColor holds red in the low byte, green shifted by 8 and blue by 16. Canvas (2, 0) maps to
// source (1, 0), whose index is 1*7 + 0*31 = 7, so grey 7 reads 0x00070707. After the palette
// change, 32/16 = 2 makes the source pixel (x/2, y/2).
TEST(StretchDraw, ColoursComeFromThePaletteAndFollowItsChanges) {
    TPalette odd{};
    for (int i = 0; i < 256; ++i)
        odd[i] = TPaletteEntry{static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i / 2), 0};
    TBitmap picture;
    FillPattern(picture, 16, 16, test::GreyRamp());
    TMemoryCanvas canvas(32, 32);

    canvas.StretchDraw(Rect(0, 0, 32, 32), picture);
    EXPECT_EQ(canvas.Pixels(2, 0), 0x00070707u);  // grey 7 at source (1, 0)

    picture.Palette(odd);  // same geometry, new palette: the lookup must not be stale
    canvas.StretchDraw(Rect(0, 0, 32, 32), picture);
    for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x) {
            const TPaletteEntry& entry = odd[picture.ScanLine(y / 2)[x / 2]];
            ASSERT_EQ(canvas.Pixels(x, y), TColor{entry.peRed} | TColor{entry.peGreen} << 8 | TColor{entry.peBlue} << 16);
        }
}

// The rectangle stays the same but the source size changes, so columns must map anew. At (395,
// 395), floor(395.5*40/400) = 39 and floor(395.5*20/400) = 19. At (10, 20), both axes give 1.
TEST(StretchDraw, ANewPictureSizeOnTheSameRectangleGetsANewMap) {
    TBitmap large, small;
    FillPattern(large, 80, 80);
    FillPattern(small, 40, 20);
    TMemoryCanvas canvas(400, 400);
    canvas.StretchDraw(Rect(0, 0, 400, 400), large);
    canvas.StretchDraw(Rect(0, 0, 400, 400), small);
    EXPECT_EQ(canvas.Pixels(395, 395), small.Pixels(39, 19));
    EXPECT_EQ(canvas.Pixels(10, 20), small.Pixels(1, 1));
    EXPECT_EQ(canvas.PaintCount(), 2);
}

// Prepare clips the target -10..390 to the 400-wide canvas, leaving 390 visible columns. Canvas
// column 0 is offset 10 in the target, giving floor(10.5*80/400) = 2. Source column 2 spans
// offsets 10 to 14, all visible, so its run counts 5. There is one row entry per visible row.
TEST(StretchMap, RunsCoverTheVisibleColumnsOnce) {
    TStretchMap map;
    ASSERT_TRUE(map.Prepare(Rect(-10, 0, 390, 400), 80, 80, 400, 400));
    EXPECT_EQ(map.Visible(), Rect(0, 0, 390, 400));
    int32_t covered = 0;
    for (const auto& run : map.ColumnRuns()) covered += run.Count;
    EXPECT_EQ(covered, 390);
    EXPECT_EQ(map.ColumnRuns().front().SourceColumn, 2);  // canvas column 0 lies 10 pixels into the rectangle
    EXPECT_EQ(map.ColumnRuns().front().Count, 5);
    EXPECT_EQ(map.ColumnRuns().back().SourceColumn, 79);
    EXPECT_EQ(map.Rows().size(), 400u);
}

}  // namespace
}  // namespace qv
