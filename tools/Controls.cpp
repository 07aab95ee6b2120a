// SPDX-License-Identifier: Apache-2.0
// qvtool controls: every setting of the library's settings table at once, with what a user needs to
// change it (type, unit, range, step, default) and what the sensor holds now (value, where it comes
// from, whether this firmware reads and writes it).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>
#include <optional>

#include "Commands.h"
#include "SettingsTable.h"

namespace qv::tool {
namespace {

// Filled in by CLI11 while the command line is parsed and read only by RunControls. Sensor is the
// required SENSOR argument and is passed on unchanged as the text of a TSensorSelector.
struct TControlsOptions {
    std::string Sensor;
    bool Json = false;
};

/// One row as controls shows it: the setting as this sensor's firmware has it (its minimum, the set of
/// values it takes where they are not every step, whether it reads and writes it) and its value.
struct TControl {
    TShownSetting Shown;
    std::vector<uint32_t> Default;  ///< empty when the library keeps no value of it
};

// Gives the name JSON uses for each setting type. An out-of-range value falls out of the switch
// and gets "", so the "type" key stays a string.
const char* JsonType(qv::setting_type type) {
    switch (type) {
        case qv::setting_type::boolean: return "boolean";
        case qv::setting_type::byte: return "byte";
        case qv::setting_type::word: return "word";
        case qv::setting_type::dword: return "dword";
        case qv::setting_type::mode: return "mode";
    }
    return "";
}

// Builds one row per setting, in the order the library lists them, from what ShowSetting reports
// for the open sensor. Both flags are only ever set to true, so the caller must start them at
// false. Once a setting fails because the sensor is gone, the rows collected so far are returned
// unfinished; the caller then prints none of them.
std::vector<TControl> Collect(qv::sensor& sensor, const std::vector<qv::setting_spec>& settings, bool& failed,
                              bool& gone) {
    std::vector<TControl> controls;
    for (const qv::setting_spec& s : settings) {
        TControl c;
        c.Shown = ShowSetting(sensor, s, TShowFrom::Open);
        if (c.Shown.Source == TShownSource::Failed) {
            failed = true;
            if (c.Shown.Gone) {
                gone = true;
                return controls;
            }
        }
        // The default is copied only for a setting the library keeps a value of. Otherwise it
        // stays empty, which shows as "-" in text and null in JSON.
        if (s.kept) c.Default = s.default_value;
        controls.push_back(std::move(c));
    }
    return controls;
}

// The key order here is the order of the printed object, since ordered_json keeps insertion order.
// Unit, value, source and error are taken from ShownSettingJson, so the JSON and the text table
// agree. A mode has no minimum, maximum or step. Step is 1 only for a plain range; it is null once
// a value list exists.
nlohmann::ordered_json ControlJson(const TControl& c) {
    const qv::setting_spec& s = c.Shown.Setting;
    const nlohmann::ordered_json shown = ShownSettingJson(c.Shown);
    const bool mode = s.type == qv::setting_type::mode;
    nlohmann::ordered_json j;
    j["name"] = s.name;
    j["type"] = JsonType(s.type);
    j["count"] = s.count;
    j["unit"] = shown["unit"];
    j["minimum"] = mode ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s.min);
    j["maximum"] = mode ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s.max);
    j["step"] = mode || !s.values.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(1);
    if (mode) j["values"] = {"adjust", "main", "biathlon"};
    // This runs after the mode line, so a setting that is a mode and also has a value list prints
    // the list.
    if (!s.values.empty()) j["values"] = s.values;
    j["default"] = c.Default.empty() ? nlohmann::ordered_json(nullptr) : SettingValueJson(s, c.Default);
    j["value"] = shown["value"];
    j["source"] = shown["source"];
    if (shown.contains("error")) j["error"] = shown["error"];
    j["readable"] = s.readable;
    j["writable"] = s.writable;
    return j;
}

// Pads with spaces up to width and never shortens. For example, "rw" at width 4 becomes "rw  ",
// while a longer text is returned whole.
std::string Column(std::string text, size_t width) {
    if (text.size() < width) text.resize(width, ' ');
    return text;
}

