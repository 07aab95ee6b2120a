// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// TFifo: a fixed-capacity ring buffer of bytes, used to reassemble frames that a device read splits.

#include <cstdint>
#include <span>
#include <vector>

namespace qv {

/// A byte ring of fixed capacity that keeps bytes in arrival order and counts the writes that did not fit.
///
/// Positions. The read position (head) is the oldest unread byte, the write position (tail) where the next
/// byte goes; both always lie inside the storage. One byte of the storage always stays free, so a FIFO of
/// capacity N holds at most N - 1 bytes: Avail() is the free room. Whenever a read or skip empties the
/// ring, both positions go back to 0, so an idle FIFO restarts at the beginning of its storage and a
/// frame written into it lies in one piece.
///
/// Overflow. A write larger than Avail() is counted in OverflowCount() and still goes ahead: the new bytes
/// overwrite the oldest unread ones and Count() afterwards is no longer meaningful (the reader's framing
/// detects the damage and clears the FIFO). Writers that must lose nothing write at most Avail() bytes at a
/// time and drain in between. A write longer than Size() keeps only its last Size() bytes, as if they had
/// gone round the ring one after another; nothing outside the storage is ever touched.
///
/// Counts are 32-bit signed as the stream layer uses them; a negative count moves nothing.
///
/// Thread contract: thread-bound (no lock): one thread at a time uses a FIFO.
class TFifo {
public:
    /// Capacity of a new FIFO.
    static constexpr int32_t DefaultSize = 1024;
    /// Smallest capacity Size(value) accepts: below it the ring could hold nothing.
    static constexpr int32_t MinSize = 2;

    /// The unread bytes in FIFO order as at most two blocks of the storage: First from the read position,
    /// Second (often empty) from the start of the storage. Valid until the next operation that changes
    /// the FIFO.
    struct TRegions {
        std::span<const uint8_t> First;
        std::span<const uint8_t> Second;
    };

    TFifo();
    TFifo(const TFifo&) = delete;
    TFifo& operator=(const TFifo&) = delete;

    /// Number of unread bytes.
    int32_t Count() const {
        const int32_t n = fTail - fHead;
        return n < 0 ? n + fSize : n;
    }
    /// Free room: how many bytes the next Write can take without an overflow.
    int32_t Avail() const { return fSize - Count() - 1; }

    /// Appends nCount bytes from Buffer (see Overflow above). Returns nCount, or 0 for a negative count.
    int32_t Write(const void* Buffer, int32_t nCount);
    /// Copies up to nCount unread bytes into Buffer and consumes them. Returns the number copied.
    int32_t Read(void* Buffer, int32_t nCount);
    /// Copies up to nCount unread bytes into Buffer without consuming them. Returns the number copied.
    int32_t Check(void* Buffer, int32_t nCount) const;
    /// Consumes up to nCount unread bytes without copying them.
    void Skip(int32_t nCount) {
        const int32_t count = Count();
        fHead += nCount <= 0 ? 0 : (nCount < count ? nCount : count);
        if (fHead >= fSize) {
            fHead -= fSize;
        }
        RestartIfEmpty();
    }
    /// Empties the FIFO and resets the overflow count; the storage is kept.
    void Clear();

    /// Lends the unread bytes without copying them (see TRegions).
    TRegions Regions() const {
        const uint8_t* storage = fBuffer.data();
        if (fTail >= fHead) {
            return {{storage + fHead, static_cast<size_t>(fTail - fHead)}, {}};
        }
        return {{storage + fHead, static_cast<size_t>(fSize - fHead)}, {storage, static_cast<size_t>(fTail)}};
    }
    /// Lends the first nCount unread bytes when they lie in one piece of the storage, else null (also when
    /// fewer than nCount bytes are stored, or nCount is negative). Valid until the next operation that
    /// changes the FIFO.
    const uint8_t* Contiguous(int32_t nCount) const {
        const int32_t inOnePiece = fTail >= fHead ? fTail - fHead : fSize - fHead;
        return nCount >= 0 && nCount <= inOnePiece ? fBuffer.data() + fHead : nullptr;
    }

    /// Capacity in bytes.
    int32_t Size() const { return fSize; }
    /// Sets the capacity: the storage is replaced and the FIFO is empty afterwards; the overflow count is
    /// kept. A value below MinSize, or storage that cannot be allocated, is refused: the answer is false
    /// and nothing changes.
    bool Size(int32_t value);
    /// Writes that did not fit since creation or the last Clear.
    int32_t OverflowCount() const { return fOverflows; }
    /// The raw ring storage (not the data in FIFO order).
    const uint8_t* Buffer() const { return fBuffer.data(); }

private:
    /// Copies n bytes (n <= fSize) into the ring at fTail and advances fTail.
    void Put(const uint8_t* src, int32_t n);
    /// Copies n bytes (n <= Count()) from the read position into dst; returns the new read position.
    int32_t Get(uint8_t* dst, int32_t n) const;
    /// Sets both positions back to 0 when the ring is empty.
    void RestartIfEmpty() {
        if (fHead == fTail) {
            fHead = 0;
            fTail = 0;
        }
    }

    std::vector<uint8_t> fBuffer;
    int32_t fHead = 0;
    int32_t fTail = 0;
    int32_t fSize = DefaultSize;
    int32_t fOverflows = 0;
};

}  // namespace qv
