// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The firmware of a simulated QV sensor: every vendor request the sensor understands, the settings
/// behind them, the flash records and the template slots. Pure state and logic, no I/O: a request
/// goes in, an answer comes out. Faults and transports are layered on top (TSimSensor).
///
/// Version realism: a request that firmware of the configured version does not know is refused, as
/// the real firmware would refuse it, so a host that sends what its version gate should have held back
/// is caught.
///
/// Thread contract: thread-bound: one thread at a time (the owner serialises).

#include "sim/SimConfig.h"
#include "sim/SimWire.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qv::sim {

/// One vendor control request as the device sees it.
struct TSimControlRequest {
    uint8_t RequestType = 0x40;  ///< 0x40 no data or host to device, 0xC0 device to host
    uint8_t Request = 0;
    uint16_t Value = 0;
    uint16_t Index = 0;
    uint16_t Length = 0;         ///< wLength: bytes asked for (IN) or sent (OUT)
    TBytes Data;                 ///< the data stage of a host-to-device request

    bool IsIn() const { return (RequestType & 0x80) != 0; }
};

/// How the device dealt with a request.
enum class TSimOutcome {
    Answered,  ///< accepted; an IN request got its full answer
    Refused,   ///< request error (the control pipe stalls for this one request)
    Short,     ///< accepted, but fewer bytes came back than were asked for
    Stalled,   ///< no answer at all: the host has to time out
};

const char* OutcomeName(TSimOutcome outcome);

/// The answer to one request.
struct TSimReply {
    TSimOutcome Outcome = TSimOutcome::Refused;
    TBytes Data;               ///< IN: the bytes returned (at most wLength)
    uint32_t Transferred = 0;  ///< bytes moved in the data stage, either direction
};

/// Every setting the sensor keeps, at its factory values.
struct TSimSettings {
    uint16_t ShutterWidth = 32;
    uint8_t DataMode = 0;
    uint16_t StartX = 4;
    uint16_t StartY = 4;
    uint16_t MicLevel = 16;
    uint16_t MicEdgeLevel = 1;
    uint16_t AnalogGain = 64;
    uint8_t AutoAdjustShutter = 1;
    uint16_t TimerValue = 9999;
    uint16_t FollowZoneRadius = 240;
    uint8_t MT9VrefADC = 0;
    bool AdjustShutterIfTargetLost = false;
    bool AdjustShutter = false;
    std::array<uint16_t, 3> CLKParameters{513, 257, 1};
    std::array<uint16_t, 3> PiesoParameters{64, 4, 4};
    uint8_t BlackLevel = 200;
    uint8_t WhiteLevel = 255;
    uint8_t RowBin = 4;
    uint8_t UseRowMasks = 0;
    uint8_t AutoAdjustAnalogGain = 2;
    bool PrintTemplate = false;
    uint16_t MinShutterToGain = 0;
    uint16_t MaxShutterToGain = 0;
    uint16_t FrameWidth = 80;
    uint16_t FrameHeight = 80;
    uint8_t ShockDetectionMode = 1;
    uint16_t AccShockEdgeLevel = 1024;
    uint8_t FollowInAdjust = 0;
    uint16_t BiathlonTargetsDistancePix = 38;
    bool UseAccCalibration = true;
    uint16_t TimerADivider = 1;
    uint16_t Fps = 100;
    bool RowBinSwitchingInMainMode = false;
    bool RowBinSwitchingInAdjustMode = false;
    uint8_t Mode = 1;        ///< 1 adjust, 2 main, 3 biathlon adjust, or what the extended mode set
    uint16_t X0 = 376;       ///< window centre on the image chip
    uint16_t Y0 = 240;
    uint8_t AltRowBin = 4;
    uint8_t Debug = 0;
};

/// One template slot: opened by 0xB1, filled by 0xB2 chunks, closed by 0xB3.
struct TSimTemplateSlot {
    bool Initialised = false;
    bool Finalised = false;
    bool Rotating = false;
    std::vector<std::array<uint8_t, 3>> Points;  ///< x, y (signed bytes), kind
};

class TSimFirmware {
public:
    static constexpr size_t kFlashRecordSize = 26;
    static constexpr size_t kAccCalibrationSize = 44;
    static constexpr size_t kMaxTemplatePoints = 64;
    static constexpr size_t kMaxPointsPerChunk = 21;

