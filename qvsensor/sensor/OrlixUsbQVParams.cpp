// SPDX-License-Identifier: Apache-2.0
// The QV sensor's settings by name: each getter and setter runs its row of the settings table
// (OrlixUsbQVSettings.cpp), which holds its request, gates and cache rule. A setter caches its value
// only once the device accepted it; a getter refreshes its cached field and, when given one, the
// caller's variable. Also the commands that are no setting: registers, readjust, counter reset.
#include "qvsensor/sensor/OrlixUsbQVSettingRows.h"
#include "qvsensor/sensor/OrlixUsbQVWire.h"
#include "qvsensor/sensor/OrlixUsbQVRequests.h"

namespace qv {
namespace {

// Firmware version at which WriteDualSetting and ReadDualSetting send a setting with a non-zero
// idx as a working parameter instead of through its own request.
constexpr uint16_t kFirmwareWorkingParametersOnly = 0xFFFF;
// Lowest firmware version for which MinFrameSize reports kMinFrameSize rather than
// kMinFrameSizeOld.
constexpr uint16_t kFirmwareFrameSize = 11;
// MaxFrameSize returns this for every firmware version.
constexpr uint16_t kFrameSize = 80;
constexpr uint16_t kMinFrameSize = 40;
constexpr uint16_t kMinFrameSizeOld = 64;

// Wraps one number as a one-element setting value, widened to 32 bits, so single-value rows share
// StoreSetting with multi-value rows such as the mic levels.
TQVSettingValue One(uint32_t v) { return {v}; }
// Turns a bool into 1 or 0, so the row always stores one of those two values for a flag.
TQVSettingValue Flag(bool v) { return {v ? 1u : 0u}; }

}  // namespace

// Refreshes the row through RefreshSetting and then hands its first element to the caller. When
// the refresh fails it returns false and leaves destination as it was. A null destination only
// refreshes the cached field.
template <class T>
bool TOrlixUsbQVSensor::GetByRow(size_t index, T* destination) {
    TQVSettingValue value;
    if (!RefreshSetting(index, &value)) return false;
    // The static_cast narrows to T. For example, 0x1234 read into a uint8_t gives 0x34, and any
    // non-zero value read into a bool gives true.
    if (destination != nullptr) *destination = static_cast<T>(value.at(0));
    return true;
}

// Transfers.

bool TOrlixUsbQVSensor::ReadValue(uint8_t bRequest, uint32_t Size, uint16_t& value) {
    // Zero-initialised so that a one-byte read leaves answer[1] at 0. Size 1 takes answer[0]
    // alone; any other Size decodes two bytes with wire::U16.
    uint8_t answer[2] = {};
    if (!VendorRequestRead(answer, Size, bRequest, 0, 0)) return false;
    value = Size == 1 ? answer[0] : wire::U16(answer);
    return true;
}

// Reads two bytes of the working-parameter request with value 0 and index idx, and decodes them as
// one 16-bit word.
bool TOrlixUsbQVSensor::GetWorkingParameter(uint16_t idx, uint16_t& value) {
    uint8_t answer[2];
    if (!VendorRequestRead(answer, sizeof answer, kRequestWorkingParameter, 0, idx)) return false;
    value = wire::U16(answer);
    return true;
}

// The value goes out as the request's value and idx as its index, the same order SetRegister uses.
bool TOrlixUsbQVSensor::SetWorkingParameter(uint16_t idx, uint16_t value) {
    return VendorRequest(kRequestWorkingParameter, value, idx);
}

// Only firmware kFirmwareWorkingParametersOnly with a non-zero idx takes the working-parameter
// path. Every other case sends bRequest with index 0, so idx 0 marks a setting that has no
// working-parameter form.
bool TOrlixUsbQVSensor::WriteDualSetting(uint8_t bRequest, uint16_t idx, uint16_t value) {
    if (fVersionFW == kFirmwareWorkingParametersOnly && idx != 0) return SetWorkingParameter(idx, value);
    return VendorRequest(bRequest, value, 0);
}

// Read counterpart of WriteDualSetting with the same routing. On the working-parameter path Size
// is not used and two bytes are always read.
bool TOrlixUsbQVSensor::ReadDualSetting(uint8_t bRequest, uint32_t Size, uint16_t idx, uint16_t& value) {
    if (fVersionFW == kFirmwareWorkingParametersOnly && idx != 0) return GetWorkingParameter(idx, value);
    return ReadValue(bRequest, Size, value);
}

// Settings: one line each, the table does the work.

bool TOrlixUsbQVSensor::SetShutterWidth(uint16_t AWidth) { return StoreSetting(kRowShutterWidth, One(AWidth)); }
// The reference is passed by address, so the destination is never null and the cached field and w
// are both refreshed.
bool TOrlixUsbQVSensor::GetShutterWidth(uint16_t& w) { return GetByRow(kRowShutterWidth, &w); }
bool TOrlixUsbQVSensor::SetDataMode(uint8_t AMode) { return StoreSetting(kRowDataMode, One(AMode)); }
bool TOrlixUsbQVSensor::GetDataMode(uint8_t* AMode) { return GetByRow(kRowDataMode, AMode); }
bool TOrlixUsbQVSensor::SetAnalogGain(uint16_t Value) { return StoreSetting(kRowAnalogGain, One(Value)); }
bool TOrlixUsbQVSensor::GetAnalogGain(uint16_t* Value) { return GetByRow(kRowAnalogGain, Value); }
bool TOrlixUsbQVSensor::SetAutoAdjustShutter(uint8_t Value) { return StoreSetting(kRowAutoAdjustShutter, One(Value)); }
bool TOrlixUsbQVSensor::GetAutoAdjustShutter(uint8_t* Value) { return GetByRow(kRowAutoAdjustShutter, Value); }
bool TOrlixUsbQVSensor::SetMT9VrefADC(uint8_t v) { return StoreSetting(kRowMT9VrefADC, One(v)); }
bool TOrlixUsbQVSensor::GetMT9VrefADC(uint8_t* v) { return GetByRow(kRowMT9VrefADC, v); }
bool TOrlixUsbQVSensor::SetAdjustShutterIfTargetLost(bool v) { return StoreSetting(kRowAdjustShutterIfTargetLost, Flag(v)); }
bool TOrlixUsbQVSensor::GetAdjustShutterIfTargetLost(bool* v) { return GetByRow(kRowAdjustShutterIfTargetLost, v); }
bool TOrlixUsbQVSensor::SetAdjustShutter(bool Value) { return StoreSetting(kRowAdjustShutter, Flag(Value)); }
bool TOrlixUsbQVSensor::GetAdjustShutter(bool* v) { return GetByRow(kRowAdjustShutter, v); }
bool TOrlixUsbQVSensor::SetMicLevel(uint16_t wMicLevel, uint16_t wMicEdgeLevel) {
    // The row takes both levels as one value, mic level first and edge level second, and stores
    // them together.
    return StoreSetting(kRowMicLevels, {wMicLevel, wMicEdgeLevel});
}
// Refreshes only the sensor's cached mic levels; nothing is handed back to the caller.
bool TOrlixUsbQVSensor::ReadMicParams() { return RefreshSetting(kRowMicLevels); }
bool TOrlixUsbQVSensor::SetTimerValue(uint16_t v) { return StoreSetting(kRowTimerValue, One(v)); }
bool TOrlixUsbQVSensor::GetTimerValue(uint16_t* w) { return GetByRow(kRowTimerValue, w); }
bool TOrlixUsbQVSensor::SetFollowZoneRadius(uint16_t r) { return StoreSetting(kRowFollowZoneRadius, One(r)); }
bool TOrlixUsbQVSensor::GetFollowZoneRadius(uint16_t* r) { return GetByRow(kRowFollowZoneRadius, r); }

// A null p returns false before any request is sent.
bool TOrlixUsbQVSensor::SetCLKParameters(const TQVCLKParameters* p) {
    return p != nullptr &&
           StoreSetting(kRowCLKParameters, {p->wCLKParametersBin1, p->wCLKParametersBin2, p->wCLKParametersBin4});
}
bool TOrlixUsbQVSensor::GetCLKParameters(TQVCLKParameters* p) {
    // The refresh fills fCLKParameters, which is then copied out whole. A null p still refreshes
    // the cache.
    if (!RefreshSetting(kRowCLKParameters)) return false;
    if (p != nullptr) *p = fCLKParameters;
    return true;
}
bool TOrlixUsbQVSensor::SetPiesoParameters(const TQVPiesoParameters* pp) {
    return pp != nullptr && StoreSetting(kRowPiesoParameters, {pp->wMinPiesoLevel, pp->wMinPiesoDelta0,
                                                                pp->wPiesoEdgeDetectionSamples});
}
bool TOrlixUsbQVSensor::GetPiesoParameters(TQVPiesoParameters* pp) {
    // Same pattern as GetCLKParameters, with fPiesoParameters as the cached record.
    if (!RefreshSetting(kRowPiesoParameters)) return false;
    if (pp != nullptr) *pp = fPiesoParameters;
    return true;
}

// The black level is cached whether or not the sensor takes it; the template-printing flag only by
// its getter (the table's cache rules).
bool TOrlixUsbQVSensor::SetBlackLevel(uint8_t bl) { return StoreSetting(kRowBlackLevel, One(bl)); }
bool TOrlixUsbQVSensor::GetBlackLevel(uint8_t* bl) { return GetByRow(kRowBlackLevel, bl); }
bool TOrlixUsbQVSensor::SetWhiteLevel(uint8_t wl) { return StoreSetting(kRowWhiteLevel, One(wl)); }
bool TOrlixUsbQVSensor::GetWhiteLevel(uint8_t* wl) { return GetByRow(kRowWhiteLevel, wl); }
bool TOrlixUsbQVSensor::SetRowBin(uint8_t rowbin) { return StoreSetting(kRowRowBin, One(rowbin)); }
bool TOrlixUsbQVSensor::GetRowBin(uint8_t* rowbin) { return GetByRow(kRowRowBin, rowbin); }
bool TOrlixUsbQVSensor::SetUseRowMasks(uint8_t v) { return StoreSetting(kRowUseRowMasks, One(v)); }
bool TOrlixUsbQVSensor::GetUseRowMasks(uint8_t* v) { return GetByRow(kRowUseRowMasks, v); }
bool TOrlixUsbQVSensor::SetAutoAdjustAnalogGain(uint8_t v) { return StoreSetting(kRowAutoAdjustAnalogGain, One(v)); }
bool TOrlixUsbQVSensor::GetAutoAdjustAnalogGain(uint8_t* v) { return GetByRow(kRowAutoAdjustAnalogGain, v); }
bool TOrlixUsbQVSensor::SetPrintTemplate(bool Value) { return StoreSetting(kRowPrintTemplate, Flag(Value)); }
bool TOrlixUsbQVSensor::GetPrintTemplate(bool* v) { return GetByRow(kRowPrintTemplate, v); }
bool TOrlixUsbQVSensor::SetMinShutterToGain(uint16_t v) { return StoreSetting(kRowMinShutterToGain, One(v)); }
bool TOrlixUsbQVSensor::GetMinShutterToGain(uint16_t* v) { return GetByRow(kRowMinShutterToGain, v); }
bool TOrlixUsbQVSensor::SetMaxShutterToGain(uint16_t v) { return StoreSetting(kRowMaxShutterToGain, One(v)); }
bool TOrlixUsbQVSensor::GetMaxShutterToGain(uint16_t* v) { return GetByRow(kRowMaxShutterToGain, v); }
// This row has no getter in this file; the frame's dimensions are read with GetFrameWidth and
// GetFrameHeight.
bool TOrlixUsbQVSensor::SetFrameSize(uint16_t v) { return StoreSetting(kRowFrameSize, One(v)); }
bool TOrlixUsbQVSensor::SetFrameWidth(uint16_t v) { return StoreSetting(kRowFrameWidth, One(v)); }
bool TOrlixUsbQVSensor::GetFrameWidth(uint16_t* v) { return GetByRow(kRowFrameWidth, v); }
bool TOrlixUsbQVSensor::SetFrameHeight(uint16_t v) { return StoreSetting(kRowFrameHeight, One(v)); }
bool TOrlixUsbQVSensor::GetFrameHeight(uint16_t* v) { return GetByRow(kRowFrameHeight, v); }
bool TOrlixUsbQVSensor::SetShockDetectionMode(uint8_t v) { return StoreSetting(kRowShockDetectionMode, One(v)); }
bool TOrlixUsbQVSensor::GetShockDetectionMode(uint8_t* v) { return GetByRow(kRowShockDetectionMode, v); }
bool TOrlixUsbQVSensor::SetAccShockEdgeLevel(uint16_t v) { return StoreSetting(kRowAccShockEdgeLevel, One(v)); }
bool TOrlixUsbQVSensor::GetAccShockEdgeLevel(uint16_t* v) { return GetByRow(kRowAccShockEdgeLevel, v); }
bool TOrlixUsbQVSensor::SetFollowInAdjust(uint8_t v) { return StoreSetting(kRowFollowInAdjust, One(v)); }
bool TOrlixUsbQVSensor::GetFollowInAdjust(uint8_t* b) { return GetByRow(kRowFollowInAdjust, b); }
bool TOrlixUsbQVSensor::SetBiathlonTargetsDistancePix(uint16_t w) {
    return StoreSetting(kRowBiathlonTargetsDistancePix, One(w));
}
bool TOrlixUsbQVSensor::GetBiathlonTargetsDistancePix(uint16_t* w) { return GetByRow(kRowBiathlonTargetsDistancePix, w); }
bool TOrlixUsbQVSensor::SetTimerADivider(uint16_t value) { return StoreSetting(kRowTimerADivider, One(value)); }
// Takes a reference like GetShutterWidth, so the caller's variable is always written on success.
bool TOrlixUsbQVSensor::GetTimerADivider(uint16_t& v) { return GetByRow(kRowTimerADivider, &v); }
bool TOrlixUsbQVSensor::SetFPS(uint16_t value) { return StoreSetting(kRowFPS, One(value)); }
bool TOrlixUsbQVSensor::GetFPS(uint16_t* v) { return GetByRow(kRowFPS, v); }
bool TOrlixUsbQVSensor::SetEnableRowBinSwitchingInMainMode(bool v) {
    return StoreSetting(kRowRowBinSwitchingMain, Flag(v));
}
// Reports only whether the refresh succeeded. The flag itself stays in the sensor's cached field.
bool TOrlixUsbQVSensor::GetEnableRowBinSwitchingInMainMode() { return RefreshSetting(kRowRowBinSwitchingMain); }
bool TOrlixUsbQVSensor::SetEnableRowBinSwitchingInAdjustMode(bool v) {
    return StoreSetting(kRowRowBinSwitchingAdjust, Flag(v));
}
// Same as the main-mode getter, for the adjust-mode row.
bool TOrlixUsbQVSensor::GetEnableRowBinSwitchingInAdjustMode() { return RefreshSetting(kRowRowBinSwitchingAdjust); }

uint16_t TOrlixUsbQVSensor::MaxFrameSize() const { return kFrameSize; }

// For example, version 10 yields 64, while version 11 and the working-parameters firmware 0xFFFF
// both yield 40.
uint16_t TOrlixUsbQVSensor::MinFrameSize() const {
    return fVersionFW >= kFirmwareFrameSize ? kMinFrameSize : kMinFrameSizeOld;
}

// Commands that are no setting.

bool TOrlixUsbQVSensor::SetRegister(uint8_t Index, uint16_t Value) {
    // The register is written first. The cached fields below change only when the device accepted
    // the request.
    if (!VendorRequest(kRequestRegister, Value, Index)) return false;
    switch (Index) {
        // Only indexes 1, 2 and 11 are mirrored, into the start X, start Y and shutter width
        // fields. Packet headers also overwrite these same fields.
        case 1: fStartX = Value; break;
        case 2: fStartY = Value; break;
        case 11: fShutterWidth = Value; break;
        default: break;
    }
    return true;
}

// Both commands send value 0 and index 0 and carry no payload.
bool TOrlixUsbQVSensor::Readjust() { return VendorRequest(kRequestReadjust, 0, 0); }
bool TOrlixUsbQVSensor::ResetCounter() { return VendorRequest(kRequestResetCounter, 0, 0); }

}  // namespace qv
