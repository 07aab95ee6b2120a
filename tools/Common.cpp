#include "Common.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "qvsensor/platform/ErrorText.h"
#include "qvsensor/platform/Errors.h"
#include "qvsensor/platform/LibUsbDevice.h"
#include "qvsensor/sensor/OrlixSerials.h"
#include "qvsensor/usb/devintf.h"

namespace qv::tool {

void PrintError(std::FILE* err, std::string_view message) {
    std::fprintf(err, "qvtool: error: %.*s\n", static_cast<int>(message.size()), message.data());
}

bool PrintText(std::FILE* out, std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
}

bool PrintJson(std::FILE* out, const nlohmann::ordered_json& value) {
    // Replacement keeps invalid UTF-8 in device texts from throwing.
    return PrintText(out, value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

TToolSensor::TToolSensor(TCreateKey key, TComponent* AOwner, std::string APath)
    : TOrlixUsbQVSensor(key, AOwner, std::move(APath)) {}

void TToolSensor::DataReceived(TDataBlock Buffer, int32_t Size) {
    if (fOnRawRead && Buffer && Size > 0) fOnRawRead(Buffer.get(), static_cast<uint32_t>(Size));
    TOrlixUsbQVSensor::DataReceived(std::move(Buffer), Size);
}

void TToolSensor::DataPipeRead(TObject* Sender, TDataBlock Buffer, uint32_t BufferLength) {
    if (fOnRawRead && Buffer) fOnRawRead(Buffer.get(), BufferLength);
    TOrlixUsbQVSensor::DataPipeRead(Sender, std::move(Buffer), BufferLength);
}

void TToolSensor::DataLent(std::span<const uint8_t> Data) {
    if (fOnRawRead && !Data.empty()) fOnRawRead(Data.data(), static_cast<uint32_t>(Data.size()));
    TOrlixUsbQVSensor::DataLent(Data);
}

void TToolSensor::DataPipeLent(TObject* Sender, std::span<const uint8_t> Data) {
    if (fOnRawRead && !Data.empty()) fOnRawRead(Data.data(), static_cast<uint32_t>(Data.size()));
    TOrlixUsbQVSensor::DataPipeLent(Sender, Data);
}

std::string ErrorText(uint32_t code) { return ErrorMessage(code); }

bool IsGoneError(uint32_t code) { return IsDeviceGoneError(code); }

bool DevicePresent(const std::string& path) {
    if (IsUsbDevicePath(path)) return UsbDevicePresent(path);
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    return IsDeviceSocket(path.substr(0, slash), path.substr(slash + 1));
}

namespace {

std::string Lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

std::string OpenFailure(const std::string& path, uint32_t code) {
    if (code == ERROR_FILE_NOT_FOUND) return "no sensor at " + path;
    if (code == ERROR_ACCESS_DENIED) return "permission denied: " + path + " (the device directory and its sensors belong to their user)";
    return "cannot open " + path + ": " + ErrorText(code);
}

TOwned<TToolSensor> MakeSensor(const std::string& path, const TOpenOptions& options) {
    TOwned<TToolSensor> sensor = TComponent::Make<TToolSensor>(path);
    sensor->PollReads(!options.NoReader);
    return sensor;
}

}  // namespace

std::string RefusalReason(TToolSensor& sensor) {
    const uint32_t code = sensor.LastError();
    if (IsGoneError(code) || !DevicePresent(sensor.DevicePath())) return "the sensor is gone (unplugged?)";
    if (code == ERROR_SUCCESS)
        return "not sent, since firmware " + std::to_string(sensor.VersionFW()) + " with hardware " +
               std::to_string(sensor.VersionHW()) + " does not take it (or takes no such value), or the sensor's answer "
               "was short";
    return ErrorText(code);
}

int RequestFailed(TToolSensor& sensor, std::FILE* err, std::string_view request) {
    PrintError(err, std::string(request) + " failed: " + RefusalReason(sensor));
    return kExitFailure;
}

const char* TransportName(const TToolSensor& sensor) { return sensor.IsWinUsb() ? "winusb" : "driver"; }

bool OpenSensor(const TSensorSelector& selector, const TOpenOptions& options, TOwned<TToolSensor>& sensor,
                std::string& error) {
    sensor.reset();
    if (selector.Text.find('/') != std::string::npos || IsUsbDevicePath(selector.Text)) {
        TOwned<TToolSensor> candidate = MakeSensor(selector.Text, options);
        if (!candidate->Open()) {
            error = OpenFailure(selector.Text, candidate->LastError());
            return false;
        }
        sensor = std::move(candidate);
        return true;
    }

    TUsbDeviceEnumerator enumerator(GUID_DEVINTERFACE_QVSENSOR);
    if (!enumerator.EnumDevices()) {
        error = "cannot read the device directory " + DeviceDirectoryForPaths();
        return false;
    }
    const std::string wanted = Lower(selector.Text);
    std::vector<std::string> matches;
    std::string byName;
    for (int32_t i = 0; i < enumerator.Count(); ++i) {
        const std::string& path = enumerator.DeviceInfo(i)->Path();
        if (Lower(path.substr(path.rfind('/') + 1)) == wanted) byName = path;
        TOwned<TToolSensor> candidate = MakeSensor(path, options);
        if (!candidate->Open()) continue;  // busy or going away: it cannot be the one asked for
        if (candidate->SerialNumValid() && Lower(SerialNumToStr(candidate->SerialNum())) == wanted) {
            matches.push_back(path);
            if (!sensor) sensor = std::move(candidate);
        }
    }
    if (matches.size() > 1) {
        std::string list;
        for (const std::string& path : matches) list += (list.empty() ? "" : ", ") + path;
        error = "serial " + selector.Text + " is not unique (" + list + "): choose by path";
        sensor.reset();
        return false;
    }
    if (sensor) return true;
    if (!byName.empty()) {
        TOwned<TToolSensor> candidate = MakeSensor(byName, options);
        if (!candidate->Open()) {
            error = OpenFailure(byName, candidate->LastError());
            return false;
        }
        sensor = std::move(candidate);
        return true;
    }
    error = "no sensor with serial " + selector.Text + " among the " + std::to_string(enumerator.Count()) +
                        " present in " + DeviceDirectoryForPaths();
    return false;
}

int OpenSensor(const TSensorSelector& selector, const TOpenOptions& options, TOwned<TToolSensor>& sensor,
               std::FILE* err) {
    std::string error;
    if (OpenSensor(selector, options, sensor, error)) return kExitSuccess;
    PrintError(err, error);
    return kExitFailure;
}

}  // namespace qv::tool
