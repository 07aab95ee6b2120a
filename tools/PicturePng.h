// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// A sensor's picture saved as a PNG file that never overwrites another, grey as the sensor sees it
/// (the preview saves its pictures the same way).
///
/// Thread contract: thread-safe (a plain function of its arguments).

#include <qvsensor/frame.h>

#include <string>

namespace qv::tool {

/// Writes picture (at its own size) as a PNG file at path, which must not exist yet. False with the
/// reason in error (the file is then not left behind).
bool WritePicturePng(const qv::picture_view& picture, const std::string& path, std::string& error);

}  // namespace qv::tool
