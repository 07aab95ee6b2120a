// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// A cairo image written as a PNG file that never replaces another: the one writer of the preview's
/// snapshots and of qvtool's pictures. It needs cairo alone, so programs built on the public API use it
/// too.
///
/// Thread contract: thread-safe (a plain function of its arguments).

#include <cairo.h>

#include <memory>
#include <string>

namespace qv {

struct TCairoSurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
/// An owned cairo surface.
using TCairoSurface = std::unique_ptr<cairo_surface_t, TCairoSurfaceDeleter>;

/// Writes surface as a PNG file at path, which must not exist yet. False with the reason in error, and
/// exists set when the name was already taken (no failure to a caller looking for a free name); a file
/// begun and not finished is removed.
bool WriteSurfacePng(cairo_surface_t* surface, const std::string& path, std::string& error, bool& exists);

}  // namespace qv
