// SPDX-License-Identifier: Apache-2.0
#include "Snapshot.h"

#include <cctype>

#include "PngFile.h"

namespace qv {

namespace {

/// How many numbers of one stem are tried before giving up (a directory full of one second's pictures).
constexpr int kMaxNumber = 9999;

/// The picture as 32-bit 0x00RRGGBB pixels.
TCairoSurface ToSurface(const TBitmap& ABitmap) {
    // Makes an RGB24 surface the size of the bitmap. If cairo cannot make it, for example when out
    // of memory, it hands back a surface in an error state. That is caught on the next line, and
    // the nullptr returned here makes WritePng report "out of memory".
    TCairoSurface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, ABitmap.Width(), ABitmap.Height()));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    // The surface is flushed before its pixel bytes are written directly, and marked dirty once
    // they are done, so cairo's view of the pixels stays in step with the writes.
    cairo_surface_flush(surface.get());
    unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    const TPalette& palette = ABitmap.Palette();
    for (int32_t y = 0; y < ABitmap.Height(); ++y) {
        // Rows are padded to the stride, so each row starts at y * stride rather than y * width *
        // 4.
        auto* row = reinterpret_cast<uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
        const uint8_t* line = ABitmap.ScanLine(y);
        for (int32_t x = 0; x < ABitmap.Width(); ++x) {
            // Each byte of the scan line indexes the palette, and the entry's colour is packed as
            // 0x00RRGGBB.
            const TPaletteEntry& e = palette[line[x]];
            row[x] = (uint32_t{e.peRed} << 16) | (uint32_t{e.peGreen} << 8) | e.peBlue;
        }
    }
    cairo_surface_mark_dirty(surface.get());
    return surface;
}

/// WritePicturePng, telling apart a file that exists already (AExists), which is no failure to a caller
/// looking for a free name.
bool WritePng(const TBitmap& ABitmap, const std::string& APath, std::string& AError, bool& AExists) {
    // Cleared first so that a true left over in the caller's variable cannot make SaveSnapshot
    // take a failure for a taken name.
    AExists = false;
    if (ABitmap.Width() <= 0 || ABitmap.Height() <= 0) {
        AError = "the picture has no pixels";
        return false;
    }
    TCairoSurface surface = ToSurface(ABitmap);
    if (!surface) {
        AError = "out of memory for a picture of " + std::to_string(ABitmap.Width()) + " x " +
                 std::to_string(ABitmap.Height());
        return false;
    }
    // AExists is passed on to WriteSurfacePng, and SaveSnapshot reads it to tell a taken name from
    // a real failure.
    return WriteSurfacePng(surface.get(), APath, AError, AExists);
}

}  // namespace

bool WritePicturePng(const TBitmap& ABitmap, const std::string& APath, std::string& AError) {
    bool exists = false;
    return WritePng(ABitmap, APath, AError, exists);
}

std::string SnapshotStem(const std::string& ASerial, std::time_t ATime) {
    // An empty serial becomes "unknown". Each other character is kept only if it is a letter, a
    // digit, '-' or '_', so "AB:12 3" becomes "AB_12_3".
    std::string serial = ASerial.empty() ? "unknown" : ASerial;
    for (char& c : serial)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
    std::tm local{};
    // localtime_r fills local, not shared static storage, which keeps the function usable from any
    // thread.
    localtime_r(&ATime, &local);
    char when[32];
    // The format gives 8 digits, a dash and 6 digits: 15 characters plus the terminator, well
    // within the 32 bytes.
    std::strftime(when, sizeof when, "%Y%m%d-%H%M%S", &local);
    return "qv-" + serial + "-" + when;
}

bool SaveSnapshot(const TBitmap& ABitmap, const std::string& ADirectory, const std::string& ASerial,
                  std::time_t ATime, std::string& APath, std::string& AError) {
    // An empty directory leaves the name relative, so the file lands in the current directory.
    const std::string stem = (ADirectory.empty() ? std::string() : ADirectory + "/") + SnapshotStem(ASerial, ATime);
    // Tries "-1.png", "-2.png", and so on up to kMaxNumber, stopping at the first write that
    // succeeds.
    for (int n = 1; n <= kMaxNumber; ++n) {
        const std::string path = stem + "-" + std::to_string(n) + ".png";
        bool exists = false;
        if (WritePng(ABitmap, path, AError, exists)) {
            APath = path;
            return true;
        }
        // Any failure other than a taken name ends the search at once, keeping the reason WritePng
        // put in AError.
        if (!exists) return false;
    }
    AError = "every name from " + stem + "-1.png to -" + std::to_string(kMaxNumber) + ".png is taken";
    return false;
}

}  // namespace qv
