// qvtool get, set, start, stop, reset: the sensor's settings by name, and its stream commands.
#include <CLI/CLI.hpp>

#include <memory>

#include "Commands.h"
#include "SettingsTable.h"

namespace qv::tool {
namespace {

struct TSettingsOptions {
    std::string Sensor;
    std::string Name;
    std::string Value;
    bool Json = false;
    bool Cached = false;
};

std::string RequestName(const char* operation, const TSetting& setting, const TToolSensor& sensor) {
    return std::string(operation) + " (request " + SettingRequest(setting, sensor) + ")";
}

int UnknownSetting(std::FILE* err, const std::string& name) {
    PrintError(err, "unknown setting '" + name + "' (qvtool get --help lists them)");
    return kExitMisuse;
}

/// Reads one setting from the device (or its cached value when it has no getter or cached is asked for).
/// Answers false with the reason when the read failed.
bool ReadSetting(TToolSensor& sensor, const TSetting& setting, bool cached, TSettingValue& value, bool& fromDevice,
                 std::string& error) {
    fromDevice = setting.Get && !cached;
    if (!fromDevice) {
        if (!setting.Cached) {
            error = "not cached by the library; read it without --cached";
            return false;
        }
        value = setting.Cached(sensor);
        return true;
    }
    sensor.ClearLastError();
    if (setting.Get(sensor, value)) return true;
    error = RequestName(setting.Getter, setting, sensor) + " failed: " + RefusalReason(sensor);
    return false;
}

int RunGetOne(const TSettingsOptions& o, const TSetting& setting, TToolSensor& sensor, std::FILE* out,
              std::FILE* err) {
    TSettingValue value;
    bool fromDevice = false;
    std::string error;
    if (!ReadSetting(sensor, setting, o.Cached, value, fromDevice, error)) {
        PrintError(err, error);
        return kExitFailure;
    }
    if (o.Json) {
        nlohmann::ordered_json j;
        j["name"] = setting.Name;
        j["value"] = SettingValueJson(setting, value);
        j["source"] = fromDevice ? "device" : "cached";
        return PrintJson(out, j) ? kExitSuccess : kExitFailure;
    }
    return PrintText(out, SettingValueText(setting, value) + "\n") ? kExitSuccess : kExitFailure;
}

int RunGetAll(const TSettingsOptions& o, TToolSensor& sensor, std::FILE* out, std::FILE* err) {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    std::string text;
    size_t width = 0;
    for (const TSetting& s : Settings()) width = std::max(width, std::char_traits<char>::length(s.Name));
    for (const TSetting& s : Settings()) {
        TSettingValue value;
        bool fromDevice = false;
        std::string error;
        const bool ok = ReadSetting(sensor, s, o.Cached, value, fromDevice, error);
        if (!ok && RefusalReason(sensor).find("gone") != std::string::npos) {
            PrintError(err, error);
            return kExitFailure;
        }
        nlohmann::ordered_json j;
        j["name"] = s.Name;
        j["value"] = ok ? SettingValueJson(s, value) : nullptr;
        j["source"] = fromDevice ? "device" : "cached";
        if (!ok) j["error"] = error;
        all.push_back(std::move(j));
        std::string name = s.Name;
        name.resize(width + 2, ' ');
        text += name + (ok ? SettingValueText(s, value) + (fromDevice ? "" : "  (cached)") : "(" + error + ")") + "\n";
    }
    const bool printed = o.Json ? PrintJson(out, all) : PrintText(out, text);
    return printed ? kExitSuccess : kExitFailure;
}

int RunGet(const TSettingsOptions& o, std::FILE* out, std::FILE* err) {
    const TSetting* setting = nullptr;
    if (!o.Name.empty() && (setting = FindSetting(o.Name)) == nullptr) return UnknownSetting(err, o.Name);
    TOwned<TToolSensor> sensor;
    if (const int status = OpenSensor({o.Sensor}, {}, sensor, err); status != kExitSuccess) return status;
    return setting != nullptr ? RunGetOne(o, *setting, *sensor, out, err) : RunGetAll(o, *sensor, out, err);
}

int RunSet(const TSettingsOptions& o, std::FILE*, std::FILE* err) {
    const TSetting* setting = FindSetting(o.Name);
    if (setting == nullptr) return UnknownSetting(err, o.Name);
    if (!setting->Set) {
        PrintError(err, std::string(setting->Name) + " is read-only");
        return kExitMisuse;
    }
    TSettingValue value;
    std::string error;
    if (!ParseSettingValue(*setting, o.Value, value, error)) {
        PrintError(err, "invalid value: " + error);
        return kExitMisuse;
    }
    TOwned<TToolSensor> sensor;
    if (const int status = OpenSensor({o.Sensor}, {}, sensor, err); status != kExitSuccess) return status;
    if (setting->Check) {
        if (const std::string why = setting->Check(*sensor, value); !why.empty()) {
            PrintError(err, "invalid value for " + std::string(setting->Name) + ": " + why);
            return kExitMisuse;
        }
    }
    sensor->ClearLastError();
    if (!setting->Set(*sensor, value)) return RequestFailed(*sensor, err, RequestName(setting->Setter, *setting, *sensor));
    return kExitSuccess;
}

/// start, stop, reset: one request without data.
int RunStreamCommand(const TSettingsOptions& o, const std::string& what, std::FILE* err) {
    TOwned<TToolSensor> sensor;
    if (const int status = OpenSensor({o.Sensor}, {}, sensor, err); status != kExitSuccess) return status;
    sensor->ClearLastError();
    if (what == "start") return sensor->Start() ? kExitSuccess : RequestFailed(*sensor, err, "Start (request 0x80)");
    if (what == "stop") return sensor->Stop() ? kExitSuccess : RequestFailed(*sensor, err, "Stop (request 0x81)");
    if (sensor->VersionFW() < 31) {
        PrintError(err, "ResetToDefaults (request 0x81, value 0xFFFF) is not available: firmware " +
                            std::to_string(sensor->VersionFW()) + " is below 31");
        return kExitFailure;
    }
    return sensor->ResetToDefaults() ? kExitSuccess
                                     : RequestFailed(*sensor, err, "ResetToDefaults (request 0x81, value 0xFFFF)");
}

void AddSensorArgument(CLI::App* command, std::string& sensor) {
    command->add_option("SENSOR", sensor, "Device path, serial text, or name in the device directory")->required();
}

}  // namespace

void AddSettingsCommands(CLI::App& app, TCommandList& commands) {
    auto get = std::make_shared<TSettingsOptions>();
    CLI::App* getCommand = app.add_subcommand("get", "Read a setting from the sensor, or every setting without NAME");
    AddSensorArgument(getCommand, get->Sensor);
    getCommand->add_option("NAME", get->Name, "Setting name (below)");
    getCommand->add_flag("--json", get->Json, "Print JSON");
    getCommand->add_flag("--cached", get->Cached, "Show the values read when the sensor was opened, sending nothing more");
    getCommand->footer(SettingsHelp());
    commands.push_back({getCommand, [get](std::FILE* out, std::FILE* err) { return RunGet(*get, out, err); }});

    auto set = std::make_shared<TSettingsOptions>();
    CLI::App* setCommand = app.add_subcommand("set", "Change a setting of the sensor");
    AddSensorArgument(setCommand, set->Sensor);
    setCommand->add_option("NAME", set->Name, "Setting name (see qvtool get --help)")->required();
    setCommand->add_option("VALUE", set->Value,
                           "New value: a number (decimal or 0x hex), a Boolean, or numbers separated by commas")
        ->required();
    setCommand->footer(SettingsHelp());
    commands.push_back({setCommand, [set](std::FILE* out, std::FILE* err) { return RunSet(*set, out, err); }});

    static const char* const kStream[][2] = {
        {"start", "Start the sensor's data stream (request 0x80)"},
        {"stop", "Stop the sensor's data stream (request 0x81)"},
        {"reset", "Return the sensor to its factory settings (request 0x81 with 0xFFFF; firmware 31 and later)"}};
    for (const auto& [name, help] : kStream) {
        auto options = std::make_shared<TSettingsOptions>();
        CLI::App* command = app.add_subcommand(name, help);
        AddSensorArgument(command, options->Sensor);
        const std::string what = name;
        commands.push_back(
            {command, [options, what](std::FILE*, std::FILE* err) { return RunStreamCommand(*options, what, err); }});
    }
}

}  // namespace qv::tool
