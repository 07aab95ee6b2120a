// SPDX-License-Identifier: Apache-2.0
#include "PicturePng.h"

#include <cstdint>

// The preview's PNG writer needs cairo alone: the one header of app/ that the tools on the public API use.
#include "../app/PngFile.h"

namespace qv::tool {
namespace {

/// The picture as 32-bit 0x00RRGGBB pixels, each grey level in all three colours.
TCairoSurface ToSurface(const qv::picture_view& picture) {
    TCairoSurface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, picture.width, picture.height));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    cairo_surface_flush(surface.get());
    unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    for (size_t y = 0; y < picture.height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
        const uint8_t* line = picture.bytes.data() + y * picture.stride;
        for (size_t x = 0; x < picture.width; ++x) row[x] = uint32_t{line[x]} * 0x010101u;
    }
    cairo_surface_mark_dirty(surface.get());
    return surface;
}

}  // namespace

bool WritePicturePng(const qv::picture_view& picture, const std::string& path, std::string& error) {
    if (picture.width == 0 || picture.height == 0 || picture.stride < picture.width ||
        picture.bytes.size() < picture.stride * (picture.height - 1u) + picture.width) {
        error = "the picture has no pixels";
        return false;
    }
    TCairoSurface surface = ToSurface(picture);
    if (!surface) {
        error = "out of memory for a picture of " + std::to_string(picture.width) + " x " + std::to_string(picture.height);
        return false;
    }
    bool exists = false;
    return WriteSurfacePng(surface.get(), path, error, exists);
}

}  // namespace qv::tool
