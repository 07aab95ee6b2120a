// SPDX-License-Identifier: Apache-2.0
#pragma once
// Builders of sensor payloads and driver frames, and a recorder of the sensor's events, for the tests of
// the QV sensor's data path. Layouts are written out here from the device's header tables, independently
// of the sensor's own parser.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "qvsensor/core/DebugOutput.h"
#include "qvsensor/sensor/OrlixUsbQV.h"

namespace qv::test {

using TBytes = std::vector<uint8_t>;

inline void PutLE(TBytes& b, size_t offset, uint64_t value, size_t width) {
    if (b.size() < offset + width) b.resize(offset + width);
    for (size_t i = 0; i < width; ++i) b[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}
inline void PutF32(TBytes& b, size_t offset, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    PutLE(b, offset, bits, 4);
}

/// A driver frame: marker 0x88, 32-bit length, payload.
inline TBytes Frame(const TBytes& payload) {
    TBytes f{0x88};
    PutLE(f, 1, payload.size(), 4);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

inline TBytes Concat(std::initializer_list<TBytes> parts) {
    TBytes all;
    for (const TBytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

/// What a protocol-18 start payload carries (the fields the tests vary).
struct TStart18 {
    uint8_t id = 2;
    uint16_t total = 64;
    uint16_t startX = 4, startY = 4;
    uint8_t width = 80, height = 80, rowBin = 4, found = 1;
    float x = 500, y = 240;
    uint16_t shutter = 100, index = 1;
    uint32_t timer = 1000;
    uint16_t shockValue = 0;
    uint32_t phase = 0;  // shock phase, or the temperature in tenths when piezo != 4
    uint16_t axisX = 2048, axisY = 1536, axisZ = 2048;
    uint8_t gain = 64, piezo = 0, vref = 3;
    size_t size = 64;  // payload length (zero-padded beyond the 55 header bytes)
};

inline TBytes Start18(const TStart18& s) {
    TBytes b(s.size, 0);
    b.resize(std::max<size_t>(s.size, 55));
    b[0] = 0;
    b[1] = s.id;
    PutLE(b, 2, s.total, 2);
    PutLE(b, 4, s.startX, 2);
    PutLE(b, 6, s.startY, 2);
    b[10] = s.width;
    b[11] = s.height;
    b[12] = s.rowBin;
    b[13] = s.found;
    PutF32(b, 16, s.x);
    PutF32(b, 20, s.y);
    PutLE(b, 24, s.shutter, 2);
    PutLE(b, 26, s.index, 2);
    PutLE(b, 28, s.timer, 4);
    PutLE(b, 32, s.shockValue, 2);
    PutLE(b, 34, s.phase, 4);
    PutLE(b, 42, s.axisX, 2);
    PutLE(b, 44, s.axisY, 2);
    PutLE(b, 46, s.axisZ, 2);
    b[52] = s.gain;
    b[53] = s.piezo;
    b[54] = s.vref;
    b.resize(s.size);
    return b;
}

/// A continuation: index byte, then data.
inline TBytes Continuation(uint8_t index, const TBytes& data) {
    TBytes b{index};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}
/// A continuation of a full-frame picture: 0x01, 16-bit index, data.
inline TBytes FullFrameContinuation(uint16_t index, const TBytes& data) {
    TBytes b{0x01, static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8)};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

inline TBytes Ramp(size_t n, uint8_t first = 0) {
    TBytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

/// A sensor with its events recorded in firing order.
class TRecordingSensor {
public:
    struct TImage {
        TQVDataPacket_V1 packet;
        int32_t width, height;
        TBytes pixels;  // width x height, top row first
    };
    struct TEvent {
        char kind;  // 'p' packet, 'q' point, 'i' image, 'd' debug
        size_t index;  // into the list of that kind
    };

    explicit TRecordingSensor(uint16_t protocol = 18)
        : TRecordingSensor(TComponent::Make<TOrlixUsbQVSensor>("test"), protocol) {}
    /// Records the events of the given sensor (a subclass, say).
    explicit TRecordingSensor(TOwned<TOrlixUsbQVSensor> sensor, uint16_t protocol = 18)
        : fSensor(std::move(sensor)),
          fCapture([this](std::string_view line) {
              DebugLines.emplace_back(line);
              Events.push_back({'d', DebugLines.size() - 1});
          }) {
        fSensor->AssumeProtocolVersion(protocol);
        fSensor->OnPacket([this](TObject* sender, PQVDataPacket p) {
            EXPECT_EQ(sender, fSensor.get());
            EXPECT_EQ(p->pExtraData, nullptr);
            Packets.push_back(*p);
            Events.push_back({'p', Packets.size() - 1});
        });
        fSensor->OnNewPoint([this](TObject*, PQueuedPoint q) {
            Points.push_back(*q);
            Events.push_back({'q', Points.size() - 1});
        });
        fSensor->OnImage([this](TObject*, PQVDataPacket p, TBitmap* bitmap) {
            TImage image{*p, bitmap->Width(), bitmap->Height(), {}};
            for (int32_t row = 0; row < bitmap->Height(); ++row)
                image.pixels.insert(image.pixels.end(), bitmap->ScanLine(row), bitmap->ScanLine(row) + bitmap->Width());
            Images.push_back(std::move(image));
            Events.push_back({'i', Images.size() - 1});
        });
    }

    TOrlixUsbQVSensor& operator*() { return *fSensor; }
    TOrlixUsbQVSensor* operator->() { return fSensor.get(); }

    /// Hands bytes to DataReceived as one read.
    void Read(const TBytes& bytes) {
        TDataBlock block(new uint8_t[bytes.size()]);
        std::memcpy(block.get(), bytes.data(), bytes.size());
        fSensor->DataReceived(std::move(block), static_cast<int32_t>(bytes.size()));
    }
    /// Hands bytes to DataReceived in reads of readSize bytes.
    void ReadInPieces(const TBytes& bytes, size_t readSize) {
        for (size_t offset = 0; offset < bytes.size(); offset += readSize)
            Read(TBytes(bytes.begin() + offset, bytes.begin() + std::min(bytes.size(), offset + readSize)));
    }
    void Payload(const TBytes& payload) { fSensor->DoData(payload.data(), static_cast<uint32_t>(payload.size())); }

    /// The kinds of the events so far, e.g. "pqi".
    std::string Kinds() const {
        std::string s;
        for (const TEvent& e : Events) s += e.kind;
        return s;
    }

    std::vector<TQVDataPacket_V1> Packets;
    std::vector<TQueuedPoint_V1> Points;
    std::vector<TImage> Images;
    std::vector<std::string> DebugLines;
    std::vector<TEvent> Events;

private:
    TOwned<TOrlixUsbQVSensor> fSensor;
    TDebugCapture fCapture;
};

}  // namespace qv::test
