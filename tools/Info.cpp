// SPDX-License-Identifier: Apache-2.0
// qvtool info: everything the library read from one sensor when it opened it.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>

#include "Aiming.h"
#include "Commands.h"
#include "SettingsTable.h"
#include "qvsensor/sensor/OrlixSerials.h"
#include "qvsensor/sensor/OrlixUsbQVAiming.h"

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
nlohmann::ordered_json Identity(TToolSensor& s) {
    nlohmann::ordered_json j;
    j["path"] = s.DevicePath();
    j["serial"] = s.SerialNumValid() ? nlohmann::ordered_json(SerialNumToStr(s.SerialNum())) : nullptr;
    j["serialBytes"] = s.SerialNumValid() ? nlohmann::ordered_json(SerialHex(s.SerialNum())) : nullptr;
    j["serialValid"] = s.SerialNumValid();
    j["model"] = s.DeveloperName();
    j["modelType"] = s.ModelType();
    j["modelDescription"] = s.ModelDescription();
    j["modelCode"] = s.Model();
    j["archery"] = s.IsArchery();
    j["hardware"] = s.VersionHW();
    j["firmware"] = s.VersionFW();
    j["protocol"] = std::to_string(s.ProtocolVersionMajor()) + "." + std::to_string(s.ProtocolVersionMinor());
    j["transport"] = TransportName(s);
    j["driverVersion"] = s.DriverVersionStr();
    j["driverLog"] = s.LogAvailable();
    j["vendorId"] = Hex4(s.DeviceDescriptor().idVendor);
    j["productId"] = Hex4(s.DeviceDescriptor().idProduct);
    return j;
}

/// The settings as the open sequence read them; those it does not read are read now, unless a read at
/// open failed (a sensor that does not answer is not asked again and again).
std::vector<TShownSetting> OpenSettings(TToolSensor& s) {
    bool openFailed = false;
    for (const TQVSetting& setting : QVSettings())
        openFailed = openFailed || s.SettingState(setting) == TQVSettingState::Failed;
    std::vector<TShownSetting> all;
    for (const TQVSetting& setting : QVSettings()) {
        if (openFailed && !setting.ReadAtOpen && setting.Getter != nullptr && s.SettingReadable(setting)) {
            TShownSetting shown;
            shown.Setting = &setting;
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
nlohmann::ordered_json State(const TToolSensor& s, const TRecordAiming& aiming) {
    nlohmann::ordered_json j;
    j["started"] = nullptr;
    j["workingDistance"] = s.WorkingDistance();
    j["aimingCenterX"] = s.CenterX();
    j["aimingCenterY"] = s.CenterY();
    j["aimingAssumed"] = aiming.CenterSource == TRecordSource::Assumed || aiming.DistanceSource == TRecordSource::Assumed;
    j["minFrameSize"] = s.MinFrameSize();
    j["maxFrameSize"] = s.MaxFrameSize();
    return j;
}

nlohmann::ordered_json Flash(const TToolSensor& s) {
    const TQV01FlashParams& f = s.FlashParams();
    nlohmann::ordered_json j;
    j["size"] = s.ExpectedFlashParamsSize();
    j["calibratedDistance"] = f.dwCalibratedDistance;
    j["distanceCalibrated"] = s.IsDistanceCalibrated();
    j["opticalCenterX"] = f.wMT9CenterX;
    j["opticalCenterY"] = f.wMT9CenterY;
    j["scaleK"] = static_cast<double>(f.ScaleK);
    j["lensDistance"] = static_cast<double>(f.LensDistance);
    nlohmann::ordered_json noise = nlohmann::ordered_json::array();
    for (int32_t i = 0; i < 8; ++i) noise.push_back(s.RowNoiseConst(i));
    j["rowNoiseConst"] = noise;
    j["model"] = f.Model;
    return j;
}

nlohmann::ordered_json Accelerometer(const TToolSensor& s) {
    nlohmann::ordered_json j;
    j["calibrated"] = s.IsAccelerometerCalibrated();
    j["inUse"] = s.UseAccCalibration();
    if (s.IsAccelerometerCalibrated()) {
        const TQVAccCalibration& a = s.AccCalibration();
        j["offsets"] = {a.XOffs, a.YOffs, a.ZOffs};
        j["checksum"] = Hex4(a.wChecksum);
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
    TOwned<TToolSensor> sensor;
    if (const int status = OpenSensor({o.Sensor}, {}, sensor, err); status != kExitSuccess) return status;
    const std::vector<TShownSetting> settings = OpenSettings(*sensor);
    // The aiming shown is the one qvtool computes points with: the sensor's own centre and distance.
    const TRecordAiming aiming = SensorAiming(*sensor);
    ApplyAiming(*sensor, aiming);
    // Only what should have worked counts: a setting this firmware cannot report, or that the sensor
    // cannot report and nobody set, is shown as such and fails nothing.
    bool failed = !sensor->SerialNumValid();
    for (const TShownSetting& shown : settings) failed = failed || shown.Source == TShownSource::Failed;
    nlohmann::ordered_json all;
    all["schema"] = kJsonSchemaVersion;
    all["identity"] = Identity(*sensor);
    nlohmann::ordered_json jsonSettings = nlohmann::ordered_json::array();
    for (const TShownSetting& shown : settings) jsonSettings.push_back(ShownSettingJson(shown));
    all["settings"] = jsonSettings;
    all["state"] = State(*sensor, aiming);
    all["flash"] = Flash(*sensor);
    all["accelerometer"] = Accelerometer(*sensor);
    bool printed = false;
    if (o.Json) {
        printed = PrintJson(out, all);
    } else {
        nlohmann::ordered_json identity = all["identity"];
        if (!sensor->SerialNumValid()) identity["serial"] = identity["serialBytes"] = "(not read)";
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
