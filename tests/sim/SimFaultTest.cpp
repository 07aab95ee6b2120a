// SPDX-License-Identifier: Apache-2.0
// Every fault switch, and the request log that records what the host sent and how it went.
#include "QvTestPaths.h"
#include "SimTestUtil.h"

#include "sim/SimRequestLog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

namespace qv::sim::test {
namespace {

// short answers one byte fewer than asked, 8 giving 7 and 4 giving 3, and takes several requests
// joined by colons. refuse applies in both directions.
TEST(SimFaults, RequestFaultsRefuseShortenOrStall) {
    TSimSensor sensor(Config("refuse=0x82,short=0x40:0x44,stall=0x8B"), 1);
    EXPECT_EQ(sensor.Control(Write(0x82, 10)).Outcome, TSimOutcome::Refused);
    EXPECT_EQ(sensor.Control(In(0x82, 2)).Outcome, TSimOutcome::Refused);
    const TSimReply serial = sensor.Control(In(0x40, 8));
    EXPECT_EQ(serial.Outcome, TSimOutcome::Short);
    EXPECT_EQ(serial.Data.size(), 7u);
    EXPECT_EQ(sensor.Control(In(0x44, 4)).Data.size(), 3u);
    EXPECT_EQ(sensor.Control(Write(0x8B, 16)).Outcome, TSimOutcome::Stalled);
    // a stalled request never reached the firmware
    EXPECT_EQ(sensor.With([](TSimFirmware& f, TSimScene&) { return f.Settings().AnalogGain; }), 64);
    EXPECT_EQ(sensor.Control(In(0x45, 4)).Outcome, TSimOutcome::Answered);
}

/// The continuation indexes of the pictures in a driver stream, one list per picture.
std::vector<std::vector<int>> ContinuationIndexes(const TBytes& stream, size_t* garbage = nullptr) {
    std::vector<std::vector<int>> pictures;
    size_t at = 0;
    // A byte outside a record that is not 0x88 counts as garbage and is skipped singly. A payload
    // whose first byte is 0 starts a picture, and any other adds its first byte as a continuation
    // index. Continuations before the first start are dropped.
    while (at < stream.size()) {
        if (stream[at] != 0x88) {
            if (garbage) ++*garbage;
            ++at;
            continue;
        }
        // Assumes each 0x88 here begins a whole record with at least one payload byte.
        const uint32_t n = GetU32(&stream[at + 1]);
        const uint8_t* p = &stream[at + 5];
        if (p[0] == 0) pictures.emplace_back();
        else if (!pictures.empty()) pictures.back().push_back(p[0]);
        at += 5 + n;
    }
    return pictures;
}

// Gives 1 to count, the indexes of an undisturbed picture.
std::vector<int> InSequence(int count) {
    std::vector<int> v;
    for (int i = 1; i <= count; ++i) v.push_back(i);
    return v;
}

TEST(SimFaults, StreamFaultsDropAndReorderContinuations) {
    TSimSensor sensor(Config("drop=2,reorder=3"), 1);
    sensor.Control(Write(0x80));
    TBytes stream;
    for (int i = 0; i < 6; ++i) {
        const TBytes chunk = sensor.NextStream().DriverBytes;
        stream.insert(stream.end(), chunk.begin(), chunk.end());
    }
    const auto pictures = ContinuationIndexes(stream);
    ASSERT_EQ(pictures.size(), 6u);
    // 101 continuations of 63 bytes carry 6363 bytes, and a 102nd carries the last 37.
    const std::vector<int> whole = InSequence(102);  // 6400 bytes in 63-byte continuations
    EXPECT_EQ(pictures[0], whole);
    EXPECT_EQ(pictures[1].size(), 101u);  // picture 2: one dropped
    std::vector<int> swapped = whole;
    std::swap(swapped[50], swapped[51]);
    EXPECT_EQ(pictures[2], swapped);  // picture 3: two swapped
    // Picture 5 comes through whole, so the faults do not fall on every picture after the first.
    EXPECT_EQ(pictures[4], whole);
}

TEST(SimFaults, GarbageComesBeforeEveryNthPacket) {
    TSimSensor sensor(Config("garbage=2"), 1);
    sensor.Control(Write(0xB8, 376, 240));
    sensor.Control(Write(0x80));
    size_t garbageBytes = 0;
    for (int i = 0; i < 4; ++i) ContinuationIndexes(sensor.NextStream().DriverBytes, &garbageBytes);
    // garbage=2 over four packets puts garbage before two of them, 7 bytes each, 14 in all.
    EXPECT_EQ(garbageBytes, 2 * 7u);
    TSimSensor winusb(Config("garbage=1,binding=winusb"), 1);
    winusb.Control(Write(0xB8, 376, 240));
    winusb.Control(Write(0x80));
    const TSimStreamChunk chunk = winusb.NextStream();
    // With WinUSB the garbage comes as its own payload ahead of the packet's start payload, so the
    // first of the two does not begin with 0.
    ASSERT_EQ(chunk.Payloads.size(), 2u);
    EXPECT_NE(chunk.Payloads[0][0], 0);  // not a start payload
}

TEST(SimFaults, DisconnectInTheMiddleOfAFrame) {
    TSimSensor sensor(Config("disconnect=frame:2"), 1);
    sensor.Control(Write(0x80));
    EXPECT_FALSE(sensor.NextStream().Disconnect);
    const TSimStreamChunk chunk = sensor.NextStream();
    // The second frame is cut off: the chunk carries only part of it and the disconnect stays
    // pending.
    EXPECT_TRUE(chunk.Disconnect);
    EXPECT_TRUE(sensor.DisconnectPending());
    const auto pictures = ContinuationIndexes(chunk.DriverBytes);
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].size(), 102u / 2 - 1);  // half the payloads, start included
    // After the disconnect nothing more is streamed.
    EXPECT_TRUE(sensor.NextStream().DriverBytes.empty());
}

