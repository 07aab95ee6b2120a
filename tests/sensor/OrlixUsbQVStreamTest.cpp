// SPDX-License-Identifier: Apache-2.0
// The driver stream's framing and the assembly of packets from payloads.
#include <gtest/gtest.h>

#include <random>

#include "OrlixUsbQVTestStreams.h"

namespace qv::test {
namespace {

// A 64-byte point packet whose packet index tells the packets apart.
TBytes Point(uint16_t index) {
    TStart18 s;
    s.index = index;
    return Start18(s);
}

std::vector<uint16_t> PacketIndexes(const TRecordingSensor& sensor) {
    std::vector<uint16_t> indexes;
    for (const auto& p : sensor.Packets) indexes.push_back(p.wPacketIndex);
    return indexes;
}

// A picture of 80 x 80 in a 64-byte start payload and continuations of 63 bytes.
TBytes PictureFrames(uint16_t packetIndex, const TBytes& pixels) {
    TStart18 s;
    s.id = 3;
    s.index = packetIndex;
    s.total = static_cast<uint16_t>(64 + pixels.size());
    TBytes stream = Frame(Start18(s));
    for (size_t i = 0, n = 1; i < pixels.size(); i += 63, ++n) {
        const TBytes part(pixels.begin() + i, pixels.begin() + std::min(pixels.size(), i + 63));
        const TBytes frame = Frame(Continuation(static_cast<uint8_t>(n), part));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

TEST(OrlixUsbQVStream, FrameSplitAnywhereIsDeliveredOnceWhole) {
    const TBytes frame = Frame(Point(7));
    for (size_t split = 1; split < frame.size(); ++split) {
        TRecordingSensor sensor;
        sensor.Read(TBytes(frame.begin(), frame.begin() + split));
        EXPECT_TRUE(sensor.Packets.empty()) << "split at " << split;
        sensor.Read(TBytes(frame.begin() + split, frame.end()));
        EXPECT_EQ(PacketIndexes(sensor), std::vector<uint16_t>{7}) << "split at " << split;
    }
}

TEST(OrlixUsbQVStream, TwoFramesInOneReadInStreamOrder) {
    TRecordingSensor sensor;
    sensor.Read(Concat({Frame(Point(1)), Frame(Point(2))}));
    EXPECT_EQ(PacketIndexes(sensor), (std::vector<uint16_t>{1, 2}));
    EXPECT_EQ(sensor.Kinds(), "pqpq");
}

TEST(OrlixUsbQVStream, LostMarkerDiscardsTheReadAndTheStreamResumesWithTheNextFrame) {
    TRecordingSensor sensor;
    TBytes bad = Frame(Point(1));
    bad[0] = 0x44;
    sensor.Read(Concat({bad, Frame(Point(2))}));
    EXPECT_TRUE(sensor.Packets.empty());
    sensor.Read(Frame(Point(3)));
    EXPECT_EQ(PacketIndexes(sensor), std::vector<uint16_t>{3});
}

TEST(OrlixUsbQVStream, FewerThanFiveBytesWaitEvenWithoutMarker) {
    TRecordingSensor sensor;
    const TBytes frame = Frame(Point(4));
    sensor.Read({0x88, 0x40});
    sensor.Read(TBytes(frame.begin() + 2, frame.end()));
    EXPECT_EQ(PacketIndexes(sensor), std::vector<uint16_t>{4});
}

TEST(OrlixUsbQVStream, HeaderAloneWaitsForItsPayload) {
    TRecordingSensor sensor;
    const TBytes frame = Frame(Point(5));
    sensor.Read(TBytes(frame.begin(), frame.begin() + 5));
    sensor.Read(TBytes(frame.begin() + 5, frame.end()));
    EXPECT_EQ(PacketIndexes(sensor), std::vector<uint16_t>{5});
}

TEST(OrlixUsbQVStream, EmptyFrameIsSkippedWithoutPayload) {
    TRecordingSensor sensor;
    sensor.Read(Concat({Frame({}), Frame(Point(1)), Frame({})}));
    sensor.Read(Concat({Frame({}), Frame(Point(2))}));
    EXPECT_EQ(PacketIndexes(sensor), (std::vector<uint16_t>{1, 2}));
}

TEST(OrlixUsbQVStream, FrameThatCanNeverFitIsDroppedAtOnce) {
    struct TCase {
        uint32_t length;
        bool dropped;
    };
    // 10234 + 5 = 10239 bytes still fit the FIFO; one more cannot. Lengths near 2^32 must not wrap.
    for (const TCase c : {TCase{10234, false}, TCase{10235, true}, TCase{0xFFFFFFFB, true}, TCase{0xFFFFFFFF, true}}) {
        TRecordingSensor sensor;
        TBytes header{0x88};
        PutLE(header, 1, c.length, 4);
        sensor.Read(header);
        sensor.Read(Frame(Point(9)));
        // A dropped header leaves the FIFO empty, so the next frame is read; a waiting one swallows it.
        EXPECT_EQ(sensor.Packets.size(), c.dropped ? 1u : 0u) << c.length;
    }
}

TEST(OrlixUsbQVStream, LargestFrameArrivesWholeFromEveryStartingPoint) {
    TStart18 large;
    large.index = 77;
    large.size = 10234;  // with its header, 10239 bytes: as much as the FIFO holds
    for (size_t lead : {size_t{0}, size_t{69}, size_t{5000}, size_t{10239}}) {
        TRecordingSensor sensor;
        TBytes stream;
        while (stream.size() < lead) stream = Concat({stream, Frame(Point(1))});
        stream = Concat({stream, Frame(Start18(large)), Frame(Point(2))});
        sensor.ReadInPieces(stream, 10240);
        ASSERT_GE(sensor.Packets.size(), 2u) << lead;
        EXPECT_EQ(sensor.Packets[sensor.Packets.size() - 2].wPacketIndex, 77) << lead;
        EXPECT_EQ(sensor.Packets.back().wPacketIndex, 2) << lead;
    }
}

// A full read arriving while a partial frame waits must not overwrite it.
TEST(OrlixUsbQVStream, FullReadWhilePartialFrameWaitsLosesNothing) {
    TBytes stream;
    for (uint16_t i = 1; i <= 400; ++i) stream = Concat({stream, Frame(Point(i))});
    TRecordingSensor sensor;
    sensor.Read(TBytes(stream.begin(), stream.begin() + 30));  // a partial frame waits
    for (size_t offset = 30; offset < stream.size(); offset += 10240)
        sensor.Read(TBytes(stream.begin() + offset, stream.begin() + std::min(stream.size(), offset + 10240)));
    ASSERT_EQ(sensor.Packets.size(), 400u);
    for (uint16_t i = 0; i < 400; ++i) EXPECT_EQ(sensor.Packets[i].wPacketIndex, i + 1);
}

// Whatever the read size, a well-formed stream yields the same events as its payloads handed on one by one.
TEST(OrlixUsbQVStream, AnyReadSizeGivesTheSameEventsAsWholePayloads) {
    std::vector<TBytes> payloads;
    for (uint16_t i = 0; i < 6; ++i) {
        payloads.push_back(Point(static_cast<uint16_t>(100 + i)));
        TStart18 s;
        s.id = 3;
        s.index = i;
        s.total = 64 + 6400;
        payloads.push_back(Start18(s));
        const TBytes pixels = Ramp(6400, static_cast<uint8_t>(i));
        for (size_t k = 0, n = 1; k < pixels.size(); k += 63, ++n)
            payloads.push_back(Continuation(static_cast<uint8_t>(n), TBytes(pixels.begin() + k,
                                                                             pixels.begin() + std::min<size_t>(6400, k + 63))));
    }
    TRecordingSensor reference;
    TBytes stream;
    for (const TBytes& p : payloads) {
        reference.Payload(p);
        stream = Concat({stream, Frame(p)});
    }
    ASSERT_EQ(reference.Images.size(), 6u);
    std::mt19937 random(42);
    for (size_t readSize : {size_t{1}, size_t{4}, size_t{5}, size_t{63}, size_t{69}, size_t{512}, size_t{10239},
                            size_t{10240}, size_t{50000}}) {
        TRecordingSensor sensor;
        sensor.ReadInPieces(stream, readSize);
        EXPECT_EQ(sensor.Kinds(), reference.Kinds()) << readSize;
        ASSERT_EQ(sensor.Images.size(), reference.Images.size()) << readSize;
        for (size_t i = 0; i < sensor.Images.size(); ++i) EXPECT_EQ(sensor.Images[i].pixels, reference.Images[i].pixels);
    }
    TRecordingSensor sensor;  // and reads of random sizes
    for (size_t offset = 0; offset < stream.size();) {
        const size_t n = std::min(stream.size() - offset, size_t{1} + random() % 12000);
        sensor.Read(TBytes(stream.begin() + offset, stream.begin() + offset + n));
        offset += n;
    }
    EXPECT_EQ(sensor.Kinds(), reference.Kinds());
}

// After a lost step the rest of that read is dropped whatever the read size, so the next read that begins
// with a frame is decoded whole; none of the dropped read's bytes may wait in front of it.
TEST(OrlixUsbQVStream, LostStepDropsTheRestOfTheReadForEveryReadSize) {
    TBytes frames;
    for (uint16_t i = 1; frames.size() < 30000; ++i) frames = Concat({frames, Frame(Point(i))});
    const TBytes next = Concat({Frame(Point(900)), Frame(Point(901))});
    struct TCase {
        const char* name;
        TBytes waiting;  // bytes left in the FIFO by an earlier read
        TBytes read;     // the read that fails the marker test
        std::vector<uint16_t> delivered;
    };
    TBytes badInMiddle(frames.begin(), frames.begin() + 69 * 3);
    badInMiddle.insert(badInMiddle.end(), 27, 0x12);  // so that the FIFO's second piece begins at a frame
    badInMiddle.insert(badInMiddle.end(), frames.begin() + 69 * 3, frames.begin() + 15000);
    const TCase cases[] = {
        {"queued garbage, full read", {0x12, 0x34, 0x56}, TBytes(frames.begin(), frames.begin() + 10240), {}},
        {"queued garbage, one byte", {0x12}, TBytes(frames.begin(), frames.begin() + 10240), {}},
        {"queued garbage, read beyond the FIFO", {0x12, 0x34}, TBytes(frames.begin(), frames.begin() + 25000), {}},
        {"queued garbage, small read", {0x12, 0x34}, TBytes(frames.begin(), frames.begin() + 100), {}},
        {"lost step inside a long read", {}, badInMiddle, {1, 2, 3}},
    };
    for (const TCase& c : cases) {
        TRecordingSensor sensor;
        if (!c.waiting.empty()) sensor.Read(c.waiting);
        sensor.Read(c.read);
        sensor.Read(next);
        std::vector<uint16_t> expected = c.delivered;
        expected.push_back(900);
        expected.push_back(901);
        EXPECT_EQ(PacketIndexes(sensor), expected) << c.name;
    }
}

// A subclass that overrides DoData, calling this class's, and keeps every payload it is handed.
class TPayloadKeeper : public TOrlixUsbQVSensor {
public:
    using TOrlixUsbQVSensor::TOrlixUsbQVSensor;
    void DoData(const uint8_t* ABuffer, uint32_t ASize) override {
        Seen.emplace_back(ABuffer, ABuffer + ASize);
        TOrlixUsbQVSensor::DoData(ABuffer, ASize);
    }
    std::vector<TBytes> Seen;

protected:
    bool KeepsOwnDoData() const override { return false; }
};

// The start payload and continuations of a picture (id 3, or 6 with the full-frame size and 16-bit
// indexes), `chunk` picture bytes per continuation.
std::vector<TBytes> PicturePayloads(uint8_t id, uint16_t packetIndex, size_t chunk, uint8_t width = 80,
                                    uint8_t height = 80) {
    TStart18 s;
    s.id = id;
    s.index = packetIndex;
    s.width = width;
    s.height = height;
    const size_t size = id == 6 ? 480 * 472 : size_t{width} * height;
    s.total = static_cast<uint16_t>(64 + size);
    std::vector<TBytes> payloads{Start18(s)};
    const TBytes pixels = Ramp(size, static_cast<uint8_t>(packetIndex));
    for (size_t k = 0, n = 1; k < size; k += chunk, ++n) {
        const TBytes part(pixels.begin() + k, pixels.begin() + std::min(size, k + chunk));
        payloads.push_back(id == 6 ? FullFrameContinuation(static_cast<uint16_t>(n), part)
                                   : Continuation(static_cast<uint8_t>(n), part));
    }
    return payloads;
}

// What a sensor made of the stream, in a form two sensors can be compared by.
struct TOutcome {
    std::string kinds;
    std::vector<uint16_t> packets;
    std::vector<uint32_t> pointCounters;
    std::vector<TBytes> pictures;
    std::vector<uint32_t> collected;
    bool operator==(const TOutcome&) const = default;
};

TOutcome OutcomeOf(const TRecordingSensor& sensor) {
    TOutcome o{sensor.Kinds(), PacketIndexes(sensor), {}, {}, {}};
    for (const auto& q : sensor.Points) o.pointCounters.push_back(q.dwSampleCounter);
    for (const auto& image : sensor.Images) {
        o.pictures.push_back(image.pixels);
        o.collected.push_back(image.packet.dwExtraDataSize);
    }
    return o;
}

// Frames are taken from a read faster when nothing overrides DoData. Whatever the payloads, a subclass
// that overrides it must still be handed every one of them, and both must make of a read exactly what
// the payloads make handed on one by one.
TEST(OrlixUsbQVStream, SubclassOverridingDoDataSeesEveryPayloadAndTheSameEvents) {
    const auto picture = [](uint16_t index, size_t chunk = 63) { return PicturePayloads(3, index, chunk); };
    const auto join = [](std::initializer_list<std::vector<TBytes>> parts) {
        std::vector<TBytes> all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    std::vector<TBytes> interrupted = picture(2);
    interrupted.insert(interrupted.begin() + 40, Point(9));
    std::vector<TBytes> swapped = picture(3);
    std::swap(swapped[20], swapped[21]);
    std::vector<TBytes> uneven = picture(4);
    uneven[30].resize(11);                                                    // a short continuation
    uneven.back().insert(uneven.back().end(), 20, 0xEE);                      // surplus bytes at the end
    std::vector<TBytes> oddPayloads = picture(5);
    oddPayloads.insert(oddPayloads.begin() + 50, {TBytes{}, TBytes{0x00}});   // nothing, a start mark alone
    oddPayloads.insert(oddPayloads.begin() + 10, TBytes{10});                 // only its index: adds nothing
    for (size_t i = 11; i < oddPayloads.size(); ++i)
        if (!oddPayloads[i].empty() && oddPayloads[i][0] != 0) ++oddPayloads[i][0];
    std::vector<TBytes> many = picture(6, 24);
    many.insert(many.begin() + 136, TBytes{});  // the next frame's marker, 0x88, is the index expected here
    std::vector<TBytes> badMark = PicturePayloads(6, 7, 63);
    badMark[200][0] = 0x02;  // the right 16-bit index behind a wrong mark
    const std::vector<TBytes> exact = PicturePayloads(3, 1, 63, 84, 21);  // 28 continuations of 63 bytes
    std::vector<TBytes> oneTooMany = exact;
    oneTooMany.push_back(Continuation(29, Ramp(63)));  // the picture is complete already
    struct TCase {
        const char* name;
        std::vector<TBytes> payloads;
        size_t lostStepAt = SIZE_MAX;  // this payload's frame comes after a lost step, in a single read:
        bool strayByte = false;        // a stray byte in front of it, else its marker is wrong
    };
    const size_t none = SIZE_MAX;
    const TCase cases[] = {
        {"pictures between points", join({{Point(1)}, picture(1), {Point(2), Point(3)}, picture(4)}), none},
        {"a picture interrupted by a point", interrupted, none},
        {"continuations out of sequence", swapped, none},
        {"short and oversized continuations", uneven, none},
        {"empty payloads and one of only its index", oddPayloads, none},
        {"a full-frame picture", join({PicturePayloads(6, 7, 63), {Point(8)}}), none},
        {"a full-frame continuation with a wrong mark", badMark, none},
        {"a picture of full continuations only", exact, none},
        {"a picture of full continuations and one too many", join({oneTooMany, {Point(2)}}), none},
        {"more than 255 continuations, an empty frame among them", join({many, {Point(7)}}), none},
        {"a stray byte inside a picture", join({picture(1), {Point(2)}}), 60, true},
        {"a wrong marker inside a picture", join({picture(1), {Point(2)}}), 60, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t delivered = std::min(c.lostStepAt, c.payloads.size());
        TRecordingSensor reference;
        std::vector<TBytes> expectedSeen;
        for (size_t i = 0; i < delivered; ++i) {
            reference.Payload(c.payloads[i]);
            if (!c.payloads[i].empty()) expectedSeen.push_back(c.payloads[i]);  // an empty frame is skipped
        }
        const TOutcome beforeLast = OutcomeOf(reference);
        const TBytes last = Point(99);  // in a read of its own: delivers what a lost step left collected
        reference.Payload(last);
        expectedSeen.push_back(last);
        ASSERT_FALSE(reference.Images.empty());
        TBytes stream;
        for (size_t i = 0; i < c.payloads.size(); ++i) {
            TBytes frame = Frame(c.payloads[i]);
            if (i == c.lostStepAt && c.strayByte) frame.insert(frame.begin(), 0x12);
            if (i == c.lostStepAt && !c.strayByte) frame[0] = 0x44;
            stream = Concat({stream, frame});
        }
        const std::vector<size_t> readSizes =
            c.lostStepAt == none ? std::vector<size_t>{69, 1000, 10240, stream.size()} : std::vector<size_t>{stream.size()};
        for (const size_t readSize : readSizes) {
            SCOPED_TRACE(readSize);
            TRecordingSensor base;
            base.ReadInPieces(stream, readSize);
            EXPECT_EQ(OutcomeOf(base), beforeLast);
            base.Read(Frame(last));
            auto owned = TComponent::Make<TPayloadKeeper>("keeper");
            TPayloadKeeper& keeper = *owned;
            TRecordingSensor sub(TOwned<TOrlixUsbQVSensor>(owned.release()));
            sub.ReadInPieces(stream, readSize);
            EXPECT_EQ(OutcomeOf(sub), beforeLast);
            sub.Read(Frame(last));
            EXPECT_EQ(keeper.Seen, expectedSeen);
            EXPECT_EQ(OutcomeOf(base), OutcomeOf(reference));
            EXPECT_EQ(OutcomeOf(sub), OutcomeOf(reference));
        }
    }
}

// --- Payload assembly ---

TEST(OrlixUsbQVAssembly, SurplusOfTheLastContinuationIsDropped) {
    TRecordingSensor sensor;
    TStart18 s;
    s.id = 3;
    s.total = 164;
    s.width = 10;
    s.height = 10;
    sensor.Payload(Start18(s));
    EXPECT_EQ(sensor->DataStage(), 2);
    sensor.Payload(Continuation(1, Ramp(63)));
    sensor.Payload(Continuation(2, Ramp(63, 63)));
    ASSERT_EQ(sensor.Images.size(), 1u);
    EXPECT_EQ(sensor.Images[0].packet.dwExtraDataSize, 100u);
    EXPECT_EQ(sensor.Images[0].pixels, Ramp(100));
    EXPECT_EQ(sensor->DataStage(), 1);
    EXPECT_EQ(sensor.Kinds(), "pqi");
}

TEST(OrlixUsbQVAssembly, OutOfSequenceKeepsTheBlockForTheNextStartPayload) {
    TRecordingSensor sensor;
    TStart18 s;
    s.id = 3;
    s.total = 164;
    s.width = 10;
    s.height = 10;
    s.index = 1;
    sensor.Payload(Start18(s));
    sensor.Payload(Continuation(1, Ramp(63, 1)));
    sensor.Payload(Continuation(3, Ramp(63)));
    EXPECT_EQ(sensor->DataStage(), 1);
    EXPECT_TRUE(sensor.Images.empty());
    sensor.Payload(Continuation(2, Ramp(63)));  // too late: the assembly was abandoned
    EXPECT_TRUE(sensor.Images.empty());
    sensor.Payload(Point(2));
    ASSERT_EQ(sensor.Images.size(), 1u);
    const auto& image = sensor.Images[0];
    EXPECT_EQ(image.packet.wPacketIndex, 1);  // under the header it belongs to
    EXPECT_EQ(image.packet.dwExtraDataSize, 63u);
    TBytes expected = Ramp(63, 1);
    expected.resize(100, 0);  // what never arrived is black
    EXPECT_EQ(image.pixels, expected);
    EXPECT_EQ(sensor.Kinds(), "pqipq");
}

TEST(OrlixUsbQVAssembly, FullFramePictureUsesSixteenBitIndexes) {
    TRecordingSensor sensor;
    TStart18 s;
    s.id = 6;
    s.total = 0x7512;  // low 16 bits of 64 + 226514 - the sensor fills what the header lacks
    sensor.Payload(Start18(s));
    ASSERT_EQ(sensor.Packets.size(), 1u);
    EXPECT_EQ(sensor.Packets[0].dwPacketSize, 0x37512u);
    EXPECT_EQ(sensor.Packets[0].wImageWidth, 480);
    EXPECT_EQ(sensor.Packets[0].wImageHeight, 472);
    EXPECT_EQ(sensor->CurrentDataSize(), 0x37512u - 64);
    sensor.Payload(FullFrameContinuation(1, Ramp(1000)));
    sensor.Payload(Continuation(2, Ramp(10)));  // byte 0 must be 0x01: out of sequence
    EXPECT_EQ(sensor->DataStage(), 1);
    sensor.Payload(Point(9));
    ASSERT_EQ(sensor.Images.size(), 1u);
    EXPECT_EQ(sensor.Images[0].width, 480);
    EXPECT_EQ(sensor.Images[0].height, 472);
    EXPECT_EQ(sensor.Images[0].packet.dwExtraDataSize, 1000u);
    EXPECT_EQ(TBytes(sensor.Images[0].pixels.begin(), sensor.Images[0].pixels.begin() + 1000), Ramp(1000));
}

TEST(OrlixUsbQVAssembly, FullFrameCompletesAcrossManyContinuations) {
    TRecordingSensor sensor;
    TStart18 s;
    s.id = 6;
    s.total = static_cast<uint16_t>((64 + 480 * 472) & 0xFFFF);
    sensor.Payload(Start18(s));
    const TBytes pixels = Ramp(480 * 472, 7);
    uint16_t index = 1;
    for (size_t k = 0; k < pixels.size(); k += 1021, ++index)
        sensor.Payload(FullFrameContinuation(index, TBytes(pixels.begin() + k,
                                                           pixels.begin() + std::min(pixels.size(), k + 1021))));
    ASSERT_EQ(sensor.Images.size(), 1u);
    EXPECT_EQ(sensor.Images[0].pixels, pixels);
    EXPECT_GT(index, 222);  // indexes beyond 255 matched
}

TEST(OrlixUsbQVAssembly, ShortFullFrameContinuationIsOutOfSequence) {
    TRecordingSensor sensor;
    TStart18 s;
    s.id = 6;
    sensor.Payload(Start18(s));
    sensor.Payload({0x01, 0x01});
    EXPECT_EQ(sensor->DataStage(), 1);
}

TEST(OrlixUsbQVAssembly, PointPacketDeliversThePartialPictureFirst) {
    TRecordingSensor sensor;
    TStart18 s;
    s.id = 3;
    s.total = 164;
    s.width = 10;
    s.height = 10;
    sensor.Payload(Start18(s));
    sensor.Payload(Continuation(1, Ramp(63)));
    sensor.Payload(Point(5));
    EXPECT_EQ(sensor.Kinds(), "pqipq");
    EXPECT_EQ(sensor.Images[0].packet.dwExtraDataSize, 63u);
    EXPECT_EQ(sensor->DataStage(), 1);
    EXPECT_EQ(sensor->ExtraDataSize(), 0u);
}

TEST(OrlixUsbQVAssembly, DebugPacketsWriteOneLineEach) {
    struct TCase {
        TBytes payload;
        const char* line;
    };
    TBytes nmi(18, 0);
    nmi[1] = 0x82;
    nmi[10] = 0x01;
    PutLE(nmi, 14, 0x00AB, 2);
    PutLE(nmi, 16, 0x1000, 2);
    TBytes shortNmi(15, 0);  // bytes 15 to 17 missing: they read as 0
    shortNmi[1] = 0x83;
    shortNmi[10] = 0x02;
    shortNmi[14] = 0x34;
    const TCase cases[] = {
        {{0x00, 0x80, 0, 0}, "OrlixUsbQVSensor::ProceedStackErrorPacket"},
        {{0x00, 0x81, 0, 0}, "OrlixUsbQVSensor::ProceedMT9ErrorPacket"},
        {nmi, "OrlixUsbQVSensor::ProceedNMIInfoPacket - 0x1, UNIV=0xab, BERR=0x1000, SNIV=0xab"},
        {shortNmi, "OrlixUsbQVSensor::ProceedNMIInfoPacket - 0x2, UNIV=0x34, BERR=0x0, SNIV=0x34"},
        {{0x00, 0x82, 0, 0}, "OrlixUsbQVSensor::ProceedNMIInfoPacket - 0x0, UNIV=0x0, BERR=0x0, SNIV=0x0"},
    };
    for (const TCase& c : cases) {
        TRecordingSensor sensor;
        sensor.Payload(c.payload);
        EXPECT_EQ(sensor.DebugLines, std::vector<std::string>{c.line});
        EXPECT_EQ(sensor.Kinds(), "d");
    }
}

TEST(OrlixUsbQVAssembly, UnknownIdStillEndsTheAssembly) {
    TRecordingSensor sensor;
    TStart18 s;
    s.id = 3;
    s.total = 164;
    s.width = 10;
    s.height = 10;
    sensor.Payload(Start18(s));
    sensor.Payload(Continuation(1, Ramp(63)));
    sensor.Payload({0x00, 0x42, 0x00, 0x00, 0x00});
    EXPECT_EQ(sensor.Kinds(), "pqi");
    EXPECT_EQ(sensor->DataStage(), 1);
    sensor.Payload(Continuation(2, Ramp(63)));
    EXPECT_EQ(sensor.Kinds(), "pqi");
}

// A start payload too short for its header is ignored after ending the assembly; nothing is read past it.
TEST(OrlixUsbQVAssembly, ShortStartPayloadIsIgnored) {
    for (size_t size : {size_t{2}, size_t{3}, size_t{4}, size_t{54}}) {
        TRecordingSensor sensor;
        TStart18 s;
        s.id = 3;
        s.total = 164;
        s.width = 10;
        s.height = 10;
        sensor.Payload(Start18(s));
        sensor.Payload(Continuation(1, Ramp(63)));
        TStart18 shortStart;
        shortStart.id = 3;
        shortStart.total = 500;
        shortStart.size = size;
        sensor.Payload(Start18(shortStart));
        EXPECT_EQ(sensor.Kinds(), "pqi") << size;
        EXPECT_EQ(sensor->DataStage(), 1) << size;
        EXPECT_EQ(sensor->CurrentDataSize(), 0u) << size;
        sensor.Payload(Continuation(1, Ramp(63)));
        EXPECT_EQ(sensor.Kinds(), "pqi") << size;
    }
}

TEST(OrlixUsbQVAssembly, DeclaredTotalNotAboveTheStartPayloadExpectsNothing) {
    for (uint16_t total : {uint16_t{0}, uint16_t{63}, uint16_t{64}}) {
        TRecordingSensor sensor;
        TStart18 s;
        s.id = 5;
        s.total = total;
        sensor.Payload(Start18(s));
        EXPECT_EQ(sensor->DataStage(), 1) << total;
        EXPECT_EQ(sensor->CurrentDataSize(), 0u) << total;
    }
}

TEST(OrlixUsbQVAssembly, ContinuationsBeforeAnyStartAreIgnored) {
    TRecordingSensor sensor;
    sensor.Payload(Continuation(1, Ramp(63)));
    sensor.Payload({});
    EXPECT_EQ(sensor->DataStage(), 0);
    EXPECT_TRUE(sensor.Events.empty());
}

// A payload that carries no id (nothing at all, or a start mark alone), from a frame or a 0-byte
// transfer, leaves the picture in progress alone.
TEST(OrlixUsbQVAssembly, PayloadWithoutIdLeavesTheAssemblyAlone) {
    for (const TBytes& empty : {TBytes{}, TBytes{0x00}}) {
        TRecordingSensor sensor;
        TStart18 s;
        s.id = 3;
        s.total = 64 + 100;
        s.width = 10;
        s.height = 10;
        sensor.Payload(Start18(s));
        sensor.Payload(Continuation(1, Ramp(50)));
        sensor.Payload(empty);
        EXPECT_EQ(sensor->DataStage(), 2) << empty.size();
        sensor.Read(Frame(empty));
        sensor.Payload(Continuation(2, Ramp(50)));
        EXPECT_EQ(sensor.Kinds(), "pqi") << empty.size();
        ASSERT_EQ(sensor.Images.size(), 1u);
    }
}

TEST(OrlixUsbQVAssembly, UnknownProtocolCollectsButFiresNothing) {
    TRecordingSensor sensor(12);
    sensor.Read(PictureFrames(1, Ramp(6400)));
    sensor.Read(Frame(Point(2)));
    EXPECT_TRUE(sensor.Events.empty());
    EXPECT_EQ(sensor->Packet().bPacketId, 0);
}

TEST(OrlixUsbQVAssembly, PictureStreamReachesOnImage) {
    TRecordingSensor sensor;
    const TBytes pixels = Ramp(6400, 3);
    sensor.ReadInPieces(Concat({PictureFrames(1, pixels), Frame(Point(2)), PictureFrames(3, pixels)}), 10240);
    EXPECT_EQ(sensor.Kinds(), "pqipqpqi");
    ASSERT_EQ(sensor.Images.size(), 2u);
    EXPECT_EQ(sensor.Images[1].pixels, pixels);
    EXPECT_EQ(sensor.Images[1].packet.dwExtraDataSize, 6400u);
    EXPECT_EQ(sensor->Packet().pExtraData, nullptr);
    EXPECT_EQ(sensor->Packet().dwExtraDataSize, 0u);
}

}  // namespace
}  // namespace qv::test
