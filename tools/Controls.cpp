// SPDX-License-Identifier: Apache-2.0
// qvtool controls: every setting of the library's settings table at once, with what a user needs to
// change it (type, unit, range, step, default) and what the sensor holds now (value, where it comes
// from, whether this firmware reads and writes it).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>

#include "Commands.h"
#include "SettingsTable.h"

namespace qv::tool {
namespace {

/// Rows whose range is a set of values are enumerated when the span is this small.
constexpr uint32_t kMaxEnumeratedSpan = 255;

struct TControlsOptions {
    std::string Sensor;
    bool Json = false;
};

/// One row as controls shows it.
struct TControl {
    TShownSetting Shown;
    TQVSettingValue Default;  ///< empty when the library keeps no value of it
    bool Readable = false;
    bool Writable = false;
    uint32_t Minimum = 0;             ///< of every element, for this sensor (element 0 may be raised)
    uint32_t Maximum = 0;
    std::vector<uint32_t> Values;     ///< the values taken when they are a set, not every step of the range
};

const char* JsonType(TQVSettingType type) {
    switch (type) {
        case TQVSettingType::Bool: return "boolean";
        case TQVSettingType::Byte: return "byte";
        case TQVSettingType::Word: return "word";
        case TQVSettingType::DWord: return "dword";
        case TQVSettingType::Mode: return "mode";
    }
    return "";
}

/// The values of a row whose range the table gives in words, when they are not every number from the
/// minimum to the maximum (row binning's 1, 2 or 4); asked of the same check `set` uses.
std::vector<uint32_t> ValueSet(const TQVSetting& s, const TToolSensor& sensor, uint32_t minimum) {
    if (s.RangeText == nullptr || s.Type == TQVSettingType::Mode || s.Max < minimum ||
        s.Max - minimum > kMaxEnumeratedSpan)
        return {};
    std::vector<uint32_t> taken;
    for (uint32_t v = minimum; v <= s.Max; ++v) {
        TQVSettingValue value(s.Count, v);
        if (QVSettingRangeError(s, sensor, value).empty()) taken.push_back(v);
    }
    return taken.size() == s.Max - minimum + 1 ? std::vector<uint32_t>{} : taken;
}

std::vector<TControl> Collect(TToolSensor& sensor, const TToolSensor& fresh, bool& failed, bool& gone) {
    std::vector<TControl> controls;
    for (const TQVSetting& s : QVSettings()) {
        TControl c;
        c.Shown = ShowSetting(sensor, s, TShowFrom::Open);
        if (c.Shown.Source == TShownSource::Failed) {
            failed = true;
            if (IsGoneError(sensor.LastError())) {
                gone = true;
                return controls;
            }
        }
        if (s.Cached) c.Default = fresh.CachedSetting(s);
        c.Readable = sensor.SettingReadable(s);
        c.Writable = sensor.SettingWritable(s);
        c.Minimum = s.Type == TQVSettingType::Mode ? s.Min : QVSettingMinimum(s, sensor);
        c.Maximum = s.Max;
        c.Values = ValueSet(s, sensor, c.Minimum);
        controls.push_back(std::move(c));
    }
    return controls;
}

nlohmann::ordered_json ControlJson(const TControl& c) {
    const TQVSetting& s = *c.Shown.Setting;
    const nlohmann::ordered_json shown = ShownSettingJson(c.Shown);
    const bool mode = s.Type == TQVSettingType::Mode;
    nlohmann::ordered_json j;
    j["name"] = s.Name;
    j["type"] = JsonType(s.Type);
    j["count"] = s.Count;
    j["unit"] = shown["unit"];
    j["minimum"] = mode ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(c.Minimum);
    j["maximum"] = mode ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(c.Maximum);
    j["step"] = mode || !c.Values.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(1);
    if (mode) j["values"] = {"adjust", "main", "biathlon"};
    if (!c.Values.empty()) j["values"] = c.Values;
    j["default"] = c.Default.empty() ? nlohmann::ordered_json(nullptr) : SettingValueJson(s, c.Default);
    j["value"] = shown["value"];
    j["source"] = shown["source"];
    if (shown.contains("error")) j["error"] = shown["error"];
    j["readable"] = c.Readable;
    j["writable"] = c.Writable;
    return j;
}

std::string Column(std::string text, size_t width) {
    if (text.size() < width) text.resize(width, ' ');
    return text;
}

std::string RangeOf(const TControl& c) {
    const TQVSetting& s = *c.Shown.Setting;
    if (s.Type == TQVSettingType::Mode) return "adjust, main, biathlon";
    if (!c.Values.empty()) {
        std::string text;
        for (const uint32_t v : c.Values) text += (text.empty() ? "" : ",") + std::to_string(v);
        return text;
    }
    return std::to_string(c.Minimum) + ".." + std::to_string(c.Maximum);
}

std::string StepOf(const TControl& c) {
    return c.Shown.Setting->Type == TQVSettingType::Mode || !c.Values.empty() ? "-" : "1";
}

std::string ValueOf(const TShownSetting& shown) {
    switch (shown.Source) {
        case TShownSource::Device:
        case TShownSource::Set: return QVSettingValueText(*shown.Setting, shown.Value);
        case TShownSource::Unknown: return "unknown";
        case TShownSource::Unavailable: return "n/a";
        case TShownSource::Failed: return "not read";
    }
    return {};
}

std::string AccessOf(const TControl& c) {
    return c.Readable && c.Writable ? "rw" : c.Readable ? "r" : c.Writable ? "w" : "-";
}

/// One aligned line per setting under a heading; the unit last, since it may be words.
std::string ControlsText(const std::vector<TControl>& controls) {
    static const char* const kHeads[] = {"NAME", "TYPE", "RANGE", "STEP", "DEFAULT", "VALUE", "SOURCE", "ACCESS", "UNIT"};
    std::vector<std::vector<std::string>> rows;
    rows.emplace_back(std::begin(kHeads), std::end(kHeads));
    for (const TControl& c : controls) {
        const TQVSetting& s = *c.Shown.Setting;
        rows.push_back({s.Name, QVSettingTypeText(s), RangeOf(c), StepOf(c),
                        c.Default.empty() ? "-" : QVSettingValueText(s, c.Default), ValueOf(c.Shown),
                        ShownSettingJson(c.Shown)["source"].get<std::string>(),
                        AccessOf(c), *s.Unit != '\0' ? s.Unit : ""});
    }
    std::vector<size_t> widths(std::size(kHeads), 0);
    for (const auto& row : rows)
        for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    std::string text;
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i)
            line += i + 1 == row.size() ? row[i] : Column(row[i], widths[i] + 2);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        text += line + "\n";
    }
    return text;
}

