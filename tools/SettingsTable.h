// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// qvtool's side of the library's settings table (sensor/OrlixUsbQVSettings.h): values as text and
/// JSON, one shape of a shown setting for `get` and `info`, and the help and reference texts.
///
/// Thread contract: thread-bound to the main thread, which owns the sensor.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Common.h"
#include "qvsensor/sensor/OrlixUsbQVSettings.h"

namespace qv::tool {

nlohmann::ordered_json SettingValueJson(const TQVSetting& setting, const TQVSettingValue& value);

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
    const TQVSetting* Setting = nullptr;
    TShownSource Source = TShownSource::Failed;
    TQVSettingValue Value;  ///< empty unless Device or Set
    std::string Error;      ///< why there is no value
    std::string Note;       ///< for text: where a value came from, when it is not this command's read
};

/// How a setting is shown: read now, taken from the open sequence's reads, or from the cache only.
enum class TShowFrom { Device, Open, Cache };

TShownSetting ShowSetting(TToolSensor& sensor, const TQVSetting& setting, TShowFrom from);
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
