#include "sim/SimRequestLog.h"

#include <nlohmann/json.hpp>

namespace qv::sim {

namespace {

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

}  // namespace

std::string LogEntryJson(const TSimLogEntry& e) {
    nlohmann::ordered_json j;
    j["device"] = e.Device;
    if (e.Kind == TSimLogEntry::TKind::Control) {
        j["kind"] = "control";
        j["request"] = e.Code;
        j["wValue"] = e.Value;
        j["wIndex"] = e.Index;
    } else {
        j["kind"] = "ioctl";
        j["ioctl"] = e.Code;
    }
    j["direction"] = e.Direction();
    j["length"] = e.Length;
    j["data"] = Hex(e.Data);
    j["outcome"] = OutcomeName(e.Outcome);
    if (e.Error != 0) j["error"] = e.Error;
    return j.dump();
}

TSimRequestLog::TSimRequestLog(const std::string& path) : fFile(std::fopen(path.c_str(), "a")) {}

TSimRequestLog::~TSimRequestLog() {
    if (fFile) std::fclose(fFile);
}

void TSimRequestLog::Write(const TSimLogEntry& entry) {
    const std::string line = LogEntryJson(entry) + "\n";
    std::lock_guard lock(fMutex);
    if (!fFile) return;
    std::fwrite(line.data(), 1, line.size(), fFile);
    std::fflush(fFile);
}

}  // namespace qv::sim
