// SPDX-License-Identifier: Apache-2.0
// The stream of each protocol generation, read back with header tables written here from the device
// contract (independently of the generator), through the driver's 0x88 records and WinUSB payloads.
#include "SimTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qv::sim::test {
namespace {

/// Where a generation puts each value: offset and width in bytes (0: not carried).
struct TLayoutTable {
    // Protocol generation, passed as protocol= in the sensor config and used in the test name.
    uint16_t Major;
    // Size of the header payload, which is also the length field of a point packet.
    size_t Length;
    // Each field is a byte offset into the header payload, and a following ...Bytes or Width field
    // gives how many bytes to read there. A Height of 0 means the height equals the width, and a
    // Piezo or Vref of 0 means that value is not carried.
    int BitmapX, BitmapWidth, Width, WidthBytes, Height, RowBin, Found, AverageBlack, X, Y, Shutter, Index, Timer,
        ShockValue, ShockPhase, ShockPhaseBytes, AxisX, AxisY, AxisZ, Gain, GainBytes, Piezo, Vref;
};

// One row per generation, in the column order of the comment row; generations 11, 16 and 17 share
// one layout, and 18 adds a vref byte at 54, which grows the header to 55.
const TLayoutTable kLayouts[] = {
    // major len  bmx w  wid w  hgt rb fnd avb  X   Y  shut idx tmr shv shp w ax  ay  az  gain w piezo vref
    {1, 50, 8, 2, 12, 2, 0, 49, 48, 14, 16, 20, 24, 26, 28, 32, 34, 2, 40, 42, 44, 46, 2, 0, 0},
    {2, 49, 8, 1, 10, 1, 0, 11, 48, 12, 14, 18, 22, 24, 26, 34, 30, 4, 36, 38, 40, 46, 2, 0, 0},
    {10, 54, 8, 1, 10, 1, 0, 11, 52, 12, 14, 18, 22, 24, 26, 30, 32, 4, 40, 42, 44, 50, 2, 53, 0},
    {11, 54, 8, 1, 10, 1, 11, 12, 13, 14, 16, 20, 24, 26, 28, 32, 34, 4, 42, 44, 46, 52, 1, 53, 0},
    {16, 54, 8, 1, 10, 1, 11, 12, 13, 14, 16, 20, 24, 26, 28, 32, 34, 4, 42, 44, 46, 52, 1, 53, 0},
    {17, 54, 8, 1, 10, 1, 11, 12, 13, 14, 16, 20, 24, 26, 28, 32, 34, 4, 42, 44, 46, 52, 1, 53, 0},
    {18, 55, 8, 1, 10, 1, 11, 12, 13, 14, 16, 20, 24, 26, 28, 32, 34, 4, 42, 44, 46, 52, 1, 53, 54},
};

// Reads a little value of 1 or 2 bytes, and four bytes for any other width, at the given offset.
uint32_t Read(const TBytes& p, int at, int bytes) {
    if (bytes == 1) return p.at(at);
    if (bytes == 2) return GetU16(&p.at(at));
    return GetU32(&p.at(at));
}

/// Cuts a driver read stream into its records; every record must be a 0x88 record.
std::vector<TBytes> Records(const TBytes& stream) {
    std::vector<TBytes> payloads;
    size_t at = 0;
    while (at < stream.size()) {
        EXPECT_EQ(stream[at], 0x88);
        EXPECT_LE(at + 5, stream.size());
        // A record is a 0x88 byte, a 4-byte payload length n, then n payload bytes; a 54-byte
        // header travels in a 59-byte record.
        const uint32_t n = GetU32(&stream[at + 1]);
        EXPECT_LE(at + 5 + n, stream.size());
        payloads.emplace_back(stream.begin() + at + 5, stream.begin() + at + 5 + n);
        at += 5 + n;
    }
    return payloads;
}

/// A picture reassembled from its continuations, which must arrive in sequence.
TBytes Assemble(const std::vector<TBytes>& payloads, size_t first, bool fullFrame) {
    TBytes picture;
    // Callers pass first = 1 to skip the header payload; the continuation after it must carry the
    // number 1, the next one 2, and so on.
    uint32_t expected = 1;
    for (size_t i = first; i < payloads.size(); ++i, ++expected) {
        const TBytes& p = payloads[i];
        EXPECT_LE(p.size(), kMaxPayload);
        // The wide form starts with a 0x01 marker and a 16-bit sequence number, a 3-byte prefix;
        // in the narrow form the first byte is the number itself.
        if (fullFrame) {
            EXPECT_EQ(p[0], 0x01);
            EXPECT_EQ(GetU16(&p[1]), expected);
            picture.insert(picture.end(), p.begin() + 3, p.end());
        } else {
            EXPECT_EQ(p[0], expected);
            picture.insert(picture.end(), p.begin() + 1, p.end());
        }
    }
    return picture;
}

// Runs each test below once for every row of kLayouts.
class SimStreamGeneration : public testing::TestWithParam<TLayoutTable> {};

// The checks below tie 0x82 to the shutter (321), 0x8B to the gain (17), 0x9D to vref (5) and the
// first value of 0xBA to row binning (2), and 0x80 starts the stream.
TEST_P(SimStreamGeneration, PictureHeaderFollowsTheLayoutOfItsGeneration) {
    const TLayoutTable& t = GetParam();
    TSimSensor sensor(Config("fw=33,protocol=" + std::to_string(t.Major)), 7);
    sensor.Control(Write(0x82, 321));
    sensor.Control(Write(0x8B, 17));
    sensor.Control(Write(0x9D, 5));
    sensor.Control(Write(0xBA, 2, 3));
    sensor.Control(Write(0x80));
    uint32_t lastIndex = 0;
    uint32_t lastTimer = 0;
    for (int n = 0; n < 3; ++n) {
        const std::vector<TBytes> payloads = Records(sensor.NextStream().DriverBytes);
        ASSERT_FALSE(payloads.empty());
        const TBytes& p = payloads[0];
        ASSERT_EQ(p.size(), t.Length);
        EXPECT_EQ(p[0], 0);
        // Type 3 marks a picture header; the full-frame test below expects 3 again once pictures
        // resume.
        EXPECT_EQ(p[1], 3);
        const uint32_t width = Read(p, t.Width, t.WidthBytes);
        const uint32_t height = t.Height ? p[t.Height] : width;
        EXPECT_EQ(width, 80u);
        EXPECT_EQ(height, 80u);
        // The length field covers the header and the pixels, so generation 18 gives 55 + 80 × 80 =
        // 6455.
        EXPECT_EQ(GetU16(&p[2]), t.Length + width * height);
        EXPECT_EQ(p[t.RowBin], 2);
        EXPECT_EQ(Read(p, t.Shutter, 2), 321u);
        EXPECT_EQ(Read(p, t.Gain, t.GainBytes), 17u);
        if (t.Vref) {
            EXPECT_EQ(p[t.Vref], 5);
        }
        // the window is centred on the optical centre of the flash record (376, 240)
        EXPECT_EQ(GetU16(&p[4]), 376 - 40);
        // With row binning 2, the 80 rows span 160 chip rows, so the top is 240 − 80 = 160, while
        // the left edge is 376 − 40 = 336.
        EXPECT_EQ(GetU16(&p[6]), 240 - 80);
        const float x = GetF32(&p[t.X]), y = GetF32(&p[t.Y]);
        EXPECT_NEAR(x, 376, 25);
        EXPECT_NEAR(y, 240, 25);
        EXPECT_EQ(p[t.Found] & 1, 1);
        // The bitmap x is the found x measured from the window's left edge, to within one pixel.
        EXPECT_NEAR(Read(p, t.BitmapX, t.BitmapWidth), x - (376 - 40), 1.0);
        EXPECT_LT(Read(p, t.AverageBlack, 2), 40u);
        // cant shows in the axes: atan2(2048 - x, 2048 - y) is the scene's cant
        const double cant = sensor.With([](TSimFirmware&, TSimScene& s) { return s.Cant(); });
        const double ax = Read(p, t.AxisX, 2), ay = Read(p, t.AxisY, 2), az = Read(p, t.AxisZ, 2);
        EXPECT_NEAR(std::atan2(2048 - ax, 2048 - ay), cant, 0.02);
        EXPECT_NEAR(az, 2048, 3);
        const uint32_t index = Read(p, t.Index, 2), timer = Read(p, t.Timer, 4);
        if (n > 0) {
            EXPECT_EQ(index, lastIndex + 1);
            EXPECT_EQ(timer - lastTimer, 40u);  // a picture takes four packet periods at 100 per second
        }
        lastIndex = index;
        lastTimer = timer;
        const uint32_t phase = Read(p, t.ShockPhase, t.ShockPhaseBytes);
        // A piezo state of 4 marks a shot (see the shots test); without one, the phase field is
        // checked as a temperature, except on generation 2, which is left out of that check.
        const bool shock = t.Piezo && p[t.Piezo] == 4;
        if (!shock && t.Major != 2) {
            EXPECT_NEAR(static_cast<int16_t>(phase), 315, 10);  // temperature, tenths
        }
        // The continuations after the header must add up to exactly width × height = 6400 bytes.
        EXPECT_EQ(Assemble(payloads, 1, false).size(), width * height);
    }
}

// At fps=50 each chunk lasts 1/50 s and holds exactly one record, a type-2 point packet whose
// length field equals the generation's header length.
TEST_P(SimStreamGeneration, PointPacketsInMainMode) {
    const TLayoutTable& t = GetParam();
    TSimSensor sensor(Config("fw=33,fps=50,protocol=" + std::to_string(t.Major)), 3);
    sensor.Control(Write(0xB8, 376, 240));
    sensor.Control(Write(0x80));
    for (int n = 0; n < 5; ++n) {
        const TSimStreamChunk chunk = sensor.NextStream();
        EXPECT_DOUBLE_EQ(chunk.Duration, 1.0 / 50);
        const std::vector<TBytes> payloads = Records(chunk.DriverBytes);
        ASSERT_EQ(payloads.size(), 1u);
        EXPECT_EQ(payloads[0][1], 2);
        EXPECT_EQ(GetU16(&payloads[0][2]), t.Length);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryGeneration, SimStreamGeneration, testing::ValuesIn(kLayouts),
                         [](const auto& info) { return "Major" + std::to_string(info.param.Major); });

// With a shot every 0.05 s, 100 packets should flag several shots; offsets 53, 34 and 32 are the
// piezo, shock phase and shock value columns of generations 11 to 18.
TEST(SimStream, ShotsSetThePiezoStateAndPhase) {
    TSimSensor sensor(Config("fw=33"), 11);
    sensor.With([](TSimFirmware&, TSimScene& s) {
        s.ShotInterval(0.05);
        return 0;
    });
    sensor.Control(Write(0xB8, 376, 240));
    sensor.Control(Write(0x80));
    int shots = 0;
    for (int n = 0; n < 100; ++n) {
        const TBytes p = Records(sensor.NextStream().DriverBytes).at(0);
        if (p[53] == 4) {
            ++shots;
            EXPECT_NE(GetU32(&p[34]), 0u);
            EXPECT_GT(GetU16(&p[32]), 1000);
        }
    }
    EXPECT_GT(shots, 5);
}

// A full frame starts with type 6, and its length field keeps only the low 16 bits of the header
// plus 480 × 472 = 226560 pixel bytes, a total that does not fit in 16 bits. The next chunk is a
// picture again, so one request yields one frame.
TEST(SimStream, FullFrameUsesTheWideContinuationForm) {
    TSimSensor sensor(Config(""), 5);
    sensor.Control(Write(0x80));
    sensor.RequestFullFrame();
    const std::vector<TBytes> payloads = Records(sensor.NextStream().DriverBytes);
    const TBytes& start = payloads.at(0);
    EXPECT_EQ(start[1], 6);
    const size_t total = start.size() + 480 * 472;
    EXPECT_EQ(GetU16(&start[2]), total & 0xFFFF);
    EXPECT_EQ(Assemble(payloads, 1, true).size(), 480u * 472u);
    EXPECT_EQ(Records(sensor.NextStream().DriverBytes).at(0)[1], 3);  // back to pictures
}

TEST(SimStream, ErrorAndInterruptPacketsOnDemand) {
    TSimSensor sensor(Config(""), 5);
    sensor.Control(Write(0xB8, 376, 240));
    sensor.Control(Write(0x80));
    for (uint8_t id : {0x80, 0x81, 0x82, 0x83}) {
        sensor.RequestErrorPacket(id);
        const std::vector<TBytes> payloads = Records(sensor.NextStream().DriverBytes);
        // Each requested id arrives as a second record after the point packet, with a type byte of
        // 0 followed by the id.
        ASSERT_EQ(payloads.size(), 2u);
        EXPECT_EQ(payloads[1][0], 0);
        EXPECT_EQ(payloads[1][1], id);
        EXPECT_EQ(payloads[1][10], 1);  // an interrupt happened
        EXPECT_EQ(GetU16(&payloads[1][14]), 4);
        EXPECT_EQ(GetU16(&payloads[1][16]), 2);
    }
    // the interrupt packets are also kept in the flash diagnostic records
    EXPECT_EQ(sensor.Control(In(0xC2, 128)).Data.size(), 14u);
}

// Under WinUSB the driver byte stream stays empty; each payload is a transfer of its own, with the
// header first and then continuations that add up to the 80 × 80 picture.
TEST(SimStream, WinUsbSendsWholePayloadsPerTransfer) {
    TSimSensor sensor(Config("binding=winusb"), 5);
    sensor.Control(Write(0x80));
    const TSimStreamChunk chunk = sensor.NextStream();
    EXPECT_TRUE(chunk.DriverBytes.empty());
    ASSERT_GT(chunk.Payloads.size(), 100u);
    EXPECT_EQ(chunk.Payloads[0][0], 0);
    EXPECT_EQ(Assemble(chunk.Payloads, 1, false).size(), 6400u);
}

// Nothing is streamed before 0x80; equal seeds give byte-identical streams, and seeds 42 and 43
// give different ones.
TEST(SimStream, NothingWhileStoppedAndSameSeedSameStream) {
    TSimSensor a(Config(""), 42), b(Config(""), 42), c(Config(""), 43);
    EXPECT_TRUE(a.NextStream().DriverBytes.empty());
    for (TSimSensor* s : {&a, &b, &c}) s->Control(Write(0x80));
    const TBytes first = a.NextStream().DriverBytes;
    EXPECT_EQ(first, b.NextStream().DriverBytes);
    EXPECT_NE(first, c.NextStream().DriverBytes);
}

// On fw=28 the packet rate follows the 0x95 timer value, while on fw=29 it is taken from the first
// value of 0xBA, here 200 per second.
TEST(SimStream, RateFollowsTheTimerOnOldFirmware) {
    TSimSensor sensor(Config("fw=28"), 1);
    sensor.Control(Write(0x95, 19999));  // 50 per second
    EXPECT_DOUBLE_EQ(sensor.PacketRate(), 50.0);
    TSimSensor current(Config("fw=29"), 1);
    current.Control(Write(0xBA, 200, 21));
    EXPECT_DOUBLE_EQ(current.PacketRate(), 200.0);
}

}  // namespace
}  // namespace qv::sim::test
