// SPDX-License-Identifier: Apache-2.0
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

int UnknownSetting(std::FILE* err, const std::string& name) {
    PrintError(err, UnknownSettingText(name));
    return kExitMisuse;
}

int RunGetOne(const TSettingsOptions& o, const TQVSetting& setting, TToolSensor& sensor, std::FILE* out,
              std::FILE* err) {
    const TShownSetting shown = ShowSetting(sensor, setting, o.Cached ? TShowFrom::Cache : TShowFrom::Device);
    // Only a read that should have worked and did not fails the command; a setting this sensor cannot
    // report, or that nobody read or set, is shown as such.
    if (shown.Source == TShownSource::Failed) {
        PrintError(err, shown.Error);
        return kExitFailure;
    }
    bool printed = false;
    if (o.Json) {
        nlohmann::ordered_json j;
        j["schema"] = kJsonSchemaVersion;
        j.update(ShownSettingJson(shown));
        printed = PrintJson(out, j);
    } else {
        printed = PrintText(out, ShownSettingText(shown) + "\n");
    }
    return printed ? kExitSuccess : kExitFailure;
}

int RunGetAll(const TSettingsOptions& o, TToolSensor& sensor, std::FILE* out, std::FILE* err) {
    std::vector<TShownSetting> all;
    bool failed = false;
    for (const TQVSetting& s : QVSettings()) {
        TShownSetting shown = ShowSetting(sensor, s, o.Cached ? TShowFrom::Cache : TShowFrom::Device);
        if (shown.Source == TShownSource::Failed) {
            if (IsGoneError(sensor.LastError())) {
                PrintError(err, shown.Error);
                return kExitFailure;
            }
            failed = true;
        }
        all.push_back(std::move(shown));
    }
    bool printed = false;
    if (o.Json) {
        nlohmann::ordered_json j;
        j["schema"] = kJsonSchemaVersion;
        j["settings"] = nlohmann::ordered_json::array();
        for (const TShownSetting& s : all) j["settings"].push_back(ShownSettingJson(s));
        printed = PrintJson(out, j);
    } else {
        printed = PrintText(out, ShownSettingsText(all));
    }
    if (failed) PrintError(err, "some settings could not be read (marked \"not read\")");
    return printed && !failed ? kExitSuccess : kExitFailure;
}

int RunGet(const TSettingsOptions& o, std::FILE* out, std::FILE* err) {
    const TQVSetting* setting = nullptr;
    if (!o.Name.empty() && (setting = FindQVSetting(o.Name)) == nullptr) return UnknownSetting(err, o.Name);
    TOwned<TToolSensor> sensor;
    if (const int status = OpenSensor({o.Sensor}, {}, sensor, err); status != kExitSuccess) return status;
    return setting != nullptr ? RunGetOne(o, *setting, *sensor, out, err) : RunGetAll(o, *sensor, out, err);
}

int RunSet(const TSettingsOptions& o, std::FILE*, std::FILE* err) {
    const TQVSetting* setting = FindQVSetting(o.Name);
    if (setting == nullptr) return UnknownSetting(err, o.Name);
    if (setting->Setter == nullptr) {
        PrintError(err, std::string(setting->Name) + " is read-only");
        return kExitMisuse;
    }
    TQVSettingValue value;
    std::string error;
    if (!ParseQVSettingValue(*setting, o.Value, value, error)) {
        PrintError(err, "invalid value: " + error);
        return kExitMisuse;
    }
    TOwned<TToolSensor> sensor;
    if (const int status = OpenSensor({o.Sensor}, {}, sensor, err); status != kExitSuccess) return status;
    if (const std::string why = QVSettingRangeError(*setting, *sensor, value); !why.empty()) {
        PrintError(err, "invalid value for " + std::string(setting->Name) + ": " + why);
        return kExitMisuse;
    }
    sensor->ClearLastError();
    if (!sensor->WriteSetting(*setting, value))
        return RequestFailed(*sensor, err,
                             std::string(setting->Setter) + " (request " + QVSettingRequestText(*setting, sensor.get(), TQVSettingAccess::Write) + ")");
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
    getCommand->add_flag("--cached", get->Cached,
                         "Show the values read when the sensor was opened, sending nothing more (others: unknown)");
    getCommand->footer(SettingsHelp() +
                       "A setting this sensor cannot report is shown as not available, one that the sensor cannot "
                       "report and this program has not set as unknown; neither is a failure.\n"
                       "Exit status: 0 done, 1 failed (a read that should have worked, no such sensor), 2 usage "
                       "(a bad option or value).");
    commands.push_back({getCommand, [get](std::FILE* out, std::FILE* err) { return RunGet(*get, out, err); }});

    auto set = std::make_shared<TSettingsOptions>();
    CLI::App* setCommand = app.add_subcommand("set", "Change a setting of the sensor");
    AddSensorArgument(setCommand, set->Sensor);
    setCommand->add_option("NAME", set->Name, "Setting name (see qvtool get --help)")->required();
    setCommand->add_option("VALUE", set->Value,
                           "New value: a number (decimal or 0x hex), a Boolean, or numbers separated by commas")
        ->required();
    setCommand->footer(SettingsHelp() + "Exit status: 0 done, 1 failed (the sensor refused, no such sensor), 2 usage "
                                        "(a bad option or value, a value out of range).");
    commands.push_back({setCommand, [set](std::FILE* out, std::FILE* err) { return RunSet(*set, out, err); }});

    // The reference of the settings (docs/settings.md is this output), for the documentation's build.
    CLI::App* reference = app.add_subcommand("settings-reference", "Print the settings reference in Markdown");
    reference->group("");
    commands.push_back({reference, [](std::FILE* out, std::FILE*) {
                            return PrintText(out, SettingsReference()) ? kExitSuccess : kExitFailure;
                        }});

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
