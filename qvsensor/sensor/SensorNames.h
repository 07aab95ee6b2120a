// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// How a user names a sensor: by its device path (a socket path, or usb:BUS-PORT...), by its name in the
/// device directory (the socket's file name, any case), or by its serial, as the text SerialNumToStr
/// renders (any case) or as 16 hex digits (the bytes in the order sent). Shared by the programs, so
/// that a sensor named on one command line means the same sensor on another.
///
/// Thread contract: thread-safe (the functions read only their arguments and the file system).

#include <string>
#include <string_view>

#include "qvsensor/sensor/CommonOrlixUsbDevice.h"

namespace qv {

/// True when text is a device path rather than a name or a serial: it has a slash, or begins "usb:".
bool IsDevicePathText(std::string_view text);

/// True when text is the name of the sensor at path: the last part of the path, compared in any case.
/// A USB path has no name of this kind (its serial names it).
bool DeviceNameMatches(std::string_view path, std::string_view text);

/// The serial as 16 hex digits, the bytes in the order sent.
std::string SerialHex(const TSerialNum& serial);

/// True when text names this serial, as its text (any case) or as 16 hex digits.
bool SerialMatches(const TSerialNum& serial, std::string_view text);

}  // namespace qv
