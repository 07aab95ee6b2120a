// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Little-endian reads and writes of wire values: the one set every layer uses (the device protocol,
/// the sensor's records and payloads, the simulated firmware), so the byte order never depends on the
/// host. Each reads or writes at p, which the caller has checked to hold the value's bytes.
///
/// Thread contract: thread-safe (pure functions over the caller's bytes).

#include <bit>
#include <cstdint>

namespace qv::le {

inline uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline int16_t S16(const uint8_t* p) { return static_cast<int16_t>(U16(p)); }
inline uint32_t U32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
inline int32_t S32(const uint8_t* p) { return static_cast<int32_t>(U32(p)); }
inline float F32(const uint8_t* p) { return std::bit_cast<float>(U32(p)); }

inline void PutU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutF32(uint8_t* p, float v) { PutU32(p, std::bit_cast<uint32_t>(v)); }

}  // namespace qv::le
