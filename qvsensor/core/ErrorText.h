// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Names and messages of the error codes held in LastError (core/Errors.h), for programs and
/// logs: ErrorName gives the constant's name, ErrorMessage a sentence for people.
///
/// Thread contract: thread-safe (constant texts).

#include <cstdint>
#include <string>

namespace qv {

/// The code's constant name ("ERROR_SEM_TIMEOUT"), or "ERROR_UNKNOWN" for a code of no constant.
const char* ErrorName(uint32_t code);

/// What went wrong, in words ("the sensor did not answer in time"); "error N" for an unknown code.
std::string ErrorMessage(uint32_t code);

/// True for codes that mean the device is no longer there (removed, disconnected, handle gone).
bool IsDeviceGoneError(uint32_t code);

}  // namespace qv
