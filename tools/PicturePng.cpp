// SPDX-License-Identifier: Apache-2.0
#include "PicturePng.h"

#include <cairo.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace qv::tool {
namespace {

struct TSurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using TSurface = std::unique_ptr<cairo_surface_t, TSurfaceDeleter>;

struct TPngSink {
    std::FILE* File;
    int Error = 0;
};

cairo_status_t WriteToFile(void* closure, const unsigned char* data, unsigned int length) {
    auto* sink = static_cast<TPngSink*>(closure);
    if (std::fwrite(data, 1, length, sink->File) == length) return CAIRO_STATUS_SUCCESS;
    sink->Error = errno;
    return CAIRO_STATUS_WRITE_ERROR;
}

/// The picture as 32-bit 0x00RRGGBB pixels, each grey level in all three colours.
TSurface ToSurface(const qv::picture_view& picture) {
    TSurface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, picture.width, picture.height));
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
    TSurface surface = ToSurface(picture);
    if (!surface) {
        error = "out of memory for a picture of " + std::to_string(picture.width) + " x " + std::to_string(picture.height);
        return false;
    }
    std::FILE* file = std::fopen(path.c_str(), "wbx");  // x: never over an existing file
    if (!file) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    TPngSink sink{file};
    const cairo_status_t status = cairo_surface_write_to_png_stream(surface.get(), WriteToFile, &sink);
    const bool closed = std::fclose(file) == 0;
    const int closeError = errno;
    if (status == CAIRO_STATUS_SUCCESS && closed) return true;
    if (sink.Error != 0)
        error = "cannot write " + path + ": " + std::strerror(sink.Error);
    else if (status != CAIRO_STATUS_SUCCESS)
        error = "cannot write " + path + ": " + cairo_status_to_string(status);
    else
        error = "cannot write " + path + ": " + std::strerror(closeError);
    std::remove(path.c_str());
    return false;
}

}  // namespace qv::tool
