// SPDX-License-Identifier: Apache-2.0
#include "SettingsTable.h"

#include <algorithm>

namespace qv::tool {
namespace {

/// "frames per second, 1 to 1000": the unit first, since a range may end in a remark.
std::string UnitAndRange(const qv::setting_spec& s, const std::string& range) {
    return !s.unit.empty() ? s.unit + ", " + range : range;
}

const char* SourceName(TShownSource source) {
    switch (source) {
        case TShownSource::Device: return "device";
        case TShownSource::Set: return "set";
        case TShownSource::Unknown: return "unknown";
        case TShownSource::Unavailable: return "unavailable";
        case TShownSource::Failed: return "failed";
    }
    return "failed";
}

std::string Unavailable(const qv::setting_spec& s, const qv::sensor& sensor) {
    const qv::result<qv::sensor_identity> id = sensor.identity();
    const std::string firmware = id ? std::to_string(id->firmware) : "?";
    const std::string hardware = id ? std::to_string(id->hardware) : "?";
    return s.read_operation + " (request " + s.read_request + "): this sensor (firmware " + firmware +
           ", hardware " + hardware + ") cannot report it" + (!s.gates.empty() ? "; " + s.gates : std::string());
}

/// Why a setting that was neither read nor set has no value.
std::string UnknownWhy(const qv::setting_spec& s, TShowFrom from) {
    if (s.read_operation.empty()) return "the sensor cannot report it, and this program has not set it";
    if (!s.kept) return "the library keeps no copy of it; read it without --cached";
    if (from == TShowFrom::Cache) return "not read when the sensor was opened; read it without --cached";
    return "not read";
}

/// A setting that has no shown value since the library's answer about it failed (the sensor went away).
TShownSetting NotRead(const qv::setting_spec& setting, const qv::error& failure) {
    TShownSetting shown;
    shown.Setting = setting;
    shown.Source = TShownSource::Failed;
    shown.Error = failure.message();
    shown.Gone = failure.code == qv::errc::removed || failure.code == qv::errc::closed;
    return shown;
}

/// The setting as the library's state of it says, sending nothing.
TShownSetting FromState(qv::sensor& sensor, const qv::setting_spec& setting, qv::setting_state state,
                        TShowFrom from) {
    TShownSetting shown;
    shown.Setting = setting;
    switch (state) {
        case qv::setting_state::read:
            shown.Source = TShownSource::Device;
            if (from == TShowFrom::Cache) shown.Note = "read when the sensor was opened";
            break;
        case qv::setting_state::written:
            shown.Source = TShownSource::Set;
            shown.Note = "set by this program";
            break;
        case qv::setting_state::failed:
        case qv::setting_state::stale:
            shown.Source = TShownSource::Failed;
            shown.Error = "the read failed when the sensor was opened";
            return shown;
        case qv::setting_state::unavailable:
            shown.Source = TShownSource::Unavailable;
            shown.Error = Unavailable(setting, sensor);
            return shown;
        case qv::setting_state::unknown:
            shown.Source = TShownSource::Unknown;
            shown.Error = UnknownWhy(setting, from);
            return shown;
    }
    if (!setting.kept) {  // no copy to show, whatever was done to it
        shown.Source = TShownSource::Unknown;
        shown.Error = UnknownWhy(setting, from);
        shown.Note.clear();
        return shown;
    }
    qv::result<qv::setting_value> held = sensor.cached(setting.name);
    if (!held) return NotRead(setting, held.error());
    shown.Value = std::move(held->elements);
    return shown;
}

}  // namespace

nlohmann::ordered_json SettingValueJson(const qv::setting_spec& setting, const std::vector<uint32_t>& value) {
    if (value.empty()) return nullptr;
    if (setting.type == qv::setting_type::mode) return qv::setting_value_text(setting, value);
    auto element = [&](uint32_t v) {
        return setting.type == qv::setting_type::boolean ? nlohmann::ordered_json(v != 0) : nlohmann::ordered_json(v);
    };
    if (value.size() == 1) return element(value[0]);
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (uint32_t v : value) array.push_back(element(v));
    return array;
}

TShownSetting ShowSetting(qv::sensor& sensor, const qv::setting_spec& setting, TShowFrom from) {
    const qv::result<qv::setting_state> state = sensor.state_of(setting.name);
    if (!state) return NotRead(setting, state.error());
    // Sent nothing: --cached, a setting the sensor cannot report, or what the open sequence found.
    if (from == TShowFrom::Cache || setting.read_operation.empty() ||
        (from == TShowFrom::Open && *state != qv::setting_state::unknown))
        return FromState(sensor, setting, *state, from);
    TShownSetting shown;
    shown.Setting = setting;
    if (!setting.readable) {  // this firmware cannot answer: nothing is sent
        shown.Source = TShownSource::Unavailable;
        shown.Error = Unavailable(setting, sensor);
        return shown;
    }
    qv::result<qv::setting_value> read = sensor.get(setting.name);
    if (read) {
        shown.Source = TShownSource::Device;
        shown.Value = std::move(read->elements);
        return shown;
    }
    if (const qv::result<qv::setting_state> now = sensor.state_of(setting.name);
        now && *now == qv::setting_state::unavailable) {
        shown.Source = TShownSource::Unavailable;
        shown.Error = Unavailable(setting, sensor);
        return shown;
    }
    shown.Source = TShownSource::Failed;
    shown.Gone = IsGone(read.error(), sensor);
    shown.Error = setting.read_operation + " (request " + setting.read_request +
                  ") failed: " + RefusalReason(read.error(), sensor);
    return shown;
}

bool HasValue(const TShownSetting& shown) {
    return shown.Source == TShownSource::Device || shown.Source == TShownSource::Set;
}

nlohmann::ordered_json ShownSettingJson(const TShownSetting& shown) {
    const qv::setting_spec& s = shown.Setting;
    nlohmann::ordered_json j;
    j["name"] = s.name;
    j["value"] = HasValue(shown) ? SettingValueJson(s, shown.Value) : nlohmann::ordered_json(nullptr);
    j["unit"] = !s.unit.empty() ? nlohmann::ordered_json(s.unit) : nlohmann::ordered_json(nullptr);
    j["source"] = SourceName(shown.Source);
    if (!HasValue(shown)) j["error"] = shown.Error;
    return j;
}

std::string ShownSettingText(const TShownSetting& shown) {
    switch (shown.Source) {
        case TShownSource::Device:
        case TShownSource::Set:
            return qv::setting_value_text(shown.Setting, shown.Value) + (shown.Note.empty() ? "" : "  (" + shown.Note + ")");
        case TShownSource::Unknown: return "unknown (" + shown.Error + ")";
        case TShownSource::Unavailable: return "(not available: " + shown.Error + ")";
        case TShownSource::Failed: return "(not read: " + shown.Error + ")";
    }
    return {};
}

std::string ShownSettingsText(const std::vector<TShownSetting>& shown, std::string_view indent) {
    size_t width = 0;
    for (const TShownSetting& s : shown) width = std::max(width, s.Setting.name.size());
    std::string text;
    for (const TShownSetting& s : shown) {
        std::string name = s.Setting.name;
        name.resize(width + 2, ' ');
        text += std::string(indent) + name + ShownSettingText(s) + "\n";
    }
    return text;
}

std::string UnknownSettingText(std::string_view name) {
    std::string text = "unknown setting '" + std::string(name) + "'";
    std::vector<std::string> names;
    for (const qv::setting_spec& s : qv::setting_table()) names.push_back(s.name);
    const std::vector<std::string> nearest = qv::nearest_names(name, names);
    for (size_t i = 0; i < nearest.size(); ++i)
        text += (i == 0 ? "; did you mean " : i + 1 == nearest.size() ? " or " : ", ") + nearest[i];
    text += nearest.empty() ? " (qvtool get --help lists them)" : "?";
    return text;
}

std::string SettingsHelp() {
    std::string text = "Settings (NAME: what it does; type; unit and range; request):\n";
    for (const qv::setting_spec& s : qv::setting_table())
        text += "  " + s.name + ": " + s.help + "\n      " + s.type_text + "; " + UnitAndRange(s, s.range) +
                "; request " + s.request + (s.write_operation.empty() ? "; read-only" : "") + "\n";
    text += "Firmware gates and library methods: docs/settings.md.\n";
    return text;
}

/// A name in Markdown's code quotes. Built by appending: GCC 12 at -O3 misreads "`" + std::string&& as
/// an overlapping copy (-Wrestrict).
static std::string Code(const std::string& name) {
    std::string text(1, '`');
    text += name;
    text += '`';
    return text;
}

std::string SettingsReference() {
    std::string text =
        "# Settings reference\n\n"
        "Generated by `qvtool settings-reference` from the library's settings table "
        "(`qvsensor/sensor/OrlixUsbQVSettings.cpp`); do not edit by hand.\n\n"
        "Requests are vendor requests; \"0xBA index N\" is working parameter N. A setting with a dedicated request "
        "travels as its working parameter instead on a sensor reporting firmware 0xFFFF, where a parameter is "
        "given. \"At open\" settings are read by the open sequence, in this order.\n\n"
        "| Name | Type | Range | Unit | Request | Firmware 0xFFFF | Gates | Getter | Setter | At open |\n"
        "|---|---|---|---|---|---|---|---|---|---|\n";
    for (const qv::setting_spec& s : qv::setting_table()) {
        text += "| `" + s.name + "` | " + s.type_text + " | " + s.range + " | " + s.unit + " | " + s.request + " | " +
                s.firmware_ffff_request + " | " + s.gates + " | " +
                (!s.read_operation.empty() ? Code(s.read_operation) : std::string("(cached only)")) + " | " +
                (!s.write_operation.empty() ? Code(s.write_operation) : std::string("(read-only)")) + " | " +
                (s.read_at_open ? "yes" : "") + " |\n";
    }
    text += "\n## What each does\n\n";
    for (const qv::setting_spec& s : qv::setting_table()) text += "- `" + s.name + "`: " + s.help + "\n";
    return text;
}

}  // namespace qv::tool
