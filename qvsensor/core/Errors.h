// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Error codes held in LastError. The numbers are those the sensor's host software has always
/// reported, so that callers comparing codes keep working.
///
/// Thread contract: thread-safe (constants).

#include <cstdint>

namespace qv {

inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;       ///< no device at that path
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;        ///< the device or its directory may not be used
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;       ///< the handle is closed or was never valid
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t ERROR_INVALID_DATA = 13;         ///< the device answered with fewer bytes than asked
inline constexpr uint32_t ERROR_BAD_COMMAND = 22;         ///< the device refused the request
inline constexpr uint32_t ERROR_GEN_FAILURE = 31;         ///< a pipe stalled; reset it
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr uint32_t ERROR_SEM_TIMEOUT = 121;        ///< a request timed out
/// Another program holds the sensor: a USB sensor whose interface is claimed, a socket sensor with a
/// connection of another host open. Nothing was sent to it; it works again once that program lets go.
inline constexpr uint32_t ERROR_BUSY = 170;
inline constexpr uint32_t ERROR_NO_MORE_ITEMS = 259;
inline constexpr uint32_t ERROR_OPERATION_ABORTED = 995;  ///< the read was cancelled
inline constexpr uint32_t ERROR_IO_INCOMPLETE = 996;
inline constexpr uint32_t ERROR_IO_PENDING = 997;
inline constexpr uint32_t ERROR_NOT_FOUND = 1168;
inline constexpr uint32_t ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr uint32_t ERROR_DEVICE_REMOVED = 1617;    ///< the device went away

}  // namespace qv
