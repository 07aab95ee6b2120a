// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The library's engine sensor for the qvtool commands that are not yet built on the public API
/// (<qvsensor/qvsensor.h>): opening one by selector, its errors, and the identity probe. Common.h
/// brings it in for them; the commands on the public API are compiled without it.
///
/// Thread contract: everything here is thread-bound to the main thread, which owns the sensor and its
/// loop (ProbeIdentities makes and ends its own sensors on threads of their own).

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Common.h"
#include "qvsensor/platform/Component.h"
#include "qvsensor/sensor/OrlixUsbQV.h"
#include "qvsensor/sensor/SensorNames.h"  // SerialHex, SerialMatches: how sensors are named

namespace qv::tool {

/// The sensor object of qvtool: the library's sensor with a few hooks the tool needs. It can forget
/// the last error before a command (so a refusal that sent nothing is told apart from one the device
/// gave), and lends every raw read of the transport to a recorder before the stream layer sees it.
class TToolSensor : public TOrlixUsbQVSensor {
public:
    /// A raw read of the driver transport, or one WinUSB data payload.
    using TRawHandler = std::function<void(const uint8_t* Data, uint32_t Size)>;

    TToolSensor(TCreateKey key, TComponent* AOwner, std::string APath);

    void ClearLastError() { fLastError = 0; }
    void OnRawRead(TRawHandler handler) { fOnRawRead = std::move(handler); }

    void DataReceived(TDataBlock Buffer, int32_t Size) override;
    void DataPipeRead(TObject* Sender, TDataBlock Buffer, uint32_t BufferLength) override;
    void DataLent(std::span<const uint8_t> Data) override;
    void DataPipeLent(TObject* Sender, std::span<const uint8_t> Data) override;

private:
    TRawHandler fOnRawRead;
};

/// Text of an error code of LastError, for people ("the sensor refused the request", ...).
std::string ErrorText(uint32_t code);

/// True while a device socket exists at path.
bool DevicePresent(const std::string& path);

/// True for codes that mean the device is no longer there.
bool IsGoneError(uint32_t code);

/// The reason a command of the open sensor answered false: the device's refusal, a time-out, the device
/// gone, or (LastError still 0 after ClearLastError) the library holding it back for this firmware.
std::string RefusalReason(TToolSensor& sensor);

/// Says that the request `request` failed and why, and answers the exit status (1). Silent for a request
/// a signal cut short: the program reports the signal.
int RequestFailed(TToolSensor& sensor, std::FILE* err, std::string_view request);

/// What a sensor tells about itself without its whole open sequence.
struct TSensorIdentity {
    std::string Path;
    std::string Error;  ///< empty when the sensor answered
    bool Busy = false;  ///< another program holds the sensor (Error says so)
    TSerialNum Serial{};
    bool SerialValid = false;
    uint16_t FirmwareVersion = 0;
    uint16_t HardwareVersion = 0;
    std::string Protocol;   ///< "major.minor"
    std::string Model;      ///< developer name
    std::string ModelType;
    std::string Transport;  ///< "driver" or "winusb"
};

/// The sensors of the device directory, sorted. False with the reason when the directory is refused
/// (a missing directory is no sensor, not an error).
bool ListSensorPaths(std::vector<std::string>& paths, std::string& error);

/// Opens path without its settings reads and asks for the serial only (full: also versions, protocol
/// and model), each request bounded by kProbeTimeoutMs; the first unanswered request ends the probe.
/// Answers false with identity.Error set when the sensor cannot be opened or does not tell its serial.
bool ProbeIdentity(const std::string& path, bool full, TSensorIdentity& identity);
/// ProbeIdentity of every path at once, each on a thread of its own, so that a stalled sensor costs the
/// probe time-out once, not once for every sensor behind it. The identities come back in the order of
/// paths; Error is set on those that failed.
std::vector<TSensorIdentity> ProbeIdentities(const std::vector<std::string>& paths, bool full);

struct TOpenOptions {
    /// Start no reader on a driver-bound sensor (commands that only send requests do not need one).
    bool NoReader = true;
};

/// Opens the chosen sensor. On failure answers false with the reason in error (empty when a signal cut
/// the open short), leaving sensor empty.
bool OpenSensor(const TSensorSelector& selector, const TOpenOptions& options, TOwned<TToolSensor>& sensor,
                std::string& error);
/// OpenSensor, printing the reason of a failure. Answers the exit status. An open that a signal cut short
/// (ERROR_OPERATION_ABORTED) fails with an empty reason: the program reports the signal.
int OpenSensor(const TSensorSelector& selector, const TOpenOptions& options, TOwned<TToolSensor>& sensor,
               std::FILE* err);

/// "driver" or "winusb".
const char* TransportName(const TToolSensor& sensor);

}  // namespace qv::tool
