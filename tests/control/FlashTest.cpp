// SPDX-License-Identifier: Apache-2.0
// The flash parameter record by hardware and firmware version, the accelerometer calibration with its
// checksum, the stored interrupt records and the row-noise constants.
#include <bit>

#include "ControlFixture.h"

namespace qv::test {
namespace {

/// A record the simulated sensor holds: everything differs from the host's defaults.
std::array<uint8_t, 26> StoredRecord() {
    // Each value differs from what the host holds without a record (centre 501, lens distance 45,
    // row noise 42, ScaleK 1.0, model 0), so every check below can tell a stored value from a
    // default.
    TQV01FlashParams fp{};
    fp.dwCalibratedDistance = 0x00320000;
    fp.wMT9CenterX = 488;
    fp.wMT9CenterY = 250;
    fp.ScaleK = 2.5f;
    fp.LensDistance = 50.0f;
    for (int i = 0; i < 8; ++i) fp.RowNoiseConst[i] = static_cast<uint8_t>(i + 1);
    fp.Model = 7;
    std::array<uint8_t, 26> bytes{};
    // The full 26-byte form; firmware with a shorter record uses a prefix of it, as the 24-byte
    // write check shows.
    fp.WriteTo(bytes.data());
    return bytes;
}

struct TFlashCase {
    const char* Spec;
    uint32_t Length;
    bool StoredOptics;    ///< ScaleK and LensDistance come from the sensor
    bool StoredRowNoise;
    bool StoredModel;
};

class Flash : public ControlTest {};

TEST_P(Flash, RecordLengthAndFillByVersion) {
    // Length and the fields taken depend on both versions: with fw=3, hw=1 reads 8 bytes and hw=2
    // reads 16; hw=0 with fw=4 reads 16 bytes yet keeps the default optics; row noise needs 24
    // bytes and the model 26.
    const TFlashCase cases[] = {
        {"hw=1,fw=3", 8, false, false, false},  {"hw=2,fw=3", 16, true, false, false},
        {"hw=0,fw=4", 16, false, false, false}, {"hw=1,fw=5", 16, true, false, false},
        {"hw=1,fw=10", 16, true, false, false}, {"hw=5,fw=11", 24, true, true, false},
        {"hw=5,fw=12", 24, true, true, false},  {"hw=5,fw=14", 24, true, true, false},
        {"hw=5,fw=15", 26, true, true, true},   {"hw=1,fw=33", 26, true, true, true},
    };
    for (const TFlashCase& c : cases) {
        SCOPED_TRACE(c.Spec);
        Plug(c.Spec);
        Firmware([](sim::TSimFirmware& f) { f.FlashRecord(StoredRecord()); });
        // Reopen without reading info, so the versions come only from the explicit GetVersion
        // call, which must come before ExpectedFlashParamsSize.
        Reopen(false);
        uint16_t hw = 0, fw = 0;
        ASSERT_TRUE(S().GetVersion(hw, fw));
        EXPECT_EQ(S().ExpectedFlashParamsSize(), c.Length);
        ClearLog();
        TQV01FlashParams fp{};
        ASSERT_TRUE(S().ReadFlashParams(&fp));
        EXPECT_EQ(Sent(), (std::vector<TSent>{In(0xA3, c.Length)}));
        EXPECT_EQ(fp.wMT9CenterX, 488);
        EXPECT_EQ(S().MT9CenterY(), 250);
        EXPECT_EQ(S().CalibratedDistance(), 0x00320000u);
        EXPECT_EQ(fp.ScaleK, c.StoredOptics ? 2.5f : 1.0f);
        EXPECT_EQ(S().LensDistance(), c.StoredOptics ? 50.0f : 45.0f);
        EXPECT_EQ(S().RowNoiseConst(0), c.StoredRowNoise ? 1 : 42);
        EXPECT_EQ(fp.RowNoiseConst[7], c.StoredRowNoise ? 8 : 42);
        EXPECT_EQ(S().FlashParams().Model, c.StoredModel ? 7 : 0);
        // The optics change; the scale and the centre in millimetres are not recomputed.
        EXPECT_DOUBLE_EQ(S().CenterX(), 501 * S().PixelToMM(1));
    }
}

// short=0xA3 cuts the answer, so the read fails: the caller's record keeps Model 99, and the held
// centre, lens distance and row noise keep their defaults.
TEST_P(Flash, AShortRecordKeepsTheOneHeld) {
    Open("fw=33,short=0xA3");
    TQV01FlashParams fp{};
    fp.Model = 99;
    EXPECT_FALSE(S().ReadFlashParams(&fp));
    EXPECT_EQ(fp.Model, 99);
    EXPECT_EQ(S().MT9CenterX(), 501);
    EXPECT_EQ(S().LensDistance(), 45.0f);
    EXPECT_EQ(S().FlashParams().RowNoiseConst[3], 42);
}

// With hw=5 and fw=14 the record is 24 bytes: the model, which lies beyond them, is zeroed in the
// caller's record, and the bytes sent are exactly the first 24 of the stored form.
TEST_P(Flash, WriteAdjustsTheRecordToTheFirmware) {
    Open("hw=5,fw=14");
    TQV01FlashParams fp = TQV01FlashParams::ReadFrom(StoredRecord().data());
    ASSERT_TRUE(S().WriteFlashParams(fp));
    EXPECT_EQ(Sent(), (std::vector<TSent>{Out(0xA4, 0, 0, 24)}));
    EXPECT_EQ(fp.Model, 0);
    const auto stored = StoredRecord();
    EXPECT_EQ(LastData(), std::vector<uint8_t>(stored.begin(), stored.begin() + 24));
    EXPECT_EQ(S().MT9CenterX(), 488);
    EXPECT_EQ(S().ScaleK(), 2.5f);

    // The 8-byte record of hw=1 and fw=4 resets ScaleK and LensDistance to 1.0 and 45 in the
    // caller's record.
    Open("hw=1,fw=4");
    fp = TQV01FlashParams::ReadFrom(StoredRecord().data());
    ASSERT_TRUE(S().WriteFlashParams(fp));
    EXPECT_EQ(Sent(), (std::vector<TSent>{Out(0xA4, 0, 0, 8)}));
    EXPECT_EQ(fp.ScaleK, 1.0f);
    EXPECT_EQ(fp.LensDistance, 45.0f);
    EXPECT_EQ(fp.RowNoiseConst[0], 1);  // kept as given, and cached whole
    EXPECT_EQ(S().RowNoiseConst(0), 1);

    // A refused write leaves the held centre unchanged, and the centre differs from 488, so the
    // check cannot pass by chance.
    Open("fw=33,refuse=0xA4");
    fp = TQV01FlashParams::ReadFrom(StoredRecord().data());
    const uint16_t centre = S().MT9CenterX();
    EXPECT_FALSE(S().WriteFlashParams(fp));
    EXPECT_EQ(S().MT9CenterX(), centre);
    EXPECT_NE(centre, 488);
}

TEST_P(Flash, DistanceCalibration) {
    Open("fw=33");
    // Both 0 and 0xFFFFFFFF count as uncalibrated; 1 already counts as calibrated.
    const std::pair<uint32_t, bool> cases[] = {{0, false}, {0xFFFFFFFF, false}, {1, true}};
    for (auto [distance, calibrated] : cases) {
        ASSERT_TRUE(S().SetCalibratedDistance(distance));
        EXPECT_EQ(S().IsDistanceCalibrated(), calibrated) << distance;
    }
    Open("fw=33,short=0xA2");
    // Starts at 7 to show that a failed size read sets it to 0.
    uint16_t size = 7;
    EXPECT_FALSE(S().GetFlashParamsSize(size));
    EXPECT_EQ(size, 0);
}

TEST_P(Flash, RowNoiseConstOutsideItsRangeIsZero) {
    Open("fw=33");
    // Only indexes 0 to 7 exist; anything else, negative or far beyond, yields 0.
    EXPECT_EQ(S().RowNoiseConst(-1), 0);
    EXPECT_EQ(S().RowNoiseConst(8), 0);
    EXPECT_EQ(S().RowNoiseConst(1000000), 0);
}

// A valid block that depends on the seed; ZOffs takes the int16 minimum, and the checksum is
// computed last, over the filled words.
TQVAccCalibration Block(uint8_t seed) {
    TQVAccCalibration block{};
    for (int i = 0; i < 12; ++i) {
        block.XCal[i] = static_cast<uint8_t>(seed + i);
        block.YCal[i] = static_cast<uint8_t>(seed * 3 + i);
        block.ZCal[i] = static_cast<uint8_t>(0xF0 + i);
    }
    block.XOffs = -300;
    block.YOffs = 12;
    block.ZOffs = static_cast<int16_t>(-32768);
    block.wChecksum = AccCalibrationChecksum(block);
    return block;
}

// Compares blocks through their 44-byte serialized form.
std::array<uint8_t, 44> Bytes(const TQVAccCalibration& block) {
    std::array<uint8_t, 44> bytes{};
    block.WriteTo(bytes.data());
    return bytes;
}

TEST_P(Flash, AccelerometerChecksum) {
    // All words zero: valid only with the checksum 0xFFFF.
    TQVAccCalibration zero{};
    EXPECT_EQ(AccCalibrationChecksum(zero), 0xFFFF);
    // The sum wraps at 16 bits.
    TQVAccCalibration wrap{};
    wrap.XOffs = -1;  // 0xFFFF
    wrap.YOffs = 2;
    // 0xFFFF + 0x0002 = 0x10001, which is 0x0001 in 16 bits, and its complement is 0xFFFE.
    EXPECT_EQ(AccCalibrationChecksum(wrap), static_cast<uint16_t>(~uint16_t{1}));

    Open("fw=28");
    const TQVAccCalibration good = Block(5);
    const auto held = Bytes(S().AccCalibration());
    // The write sends 44 bytes with request 0xD4, the same code the read uses; the held copy
    // changes only on a successful read.
    ASSERT_TRUE(S().WriteAccCalibrationData(&good));
    EXPECT_EQ(Sent(), (std::vector<TSent>{Out(0xD4, 0, 0, 44)}));
    EXPECT_EQ(Bytes(S().AccCalibration()), held);  // a write does not change the copy
    TQVAccCalibration read{};
    ASSERT_TRUE(S().ReadAccCalibrationData(&read));
    EXPECT_TRUE(S().IsAccelerometerCalibrated());
    EXPECT_EQ(Bytes(read), Bytes(good));
    EXPECT_EQ(Bytes(S().AccCalibration()), Bytes(good));

    // A block failing its checksum reaches the caller, but the copy keeps the last valid one.
    TQVAccCalibration bad = Block(9);
    bad.wChecksum ^= 1;
    Firmware([&](sim::TSimFirmware& f) { f.AccCalibration(Bytes(bad)); });
    TQVAccCalibration got{};
    // The checksum fails: the caller still receives the bad bytes, the calibrated flag drops, and
    // the held copy stays the good block.
    EXPECT_FALSE(S().ReadAccCalibrationData(&got));
    EXPECT_EQ(Bytes(got), Bytes(bad));
    EXPECT_FALSE(S().IsAccelerometerCalibrated());
    EXPECT_EQ(Bytes(S().AccCalibration()), Bytes(good));

    zero.wChecksum = 0;
    Firmware([&](sim::TSimFirmware& f) { f.AccCalibration(Bytes(zero)); });
    // A null pointer is allowed; the zero block is rejected with checksum 0 and accepted with
    // 0xFFFF.
    EXPECT_FALSE(S().ReadAccCalibrationData(nullptr));
    zero.wChecksum = 0xFFFF;
    Firmware([&](sim::TSimFirmware& f) { f.AccCalibration(Bytes(zero)); });
    EXPECT_TRUE(S().ReadAccCalibrationData(nullptr));
    // The defaults step follows the calibration state.
    ASSERT_TRUE(S().SetUseAccCalibration(0));
    Open("fw=31");
    Firmware([&](sim::TSimFirmware& f) { f.AccCalibration(Bytes(good)); });
    // Reopen so that Open reads the block that was just stored, leaving the sensor calibrated
    // before the defaults are reset.
    Reopen();
    ASSERT_TRUE(S().IsAccelerometerCalibrated());
    ASSERT_TRUE(S().SetUseAccCalibration(0));
    ASSERT_TRUE(S().ResetToDefaults());
    EXPECT_TRUE(S().UseAccCalibration());
}

TEST_P(Flash, AccelerometerBeforeFirmware28) {
    Open("fw=28");
    const TQVAccCalibration good = Block(1);
    ASSERT_TRUE(S().WriteAccCalibrationData(&good));
    ASSERT_TRUE(S().ReadAccCalibrationData(nullptr));
    // Lowering the held firmware version to 27 makes the read fail without sending a request, and
    // it also clears the calibrated flag.
    S().VersionFW(27);
    ClearLog();
    EXPECT_FALSE(S().ReadAccCalibrationData(nullptr));
    EXPECT_TRUE(Sent().empty());
    EXPECT_FALSE(S().IsAccelerometerCalibrated());

    Open("fw=28,short=0xD4");
    EXPECT_FALSE(S().ReadAccCalibrationData(nullptr));
    EXPECT_FALSE(S().IsAccelerometerCalibrated());
}

TEST_P(Flash, StoredInterruptRecords) {
    Open("fw=33");
    TQVSysInfoArray info{};
    ASSERT_TRUE(S().GetFlashSysInfo(info));
    // One 128-byte read; an entry with no record has every byte at 0xFF.
    EXPECT_EQ(Sent(), (std::vector<TSent>{In(0xC2, 128)}));
    for (const TQVSysInfo& e : info) EXPECT_EQ(e.bNMIhappened, 0xFF);

    Firmware([](sim::TSimFirmware& f) {
        // Bytes after the tag and index are little-endian words in field order: 0x34, 0x12 give
        // address 0x1234, and 0x78, 0x56 give 0x5678. Fields the record does not reach keep
        // 0xFFFF.
        f.AddSysInfoRecord({0x83, 1, 0x34, 0x12, 0x78, 0x56});
        f.AddSysInfoRecord({0x82, 2, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
        f.AddSysInfoRecord({0x82, 3, 0x99});  // cut off by the end of the answer
    });
    ASSERT_TRUE(S().GetFlashSysInfo(info));
    EXPECT_EQ(info[0].bNMIhappened, 0x83);
    EXPECT_EQ(info[0].wAddress, 0x1234);
    EXPECT_EQ(info[0].wSysSniv(), 0x5678);
    EXPECT_EQ(info[0].wSysBerr, 0xFFFF);
    EXPECT_EQ(info[1].bIndex, 2);
    EXPECT_EQ(info[1].wSysBerr, 0x6655);
    EXPECT_EQ(info[2].bIndex, 3);
    // Only the low byte 0x99 arrived; the high byte is the 0xFF that fills the rest of the answer.
    EXPECT_EQ(info[2].wAddress, 0xFF99);
    EXPECT_EQ(info[2].wSysUniv, 0xFFFF);
    EXPECT_EQ(info[3].bNMIhappened, 0xFF);

    Open("fw=33");
    // With a first byte of 0x00 nothing is parsed, and every entry keeps index 0xFF.
    Firmware([](sim::TSimFirmware& f) { f.AddSysInfoRecord({0x00, 0x82, 1, 2, 3, 4, 5, 6, 7}); });
    ASSERT_TRUE(S().GetFlashSysInfo(info));
    for (const TQVSysInfo& e : info) EXPECT_EQ(e.bIndex, 0xFF);

    Open("fw=33,refuse=0xC2");
    EXPECT_FALSE(S().GetFlashSysInfo(info));
}

// Runs every Flash test once per transport.
QV_BOTH_TRANSPORTS(Flash);

}  // namespace
}  // namespace qv::test
