// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/core/DebugOutput.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include "qvsensor/core/ThreadAnnotations.h"

namespace qv {
namespace {

// A function-local static is built on first use, so logging works whatever the order of static
// initialisation across files.
TMutex& SinkMutex() {
    static TMutex mutex;
    return mutex;
}

/// The sink, read and replaced only under SinkMutex (a function, so the analysis can name the lock).
TLogSink& CurrentSink() QV_REQUIRES(SinkMutex()) {
    static TLogSink sink;
    return sink;
}

/// The level in force; kUnread until QV_LOG has been read or a level set. Read on every line without
/// the lock, so a line below the level costs one atomic load.
constexpr uint8_t kUnread = 0xFF;
// Relaxed atomic: the level is a lone value, and no other data is published through it.
std::atomic<uint8_t> gLevel{kUnread};

/// Where the innermost diversion of this thread sends its lines; null: they go to the sink.
thread_local const TLogSink* tDivertSink = nullptr;

// ASCII only, so parsing does not depend on the locale.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

TLogLevel LevelFromEnvironment(std::string& complaint) {
    const char* text = std::getenv("QV_LOG");
    // Unset or empty QV_LOG gives Warning without a complaint.
    if (text == nullptr || *text == '\0') return TLogLevel::Warning;
    TLogLevel level = TLogLevel::Warning;
    // ParseLogLevel leaves level unchanged when it fails, so unparsable text keeps Warning and
    // fills the complaint.
    if (!ParseLogLevel(text, level))
        complaint = std::string("QV_LOG=") + text + " is no log level (error, warning, info, debug or off); "
                    "logging warnings and errors";
    return level;
}

TLogLevel CurrentLevel() {
    uint8_t level = gLevel.load(std::memory_order_relaxed);
    // Fast path once the level is known: one relaxed load.
    if (level != kUnread) return static_cast<TLogLevel>(level);
    std::string complaint;
    const TLogLevel fromEnvironment = LevelFromEnvironment(complaint);
    uint8_t expected = kUnread;
    // A level set meanwhile wins over the environment.
    if (gLevel.compare_exchange_strong(expected, static_cast<uint8_t>(fromEnvironment)) && !complaint.empty())
        Log(TLogLevel::Warning, complaint);
    // Read again because the exchange may have lost to another thread.
    return static_cast<TLogLevel>(gLevel.load(std::memory_order_relaxed));
}

}  // namespace

const char* LogLevelName(TLogLevel level) {
    switch (level) {
        case TLogLevel::Off: return "off";
        case TLogLevel::Error: return "error";
        case TLogLevel::Warning: return "warning";
        case TLogLevel::Info: return "info";
        case TLogLevel::Debug: return "debug";
    }
    // Reached only for a value outside the enumerators, for instance one cast from a byte.
    return "warning";
}

bool ParseLogLevel(std::string_view text, TLogLevel& level) {
    std::string lower;
    // Lowered first, so "WARN" and "Warn" both match "warn".
    for (const char c : text) lower += LowerAscii(c);
    static constexpr struct {
        const char* Name;
        TLogLevel Level;
    } kNames[] = {{"off", TLogLevel::Off},         {"none", TLogLevel::Off},  {"error", TLogLevel::Error},
                  {"warning", TLogLevel::Warning}, {"warn", TLogLevel::Warning}, {"info", TLogLevel::Info},
                  {"debug", TLogLevel::Debug}};
    for (const auto& n : kNames)
        if (lower == n.Name) {
            level = n.Level;
            return true;
        }
    return false;
}

TLogLevel LogLevel() { return CurrentLevel(); }

void SetLogLevel(TLogLevel level) { gLevel.store(static_cast<uint8_t>(level), std::memory_order_relaxed); }

bool LogEnabled(TLogLevel level) {
    // Compared by number, Error 1 to Debug 4: at Info (3) an Error line passes (1 <= 3) and a
    // Debug line does not (4 > 3). Off as a line's level is never written.
    return level != TLogLevel::Off && static_cast<uint8_t>(level) <= static_cast<uint8_t>(CurrentLevel());
}

void Log(TLogLevel level, std::string_view line) {
    if (!LogEnabled(level)) return;
    // The thread-local diversion is checked before the lock, so diverted lines never take it.
    if (tDivertSink != nullptr) {
        if (*tDivertSink) (*tDivertSink)(level, line);  // an empty diversion silences the thread
        return;
    }
    TMutexLock lock(SinkMutex());
    if (CurrentSink()) {
        CurrentSink()(level, line);
        return;
    }
    // %.*s with the size because a string_view need not end in a null byte.
    std::fprintf(stderr, "qvsensor %s: %.*s\n", LogLevelName(level), static_cast<int>(line.size()), line.data());
}

void OutputDebugString(std::string_view line) { Log(TLogLevel::Warning, line); }

// Remembers the outer diversion and installs this one; the destructor puts it back, so diversions
// must end in reverse order of making.
TThreadLogDiversion::TThreadLogDiversion(TLogSink divert) : fDivert(std::move(divert)), fOuter(tDivertSink) {
    tDivertSink = &fDivert;
}

TThreadLogDiversion::~TThreadLogDiversion() { tDivertSink = fOuter; }

TLogSink SetLogSink(TLogSink sink) {
    TMutexLock lock(SinkMutex());
    // The old sink is moved out before the new one goes in, so the caller gets it back intact.
    TLogSink previous = std::move(CurrentSink());
    CurrentSink() = std::move(sink);
    return previous;
}

TDebugSink SetDebugSink(TDebugSink sink) {
    TLogSink previous =
        SetLogSink(sink ? TLogSink([sink = std::move(sink)](TLogLevel, std::string_view line) { sink(line); }) : TLogSink());
    if (!previous) return {};
    // The previous sink is handed back with every line passed on at Warning level.
    return [previous = std::move(previous)](std::string_view line) { previous(TLogLevel::Warning, line); };
}

std::string CurrentExceptionText() {
    try {
        // Rethrows the exception being handled; with none being handled, throw; calls
        // std::terminate.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception of no standard type";
    }
}

void LogHandlerException(std::string_view owner, std::string_view handler) {
    // Returns before the line is built when errors are not written.
    if (!LogEnabled(TLogLevel::Error)) return;
    std::string line(owner);
    // An empty owner gives no prefix; owner "timer" and handler "tick" give "timer: the tick
    // handler threw (...); it was abandoned there and the library went on".
    if (!line.empty()) line += ": ";
    line += "the ";
    line += handler;
    line += " handler threw (";
    line += CurrentExceptionText();
    line += "); it was abandoned there and the library went on";
    Log(TLogLevel::Error, line);
}

}  // namespace qv