int RunControls(const TControlsOptions& o, std::FILE* out, std::FILE* err) {
    TOwned<TToolSensor> sensor;
    if (const int status = OpenSensor({o.Sensor}, {}, sensor, err); status != kExitSuccess) return status;
    // The defaults are those of a sensor object nothing was read into.
    const TOwned<TToolSensor> fresh = TComponent::Make<TToolSensor>(sensor->DevicePath());
    bool failed = false;
    bool gone = false;
    const std::vector<TControl> controls = Collect(*sensor, *fresh, failed, gone);
    if (gone) {
        PrintError(err, "the sensor is gone (unplugged?)");
        return kExitFailure;
    }
    bool printed = false;
    if (o.Json) {
        nlohmann::ordered_json j;
        j["schema"] = kJsonSchemaVersion;
        j["controls"] = nlohmann::ordered_json::array();
        for (const TControl& c : controls) j["controls"].push_back(ControlJson(c));
        printed = PrintJson(out, j);
    } else {
        printed = PrintText(out, ControlsText(controls));
    }
    if (failed) PrintError(err, "some settings could not be read (marked \"not read\"; qvtool get says why)");
    return printed && !failed ? kExitSuccess : kExitFailure;
}

}  // namespace

void AddControlsCommand(CLI::App& app, TCommandList& commands) {
    auto o = std::make_shared<TControlsOptions>();
    CLI::App* command = app.add_subcommand(
        "controls", "List every setting with its type, range, step, default, current value and access");
    command->add_option("SENSOR", o->Sensor, "Device path, serial text, or name in the device directory")->required();
    command->add_flag("--json", o->Json, "Print JSON");
    command->footer(
        "RANGE is what this sensor takes (a list where only some values are taken); DEFAULT is the library's value "
        "before anything is read (- where it keeps none). VALUE is what the open sequence read, or read now; "
        "SOURCE says where it comes from (device, set, unknown: the sensor cannot report it, unavailable: this "
        "firmware cannot, failed). ACCESS: r read, w write, on this firmware.\n"
        "Exit status: 0 done, 1 failed (a read that should have worked, no such sensor), 2 usage (a bad option or "
        "value).");
    commands.push_back({command, [o](std::FILE* out, std::FILE* err) { return RunControls(*o, out, err); }});
}

}  // namespace qv::tool
