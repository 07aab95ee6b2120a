// SPDX-License-Identifier: Apache-2.0
// qvtool get, set, start, stop, reset: the sensor's settings by name, and its stream commands.
#include <CLI/CLI.hpp>

#include <memory>
#include <optional>

#include "Commands.h"
#include "SettingsTable.h"

namespace qv::tool {
namespace {

// One options record per subcommand, held through a shared_ptr so CLI11 fills it at parse time and
// the run lambda reads it later. For get an empty Name means every setting; Value is read only by
// set, and Json and Cached only by get.
struct TSettingsOptions {
    std::string Sensor;
    std::string Name;
    std::string Value;
    bool Json = false;
    bool Cached = false;
};

// Reports a name that is not in the library's settings table, with the nearest names from
// UnknownSettingText. It answers the usage status, so a misspelt name exits 2 rather than 1.
int UnknownSetting(std::FILE* err, const std::string& name) {
    PrintError(err, UnknownSettingText(name));
    return kExitMisuse;
}

int RunGetOne(const TSettingsOptions& o, const qv::setting_spec& setting, qv::sensor& sensor, std::FILE* out,
              std::FILE* err) {
    // With --cached the value comes from the library's state and nothing is sent. Otherwise
    // ShowSetting reads the device, except for a setting with no read operation or one this
    // firmware cannot answer.
    const TShownSetting shown = ShowSetting(sensor, setting, o.Cached ? TShowFrom::Cache : TShowFrom::Device);
    // Only a read that should have worked and did not fails the command; a setting this sensor cannot
    // report, or that nobody read or set, is shown as such.
    if (shown.Source == TShownSource::Failed) {
        PrintError(err, shown.Error);
        return kExitFailure;
    }
    // If PrintJson or PrintText reports that the output could not be written, the command fails
    // with 1 even though the read worked.
    bool printed = false;
    if (o.Json) {
        // ordered_json keeps insertion order, so "schema" stays the first key, ahead of the fields
        // that update copies in from ShownSettingJson.
        nlohmann::ordered_json j;
        j["schema"] = kJsonSchemaVersion;
        j.update(ShownSettingJson(shown));
        printed = PrintJson(out, j);
    } else {
        printed = PrintText(out, ShownSettingText(shown) + "\n");
    }
    return printed ? kExitSuccess : kExitFailure;
}

int RunGetAll(const TSettingsOptions& o, qv::sensor& sensor, std::FILE* out, std::FILE* err) {
    // The list comes from the open sensor rather than the static table, so each entry is the spec
    // as this sensor has it.
    const qv::result<std::vector<qv::setting_spec>> settings = sensor.settings();
    if (!settings) {
        PrintError(err, settings.error().message());
        return kExitFailure;
    }
    std::vector<TShownSetting> all;
    bool failed = false;
    for (const qv::setting_spec& s : *settings) {
        TShownSetting shown = ShowSetting(sensor, s, o.Cached ? TShowFrom::Cache : TShowFrom::Device);
        // A failed read of one setting does not stop the listing: it is kept and shown as "not
        // read". Only a failure marked Gone (the sensor removed or closed) ends the command at
        // once, before anything is printed.
        if (shown.Source == TShownSource::Failed) {
            if (shown.Gone) {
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
    // The note goes to err after the full listing has gone to out. The exit is 1 when any read
    // failed or the output could not be written.
    if (failed) PrintError(err, "some settings could not be read (marked \"not read\")");
    return printed && !failed ? kExitSuccess : kExitFailure;
}

int RunGet(const TSettingsOptions& o, std::FILE* out, std::FILE* err) {
    // The name is checked against the library table before any context or sensor is opened, so an
    // unknown name exits 2 without touching the device.
    if (!o.Name.empty() && !qv::find_setting(o.Name)) return UnknownSetting(err, o.Name);
    std::optional<qv::context> context;
    if (const int status = CreateContext(context, err); status != kExitSuccess) return status;
    qv::sensor sensor;
    if (const int status = OpenSensor({o.Sensor}, *context, sensor, err); status != kExitSuccess) return status;
    if (o.Name.empty()) return RunGetAll(o, sensor, out, err);
    // setting_info gives this sensor's own spec for the name, and RunGetOne shows that spec rather
    // than the table entry.
    const qv::result<qv::setting_spec> setting = sensor.setting_info(o.Name);
    if (!setting) {
        PrintError(err, setting.error().message());
        return kExitFailure;
    }
    return RunGetOne(o, *setting, sensor, out, err);
}

// The output stream is unused because set prints nothing on success. The name, writability and
// value syntax are all checked against the table before a context is made, so each of these usage
// errors exits 2 without opening the sensor.
int RunSet(const TSettingsOptions& o, std::FILE*, std::FILE* err) {
    const qv::result<qv::setting_spec> setting = qv::find_setting(o.Name);
    if (!setting) return UnknownSetting(err, o.Name);
    if (setting->write_operation.empty()) {
        PrintError(err, setting->name + " is read-only");
        return kExitMisuse;
    }
    // Turns VALUE into the list of elements the library sends. A failed parse carries a detail
    // that is shown after "invalid value: ".
    const qv::result<std::vector<uint32_t>> value = qv::parse_setting_value(*setting, o.Value);
    if (!value) {
        PrintError(err, "invalid value: " + value.error().detail);
        return kExitMisuse;
    }
    std::optional<qv::context> context;
    if (const int status = CreateContext(context, err); status != kExitSuccess) return status;
    qv::sensor sensor;
    if (const int status = OpenSensor({o.Sensor}, *context, sensor, err); status != kExitSuccess) return status;
    const qv::result<void> set = sensor.set(setting->name, *value);
    if (set) return kExitSuccess;
    // The range this sensor takes is checked before anything is sent; the detail names the setting.
    if (set.error().code == qv::errc::invalid_argument) {
        PrintError(err, "invalid value for " + set.error().detail);
        return kExitMisuse;
    }
    // For the failure message, this sensor's spec is preferred over the table entry, because its
    // request may differ (the settings reference describes this for firmware 0xFFFF). If
    // setting_info itself fails, the table entry is used.
    const qv::result<qv::setting_spec> here = sensor.setting_info(setting->name);
    const qv::setting_spec& shown = here ? *here : *setting;
    return RequestFailed(set.error(), sensor, err, shown.write_operation + " (request " + shown.write_request + ")");
}

/// start, stop, reset: one request without data.
int RunStreamCommand(const TSettingsOptions& o, const std::string& what, std::FILE* err) {
    std::optional<qv::context> context;
    if (const int status = CreateContext(context, err); status != kExitSuccess) return status;
    qv::sensor sensor;
    if (const int status = OpenSensor({o.Sensor}, *context, sensor, err); status != kExitSuccess) return status;
    // what is one of the three names registered in AddSettingsCommands; any text other than start
    // or stop falls through to reset.
    if (what == "start") {
        // The stream is started for another program: closing the handle leaves it running.
        sensor.set_stop_on_close(false);
        const qv::result<void> started = sensor.start();
        return started ? kExitSuccess : RequestFailed(started.error(), sensor, err, CommandText(qv::sensor_command::start));
    }
    if (what == "stop") {
        const qv::result<void> stopped = sensor.stop();
        return stopped ? kExitSuccess : RequestFailed(stopped.error(), sensor, err, CommandText(qv::sensor_command::stop));
    }
    const qv::command_spec reset = qv::command_info(qv::sensor_command::reset_settings);
    // When identity fails, the firmware check is skipped and the reset is sent anyway. For
    // example, firmware 5 with a reset minimum of 7 prints "firmware 5 is below 7" and exits 1
    // without sending anything.
    const qv::result<qv::sensor_identity> id = sensor.identity();
    if (id && id->firmware < reset.firmware) {
        PrintError(err, CommandText(qv::sensor_command::reset_settings) + " is not available: firmware " +
                            std::to_string(id->firmware) + " is below " + std::to_string(reset.firmware));
        return kExitFailure;
    }
    const qv::result<void> done = sensor.reset_settings();
    return done ? kExitSuccess : RequestFailed(done.error(), sensor, err, CommandText(qv::sensor_command::reset_settings));
}

void AddSensorArgument(CLI::App* command, std::string& sensor) {
    // A required positional option, so CLI11 rejects a missing SENSOR as a usage error before any
    // Run function is called.
    command->add_option("SENSOR", sensor, "Device path, serial text, or name in the device directory")->required();
}

}  // namespace

// Each subcommand's lambda captures its own options object by shared_ptr. This keeps the object
// alive after this function returns, while CLI11 still holds references into its fields.
void AddSettingsCommands(CLI::App& app, TCommandList& commands) {
    auto get = std::make_shared<TSettingsOptions>();
    CLI::App* getCommand = app.add_subcommand("get", "Read a setting from the sensor, or every setting without NAME");
    AddSensorArgument(getCommand, get->Sensor);
    // NAME is optional only for get; leaving it out lists every setting of the sensor.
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
    // An empty group hides the command from the help listing, while it can still be called.
    reference->group("");
    commands.push_back({reference, [](std::FILE* out, std::FILE*) {
                            return PrintText(out, SettingsReference()) ? kExitSuccess : kExitFailure;
                        }});

    // The requests come from the library, which sends them.
    const qv::command_spec resetSpec = qv::command_info(qv::sensor_command::reset_settings);
    // Each row is {subcommand name, help text}. The help quotes the request from the library's
    // command table, and for reset also the minimum firmware that RunStreamCommand checks.
    const std::string kStream[][2] = {
        {"start", "Start the sensor's data stream (" + qv::command_info(qv::sensor_command::start).request + ")"},
        {"stop", "Stop the sensor's data stream (" + qv::command_info(qv::sensor_command::stop).request + ")"},
        {"reset", "Return the sensor to its factory settings (" + resetSpec.request + "; firmware " +
                      std::to_string(resetSpec.firmware) + " and later)"}};
    for (const auto& [name, help] : kStream) {
        auto options = std::make_shared<TSettingsOptions>();
        CLI::App* command = app.add_subcommand(name, help);
        AddSensorArgument(command, options->Sensor);
        // what is a copy of the array element, so the lambda owns its string after kStream goes
        // out of scope.
        const std::string what = name;
        commands.push_back(
            {command, [options, what](std::FILE*, std::FILE* err) { return RunStreamCommand(*options, what, err); }});
    }
}

}  // namespace qv::tool
