// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// TBitmap: an 8-bit indexed picture with a 256-entry palette and top-down rows, the picture type that
/// sensors hand to their image handlers and that windows paint.
///
/// Layout. Row 0 is the top row. Each row starts RowPitch() bytes after the previous one; the pitch is the
/// width rounded up to a multiple of 4 (the padding bytes read as 0), so a row can be handed to a texture
/// upload as it is. Pixel (x, y) is the byte at ScanLine(y)[x]; its colour is Palette()[that byte].
///
/// Cost. SetSize allocates only when the number of bytes changes; the palette is a plain 1 KB table held by value. Nothing else allocates.
///
/// Thread contract: thread-bound: a bitmap is used by one thread at a time. Copying is deleted (a picture
/// can be large); moving is allowed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qv {

/// One palette entry, in the order red, green, blue, flags.
struct TPaletteEntry {
    uint8_t peRed = 0;
    uint8_t peGreen = 0;
    uint8_t peBlue = 0;
    uint8_t peFlags = 0;

    friend bool operator==(const TPaletteEntry&, const TPaletteEntry&) = default;
};

/// A full palette of an 8-bit picture.
using TPalette = std::array<TPaletteEntry, 256>;

/// A colour as 0x00BBGGRR: red in the low byte.
using TColor = uint32_t;

/// Pixel formats a bitmap can hold. Only the indexed 8-bit format exists here.
enum class TPixelFormat : uint8_t { pf8bit };

class TBitmap {
public:
    /// Row pitches are multiples of this many bytes.
    static constexpr int32_t kRowAlignment = 4;
    /// What a position outside the picture reads as: white.
    static constexpr TColor kOutsideColor = 0x00FFFFFF;

    /// An empty picture (0 x 0) whose palette is all black.
    TBitmap() = default;
    TBitmap(const TBitmap&) = delete;
    TBitmap& operator=(const TBitmap&) = delete;
    TBitmap(TBitmap&&) noexcept = default;
    TBitmap& operator=(TBitmap&&) noexcept = default;
    ~TBitmap() = default;

    TPixelFormat PixelFormat() const { return TPixelFormat::pf8bit; }
    void PixelFormat(TPixelFormat) {}

    /// Gives the picture new dimensions; every pixel becomes index 0. Negative sizes count as 0. The
    /// storage is kept when the picture needs as many bytes as before.
    /// Throws std::bad_alloc when the storage cannot be had (the picture is then left empty).
    void SetSize(int32_t AWidth, int32_t AHeight);

    /// As SetSize, but the pixels are not cleared: where the storage is kept they hold the previous
    /// picture, where it is new they are black. For builders that write every byte of every row.
    void Reshape(int32_t AWidth, int32_t AHeight);

    int32_t Width() const { return fWidth; }
    int32_t Height() const { return fHeight; }
    /// Bytes from the start of one row to the start of the next.
    int32_t RowPitch() const { return fPitch; }
    /// The whole pixel storage, Height() rows of RowPitch() bytes; null for an empty picture.
    uint8_t* Bits() { return fBits.get(); }
    const uint8_t* Bits() const { return fBits.get(); }

    /// First pixel of row Row (0 = top). The caller keeps 0 <= Row < Height().
    uint8_t* ScanLine(int32_t Row) { return fBits.get() + static_cast<ptrdiff_t>(Row) * fPitch; }
    const uint8_t* ScanLine(int32_t Row) const { return fBits.get() + static_cast<ptrdiff_t>(Row) * fPitch; }

    const TPalette& Palette() const { return fPalette; }
    /// The bitmap keeps its own copy.
    void Palette(const TPalette& APalette) { fPalette = APalette; }

    /// True when (X, Y) lies inside the picture.
    bool Contains(int32_t X, int32_t Y) const { return X >= 0 && Y >= 0 && X < fWidth && Y < fHeight; }
    /// Palette index at (X, Y); 0 outside the picture.
    uint8_t PixelIndex(int32_t X, int32_t Y) const { return Contains(X, Y) ? ScanLine(Y)[X] : 0; }
    /// Colour at (X, Y) as 0x00BBGGRR; white (kOutsideColor) outside the picture.
    TColor Pixels(int32_t X, int32_t Y) const;
    /// Red component of the colour at (X, Y): the grey value of a grey picture; 255 outside the picture.
    uint8_t PixelRed(int32_t X, int32_t Y) const {
        return Contains(X, Y) ? fPalette[ScanLine(Y)[X]].peRed : uint8_t{255};
    }

private:
    std::unique_ptr<uint8_t[]> fBits;
    size_t fBytes = 0;  ///< size of fBits
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    int32_t fPitch = 0;
    TPalette fPalette{};
};

}  // namespace qv
