// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Packets lost on the way, from the gaps in a sensor's packet counter (16 bits, wrapping).
///
/// Thread contract: thread-bound (a plain value, no lock).

#include <cstdint>

namespace qv {

/// Counts the packets missing between the packet numbers it is shown, in the order they came.
///
/// A step larger than kMaxCountedGap is taken for a restart of the sensor's counter (a new stream, a
/// reset), not for losses; a repeated number counts nothing.
class TPacketGaps {
public:
    static constexpr uint32_t kMaxCountedGap = 0x8000;

    /// Takes the number of the next packet that arrived.
    void Count(uint16_t AIndex) {
        if (fHaveIndex) {
            const uint32_t step = static_cast<uint16_t>(AIndex - fLastIndex);
            if (step > 1 && step <= kMaxCountedGap) fLost += step - 1;
        }
        fHaveIndex = true;
        fLastIndex = AIndex;
    }

    /// Packets missing so far.
    uint64_t Lost() const { return fLost; }

    /// Starts afresh (a new sensor).
    void Reset() { *this = TPacketGaps{}; }

private:
    uint64_t fLost = 0;
    uint16_t fLastIndex = 0;
    bool fHaveIndex = false;
};

}  // namespace qv
