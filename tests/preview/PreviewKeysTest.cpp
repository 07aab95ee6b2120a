// SPDX-License-Identifier: Apache-2.0
// The window beyond its default look: the overlay key, the save key, choosing a sensor, and what the
// window shows while it waits.
#include <gtest/gtest.h>

#include <cairo.h>

#include <filesystem>
#include <fstream>

#include "PreviewFixture.h"
#include "app/Snapshot.h"

namespace qv::preview_test {
namespace {

// Sensor options shared by the tests that hand pictures to the window themselves through Show; the
// test that waits for the sensor's own pictures plugs one without the refuse option.
constexpr const char* kQuietSensor = "name=qv0,refuse=0x80";

/// A picture with a left half of one grey and a right half of another.
TBitmap TwoGreys(int32_t AWidth, int32_t AHeight, uint8_t ALeft, uint8_t ARight) {
    // Starts all in the left grey, then overwrites columns from AWidth / 2 onward, so for an odd
    // width the right part is wider: width 5 gives columns 2 to 4 the right grey.
    TBitmap bitmap = GreyPicture(AWidth, AHeight, ALeft);
    for (int32_t y = 0; y < AHeight; ++y)
        for (int32_t x = AWidth / 2; x < AWidth; ++x) bitmap.ScanLine(y)[x] = ARight;
    return bitmap;
}

/// Hands a picture to the window as taken at row binning 1, so that it fills the square window.
void Show(TForm1& AForm, const TBitmap& APicture) {
    // The second argument is the picture number and the third the row binning; at binning 1 an
    // 80x80 picture covers the whole 400x400 area.
    AForm.SensorImage(PictureFrame(APicture, 0, 1));
}

/// How many pixels of the rectangle differ from AColor.
int CountNot(const TCanvas& ACanvas, const TRect& ARect, TColor AColor) {
    // Walks the half-open rectangle, Left to Right-1 and Top to Bottom-1, so zero means every
    // pixel equals AColor, and an empty rectangle also gives zero.
    int n = 0;
    for (int32_t y = ARect.Top; y < ARect.Bottom; ++y)
        for (int32_t x = ARect.Left; x < ARect.Right; ++x) n += ACanvas.Pixels(x, y) != AColor;
    return n;
}

// Puts g into each of the low three bytes, one per channel, so Grey(200) is 0xC8C8C8, the value a
// plain grey canvas pixel is compared against.
constexpr TColor Grey(uint8_t g) { return TColor{g} | (TColor{g} << 8) | (TColor{g} << 16); }

/// A scratch directory, removed at the end.
struct TScratch {
    TScratch() {
        // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern is held in a
        // writable std::string and passed through data().
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-shots-XXXXXX").string();
        // On failure Path stays empty; each test asserts it is not empty before use, and the
        // destructor then removes nothing.
        if (mkdtemp(pattern.data())) Path = pattern;
    }
    ~TScratch() {
        // remove_all also deletes any pictures saved inside, so no test leaves files behind.
        if (!Path.empty()) std::filesystem::remove_all(Path);
    }
    std::string Path;
};

TEST_F(PreviewFixture, TheOverlayKeyShowsTheFiguresOverThePictureAndHidesThemAgain) {
    Plug(kQuietSensor);
    TForm1& form = CreateForm();
    ASSERT_NE(form.Sensor(), nullptr);
    const TBitmap picture = GreyPicture(80, 80, 200);
    Show(form, picture);
    auto& canvas = Window().Canvas();
    // The top-left corner where the box will stand; before the key it must be entirely the
    // picture's grey.
    const TRect corner = Rect(0, 0, 160, 100);
    ASSERT_EQ(CountNot(canvas, corner, Grey(200)), 0);

    Window().PressKey(U'o');
    ASSERT_TRUE(form.OverlayShown());
    const TRgbImage& box = form.Overlay().Image();
    ASSERT_FALSE(box.IsEmpty());
    const TRect boxArea = Rect(TPreviewOverlay::kMargin, TPreviewOverlay::kMargin,
                               TPreviewOverlay::kMargin + box.Width, TPreviewOverlay::kMargin + box.Height);
    // More than half the box's pixels must differ from the grey; for a 100x40 box that means over
    // 2000 pixels, so a bare outline would not pass.
    EXPECT_GT(CountNot(canvas, boxArea, Grey(200)), boxArea.Width() * boxArea.Height() / 2) << "the box is drawn";
    // The strip from row 300 down lies away from the box and must stay untouched.
    EXPECT_EQ(CountNot(canvas, Rect(0, 300, 400, 400), Grey(200)), 0) << "and only where it stands";
    // every picture keeps it on top
    Show(form, picture);
    // A new picture repaints the area, so the box has to be drawn again on top of it.
    EXPECT_GT(CountNot(canvas, boxArea, Grey(200)), boxArea.Width() * boxArea.Height() / 2);

    Window().PressKey(U'O');
    EXPECT_FALSE(form.OverlayShown());
    EXPECT_EQ(CountNot(canvas, corner, Grey(200)), 0) << "the picture shows again where the box was";
}

TEST_F(PreviewFixture, TheOverlayCountsPicturesAndTheNumbersMissing) {
    Plug("name=qv0");
    TForm1& form = CreateForm();
    ASSERT_NE(form.Sensor(), nullptr);
    // Counting paints from here lets the test wait for 20 pictures the sensor sends by itself.
    const int before = Window().Canvas().PaintCount();
    ASSERT_TRUE(RunUntil([&] { return Window().Canvas().PaintCount() >= before + 20; }));
    EXPECT_EQ(form.Overlay().PicturesLost(), 0u) << "a sensor in the same process loses nothing";
    fHost->Unplug("qv0");
    ASSERT_TRUE(RunUntil([&] { return form.Sensor() == nullptr; }));
    Plug(kQuietSensor);
    ASSERT_TRUE(RunUntil([&] { return form.Sensor() != nullptr; }));
    // Taking on a new sensor starts the lost count again from zero.
    EXPECT_EQ(form.Overlay().PicturesLost(), 0u) << "a new sensor counts afresh";
    // pictures whose numbers skip: 10, 11, 15 -> 3 lost
    const TBitmap picture = GreyPicture(80, 80, 128);
    // 12, 13 and 14 are missing between 11 and 15, which gives the expected 3.
    for (uint16_t index : {10, 11, 15}) form.SensorImage(PictureFrame(picture, index));
    EXPECT_EQ(form.Overlay().PicturesLost(), 3u);
}

/// Reads a PNG file back as 0x00RRGGBB pixels; empty when it cannot be read.
std::vector<uint32_t> ReadPng(const std::string& APath, int& AWidth, int& AHeight) {
    // Cairo returns a surface in an error state, not null, for a missing or unreadable file, which
    // the status check catches.
    cairo_surface_t* surface = cairo_image_surface_create_from_png(APath.c_str());
    std::vector<uint32_t> pixels;
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
        AWidth = cairo_image_surface_get_width(surface);
        AHeight = cairo_image_surface_get_height(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        // Rows may be padded, so each row starts at y * stride rather than y * width * 4.
        const int stride = cairo_image_surface_get_stride(surface);
        for (int y = 0; y < AHeight; ++y)
            for (int x = 0; x < AWidth; ++x)
                pixels.push_back(reinterpret_cast<const uint32_t*>(data + y * stride)[x] & 0xFFFFFF);
    }
    // Released on both paths, since an error surface must be destroyed too.
    cairo_surface_destroy(surface);
    return pixels;
}

TEST_F(PreviewFixture, TheSaveKeyWritesThePictureOnShowWithoutOverwriting) {
    Plug("name=qv0,refuse=0x80,serial=3930015700000000");
    TForm1& form = CreateForm();
    ASSERT_NE(form.Sensor(), nullptr);
    TScratch dir;
    ASSERT_FALSE(dir.Path.empty());
    // With no picture on show nothing is written and an empty string comes back.
    EXPECT_EQ(form.SavePicture(dir.Path), "") << "no picture yet";

    const TBitmap picture = TwoGreys(80, 60, 30, 220);
    Show(form, picture);
    // Two saves of the same picture must get distinct names, numbered -1 and -2, instead of
    // overwriting.
    const std::string first = form.SavePicture(dir.Path);
    const std::string second = form.SavePicture(dir.Path);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
    EXPECT_EQ(first.substr(first.size() - 6), "-1.png");
    EXPECT_EQ(second.substr(second.size() - 6), "-2.png");
    // The stem comes from the serial of the sensor plugged above, built the way SnapshotStem
    // builds it.
    EXPECT_NE(first.find("/qv-ZT-01-12345-"), std::string::npos) << first;
    int width = 0, height = 0;
    const auto pixels = ReadPng(first, width, height);
    ASSERT_EQ(width, 80);
    ASSERT_EQ(height, 60);
    // TwoGreys gave columns 0 to 39 the grey 30 and 40 to 79 the grey 220; the file keeps the
    // picture's own 80x60, not the window's size.
    EXPECT_EQ(pixels[0], 0x1E1E1Eu);                     // left half: 30
    EXPECT_EQ(pixels[79], 0xDCDCDCu);                    // right half: 220
    // Index 59 * 80 + 39 is the last row's column 39, still in the dark half.
    EXPECT_EQ(pixels[59 * 80 + 39], 0x1E1E1Eu);

    // a directory that cannot take it: no file, and the window goes on
    EXPECT_EQ(form.SavePicture(dir.Path + "/missing"), "");
    // After the failed save the window still takes pictures, and the held shutter-width stays at
    // 100.
    Show(form, picture);
    EXPECT_EQ(Held(form, "shutter-width"), 100u);
}

TEST(PreviewSnapshot, AnExistingFileIsNeverOverwritten) {
    TScratch dir;
    ASSERT_FALSE(dir.Path.empty());
    const std::string path = dir.Path + "/taken.png";
    // A file already stands at the path; the write must refuse it rather than truncate it.
    std::ofstream(path) << "mine";
    std::string error;
    EXPECT_FALSE(WritePicturePng(GreyPicture(4, 4, 9), path, error));
    EXPECT_NE(error.find("File exists"), std::string::npos) << error;
    std::ifstream in(path);
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "mine");
    // A 0x0 picture is refused and leaves no file behind, not even an empty one.
    EXPECT_FALSE(WritePicturePng(GreyPicture(0, 0, 0), dir.Path + "/empty.png", error));
    EXPECT_FALSE(std::filesystem::exists(dir.Path + "/empty.png"));
    // a serial that is no file name
    EXPECT_EQ(SnapshotStem("a/b c", 0).substr(0, 9), "qv-a_b_c-");
}

TEST_F(PreviewFixture, TheSensorOptionChoosesBetweenTwoSensors) {
    // Two sensors are plugged; every case names the second in another way.
    const auto first = Plug("name=qv0,serial=0102030405060708");
    const auto second = Plug("name=qv1,serial=3930015700000000");
    const struct {
        const char* What;
        std::string Sensor;
    } kCases[] = {
        {"by name, any case", "QV1"},
        {"by path", fDirectory + "/qv1"},
        {"by serial text", "zt-01-12345"},
        {"by 16 hex digits", "3930015700000000"},
    };
    for (const auto& c : kCases) {
        // Log entries from here on belong to this case alone.
        const size_t from = LogSize();
        TForm1& form = CreateForm({c.Sensor});
        ASSERT_NE(form.Sensor(), nullptr) << c.What;
        EXPECT_EQ(Window().Caption(), CaptionOf(second)) << c.What;
        for (const auto& r : LogFrom(from, "qv0"))
            EXPECT_NE(r.Code, kStopOrReset) << c.What << ": the other sensor is not configured: " << r;
        // The form is destroyed before the next case creates its own, so each case chooses afresh.
        fForm.reset();
    }
}

TEST_F(PreviewFixture, ANamedSensorThatIsAbsentIsWaitedFor) {
    Plug("name=qv0");
    // No plugged sensor is called late, so qv0 is passed over and the form waits.
    TForm1& form = CreateForm({"late"});
    EXPECT_EQ(form.Sensor(), nullptr);
    EXPECT_EQ(Window().Caption(), TForm1::kCaptionWaiting);
    // the window says so: text on the background in its middle
    EXPECT_GT(CountNot(Window().Canvas(), Rect(0, 150, 400, 250), clBtnFace), 100);
    Plug("name=late,serial=0102030405060708");
    ASSERT_TRUE(RunUntil([&] { return form.Sensor() != nullptr; }));
    // The sensor's path is the fixture directory joined with its name.
    EXPECT_EQ(form.Sensor()->path(), fDirectory + "/late");
}

TEST_F(PreviewFixture, WithoutASensorTheWindowSaysItWaitsAndShowsItAgainAfterAnUnplug) {
    TForm1& form = CreateForm();
    auto& canvas = Window().Canvas();
    EXPECT_GT(CountNot(canvas, Rect(0, 150, 400, 250), clBtnFace), 100);
    // The top 40 rows stay plain background: the message lies only in the middle band.
    EXPECT_EQ(CountNot(canvas, Rect(0, 0, 400, 40), clBtnFace), 0) << "a message in the middle, the rest as before";
    Plug(kQuietSensor);
    ASSERT_TRUE(RunUntil([&] { return form.Sensor() != nullptr; }));
    Show(form, GreyPicture(80, 80, 128));
    EXPECT_EQ(CountNot(canvas, Rect(0, 0, 400, 400), Grey(128)), 0);
    fHost->Unplug("qv0");
    ASSERT_TRUE(RunUntil([&] { return form.Sensor() == nullptr; }));
    // Once the sensor is gone the middle band is no longer all the last picture's grey: the
    // waiting message is drawn again.
    EXPECT_GT(CountNot(canvas, Rect(0, 150, 400, 250), Grey(128)), 100);
    // The last picture no longer counts as on show after the unplug.
    EXPECT_EQ(form.SavePicture("."), "") << "nothing on show to save";
}

}  // namespace
}  // namespace qv::preview_test
