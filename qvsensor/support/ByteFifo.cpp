// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/support/ByteFifo.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace qv {

// The storage size matches the DefaultSize that fSize starts with.
TFifo::TFifo() : fBuffer(static_cast<size_t>(DefaultSize)) {}

void TFifo::Put(const uint8_t* src, int32_t n) {
    const int32_t room = fSize - fTail;
    // Example: fSize 8, fTail 6, n 4 gives room 2, so bytes go to 6..7 and 0..1 and fTail becomes
    // 2; n equal to room puts fTail at 0.
    if (n < room) {
        std::memcpy(fBuffer.data() + fTail, src, static_cast<size_t>(n));
        fTail += n;
    } else {
        std::memcpy(fBuffer.data() + fTail, src, static_cast<size_t>(room));
        std::memcpy(fBuffer.data(), src + room, static_cast<size_t>(n - room));
        fTail = n - room;
    }
}

int32_t TFifo::Write(const void* Buffer, int32_t nCount) {
    if (nCount <= 0) {
        return 0;
    }
    // The count saturates at the int32_t maximum instead of wrapping negative.
    if (Avail() < nCount && fOverflows < std::numeric_limits<int32_t>::max()) {
        ++fOverflows;
    }
    const auto* src = static_cast<const uint8_t*>(Buffer);
    int32_t n = nCount;
    if (n > fSize) {
        // Only the last fSize bytes survive a trip round the ring; the ones before them would land on the
        // same places and be overwritten, so they only move the write position.
        const int32_t dropped = n - fSize;
        // The 64-bit sum keeps fTail + dropped from overflowing. Example: fSize 8, fTail 3, nCount
        // 20 gives dropped 12 and a new fTail of 15 % 8 = 7.
        fTail = static_cast<int32_t>((static_cast<int64_t>(fTail) + dropped) % fSize);
        src += dropped;
        n = fSize;
    }
    Put(src, n);
    return nCount;
}

int32_t TFifo::Get(uint8_t* dst, int32_t n) const {
    const int32_t room = fSize - fHead;
    if (n <= room) {
        std::memcpy(dst, fBuffer.data() + fHead, static_cast<size_t>(n));
        // Reading exactly up to the end of the storage wraps the read position to 0.
        return n < room ? fHead + n : 0;
    }
    std::memcpy(dst, fBuffer.data() + fHead, static_cast<size_t>(room));
    std::memcpy(dst + room, fBuffer.data(), static_cast<size_t>(n - room));
    return n - room;
}

int32_t TFifo::Read(void* Buffer, int32_t nCount) {
    // A negative nCount reads nothing; a larger one is cut to the unread count.
    const int32_t n = std::clamp(nCount, 0, Count());
    if (n == 0) {
        return 0;
    }
    fHead = Get(static_cast<uint8_t*>(Buffer), n);
    RestartIfEmpty();
    return n;
}

int32_t TFifo::Check(void* Buffer, int32_t nCount) const {
    const int32_t n = std::clamp(nCount, 0, Count());
    if (n > 0) {
        Get(static_cast<uint8_t*>(Buffer), n);
    }
    return n;
}

void TFifo::Clear() {
    fHead = 0;
    fTail = 0;
    fOverflows = 0;
}

bool TFifo::Size(int32_t value) {
    if (value < MinSize) {
        return false;
    }
    try {
        // The new storage is allocated before the swap, so a failed allocation leaves the old
        // storage and positions as they were.
        std::vector<uint8_t> storage(static_cast<size_t>(value));
        fBuffer.swap(storage);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The positions are reset because the old contents are gone; fOverflows is kept.
    fSize = value;
    fHead = 0;
    fTail = 0;
    return true;
}

}  // namespace qv
