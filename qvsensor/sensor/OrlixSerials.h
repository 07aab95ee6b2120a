// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The text a user sees for a sensor's serial number.
///
/// Thread contract: thread-safe (pure functions).

#include <string>

#include "qvsensor/sensor/CommonOrlixUsbDevice.h"

namespace qv {

/// Renders a serial number. Numbers of the maker's scheme (byte 3 is SerialSchemeMarker, bytes 4 to 7 are
/// 0) read as a model prefix and the 16-bit counter of bytes 0 and 1, "ZT-01-12345"; a scheme number of an
/// unknown model family gives the empty text. Every other value reads as its eight bytes in decimal
/// joined by "-", "255-255-255-255-255-255-255-255" for a number never read.
std::string SerialNumToStr(const TSerialNum& Serial);

/// Byte 3 of a serial number of the maker's scheme.
inline constexpr uint8_t SerialSchemeMarker = 0x57;

}  // namespace qv
