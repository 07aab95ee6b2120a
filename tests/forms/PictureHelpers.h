// SPDX-License-Identifier: Apache-2.0
#pragma once
// Pictures and reference painting shared by the form tests.

#include <cmath>
#include <cstdint>

#include "qvsensor/core/Bitmap.h"
#include "qvsensor/forms/Graphics.h"

namespace qv::test {

inline TPalette GreyRamp() {
    TPalette palette{};
    for (int i = 0; i < 256; ++i)
        palette[i] = TPaletteEntry{static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i), 0};
    return palette;
}

/// A picture whose every pixel differs from its neighbours: (x * 7 + y * 31) mod 256.
inline void FillPattern(TBitmap& bitmap, int32_t width, int32_t height, const TPalette& palette = GreyRamp()) {
    bitmap.SetSize(width, height);
    bitmap.Palette(palette);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) bitmap.ScanLine(y)[x] = static_cast<uint8_t>((x * 7 + y * 31) & 0xFF);
}

/// The source index a target pixel shows, computed independently of the painter: the source pixel under
/// the target pixel's centre.
inline int32_t ReferenceIndex(int32_t targetOffset, int32_t targetSize, int32_t sourceSize) {
    return static_cast<int32_t>(std::floor((targetOffset + 0.5) * sourceSize / targetSize));
}

}  // namespace qv::test
