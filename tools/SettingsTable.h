// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// qvtool's side of the library's settings table (<qvsensor/settings.h>): values as JSON, one shape of
/// a shown setting for `get`, `info` and `controls`, and the help and reference texts.
///
/// Thread contract: thread-bound to the main thread, which runs the command.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Common.h"

namespace qv::tool {

nlohmann::ordered_json SettingValueJson(const qv::setting_spec& setting, const std::vector<uint32_t>& value);

/// Where a shown value comes from.
enum class TShownSource {
    Device,       ///< read from the sensor (now, or by the open sequence)
    Set,          ///< set by this program and taken by the sensor
    Unknown,      ///< no value: never read or set here (the sensor cannot report it, or --cached and the
                  ///< open sequence does not read it); the library's default is no answer
    Unavailable,  ///< this sensor's firmware or hardware cannot report it
    Failed,       ///< the read failed
};

/// One setting as `get` and `info` show it.
struct TShownSetting {
    qv::setting_spec Setting;  ///< as this sensor's firmware has it
    TShownSource Source = TShownSource::Failed;
    std::vector<uint32_t> Value;  ///< empty unless Device or Set
    std::string Error;            ///< why there is no value
    std::string Note;             ///< for text: where a value came from, when it is not this command's read
    bool Gone = false;            ///< the read failed because the sensor went away
};

/// How a setting is shown: read now, taken from the open sequence's reads, or from the cache only.
enum class TShowFrom { Device, Open, Cache };

/// The setting (as sensor.settings() gives it) of the open sensor, read or not as from says.
TShownSetting ShowSetting(qv::sensor& sensor, const qv::setting_spec& setting, TShowFrom from);
/// True when the setting has a value to show (Device or Set).
bool HasValue(const TShownSetting& shown);
/// {"name", "value", "unit", "source", "error"}: the shape of a setting in every JSON output.
nlohmann::ordered_json ShownSettingJson(const TShownSetting& shown);
/// "value" with a note where it came from, "unknown (why)", "(not available: why)", "(not read: why)";
/// names are left to the caller.
std::string ShownSettingText(const TShownSetting& shown);
/// Name, padding and ShownSettingText for each setting, one line each.
std::string ShownSettingsText(const std::vector<TShownSetting>& shown, std::string_view indent = "");

/// "unknown setting 'X'" with the nearest names.
std::string UnknownSettingText(std::string_view name);

/// The settings for --help: what each does, its unit and range.
std::string SettingsHelp();
/// The reference of every setting in Markdown (docs/settings.md): requests, gates, methods.
std::string SettingsReference();

}  // namespace qv::tool
