// SPDX-License-Identifier: Apache-2.0
// How a picture fills the window: a round mark seen by the sensor is drawn round at every row binning
// (true shape), or stretched over the window as the first design drew it; the a key and the option
// choose, and the overlay says which, with the row binning of the picture on show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "PreviewFixture.h"

namespace qv::preview_test {
namespace {

constexpr const char* kQuietSensor = "name=qv0,refuse=0x80";
constexpr uint8_t kMarkGrey = 0;
constexpr uint8_t kTargetGrey = 220;

/// What the sensor sends of a round black mark of radius ARadius chip pixels in the middle of its
/// window, at row binning ARowBin: each picture row is the middle of ARowBin chip rows.
TBitmap RoundMark(int32_t AWidth, int32_t AHeight, uint8_t ARowBin, double ARadius) {
    TBitmap bitmap = GreyPicture(AWidth, AHeight, kTargetGrey);
    const double cx = AWidth / 2.0, cy = AHeight * ARowBin / 2.0;
    for (int32_t y = 0; y < AHeight; ++y)
        for (int32_t x = 0; x < AWidth; ++x) {
            const double dx = x + 0.5 - cx, dy = (y + 0.5) * ARowBin - cy;
            if (dx * dx + dy * dy <= ARadius * ARadius) bitmap.ScanLine(y)[x] = kMarkGrey;
        }
    return bitmap;
}

/// The bounding box of the mark's pixels on the canvas.
TRect MarkBox(const TCanvas& ACanvas) {
    TRect box{400, 400, 0, 0};
    for (int32_t y = 0; y < 400; ++y)
        for (int32_t x = 0; x < 400; ++x)
            if (ACanvas.Pixels(x, y) == clBlack) {
                box.Left = std::min(box.Left, x);
                box.Top = std::min(box.Top, y);
                box.Right = std::max(box.Right, x + 1);
                box.Bottom = std::max(box.Bottom, y + 1);
            }
    return box;
}

void ShowAt(TForm1& AForm, const TBitmap& APicture, uint8_t ARowBin) {
    AForm.SensorImage(PictureFrame(APicture, 0, ARowBin));
}

TEST_F(PreviewFixture, ARoundMarkIsDrawnRoundAtEveryRowBinningAndStretchedOnlyWhenAsked) {
    Plug(kQuietSensor);
    const struct {
        TPictureShape Shape;
        int32_t Width, Height;
        uint8_t RowBin;
        double WidthPerHeight;  ///< of the mark as drawn
        TRect Area;             ///< where the picture goes
    } kCases[] = {
        {TPictureShape::TrueShape, 80, 80, 1, 1.0, Rect(0, 0, 400, 400)},
        {TPictureShape::TrueShape, 80, 80, 2, 1.0, Rect(100, 0, 300, 400)},
        {TPictureShape::TrueShape, 80, 80, 4, 1.0, Rect(150, 0, 250, 400)},
        {TPictureShape::TrueShape, 80, 20, 4, 1.0, Rect(0, 0, 400, 400)},
        {TPictureShape::TrueShape, 120, 40, 1, 1.0, Rect(0, 133, 400, 266)},
        {TPictureShape::Stretched, 80, 80, 1, 1.0, Rect(0, 0, 400, 400)},
        {TPictureShape::Stretched, 80, 80, 2, 2.0, Rect(0, 0, 400, 400)},
        {TPictureShape::Stretched, 80, 80, 4, 4.0, Rect(0, 0, 400, 400)},
    };
    for (const auto& c : kCases) {
        const std::string what = std::string(PictureShapeName(c.Shape)) + " " + std::to_string(c.Width) + "x" +
                                 std::to_string(c.Height) + " at row binning " + std::to_string(c.RowBin);
        TPreviewOptions options;
        options.Shape = c.Shape;
        TForm1& form = CreateForm(options);
        ASSERT_NE(form.Sensor(), nullptr);
        const double radius = std::min(c.Width, c.Height * c.RowBin) * 0.3;
        ShowAt(form, RoundMark(c.Width, c.Height, c.RowBin, radius), c.RowBin);
        EXPECT_EQ(form.PictureArea(), c.Area) << what;
        EXPECT_EQ(form.LastRowBin(), c.RowBin) << what;
        const TRect mark = MarkBox(Window().Canvas());
        ASSERT_FALSE(mark.IsEmpty()) << what;
        // a picture row at binning 4 is 5 window pixels high: the box may be off by one row each way
        const double rowHeight = static_cast<double>(c.Area.Height()) / c.Height;
        const double ratio = static_cast<double>(mark.Width()) / mark.Height();
        EXPECT_NEAR(ratio, c.WidthPerHeight, c.WidthPerHeight * 2 * rowHeight / mark.Height())
            << what << ": the mark is drawn " << mark.Width() << " x " << mark.Height();
        // beside the picture the window's colour, not what was there before
        if (c.Area.Left > 0) {
            EXPECT_EQ(Window().Canvas().Pixels(c.Area.Left - 1, 200), clBtnFace) << what;
        }
        if (c.Area.Top > 0) {
            EXPECT_EQ(Window().Canvas().Pixels(200, c.Area.Top - 1), clBtnFace) << what;
        }
        fForm.reset();
    }
}

TEST_F(PreviewFixture, TheShapeKeySwitchesAndRedrawsThePictureOnShowAtOnce) {
    Plug(kQuietSensor);
    TForm1& form = CreateForm();
    ASSERT_EQ(form.Shape(), TPictureShape::TrueShape) << "true proportions unless asked";
    auto& canvas = Window().Canvas();
    ShowAt(form, GreyPicture(80, 80, 90), 4);
    ASSERT_EQ(form.PictureArea(), Rect(150, 0, 250, 400));
    EXPECT_EQ(canvas.Pixels(20, 200), clBtnFace);

    const size_t from = LogSize();
    Window().PressKey(U'a');
    EXPECT_EQ(form.Shape(), TPictureShape::Stretched);
    EXPECT_EQ(form.PictureArea(), Rect(0, 0, 400, 400));
    EXPECT_NE(canvas.Pixels(20, 200), clBtnFace) << "the picture on show is drawn again over the window";

    Window().PressKey(U'A');
    EXPECT_EQ(form.Shape(), TPictureShape::TrueShape);
    EXPECT_EQ(form.PictureArea(), Rect(150, 0, 250, 400));
    EXPECT_EQ(canvas.Pixels(20, 200), clBtnFace) << "and the margins cleared";
    EXPECT_EQ(canvas.Pixels(380, 200), clBtnFace);
    EXPECT_TRUE(LogFrom(from).empty()) << "the sensor is not asked anything";

    // a steady stream paints the picture only: its margins stay as they are
    const int painted = canvas.PaintCount();
    for (int i = 0; i < 3; ++i) ShowAt(form, GreyPicture(80, 80, 90), 4);
    EXPECT_EQ(canvas.PaintCount(), painted + 3);
    // a picture of another binning takes its own shape; without a binning in the header, the sensor's binning counts
    const TBitmap grey = GreyPicture(80, 80, 90);
    form.SensorImage(PictureFrame(grey));
    EXPECT_EQ(form.LastRowBin(), static_cast<uint8_t>(Held(form, "row-bin")));
    ShowAt(form, GreyPicture(80, 80, 90), 1);
    EXPECT_EQ(form.PictureArea(), Rect(0, 0, 400, 400));
    // a header that says no binning the sensor uses: the sensor's
    ShowAt(form, GreyPicture(80, 80, 90), 0);
    EXPECT_EQ(form.LastRowBin(), static_cast<uint8_t>(Held(form, "row-bin")));
}

TEST_F(PreviewFixture, TheOverlaySaysTheRowBinningAndTheShape) {
    Plug(kQuietSensor);
    TPreviewOptions options;
    options.Overlay = true;
    options.Shape = TPictureShape::Stretched;
    TForm1& form = CreateForm(options);
    TOverlayFigures figures;
    figures.HasSensor = true;
    figures.RowBin = 2;
    figures.Shape = "true shape";
    const auto lines = OverlayLines(figures);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("row bin"), std::string::npos);
    EXPECT_NE(lines.back().find("2, true shape"), std::string::npos) << lines.back();
    figures.RowBin = 0;
    EXPECT_NE(OverlayLines(figures).back().find("?"), std::string::npos) << "unknown before any picture";

    // the box is drawn anew when the shape changes, and after a space key (another binning asked for)
    ShowAt(form, GreyPicture(80, 80, 200), 4);
    const TRgbImage before = form.Overlay().Image();
    Window().PressKey(U'a');
    EXPECT_NE(form.Overlay().Image().Pixels, before.Pixels) << "the box says the new shape";
}

}  // namespace
}  // namespace qv::preview_test
