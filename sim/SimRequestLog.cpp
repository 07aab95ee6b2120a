// SPDX-License-Identifier: Apache-2.0
#include "sim/SimRequestLog.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace qv::sim {

namespace {

// Two lowercase hex digits per byte, high nibble first: {0x0A, 0xFF} gives "0aff".
std::string Hex(const TBytes& data) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * data.size());
    for (uint8_t b : data) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

/// A code as the help and the SPEC keys write it: 0x82.
std::string CodeText(uint32_t code) {
    char text[16];
    // Uppercase hex with a 0x prefix: 130 gives "0x82".
    std::snprintf(text, sizeof text, "0x%X", code);
    return text;
}

}  // namespace

std::string LogTimeNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The milliseconds within the current second, 0 to 999.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    // gmtime_r writes into utc instead of a shared buffer.
    gmtime_r(&seconds, &utc);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms));
    return text;
}

std::string LogEntryJson(const TSimLogEntry& e, const std::string& time) {
    // An ordered_json keeps keys in insertion order, which puts "time" first.
    nlohmann::ordered_json j;
    if (!time.empty()) j["time"] = time;
    j["device"] = e.Device;
    if (e.Kind == TSimLogEntry::TKind::Control) {
        j["kind"] = "control";
        j["request"] = CodeText(e.Code);
        j["wValue"] = e.Value;
        j["wIndex"] = e.Index;
    } else {
        j["kind"] = "ioctl";
        j["ioctl"] = CodeText(e.Code);
    }
    j["direction"] = e.Direction();
    j["length"] = e.Length;
    j["data"] = Hex(e.Data);
    j["outcome"] = OutcomeName(e.Outcome);
    // "error" appears only when it is nonzero.
    if (e.Error != 0) j["error"] = e.Error;
    return j.dump();
}

TSimRequestLog::TSimRequestLog(const std::string& path)
    : fFile(path == "-" ? stdout : std::fopen(path.c_str(), "a")), fOwned(path != "-") {}

TSimRequestLog::~TSimRequestLog() {
    if (fFile && fOwned) std::fclose(fFile);
}

void TSimRequestLog::Write(const TSimLogEntry& entry) {
    // The line is formatted before the lock is taken; only the write and flush are serialised.
    const std::string line = LogEntryJson(entry, LogTimeNow()) + "\n";
    TMutexLock lock(fMutex);
    // When the open failed, every entry is dropped.
    if (!fFile) return;
    std::fwrite(line.data(), 1, line.size(), fFile);
    std::fflush(fFile);
}

bool OpenRequestLog(const std::string& path, std::unique_ptr<TSimRequestLog>& log, TSimLogHandler& handler) {
    // An empty path means no log: log and handler stay untouched, and it succeeds.
    if (path.empty()) return true;
    log = std::make_unique<TSimRequestLog>(path);
    if (!log->Ok()) {
        std::fprintf(stderr, "qvsim: cannot open log %s\n", path.c_str());
        return false;
    }
    // The handler holds a raw pointer, so log must outlive every call of it.
    handler = [sink = log.get()](const TSimLogEntry& e) { sink->Write(e); };
    return true;
}

}  // namespace qv::sim
