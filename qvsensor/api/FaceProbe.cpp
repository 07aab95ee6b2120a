// SPDX-License-Identifier: Apache-2.0
// Listing sensors: the device directory's sockets and the USB sensors, each asked for its identity with
// every request bounded, all at once on threads of their own.
#include "qvsensor/api/FaceEngine.h"

#include <thread>

#include "qvsensor/transport/DeviceDirectory.h"
#include "qvsensor/core/ErrorText.h"
#include "qvsensor/core/Errors.h"
#include "qvsensor/transport/LibUsbDevice.h"
#include "qvsensor/sensor/OrlixSerials.h"
#include "qvsensor/sensor/SensorNames.h"
#include "qvsensor/usb/WinUsb.h"
#include "qvsensor/usb/DeviceInterfaces.h"

namespace qv {

TFaceSensor::TFaceSensor(TCreateKey key, TComponent* AOwner, std::string APath)
    : TOrlixUsbQVSensor(key, AOwner, std::move(APath)) {}

// This receive path and the three below it follow the same pattern: they hand the raw bytes to
// fOnRawRead before passing them to the base class. That way a handler attached with OnRawRead,
// such as the recorder, sees each read before it is decoded. Null buffers, empty spans and
// non-positive sizes are not reported to the handler.
void TFaceSensor::DataReceived(TDataBlock Buffer, int32_t Size) {
    fReadTimeTaken = false;
    if (fOnRawRead && Buffer && Size > 0) fOnRawRead(Buffer.get(), static_cast<uint32_t>(Size));
    TOrlixUsbQVSensor::DataReceived(std::move(Buffer), Size);
}

void TFaceSensor::DataPipeRead(TObject* Sender, TDataBlock Buffer, uint32_t BufferLength) {
    fReadTimeTaken = false;
    if (fOnRawRead && Buffer) fOnRawRead(Buffer.get(), BufferLength);
    TOrlixUsbQVSensor::DataPipeRead(Sender, std::move(Buffer), BufferLength);
}

void TFaceSensor::DataLent(std::span<const uint8_t> Data) {
    fReadTimeTaken = false;
    if (fOnRawRead && !Data.empty()) fOnRawRead(Data.data(), static_cast<uint32_t>(Data.size()));
    TOrlixUsbQVSensor::DataLent(Data);
}

void TFaceSensor::DataPipeLent(TObject* Sender, std::span<const uint8_t> Data) {
    fReadTimeTaken = false;
    if (fOnRawRead && !Data.empty()) fOnRawRead(Data.data(), static_cast<uint32_t>(Data.size()));
    TOrlixUsbQVSensor::DataPipeLent(Sender, Data);
}

bool device_present(const std::string& path) { return FaceDevicePresent(path); }

bool is_device_path(std::string_view text) noexcept { return IsDevicePathText(text); }

bool device_name_matches(std::string_view path, std::string_view text) { return DeviceNameMatches(path, text); }

std::string serial_hex(const std::array<std::uint8_t, 8>& serial_bytes) { return SerialHex(serial_bytes); }

bool serial_matches(const std::array<std::uint8_t, 8>& serial_bytes, std::string_view text) {
    return SerialMatches(serial_bytes, text);
}

// USB paths are checked by the USB layer. Any other path is split at its last slash into a
// directory and a socket name, so "/a/b/s0" is checked as socket "s0" in "/a/b". A path without a
// slash is never present.
bool FaceDevicePresent(const std::string& path) {
    if (IsUsbDevicePath(path)) return UsbDevicePresent(path);
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    return IsDeviceSocket(path.substr(0, slash), path.substr(slash + 1));
}

// Fills info step by step with requests bounded by timeoutMs. A failed open or a missing serial
// sets info.problem. A sensor that stops answering after the serial returns quietly, keeping the
// fields it has already filled, with no problem set.
void ProbeSensor(const std::string& path, uint32_t timeoutMs, sensor_info& info) {
    // The probe's sensor lives and dies on the calling thread; its reads are never delivered.
    TOwned<TFaceSensor> sensor = TComponent::Make<TFaceSensor>(path);
    sensor->PollReads(false);
    sensor->GetInfoAfterOpen(false);
    sensor->RequestTimeout(timeoutMs);
    if (!sensor->Open()) {
        info.problem = EngineError(sensor->LastError(), "cannot open " + path);
        return;
    }
    // The transport is recorded right after opening, so it is known even when every later request
    // fails.
    info.transport = sensor->IsWinUsb() ? transport::winusb : transport::driver;
    if (!sensor->GetSerialNum(nullptr)) {
        info.problem = EngineError(sensor->LastError(), path + " does not tell its serial");
        return;
    }
    // The serial is kept both as text and as the raw bytes, so serial_matches and serial_hex can
    // work on the bytes.
    info.serial = SerialNumToStr(sensor->SerialNum());
    info.serial_bytes = sensor->SerialNum();
    uint16_t hw = 0, fw = 0;
    // The model needs the versions and the flash record; a sensor that holds them back is still listed,
    // with what it did tell.
    if (!sensor->GetVersion(hw, fw)) return;
    info.firmware = sensor->VersionFW();
    info.hardware = sensor->VersionHW();
    if (!sensor->GetProtocolVersion(nullptr)) return;
    info.protocol_major = sensor->ProtocolVersionMajor();
    info.protocol_minor = sensor->ProtocolVersionMinor();
    if (!sensor->ReadFlashParams(nullptr)) return;
    info.model = sensor->DeveloperName();
    info.model_type = sensor->ModelType();
}

// Only entries not marked open_here are probed, each on its own thread, writing into its own
// element of infos. The vector is not resized while the threads run, so the references they
// capture stay valid until every thread is joined. When there is nothing to probe, no thread
// starts.
void ProbeSensors(std::vector<sensor_info>& infos, uint32_t timeoutMs) {
    std::vector<size_t> asked;
    for (size_t i = 0; i < infos.size(); ++i)
        if (!infos[i].open_here) asked.push_back(i);
    if (asked.empty()) return;
    std::vector<std::thread> probes;
    probes.reserve(asked.size());
    for (size_t i : asked)
        probes.emplace_back([&infos, i, timeoutMs] { ProbeSensor(infos[i].path, timeoutMs, infos[i]); });
    for (std::thread& probe : probes) probe.join();
}

}  // namespace qv
