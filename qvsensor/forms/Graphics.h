// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Painting of indexed pictures onto 32-bit pixel canvases: the rectangle type, the canvas interface a
/// form paints on, and the nearest-neighbour stretch shared by every canvas (memory or window).

#include <array>
#include <cstdint>
#include <vector>

#include "qvsensor/core/Bitmap.h"

namespace qv {

/// Colours of the window framework, as 0x00BBGGRR.
constexpr TColor clBlack = 0x00000000;
constexpr TColor clWhite = 0x00FFFFFF;
constexpr TColor clBtnFace = 0x00F0F0F0;
/// What a canvas answers for a position it does not have.
constexpr TColor clInvalid = 0xFFFFFFFF;

/// A rectangle of pixels: Left and Top inside, Right and Bottom just outside.
struct TRect {
    int32_t Left = 0;
    int32_t Top = 0;
    int32_t Right = 0;
    int32_t Bottom = 0;

    int32_t Width() const { return Right - Left; }
    int32_t Height() const { return Bottom - Top; }
    bool IsEmpty() const { return Right <= Left || Bottom <= Top; }
    friend bool operator==(const TRect&, const TRect&) = default;
};

inline TRect Rect(int32_t ALeft, int32_t ATop, int32_t ARight, int32_t ABottom) {
    return TRect{ALeft, ATop, ARight, ABottom};
}

/// An opaque picture of 0x00RRGGBB pixels, rows top first without padding, drawn 1:1 over a canvas (a
/// box of text over the live picture, a message in the window).
struct TRgbImage {
    int32_t Width = 0;
    int32_t Height = 0;
    std::vector<uint32_t> Pixels;

    bool IsEmpty() const { return Width <= 0 || Height <= 0; }
};

/// What a form paints on.
///
/// Thread contract: thread-bound to the thread that owns the window (the main thread).
class TCanvas {
public:
    virtual ~TCanvas() = default;

    /// Paints ABitmap stretched over ARect, nearest neighbour (each target pixel takes the source pixel
    /// under its centre), clipped to the canvas, and shows the result at once. A picture without
    /// pixels, or an empty rectangle, paints nothing. The canvas keeps no reference to the picture.
    virtual void StretchDraw(const TRect& ARect, const TBitmap& ABitmap) = 0;

    /// Paints AImage with its top left corner at (X, Y), clipped to the canvas, and shows it at once.
    virtual void Draw(int32_t X, int32_t Y, const TRgbImage& AImage) = 0;

    /// Fills ARect, clipped to the canvas, with AColor and shows it at once.
    virtual void FillRect(const TRect& ARect, TColor AColor) = 0;

    /// The painted colour at (X, Y) as 0x00BBGGRR; clInvalid outside the canvas.
    virtual TColor Pixels(int32_t X, int32_t Y) const = 0;

    /// Holds back showing: the paints made until the matching EndUpdate are painted at once (Pixels
    /// reads them) but shown together, as one change, when the outermost EndUpdate returns. Pairs nest.
    /// A canvas that shows nothing by itself ignores them.
    virtual void BeginUpdate() {}
    virtual void EndUpdate() {}
};

/// BeginUpdate for the life of the object, EndUpdate at its end.
class TCanvasUpdate {
public:
    explicit TCanvasUpdate(TCanvas& ACanvas) : fCanvas(ACanvas) { fCanvas.BeginUpdate(); }
    ~TCanvasUpdate() { fCanvas.EndUpdate(); }
    TCanvasUpdate(const TCanvasUpdate&) = delete;
    TCanvasUpdate& operator=(const TCanvasUpdate&) = delete;

private:
    TCanvas& fCanvas;
};

/// Where a 32-bit canvas paints: rows of 32-bit pixels, top row first.
struct TPixelTarget {
    uint8_t* Pixels = nullptr;
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t Pitch = 0;     ///< bytes from one row to the next
    uint32_t Format = 0;   ///< identifies how colours map to pixel values; a change rebuilds the lookup
};

/// The nearest-neighbour geometry of one stretch: for the visible part of the target rectangle, which
/// source column feeds each run of target columns and which source row each target row shows.
///
/// Computed once per geometry (picture size, target rectangle, canvas size) and reused for every
/// picture of the same geometry, so that painting a picture costs lookups and copies only.
class TStretchMap {
public:
    /// A run of target columns that all show one source column.
    struct TRun {
        int32_t SourceColumn;
        int32_t Count;
    };

    /// Makes the map current for painting a ASourceWidth x ASourceHeight picture over ATarget on a canvas
    /// of AClipWidth x AClipHeight. Answers false when nothing would be painted (a picture or rectangle
    /// without pixels, or a rectangle wholly outside the canvas).
    bool Prepare(const TRect& ATarget, int32_t ASourceWidth, int32_t ASourceHeight, int32_t AClipWidth,
                 int32_t AClipHeight);

