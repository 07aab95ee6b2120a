// SPDX-License-Identifier: Apache-2.0
// The QV sensor's identity requests: serial number, versions, protocol version.
#include "qvsensor/sensor/OrlixUsbQV.h"
#include "qvsensor/sensor/OrlixUsbQVWire.h"
#include "qvsensor/sensor/OrlixUsbQVRequests.h"

namespace qv {
namespace {

/// Firmware from which the sensor answers the common protocol-version request.
constexpr uint16_t kFirmwareProtocolRequest = 21;
/// Firmware from which the sensor answers its protocol major alone.
constexpr uint16_t kFirmwareProtocolMajor = 15;
constexpr uint16_t kFirmwareNoRecoveryNeeded = 19;

}  // namespace

bool TOrlixUsbQVSensor::GetSerialNum(PSerialNum Serial) {
    TSerialNum answer{};
    if (!VendorRequestRead(answer.data(), static_cast<uint32_t>(answer.size()), kRequestSerialNum, 0, 0)) return false;
    fSerialNum = answer;
    fSerialNumValid = true;
    if (Serial != nullptr) *Serial = answer;
    return true;
}

// The answer holds the firmware word first, then the hardware word.
bool TOrlixUsbQVSensor::GetVersion(uint16_t& HW, uint16_t& SF) {
    uint8_t answer[4];
    if (!VendorRequestRead(answer, sizeof answer, kRequestVersion, 0, 0)) return false;
    fVersionFW = wire::U16(answer);
    fVersionHW = wire::U16(answer + 2);
    HW = fVersionHW;
    SF = fVersionFW;
    return true;
}

// Older firmware tells only its major version, or nothing: then the version follows from the hardware
// and firmware versions.
bool TOrlixUsbQVSensor::GetProtocolVersion(PProtocolVersion AVersion) {
    if (fVersionFW >= kFirmwareProtocolRequest) return TCommonOrlixUsbDevice::GetProtocolVersion(AVersion);
    fProtocolVersionMinor = 0;
    uint16_t major = 0;
    if (fVersionFW >= kFirmwareProtocolMajor) {
        uint8_t answer[2];
        if (!VendorRequestRead(answer, sizeof answer, kRequestProtocolMajor, 0, 0)) return false;
        major = wire::U16(answer);
    } else if (fVersionHW == 1) {
        major = fVersionFW >= 11 ? 11 : fVersionFW == 10 ? 2 : 1;
    } else if (fVersionHW == 2 || fVersionHW == 3) {
        major = fVersionFW >= 11 ? 11 : 10;
    } else {
        return false;
    }
    fProtocolVersionMajor = major;
    SetupProtocol();
    return true;
}

bool TOrlixUsbQVSensor::NeedToRecoverOptionsAfterUpdate() { return fVersionFW < kFirmwareNoRecoveryNeeded; }

}  // namespace qv
