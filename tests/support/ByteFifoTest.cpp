// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/support/ByteFifo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

namespace qv {
namespace {

// The bytes count up from first and wrap past 255, so each byte shows where it came from; e.g.
// Bytes(3, 254) is 254, 255, 0.
std::vector<uint8_t> Bytes(int32_t n, uint8_t first = 0) {
    std::vector<uint8_t> v(static_cast<size_t>(n));
    std::iota(v.begin(), v.end(), first);
    return v;
}

/// The ring as a byte at a time: every byte goes to the write position, which then moves on by one; the
/// read position moves the same way. Independent of the block copies it checks.
class TByteRing {
public:
    explicit TByteRing(int32_t size) : fStore(static_cast<size_t>(size)), fSize(size) {}
    // Tail minus head modulo the size, made nonnegative: with size 16, head 14 and tail 3,
    // (3-14)%16 is -11, and (-11+16)%16 is 5.
    int32_t Count() const { return ((fTail - fHead) % fSize + fSize) % fSize; }
    void Write(const std::vector<uint8_t>& data) {
        // One slot stays empty, so the free room is size - Count - 1; a larger write counts one
        // overflow however far it goes past, and its bytes still land over the oldest.
        if (fSize - Count() - 1 < static_cast<int32_t>(data.size())) ++fOverflows;
        for (uint8_t b : data) {
            fStore[static_cast<size_t>(fTail)] = b;
            fTail = (fTail + 1) % fSize;
        }
    }
    std::vector<uint8_t> Read(int32_t n, bool consume) {
        n = std::min(n, Count());
        std::vector<uint8_t> out;
        int32_t head = fHead;
        for (int32_t i = 0; i < n; ++i) {
            out.push_back(fStore[static_cast<size_t>(head)]);
            head = (head + 1) % fSize;
        }
        if (consume) {
            fHead = head;
            if (fHead == fTail) fHead = fTail = 0;
        }
        return out;
    }
    int32_t fOverflows = 0;

private:
    std::vector<uint8_t> fStore;
    int32_t fSize;
    int32_t fHead = 0;
    int32_t fTail = 0;
};

TEST(FifoTest, NewFifoIsEmptyWithDefaultCapacity) {
    TFifo fifo;
    EXPECT_EQ(fifo.Count(), 0);
    EXPECT_EQ(fifo.Avail(), 1023);
    EXPECT_EQ(fifo.Size(), 1024);
    EXPECT_EQ(fifo.OverflowCount(), 0);
}

struct WriteCase {
    const char* name;
    int32_t prefill;  ///< bytes written (and kept) before the write under test
    int32_t write;
    int32_t overflows;
    int32_t count;
};

TEST(FifoTest, WriteCountsOverflowsAndWraps) {
    // From the 1024-byte default, writing 1024 bytes counts one overflow and wraps the tail onto
    // the head, so Count is 0; a write of 1000 + 100 wraps to 1100 - 1024 = 76.
    const WriteCase cases[] = {
        {"fills to capacity minus one", 0, 1023, 0, 1023},
        {"full capacity wraps to empty", 0, 1024, 1, 0},
        {"overflow past the end wraps 76 bytes", 1000, 100, 1, 76},
        {"exactly the free room", 1000, 23, 0, 1023},
        {"one byte too many", 1000, 24, 1, 0},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        TFifo fifo;
        fifo.Write(Bytes(c.prefill).data(), c.prefill);
        const std::vector<uint8_t> data = Bytes(c.write, 100);
        EXPECT_EQ(fifo.Write(data.data(), c.write), c.write);
        EXPECT_EQ(fifo.OverflowCount(), c.overflows);
        EXPECT_EQ(fifo.Count(), c.count);
    }
}

// After 1000 bytes, 24 of the next 100 (100..123) fill slots 1000..1023 and the other 76
// (124..199) land at 0..75, leaving slot 76 with the old byte 76.
TEST(FifoTest, OverflowingWriteSplitsAtTheEndOfTheStorage) {
    TFifo fifo;
    fifo.Write(Bytes(1000).data(), 1000);
    const std::vector<uint8_t> data = Bytes(100, 100);
    fifo.Write(data.data(), 100);
    const uint8_t* raw = fifo.Buffer();
    EXPECT_EQ(raw[1000], 100);
    EXPECT_EQ(raw[1023], 123);
    EXPECT_EQ(raw[0], 124);
    EXPECT_EQ(raw[75], 199);
    EXPECT_EQ(raw[76], 76);  // the oldest data past the overwritten part is still there
}

TEST(FifoTest, ReadingEverythingRestartsAtTheStartEvenAfterAWrap) {
    TFifo fifo;
    fifo.Write(Bytes(1000).data(), 1000);
    // Skip moves the head to 900, so the wrapping write fits: 100 + 200 = 300 unread bytes and no
    // overflow.
    fifo.Skip(900);
    const std::vector<uint8_t> data = Bytes(200, 50);
    fifo.Write(data.data(), 200);  // 24 bytes at the end, 176 at the start
    ASSERT_EQ(fifo.Count(), 300);
    std::vector<uint8_t> out(300);
    EXPECT_EQ(fifo.Read(out.data(), 1000), 300);
    // Bytes(1000) wraps past 255, so byte 900 reads as 900 mod 256 = 132; out[100] is the first
    // new byte, 50.
    EXPECT_EQ(out[0], static_cast<uint8_t>(900));
    EXPECT_EQ(out[100], 50);
    EXPECT_EQ(out[299], static_cast<uint8_t>(249));
    EXPECT_EQ(fifo.Count(), 0);
    fifo.Write(data.data(), 10);
    EXPECT_EQ(fifo.Buffer()[0], 50);  // positions went back to 0
    EXPECT_EQ(fifo.Contiguous(10), fifo.Buffer());
}

TEST(FifoTest, CheckPeeksWhatReadThenConsumes) {
    TFifo fifo;
    fifo.Write(Bytes(1000).data(), 1000);
    fifo.Skip(990);
    fifo.Write(Bytes(40, 7).data(), 40);  // unread bytes wrap around the end
    std::vector<uint8_t> peeked(30), read(30);
    EXPECT_EQ(fifo.Check(peeked.data(), 30), 30);
    EXPECT_EQ(fifo.Count(), 50);
    EXPECT_EQ(fifo.Read(read.data(), 30), 30);
    EXPECT_EQ(fifo.Count(), 20);
    EXPECT_EQ(peeked, read);
}

// Skipping past Count empties the fifo and resets its positions, as the next write landing at slot
// 0 shows.
TEST(FifoTest, SkipMoreThanCountEmpties) {
    TFifo fifo;
    fifo.Write(Bytes(10).data(), 10);
    fifo.Skip(11);
    EXPECT_EQ(fifo.Count(), 0);
    fifo.Write(Bytes(1, 42).data(), 1);
    EXPECT_EQ(fifo.Buffer()[0], 42);
}

// 2024 bytes into 1024 slots count one overflow; resizing then empties the fifo but keeps that
// count, while Clear empties it and zeroes the count without changing the size.
TEST(FifoTest, SizeDiscardsContentsButKeepsOverflowsClearDiscardsBoth) {
    TFifo fifo;
    fifo.Write(Bytes(1024).data(), 1024);
    fifo.Write(Bytes(1000).data(), 1000);
    ASSERT_EQ(fifo.OverflowCount(), 1);
    ASSERT_GT(fifo.Count(), 0);
    EXPECT_TRUE(fifo.Size(10240));
    EXPECT_EQ(fifo.Size(), 10240);
    EXPECT_EQ(fifo.Count(), 0);
    EXPECT_EQ(fifo.Avail(), 10239);
    EXPECT_EQ(fifo.OverflowCount(), 1);
    fifo.Write(Bytes(5).data(), 5);
    fifo.Clear();
    EXPECT_EQ(fifo.Count(), 0);
    EXPECT_EQ(fifo.OverflowCount(), 0);
    EXPECT_EQ(fifo.Size(), 10240);
}

TEST(FifoTest, SizeBelowTwoIsRefused) {
    // Each size below 2 is refused and leaves capacity and contents as they were; 2 is the
    // smallest size and holds one byte.
    for (int32_t size : {1, 0, -1, INT32_MIN}) {
        SCOPED_TRACE(size);
        TFifo fifo;
        fifo.Write(Bytes(3).data(), 3);
        EXPECT_FALSE(fifo.Size(size));
        EXPECT_EQ(fifo.Size(), 1024);
        EXPECT_EQ(fifo.Count(), 3);
    }
    TFifo smallest;
    ASSERT_TRUE(smallest.Size(2));
    EXPECT_EQ(smallest.Write(Bytes(1, 9).data(), 1), 1);
    EXPECT_EQ(smallest.Avail(), 0);
    uint8_t b = 0;
    EXPECT_EQ(smallest.Read(&b, 1), 1);
    EXPECT_EQ(b, 9);
}

TEST(FifoTest, NegativeCountsMoveNothing) {
    TFifo fifo;
    fifo.Write(Bytes(10).data(), 10);
    uint8_t sink = 0xAA;
    EXPECT_EQ(fifo.Write(&sink, -5), 0);
    EXPECT_EQ(fifo.Read(&sink, -1), 0);
    EXPECT_EQ(fifo.Check(&sink, INT32_MIN), 0);
    fifo.Skip(-3);
    EXPECT_EQ(sink, 0xAA);
    EXPECT_EQ(fifo.Count(), 10);
    EXPECT_EQ(fifo.OverflowCount(), 0);
    EXPECT_EQ(fifo.Contiguous(-1), nullptr);
}

// The ring ends with head 0 and tail (5 + 53) % 16 = 10, so 10 bytes read back: slots 0..9, last
// written by data bytes 43..52.
TEST(FifoTest, WriteLongerThanSizeKeepsItsLastBytesInRingOrder) {
    TFifo fifo;
    ASSERT_TRUE(fifo.Size(16));
    TByteRing ring(16);
    const std::vector<uint8_t> prefix = Bytes(5, 200);
    fifo.Write(prefix.data(), 5);
    ring.Write(prefix);
    const std::vector<uint8_t> data = Bytes(53);
    EXPECT_EQ(fifo.Write(data.data(), 53), 53);
    ring.Write(data);
    EXPECT_EQ(fifo.OverflowCount(), 1);
    EXPECT_EQ(fifo.Count(), ring.Count());
    std::vector<uint8_t> out(16);
    out.resize(static_cast<size_t>(fifo.Read(out.data(), 16)));
    EXPECT_EQ(out, ring.Read(16, true));
}

TEST(FifoTest, RegionsLendTheUnreadBytesInOrder) {
    TFifo fifo;
    ASSERT_TRUE(fifo.Size(8));
    fifo.Write(Bytes(6).data(), 6);
    fifo.Skip(4);
    fifo.Write(Bytes(4, 10).data(), 4);  // 4, 5 at the end; 10..13 wrapped: 10, 11 at 6, 7 and 12, 13 at 0, 1
    // The unread bytes come as two spans, head to the end of storage and then from the start,
    // which joined give read order.
    const TFifo::TRegions regions = fifo.Regions();
    std::vector<uint8_t> joined(regions.First.begin(), regions.First.end());
    joined.insert(joined.end(), regions.Second.begin(), regions.Second.end());
    EXPECT_EQ(joined, (std::vector<uint8_t>{4, 5, 10, 11, 12, 13}));
    EXPECT_EQ(regions.First.size(), 4u);
    // Contiguous(n) gives a pointer only when n bytes run unbroken from the head; here the head is
    // at slot 4 of 8, so 4 is the most.
    EXPECT_NE(fifo.Contiguous(4), nullptr);
    EXPECT_EQ(fifo.Contiguous(5), nullptr);   // crosses the end of the storage
    EXPECT_EQ(fifo.Contiguous(7), nullptr);   // more than is stored
}

/// Random writes, reads, peeks and skips, legal and overflowing, against the byte-at-a-time ring.
TEST(FifoTest, BehavesLikeTheByteRingUnderRandomUse) {
    std::mt19937 rng(12345);
    for (int32_t size : {2, 3, 17, 1024}) {
        SCOPED_TRACE(size);
        TFifo fifo;
        ASSERT_TRUE(fifo.Size(size));
        TByteRing ring(size);
        // Lengths run up to twice the size plus one, so writes can overflow and reads can ask for
        // more than Count.
        std::uniform_int_distribution<int32_t> len(0, size * 2 + 1);
        for (int step = 0; step < 4000; ++step) {
            // Three steps in four divide the length by 4, so most operations stay small and the
            // ring fills and drains in many ways.
            const int32_t n = (rng() % 4 == 0) ? len(rng) : len(rng) / 4;
            switch (rng() % 4) {
                case 0: {
                    std::vector<uint8_t> data(static_cast<size_t>(n));
                    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
                    fifo.Write(data.data(), n);
                    ring.Write(data);
                    break;
                }
                case 1:
                case 2: {
                    // A quarter of reads only peek through Check, which must leave both rings as
                    // they were.
                    const bool consume = rng() % 4 != 0;
                    std::vector<uint8_t> out(static_cast<size_t>(n));
                    const int32_t got = consume ? fifo.Read(out.data(), n) : fifo.Check(out.data(), n);
                    out.resize(static_cast<size_t>(got));
                    ASSERT_EQ(out, ring.Read(n, consume));
                    break;
                }
                default:
                    fifo.Skip(n);
                    ring.Read(n, true);
                    break;
            }
            // After every step the two must agree on Count and on the overflow count, not only on
            // the bytes read.
            ASSERT_EQ(fifo.Count(), ring.Count());
            ASSERT_EQ(fifo.OverflowCount(), ring.fOverflows);
        }
    }
}

}  // namespace
}  // namespace qv
