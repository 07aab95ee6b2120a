#pragma once
/// @file
/// The settings qvtool reads and writes by name: for each its type, its range, the request that reads
/// and writes it, and the sensor operations behind it. The same table feeds `get`, `set`, `info` and the
/// documentation of `qvtool get --help`.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Common.h"

namespace qv::tool {

enum class TSettingType { Bool, Byte, Word, DWord, Mode };

/// A value: one number per element (a Boolean is 0 or 1; records have two or three elements).
using TSettingValue = std::vector<uint32_t>;

struct TSetting {
    const char* Name;
    TSettingType Type;
    uint8_t Count;        ///< elements of a value (2 or 3 for records, else 1)
    const char* Range;    ///< for people
    const char* Request;  ///< the request(s) that carry it
    const char* Help;
    const char* Getter;   ///< the sensor operation that reads it, or nullptr (the cached value is shown)
    const char* Setter;   ///< the sensor operation that writes it, or nullptr (read-only)
    std::function<TSettingValue(const TToolSensor&)> Cached;
    std::function<bool(TToolSensor&, TSettingValue&)> Get;
    std::function<bool(TToolSensor&, const TSettingValue&)> Set;
    /// Checks a value against what this sensor takes (frame sizes depend on the firmware); empty answer:
    /// fine, else why not. May be null.
    std::function<std::string(const TToolSensor&, const TSettingValue&)> Check;
    /// The working parameter that replaces Request on a sensor reporting firmware 0xFFFF, or nullptr.
    const char* RequestAtFFFF = nullptr;
};

/// The request of a setting that this sensor uses, for error texts ("request 0x82").
std::string SettingRequest(const TSetting& setting, const TToolSensor& sensor);

const std::vector<TSetting>& Settings();
/// The setting of a name (any case, '_' taken as '-'), or null.
const TSetting* FindSetting(std::string_view name);

/// Parses a value of the setting's type and range. False with the reason in error.
bool ParseSettingValue(const TSetting& setting, std::string_view text, TSettingValue& value, std::string& error);
std::string SettingValueText(const TSetting& setting, const TSettingValue& value);
nlohmann::ordered_json SettingValueJson(const TSetting& setting, const TSettingValue& value);

/// The table as text, for --help.
std::string SettingsHelp();

}  // namespace qv::tool
