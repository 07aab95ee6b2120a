// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Saving the picture on show as a PNG file that never overwrites another.
///
/// Thread contract: thread-safe (pure functions over the caller's pictures).

#include <ctime>
#include <string>

#include "qvsensor/core/Bitmap.h"

namespace qv {

/// Writes ABitmap (at its own size, each pixel in its palette colour) as a PNG file at APath, which
/// must not exist yet. False with the reason in AError (the file is then not left behind).
bool WritePicturePng(const TBitmap& ABitmap, const std::string& APath, std::string& AError);

/// The name a picture of the sensor with serial text ASerial, taken at ATime (local time), is saved
/// under, before its number: "qv-<serial>-<YYYYMMDD>-<HHMMSS>". Characters of the serial that do not
/// belong in a file name become "_".
std::string SnapshotStem(const std::string& ASerial, std::time_t ATime);

/// Saves ABitmap as "<stem>-<n>.png" in ADirectory, n the first number from 1 whose file does not exist.
/// Answers the path written in APath, or false with the reason in AError.
bool SaveSnapshot(const TBitmap& ABitmap, const std::string& ADirectory, const std::string& ASerial,
                  std::time_t ATime, std::string& APath, std::string& AError);

}  // namespace qv
