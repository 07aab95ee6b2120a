// SPDX-License-Identifier: Apache-2.0
// qvtool info: everything the library read from one sensor when it opened it.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <optional>

#include "Commands.h"
#include "SettingsTable.h"

namespace qv::tool {
namespace {

struct TInfoOptions {
    std::string Sensor;
    bool Json = false;
};

std::string Hex4(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

/// A serial never read is no serial: it is shown as not read, never as the bytes the cache starts with.
nlohmann::ordered_json Identity(const qv::sensor_identity& id) {
    nlohmann::ordered_json j;
    j["path"] = id.path;
    j["serial"] = id.serial_valid ? nlohmann::ordered_json(id.serial) : nullptr;
    j["serialBytes"] = id.serial_valid ? nlohmann::ordered_json(qv::serial_hex(id.serial_bytes)) : nullptr;
    j["serialValid"] = id.serial_valid;
    j["model"] = id.model;
    j["modelType"] = id.model_type;
    j["modelDescription"] = id.model_description;
    j["modelCode"] = id.model_code;
    j["archery"] = id.archery;
    j["hardware"] = id.hardware;
    j["firmware"] = id.firmware;
    j["protocol"] = std::to_string(id.protocol_major) + "." + std::to_string(id.protocol_minor);
    j["transport"] = TransportName(id.transport);
    j["driverVersion"] = id.driver_version;
    j["driverLog"] = id.driver_log;
    j["vendorId"] = Hex4(id.usb_vendor_id);
    j["productId"] = Hex4(id.usb_product_id);
    return j;
}

/// The settings as the open sequence read them; those it does not read are read now, unless a read at
/// open failed (a sensor that does not answer is not asked again and again).
std::vector<TShownSetting> OpenSettings(qv::sensor& s, const std::vector<qv::setting_spec>& settings) {
    bool openFailed = false;
    for (const qv::setting_spec& setting : settings) {
        const qv::result<qv::setting_state> state = s.state_of(setting.name);
        openFailed = openFailed || (state && *state == qv::setting_state::failed);
    }
    std::vector<TShownSetting> all;
    for (const qv::setting_spec& setting : settings) {
        if (openFailed && !setting.read_at_open && setting.readable) {
            TShownSetting shown;
            shown.Setting = setting;
            shown.Error = "skipped, since reads failed when the sensor was opened";
            all.push_back(std::move(shown));
            continue;
        }
        all.push_back(ShowSetting(s, setting, TShowFrom::Open));
    }
    return all;
}

/// The stream's state as this process knows it. The sensor cannot report whether it streams, and info
/// neither starts nor stops it, so the library's "not started" of a fresh open is no answer: unknown.
/// The aiming shown is the one the library computes points with.
nlohmann::ordered_json State(const qv::sensor_identity& id, const qv::sensor_calibration& c) {
    nlohmann::ordered_json j;
    j["started"] = nullptr;
    j["workingDistance"] = c.working_distance_mm.value;
    j["aimingCenterX"] = c.centre_x_mm.value;
    j["aimingCenterY"] = c.centre_y_mm.value;
    j["aimingAssumed"] = !c.centre_x_mm.from_sensor || !c.working_distance_mm.from_sensor;
    j["minFrameSize"] = id.frame_size_min;
    j["maxFrameSize"] = id.frame_size_max;
    return j;
}

nlohmann::ordered_json Flash(const qv::flash_record& f) {
    nlohmann::ordered_json j;
    j["size"] = f.size;
    j["calibratedDistance"] = f.calibrated_distance;
    j["distanceCalibrated"] = f.distance_calibrated;
    j["opticalCenterX"] = f.optical_centre_x;
    j["opticalCenterY"] = f.optical_centre_y;
    j["scaleK"] = f.scale_k;
    j["lensDistance"] = f.lens_distance_mm;
    nlohmann::ordered_json noise = nlohmann::ordered_json::array();
    for (const uint8_t n : f.row_noise) noise.push_back(n);
    j["rowNoiseConst"] = noise;
    j["model"] = f.model;
    return j;
}

nlohmann::ordered_json Accelerometer(const qv::accelerometer_calibration& a) {
    nlohmann::ordered_json j;
    j["calibrated"] = a.calibrated;
    j["inUse"] = a.in_use;
    if (a.calibrated) {
        j["offsets"] = {a.offsets[0], a.offsets[1], a.offsets[2]};
        j["checksum"] = Hex4(a.checksum);
    }
    return j;
}

std::string Scalar(const nlohmann::ordered_json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

void AppendSection(std::string& text, const char* title, const nlohmann::ordered_json& section) {
    text += std::string(title) + ":\n";
    size_t width = 0;
    for (const auto& item : section.items()) width = std::max(width, item.key().size());
    for (const auto& item : section.items()) {
        std::string key = item.key();
        key.resize(width + 2, ' ');
        text += "  " + key + Scalar(item.value()) + "\n";
    }
}

int RunInfo(const TInfoOptions& o, std::FILE* out, std::FILE* err) {
    std::optional<qv::context> context;
    if (const int status = CreateContext(context, err); status != kExitSuccess) return status;
    qv::sensor sensor;
    if (const int status = OpenSensor({o.Sensor}, *context, sensor, err); status != kExitSuccess) return status;
    const qv::result<qv::sensor_identity> id = sensor.identity();
    const qv::result<qv::sensor_calibration> calibration = sensor.calibration();
    const qv::result<qv::flash_record> flash = sensor.flash();
    const qv::result<qv::accelerometer_calibration> accelerometer = sensor.accelerometer();
    const qv::result<std::vector<qv::setting_spec>> specs = sensor.settings();
    // These fail only when the handle closed under the command.
    if (!id || !calibration || !flash || !accelerometer || !specs) {
        PrintError(err, (!id ? id.error() : !specs ? specs.error() : calibration.error()).message());
        return kExitFailure;
    }
    const std::vector<TShownSetting> settings = OpenSettings(sensor, *specs);
    // Only what should have worked counts: a setting this firmware cannot report, or that the sensor
    // cannot report and nobody set, is shown as such and fails nothing.
    bool failed = !id->serial_valid;
    for (const TShownSetting& shown : settings) failed = failed || shown.Source == TShownSource::Failed;
    nlohmann::ordered_json all;
    all["schema"] = kJsonSchemaVersion;
    all["identity"] = Identity(*id);
    nlohmann::ordered_json jsonSettings = nlohmann::ordered_json::array();
    for (const TShownSetting& shown : settings) jsonSettings.push_back(ShownSettingJson(shown));
    all["settings"] = jsonSettings;
    all["state"] = State(*id, *calibration);
    all["flash"] = Flash(*flash);
    all["accelerometer"] = Accelerometer(*accelerometer);
    bool printed = false;
    if (o.Json) {
        printed = PrintJson(out, all);
    } else {
        nlohmann::ordered_json identity = all["identity"];
        if (!id->serial_valid) identity["serial"] = identity["serialBytes"] = "(not read)";
        std::string text;
        AppendSection(text, "identity", identity);
        text += "settings:\n" + ShownSettingsText(settings, "  ");
        nlohmann::ordered_json state = all["state"];
        state["started"] = "unknown (the sensor cannot report it)";
        AppendSection(text, "state", state);
        AppendSection(text, "flash record", all["flash"]);
        AppendSection(text, "accelerometer calibration", all["accelerometer"]);
        printed = PrintText(out, text);
    }
    if (failed) PrintError(err, "some of the sensor's identity or settings could not be read (marked \"not read\")");
    return printed && !failed ? kExitSuccess : kExitFailure;
}

}  // namespace

void AddInfoCommand(CLI::App& app, TCommandList& commands) {
    auto options = std::make_shared<TInfoOptions>();
    CLI::App* command = app.add_subcommand(
        "info", "Show a sensor's identity, driver version, every cached setting, flash record and accelerometer calibration");
    command->add_option("SENSOR", options->Sensor, "Device path, serial text, or name in the device directory")
        ->required();
    command->add_flag("--json", options->Json, "Print JSON");
    command->footer("Settings are marked by where their value comes from; one this sensor cannot report is shown "
                    "as not available, one the sensor cannot report and nobody set here as unknown.\n"
                    "Exit status: 0 done, 1 failed (no such sensor, its serial or a read that should have worked "
                    "failed), 2 usage (a bad option or value).");
    commands.push_back({command, [options](std::FILE* out, std::FILE* err) { return RunInfo(*options, out, err); }});
}

}  // namespace qv::tool
