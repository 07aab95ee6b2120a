// SPDX-License-Identifier: Apache-2.0
#include "SettingsTable.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace qv::tool {
namespace {

std::string Lower(std::string_view text) {
    std::string t(text);
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
}

uint64_t MaxOf(TQVSettingType type) {
    switch (type) {
        case TQVSettingType::Byte: return 0xFF;
        case TQVSettingType::Word: return 0xFFFF;
        case TQVSettingType::DWord: return 0xFFFFFFFF;
        default: return 1;
    }
}

bool ParseNumber(std::string_view text, uint64_t max, uint32_t& value, std::string& error) {
    int base = 10;
    std::string_view digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
        error = "'" + std::string(text) + "' is not a whole number (decimal or 0x hexadecimal)";
        return false;
    }
    if (ec == std::errc::result_out_of_range || v > max) {
        error = std::string(text) + " is out of range";
        return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

bool ParseBool(std::string_view text, uint32_t& value, std::string& error) {
    const std::string t = Lower(text);
    if (t == "1" || t == "true" || t == "on" || t == "yes") {
        value = 1;
        return true;
    }
    if (t == "0" || t == "false" || t == "off" || t == "no") {
        value = 0;
        return true;
    }
    // Built by appending: GCC 12 at -O3 misreads "'" + std::string&& as an overlapping copy (-Wrestrict).
    error.assign(1, '\'');
    error.append(text);
    error += "' is not a Boolean (0, 1, true, false, on, off)";
    return false;
}

std::vector<std::string_view> SplitList(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) return parts;
        start = comma + 1;
    }
}

bool ParseMode(std::string_view text, TQVSettingValue& value, std::string& error) {
    const std::string t = Lower(text);
    if (t == "adjust" || t == "1") {
        value = {1};
        return true;
    }
    if (t == "biathlon" || t == "3") {
        value = {3};
        return true;
    }
    if (t == "main" || t == "2") {
        value = {2};
        return true;
    }
    if (t.rfind("main:", 0) == 0) {
        const std::vector<std::string_view> xy = SplitList(std::string_view(t).substr(5));
        uint32_t x = 0;
        uint32_t y = 0;
        if (xy.size() == 2 && ParseNumber(xy[0], 0xFFFF, x, error) && ParseNumber(xy[1], 0xFFFF, y, error)) {
            value = {2, x, y};
            return true;
        }
        if (xy.size() != 2) error = "main takes the window position as main:X0,Y0";
        return false;
    }
    error = "'" + std::string(text) + "' is not a mode (adjust, main, main:X0,Y0, biathlon)";
    return false;
}

const char* TypeName(const TQVSetting& s) {
    switch (s.Type) {
        case TQVSettingType::Bool: return "Boolean";
        case TQVSettingType::Byte: return "byte";
        case TQVSettingType::Word: return s.Count == 1 ? "word" : s.Count == 2 ? "2 words" : "3 words";
        case TQVSettingType::DWord: return "32-bit";
        case TQVSettingType::Mode: return "mode";
    }
    return "";
}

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

bool ParseSettingValue(const TQVSetting& setting, std::string_view text, TQVSettingValue& value, std::string& error) {
    if (setting.Type == TQVSettingType::Mode) return ParseMode(text, value, error);
    const std::vector<std::string_view> parts = SplitList(text);
    const std::string range = UnitAndRange(setting, QVSettingRangeText(setting));
    if (parts.size() != setting.Count) {
        error = std::string(setting.Name) + " takes " +
                (setting.Count == 1 ? std::string("one value") : std::to_string(setting.Count) + " values separated by commas") +
                " (" + range + ")";
        return false;
    }
    value.assign(parts.size(), 0);
    for (size_t i = 0; i < parts.size(); ++i) {
        const bool ok = setting.Type == TQVSettingType::Bool ? ParseBool(parts[i], value[i], error)
                                                             : ParseNumber(parts[i], MaxOf(setting.Type), value[i], error);
        if (!ok) {
            error = std::string(setting.Name) + ": " + error + " (the sensor takes " + range + ")";
            return false;
        }
    }
    return true;
}

const char* SettingTypeText(const TQVSetting& setting) { return TypeName(setting); }

std::string SettingValueText(const TQVSetting& setting, const TQVSettingValue& value) {
    if (setting.Type == TQVSettingType::Mode && !value.empty()) {
        static const char* const kNames[] = {"", "adjust", "main", "biathlon"};
        return value[0] <= 3 && value[0] > 0 ? std::string(kNames[value[0]]) : std::to_string(value[0]);
    }
    std::string text;
    for (size_t i = 0; i < value.size(); ++i) {
        if (i > 0) text += ',';
        text += setting.Type == TQVSettingType::Bool ? (value[i] != 0 ? "true" : "false") : std::to_string(value[i]);
    }
    return text;
}

nlohmann::ordered_json SettingValueJson(const TQVSetting& setting, const TQVSettingValue& value) {
    if (value.empty()) return nullptr;
    if (setting.Type == TQVSettingType::Mode) return SettingValueText(setting, value);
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
            return SettingValueText(*shown.Setting, shown.Value) + (shown.Note.empty() ? "" : "  (" + shown.Note + ")");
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
        text += "  " + std::string(s.Name) + ": " + s.Help + "\n      " + TypeName(s) + "; " +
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
        text += "| `" + std::string(s.Name) + "` | " + TypeName(s) + " | " + QVSettingRangeText(s) + " | " + s.Unit +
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
