// SPDX-License-Identifier: Apache-2.0
// qvtool list: the sensors present in the device directory, one line (or JSON object) each.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>
#include <optional>

#include "Commands.h"
#include "Rows.h"

namespace qv::tool {
namespace {

struct TListOptions {
    bool Json = false;
};

// A sensor with a problem gets only path, busy and error, and PrintTable relies on the error key
// to print such rows apart.
nlohmann::ordered_json Describe(const qv::sensor_info& info) {
    nlohmann::ordered_json row;
    row["path"] = info.path;
    // busy is written on every row, false for sensors that answered, so a JSON reader always finds
    // it.
    row["busy"] = info.problem && info.problem->code == qv::errc::busy;
    if (info.problem) {
        row["error"] = ProblemText(info);
        return row;
    }
    row["serial"] = info.serial;
    row["serialBytes"] = qv::serial_hex(info.serial_bytes);
    row["model"] = info.model;
    row["modelType"] = info.model_type;
    row["firmware"] = info.firmware;
    row["hardware"] = info.hardware;
    row["protocol"] = std::to_string(info.protocol_major) + "." + std::to_string(info.protocol_minor);
    row["transport"] = TransportName(info.transport);
    return row;
}

int PrintTable(std::FILE* out, const std::vector<nlohmann::ordered_json>& rows) {
    static const char* const kKeys[] = {"path", "serial", "model", "firmware", "hardware", "protocol", "transport"};
    static const char* const kHeads[] = {"PATH", "SERIAL", "MODEL", "FW", "HW", "PROTOCOL", "TRANSPORT"};
    constexpr size_t kColumns = std::size(kKeys);
    // Each column is as wide as its header or its widest cell over all rows, error rows included.
    size_t width[kColumns];
    for (size_t c = 0; c < kColumns; ++c) {
        width[c] = std::char_traits<char>::length(kHeads[c]);
        for (const auto& row : rows) width[c] = std::max(width[c], Cell(row, kKeys[c]).size());
    }
    std::string text;
    auto line = [&](auto cell) {
        std::string l;
        for (size_t c = 0; c < kColumns; ++c) {
            std::string v = cell(c);
            // Every column but the last is padded to its width plus two spaces: a PATH column 7
            // wide takes 9 characters.
            if (c + 1 < kColumns) v.resize(width[c] + 2, ' ');
            l += v;
        }
        while (!l.empty() && l.back() == ' ') l.pop_back();
        text += l + "\n";
    };
    line([&](size_t c) { return std::string(kHeads[c]); });
    for (const auto& row : rows) {
        if (row.contains("error")) {
            // A sensor that could not be asked gets one free line, PATH, then busy if so, then the
            // error in brackets, instead of the columns.
            text += Cell(row, "path") + (row.value("busy", false) ? "  busy" : "") + "  (" + Cell(row, "error") + ")\n";
            continue;
        }
        line([&](size_t c) { return Cell(row, kKeys[c]); });
    }
    return PrintText(out, text) ? kExitSuccess : kExitFailure;
}

int RunList(const TListOptions& options, std::FILE* out, std::FILE* err) {
    std::optional<qv::context> context;
    // A non-success status from CreateContext becomes the command's exit status as it stands.
    if (const int status = CreateContext(context, err); status != kExitSuccess) return status;
    std::vector<qv::sensor_info> sensors;
    std::string error;
    if (!ListSensors(*context, true, sensors, error)) {
        PrintError(err, error);
        return kExitFailure;
    }
    std::vector<nlohmann::ordered_json> rows;
    for (const qv::sensor_info& info : sensors) rows.push_back(Describe(info));
    // JSON output is an object with the schema version and a sensors array, written even when no
    // sensor is found.
    if (options.Json) {
        nlohmann::ordered_json all;
        all["schema"] = kJsonSchemaVersion;
        all["sensors"] = nlohmann::ordered_json::array();
        for (auto& row : rows) all["sensors"].push_back(std::move(row));
        return PrintJson(out, all) ? kExitSuccess : kExitFailure;
    }
    // An empty table would show only headers, so text mode says where it looked instead, and still
    // exits with success.
    if (rows.empty())
        return PrintText(out, "no sensor present: looked in the device directory " + context->device_directory() +
                                  " and on USB; run `qvtool doctor` to see why a USB sensor is not taken\n")
                   ? kExitSuccess
                   : kExitFailure;
    return PrintTable(out, rows);
}

}  // namespace

void AddListCommand(CLI::App& app, TCommandList& commands) {
    // The options live in a shared pointer that the command's lambda captures, because CLI11
    // writes the parsed flag into options->Json after this function returns, before RunList reads
    // it.
    auto options = std::make_shared<TListOptions>();
    CLI::App* command = app.add_subcommand(
        "list", "List the sensors present: path, serial, model, firmware/hardware/protocol versions, transport.\n"
        "Each sensor is asked only for its identity, each request bounded by a short time-out");
    command->add_flag("--json", options->Json, "Print a JSON array, one object per sensor");
    commands.push_back({command, [options](std::FILE* out, std::FILE* err) { return RunList(*options, out, err); }});
}

}  // namespace qv::tool