// A mode wins over a value list, and a value list wins over the range. For example, values {1,2,4}
// give "1,2,4", while min 0 and max 255 give "0..255".
std::string RangeOf(const TControl& c) {
    const qv::setting_spec& s = c.Shown.Setting;
    if (s.type == qv::setting_type::mode) return "adjust, main, biathlon";
    if (!s.values.empty()) {
        std::string text;
        for (const uint32_t v : s.values) text += (text.empty() ? "" : ",") + std::to_string(v);
        return text;
    }
    return std::to_string(s.min) + ".." + std::to_string(s.max);
}

// Matches the JSON "step": "-" wherever ControlJson prints null.
std::string StepOf(const TControl& c) {
    return c.Shown.Setting.type == qv::setting_type::mode || !c.Shown.Setting.values.empty() ? "-" : "1";
}

// Only Device and Set hold a value to format. The other sources print a fixed word, and an
// out-of-range source gives "".
std::string ValueOf(const TShownSetting& shown) {
    switch (shown.Source) {
        case TShownSource::Device:
        case TShownSource::Set: return qv::setting_value_text(shown.Setting, shown.Value);
        case TShownSource::Unknown: return "unknown";
        case TShownSource::Unavailable: return "n/a";
        case TShownSource::Failed: return "not read";
    }
    return {};
}

// Gives "rw", "r", "w", or "-" when this firmware neither reads nor writes the setting.
std::string AccessOf(const TControl& c) {
    const qv::setting_spec& s = c.Shown.Setting;
    return s.readable && s.writable ? "rw" : s.readable ? "r" : s.writable ? "w" : "-";
}

/// One aligned line per setting under a heading; the unit last, since it may be words.
std::string ControlsText(const std::vector<TControl>& controls) {
    static const char* const kHeads[] = {"NAME", "TYPE", "RANGE", "STEP", "DEFAULT", "VALUE", "SOURCE", "ACCESS", "UNIT"};
    std::vector<std::vector<std::string>> rows;
    rows.emplace_back(std::begin(kHeads), std::end(kHeads));
    for (const TControl& c : controls) {
        const qv::setting_spec& s = c.Shown.Setting;
        rows.push_back({s.name, s.type_text, RangeOf(c), StepOf(c),
                        c.Default.empty() ? "-" : qv::setting_value_text(s, c.Default), ValueOf(c.Shown),
                        ShownSettingJson(c.Shown)["source"].get<std::string>(), AccessOf(c), s.unit});
    }
    // Each column is as wide as its longest cell, heading included, and is padded two spaces
    // beyond that. The last column is left unpadded. When the unit is empty the line would end in
    // the previous column's padding, and the trim below removes it. For example, names "NAME" and
    // "gain" both pad to 6.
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

// Makes a context, opens the sensor (whose overload prints why it failed), reads the settings
// list, collects the rows and prints them. A gone sensor stops the command before anything is
// printed. A setting that merely failed is still printed as "not read". The exit status is 1 when
// any setting failed or the output could not be written.
int RunControls(const TControlsOptions& o, std::FILE* out, std::FILE* err) {
    std::optional<qv::context> context;
    if (const int status = CreateContext(context, err); status != kExitSuccess) return status;
    qv::sensor sensor;
    if (const int status = OpenSensor({o.Sensor}, *context, sensor, err); status != kExitSuccess) return status;
    const qv::result<std::vector<qv::setting_spec>> settings = sensor.settings();
    if (!settings) {
        PrintError(err, settings.error().message());
        return kExitFailure;
    }
    bool failed = false;
    bool gone = false;
    const std::vector<TControl> controls = Collect(sensor, *settings, failed, gone);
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
    // This is printed after the table, so the rows marked "not read" are already on out.
    if (failed) PrintError(err, "some settings could not be read (marked \"not read\"; qvtool get says why)");
    return printed && !failed ? kExitSuccess : kExitFailure;
}

}  // namespace

// The options live in a shared_ptr captured by the Run lambda, so they outlive this function and
// stay valid for as long as the command list entry does. CLI11 writes into them during parsing,
// before Run reads them.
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
