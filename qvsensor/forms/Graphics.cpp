// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/forms/Graphics.h"

#include <algorithm>
#include <cstring>

namespace qv {

// ---- the stretch map

bool TStretchMap::Prepare(const TRect& ATarget, int32_t ASourceWidth, int32_t ASourceHeight, int32_t AClipWidth,
                          int32_t AClipHeight) {
    const TGeometry geometry{ATarget, ASourceWidth, ASourceHeight, AClipWidth, AClipHeight};
    // When the geometry matches the last call, the maps are reused and the cached fPaints is
    // returned, so repeated draws at the same size cost only this comparison.
    if (geometry == fGeometry) return fPaints;
    fGeometry = geometry;
    fColumnRuns.clear();
    fRows.clear();

    // The target is clipped to the canvas from 0 up to the clip size. For example, a target
    // spanning Left -10 to Right 50 on a 40-wide canvas leaves visible columns 0 to 40.
    fVisible = TRect{std::max(ATarget.Left, 0), std::max(ATarget.Top, 0), std::min(ATarget.Right, AClipWidth),
                     std::min(ATarget.Bottom, AClipHeight)};
    // An empty source, an empty target or a target wholly off the canvas paints nothing, and the
    // maps stay cleared.
    fPaints = ASourceWidth > 0 && ASourceHeight > 0 && !ATarget.IsEmpty() && !fVisible.IsEmpty();
    if (!fPaints) return false;

    const int32_t targetWidth = ATarget.Width();
    for (int32_t x = fVisible.Left; x < fVisible.Right; ++x) {
        // The offset is measured from the target's own left edge, not from 0, so clipping on the
        // left does not shift the image. It is computed in 64 bits so x minus Left cannot
        // overflow. Neighbouring columns on the same source column merge into one run: columns
        // mapping to 0,0,0,1,1,1 give runs {0,3} and {1,3}.
        int32_t column = SourceIndex(int64_t{x} - ATarget.Left, targetWidth, ASourceWidth);
        if (!fColumnRuns.empty() && fColumnRuns.back().SourceColumn == column)
            ++fColumnRuns.back().Count;
        else
            fColumnRuns.push_back(TRun{column, 1});
    }
    const int32_t targetHeight = ATarget.Height();
    // Each visible row gets its own entry with no merging; PaintStretched copies repeated rows
    // instead.
    for (int32_t y = fVisible.Top; y < fVisible.Bottom; ++y)
        fRows.push_back(SourceIndex(int64_t{y} - ATarget.Top, targetHeight, ASourceHeight));

    // fColumnRuns is not empty here, since fVisible is not empty. fUniformRun keeps the shared run
    // length only when every run has it and the source columns step by exactly one; otherwise it
    // becomes 0. For example, {0,3},{1,3},{2,3} gives 3, while {0,3},{1,2} or {0,3},{2,3} gives 0.
    fUniformRun = fColumnRuns.front().Count;
    for (size_t i = 1; i < fColumnRuns.size() && fUniformRun != 0; ++i)
        if (fColumnRuns[i].Count != fUniformRun || fColumnRuns[i].SourceColumn != fColumnRuns[i - 1].SourceColumn + 1)
            fUniformRun = 0;
    return true;
}

// ---- painting

namespace {

// Each run writes its looked-up colour Count times and moves target on by Count. The target row
// must therefore hold the sum of all counts, which is the visible width.
void ExpandRow(const uint8_t* source, const std::vector<TStretchMap::TRun>& runs, const TPixelLookup& lookup,
               uint32_t* target) {
    for (const auto& run : runs) {
        const uint32_t value = lookup[source[run.SourceColumn]];
        for (int32_t i = 0; i < run.Count; ++i) target[i] = value;
        target += run.Count;
    }
}

/// ExpandRow for runs of K columns each over consecutive source columns: the run's width known at
/// compile time makes each source pixel a few plain stores.
template <int32_t K>
void ExpandUniform(const uint8_t* source, size_t count, const TPixelLookup& lookup, uint32_t* target) {
    // source starts at the first run's column, and i walks consecutive source pixels, which is
    // exactly what the uniform condition in Prepare guarantees.
    for (size_t i = 0; i < count; ++i, target += K) {
        const uint32_t value = lookup[source[i]];
        for (int32_t j = 0; j < K; ++j) target[j] = value;
    }
}

using TExpand = void (*)(const uint8_t*, size_t, const TPixelLookup&, uint32_t*);

/// The specialised expansion for a uniform run width, or null.
TExpand UniformExpansion(int32_t K) {
    // A run width of 0, meaning the runs are not uniform, or any width above 8 gets null, and
    // PaintStretched then falls back to ExpandRow.
    switch (K) {
        case 1: return &ExpandUniform<1>;
        case 2: return &ExpandUniform<2>;
        case 3: return &ExpandUniform<3>;
        case 4: return &ExpandUniform<4>;
        case 5: return &ExpandUniform<5>;
        case 6: return &ExpandUniform<6>;
        case 7: return &ExpandUniform<7>;
        case 8: return &ExpandUniform<8>;
        default: return nullptr;
    }
}

}  // namespace

void PaintStretched(const TBitmap& ABitmap, const TStretchMap& AMap, const TPixelLookup& ALookup,
                    const TPixelTarget& ATarget) {
    const TRect& area = AMap.Visible();
    const size_t rowBytes = static_cast<size_t>(area.Width()) * sizeof(uint32_t);
    const auto& rows = AMap.Rows();
    const auto& runs = AMap.ColumnRuns();
    const TExpand uniform = UniformExpansion(AMap.UniformRun());
    // The uniform expansion indexes source from 0, so the scan line is offset by the first mapped
    // column.
    const int32_t firstColumn = runs.empty() ? 0 : runs.front().SourceColumn;
    // Rows of a 32-bit target start 4-byte aligned, so they are written as 32-bit pixels.
    uint8_t* previous = nullptr;
    for (size_t i = 0; i < rows.size(); ++i) {
        // A row's address is the visible area's top plus i, times Pitch bytes per row, plus 4
        // bytes per pixel. The ptrdiff_t casts keep these products out of 32-bit arithmetic.
        uint8_t* target = ATarget.Pixels + static_cast<ptrdiff_t>(area.Top + static_cast<int32_t>(i)) * ATarget.Pitch +
                          static_cast<ptrdiff_t>(area.Left) * 4;
        // A row whose source row matches the previous one is copied from the row just written
        // instead of being expanded again. For example, rows 0,0,1 expand source row 0 once, copy
        // it once, then expand source row 1.
        if (previous && rows[i] == rows[i - 1]) {
            std::memcpy(target, previous, rowBytes);
        } else if (uniform) {
            uniform(ABitmap.ScanLine(rows[i]) + firstColumn, runs.size(), ALookup, reinterpret_cast<uint32_t*>(target));
        } else {
            ExpandRow(ABitmap.ScanLine(rows[i]), runs, ALookup, reinterpret_cast<uint32_t*>(target));
        }
        previous = target;
    }
}

// ---- pixel canvas

void TPixelCanvas::StretchDraw(const TRect& ARect, const TBitmap& ABitmap) {
    // An empty bitmap or rectangle returns before BeginPaint, so no EndPaint follows.
    if (ABitmap.Width() <= 0 || ABitmap.Height() <= 0 || ARect.IsEmpty()) return;
    TPixelTarget target = BeginPaint();
    if (!target.Pixels) return;
    TRect painted;
    // When Prepare finds nothing visible, EndPaint still runs, with the default-constructed
    // rectangle.
    if (fMap.Prepare(ARect, ABitmap.Width(), ABitmap.Height(), target.Width, target.Height)) {
        // The lookup is rebuilt only when the palette or the pixel format has changed since the
        // last build.
        UpdateLookup(ABitmap.Palette(), target.Format);
        PaintStretched(ABitmap, fMap, fLookup, target);
        painted = fMap.Visible();
    }
    EndPaint(painted);
}

void TPixelCanvas::UpdateLookup(const TPalette& APalette, uint32_t AFormat) {
    if (fLookupValid && AFormat == fLookupFormat && APalette == fLookupPalette) return;
    for (size_t i = 0; i < APalette.size(); ++i)
        fLookup[i] = MapColor(APalette[i].peRed, APalette[i].peGreen, APalette[i].peBlue);
    fLookupPalette = APalette;
    fLookupFormat = AFormat;
    fLookupValid = true;
}

namespace {

/// The part of a W x H rectangle at (X, Y) that lies on a canvas of AWidth x AHeight.
TRect ClipToCanvas(int32_t X, int32_t Y, int32_t W, int32_t H, int32_t AWidth, int32_t AHeight) {
    // The right and bottom edges are computed in 64 bits so X + W cannot overflow, and the canvas
    // bound brings them back into 32-bit range. For example, X -5 with W 20 on a 10-wide canvas
    // gives columns 0 to 10.
    const int64_t right = std::min<int64_t>(int64_t{X} + W, AWidth);
    const int64_t bottom = std::min<int64_t>(int64_t{Y} + H, AHeight);
    return TRect{std::max(X, 0), std::max(Y, 0), static_cast<int32_t>(right), static_cast<int32_t>(bottom)};
}

uint32_t* PixelAt(const TPixelTarget& ATarget, int32_t X, int32_t Y) {
    return reinterpret_cast<uint32_t*>(ATarget.Pixels + static_cast<ptrdiff_t>(Y) * ATarget.Pitch +
                                       static_cast<ptrdiff_t>(X) * 4);
}

}  // namespace

void TPixelCanvas::Draw(int32_t X, int32_t Y, const TRgbImage& AImage) {
    // Negative sizes count as zero. An image whose Pixels hold fewer than Width times Height
    // entries draws nothing.
    const size_t count = static_cast<size_t>(std::max(AImage.Width, 0)) * static_cast<size_t>(std::max(AImage.Height, 0));
    if (count == 0 || AImage.Pixels.size() < count) return;
    TPixelTarget target = BeginPaint();
    if (!target.Pixels) return;
    const TRect area = ClipToCanvas(X, Y, AImage.Width, AImage.Height, target.Width, target.Height);
    // An image wholly off the canvas still closes BeginPaint with an EndPaint of an empty area.
    if (area.IsEmpty()) {
        EndPaint({});
        return;
    }
    // Converted pixels are cached and redone only when the format or the pixel contents change.
    // The size test comes first so std::equal never reads past either range. Bits 16 to 23, 8 to
    // 15 and 0 to 7 of each pixel are taken as red, green and blue.
    if (fImageFormat != target.Format || fImageSource.size() != count ||
        !std::equal(fImageSource.begin(), fImageSource.end(), AImage.Pixels.begin())) {
        fImageSource.assign(AImage.Pixels.begin(), AImage.Pixels.begin() + static_cast<ptrdiff_t>(count));
        fImageConverted.resize(count);
        fImageFormat = target.Format;
        for (size_t i = 0; i < count; ++i) {
            const uint32_t p = fImageSource[i];
            fImageConverted[i] = MapColor(static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p));
        }
    }
    const size_t rowBytes = static_cast<size_t>(area.Width()) * sizeof(uint32_t);
    for (int32_t y = area.Top; y < area.Bottom; ++y) {
        // The offset is counted from the image's own origin, so a partly off-canvas image starts
        // mid-row. For example, X -3, width 10 and y minus Y of 2 give 2*10+3 = 23.
        const size_t from = static_cast<size_t>(y - Y) * static_cast<size_t>(AImage.Width) + static_cast<size_t>(area.Left - X);
        std::memcpy(PixelAt(target, area.Left, y), fImageConverted.data() + from, rowBytes);
    }
    EndPaint(area);
}

