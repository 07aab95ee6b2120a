// SPDX-License-Identifier: Apache-2.0
// How a sensor is named on a command line, and the packets lost by the gaps of its 16-bit counter.
#include <gtest/gtest.h>

#include <vector>

#include "qvsensor/sensor/PacketGaps.h"
#include "qvsensor/sensor/SensorNames.h"

namespace qv {
namespace {

TEST(SensorNames, WhatNamesASensor) {
    const TSerialNum scheme{0x39, 0x30, 0x01, 0x57, 0, 0, 0, 0};  // ZT-01-12345
    const struct {
        const char* Text;
        bool Path, Name, Serial;  // of /run/qv/QV0 with the serial above
    } kCases[] = {
        {"/run/qv/QV0", true, false, false},   // a path, not a name
        {"usb:1-1.4", true, false, false},
        {"qv0", false, true, false},            // the socket's name, any case
        {"qv", false, false, false},            // not a prefix
        {"zt-01-12345", false, false, true},    // the serial's text, any case
        {"3930015700000000", false, false, true},
        {"3930015700000001", false, false, false},
        {"", false, false, false},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(IsDevicePathText(c.Text), c.Path) << c.Text;
        EXPECT_EQ(DeviceNameMatches("/run/qv/QV0", c.Text), c.Name) << c.Text;
        EXPECT_EQ(SerialMatches(scheme, c.Text), c.Serial) << c.Text;
    }
    // a USB path has no name of the directory: its last part is no name
    EXPECT_FALSE(DeviceNameMatches("usb:1-1.4", "usb:1-1.4"));
}

TEST(PacketGaps, CountsTheNumbersMissingAcrossTheWrap) {
    const struct {
        const char* What;
        std::vector<uint16_t> Indices;
        uint64_t Lost;
    } kCases[] = {
        {"in order", {1, 2, 3, 4}, 0},
        {"two missing", {1, 2, 5}, 2},
        {"across the wrap", {0xFFFE, 0xFFFF, 0, 2}, 1},
        {"a gap across the wrap", {0xFFFD, 1}, 3},
        {"a repeated number", {7, 7, 8}, 0},
        {"a restart of the counter (backwards)", {500, 501, 3, 4}, 0},
        {"the largest gap counted", {0, 0x8000}, 0x7FFF},
        {"one step more is a restart", {0, 0x8001}, 0},
    };
    for (const auto& c : kCases) {
        TPacketGaps gaps;
        for (uint16_t index : c.Indices) gaps.Count(index);
        EXPECT_EQ(gaps.Lost(), c.Lost) << c.What;
    }
    TPacketGaps gaps;
    gaps.Count(1);
    gaps.Count(9);
    gaps.Reset();
    gaps.Count(100);  // the first number after a reset is no gap
    EXPECT_EQ(gaps.Lost(), 0u);
}

}  // namespace
}  // namespace qv