TEST(SimFaults, AMutedStreamStopsAfterItsPacketsWhileTheSensorStaysStarted) {
    for (const char* spec : {"mute=3", "mute=3,binding=winusb", "mute=0"}) {
        SCOPED_TRACE(spec);
        // 1000 frames per second gives enough packets over twenty chunks to reach the mute count;
        // mute=0 sends none at all.
        TSimSensor sensor(Config(std::string(spec) + ",fps=1000"), 1);
        sensor.Control(Write(0x80));
        uint32_t packets = 0;
        for (int i = 0; i < 20; ++i) packets += sensor.NextStream().Packets;
        // The spec is parsed alone here just to read the expected count.
        EXPECT_EQ(packets, *Config(spec).Faults.MuteAfter);
        EXPECT_FALSE(sensor.Streaming());  // the pacing has nothing to send
        const TSimStreamChunk chunk = sensor.NextStream();
        EXPECT_TRUE(chunk.DriverBytes.empty() && chunk.Payloads.empty());
        EXPECT_FALSE(sensor.DisconnectPending());
        EXPECT_EQ(sensor.Control(Write(0x82, 50)).Outcome, TSimOutcome::Answered);  // still answering
    }
}

TEST(SimFaults, DisconnectInTheMiddleOfARequest) {
    TSimSensor sensor(Config("disconnect=request:0x80"), 1);
    // Requests before 0x80 are answered; the 0x80 request itself stalls and leaves the disconnect
    // pending.
    EXPECT_EQ(sensor.Control(Write(0x82, 50)).Outcome, TSimOutcome::Answered);
    EXPECT_FALSE(sensor.DisconnectPending());
    EXPECT_EQ(sensor.Control(Write(0x80)).Outcome, TSimOutcome::Stalled);
    EXPECT_TRUE(sensor.DisconnectPending());
}

TEST(SimRequestLog, OneJsonLinePerRequestWithItsOutcome) {
    const std::string path = std::string(QV_BINARY_DIR) + "/sim-request-log-test.jsonl";
    // A file left from an earlier run would add lines.
    std::remove(path.c_str());
    {
        // The log lives in this block, so it is gone before the file is read back.
        TSimRequestLog log(path);
        ASSERT_TRUE(log.Ok());
        TSimSensor sensor(Config("name=front,serial=ZT-02-42,short=0x40,refuse=0x9F"), 1);
        sensor.OnLog([&log](const TSimLogEntry& e) { log.Write(e); });
        sensor.Control(In(0x40, 8));
        sensor.Control(Write(0x9F, 1));
        sensor.Control(WriteData(0xB5, {1, 2, 3, 4, 5, 6}));
        sensor.IoControl(kIoctlGetDriverVersion, {}, 2);
        TBytes header{0x82, 0, 100, 0, 0, 0, 0, 0};
        sensor.IoControl(kIoctlVendorRequest, header, 0);
    }
    std::ifstream in(path);
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0]["device"], "front");
    EXPECT_EQ(lines[0]["request"], "0x40");
    EXPECT_EQ(lines[0]["direction"], "in");
    EXPECT_EQ(lines[0]["length"], 8);
    // The short answer logs the seven bytes it sent: the default serial 2A00045700000000 less its
    // last byte, in lowercase hex.
    EXPECT_EQ(lines[0]["data"], "2a000457000000");
    EXPECT_EQ(lines[0]["outcome"], "short");
    EXPECT_EQ(lines[1]["outcome"], "refused");
    // Write's second argument is wValue, and a write with no data has direction none.
    EXPECT_EQ(lines[1]["wValue"], 1);
    EXPECT_EQ(lines[1]["direction"], "none");
    EXPECT_EQ(lines[2]["direction"], "out");
    EXPECT_EQ(lines[2]["data"], "010203040506");
    EXPECT_EQ(lines[3]["kind"], "ioctl");
    EXPECT_EQ(lines[3]["ioctl"], "0x222204");
    // The ioctl data is the version answer, low byte first, so 2002 is version 0x220.
    EXPECT_EQ(lines[3]["data"], "2002");
    // A vendor request sent through an I/O control is logged as a control request, with the
    // header's value 100.
    EXPECT_EQ(lines[4]["kind"], "control");
    EXPECT_EQ(lines[4]["wValue"], 100);
    EXPECT_EQ(lines[4]["outcome"], "answered");
    std::remove(path.c_str());
}

}  // namespace
}  // namespace qv::sim::test
