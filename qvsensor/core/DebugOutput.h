// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The library's log: diagnostic lines (firmware error packets, pipe read errors, a refused command, a
/// handler that threw), each with a level. Lines at or above the process's level go to the sink, or to
/// stderr when none is installed. The level starts from $QV_LOG (error, warning, info, debug or off;
/// warning when unset) and can be changed at run time.
///
/// Thread contract: every function here is thread-safe. The sink runs on the thread that wrote the
/// line, under the log's lock (lines are never interleaved), so it must not write to the log itself.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace qv {

/// How much a line matters; a level lets through itself and everything above it.
enum class TLogLevel : uint8_t {
    Off = 0,  ///< as a level: nothing is written
    Error,    ///< something failed: data lost, a handler threw, a transport broke
    Warning,  ///< something is wrong but was dealt with (the default level)
    Info,     ///< what a user may want to know (a directory made again, a device found)
    Debug,    ///< what a developer wants to know
};

/// Receives one line, without a line end, with its level.
using TLogSink = std::function<void(TLogLevel level, std::string_view line)>;
/// Receives one line, without a line end (a sink that does not care for levels).
using TDebugSink = std::function<void(std::string_view line)>;

/// The level's name as QV_LOG spells it ("error", "warning", "info", "debug", "off").
const char* LogLevelName(TLogLevel level);
/// Reads a level's name (any case; "warn" for warning, "none" for off); false for any other text.
bool ParseLogLevel(std::string_view text, TLogLevel& level);

/// The level in force (from $QV_LOG at the first use, unless set since).
TLogLevel LogLevel();
/// Sets the level in force (QV_LOG is not read afterwards).
void SetLogLevel(TLogLevel level);
/// True when a line of this level would be written: test it before building a costly line.
bool LogEnabled(TLogLevel level);

/// Writes one line of the level, when the level in force lets it through.
void Log(TLogLevel level, std::string_view line);

/// Writes one line at warning level (the library's unlevelled lines of old).
void OutputDebugString(std::string_view line);

/// Installs a sink (an empty one restores stderr) and answers the previous one.
TLogSink SetLogSink(TLogSink sink);
/// Installs a sink that takes the lines without their level; answers the previous one, without its level.
TDebugSink SetDebugSink(TDebugSink sink);

/// The text of the exception being handled (call inside a catch block): its what(), or a note that it
/// is of no standard type.
std::string CurrentExceptionText();

/// Logs (as an error) that a handler threw: who ran it, which handler, and what it threw. Call inside
/// the catch block that took the exception; the caller goes on as if the handler had returned.
void LogHandlerException(std::string_view owner, std::string_view handler);

/// Takes the lines written on the constructing thread (those that pass the level) away from the sink and
/// hands them to divert instead, for its lifetime: a decoder gathers the diagnostics of the stream it
/// decodes in order with its events, while other threads log as before. Thread-bound to the thread that
/// made it; nests (the innermost diversion takes the lines). divert runs without the log's lock and may
/// not write to the log itself.
class TThreadLogDiversion {
public:
    explicit TThreadLogDiversion(TLogSink divert);
    ~TThreadLogDiversion();
    TThreadLogDiversion(const TThreadLogDiversion&) = delete;
    TThreadLogDiversion& operator=(const TThreadLogDiversion&) = delete;

private:
    TLogSink fDivert;
    const TLogSink* fOuter;  ///< the diversion this one nests in; null: none
};

/// Installs a sink for its lifetime and restores the previous one afterwards (tests, tools).
class TDebugCapture {
public:
    explicit TDebugCapture(TDebugSink sink)
        : fPrevious(SetLogSink(sink ? TLogSink([sink = std::move(sink)](TLogLevel, std::string_view line) { sink(line); })
                                    : TLogSink())) {}
    explicit TDebugCapture(TLogSink sink) : fPrevious(SetLogSink(std::move(sink))) {}
    ~TDebugCapture() { SetLogSink(std::move(fPrevious)); }
    TDebugCapture(const TDebugCapture&) = delete;
    TDebugCapture& operator=(const TDebugCapture&) = delete;

private:
    TLogSink fPrevious;
};

}  // namespace qv
