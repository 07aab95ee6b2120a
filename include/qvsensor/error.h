// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The errors of the API: one enumeration, its std::error_category, and qv::error, a code with a
/// sentence of detail for people.

#include <qvsensor/export.h>

#include <string>
#include <system_error>
#include <type_traits>

namespace qv {

/// What went wrong. Every failing call of the API answers one of these (in a qv::result), with a
/// detail text that names the sensor, the setting or the range concerned.
enum class errc : int {
    not_found = 1,     ///< no sensor of that path, name or serial; no setting of that name
    busy,              ///< another program (or another handle) has the sensor open
    removed,           ///< the sensor went away (unplugged, or its connection ended)
    timeout,           ///< the sensor did not answer in time, or next() waited in vain
    refused,           ///< the sensor's firmware refused the request
    not_supported,     ///< this sensor's firmware or hardware cannot do it: nothing was sent
    invalid_argument,  ///< a value out of range or of the wrong shape
    access_denied,     ///< this user may not use the sensor or the device directory
    bad_file,          ///< a file is missing, unreadable or not of the expected format
    closed,            ///< the handle is closed (or empty), its stream is not running, or the context ended
    io_error,          ///< anything else the transport reported (a short answer, no memory, ...)
    cancelled,         ///< the wait was ended because the program is ending
    end_of_stream,     ///< a recording has no more frames
};

/// The category of errc ("qvsensor"); message() gives a sentence per code. Thread-safe.
QV_API const std::error_category& sensor_category() noexcept;

/// errc as a std::error_code of sensor_category(). Thread-safe.
QV_API std::error_code make_error_code(errc code) noexcept;

/// A failure: its code, and what exactly failed ("shutter-width: 0 to 65535, not 70000").
struct error {
    errc code = errc::io_error;
    std::string detail;

    /// The code as a std::error_code (compare it with errc values or other codes).
    std::error_code error_code() const noexcept { return make_error_code(code); }
    /// The code's sentence, followed by the detail when there is one.
    std::string message() const {
        std::string text = error_code().message();
        if (!detail.empty()) text += ": " + detail;
        return text;
    }
};

}  // namespace qv

/// @cond
// qv::errc converts to std::error_code (and compares with one).
namespace std {
template <>
struct is_error_code_enum<qv::errc> : true_type {};
}  // namespace std
/// @endcond
