// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The entry of the stream fuzz target, shared by the libFuzzer program and by the test that replays the
/// seed corpus. Header-only so that both link it without a library of its own.
///
/// Input layout. Byte 0: bit 7 set feeds the rest to TVendorRequest::FromStr; otherwise its value modulo 9
/// picks the protocol major (0, 1, 2, 10, 11, 16, 17, 18, 12). Byte 1: bit 0 picks the transport
/// (0: driver read stream, 1: WinUSB payloads, each behind a 16-bit little-endian length), bits 1-3 the
/// read size, bit 4 a fixed angle, bit 5 the filters off, bit 6 no event handlers. The rest is the stream.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "qvsensor/core/DebugOutput.h"
#include "qvsensor/sensor/OrlixUsbQV.h"
#include "qvsensor/sensor/VendorRequest.h"

namespace qv::fuzz {

inline constexpr uint16_t kProtocolMajors[] = {0, 1, 2, 10, 11, 16, 17, 18, 12};
inline constexpr int32_t kReadSizes[] = {1, 5, 64, 69, 1000, 4096, 10239, 10240};

/// Where the handlers' reads end up, so that they are not optimised away.
inline volatile uint64_t& SinkValue() {
    static volatile uint64_t value = 0;
    return value;
}

/// Checks that handlers see consistent records and bitmaps (the sanitizers catch reads out of bounds).
inline void AssignHandlers(TOrlixUsbQVSensor& sensor, uint64_t& sink) {
    sensor.OnPacket([&sink](TObject*, PQVDataPacket p) {
        if (p->pExtraData != nullptr || p->dwExtraDataSize != 0) std::abort();
        sink += p->wPacketIndex;
    });
    sensor.OnNewPoint([&sink](TObject*, PQueuedPoint q) { sink += q->dwCounter + (q->valid ? 1 : 0); });
    sensor.OnImage([&sink](TObject*, PQVDataPacket p, TBitmap* bitmap) {
        if (bitmap->Width() != p->wImageWidth || bitmap->Height() != p->wImageHeight) std::abort();
        if (p->dwExtraDataSize > 0) sink += p->pExtraData[p->dwExtraDataSize - 1];
        for (int32_t row = 0; bitmap->Width() > 0 && row < bitmap->Height(); ++row) {
            const uint8_t* line = bitmap->ScanLine(row);
            sink += line[0] + line[bitmap->RowPitch() - 1];
        }
        sink += bitmap->PixelRed(79, 79);
    });
}

inline void FeedSensor(const uint8_t* data, size_t size) {
    if (size < 2) return;
    const uint8_t mode = data[1];
    auto sensor = TComponent::Make<TOrlixUsbQVSensor>("fuzz");
    sensor->AssumeProtocolVersion(kProtocolMajors[data[0] % std::size(kProtocolMajors)]);
    if (mode & 0x10) sensor->FixAngle(0.25);
    if (mode & 0x20) {
        sensor->EnableXYFilter(false);
        sensor->EnableAngleFilter(false);
    }
    uint64_t sink = 0;
    if (!(mode & 0x40)) AssignHandlers(*sensor, sink);
    data += 2;
    size -= 2;
    if (mode & 0x01) {
        while (size >= 2) {
            const size_t length = std::min<size_t>(data[0] | data[1] << 8, size - 2);
            sensor->DoData(data + 2, static_cast<uint32_t>(length));
            data += 2 + length;
            size -= 2 + length;
        }
    } else {
        const size_t readSize = static_cast<size_t>(kReadSizes[(mode >> 1) & 7]);
        for (size_t offset = 0; offset < size; offset += readSize) {
            const size_t n = std::min(readSize, size - offset);
            TDataBlock block(new uint8_t[n]);
            std::memcpy(block.get(), data + offset, n);
            sensor->DataReceived(std::move(block), static_cast<int32_t>(n));
        }
    }
    SinkValue() = sink;
}

/// A refused text leaves the record exactly as it was.
inline void FeedVendorRequestText(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const uint8_t before[] = {1, 2, 3};
    TVendorRequest request(0x82, 0x1234, 0x5678, sizeof before, before);
    request.bDirection = 0x80;
    request.wWasRead = 3;
    if (request.FromStr(text)) {
        (void)request.InfoStr();
        (void)request.ToStr(0x11);
        return;
    }
    if (request.bDirection != 0x80 || request.bRequest != 0x82 || request.wValue != 0x1234 ||
        request.wIndex != 0x5678 || request.wLength != 3 || request.wWasRead != 3 || request.Buffer.size() != 3 ||
        std::memcmp(request.Buffer.data(), before, 3) != 0)
        std::abort();
}

/// One fuzz input; debug lines are swallowed.
inline int FuzzOneInput(const uint8_t* data, size_t size) {
    const TDebugCapture quiet([](std::string_view) {});
    if (size == 0) return 0;
    if (data[0] & 0x80)
        FeedVendorRequestText(data + 1, size - 1);
    else
        FeedSensor(data, size);
    return 0;
}

}  // namespace qv::fuzz
