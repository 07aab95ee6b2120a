// SPDX-License-Identifier: Apache-2.0
// Stream framing and packet dispatch of the QV sensor: driver frames through the FIFO, start payloads,
// continuations and the hand-off of collected picture bytes.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "qvsensor/core/DebugOutput.h"
#include "qvsensor/sensor/OrlixUsbQV.h"
#include "qvsensor/sensor/OrlixUsbQVWire.h"
#include "qvsensor/support/ByteFifo.h"

namespace qv {
namespace {

constexpr uint8_t kStartMark = 0x00;
constexpr uint32_t kStartHeaderSize = 4;  // mark, id, declared total
constexpr uint8_t kIdPoint = 0x02;
constexpr uint8_t kIdPicture = 0x03;
constexpr uint8_t kIdPicture5 = 0x05;
constexpr uint8_t kIdFullFrame = 0x06;
constexpr uint8_t kIdStackError = 0x80;
constexpr uint8_t kIdMT9Error = 0x81;
constexpr uint8_t kIdNMIInfo = 0x82;
constexpr uint8_t kIdNMIInfo2 = 0x83;
constexpr uint8_t kFullFrameMark = 0x01;  // byte 0 of every continuation of a full-frame picture
constexpr uint32_t kFullFrameIndexSize = 3;
constexpr uint32_t kIndexSize = 1;
constexpr uint32_t kContinuationData = 63;  // picture bytes of a full continuation payload
constexpr uint32_t kSysInfoOffset = 10;

bool IsPicture(uint8_t id) { return id == kIdPicture || id == kIdPicture5 || id == kIdFullFrame; }

// Copies the picture bytes of up to Frames full continuations (index and 63 bytes) that follow each other
// in Data, the first expected with index Index + 1, to To; stops in front of the first frame that is not
// such a continuation in sequence. Answers how many were copied. Where a frame begins never waits for the
// length read from the frame before it.
template <bool FullFrame>
uint32_t TakeFullContinuations(const uint8_t* Data, uint32_t Frames, int32_t Index, uint8_t* To) {
    constexpr uint32_t indexSize = FullFrame ? kFullFrameIndexSize : kIndexSize;
    constexpr uint32_t length = indexSize + kContinuationData;
    constexpr uint32_t stride = TOrlixUsbQVSensor::kFrameHeaderSize + length;
    uint32_t n = 0;
    for (; n < Frames; ++n) {
        const uint8_t* frame = Data + size_t{n} * stride;
        const uint8_t* payload = frame + TOrlixUsbQVSensor::kFrameHeaderSize;
        if (frame[0] != TOrlixUsbQVSensor::kFrameMarker || wire::U32(frame + 1) != length) break;
        const int32_t index = Index + 1 + static_cast<int32_t>(n);
        if constexpr (FullFrame) {
            if (payload[0] != kFullFrameMark || int32_t{wire::U16(payload + 1)} != index) break;
        } else {
            if (int32_t{payload[0]} != index) break;
        }
        std::memcpy(To + size_t{n} * kContinuationData, payload + indexSize, kContinuationData);
    }
    return n;
}

}  // namespace

// A read of the driver stream is any slice of a sequence of frames (marker, 32-bit length, payload). The
// buffer goes through the FIFO in pieces no larger than its free room, and whole frames are taken out
// after each piece, so unread bytes are never overwritten. Frames that lie whole in the buffer are handed
// on from there; only the unfinished frame at the end of a read is kept in the FIFO. A lost step drops the
// rest of the read, whatever piece it was found in, exactly as if the whole read had gone into the FIFO at
// once and been cleared: the stream resynchronises at the start of the next read.
void TOrlixUsbQVSensor::DataReceived(TDataBlock Buffer, int32_t Size) {
    if (!Buffer || Size <= 0) return;
    DataLent(std::span<const uint8_t>(Buffer.get(), static_cast<size_t>(Size)));
}

bool TOrlixUsbQVSensor::KeepsOwnDoData() const { return true; }

// The reader lends its buffer: frames are read where they lie.
void TOrlixUsbQVSensor::DataLent(std::span<const uint8_t> Data) {
    QV_ASSERT_DEVICE_THREAD();
    if (Data.empty() || !fFifo) return;
    // A subclass may override DoData and must see every payload (it says so with KeepsOwnDoData); this
    // class's own DoData can be called directly, and picture bytes copied in runs, only otherwise.
    const bool ownDoData = KeepsOwnDoData();
    const uint8_t* data = Data.data();
    auto left = static_cast<uint32_t>(Data.size());
    while (left > 0) {
        // A frame waiting in the FIFO always leaves room (frames that cannot fit are dropped at once).
        if (fFifo->Avail() <= 0) fFifo->Clear();
        const uint32_t piece = std::min(left, static_cast<uint32_t>(fFifo->Avail()));
        if (!TakeFrames(data, piece, ownDoData)) return;
        data += piece;
        left -= piece;
    }
}

// The bytes in line are those of the FIFO followed by Data[0, Size): the same as if the piece had been
// written into the FIFO, without copying the frames that lie whole in it. The answer is false when the rest
// of the read is to be dropped (the FIFO was cleared, or the sensor's stream state is gone). OwnDoData: the
// object is exactly this class, so its own DoData is called without the virtual dispatch.
bool TOrlixUsbQVSensor::TakeFrames(const uint8_t* Data, uint32_t Size, bool OwnDoData) {
    const uint32_t maxPayload = static_cast<uint32_t>(std::min(fFifo->Size(), kFifoSize) - 1) - kFrameHeaderSize;
    // A frame begun by an earlier read is finished first, through the FIFO.
    while (fFifo->Count() > 0) {
        const uint32_t queued = static_cast<uint32_t>(fFifo->Count());
        const uint32_t inLine = queued + Size;  // at most the FIFO's size
        if (inLine < kFrameHeaderSize) break;
        uint8_t header[kFrameHeaderSize];
        PeekFrameHeader(Data, header);
        const uint32_t length = wire::U32(header + 1);
        if (header[0] != kFrameMarker || length > maxPayload) {
            fFifo->Clear();  // lost step, or a frame that could never fit: start again with the next read
            return false;
        }
        if (length == 0) {
            ConsumeQueued(Data, Size, kFrameHeaderSize);
            continue;
        }
        if (inLine - kFrameHeaderSize < length) break;  // the rest comes with a later piece
        const uint32_t frame = kFrameHeaderSize + length;
        const uint32_t fromFifo = std::min(queued, frame);
        fFifo->Read(fFrameBuffer.get(), static_cast<int32_t>(fromFifo));
        std::memcpy(fFrameBuffer.get() + fromFifo, Data, frame - fromFifo);
        Data += frame - fromFifo;
        Size -= frame - fromFifo;
        HandOn(fFrameBuffer.get() + kFrameHeaderSize, length, OwnDoData);
        if (!fFifo) return false;
    }
    // The FIFO is empty: frames are taken straight from the buffer.
    if (fFifo->Count() == 0) {
        while (Size >= kFrameHeaderSize) {
            if (OwnDoData && fDataStage == 2) {
                const uint32_t taken = TakeContinuations(Data, Size, maxPayload);
                Data += taken;
                Size -= taken;
                if (Size < kFrameHeaderSize) break;
            }
            const uint32_t length = wire::U32(Data + 1);
            if (Data[0] != kFrameMarker || length > maxPayload) return false;  // the rest of the read is dropped
            if (Size - kFrameHeaderSize < length) break;
            const uint8_t* payload = Data + kFrameHeaderSize;
            Data += kFrameHeaderSize + length;
            Size -= kFrameHeaderSize + length;
            if (length > 0) HandOn(payload, length, OwnDoData);
            if (!fFifo) return false;
        }
    }
    if (Size > 0) fFifo->Write(Data, static_cast<int32_t>(Size));
    return true;
}

// The full continuations (index and 63 bytes) in front of Data that follow the picture being collected in
// sequence without completing it: their bytes are copied with the assembly state held in locals (a copy
// through a byte pointer could otherwise change any member, so each would be read again after every copy)
// and stored back at the end. Nothing else runs meanwhile. Stops in front of the first frame that is not
// such a continuation (short, the last of the picture, out of sequence, incomplete, malformed) and answers
// the bytes taken; the caller hands that frame on as usual.
uint32_t TOrlixUsbQVSensor::TakeContinuations(const uint8_t* Data, uint32_t Size, uint32_t MaxPayload) {
    const bool fullFrame = fPacket.bPacketId == kIdFullFrame;
    const uint32_t fullLength = (fullFrame ? kFullFrameIndexSize : kIndexSize) + kContinuationData;
    const uint32_t collected = fExtraDataSize;
    const uint32_t expected = fCurrentDataSize;
    const int32_t index = fDataBufferIndex;
    const int32_t lastIndex = fullFrame ? 0xFFFF : 0xFF;
    if (fullLength > MaxPayload || expected <= collected || index < 0 || index >= lastIndex) return 0;
    // As many as the buffer holds, the picture takes without being completed, and the index can count.
    const uint32_t frames = std::min({Size / (kFrameHeaderSize + fullLength),
                                      (expected - collected - 1) / kContinuationData,
                                      static_cast<uint32_t>(lastIndex - index)});
    uint8_t* const to = fAssembly + collected;
    const uint32_t full = fullFrame ? TakeFullContinuations<true>(Data, frames, index, to)
                                    : TakeFullContinuations<false>(Data, frames, index, to);
    fExtraDataSize = collected + full * kContinuationData;
    fDataBufferIndex = index + static_cast<int32_t>(full);
    return full * (kFrameHeaderSize + fullLength);
}

// One payload to DoData; this class's own when OwnDoData says nothing overrides it (inlined here).
void TOrlixUsbQVSensor::HandOn(const uint8_t* Payload, uint32_t Size, bool OwnDoData) {
    if (OwnDoData)
        TOrlixUsbQVSensor::DoData(Payload, Size);
    else
        DoData(Payload, Size);
}

void TOrlixUsbQVSensor::PeekFrameHeader(const uint8_t* Data, uint8_t* Header) const {
    const int32_t fromFifo = fFifo->Check(Header, static_cast<int32_t>(kFrameHeaderSize));
    std::memcpy(Header + fromFifo, Data, kFrameHeaderSize - static_cast<uint32_t>(fromFifo));
}

void TOrlixUsbQVSensor::ConsumeQueued(const uint8_t*& Data, uint32_t& Size, uint32_t nCount) {
    const uint32_t fromFifo = std::min(static_cast<uint32_t>(fFifo->Count()), nCount);
    fFifo->Skip(static_cast<int32_t>(fromFifo));
    Data += nCount - fromFifo;
    Size -= nCount - fromFifo;
}

// A payload with nothing in it, or a start mark without its id, carries no packet and leaves the assembly
// alone (a 0-byte transfer must not cut the picture in progress).
void TOrlixUsbQVSensor::DoData(const uint8_t* ABuffer, uint32_t ASize) {
    if (ASize == 0) return;
    if (ABuffer[0] != kStartMark) {
        if (fDataStage == 2) ContinuationPayload(ABuffer, ASize);  // the common case: picture bytes
    } else if (ASize > 1) {
        StartPayload(ABuffer, ASize);
    }
}

// A start payload ends the assembly in progress (a partly collected picture is still delivered, under the
// header it belongs to), then the packet is dispatched by its id.
void TOrlixUsbQVSensor::StartPayload(const uint8_t* ABuffer, uint32_t ASize) {
    fDataStage = 1;
    if (fExtraDataSize > 0) ProceedExtraData();
    ReleaseExtraData();
    fPacket.pExtraData = nullptr;
    fPacket.dwExtraDataSize = 0;
    fDataBufferIndex = 0;
    if (ASize < kStartHeaderSize) return;  // not even an id and a total: nothing to dispatch
    switch (ABuffer[1]) {
        case kIdPoint:
            (this->*ProceedPacket)(ABuffer, ASize);
            break;
        case kIdPicture:
        case kIdPicture5:
            if ((this->*ProceedPacket)(ABuffer, ASize)) ExpectExtraData(int64_t{wire::U16(ABuffer + 2)} - ASize);
            break;
        case kIdFullFrame:
            // The handler has completed the 16-bit total to the full-frame size.
            if ((this->*ProceedPacket)(ABuffer, ASize)) ExpectExtraData(int64_t{fPacket.dwPacketSize} - ASize);
            break;
        case kIdStackError: ProceedStackErrorPacket(ABuffer, ASize); break;
        case kIdMT9Error: ProceedMT9ErrorPacket(ABuffer, ASize); break;
        case kIdNMIInfo:
        case kIdNMIInfo2: ProceedNMIInfoPacket(ABuffer, ASize); break;
        default: break;
    }
}

// The bytes are collected where the picture will be painted from when they fill its rows exactly
// (width times height, rows without padding): the finished picture is then the collected block itself.
void TOrlixUsbQVSensor::ExpectExtraData(int64_t ASize) {
    fAssembly = nullptr;
    fAssemblyInPicture = false;
    if (ASize <= 0) {
        fCurrentDataSize = 0;
        return;
    }
    const auto size = static_cast<uint32_t>(ASize);
    const size_t pixels = size_t{fPacket.wImageWidth} * fPacket.wImageHeight;
    if (IsPicture(fPacket.bPacketId) && pixels == size && size <= kMaxPictureBytes && fPacket.wImageWidth % 4 == 0) {
        try {
            fPicture.PixelFormat(TPixelFormat::pf8bit);
            fPicture.Reshape(fPacket.wImageWidth, fPacket.wImageHeight);
            fPicture.Palette(GreyPalette());
            if (fPicture.RowPitch() == fPacket.wImageWidth && fPicture.Bits() != nullptr) {
                fAssembly = fPicture.Bits();
                fAssemblyInPicture = true;
            }
        } catch (const std::bad_alloc&) {
            fPicture.SetSize(0, 0);  // collected in the block below instead
            qv::Log(TLogLevel::Debug, DevicePath() + ": no memory for a picture in place; collected beside it");
        }
    }
    if (!fAssemblyInPicture) {
        if (size > fExtraDataCapacity) {
            // Filled as continuations arrive; the rest is zeroed at the hand-off. Without memory the
            // picture is not collected.
            fExtraData.reset();
            fExtraDataCapacity = 0;
            fExtraData.reset(new (std::nothrow) uint8_t[size]);
            if (!fExtraData) {
                fCurrentDataSize = 0;
                return;
            }
            fExtraDataCapacity = size;
        }
        fAssembly = fExtraData.get();
    }
    fCurrentDataSize = size;
    fExtraDataSize = 0;
    fDataStage = 2;
}

// Continuations carry their index (1, 2, ... in byte 0; for a full-frame picture 16 bits behind the mark
// 0x01). One out of sequence abandons the assembly; what was collected waits for the next start payload.
void TOrlixUsbQVSensor::ContinuationPayload(const uint8_t* ABuffer, uint32_t ASize) {
    ++fDataBufferIndex;
    uint32_t indexSize = kIndexSize;
    bool inSequence = false;
    if (fPacket.bPacketId == kIdFullFrame) {
        indexSize = kFullFrameIndexSize;
        inSequence = ASize >= indexSize && ABuffer[0] == kFullFrameMark &&
                     int32_t{wire::U16(ABuffer + 1)} == fDataBufferIndex;
    } else {
        inSequence = ASize >= indexSize && int32_t{ABuffer[0]} == fDataBufferIndex;
    }
    if (!inSequence) {
        fDataStage = 1;
        return;
    }
    const uint32_t count = std::min(ASize - indexSize, fCurrentDataSize - fExtraDataSize);
    uint8_t* to = fAssembly + fExtraDataSize;
    if (count == kContinuationData)
        std::memcpy(to, ABuffer + indexSize, kContinuationData);  // a full payload: a copy of fixed size, inline
    else
        std::memcpy(to, ABuffer + indexSize, count);
    fExtraDataSize += count;
    if (fExtraDataSize == fCurrentDataSize) {
        ProceedExtraData();
        ReleaseExtraData();
        fDataStage = 1;
    }
}

// Lends the collected block to the image path. Bytes that never arrived read as 0.
void TOrlixUsbQVSensor::ProceedExtraData() {
    uint8_t* block = fAssembly;
    if (block == nullptr) return;
    std::memset(block + fExtraDataSize, 0, fCurrentDataSize - fExtraDataSize);
    fPacket.pExtraData = block;
    fPacket.dwExtraDataSize = fExtraDataSize;
    if (IsPicture(fPacket.bPacketId)) ProceedImagePacket(&fPacket, block, fCurrentDataSize);
    fPacket.pExtraData = nullptr;
    fPacket.dwExtraDataSize = 0;
}

// Ends the assembly; the storage is kept for the next picture.
void TOrlixUsbQVSensor::ReleaseExtraData() {
    fExtraDataSize = 0;
    fCurrentDataSize = 0;
    fAssembly = nullptr;
    fAssemblyInPicture = false;
}

void TOrlixUsbQVSensor::ProceedStackErrorPacket(const uint8_t*, uint32_t) {
    OutputDebugString("OrlixUsbQVSensor::ProceedStackErrorPacket");
}

void TOrlixUsbQVSensor::ProceedMT9ErrorPacket(const uint8_t*, uint32_t) {
    OutputDebugString("OrlixUsbQVSensor::ProceedMT9ErrorPacket");
}

// The payload carries the firmware's NMI record from byte 10; bytes the payload lacks read as 0.
void TOrlixUsbQVSensor::ProceedNMIInfoPacket(const uint8_t* ABuffer, uint32_t ASize) {
    uint8_t raw[TQVSysInfo::kWireSize] = {};
    if (ASize > kSysInfoOffset)
        std::memcpy(raw, ABuffer + kSysInfoOffset, std::min<uint32_t>(ASize - kSysInfoOffset, sizeof raw));
    const TQVSysInfo info = TQVSysInfo::ReadFrom(raw);
    char line[128];
    std::snprintf(line, sizeof line, "OrlixUsbQVSensor::ProceedNMIInfoPacket - 0x%x, UNIV=0x%x, BERR=0x%x, SNIV=0x%x",
                  unsigned{info.bNMIhappened}, unsigned{info.wSysUniv}, unsigned{info.wSysBerr},
                  unsigned{info.wSysSniv()});
    OutputDebugString(line);
}

}  // namespace qv
