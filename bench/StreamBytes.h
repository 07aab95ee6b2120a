// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The driver stream the stream-path benchmarks feed: 80 x 80 pictures (continuations of 63 data bytes)
/// with point packets between them, as protocol-18 frames behind the 0x88 marker, made once.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

using TBytes = std::vector<uint8_t>;

inline constexpr size_t kReadSize = 10240;
inline constexpr size_t kSide = 80;
inline constexpr size_t kStartSize = 64;
inline constexpr size_t kContinuationData = 63;
inline constexpr size_t kPictures = 256;
inline constexpr size_t kPointsPerPicture = 3;

inline void PutLE(TBytes& b, size_t offset, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) b[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void AppendFrame(TBytes& stream, const TBytes& payload) {
    const size_t at = stream.size();
    stream.resize(at + 5);
    stream[at] = 0x88;
    PutLE(stream, at + 1, payload.size(), 4);
    stream.insert(stream.end(), payload.begin(), payload.end());
}

/// A protocol-18 start payload: target found, sensor upright.
inline TBytes Start(uint8_t id, uint16_t total, uint16_t index) {
    TBytes b(kStartSize, 0);
    b[1] = id;
    PutLE(b, 2, total, 2);
    b[10] = kSide;
    b[11] = kSide;
    b[12] = 4;
    b[13] = 1;
    PutLE(b, 16, 0x43FA0000, 4);  // 500.0f
    PutLE(b, 20, 0x43700000, 4);  // 240.0f
    PutLE(b, 26, index, 2);
    PutLE(b, 34, 231, 4);
    PutLE(b, 42, 2048, 2);
    PutLE(b, 44, 1536, 2);
    PutLE(b, 46, 2048, 2);
    return b;
}

/// kPictures pictures, each followed by kPointsPerPicture point packets.
inline const TBytes& StreamBytes() {
    static const TBytes stream = [] {
        TBytes s;
        uint16_t index = 0;
        TBytes pixels(kSide * kSide);
        for (size_t picture = 0; picture < kPictures; ++picture) {
            for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 + picture);
            AppendFrame(s, Start(3, static_cast<uint16_t>(kStartSize + pixels.size()), ++index));
            for (size_t at = 0, n = 1; at < pixels.size(); at += kContinuationData, ++n) {
                TBytes continuation{static_cast<uint8_t>(n)};
                continuation.insert(continuation.end(), pixels.begin() + at,
                                    pixels.begin() + std::min(pixels.size(), at + kContinuationData));
                AppendFrame(s, continuation);
            }
            for (size_t p = 0; p < kPointsPerPicture; ++p) AppendFrame(s, Start(2, kStartSize, ++index));
        }
        return s;
    }();
    return stream;
}

}  // namespace bench
