// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Stand-in for the WinUSB side of a WinUSB-bound sensor: interface 0, alternate setting 0, with one
/// bulk IN pipe (each transfer one data payload, no frame header) and one interrupt IN pipe; control
/// transfers (vendor requests go to the firmware, GET_DESCRIPTOR is answered here); descriptors and
/// pipe policies.
///
/// Thread contract: thread-bound: owned and serialised by TSimSensor.

#include "sim/SimFirmware.h"
#include "sim/SimWire.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace qv::sim {

inline constexpr uint8_t kBulkInPipe = 0x81;
inline constexpr uint8_t kInterruptInPipe = 0x82;
inline constexpr uint8_t kPipeTypeBulk = 2;
inline constexpr uint8_t kPipeTypeInterrupt = 3;
inline constexpr uint16_t kPipeMaxPacket = 64;

/// Pipe policy types the pipes keep.
inline constexpr uint32_t kPolicyShortPacketTerminate = 1;
inline constexpr uint32_t kPolicyAutoClearStall = 2;
inline constexpr uint32_t kPolicyPipeTransferTimeout = 3;
inline constexpr uint32_t kPolicyIgnoreShortPackets = 4;
inline constexpr uint32_t kPolicyAllowPartialReads = 5;
inline constexpr uint32_t kPolicyAutoFlush = 6;
inline constexpr uint32_t kPolicyRawIo = 7;
inline constexpr uint32_t kPolicyMaximumTransferSize = 8;
inline constexpr uint32_t kPolicyResetPipeOnResume = 9;

/// What a pipe query answers.
struct TSimPipeInfo {
    uint8_t PipeType = 0;
    uint8_t PipeId = 0;
    uint16_t MaximumPacketSize = 0;
    uint8_t Interval = 0;
};

/// Result of a WinUSB call: success, or the error code.
struct TSimWinUsbResult {
    bool Ok = false;
    uint32_t Error = 0;
    TBytes Data;
};

class TSimWinUsb {
public:
    using TControlFunction = std::function<TSimReply(const TSimControlRequest&)>;

    explicit TSimWinUsb(const TSimSensorConfig& config);

    /// The 9-byte interface descriptor of an alternate setting (only 0 exists).
    TSimWinUsbResult InterfaceDescriptor(uint8_t alternateSetting) const;
    /// Pipe `index` of an alternate setting.
    std::optional<TSimPipeInfo> QueryPipe(uint8_t alternateSetting, uint8_t index) const;
    /// A descriptor by type (1 device, 2 configuration), index and language, cut to `length`.
    TSimWinUsbResult GetDescriptor(uint8_t type, uint8_t index, uint16_t language, uint32_t length) const;

    TSimWinUsbResult SetPipePolicy(uint8_t pipeId, uint32_t policy, const TBytes& value);
    TSimWinUsbResult GetPipePolicy(uint8_t pipeId, uint32_t policy, uint32_t length) const;

    /// A control transfer: the 8-byte setup fields and, host to device, the data stage.
    TSimReply ControlTransfer(const TSimControlRequest& setup, const TControlFunction& control) const;

private:
    static bool KnownPipe(uint8_t pipeId) { return pipeId == 0 || pipeId == kBulkInPipe || pipeId == kInterruptInPipe; }
    static size_t PolicySize(uint32_t policy);

    TSimSensorConfig fConfig;
    std::map<std::pair<uint8_t, uint32_t>, TBytes> fPolicies;
};

}  // namespace qv::sim
