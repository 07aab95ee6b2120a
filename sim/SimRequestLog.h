// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The request log as JSON Lines: one object per control request and per I/O control, in the order
/// received, flushed as it is written so that a reader sees each line at once.
///
/// Thread contract: Write is thread-safe; lines never interleave.

#include "sim/SimSensor.h"

#include "qvsensor/core/ThreadAnnotations.h"

#include <cstdio>
#include <memory>
#include <string>

namespace qv::sim {

/// One log entry as a JSON object on one line (without the line end), with "time" first unless time is
/// empty. Request and I/O control codes are written as the help writes them ("0x82").
std::string LogEntryJson(const TSimLogEntry& entry, const std::string& time = {});

/// The wall-clock time in UTC with milliseconds, "2026-01-31T12:00:00.123Z".
std::string LogTimeNow();

class TSimRequestLog {
public:
    /// Opens (appends to) a file, or writes to standard output for "-"; Ok() tells whether that worked.
    explicit TSimRequestLog(const std::string& path);
    ~TSimRequestLog();
    TSimRequestLog(const TSimRequestLog&) = delete;
    TSimRequestLog& operator=(const TSimRequestLog&) = delete;

    bool Ok() const { return fFile != nullptr; }
    void Write(const TSimLogEntry& entry) QV_EXCLUDES(fMutex);

private:
    TMutex fMutex;
    std::FILE* const fFile QV_PT_GUARDED_BY(fMutex);  ///< written under the lock; the pointer is fixed
    const bool fOwned;
};

/// Opens the request log a command was given with --log (empty path: none): log then holds it and
/// handler writes every entry to it. False, with why on standard error, when the file cannot be opened.
bool OpenRequestLog(const std::string& path, std::unique_ptr<TSimRequestLog>& log, TSimLogHandler& handler);

}  // namespace qv::sim
