// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Little-endian reading and writing of the device's wire values. Everything the simulated sensor
/// puts on the wire goes through these, so the byte order never depends on the host.
///
/// Thread contract: thread-safe (pure functions).

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "qvsensor/core/LittleEndian.h"

namespace qv::sim {

using TBytes = std::vector<uint8_t>;

/// Where n bytes at offset at of b begin; throws std::out_of_range (writing nothing) when they do not fit.
inline uint8_t* Room(TBytes& b, size_t at, size_t n) {
    if (at > b.size() || b.size() - at < n) throw std::out_of_range("wire value beyond the buffer");
    return b.data() + at;
}

// Writes check that the value fits in b; reads trust the caller (see core/LittleEndian.h).
inline void PutU8(TBytes& b, size_t at, uint8_t v) { *Room(b, at, 1) = v; }
inline void PutU16(TBytes& b, size_t at, uint16_t v) { le::PutU16(Room(b, at, 2), v); }
inline void PutU32(TBytes& b, size_t at, uint32_t v) { le::PutU32(Room(b, at, 4), v); }
inline void PutF32(TBytes& b, size_t at, float v) { le::PutF32(Room(b, at, 4), v); }

inline constexpr auto GetU16 = le::U16;
inline constexpr auto GetU32 = le::U32;
inline constexpr auto GetF32 = le::F32;

/// Appends a value little-endian (answers of the firmware are built this way).
inline void AppendU16(TBytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void AppendU32(TBytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

/// A small deterministic generator (splitmix64): the same seed gives the same scene on every
/// platform and standard library, which the standard distributions do not promise.
class TSimRandom {
public:
    explicit TSimRandom(uint64_t seed = 1) : fState(seed) {}
    uint64_t Next() {
        uint64_t z = (fState += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    /// Uniform in [0, 1).
    double Uniform() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
    /// Uniform in [-1, 1).
    double Symmetric() { return Uniform() * 2.0 - 1.0; }
    /// Uniform integer in [0, n); n > 0.
    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }

private:
    uint64_t fState;
};

}  // namespace qv::sim