    explicit TSimFirmware(const TSimSensorConfig& config);

    /// Handles one vendor request with the behaviour of the configured firmware.
    TSimReply Control(const TSimControlRequest& request);

    const TSimSensorConfig& Config() const { return fConfig; }
    uint16_t ProtocolMajor() const { return fConfig.EffectiveProtocolMajor(); }

    TSimSettings& Settings() { return fSettings; }
    const TSimSettings& Settings() const { return fSettings; }

    bool Streaming() const { return fStreaming; }
    void Streaming(bool on) { fStreaming = on; }
    bool InStub() const { return fInStub; }

    /// The whole 26-byte flash record; the firmware exposes only FlashParamsSize() bytes of it.
    const std::array<uint8_t, kFlashRecordSize>& FlashRecord() const { return fFlash; }
    void FlashRecord(const std::array<uint8_t, kFlashRecordSize>& record) { fFlash = record; }
    /// Length of the flash record this firmware holds.
    uint16_t FlashParamsSize() const;
    uint16_t CenterX() const { return GetU16(fFlash.data() + 4); }
    uint16_t CenterY() const { return GetU16(fFlash.data() + 6); }
    float LensDistance() const { return GetF32(fFlash.data() + 12); }

    const std::array<uint8_t, kAccCalibrationSize>& AccCalibration() const { return fAccCalibration; }
    void AccCalibration(const std::array<uint8_t, kAccCalibrationSize>& block) { fAccCalibration = block; }

    const std::map<uint8_t, TSimTemplateSlot>& TemplateSlots() const { return fSlots; }

    /// Packet counter: reset by request 0x8D, advanced by the stream generator.
    uint16_t PacketIndex() const { return fPacketIndex; }
    uint16_t NextPacketIndex() { return fPacketIndex++; }

    /// Diagnostic records kept in flash (request 0xC2); the stream's NMI packets add to them.
    void AddSysInfoRecord(const TBytes& record);

    /// Returns settings to factory values (request 0x81 with 0xFFFF, and at power-up).
    void ResetToFactory();

private:
    using THandler = TSimReply (TSimFirmware::*)(const TSimControlRequest&);
    THandler Handler(uint8_t request) const;
    bool Understands(const TSimControlRequest& r) const;

    TSimReply Identity(const TSimControlRequest& r);
    TSimReply Stub(const TSimControlRequest& r);
    TSimReply StartStop(const TSimControlRequest& r);
    TSimReply WordSetting(const TSimControlRequest& r);
    TSimReply ByteSetting(const TSimControlRequest& r);
    TSimReply Command(const TSimControlRequest& r);
    TSimReply Mic(const TSimControlRequest& r);
    TSimReply Records(const TSimControlRequest& r);
    TSimReply Modes(const TSimControlRequest& r);
    TSimReply WorkingParameter(const TSimControlRequest& r);
    TSimReply Diagnostics(const TSimControlRequest& r);
    TSimReply Flash(const TSimControlRequest& r);
    TSimReply Templates(const TSimControlRequest& r);

    bool GetParameter(uint16_t index, uint16_t& value) const;
    bool SetParameter(uint16_t index, uint16_t value);
    bool ValidRowBin(unsigned v) const { return v == 1 || v == 2 || v == 4; }
    bool ValidFrameSize(unsigned v) const { return v >= MinFrameSize() && v <= 80; }
    unsigned MinFrameSize() const { return fConfig.FirmwareVersion >= 11 ? 40 : 64; }
    bool ValidSlot(uint16_t slot) const;
    uint16_t Fw() const { return fConfig.FirmwareVersion; }
    uint16_t Hw() const { return fConfig.HardwareVersion; }

    TSimSensorConfig fConfig;
    TSimSettings fSettings;
    std::array<uint8_t, kFlashRecordSize> fFlash{};
    std::array<uint8_t, kAccCalibrationSize> fAccCalibration{};
    std::map<uint8_t, TSimTemplateSlot> fSlots;
    TBytes fSysInfoFlash;
    bool fStreaming = false;
    bool fInStub = false;
    uint16_t fPacketIndex = 0;
};

/// Fills in the checksum word of an accelerometer block: the one's complement of the 16-bit sum of
/// the 21 words before it.
void SealAccCalibration(std::array<uint8_t, TSimFirmware::kAccCalibrationSize>& block);

}  // namespace qv::sim
