// SPDX-License-Identifier: Apache-2.0
// Picture packets become grey bitmaps; the bitmap's pixel reads.
#include <gtest/gtest.h>

#include "OrlixUsbQVTestStreams.h"

namespace qv::test {
namespace {

// Start payload for a picture (packet id 3). The declared total is the pixel byte count plus 64,
// so 4 pixel bytes give a total of 68.
TBytes PictureStart(uint8_t width, uint8_t height, size_t dataBytes) {
    TStart18 s;
    s.id = 3;
    s.width = width;
    s.height = height;
    s.total = static_cast<uint16_t>(64 + dataBytes);
    return Start18(s);
}

// Four pixel bytes (0, 64, 128, 255) in one continuation fill the 2×2 picture row by row. Through
// the grey palette, each pixel's red equals its byte.
TEST(OrlixUsbQVImage, TwoByTwoGreyPicture) {
    TRecordingSensor sensor;
    TBitmap* seen = nullptr;
    TPalette palette{};
    uint8_t reds[4] = {};
    TColor white = 0;
    // The handler copies every value it needs. After the handler returns, the test checks only
    // that the bitmap pointer was set.
    sensor->OnImage([&](TObject*, PQVDataPacket p, TBitmap* bitmap) {
        seen = bitmap;
        palette = bitmap->Palette();
        // The extra data carries the raw pixel bytes, four of them here, with the last one 255.
        EXPECT_EQ(p->dwExtraDataSize, 4u);
        EXPECT_EQ(p->pExtraData[3], 255);
        reds[0] = bitmap->PixelRed(0, 0);
        reds[1] = bitmap->PixelRed(1, 0);
        reds[2] = bitmap->PixelRed(0, 1);
        reds[3] = bitmap->PixelRed(1, 1);
        // A pixel colour packs the palette's RGB with a zero top byte, so grey 255 gives
        // 0x00FFFFFF.
        white = bitmap->Pixels(1, 1);
        // Reads outside the picture in any direction (x = 2, x = -1, y = 2, or far away) return
        // white or kOutsideColor instead of failing.
        EXPECT_EQ(bitmap->PixelRed(2, 0), 255);  // outside reads as white
        EXPECT_EQ(bitmap->PixelRed(-1, 0), 255);
        EXPECT_EQ(bitmap->PixelRed(0, 2), 255);
        EXPECT_EQ(bitmap->Pixels(5, 5), TBitmap::kOutsideColor);
        // Rows are padded to a multiple of four bytes, so a width of 2 gives a pitch of 4 and row
        // 1 starts with the 128.
        EXPECT_EQ(bitmap->RowPitch(), 4);
        EXPECT_EQ(bitmap->ScanLine(1)[0], 128);
        EXPECT_EQ(bitmap->PixelFormat(), TPixelFormat::pf8bit);
    });
    sensor.Payload(PictureStart(2, 2, 4));
    sensor.Payload(Continuation(1, {0, 64, 128, 255}));
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(reds[0], 0);
    EXPECT_EQ(reds[1], 64);
    EXPECT_EQ(reds[2], 128);
    EXPECT_EQ(reds[3], 255);
    EXPECT_EQ(white, 0x00FFFFFFu);
    EXPECT_EQ(palette[255], (TPaletteEntry{255, 255, 255, 0}));
    EXPECT_EQ(palette[17], (TPaletteEntry{17, 17, 17, 0}));
}

// The picture's size comes from the header; the buffer from the declared total. Where the header asks
// for more than the buffer holds, the missing part is black.
TEST(OrlixUsbQVImage, PictureLargerThanItsDataIsBlackBeyondIt) {
    TRecordingSensor sensor;
    sensor.Payload(PictureStart(10, 10, 100));  // a full white picture first: nothing of it may show later
    // 63 + 37 = 100 bytes, which fills 10×10, across continuations numbered 1 and 2.
    sensor.Payload(Continuation(1, TBytes(63, 255)));
    sensor.Payload(Continuation(2, TBytes(37, 255)));
    // Only the recording is cleared. Any byte left over from the white picture would show as 255
    // in the next image, where the test expects 0.
    sensor.Images.clear();
    sensor.Payload(PictureStart(10, 10, 30));
    sensor.Payload(Continuation(1, Ramp(30, 1)));
    ASSERT_EQ(sensor.Images.size(), 1u);
    TBytes expected = Ramp(30, 1);
    // 30 ramp bytes and then 70 zeros make up the 100 pixels of the 10×10 picture.
    expected.resize(100, 0);
    EXPECT_EQ(sensor.Images[0].pixels, expected);
}

TEST(OrlixUsbQVImage, EmptyPictures) {
    // A zero width or a zero height still produces one image with that size. It has no pixels,
    // even though 10 data bytes arrive.
    for (auto [w, h] : {std::pair{0, 5}, std::pair{5, 0}}) {
        TRecordingSensor sensor;
        sensor.Payload(PictureStart(static_cast<uint8_t>(w), static_cast<uint8_t>(h), 10));
        sensor.Payload(Continuation(1, Ramp(10)));
        ASSERT_EQ(sensor.Images.size(), 1u);
        EXPECT_EQ(sensor.Images[0].width, w);
        EXPECT_EQ(sensor.Images[0].height, h);
        EXPECT_TRUE(sensor.Images[0].pixels.empty());
    }
}

// The handler throws on every call. Payload must not pass the exception on, and the second picture
// must still reach the handler, which gives 2 calls.
TEST(OrlixUsbQVImage, FailingHandlerDoesNotStopTheNextPicture) {
    TRecordingSensor sensor;
    int calls = 0;
    sensor->OnImage([&calls](TObject*, PQVDataPacket, TBitmap*) {
        ++calls;
        throw std::runtime_error("paint failed");
    });
    for (int i = 0; i < 2; ++i) {
        sensor.Payload(PictureStart(2, 2, 4));
        sensor.Payload(Continuation(1, {1, 2, 3, 4}));
    }
    EXPECT_EQ(calls, 2);
}

// Installing a new handler from inside the running one takes effect from the next picture, so each
// handler runs exactly once.
TEST(OrlixUsbQVImage, HandlerMayReplaceItself) {
    TRecordingSensor sensor;
    int first = 0;
    int second = 0;
    sensor->OnImage([&](TObject*, PQVDataPacket, TBitmap*) {
        ++first;
        sensor->OnImage([&second](TObject*, PQVDataPacket, TBitmap*) { ++second; });
    });
    for (int i = 0; i < 2; ++i) {
        sensor.Payload(PictureStart(2, 2, 4));
        sensor.Payload(Continuation(1, {1, 2, 3, 4}));
    }
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

TEST(OrlixUsbQVImage, BuildGreyBitmapRows) {
    // Ramp(15) gives each pixel its own index as a value, so PixelIndex(x, y) must equal y * 5 +
    // x. A width of 5 pads each row to a pitch of 8, and bytes 5–7 are zero.
    const TBytes data = Ramp(15);
    const auto bitmap = BuildGreyBitmap(data.data(), data.size(), 5, 3);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(bitmap->RowPitch(), 8);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 5; ++x) EXPECT_EQ(bitmap->PixelIndex(x, y), y * 5 + x);
        for (int x = 5; x < 8; ++x) EXPECT_EQ(bitmap->ScanLine(y)[x], 0);  // padding
    }
    EXPECT_EQ(BuildGreyBitmap(data.data(), data.size(), 65535, 65535), nullptr);  // no real sensor sends that
}

TEST(OrlixUsbQVImage, BitmapSetSize) {
    // A default bitmap is 0 wide, so every read is outside and returns 255.
    TBitmap bitmap;
    EXPECT_EQ(bitmap.Width(), 0);
    EXPECT_EQ(bitmap.PixelRed(0, 0), 255);
    // SetSize(3, 2) gives a pitch of 4 and pixels that start at 0. With the grey palette, writing
    // 200 through ScanLine shows up as red 200.
    bitmap.SetSize(3, 2);
    bitmap.Palette(GreyPalette());
    EXPECT_EQ(bitmap.RowPitch(), 4);
    EXPECT_EQ(bitmap.PixelRed(2, 1), 0);
    bitmap.ScanLine(1)[2] = 200;
    EXPECT_EQ(bitmap.PixelRed(2, 1), 200);
    // A negative width becomes 0 while the height of 7 is kept, so every read is outside again.
    bitmap.SetSize(-4, 7);
    EXPECT_EQ(bitmap.Width(), 0);
    EXPECT_EQ(bitmap.Height(), 7);
    EXPECT_EQ(bitmap.PixelRed(0, 0), 255);
}

}  // namespace
}  // namespace qv::test
