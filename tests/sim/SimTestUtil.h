// SPDX-License-Identifier: Apache-2.0
#pragma once
// Helpers of the simulator's tests: requests as the host sends them, read back through the
// sensor's own request interface.

#include "sim/SimSensor.h"

#include <string>

namespace qv::sim::test {

// Throws with the spec and the parser's message when ParseSensorSpec fails, so a test stops at a
// bad spec instead of going on with no config.
inline TSimSensorConfig Config(const std::string& spec) {
    std::string error;
    auto config = ParseSensorSpec(spec, error);
    if (!config) throw std::runtime_error("bad spec " + spec + ": " + error);
    return *config;
}

// RequestType 0xC0 marks a device-to-host vendor request, and Length is how many bytes the host
// asks back.
inline TSimControlRequest In(uint8_t request, uint16_t length, uint16_t value = 0, uint16_t index = 0) {
    TSimControlRequest r;
    r.RequestType = 0xC0;
    r.Request = request;
    r.Value = value;
    r.Index = index;
    r.Length = length;
    return r;
}

// Unlike In, it leaves RequestType and Length at whatever TSimControlRequest starts with.
inline TSimControlRequest Write(uint8_t request, uint16_t value = 0, uint16_t index = 0) {
    TSimControlRequest r;
    r.Request = request;
    r.Value = value;
    r.Index = index;
    return r;
}

inline TSimControlRequest WriteData(uint8_t request, TBytes data, uint16_t value = 0, uint16_t index = 0) {
    TSimControlRequest r = Write(request, value, index);
    r.Length = static_cast<uint16_t>(data.size());
    r.Data = std::move(data);
    return r;
}

// A reply shorter than two bytes gives 0xDEAD instead of reading past its data.
inline uint16_t Word(const TSimReply& reply) { return reply.Data.size() >= 2 ? GetU16(reply.Data.data()) : 0xDEAD; }

}  // namespace qv::sim::test
