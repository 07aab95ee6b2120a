// SPDX-License-Identifier: Apache-2.0
// The start-payload header of every protocol generation, as the device's tables lay it out.
#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <random>

#include "OrlixUsbQVTestStreams.h"

namespace qv::test {
namespace {

// How a header field is encoded: a little-endian integer of 1, 2 or 4 bytes, a 4-byte float
// compared by its bit pattern, or a Constant that the decoder supplies whatever the bytes hold.
enum class TWire { U8, U16, U32, F32, Constant };

struct TFieldAt {
    const char* field;
    // Byte position within the start payload, counted from its first byte.
    int offset;  // -1 for a constant
    TWire wire;
    // The value expected for a Constant field. It is unused for every other encoding.
    uint32_t constant = 0;
};

struct TGeneration {
    uint16_t major;
    // The header length in bytes. Payloads one byte shorter than this are ignored.
    size_t headerSize;
    std::vector<TFieldAt> fields;
};

void PrintTo(const TGeneration& g, std::ostream* os) { *os << "protocol " << g.major; }

// Header tables per generation; bytes 0 to 7 are common and checked separately.
const std::vector<TGeneration>& Generations() {
    using W = TWire;
    // Tables for majors 1, 2, 10 and 11; majors 16–18 reuse the table for 11. In 1, 2 and 10 the
    // image width and height share one offset, and so do the shock value and the shock edge value.
    // In version 1, dwAccValue reads the same 16 bits at 32 as the shock value, and there is no
    // shock-phase row. Version 2 has constant pre-sum 4096 and constant piezo state 4. Version 11
    // stores the analog gain as a single byte at 52.
    static const std::vector<TGeneration> generations = {
        {1, 50, {{"wBitmapX", 8, W::U16}, {"wBitmapY", 10, W::U16}, {"wImageWidth", 12, W::U16},
                 {"wImageHeight", 12, W::U16}, {"bRowBin", 49, W::U8}, {"bImageFound", 48, W::U8},
                 {"wAverageBlack", 14, W::U16}, {"X", 16, W::F32}, {"Y", 20, W::F32},
                 {"wShutterWidth", 24, W::U16}, {"wPacketIndex", 26, W::U16}, {"dwTimer", 28, W::U32},
                 {"dwShockValue", 32, W::U16}, {"wShockEdgeValue", 32, W::U16}, {"dwShockPreSum", -1, W::Constant, 0},
                 {"wAxisX", 40, W::U16}, {"wAxisY", 42, W::U16}, {"wAxisZ", 44, W::U16},
                 {"dwAccValue", 32, W::U16}, {"wAnalogGain", 46, W::U16}, {"bPiezoState", -1, W::Constant, 0}}},
        {2, 49, {{"wBitmapX", 8, W::U8}, {"wBitmapY", 9, W::U8}, {"wImageWidth", 10, W::U8},
                 {"wImageHeight", 10, W::U8}, {"bRowBin", 11, W::U8}, {"bImageFound", 48, W::U8},
                 {"wAverageBlack", 12, W::U16}, {"X", 14, W::F32}, {"Y", 18, W::F32},
                 {"wShutterWidth", 22, W::U16}, {"wPacketIndex", 24, W::U16}, {"dwTimer", 26, W::U32},
                 {"dwShockValue", 34, W::U16}, {"wShockEdgeValue", 34, W::U16}, {"dwShockPhase", 30, W::U32},
                 {"dwShockPreSum", -1, W::Constant, 4096}, {"wAxisX", 36, W::U16}, {"wAxisY", 38, W::U16},
                 {"wAxisZ", 40, W::U16}, {"dwAccValue", 42, W::U32}, {"wAnalogGain", 46, W::U16},
                 {"bPiezoState", -1, W::Constant, 4}}},
        {10, 54, {{"wBitmapX", 8, W::U8}, {"wBitmapY", 9, W::U8}, {"wImageWidth", 10, W::U8},
                  {"wImageHeight", 10, W::U8}, {"bRowBin", 11, W::U8}, {"bImageFound", 52, W::U8},
                  {"wAverageBlack", 12, W::U16}, {"X", 14, W::F32}, {"Y", 18, W::F32},
                  {"wShutterWidth", 22, W::U16}, {"wPacketIndex", 24, W::U16}, {"dwTimer", 26, W::U32},
                  {"dwShockValue", 30, W::U16}, {"wShockEdgeValue", 30, W::U16}, {"dwShockPhase", 32, W::U32},
                  {"dwShockPreSum", 36, W::U32}, {"wAxisX", 40, W::U16}, {"wAxisY", 42, W::U16},
                  {"wAxisZ", 44, W::U16}, {"dwAccValue", 46, W::U32}, {"wAnalogGain", 50, W::U16},
                  {"bPiezoState", 53, W::U8}}},
        {11, 54, {{"wBitmapX", 8, W::U8}, {"wBitmapY", 9, W::U8}, {"wImageWidth", 10, W::U8},
                  {"wImageHeight", 11, W::U8}, {"bRowBin", 12, W::U8}, {"bImageFound", 13, W::U8},
                  {"wAverageBlack", 14, W::U16}, {"X", 16, W::F32}, {"Y", 20, W::F32},
                  {"wShutterWidth", 24, W::U16}, {"wPacketIndex", 26, W::U16}, {"dwTimer", 28, W::U32},
                  {"dwShockValue", 32, W::U16}, {"wShockEdgeValue", 32, W::U16}, {"dwShockPhase", 34, W::U32},
                  {"dwShockPreSum", 38, W::U32}, {"wAxisX", 42, W::U16}, {"wAxisY", 44, W::U16},
                  {"wAxisZ", 46, W::U16}, {"dwAccValue", 48, W::U32}, {"wAnalogGain", 52, W::U8},
                  {"bPiezoState", 53, W::U8}}},
    };
    return generations;
}

// Returns the named field of a decoded packet as raw bits widened to 64. Floats go through
// bit_cast, so they compare exactly, NaN included. A name not listed makes map::at throw
// std::out_of_range, which fails the test.
uint64_t FieldBits(const TQVDataPacket_V1& p, const std::string& name) {
    static const std::map<std::string, uint64_t (*)(const TQVDataPacket_V1&)> fields = {
        {"wBitmapX", [](const TQVDataPacket_V1& r) -> uint64_t { return r.wBitmapX; }},
        {"wBitmapY", [](const TQVDataPacket_V1& r) -> uint64_t { return r.wBitmapY; }},
        {"wImageWidth", [](const TQVDataPacket_V1& r) -> uint64_t { return r.wImageWidth; }},
        {"wImageHeight", [](const TQVDataPacket_V1& r) -> uint64_t { return r.wImageHeight; }},
        {"bRowBin", [](const TQVDataPacket_V1& r) -> uint64_t { return r.bRowBin; }},
        {"bImageFound", [](const TQVDataPacket_V1& r) -> uint64_t { return r.bImageFound; }},
        {"wAverageBlack", [](const TQVDataPacket_V1& r) -> uint64_t { return r.wAverageBlack; }},
        {"X", [](const TQVDataPacket_V1& r) -> uint64_t { return std::bit_cast<uint32_t>(r.X); }},
        {"Y", [](const TQVDataPacket_V1& r) -> uint64_t { return std::bit_cast<uint32_t>(r.Y); }},
        {"wShutterWidth", [](const TQVDataPacket_V1& r) -> uint64_t { return r.wShutterWidth; }},
        {"wPacketIndex", [](const TQVDataPacket_V1& r) -> uint64_t { return r.wPacketIndex; }},
        {"dwTimer", [](const TQVDataPacket_V1& r) -> uint64_t { return r.dwTimer; }},
        {"dwShockValue", [](const TQVDataPacket_V1& r) -> uint64_t { return r.dwShockValue; }},
        {"wShockEdgeValue", [](const TQVDataPacket_V1& r) -> uint64_t { return r.wShockEdgeValue; }},
        {"dwShockPhase", [](const TQVDataPacket_V1& r) -> uint64_t { return r.dwShockPhase; }},
        {"dwShockPreSum", [](const TQVDataPacket_V1& r) -> uint64_t { return r.dwShockPreSum; }},
        {"wAxisX", [](const TQVDataPacket_V1& r) -> uint64_t { return r.wAxisX; }},
        {"wAxisY", [](const TQVDataPacket_V1& r) -> uint64_t { return r.wAxisY; }},
        {"wAxisZ", [](const TQVDataPacket_V1& r) -> uint64_t { return r.wAxisZ; }},
        {"dwAccValue", [](const TQVDataPacket_V1& r) -> uint64_t { return r.dwAccValue; }},
        {"wAnalogGain", [](const TQVDataPacket_V1& r) -> uint64_t { return r.wAnalogGain; }},
        {"bPiezoState", [](const TQVDataPacket_V1& r) -> uint64_t { return r.bPiezoState; }},
    };
    return fields.at(name)(p);
}

// Reads the expected bits from the payload at the table's offset, least significant byte first.
// F32 is read as four bytes, like U32, to match the bit_cast in FieldBits.
uint64_t WireBits(const TBytes& b, const TFieldAt& f) {
    switch (f.wire) {
        case TWire::U8: return b[f.offset];
        case TWire::U16: return b[f.offset] | b[f.offset + 1] << 8;
        case TWire::U32:
        case TWire::F32:
            return uint64_t{b[f.offset]} | uint64_t{b[f.offset + 1]} << 8 | uint64_t{b[f.offset + 2]} << 16 |
                   uint64_t{b[f.offset + 3]} << 24;
        case TWire::Constant: return f.constant;
    }
    // Reached only for a value outside the enum.
    return 0;
}

// Random bytes everywhere except byte 0 = 0 and byte 1 = 2, which makes the payload a data-packet
// start (bPacketId 2).
TBytes RandomHeader(std::mt19937& random, size_t size) {
    TBytes b(size);
    for (uint8_t& v : b) v = static_cast<uint8_t>(random());
    b[0] = 0;
    b[1] = 2;
    return b;
}

class OrlixUsbQVPacketFormat : public testing::TestWithParam<TGeneration> {};

TEST_P(OrlixUsbQVPacketFormat, HeaderFieldsComeFromTheirOffsets) {
    const TGeneration& g = GetParam();
    // Seeded by the major, so each generation replays the same random headers on every run.
    std::mt19937 random(g.major);
    // Only the version-11 table is also run for majors 16, 17 and 18. The other generations run
    // their own major four times.
    for (uint16_t major : {g.major, uint16_t(g.major == 11 ? 16 : g.major), uint16_t(g.major == 11 ? 17 : g.major),
                           uint16_t(g.major == 11 ? 18 : g.major)}) {
        for (int round = 0; round < 20; ++round) {
            TRecordingSensor sensor(major);
            // The header size plus 0–2 extra bytes shows that trailing bytes are ignored. Major 18
            // needs 55 bytes because byte 54 carries bVref.
            TBytes b = RandomHeader(random, (major == 18 ? 55 : g.headerSize) + round % 3);
            if (major >= 10) b[53] = 4;  // a shock phase, kept as it came
            // In version 2, a zero shock phase at bytes 30–33 makes the piezo state 0 rather than
            // the table's constant 4, so byte 30 is forced non-zero.
            if (major == 2 && (b[30] | b[31] | b[32] | b[33]) == 0) b[30] = 1;
            sensor.Payload(b);
            ASSERT_EQ(sensor.Packets.size(), 1u);
            const TQVDataPacket_V1& p = sensor.Packets[0];
            EXPECT_EQ(p.bPacketId, 2);
            // Bytes 2–3, 4–5 and 6–7 hold the packet size, start X and start Y in every
            // generation. Scale does not come from the wire; it is PixelToMM(1).
            EXPECT_EQ(p.dwPacketSize, uint32_t(b[2] | b[3] << 8));
            EXPECT_EQ(p.wStartX, b[4] | b[5] << 8);
            EXPECT_EQ(p.wStartY, b[6] | b[7] << 8);
            EXPECT_EQ(p.Scale, sensor->PixelToMM(1));
            EXPECT_EQ(p.wShockEdgeStart, 0);
            EXPECT_EQ(p.bVref, major == 18 ? b[54] : 0);
            for (const TFieldAt& f : g.fields) EXPECT_EQ(FieldBits(p, f.field), WireBits(b, f)) << major << " " << f.field;
            // Decoding also copies these values into the sensor's own state.
            EXPECT_EQ(sensor->StartX(), p.wStartX);
            EXPECT_EQ(sensor->StartY(), p.wStartY);
            EXPECT_EQ(sensor->ShutterWidth(), p.wShutterWidth);
            EXPECT_EQ(sensor->AnalogGain(), p.wAnalogGain);
            EXPECT_EQ(sensor->MT9VrefADC(), p.bVref);
        }
    }
}

TEST_P(OrlixUsbQVPacketFormat, PayloadShorterThanTheHeaderIsIgnored) {
    const TGeneration& g = GetParam();
    std::mt19937 random(1);
    TRecordingSensor sensor(g.major);
    // One byte short of the header, with packet id 3. Neither an event nor a change to Packet()
    // may follow, yet the sensor still reports data stage 1.
    TBytes b = RandomHeader(random, g.headerSize - 1);
    b[1] = 3;
    sensor.Payload(b);
    EXPECT_TRUE(sensor.Events.empty());
    EXPECT_EQ(sensor->Packet().bPacketId, 0);
    EXPECT_EQ(sensor->DataStage(), 1);
}

// Names the instances V1, V2, V10 and V11 after each generation's major.
INSTANTIATE_TEST_SUITE_P(Generations, OrlixUsbQVPacketFormat, testing::ValuesIn(Generations()),
                         [](const testing::TestParamInfo<TGeneration>& info) {
                             return "V" + std::to_string(info.param.major);
                         });

// The same start payload yields a packet and then a point ("pq") only for majors 1, 2, 10, 11 and
// 16–18. Every other major in 0–20, and 0xFFFF, yields no events.
TEST(OrlixUsbQVPacketFormats, ProtocolMajorChoosesTheHandler) {
    TStart18 s;
    const TBytes payload = Start18(s);
    for (int major = 0; major <= 20; ++major) {
        TRecordingSensor sensor(static_cast<uint16_t>(major));
        sensor.Payload(payload);
        const bool handled = major == 1 || major == 2 || major == 10 || major == 11 || (major >= 16 && major <= 18);
        EXPECT_EQ(sensor.Kinds(), handled ? "pq" : "") << major;
    }
    TRecordingSensor sensor(0xFFFF);
    sensor.Payload(payload);
    EXPECT_TRUE(sensor.Events.empty());
}

// Version 1 reads the 16 bits at offset 34 as a signed temperature in tenths: -50 gives -5.0. The
// mic index stays 0.
TEST(OrlixUsbQVPacketFormats, V1PhaseIsASignedTemperature) {
    TRecordingSensor sensor(1);
    TBytes b(50, 0);
    b[1] = 2;
    PutLE(b, 34, static_cast<uint16_t>(-50), 2);
    sensor.Payload(b);
    EXPECT_FLOAT_EQ(sensor->Temperature(), -5.0f);
    EXPECT_EQ(sensor.Packets[0].fTemperature, -5.0f);
    EXPECT_EQ(sensor.Points[0].micidx, 0u);
}

// In version 2, a zero phase at bytes 30–33 means piezo state 0. A non-zero phase (225) switches
// the piezo state to 4 and becomes the mic index, and the temperature stays 0.
TEST(OrlixUsbQVPacketFormats, V2PiezoStateFollowsThePhase) {
    TRecordingSensor sensor(2);
    TBytes b(49, 0);
    b[1] = 2;
    sensor.Payload(b);
    EXPECT_EQ(sensor.Packets[0].bPiezoState, 0);
    EXPECT_EQ(sensor->Temperature(), 0.0f);
    PutLE(b, 30, 225, 4);  // 22.5 degrees? no: not zero, so a shock phase
    sensor.Payload(b);
    EXPECT_EQ(sensor.Packets[1].bPiezoState, 4);
    EXPECT_EQ(sensor.Points[1].micidx, 225u);
    EXPECT_EQ(sensor->Temperature(), 0.0f);
}

// With piezo state 0, a phase of 231 is read as the temperature 23.1. The next packet, with piezo
// state 4, treats its phase 1234 as a shock phase and mic index. That packet keeps the last
// temperature, and the first packet keeps a shock phase of 0.
TEST(OrlixUsbQVPacketFormats, ShockPacketCarriesTheLastTemperature) {
    TRecordingSensor sensor(11);
    TStart18 s;
    s.phase = 231;
    sensor.Payload(Start18(s));
    s.piezo = 4;
    s.phase = 1234;
    sensor.Payload(Start18(s));
    EXPECT_EQ(sensor.Packets[1].fTemperature, static_cast<float>(23.1));
    EXPECT_EQ(sensor.Packets[1].dwShockPhase, 1234u);
    EXPECT_EQ(sensor.Points[1].micidx, 1234u);
    EXPECT_EQ(sensor.Packets[0].dwShockPhase, 0u);
}

}  // namespace
}  // namespace qv::test
