// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Stand-in for the maker's kernel driver of a driver-bound sensor: its I/O control codes (vendor
/// requests through the 8-byte request header, driver version, device descriptor, the driver log)
/// and the framing of the read stream into 0x88 records.
///
/// Thread contract: thread-bound: owned and serialised by TSimSensor.

#include "sim/SimFirmware.h"
#include "sim/SimWire.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qv::sim {

/// I/O control codes of the driver: device type 0x22, buffered, any access.
inline constexpr uint32_t IoctlCode(uint32_t function) { return (0x22u << 16) | (function << 2); }
inline constexpr uint32_t kIoctlVendorRequest = IoctlCode(0x800);
inline constexpr uint32_t kIoctlGetDriverVersion = IoctlCode(0x881);
inline constexpr uint32_t kIoctlGetDeviceDescriptor = IoctlCode(0x882);
inline constexpr uint32_t kIoctlGetLogSize = IoctlCode(0x885);
inline constexpr uint32_t kIoctlGetLog = IoctlCode(0x886);
inline constexpr uint32_t kIoctlClearLog = IoctlCode(0x887);
inline constexpr uint32_t kIoctlEnableLog = IoctlCode(0x888);
inline constexpr uint32_t kIoctlDisableLog = IoctlCode(0x889);

/// Error answered for a code the driver does not implement.
inline constexpr uint32_t kErrorInvalidFunction = 1;

inline constexpr size_t kVendorHeaderSize = 8;
inline constexpr uint8_t kRecordTagData = 0x44;
inline constexpr uint8_t kRecordTagEvent = 0x88;
inline constexpr size_t kRecordHeaderSize = 5;

/// The answer to one I/O control request.
struct TSimIoctlReply {
    TSimOutcome Outcome = TSimOutcome::Refused;
    uint32_t Error = 0;        ///< error code when refused
    TBytes Output;             ///< the output buffer's contents
    uint32_t Returned = 0;     ///< the returned byte count
    /// For a vendor request: the control request the driver made of it (for the request log).
    std::optional<TSimControlRequest> Vendor;
    TSimReply VendorReply;
};

/// The standard 18-byte USB device descriptor of a sensor.
TBytes DeviceDescriptor(const TSimSensorConfig& config);

class TSimDriver {
public:
    static constexpr uint16_t kFirstVersionWithDescriptor = 0x207;
    static constexpr uint16_t kFirstVersionWithLog = 0x217;
    static constexpr size_t kLogCapacity = 16384;

    using TControlFunction = std::function<TSimReply(const TSimControlRequest&)>;

    explicit TSimDriver(const TSimSensorConfig& config) : fConfig(config) {}

    /// Handles one I/O control: input buffer, size of the caller's output buffer.
    TSimIoctlReply IoControl(uint32_t code, const TBytes& input, uint32_t outputSize, const TControlFunction& control);

    const std::string& LogText() const { return fLog; }
    bool LogEnabled() const { return fLogEnabled; }

    /// Frames one payload as a read-stream record.
    static void AppendRecord(TBytes& stream, const TBytes& payload, uint8_t tag = kRecordTagEvent);

private:
    TSimIoctlReply VendorRequest(const TBytes& input, uint32_t outputSize, const TControlFunction& control);
    void AppendLog(const std::string& line);
    uint16_t VersionOrEarly() const { return fConfig.DriverVersion.value_or(0x100); }

    TSimSensorConfig fConfig;
    bool fLogEnabled = false;
    std::string fLog;
};

}  // namespace qv::sim
