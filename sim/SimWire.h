// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Little-endian reading and writing of the device's wire values. Everything the simulated sensor
/// puts on the wire goes through these, so the byte order never depends on the host.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qv::sim {

using TBytes = std::vector<uint8_t>;

inline void PutU8(TBytes& b, size_t at, uint8_t v) { b.at(at) = v; }
inline void PutU16(TBytes& b, size_t at, uint16_t v) {
    b.at(at) = static_cast<uint8_t>(v);
    b.at(at + 1) = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(TBytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutF32(TBytes& b, size_t at, float v) {
    uint32_t bits = 0;
    static_assert(sizeof bits == sizeof v);
    std::memcpy(&bits, &v, sizeof bits);
    PutU32(b, at, bits);
}

inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline float GetF32(const uint8_t* p) {
    const uint32_t bits = GetU32(p);
    float v = 0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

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
