// SPDX-License-Identifier: Apache-2.0
#include "SettingsTable.h"

#include <algorithm>

namespace qv::tool {
namespace {

/// "frames per second, 1 to 1000": the unit first, since a range may end in a remark.
std::string UnitAndRange(const TQVSetting& s, const std::string& range) {
    return *s.Unit != '\0' ? std::string(s.Unit) + ", " + range : range;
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

std::string Unavailable(const TQVSetting& s, const TToolSensor& sensor) {
    return std::string(s.Getter) + " (request " + QVSettingRequestText(s, &sensor, TQVSettingAccess::Read) +
           "): this sensor (firmware " + std::to_string(sensor.VersionFW()) + ", hardware " +
           std::to_string(sensor.VersionHW()) + ") cannot report it" +
           (*s.Gates != '\0' ? std::string("; ") + s.Gates : std::string());
}

/// Why a setting that was neither read nor set has no value.
std::string UnknownWhy(const TQVSetting& s, TShowFrom from) {
    if (s.Getter == nullptr) return "the sensor cannot report it, and this program has not set it";
    if (!s.Cached) return "the library keeps no copy of it; read it without --cached";
    if (from == TShowFrom::Cache) return "not read when the sensor was opened; read it without --cached";
    return "not read";
}

/// The setting as the library's state of it says, sending nothing.
TShownSetting FromState(TToolSensor& sensor, const TQVSetting& setting, TShowFrom from) {
    TShownSetting shown;
    shown.Setting = &setting;
    switch (sensor.SettingState(setting)) {
        case TQVSettingState::Read:
            shown.Source = TShownSource::Device;
            if (from == TShowFrom::Cache) shown.Note = "read when the sensor was opened";
            break;
        case TQVSettingState::Written:
            shown.Source = TShownSource::Set;
            shown.Note = "set by this program";
            break;
        case TQVSettingState::Failed:
        case TQVSettingState::Stale:
            shown.Source = TShownSource::Failed;
            shown.Error = "the read failed when the sensor was opened";
            return shown;
        case TQVSettingState::Unavailable:
            shown.Source = TShownSource::Unavailable;
            shown.Error = Unavailable(setting, sensor);
            return shown;
        case TQVSettingState::Unknown:
            shown.Source = TShownSource::Unknown;
            shown.Error = UnknownWhy(setting, from);
            return shown;
    }
    if (!setting.Cached) {  // no copy to show, whatever was done to it
        shown.Source = TShownSource::Unknown;
        shown.Error = UnknownWhy(setting, from);
        shown.Note.clear();
        return shown;
    }
    shown.Value = sensor.CachedSetting(setting);
    return shown;
}

}  // namespace

nlohmann::ordered_json SettingValueJson(const TQVSetting& setting, const TQVSettingValue& value) {
    if (value.empty()) return nullptr;
    if (setting.Type == TQVSettingType::Mode) return QVSettingValueText(setting, value);
    auto element = [&](uint32_t v) {
        return setting.Type == TQVSettingType::Bool ? nlohmann::ordered_json(v != 0) : nlohmann::ordered_json(v);
    };
    if (value.size() == 1) return element(value[0]);
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (uint32_t v : value) array.push_back(element(v));
    return array;
}

TShownSetting ShowSetting(TToolSensor& sensor, const TQVSetting& setting, TShowFrom from) {
    const TQVSettingState state = sensor.SettingState(setting);
    // Sent nothing: --cached, a setting the sensor cannot report, or what the open sequence found.
    if (from == TShowFrom::Cache || setting.Getter == nullptr ||
        (from == TShowFrom::Open && state != TQVSettingState::Unknown))
        return FromState(sensor, setting, from);
    TShownSetting shown;
    shown.Setting = &setting;
    sensor.ClearLastError();
    if (sensor.ReadSetting(setting, shown.Value)) {
        shown.Source = TShownSource::Device;
        return shown;
    }
    shown.Value.clear();
    if (sensor.SettingState(setting) == TQVSettingState::Unavailable) {
        shown.Source = TShownSource::Unavailable;
        shown.Error = Unavailable(setting, sensor);
        return shown;
    }
    shown.Source = TShownSource::Failed;
    shown.Error = std::string(setting.Getter) + " (request " + QVSettingRequestText(setting, &sensor, TQVSettingAccess::Read) +
                  ") failed: " + RefusalReason(sensor);
    return shown;
}

bool HasValue(const TShownSetting& shown) {
    return shown.Source == TShownSource::Device || shown.Source == TShownSource::Set;
}

nlohmann::ordered_json ShownSettingJson(const TShownSetting& shown) {
    const TQVSetting& s = *shown.Setting;
    nlohmann::ordered_json j;
    j["name"] = s.Name;
    j["value"] = HasValue(shown) ? SettingValueJson(s, shown.Value) : nlohmann::ordered_json(nullptr);
    j["unit"] = *s.Unit != '\0' ? nlohmann::ordered_json(s.Unit) : nlohmann::ordered_json(nullptr);
    j["source"] = SourceName(shown.Source);
    if (!HasValue(shown)) j["error"] = shown.Error;
    return j;
}

std::string ShownSettingText(const TShownSetting& shown) {
    switch (shown.Source) {
        case TShownSource::Device:
        case TShownSource::Set:
            return QVSettingValueText(*shown.Setting, shown.Value) + (shown.Note.empty() ? "" : "  (" + shown.Note + ")");
        case TShownSource::Unknown: return "unknown (" + shown.Error + ")";
        case TShownSource::Unavailable: return "(not available: " + shown.Error + ")";
        case TShownSource::Failed: return "(not read: " + shown.Error + ")";
    }
    return {};
}

std::string ShownSettingsText(const std::vector<TShownSetting>& shown, std::string_view indent) {
    size_t width = 0;
    for (const TShownSetting& s : shown) width = std::max(width, std::char_traits<char>::length(s.Setting->Name));
    std::string text;
    for (const TShownSetting& s : shown) {
        std::string name = s.Setting->Name;
        name.resize(width + 2, ' ');
        text += std::string(indent) + name + ShownSettingText(s) + "\n";
    }
    return text;
}

std::string UnknownSettingText(std::string_view name) {
    std::string text = "unknown setting '" + std::string(name) + "'";
    const std::vector<std::string> nearest = NearestQVSettingNames(name);
    for (size_t i = 0; i < nearest.size(); ++i)
        text += (i == 0 ? "; did you mean " : i + 1 == nearest.size() ? " or " : ", ") + nearest[i];
    text += nearest.empty() ? " (qvtool get --help lists them)" : "?";
    return text;
}

std::string SettingsHelp() {
    std::string text = "Settings (NAME: what it does; type; unit and range; request):\n";
    for (const TQVSetting& s : QVSettings())
        text += "  " + std::string(s.Name) + ": " + s.Help + "\n      " + QVSettingTypeText(s) + "; " +
                UnitAndRange(s, QVSettingRangeText(s)) + "; request " + QVSettingRequestText(s) +
                (s.Setter == nullptr ? "; read-only" : "") + "\n";
    text += "Firmware gates and library methods: docs/settings.md.\n";
    return text;
}

/// A name in Markdown's code quotes. Built by appending: GCC 12 at -O3 misreads "`" + std::string&& as
/// an overlapping copy (-Wrestrict).
static std::string Code(const char* name) {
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
    for (const TQVSetting& s : QVSettings()) {
        const bool dual = s.Path == TQVSettingPath::Dedicated && s.Parameter != 0;
        text += "| `" + std::string(s.Name) + "` | " + QVSettingTypeText(s) + " | " + QVSettingRangeText(s) + " | " + s.Unit +
                " | " + QVSettingRequestText(s) + " | " +
                (dual ? "0xBA index " + std::to_string(s.Parameter) : std::string()) + " | " + s.Gates + " | " +
                (s.Getter != nullptr ? Code(s.Getter) : std::string("(cached only)")) + " | " +
                (s.Setter != nullptr ? Code(s.Setter) : std::string("(read-only)")) + " | " +
                (s.ReadAtOpen ? "yes" : "") + " |\n";
    }
    text += "\n## What each does\n\n";
    for (const TQVSetting& s : QVSettings()) text += "- `" + std::string(s.Name) + "`: " + s.Help + "\n";
    return text;
}

}  // namespace qv::tool
