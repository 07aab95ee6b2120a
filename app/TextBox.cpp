// SPDX-License-Identifier: Apache-2.0
#include "TextBox.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace qv {

namespace {

// This name goes to cairo's simple font selection, which falls back to whatever the system matches
// for it.
constexpr const char* kFontFamily = "DejaVu Sans Mono";

// One deleter overloaded for both cairo types lets TCairo and TSurface share it.
struct TCairoDeleter {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using TCairo = std::unique_ptr<cairo_t, TCairoDeleter>;
using TSurface = std::unique_ptr<cairo_surface_t, TCairoDeleter>;

void SetColor(cairo_t* c, TColor AColor) {
    // TColor is read with red in the low byte (0x00BBGGRR). The default background 0x00302820
    // gives red 0x20/255 ≈ 0.125, green 0x28/255 ≈ 0.157 and blue 0x30/255 ≈ 0.188.
    cairo_set_source_rgb(c, (AColor & 0xFF) / 255.0, ((AColor >> 8) & 0xFF) / 255.0, ((AColor >> 16) & 0xFF) / 255.0);
}

void SetFont(cairo_t* c, double ASize) {
    cairo_select_font_face(c, kFontFamily, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(c, ASize);
}

}  // namespace

TRgbImage RenderTextBox(const std::vector<std::string>& ALines, const TTextBoxStyle& AStyle) {
    // Measure on a scratch surface: the widest line and the font's line height.
    TSurface scratch(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1));
    // A failed 1 x 1 scratch surface gives a context in an error state, which the status check
    // below turns into an empty image.
    TCairo measure(cairo_create(scratch.get()));
    if (cairo_status(measure.get()) != CAIRO_STATUS_SUCCESS) return {};
    SetFont(measure.get(), AStyle.FontSize);
    cairo_font_extents_t font{};
    cairo_font_extents(measure.get(), &font);
    double widest = 0;
    for (const std::string& line : ALines) {
        cairo_text_extents_t extents{};
        cairo_text_extents(measure.get(), line.c_str(), &extents);
        // The advance is used rather than the ink extents, so trailing spaces widen the box too.
        widest = std::max(widest, extents.x_advance);
    }
    // The line height is rounded up so that every line starts on a whole pixel.
    const double lineHeight = std::ceil(font.height);
    // With a widest line of 100.3 and padding 5, the width is 101 + 10 = 111. MinWidth then raises
    // it, and a MaxWidth above 0 caps it, clipping the text on the right.
    int32_t width = static_cast<int32_t>(std::ceil(widest)) + 2 * AStyle.Padding;
    width = std::max(width, AStyle.MinWidth);
    if (AStyle.MaxWidth > 0) width = std::min(width, AStyle.MaxWidth);
    // With 3 lines of 15 px and padding 5, the height is 45 + 10 = 55. No lines with zero padding
    // gives height 0, which returns an empty image below.
    const int32_t height = static_cast<int32_t>(lineHeight * static_cast<double>(ALines.size())) + 2 * AStyle.Padding;
    if (width <= 0 || height <= 0) return {};

    TSurface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
    TCairo c(cairo_create(surface.get()));
    if (cairo_status(c.get()) != CAIRO_STATUS_SUCCESS) return {};
    SetColor(c.get(), AStyle.Background);
    cairo_paint(c.get());
    SetFont(c.get(), AStyle.FontSize);
    SetColor(c.get(), AStyle.Text);
    // The first baseline sits at the padding plus the rounded-up ascent, so the tallest glyphs
    // begin just below the padding.
    double baseline = AStyle.Padding + std::ceil(font.ascent);
    for (const std::string& line : ALines) {
        cairo_move_to(c.get(), AStyle.Padding, baseline);
        cairo_show_text(c.get(), line.c_str());
        baseline += lineHeight;
    }
    // Pending drawing is flushed before the pixel bytes are read directly.
    cairo_surface_flush(surface.get());

    // CAIRO_FORMAT_RGB24 is 32-bit 0x00RRGGBB per pixel (the top byte undefined), rows padded to a stride.
    TRgbImage image;
    image.Width = width;
    image.Height = height;
    image.Pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    for (int32_t y = 0; y < height; ++y) {
        uint32_t* row = image.Pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(width);
        // Rows are copied one at a time because the surface's stride may be wider than width * 4
        // bytes.
        std::memcpy(row, data + static_cast<ptrdiff_t>(y) * stride, static_cast<size_t>(width) * sizeof(uint32_t));
        // The top byte of an RGB24 pixel is undefined, so it is cleared to leave clean 0x00RRGGBB
        // values.
        for (int32_t x = 0; x < width; ++x) row[x] &= 0x00FFFFFF;
    }
    return image;
}

}  // namespace qv
