// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Pictures lost on the way, from the gaps in the numbers of the pictures shown (the sensor numbers its
/// packets with 16 bits, wrapping; in picture mode every packet is a picture).

#include <cstdint>

namespace qv {

/// Counts the numbers missing between the packet numbers it is shown, in the order they came.
///
/// A step larger than kMaxCountedGap is taken for a restart of the sensor's counter (a new stream, a
/// reset), not for losses; a repeated number counts nothing.
///
/// Thread contract: thread-bound (a plain value, no lock).
class TPictureGaps {
public:
    static constexpr uint32_t kMaxCountedGap = 0x8000;

    /// Takes the number of the next picture shown.
    void Count(uint16_t ANumber) {
        if (fHaveNumber) {
            const uint32_t step = static_cast<uint16_t>(ANumber - fLastNumber);
            if (step > 1 && step <= kMaxCountedGap) fLost += step - 1;
        }
        fHaveNumber = true;
        fLastNumber = ANumber;
    }

    /// Numbers missing so far.
    uint64_t Lost() const { return fLost; }

    /// Starts afresh (a new sensor).
    void Reset() { *this = TPictureGaps{}; }

private:
    uint64_t fLost = 0;
    uint16_t fLastNumber = 0;
    bool fHaveNumber = false;
};

}  // namespace qv
