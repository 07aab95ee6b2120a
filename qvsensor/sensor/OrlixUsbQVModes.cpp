// SPDX-License-Identifier: Apache-2.0
// The QV sensor's stream commands, mode commands with the aiming centre, and diagnostic requests.
#include <algorithm>

#include "qvsensor/sensor/OrlixUsbQVSettingRows.h"
#include "qvsensor/sensor/OrlixUsbQVWire.h"
#include "qvsensor/sensor/OrlixUsbQVRequests.h"

namespace qv {
namespace {

/// wValue of the stop request that returns the sensor to its factory settings.

constexpr uint16_t kFirmwareModes = 8;
// Firmware from which SetModeEx sends its block request.
constexpr uint16_t kFirmwareModeEx = 15;
// Firmware from which SetAdjustBiathlonMode is accepted.
constexpr uint16_t kFirmwareBiathlonMode = 22;
// Mode codes stored in fMode and sent as the first byte of the mode block.
constexpr uint8_t kModeAdjust = 1;
constexpr uint8_t kModeMain = 2;
constexpr uint8_t kModeAdjustBiathlon = 3;
// Used as both frame width and frame height.
constexpr uint16_t kBiathlonFrameSize = 80;
// Mode byte, row bin byte, then X0, Y0 and frame size as 16-bit words.
constexpr uint32_t kModeBlockSize = 8;

// Size of the buffer the flash system-information read may fill.
constexpr uint32_t kFlashSysInfoAnswer = 128;
/// Markers of the stored records: an 8-byte and a 6-byte one.
constexpr uint8_t kSysInfoMarkerLong = 0x82;
constexpr uint8_t kSysInfoMarkerShort = 0x83;
// Bytes a long-marker record takes in the answer.
constexpr uint32_t kSysInfoLongSize = 8;
// Bytes a short-marker record takes; the remaining bytes of its entry keep 0xFF.
constexpr uint32_t kSysInfoShortSize = 6;

// Every byte 0xFF, the value each entry keeps until a record fills it.
TQVSysInfo EmptySysInfo() {
    uint8_t bytes[TQVSysInfo::kWireSize];
    std::fill(std::begin(bytes), std::end(bytes), 0xFF);
    return TQVSysInfo::ReadFrom(bytes);
}

}  // namespace

bool TOrlixUsbQVSensor::Start() {
    QV_ASSERT_DEVICE_THREAD();
    if (!VendorRequest(kRequestStart, 0, 0)) return false;
    // The started flag changes only when the request succeeds.
    fStarted = true;
    return true;
}

bool TOrlixUsbQVSensor::Stop() {
    QV_ASSERT_DEVICE_THREAD();
    if (!VendorRequest(kRequestStop, 0, 0)) return false;
    fStarted = false;
    return true;
}

bool TOrlixUsbQVSensor::ResetToDefaults() {
    // Old firmware returns false without a request; the host-side defaults are restored only after
    // the sensor accepts it.
    if (fVersionFW < kFirmwareResetToDefaults) return false;
    if (!VendorRequest(kRequestStop, kResetToDefaultsValue, 0)) return false;
    SetDefaults();
    return true;
}

// Modes.

bool TOrlixUsbQVSensor::SetMainMode(uint16_t X0, uint16_t Y0) {
    if (fVersionFW < kFirmwareModes) return false;
    // X0 and Y0 travel as the request's two values; the cached window, aiming centre and written
    // marks follow only on success.
    if (!VendorRequest(kRequestMainMode, X0, Y0)) return false;
    fMode = kModeMain;
    fX0 = X0;
    fY0 = Y0;
    SetCenterPixel(X0, Y0);
    NoteSettingWritten(kRowMode);
    NoteSettingWritten(kRowCenterXY0);
    return true;
}

bool TOrlixUsbQVSensor::SetAdjustMode() {
    if (fVersionFW < kFirmwareModes) return false;
    // Centres the window on the cached optical centre from the flash record.
    if (!VendorRequest(kRequestAdjustMode, fMT9CenterX, fMT9CenterY)) return false;
    fX0 = fMT9CenterX;
    fY0 = fMT9CenterY;
    fMode = kModeAdjust;
    SetCenterPixel(fMT9CenterX, fMT9CenterY);
    NoteSettingWritten(kRowMode);
    NoteSettingWritten(kRowCenterXY0);
    return true;
}

bool TOrlixUsbQVSensor::SetAdjustBiathlonMode() {
    if (fVersionFW < kFirmwareBiathlonMode) return false;
    // The current row bin goes both into the block and into wValue, with a square 80-pixel frame.
    return SetModeEx(kModeAdjustBiathlon, fRowBin, fMT9CenterX, fMT9CenterY, kBiathlonFrameSize, fRowBin);
}

bool TOrlixUsbQVSensor::SetModeEx(uint8_t AMode, uint8_t ARowBin, uint16_t AX0, uint16_t AY0, uint16_t AFrameSize,
                                  uint8_t AltRowBin) {
    if (fVersionFW < kFirmwareModeEx) return false;
    uint8_t block[kModeBlockSize];
    block[0] = AMode;
    block[1] = ARowBin;
    wire::PutU16(block + 2, AX0);
    wire::PutU16(block + 4, AY0);
    wire::PutU16(block + 6, AFrameSize);
    // AltRowBin goes in wValue while ARowBin goes in the block.
    if (!VendorRequestWrite(block, sizeof block, kRequestModeEx, AltRowBin, 0)) return false;
    fMode = AMode;
    fX0 = AX0;
    fY0 = AY0;
    fRowBin = ARowBin;
    fFrameWidth = AFrameSize;
    fFrameHeight = AFrameSize;
    SetCenterPixel(AX0, AY0);
    // Marks all six rows as written so they report as set by the host.
    for (const size_t row : {kRowMode, kRowCenterXY0, kRowRowBin, kRowFrameWidth, kRowFrameHeight, kRowFrameSize})
        NoteSettingWritten(row);
    return true;
}

// Moves the window only: mode and aiming centre stay.
bool TOrlixUsbQVSensor::SetCenterXY0(uint16_t X0, uint16_t Y0) {
    if (fVersionFW < kFirmwareModes) return false;
    // Unlike SetMainMode, the mode row and the aiming centre pixel are left alone.
    if (!VendorRequest(kRequestCenterXY0, X0, Y0)) return false;
    fX0 = X0;
    fY0 = Y0;
    NoteSettingWritten(kRowCenterXY0);
    return true;
}

// Diagnostics.

bool TOrlixUsbQVSensor::GetSysInfo(TQVSysInfo& SysInfo) {
    uint8_t answer[TQVSysInfo::kWireSize];
    if (!VendorRequestRead(answer, sizeof answer, kRequestSysInfo, 0, 0)) return false;
    SysInfo = TQVSysInfo::ReadFrom(answer);
    return true;
}

// The answer holds stored records back to back, each starting with its marker. Only bytes the sensor
// sent are copied: the rest of an entry (the tail of a 6-byte record, or a record cut off by the end
// of the answer) keeps 0xFF.
bool TOrlixUsbQVSensor::GetFlashSysInfo(TQVSysInfoArray& SysInfo) {
    SysInfo.fill(EmptySysInfo());
    uint8_t answer[kFlashSysInfoAnswer];
    uint32_t received = 0;
    // received is the number of bytes the sensor actually sent.
    if (!VendorRequestRead(answer, sizeof answer, kRequestFlashSysInfo, 0, 0, received)) return false;
    // Clamped so offsets never run past the buffer.
    received = std::min<uint32_t>(received, sizeof answer);
    uint32_t offset = 0;
    // Stops at the first unknown marker, at the end of the data, or when every entry is filled.
    for (size_t entry = 0; entry < SysInfo.size() && offset < received; ++entry) {
        const uint8_t marker = answer[offset];
        uint32_t length = 0;
        if (marker == kSysInfoMarkerLong)
            length = kSysInfoLongSize;
        else if (marker == kSysInfoMarkerShort)
            length = kSysInfoShortSize;
        else
            break;
        uint8_t bytes[TQVSysInfo::kWireSize];
        std::fill(std::begin(bytes), std::end(bytes), 0xFF);
        // For example, 10 bytes received: a long record at 0 copies 8, a short one at 8 copies
        // only 2, and offset 14 ends the loop.
        std::copy_n(answer + offset, std::min(length, received - offset), bytes);
        SysInfo[entry] = TQVSysInfo::ReadFrom(bytes);
        offset += length;
    }
    return true;
}

bool TOrlixUsbQVSensor::EraseFlashSysInfo() { return VendorRequest(kRequestEraseFlashSysInfo, 0, 0); }

// Reads a 2-byte value into w.
bool TOrlixUsbQVSensor::GetBottomOfStack(uint16_t& w) { return ReadValue(kRequestBottomOfStack, 2, w); }

bool TOrlixUsbQVSensor::SetDebug(uint8_t bDebugging) { return VendorRequest(kRequestDebug, bDebugging, 0); }

bool TOrlixUsbQVSensor::GetSysRstIv(uint16_t& w) { return ReadValue(kRequestSysRstIv, 2, w); }

}  // namespace qv