void TPixelCanvas::FillRect(const TRect& ARect, TColor AColor) {
    if (ARect.IsEmpty()) return;
    TPixelTarget target = BeginPaint();
    if (!target.Pixels) return;
    const TRect area = ClipToCanvas(ARect.Left, ARect.Top, ARect.Width(), ARect.Height(), target.Width, target.Height);
    if (!area.IsEmpty()) {
        // A TColor keeps red in its low byte, then green, then blue, which is the reverse of the
        // order MapColor is given.
        const uint32_t value = MapColor(AColor & 0xFF, (AColor >> 8) & 0xFF, (AColor >> 16) & 0xFF);
        for (int32_t y = area.Top; y < area.Bottom; ++y) std::fill_n(PixelAt(target, area.Left, y), area.Width(), value);
    }
    EndPaint(area);
}

// ---- memory canvas

TMemoryCanvas::TMemoryCanvas(int32_t AWidth, int32_t AHeight, TColor ABackground)
    : fWidth(std::max(AWidth, 0)),
      fHeight(std::max(AHeight, 0)),
      fPixels(static_cast<size_t>(fWidth) * static_cast<size_t>(fHeight), ColorToXrgb(ABackground)) {}

TColor TMemoryCanvas::Pixels(int32_t X, int32_t Y) const {
    // Any point outside the canvas answers clInvalid.
    if (X < 0 || Y < 0 || X >= fWidth || Y >= fHeight) return clInvalid;
    return XrgbToColor(fPixels[static_cast<size_t>(Y) * static_cast<size_t>(fWidth) + static_cast<size_t>(X)]);
}

TPixelTarget TMemoryCanvas::BeginPaint() {
    // A zero-sized canvas gives an empty target, so the drawing calls stop before painting.
    if (fPixels.empty()) return {};
    return TPixelTarget{reinterpret_cast<uint8_t*>(fPixels.data()), fWidth, fHeight, fWidth * 4, 1};
}

void TMemoryCanvas::EndPaint(const TRect& AArea) {
    // Only paints that touched pixels are counted, and fLastArea keeps the last non-empty area.
    if (AArea.IsEmpty()) return;
    ++fPaintCount;
    fLastArea = AArea;
}

uint32_t TMemoryCanvas::MapColor(uint8_t ARed, uint8_t AGreen, uint8_t ABlue) const {
    // Packs the colour as XRGB, with the top byte left at zero.
    return (uint32_t{ARed} << 16) | (uint32_t{AGreen} << 8) | ABlue;
}

}  // namespace qv
