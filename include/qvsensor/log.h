// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The library's log: what went wrong beneath the API (a transport that broke, an error packet of the
/// firmware, a callback that threw), as lines with a level. By default lines of warning level and
/// above go to stderr; the environment variable QV_LOG (error, warning, info, debug or off) sets the
/// level at the first line, and set_log_level() at any time. An application that has a log of its own
/// installs a sink.

#include <qvsensor/export.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace qv {

/// How much a line matters. A level lets through itself and every level above it (error is the
/// highest); off lets nothing through.
enum class log_level : std::uint8_t {
    off = 0,
    error,    ///< something failed: a callback threw, a transport broke, data was lost
    warning,  ///< something was wrong and was dealt with (the default level)
    info,     ///< what a user may want to know
    debug,    ///< what a developer wants to know
};

/// Receives one line of the log (without a line end) with its level.
using log_sink = std::function<void(log_level level, std::string_view line)>;

/// Sends the lines that pass the level to sink instead of stderr; an empty sink restores stderr.
/// The sink runs on the thread that wrote the line (any thread of the library, the event thread
/// among them), one line at a time; it must return quickly and must not call into the library.
/// Thread-safe: when it returns, the old sink is no longer running nor called again.
/// Fails with: nothing.
QV_API void set_log_sink(log_sink sink);

/// Sets the level of the lines written from now on; QV_LOG is no longer read. Thread-safe.
/// Fails with: nothing.
QV_API void set_log_level(log_level level) noexcept;

/// The level in force (QV_LOG's, read at the first use, unless set_log_level() was called).
/// Thread-safe. Fails with: nothing.
QV_API log_level current_log_level();

/// The level's name as QV_LOG spells it ("error", "warning", "info", "debug", "off"). Thread-safe.
/// Fails with: nothing.
QV_API const char* log_level_name(log_level level) noexcept;

/// Reads a level's name as QV_LOG takes it (any case; "warn" for warning, "none" for off). Thread-safe.
/// Fails with: an empty optional for any other text.
QV_API std::optional<log_level> parse_log_level(std::string_view text);

}  // namespace qv
