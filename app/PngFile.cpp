// SPDX-License-Identifier: Apache-2.0
#include "PngFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qv {

namespace {

// Carries the open file and the errno of a failed write (0 while none failed) through cairo's
// closure pointer.
struct TPngSink {
    std::FILE* File;
    int Error = 0;
};

// Write callback for cairo's PNG stream. A short fwrite returns CAIRO_STATUS_WRITE_ERROR, which
// comes back as the status of cairo_surface_write_to_png_stream.
cairo_status_t WriteToFile(void* closure, const unsigned char* data, unsigned int length) {
    auto* sink = static_cast<TPngSink*>(closure);
    if (std::fwrite(data, 1, length, sink->File) == length) return CAIRO_STATUS_SUCCESS;
    sink->Error = errno;
    return CAIRO_STATUS_WRITE_ERROR;
}

}  // namespace

bool WriteSurfacePng(cairo_surface_t* surface, const std::string& path, std::string& error, bool& exists) {
    exists = false;
    // With "x", fopen fails with EEXIST when the path already exists, which sets exists.
    std::FILE* file = std::fopen(path.c_str(), "wbx");  // x: never over an existing file
    if (!file) {
        const int code = errno;
        exists = code == EEXIST;
        error = "cannot create " + path + ": " + std::strerror(code);
        return false;
    }
    TPngSink sink{file};
    const cairo_status_t status = cairo_surface_write_to_png_stream(surface, WriteToFile, &sink);
    // The file is closed whatever cairo answered, and errno is read at once so a close failure can
    // be reported.
    const bool closed = std::fclose(file) == 0;
    const int closeError = errno;
    if (status == CAIRO_STATUS_SUCCESS && closed) return true;
    // The reason given is chosen in order: the write's errno, then cairo's status, then the
    // close's errno.
    if (sink.Error != 0)
        error = "cannot write " + path + ": " + std::strerror(sink.Error);
    else if (status != CAIRO_STATUS_SUCCESS)
        error = "cannot write " + path + ": " + cairo_status_to_string(status);
    else
        error = "cannot write " + path + ": " + std::strerror(closeError);
    // The unfinished file is removed. This point is reached only after this call created the file,
    // so no earlier file is removed.
    std::remove(path.c_str());
    return false;
}

}  // namespace qv
