// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/core/Bitmap.h"

#include <algorithm>
#include <cstring>

namespace qv {

void TBitmap::SetSize(int32_t AWidth, int32_t AHeight) {
    // Zeroing covers all fBytes, padding included, so padding bytes read as 0.
    Reshape(AWidth, AHeight);
    if (fBytes > 0) std::memset(fBits.get(), 0, fBytes);
}

void TBitmap::Reshape(int32_t AWidth, int32_t AHeight) {
    const int32_t width = std::max(AWidth, 0);
    const int32_t height = std::max(AHeight, 0);
    // Pitch in 64 bits first: a width near 2^31 must not wrap when rounded up.
    const int64_t pitch = (static_cast<int64_t>(width) + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
    const int64_t bytes = pitch * height;
    // The storage is dropped and the fields are zeroed before make_unique, so if the allocation
    // throws the bitmap is left empty. A zero-byte size releases the storage.
    if (bytes <= 0 || static_cast<uint64_t>(bytes) != fBytes) {
        fBits.reset();
        fWidth = fHeight = fPitch = 0;
        fBytes = 0;
        if (bytes > 0) fBits = std::make_unique<uint8_t[]>(static_cast<size_t>(bytes));
        fBytes = static_cast<size_t>(std::max<int64_t>(bytes, 0));
    }
    fWidth = width;
    fHeight = height;
    // The pitch is held in 32 bits, so it is capped at INT32_MAX.
    fPitch = static_cast<int32_t>(std::min<int64_t>(pitch, INT32_MAX));
}

TColor TBitmap::Pixels(int32_t X, int32_t Y) const {
    if (!Contains(X, Y)) return kOutsideColor;
    // The pixel's byte picks a palette entry. Red, green and blue land in bytes 0, 1 and 2 of the
    // colour.
    const TPaletteEntry& entry = fPalette[ScanLine(Y)[X]];
    return static_cast<TColor>(entry.peRed) | static_cast<TColor>(entry.peGreen) << 8 |
           static_cast<TColor>(entry.peBlue) << 16;
}

}  // namespace qv
