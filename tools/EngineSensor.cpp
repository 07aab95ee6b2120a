// SPDX-License-Identifier: Apache-2.0
#include "EngineSensor.h"

#include "Suggest.h"

#include <thread>
#include <vector>

#include "qvsensor/platform/ErrorText.h"
#include "qvsensor/platform/DeviceDirectory.h"
#include "qvsensor/platform/Errors.h"
#include "qvsensor/platform/LibUsbDevice.h"
#include "qvsensor/sensor/OrlixSerials.h"
#include "qvsensor/usb/WinUsb.h"
#include "qvsensor/usb/devintf.h"

namespace qv::tool {

TToolSensor::TToolSensor(TCreateKey key, TComponent* AOwner, std::string APath)
    : TOrlixUsbQVSensor(key, AOwner, std::move(APath)) {}

// The recorder sees each raw read before the base class handles it; a call with no handler, no
// buffer or a non-positive size skips the hook, and the size is cast to unsigned only after that
// check.
void TToolSensor::DataReceived(TDataBlock Buffer, int32_t Size) {
    if (fOnRawRead && Buffer && Size > 0) fOnRawRead(Buffer.get(), static_cast<uint32_t>(Size));
    TOrlixUsbQVSensor::DataReceived(std::move(Buffer), Size);
}

// Unlike DataReceived, a zero length still reaches the hook here when a buffer is present.
void TToolSensor::DataPipeRead(TObject* Sender, TDataBlock Buffer, uint32_t BufferLength) {
    if (fOnRawRead && Buffer) fOnRawRead(Buffer.get(), BufferLength);
    TOrlixUsbQVSensor::DataPipeRead(Sender, std::move(Buffer), BufferLength);
}

// Lent data is a borrowed span, valid only during this call; empty spans skip the hook.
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

// USB paths are asked of the USB layer; any other path is split at its last slash into directory
// and name, so "dir/s1" checks socket "s1" in "dir", and a path with no slash is never present.
bool DevicePresent(const std::string& path) {
    if (IsUsbDevicePath(path)) return UsbDevicePresent(path);
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    return IsDeviceSocket(path.substr(0, slash), path.substr(slash + 1));
}

namespace {

// Not-found, busy and access-denied get their own wording; any other code falls back to its error
// text.
std::string OpenFailure(const std::string& path, uint32_t code) {
    if (code == ERROR_FILE_NOT_FOUND) return "no sensor at " + path;
    if (code == ERROR_BUSY) return path + " is " + ErrorText(code) + " (it can be opened again once that program closes it)";
    if (code == ERROR_ACCESS_DENIED) return "permission denied: " + path + " (the device directory and its sensors belong to their user)";
    return "cannot open " + path + ": " + ErrorText(code);
}

// NoReader defaults to true, so a sensor made with default options polls no reads.
TOwned<TToolSensor> MakeSensor(const std::string& path, const TOpenOptions& options) {
    TOwned<TToolSensor> sensor = TComponent::Make<TToolSensor>(path);
    sensor->PollReads(!options.NoReader);
    return sensor;
}

}  // namespace

// The gone check comes first, so an unplugged device is reported as gone even when the last error
// is still success; success otherwise means the library sent nothing.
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
    // A request cut short by a signal says nothing: the program reports the signal.
    if (sensor.LastError() != ERROR_OPERATION_ABORTED)
        PrintError(err, std::string(request) + " failed: " + RefusalReason(sensor));
    return kExitFailure;
}

const char* TransportName(const TToolSensor& sensor) { return sensor.IsWinUsb() ? "winusb" : "driver"; }

// A missing device directory gives true with an empty list; any other refusal fills error and
// gives false.
bool ListSensorPaths(std::vector<std::string>& paths, std::string& error) {
    paths.clear();
    const std::string directory = DeviceDirectoryForPaths();
    // Checked here, so the refusal is told once, by the caller, and not again by the enumerator.
    if (const TPathCheck check = CheckDeviceDirectory(directory); !check) {
        if (check.Error == ERROR_FILE_NOT_FOUND) return true;
        error = check.Message + "; the device directory is chosen with -D/--device-dir or $QV_DEVICE_DIR";
        return false;
    }
    TUsbDeviceEnumerator enumerator(GUID_DEVINTERFACE_QVSENSOR);
    if (!enumerator.EnumDevices()) {
        error = "cannot read the device directory " + directory;
        return false;
    }
    for (int32_t i = 0; i < enumerator.Count(); ++i) paths.push_back(enumerator.DeviceInfo(i)->Path());
    return true;
}

