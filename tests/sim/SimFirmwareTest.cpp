// SPDX-License-Identifier: Apache-2.0
// The firmware model through its request interface: which requests each firmware and hardware
// version understands, the answer sizes, the settings behind getters and setters, the flash record
// lengths, the accelerometer block, the template slots, and start/stop/reset.
#include "SimTestUtil.h"

#include <gtest/gtest.h>

namespace qv::sim::test {
namespace {

// Tests of the simulated firmware, driven through its request interface. Each case builds a fresh
// TSimSensor from a config spec, so no state carries over from one case to the next. It then sends
// requests built by In, Write and WriteData and checks the outcome and answer size, or reads the
// firmware's state directly through With. Within one test the order of calls matters: a setter
// comes before its getter, start before stop, and 0xB1 opens a template slot before 0xB2 adds
// chunks and 0xB3 finalises it.
struct TRequestCase {
    const char* Spec;
    TSimControlRequest Request;
    TSimOutcome Expected;
    size_t AnswerSize;
};

// Builds the message shown when a table row fails, for example "fw=33: request 0x40 value 0 index
// 0". snprintf cuts the text at 95 characters, so a very long spec only shortens the message.
std::string Describe(const TRequestCase& c) {
    char text[96];
    std::snprintf(text, sizeof text, "%s: request 0x%02X value %u index %u", c.Spec, c.Request.Request,
                  c.Request.Value, c.Request.Index);
    return text;
}

// One-letter aliases keep each row of the request table on a single line.
constexpr TSimOutcome A = TSimOutcome::Answered;
constexpr TSimOutcome R = TSimOutcome::Refused;

// Each group of the command set with the versions on both sides of its gate.
const TRequestCase kRequestTable[] = {
    // identity and stub
    {"fw=33", In(0x40, 8), A, 8},
    {"fw=33", In(0x44, 4), A, 4},
    {"fw=21", In(0x45, 4), A, 4},
    {"fw=20", In(0x45, 4), R, 0},
    {"fw=20", In(0xA5, 2), A, 2},
    {"fw=15", In(0xA5, 2), A, 2},
    {"fw=14", In(0xA5, 2), R, 0},
    {"fw=21", In(0xA5, 2), R, 0},
    {"hw=5,fw=11", Write(0xFD), A, 0},
    {"hw=5,fw=10", Write(0xFD), R, 0},
    {"hw=4,fw=10", Write(0xFD), A, 0},
    {"hw=4,fw=9", Write(0xFD), R, 0},
    {"fw=33", In(0xFE, 4), A, 4},
    // dedicated settings and their firmware-0xFFFF forms
    {"fw=33", Write(0x82, 100), A, 0},
    {"fw=33", In(0x82, 2), A, 2},
    {"fw=0xFFFF", Write(0x82, 100), R, 0},
    {"fw=0xFFFF", Write(0xBA, 100, 33), A, 0},
    {"fw=33", Write(0xBA, 100, 33), R, 0},
    {"fw=33", In(0x84, 1), A, 1},
    {"fw=0xFFFF", In(0x84, 1), R, 0},
    {"fw=0xFFFF", In(0xBA, 2, 0, 28), A, 2},
    {"fw=33", In(0x8B, 2), A, 2},
    {"fw=33", In(0x92, 1), A, 1},
    {"fw=33", In(0x9D, 1), A, 1},
    {"fw=33", In(0x9E, 1), A, 1},
    {"fw=33", In(0x9F, 1), A, 1},
    {"fw=33", In(0x96, 2), A, 2},
    {"fw=33", In(0x9C, 2), A, 2},
    // microphone: first hardware only
    {"hw=1,fw=4", In(0x87, 4), A, 4},
    {"hw=1,fw=3", In(0x87, 4), R, 0},
    {"hw=1,fw=3", In(0x8F, 4), A, 4},
    {"hw=1,fw=4", In(0x8F, 4), R, 0},
    {"hw=2,fw=33", In(0x87, 4), R, 0},
    {"hw=1,fw=10", Write(0x87, 16, 1), A, 0},
    {"hw=1,fw=11", Write(0x87, 16, 1), R, 0},
    // modes
    {"fw=8", Write(0x8C, 376, 240), A, 0},
    {"fw=7", Write(0x8C, 376, 240), R, 0},
    {"fw=8", Write(0xB8, 376, 240), A, 0},
    {"fw=7", Write(0xB9, 376, 240), R, 0},
    {"fw=15", WriteData(0xBC, {1, 4, 0x78, 1, 0xF0, 0, 80, 0}, 4), A, 0},
    {"fw=14", WriteData(0xBC, {1, 4, 0x78, 1, 0xF0, 0, 80, 0}, 4), R, 0},
    {"fw=15", WriteData(0xBC, {1, 3, 0x78, 1, 0xF0, 0, 80, 0}, 4), R, 0},
    // records
    {"fw=33", In(0xB5, 6), A, 6},
    {"fw=33", WriteData(0xB5, {1, 2, 1, 1, 1, 0}), A, 0},
    {"fw=33", WriteData(0xB5, {1, 2, 1, 1, 1}), R, 0},
    {"hw=2,fw=5", In(0xBB, 6), A, 6},
    {"hw=3,fw=10", In(0xBB, 6), R, 0},
    {"hw=3,fw=11", In(0xBB, 6), A, 6},
    // working parameters and their gates
    {"fw=11", In(0xBA, 2, 0, 13), A, 2},
    {"fw=10", In(0xBA, 2, 0, 13), R, 0},
    {"fw=11", Write(0xBA, 64, 12), A, 0},
    {"fw=10", Write(0xBA, 64, 12), R, 0},
    {"fw=11", Write(0xBA, 100, 12), R, 0},
    {"fw=15", In(0xBA, 2, 0, 15), A, 2},
    {"fw=14", In(0xBA, 2, 0, 15), R, 0},
    {"fw=16", In(0xBA, 2, 0, 17), A, 2},
    {"fw=15", In(0xBA, 2, 0, 17), R, 0},
    {"fw=22", In(0xBA, 2, 0, 18), A, 2},
    {"fw=21", In(0xBA, 2, 0, 18), R, 0},
    {"fw=29", Write(0xBA, 3, 20), A, 0},
    {"fw=29", In(0xBA, 2, 0, 20), R, 0},
    {"fw=30", In(0xBA, 2, 0, 20), A, 2},
    {"fw=29", In(0xBA, 2, 0, 21), A, 2},
    {"fw=28", Write(0xBA, 100, 21), R, 0},
    {"fw=8", Write(0xBA, 2, 3), A, 0},
    {"fw=7", Write(0xBA, 2, 3), R, 0},
    {"fw=33", Write(0xBA, 3, 3), R, 0},
    {"fw=33", In(0xBA, 2, 0, 6), R, 0},
    {"fw=33", In(0xBA, 2, 0, 22), A, 2},
    // diagnostics
    {"fw=33", In(0xC1, 8), A, 8},
    {"fw=33", In(0xC4, 2), A, 2},
    {"fw=33", In(0xC6, 2), A, 2},
    {"fw=33", Write(0xC3), A, 0},
    {"fw=33", Write(0xC5, 1), A, 0},
    // flash and calibration
    {"fw=33", In(0xA0, 4), A, 4},
    {"fw=33", WriteData(0xA1, {0, 0, 0x10, 0x27}), A, 0},
    {"fw=33", In(0xA2, 2), A, 2},
    {"fw=28", In(0xD4, 44), A, 44},
    {"fw=27", In(0xD4, 44), R, 0},
    // start, stop, reset
    {"fw=33", Write(0x80), A, 0},
    {"fw=33", Write(0x81), A, 0},
    {"fw=31", Write(0x81, 0xFFFF), A, 0},
    {"fw=30", Write(0x81, 0xFFFF), R, 0},
    {"fw=33", In(0x80, 1), R, 0},
    // unknown requests
    {"fw=33", Write(0x99), R, 0},
    {"fw=33", In(0x00, 2), R, 0},
};

// Each row gets its own sensor, so a setter in one row can never change the answer in another.
// Outcomes are compared by name so a failure prints readable words. The answer size is checked for
// refusals too, where it must be 0.
TEST(SimFirmware, AnswersEachRequestAsItsVersionDoes) {
    for (const TRequestCase& c : kRequestTable) {
        TSimSensor sensor(Config(c.Spec), 1);
        const TSimReply reply = sensor.Control(c.Request);
        EXPECT_EQ(OutcomeName(reply.Outcome), std::string(OutcomeName(c.Expected))) << Describe(c);
        EXPECT_EQ(reply.Data.size(), c.AnswerSize) << Describe(c);
    }
}

// The serial 0102030405060708 comes back from 0x40 as the bytes 1 to 8 in order. 0x44 answers the
// firmware and hardware versions as little-endian words (27 and 4). 0x45 answers the protocol
// major and minor (17 and 3). 0xFE answers the two stub numbers (2 and 5).
TEST(SimFirmware, TellsItsIdentity) {
    TSimSensor sensor(Config("serial=0102030405060708,hw=4,fw=27,protocol=17.3,stub=2:5"), 1);
    EXPECT_EQ(sensor.Control(In(0x40, 8)).Data, (TBytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(sensor.Control(In(0x44, 4)).Data, (TBytes{27, 0, 4, 0}));
    EXPECT_EQ(sensor.Control(In(0x45, 4)).Data, (TBytes{17, 0, 3, 0}));
    EXPECT_EQ(sensor.Control(In(0xFE, 4)).Data, (TBytes{2, 0, 5, 0}));
}

// The protocol major follows from firmware and hardware unless protocol= overrides it. For
// example, fw=33 gives 18 and fw=20 gives 17, while on hw=1 firmware 9, 10 and 11 give 1, 2 and
// 11. With runs the lambda on the firmware and scene and passes back what it returns.
TEST(SimFirmware, SpeaksTheProtocolOfItsFirmwareByDefault) {
    const struct {
        const char* Spec;
        uint16_t Major;
    } cases[] = {{"fw=33", 18}, {"fw=20", 17}, {"hw=1,fw=9", 1}, {"hw=1,fw=10", 2}, {"hw=1,fw=11", 11},
                 {"hw=2,fw=10", 10}, {"hw=3,fw=14", 11}, {"fw=16,protocol=16", 16}};
    for (const auto& c : cases) {
        TSimSensor sensor(Config(c.Spec), 1);
        EXPECT_EQ(sensor.With([](TSimFirmware& f, TSimScene&) { return f.ProtocolMajor(); }), c.Major) << c.Spec;
    }
    // 0xA5 is answered only from firmware 15 through 20, per the table, and here it reads back 17
    // for fw=17.
    TSimSensor old(Config("fw=17"), 1);
    EXPECT_EQ(Word(old.Control(In(0xA5, 2))), 17);
}

// A setter and its getter are not always the same request. 0x95 is read back by 0x96, and 0x9B by
// 0x9C. 0x86 with index 11 sets what 0x82 reads, and working parameter 12 is read back at index
// 14.
TEST(SimFirmware, KeepsEverySettingItsSetterWrites) {
    // (setter, getter): the value written comes back from the getter.
    const struct {
        const char* Spec;
        TSimControlRequest Set;
        TSimControlRequest Get;
        uint16_t Expected;
    } cases[] = {
        {"fw=33", Write(0x82, 300), In(0x82, 2), 300},
        {"fw=33", Write(0x8B, 16), In(0x8B, 2), 16},
        {"fw=33", Write(0x84, 1), In(0x84, 1), 1},
        {"fw=33", Write(0x92, 0), In(0x92, 1), 0},
        {"fw=33", Write(0x9D, 7), In(0x9D, 1), 7},
        {"fw=33", Write(0x9E, 1), In(0x9E, 1), 1},
        {"fw=33", Write(0x9F, 1), In(0x9F, 1), 1},
        {"fw=33", Write(0x95, 4999), In(0x96, 2), 4999},
        {"fw=33", Write(0x9B, 120), In(0x9C, 2), 120},
        {"fw=33", Write(0x86, 555, 11), In(0x82, 2), 555},
        {"fw=33", Write(0xBA, 180, 1), In(0xBA, 2, 0, 1), 180},
        {"fw=33", Write(0xBA, 250, 2), In(0xBA, 2, 0, 2), 250},
        {"fw=33", Write(0xBA, 1, 3), In(0xBA, 2, 0, 3), 1},
        {"fw=33", Write(0xBA, 1, 8), In(0xBA, 2, 0, 8), 1},
        {"fw=33", Write(0xBA, 64, 12), In(0xBA, 2, 0, 14), 64},
        {"fw=33", Write(0xBA, 48, 13), In(0xBA, 2, 0, 13), 48},
        {"fw=33", Write(0xBA, 2, 15), In(0xBA, 2, 0, 15), 2},
        {"fw=33", Write(0xBA, 900, 16), In(0xBA, 2, 0, 16), 900},
        {"fw=33", Write(0xBA, 0, 19), In(0xBA, 2, 0, 19), 0},
        {"fw=33", Write(0xBA, 50, 21), In(0xBA, 2, 0, 21), 50},
        {"fw=33", Write(0xBA, 1, 23), In(0xBA, 2, 0, 23), 1},
        {"hw=1,fw=10", Write(0x87, 20, 3), In(0x87, 4), 20},
        // the working-parameter forms share the settings of the dedicated requests
        {"fw=0xFFFF", Write(0xBA, 300, 33), In(0xBA, 2, 0, 33), 300},
        {"fw=0xFFFF", Write(0xBA, 16, 27), In(0xBA, 2, 0, 27), 16},
        {"fw=0xFFFF", Write(0xBA, 1, 32), In(0xBA, 2, 0, 32), 1},
        {"fw=0xFFFF", Write(0xBA, 3, 30), In(0xBA, 2, 0, 30), 3},
    };
    for (const auto& c : cases) {
        TSimSensor sensor(Config(c.Spec), 1);
        ASSERT_EQ(sensor.Control(c.Set).Outcome, TSimOutcome::Answered) << c.Spec << " " << int(c.Set.Request);
        const TSimReply got = sensor.Control(c.Get);
        ASSERT_EQ(got.Outcome, TSimOutcome::Answered);
        // Getters answer either a single byte or a little-endian word. A one-byte answer is used
        // as it is, and anything longer is read with Word.
        const uint16_t value = got.Data.size() == 1 ? got.Data[0] : Word(got);
        EXPECT_EQ(value, c.Expected) << c.Spec << " request " << int(c.Get.Request) << " index " << c.Get.Index;
    }
    // On firmware 0xFFFF, working parameter 33 lands in the same ShutterWidth setting that 0x82
    // reads, checked here directly instead of through a getter.
    TSimSensor ffff(Config("fw=0xFFFF"), 1);
    ffff.Control(Write(0xBA, 222, 33));
    EXPECT_EQ(ffff.With([](TSimFirmware& f, TSimScene&) { return f.Settings().ShutterWidth; }), 222);
}

// 0xB8 with value 300 and index 200 sets mode 2 with origin X0 300 and Y0 200. The eight 0xBC
// bytes are read as mode 3, row binning 2, then the little-endian words 0x012C = 300 and 0x00C8 =
// 200, then 48. The test expects AltRowBin to equal the index 4 and a 48 by 48 frame.
TEST(SimFirmware, ModeCommandsMoveTheWindow) {
    TSimSensor sensor(Config(""), 1);
    sensor.Control(Write(0xB8, 300, 200));
    auto s = sensor.With([](TSimFirmware& f, TSimScene&) { return f.Settings(); });
    EXPECT_EQ(s.Mode, 2);
    EXPECT_EQ(s.X0, 300);
    EXPECT_EQ(s.Y0, 200);
    sensor.Control(WriteData(0xBC, {3, 2, 0x2C, 1, 0xC8, 0, 48, 0}, 4));
    s = sensor.With([](TSimFirmware& f, TSimScene&) { return f.Settings(); });
    EXPECT_EQ(s.Mode, 3);
    EXPECT_EQ(s.RowBin, 2);
    EXPECT_EQ(s.AltRowBin, 4);
    EXPECT_EQ(s.X0, 300);
    EXPECT_EQ(s.FrameWidth, 48);
    EXPECT_EQ(s.FrameHeight, 48);
    // 0xB9 returns to mode 1 and moves X0 to its value, 376.
    sensor.Control(Write(0xB9, 376, 240));
    s = sensor.With([](TSimFirmware& f, TSimScene&) { return f.Settings(); });
    EXPECT_EQ(s.Mode, 1);
    EXPECT_EQ(s.X0, 376);
}

// Plain 0x80 starts the stream. 0x81 with value 0xFFFF, which firmware 31 accepts, stops the
// stream and also restores factory settings: shutter 700 goes back to 32, and parameter 3 goes
// from 1 back to 4. Plain 0x81 afterwards stops streaming again.
TEST(SimFirmware, StartStopAndResetToFactory) {
    TSimSensor sensor(Config("fw=31"), 1);
    EXPECT_FALSE(sensor.Streaming());
    sensor.Control(Write(0x80));
    EXPECT_TRUE(sensor.Streaming());
    sensor.Control(Write(0x82, 700));
    sensor.Control(Write(0xBA, 1, 3));
    sensor.Control(Write(0x81, 0xFFFF));
    EXPECT_FALSE(sensor.Streaming());
    EXPECT_EQ(Word(sensor.Control(In(0x82, 2))), 32);
    EXPECT_EQ(Word(sensor.Control(In(0xBA, 2, 0, 3))), 4);
    sensor.Control(Write(0x80));
    sensor.Control(Write(0x81));
    EXPECT_FALSE(sensor.Streaming());
}

// Hardware version, firmware version and the flash record length in bytes that 0xA2 must report.
struct TFlashCase {
    uint16_t Hw, Fw, Size;
};

// The record length depends on both versions: 8, 16, 24 or 26 bytes. Hardware alone changes it at
// firmware 3, where hw=1 gives 8 and hw=2 gives 16. Request 0xA2 reports the length, 0xA3 reads
// the record and 0xA4 writes it.
TEST(SimFirmware, HoldsTheFlashRecordInTheLengthOfItsVersion) {
    const TFlashCase cases[] = {{1, 3, 8},   {1, 4, 8},   {2, 3, 16},  {0, 4, 16},  {1, 5, 16},
                                {1, 10, 16}, {2, 11, 24}, {1, 14, 24}, {1, 15, 26}, {5, 33, 26}};
    for (const TFlashCase& c : cases) {
        const std::string spec = "hw=" + std::to_string(c.Hw) + ",fw=" + std::to_string(c.Fw);
        TSimSensor sensor(Config(spec), 1);
        EXPECT_EQ(Word(sensor.Control(In(0xA2, 2))), c.Size) << spec;
        // Asking for exactly the record length is answered in full.
        const TSimReply exact = sensor.Control(In(0xA3, c.Size));
        EXPECT_EQ(exact.Outcome, TSimOutcome::Answered) << spec;
        EXPECT_EQ(exact.Data.size(), c.Size) << spec;
        if (c.Size < 26) {  // asking for the whole record gets only what this firmware holds
            // Asking for 26 bytes from a shorter record is marked Short and carries only the bytes
            // the record holds.
            const TSimReply longer = sensor.Control(In(0xA3, 26));
            EXPECT_EQ(longer.Outcome, TSimOutcome::Short) << spec;
            EXPECT_EQ(longer.Data.size(), c.Size) << spec;
        }
        // A changed copy of the record is written back, to show that 0xA4 stores the bytes exactly
        // as given.
        TBytes record(exact.Data);
        record[4] = 0x2C;  // centre X 300
        record[5] = 0x01;
        EXPECT_EQ(sensor.Control(WriteData(0xA4, record)).Outcome, TSimOutcome::Answered) << spec;
        EXPECT_EQ(sensor.Control(In(0xA3, c.Size)).Data, record) << spec;
        // One byte beyond the record length is refused, so a write must match the length exactly.
        record.push_back(0);
        EXPECT_EQ(sensor.Control(WriteData(0xA4, record)).Outcome, TSimOutcome::Refused) << spec;
    }
}

// Expected layout of the 26-byte record, all little-endian: a u32 at offset 0 equal to 10000
// shifted left 16, words 376 and 240 at offsets 4 and 6, floats 1.0 and 45.0 at offsets 8 and 12,
// and the model at offset 24.
TEST(SimFirmware, FlashRecordCarriesTheOpticsAndModel) {
    TSimSensor sensor(Config("model=2"), 1);
    const TBytes r = sensor.Control(In(0xA3, 26)).Data;
    ASSERT_EQ(r.size(), 26u);
    EXPECT_EQ(GetU32(r.data()), 10000u << 16);
    EXPECT_EQ(GetU16(r.data() + 4), 376);
    EXPECT_EQ(GetU16(r.data() + 6), 240);
    EXPECT_EQ(GetF32(r.data() + 8), 1.0f);
    EXPECT_EQ(GetF32(r.data() + 12), 45.0f);
    EXPECT_EQ(GetU16(r.data() + 24), 2);
    // the calibrated distance requests work on the same record
    sensor.Control(WriteData(0xA1, {1, 0, 0, 0}));
    EXPECT_EQ(sensor.Control(In(0xA0, 4)).Data, (TBytes{1, 0, 0, 0}));
    EXPECT_EQ(GetU32(sensor.Control(In(0xA3, 26)).Data.data()), 1u);
}

// The checksum is the 21 little-endian words at offsets 0 to 41, summed modulo 65536 and then
// inverted. It must equal the word at offset 42. A 44-byte write is stored unchecked, while 43
// bytes are refused.
TEST(SimFirmware, AccelerometerBlockHasAValidChecksumAndIsStoredAsWritten) {
    TSimSensor sensor(Config("fw=28"), 1);
    const TBytes block = sensor.Control(In(0xD4, 44)).Data;
    ASSERT_EQ(block.size(), 44u);
    uint16_t sum = 0;
    // The cast makes the sum wrap at 16 bits, as the checksum needs.
    for (size_t at = 0; at < 42; at += 2) sum = static_cast<uint16_t>(sum + GetU16(block.data() + at));
    EXPECT_EQ(static_cast<uint16_t>(~sum), GetU16(block.data() + 42));
    TBytes mine(44, 0);
    mine[42] = 0x12;  // a wrong checksum is the host's business: the sensor keeps what it gets
    EXPECT_EQ(sensor.Control(WriteData(0xD4, mine)).Outcome, TSimOutcome::Answered);
    EXPECT_EQ(sensor.Control(In(0xD4, 44)).Data, mine);
    EXPECT_EQ(sensor.Control(WriteData(0xD4, TBytes(43, 0))).Outcome, TSimOutcome::Refused);
}

// Builds n three-byte points. The first byte counts up from first and wraps at 256, the second is
// 0xFE and the third alternates 0 and 1. For example, Points(2, 21) gives {21,0xFE,0, 22,0xFE,1}.
TBytes Points(size_t n, uint8_t first = 0) {
    TBytes data;
    for (size_t i = 0; i < n; ++i) data.insert(data.end(), {static_cast<uint8_t>(first + i), 0xFE, uint8_t(i % 2)});
    return data;
}

// Slot 4 is opened with value 0 (not rotating), then filled with chunks of 21 and 20 points (the
// value is the point count), then finalised, which gives 41 points. Point 40 is the last of the
// second chunk, 21 + 19 = 40. Point 1 has third byte 1 because the third byte alternates.
TEST(SimFirmware, TemplateSlotsCollectTheirChunks) {
    TSimSensor sensor(Config("fw=31"), 1);
    EXPECT_EQ(sensor.Control(Write(0xB1, 0, 4)).Outcome, TSimOutcome::Answered);
    EXPECT_EQ(sensor.Control(WriteData(0xB2, Points(21), 21, 4)).Outcome, TSimOutcome::Answered);
    EXPECT_EQ(sensor.Control(WriteData(0xB2, Points(20, 21), 20, 4)).Outcome, TSimOutcome::Answered);
    EXPECT_EQ(sensor.Control(Write(0xB3, 0, 4)).Outcome, TSimOutcome::Answered);
    const auto slots = sensor.With([](TSimFirmware& f, TSimScene&) { return f.TemplateSlots(); });
    ASSERT_EQ(slots.count(4), 1u);
    const TSimTemplateSlot& slot = slots.at(4);
    EXPECT_TRUE(slot.Finalised);
    EXPECT_FALSE(slot.Rotating);
    ASSERT_EQ(slot.Points.size(), 41u);
    EXPECT_EQ(slot.Points[40][0], 40);
    EXPECT_EQ(slot.Points[40][1], 0xFE);
    EXPECT_EQ(slot.Points[1][2], 1);
    // a new 0xB1 starts the slot afresh
    sensor.Control(Write(0xB1, 1, 4));
    const auto again = sensor.With([](TSimFirmware& f, TSimScene&) { return f.TemplateSlots().at(4); });
    EXPECT_TRUE(again.Points.empty());
    EXPECT_TRUE(again.Rotating);
}

// Firmware 30 accepts only slot 0. Firmware 31 refuses slots 0 and 3 and accepts slots 1, 2 and 4
// elsewhere. Firmware 7 refuses the request. A chunk holds at most 21 points, and its count must
// match the data length divided by 3. Three chunks of 21 make 63 points, so 2 more would pass 64.
// A finalised slot takes no more chunks.
TEST(SimFirmware, TemplateRequestsOutOfOrderOrOutOfBoundsAreRefused) {
    const struct {
        const char* Spec;
        std::vector<TSimControlRequest> Before;
        TSimControlRequest Request;
        TSimOutcome Expected;
    } cases[] = {
        {"fw=30", {}, Write(0xB1, 0, 0), A},
        {"fw=30", {}, Write(0xB1, 0, 1), R},
        {"fw=31", {}, Write(0xB1, 0, 0), R},
        {"fw=31", {}, Write(0xB1, 0, 3), R},
        {"fw=7", {}, Write(0xB1, 0, 0), R},
        {"fw=31", {}, WriteData(0xB2, Points(3), 3, 1), R},      // slot not opened
        {"fw=31", {Write(0xB1, 0, 1)}, WriteData(0xB2, Points(22), 22, 1), R},
        {"fw=31", {Write(0xB1, 0, 1)}, WriteData(0xB2, Points(3), 4, 1), R},  // count and data disagree
        {"fw=31",
         {Write(0xB1, 0, 1), WriteData(0xB2, Points(21), 21, 1), WriteData(0xB2, Points(21), 21, 1),
          WriteData(0xB2, Points(21), 21, 1)},
         WriteData(0xB2, Points(2), 2, 1), R},  // more than 64 points
        {"fw=31", {}, Write(0xB3, 0, 2), R},
        {"fw=31", {Write(0xB1, 0, 2), Write(0xB3, 0, 2)}, WriteData(0xB2, Points(1), 1, 2), R},
    };
    for (const auto& c : cases) {
        TSimSensor sensor(Config(c.Spec), 1);
        // The setup requests must all be answered, so a refusal can only come from the request
        // under test.
        for (const auto& r : c.Before) ASSERT_EQ(sensor.Control(r).Outcome, TSimOutcome::Answered) << c.Spec;
        EXPECT_EQ(sensor.Control(c.Request).Outcome, c.Expected)
            << c.Spec << " request " << int(c.Request.Request) << " slot " << c.Request.Index;
    }
}

// Two records of 6 and 8 bytes are added straight to the firmware. A 128-byte 0xC2 read returns
// both, 14 bytes and marked Short. The second record starts at offset 6, so byte 6 is its 0x82.
// 0xC3 then empties the store.
TEST(SimFirmware, FlashSysInfoHoldsTheInterruptRecords) {
    TSimSensor sensor(Config("errors=1"), 1);
    sensor.With([](TSimFirmware& f, TSimScene&) {
        f.AddSysInfoRecord({0x83, 1, 2, 3, 4, 5});
        f.AddSysInfoRecord({0x82, 1, 2, 3, 4, 5, 6, 7});
        return 0;
    });
    const TSimReply reply = sensor.Control(In(0xC2, 128));
    EXPECT_EQ(reply.Outcome, TSimOutcome::Short);  // up to 128 bytes: the records there are
    EXPECT_EQ(reply.Data.size(), 14u);
    EXPECT_EQ(reply.Data[6], 0x82);
    sensor.Control(Write(0xC3));
    EXPECT_TRUE(sensor.Control(In(0xC2, 128)).Data.empty());
}

}  // namespace
}  // namespace qv::sim::test
