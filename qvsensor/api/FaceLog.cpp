// SPDX-License-Identifier: Apache-2.0
// The API's log: the library's levelled log (core/DebugOutput) under the API's names.
#include <qvsensor/log.h>

#include "qvsensor/core/DebugOutput.h"

namespace qv {
namespace {

// Both enumerations list the same levels in the same order.
static_assert(static_cast<int>(log_level::off) == static_cast<int>(TLogLevel::Off));
static_assert(static_cast<int>(log_level::error) == static_cast<int>(TLogLevel::Error));
static_assert(static_cast<int>(log_level::warning) == static_cast<int>(TLogLevel::Warning));
static_assert(static_cast<int>(log_level::info) == static_cast<int>(TLogLevel::Info));
static_assert(static_cast<int>(log_level::debug) == static_cast<int>(TLogLevel::Debug));

// Engine and Face convert by casting the underlying value. This is only meaningful because the
// static_asserts above pin every level to the same number in both enumerations.
TLogLevel Engine(log_level level) { return static_cast<TLogLevel>(level); }
log_level Face(TLogLevel level) { return static_cast<log_level>(level); }

}  // namespace

// An empty sink clears the engine's sink instead of being wrapped, so no wrapper that would call
// an empty std::function is installed. Otherwise the wrapper owns the moved sink and translates
// each level before passing the line on.
void set_log_sink(log_sink sink) {
    if (!sink) {
        SetLogSink({});
        return;
    }
    SetLogSink([sink = std::move(sink)](TLogLevel level, std::string_view line) { sink(Face(level), line); });
}

void set_log_level(log_level level) noexcept { SetLogLevel(Engine(level)); }

log_level current_log_level() { return Face(LogLevel()); }

const char* log_level_name(log_level level) noexcept { return LogLevelName(Engine(level)); }

// The Warning start value only fills the out-parameter. When the parse fails, nullopt is returned
// and that value is never seen.
std::optional<log_level> parse_log_level(std::string_view text) {
    TLogLevel level = TLogLevel::Warning;
    if (!ParseLogLevel(text, level)) return std::nullopt;
    return Face(level);
}

}  // namespace qv