// identity is reset first, so no field of an earlier probe survives a failure part-way.
bool ProbeIdentity(const std::string& path, bool full, TSensorIdentity& identity) {
    identity = TSensorIdentity{};
    identity.Path = path;
    TOwned<TToolSensor> sensor = MakeSensor(path, TOpenOptions{});
    // The open skips its settings reads, and each later request waits at most kProbeTimeoutMs.
    sensor->GetInfoAfterOpen(false);
    sensor->RequestTimeout(kProbeTimeoutMs);
    if (!sensor->Open()) {
        // A busy sensor gets the bare busy text, since Busy already says who holds it; other
        // failures get OpenFailure's wording.
        identity.Busy = sensor->LastError() == ERROR_BUSY;
        identity.Error = identity.Busy ? ErrorText(ERROR_BUSY) : OpenFailure(path, sensor->LastError());
        return false;
    }
    identity.Transport = TransportName(*sensor);
    if (!sensor->GetSerialNum(nullptr)) {
        identity.Error = "does not tell its serial: " + ErrorText(sensor->LastError());
        return false;
    }
    identity.Serial = sensor->SerialNum();
    identity.SerialValid = true;
    if (!full) return true;
    uint16_t hw = 0, fw = 0;
    // Chained with &&: a failed version read skips the protocol and flash reads, yet the fields
    // below are still copied from whatever the sensor object holds.
    if (sensor->GetVersion(hw, fw) && sensor->GetProtocolVersion(nullptr)) sensor->ReadFlashParams(nullptr);
    identity.FirmwareVersion = sensor->VersionFW();
    identity.HardwareVersion = sensor->VersionHW();
    identity.Protocol =
        std::to_string(sensor->ProtocolVersionMajor()) + "." + std::to_string(sensor->ProtocolVersionMinor());
    identity.Model = sensor->DeveloperName();
    identity.ModelType = sensor->ModelType();
    return true;
}

std::vector<TSensorIdentity> ProbeIdentities(const std::vector<std::string>& paths, bool full) {
    std::vector<TSensorIdentity> identities(paths.size());
    // A single path is probed on the calling thread, with no thread made.
    if (paths.size() == 1) {
        ProbeIdentity(paths.front(), full, identities.front());
        return identities;
    }
    // Each probe's sensor lives and dies on its own thread (its reads, if any, are that thread's and are
    // never delivered).
    std::vector<std::thread> probes;
    probes.reserve(paths.size());
    for (size_t i = 0; i < paths.size(); ++i)
        probes.emplace_back([&paths, &identities, full, i] { ProbeIdentity(paths[i], full, identities[i]); });
    for (std::thread& probe : probes) probe.join();
    return identities;
}

// Resolution order: text that is a device path opens directly, empty text is refused, a name in
// the directory opens that sensor without asking others, and only then are serials probed.
bool OpenSensor(const TSensorSelector& selector, const TOpenOptions& options, TOwned<TToolSensor>& sensor,
                std::string& error) {
    sensor.reset();
    // sensor is set only when the open succeeds, so every failure leaves it empty as reset above.
    const auto openPath = [&](const std::string& path) {
        TOwned<TToolSensor> candidate = MakeSensor(path, options);
        if (!candidate->Open()) {
            // An open cut short by a signal says nothing: the program reports the signal.
            error = candidate->LastError() == ERROR_OPERATION_ABORTED ? std::string() : OpenFailure(path, candidate->LastError());
            return false;
        }
        sensor = std::move(candidate);
        return true;
    };
    if (IsDevicePathText(selector.Text)) return openPath(selector.Text);
    if (selector.Text.empty()) {
        error = "no sensor named: give a device path, a name or a serial (see qvtool list)";
        return false;
    }

    std::vector<std::string> paths;
    if (!ListSensorPaths(paths, error)) return false;
    const std::string directory = DeviceDirectoryForPaths();
    // A name of the directory is that sensor: the others are not even asked.
    for (const std::string& path : paths)
        if (DeviceNameMatches(path, selector.Text)) return openPath(path);

    // A serial: only the identity of each sensor is asked, each request bounded by the probe time-out.
    std::vector<std::string> matches;
    std::vector<std::string> silent;
    // Probes ask only for the serial, not the full identity.
    for (const TSensorIdentity& identity : ProbeIdentities(paths, false)) {
        const std::string& path = identity.Path;
        if (!identity.Error.empty())
            silent.push_back(path.substr(path.rfind('/') + 1) + " (" + identity.Error + ")");
        else if (SerialMatches(identity.Serial, selector.Text))
            matches.push_back(path);
    }
    // Two or more sensors with the same serial are refused, listing their paths, rather than
    // picking one.
    if (matches.size() > 1) {
        std::string list;
        for (const std::string& path : matches) list += (list.empty() ? "" : ", ") + path;
        error = "serial " + selector.Text + " is not unique (" + list + "): choose by path";
        return false;
    }
    if (matches.size() == 1) return openPath(matches.front());
    if (paths.empty()) {
        error = "no sensor named " + selector.Text + ": no sensor is present in " + directory +
                " (is it plugged in, or is -D/--device-dir the right directory?)";
        return false;
    }
    std::vector<std::string> names;
    for (const std::string& path : paths) names.push_back(path.substr(path.rfind('/') + 1));
    // With 3 paths and 1 silent, answered is 2 and the message reads "none of the 2 sensors that
    // answered".
    const size_t answered = paths.size() - silent.size();
    error = "no sensor named " + selector.Text + DidYouMean(selector.Text, names) + ": it is not a name in " +
            directory + (answered == 1 ? ", and the one sensor that answered does not have that serial"
                                       : ", and none of the " + std::to_string(answered) +
                                             " sensors that answered has that serial");
    if (!silent.empty()) {
        error += "; not answering:";
        for (const std::string& s : silent) error += " " + s;
    }
    error += " (see qvtool list)";
    return false;
}

// An empty error, from an open a signal cut short, prints nothing but still gives failure.
int OpenSensor(const TSensorSelector& selector, const TOpenOptions& options, TOwned<TToolSensor>& sensor,
               std::FILE* err) {
    std::string error;
    if (OpenSensor(selector, options, sensor, error)) return kExitSuccess;
    if (!error.empty()) PrintError(err, error);
    return kExitFailure;
}

}  // namespace qv::tool