    /// The part of the target rectangle inside the canvas (valid after Prepare answered true).
    const TRect& Visible() const { return fVisible; }
    /// Runs of visible target columns, left to right.
    const std::vector<TRun>& ColumnRuns() const { return fColumnRuns; }
    /// Source row of each visible target row, top to bottom.
    const std::vector<int32_t>& Rows() const { return fRows; }
    /// K when every run is K columns wide and the runs show consecutive source columns (a whole
    /// enlargement by K, unclipped at the sides), else 0.
    int32_t UniformRun() const { return fUniformRun; }

    /// Source index shown by target index i of a span of ATargetSize pixels over ASourceSize pixels:
    /// the source pixel under the target pixel's centre.
    static int32_t SourceIndex(int64_t i, int32_t ATargetSize, int32_t ASourceSize) {
        return static_cast<int32_t>(((2 * i + 1) * ASourceSize) / (2 * static_cast<int64_t>(ATargetSize)));
    }

private:
    struct TGeometry {
        TRect Target;
        int32_t SourceWidth = -1, SourceHeight = -1, ClipWidth = -1, ClipHeight = -1;
        friend bool operator==(const TGeometry&, const TGeometry&) = default;
    };

    TGeometry fGeometry;
    bool fPaints = false;
    TRect fVisible;
    std::vector<TRun> fColumnRuns;
    std::vector<int32_t> fRows;
    int32_t fUniformRun = 0;
};

/// Palette index to target pixel value.
using TPixelLookup = std::array<uint32_t, 256>;

/// Paints ABitmap into ATarget along AMap (prepared for this geometry) through ALookup. Each distinct
/// source row is expanded once; target rows that repeat it are copied.
void PaintStretched(const TBitmap& ABitmap, const TStretchMap& AMap, const TPixelLookup& ALookup,
                    const TPixelTarget& ATarget);

/// A canvas over 32-bit pixels that a subclass lends for the time of one paint: keeps the stretch map
/// and the palette lookup between pictures.
class TPixelCanvas : public TCanvas {
public:
    void StretchDraw(const TRect& ARect, const TBitmap& ABitmap) override;
    /// The image's pixels in the target's format are kept until the image or the format changes, so
    /// that an image drawn over every picture is converted once.
    void Draw(int32_t X, int32_t Y, const TRgbImage& AImage) override;
    void FillRect(const TRect& ARect, TColor AColor) override;

protected:
    /// The pixels to paint into; Pixels null when there is nothing to paint on now.
    virtual TPixelTarget BeginPaint() = 0;
    /// Shows what was painted in AArea (empty when nothing was painted) and returns the pixels.
    virtual void EndPaint(const TRect& AArea) = 0;
    /// The pixel value of a colour in the target's format.
    virtual uint32_t MapColor(uint8_t ARed, uint8_t AGreen, uint8_t ABlue) const = 0;

private:
    void UpdateLookup(const TPalette& APalette, uint32_t AFormat);

    TStretchMap fMap;
    TPixelLookup fLookup{};
    TPalette fLookupPalette{};
    uint32_t fLookupFormat = 0;
    bool fLookupValid = false;
    // The last image drawn, as given and as converted to fImageFormat.
    std::vector<uint32_t> fImageSource;
    std::vector<uint32_t> fImageConverted;
    uint32_t fImageFormat = 0;
};

/// A canvas in memory: 0x00RRGGBB pixels, filled with a background colour, readable pixel by pixel.
/// What a headless window paints on.
class TMemoryCanvas : public TPixelCanvas {
public:
    TMemoryCanvas(int32_t AWidth, int32_t AHeight, TColor ABackground = clBtnFace);

    TColor Pixels(int32_t X, int32_t Y) const override;
    int32_t Width() const { return fWidth; }
    int32_t Height() const { return fHeight; }
    /// How many paints have been shown (a paint that drew nothing does not count).
    int PaintCount() const { return fPaintCount; }
    /// The area of the last paint shown.
    const TRect& LastPaintArea() const { return fLastArea; }

protected:
    TPixelTarget BeginPaint() override;
    void EndPaint(const TRect& AArea) override;
    uint32_t MapColor(uint8_t ARed, uint8_t AGreen, uint8_t ABlue) const override;

private:
    int32_t fWidth;
    int32_t fHeight;
    std::vector<uint32_t> fPixels;
    int fPaintCount = 0;
    TRect fLastArea;
};

/// Converts between 0x00BBGGRR colours and 0x00RRGGBB pixel values.
inline uint32_t ColorToXrgb(TColor AColor) {
    return ((AColor & 0xFF) << 16) | (AColor & 0xFF00) | ((AColor >> 16) & 0xFF);
}
inline TColor XrgbToColor(uint32_t APixel) { return ColorToXrgb(APixel & 0xFFFFFF); }

}  // namespace qv
