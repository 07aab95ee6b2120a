// The QV sensor's settings: dedicated requests, working parameters (request 0xBA) and the rules of
// older firmware. A setter caches its value only once the device accepted it; a getter refreshes its
// cached field and, when given one, the caller's variable.
#include <cmath>

#include "qvsensor/platform/DebugOutput.h"
#include "qvsensor/sensor/OrlixUsbQV.h"
#include "qvsensor/sensor/OrlixUsbQVWire.h"

namespace qv {
namespace {

// Dedicated requests.
constexpr uint8_t kRequestShutterWidth = 0x82;
constexpr uint8_t kRequestDataMode = 0x84;
constexpr uint8_t kRequestReadjust = 0x85;
constexpr uint8_t kRequestRegister = 0x86;
constexpr uint8_t kRequestMicParams = 0x87;
constexpr uint8_t kRequestMicParamsOld = 0x8F;
constexpr uint8_t kRequestAnalogGain = 0x8B;
constexpr uint8_t kRequestResetCounter = 0x8D;
constexpr uint8_t kRequestAutoAdjustShutter = 0x92;
constexpr uint8_t kRequestSetTimerValue = 0x95;
constexpr uint8_t kRequestGetTimerValue = 0x96;
constexpr uint8_t kRequestSetFollowZoneRadius = 0x9B;
constexpr uint8_t kRequestGetFollowZoneRadius = 0x9C;
constexpr uint8_t kRequestMT9VrefADC = 0x9D;
constexpr uint8_t kRequestAdjustShutterIfTargetLost = 0x9E;
constexpr uint8_t kRequestAdjustShutter = 0x9F;
constexpr uint8_t kRequestCLKParameters = 0xB5;
constexpr uint8_t kRequestWorkingParameter = 0xBA;
constexpr uint8_t kRequestPiesoParameters = 0xBB;

// Working parameters.
constexpr uint16_t kParamBlackLevel = 1;
constexpr uint16_t kParamWhiteLevel = 2;
constexpr uint16_t kParamRowBin = 3;
constexpr uint16_t kParamUseRowMasks = 4;
constexpr uint16_t kParamAutoAdjustAnalogGain = 5;
constexpr uint16_t kParamPrintTemplate = 8;
constexpr uint16_t kParamMinShutterToGain = 9;
constexpr uint16_t kParamMaxShutterToGain = 10;
constexpr uint16_t kParamFrameSize = 12;
constexpr uint16_t kParamFrameWidth = 13;
constexpr uint16_t kParamFrameHeight = 14;
constexpr uint16_t kParamShockDetectionMode = 15;
constexpr uint16_t kParamAccShockEdgeLevel = 16;
constexpr uint16_t kParamFollowInAdjust = 17;
constexpr uint16_t kParamBiathlonTargetsDistancePix = 18;
constexpr uint16_t kParamTimerADivider = 20;
constexpr uint16_t kParamFPS = 21;
constexpr uint16_t kParamRowBinSwitchingMain = 22;
constexpr uint16_t kParamRowBinSwitchingAdjust = 23;
constexpr uint16_t kParamAnalogGain = 27;
constexpr uint16_t kParamDataMode = 28;
constexpr uint16_t kParamAutoAdjustShutter = 29;
constexpr uint16_t kParamMT9VrefADC = 30;
constexpr uint16_t kParamAdjustShutterIfTargetLost = 31;
constexpr uint16_t kParamAdjustShutter = 32;
constexpr uint16_t kParamShutterWidth = 33;

// Firmware (and hardware) from which a setting exists.
constexpr uint16_t kFirmwareWorkingParametersOnly = 0xFFFF;
constexpr uint16_t kFirmwareRowBin = 8;
constexpr uint16_t kFirmwareFrameSize = 11;
constexpr uint16_t kFirmwarePieso = 11;
constexpr uint16_t kHardwarePieso = 2;
constexpr uint16_t kFirmwareShockDetection = 15;
constexpr uint16_t kFirmwareFollowInAdjust = 16;
constexpr uint16_t kFirmwareBiathlon = 22;
constexpr uint16_t kFirmwareSetTimerADivider = 29;
constexpr uint16_t kFirmwareGetTimerADivider = 30;
constexpr uint16_t kFirmwareFPS = 29;
constexpr uint16_t kFirmwareMicParamsNew = 4;
constexpr uint16_t kFirmwareLastMicLevel = 10;
constexpr uint16_t kHardwareMic = 1;

// Frame sizes of firmware that cannot tell them, and the range offered to callers.
constexpr uint16_t kMainModeFrameSize = 64;
constexpr uint16_t kFrameSize = 80;
constexpr uint16_t kMinFrameSize = 40;
constexpr uint16_t kMinFrameSizeOld = 64;
constexpr uint8_t kMainMode = 2;
// Shock detection of firmware that has no setting: the one mode of the hardware.
constexpr uint8_t kShockModeHardware1 = 2;
constexpr uint8_t kShockModeOther = 1;
constexpr uint16_t kAccShockEdgeLevelOld = 16;
// Older firmware paces frames with a 1 MHz timer.
constexpr double kTimerClock = 1000000.0;

template <class T>
void Give(T* destination, T value) {
    if (destination != nullptr) *destination = value;
}

uint8_t LowByte(uint16_t v) { return static_cast<uint8_t>(v & 0xFF); }

}  // namespace

// Transfers.

bool TOrlixUsbQVSensor::ReadValue(uint8_t bRequest, uint32_t Size, uint16_t& value) {
    uint8_t answer[2] = {};
    if (!VendorRequestRead(answer, Size, bRequest, 0, 0)) return false;
    value = Size == 1 ? answer[0] : wire::U16(answer);
    return true;
}

bool TOrlixUsbQVSensor::GetWorkingParameter(uint16_t idx, uint16_t& value) {
    uint8_t answer[2];
    if (!VendorRequestRead(answer, sizeof answer, kRequestWorkingParameter, 0, idx)) return false;
    value = wire::U16(answer);
    return true;
}

bool TOrlixUsbQVSensor::SetWorkingParameter(uint16_t idx, uint16_t value) {
    return VendorRequest(kRequestWorkingParameter, value, idx);
}

bool TOrlixUsbQVSensor::WriteDualSetting(uint8_t bRequest, uint16_t idx, uint16_t value) {
    if (fVersionFW == kFirmwareWorkingParametersOnly) return SetWorkingParameter(idx, value);
    return VendorRequest(bRequest, value, 0);
}

bool TOrlixUsbQVSensor::ReadDualSetting(uint8_t bRequest, uint32_t Size, uint16_t idx, uint16_t& value) {
    if (fVersionFW == kFirmwareWorkingParametersOnly) return GetWorkingParameter(idx, value);
    return ReadValue(bRequest, Size, value);
}

// Settings with two forms.

bool TOrlixUsbQVSensor::SetShutterWidth(uint16_t AWidth) {
    if (!WriteDualSetting(kRequestShutterWidth, kParamShutterWidth, AWidth)) return false;
    fShutterWidth = AWidth;
    return true;
}

bool TOrlixUsbQVSensor::GetShutterWidth(uint16_t& w) {
    uint16_t v = 0;
    if (!ReadDualSetting(kRequestShutterWidth, 2, kParamShutterWidth, v)) return false;
    fShutterWidth = v;
    w = v;
    return true;
}

bool TOrlixUsbQVSensor::SetDataMode(uint8_t AMode) {
    if (!WriteDualSetting(kRequestDataMode, kParamDataMode, AMode)) return false;
    fDataMode = AMode;
    return true;
}

bool TOrlixUsbQVSensor::GetDataMode(uint8_t* AMode) {
    uint16_t v = 0;
    if (!ReadDualSetting(kRequestDataMode, 1, kParamDataMode, v)) return false;
    fDataMode = LowByte(v);
    Give(AMode, fDataMode);
    return true;
}

bool TOrlixUsbQVSensor::SetAnalogGain(uint16_t Value) {
    if (!WriteDualSetting(kRequestAnalogGain, kParamAnalogGain, Value)) return false;
    fAnalogGain = Value;
    return true;
}

bool TOrlixUsbQVSensor::GetAnalogGain(uint16_t* Value) {
    uint16_t v = 0;
    if (!ReadDualSetting(kRequestAnalogGain, 2, kParamAnalogGain, v)) return false;
    fAnalogGain = v;
    Give(Value, v);
    return true;
}

bool TOrlixUsbQVSensor::SetAutoAdjustShutter(uint8_t Value) {
    if (!WriteDualSetting(kRequestAutoAdjustShutter, kParamAutoAdjustShutter, Value)) return false;
    fAutoAdjustShutter = Value;
    return true;
}

bool TOrlixUsbQVSensor::GetAutoAdjustShutter(uint8_t* Value) {
    uint16_t v = 0;
    if (!ReadDualSetting(kRequestAutoAdjustShutter, 1, kParamAutoAdjustShutter, v)) return false;
    fAutoAdjustShutter = LowByte(v);
    Give(Value, fAutoAdjustShutter);
    return true;
}

bool TOrlixUsbQVSensor::SetMT9VrefADC(uint8_t v) {
    if (!WriteDualSetting(kRequestMT9VrefADC, kParamMT9VrefADC, v)) return false;
    fMT9VrefADC = v;
    return true;
}

bool TOrlixUsbQVSensor::GetMT9VrefADC(uint8_t* v) {
    uint16_t value = 0;
    if (!ReadDualSetting(kRequestMT9VrefADC, 1, kParamMT9VrefADC, value)) return false;
    fMT9VrefADC = LowByte(value);
    Give(v, fMT9VrefADC);
    return true;
}

bool TOrlixUsbQVSensor::SetAdjustShutterIfTargetLost(bool v) {
    if (!WriteDualSetting(kRequestAdjustShutterIfTargetLost, kParamAdjustShutterIfTargetLost, v ? 1 : 0)) return false;
    fAdjustShutterIfTargetLost = v;
    return true;
}

bool TOrlixUsbQVSensor::GetAdjustShutterIfTargetLost(bool* v) {
    uint16_t value = 0;
    if (!ReadDualSetting(kRequestAdjustShutterIfTargetLost, 1, kParamAdjustShutterIfTargetLost, value)) return false;
    fAdjustShutterIfTargetLost = value != 0;
    Give(v, fAdjustShutterIfTargetLost);
    return true;
}

bool TOrlixUsbQVSensor::SetAdjustShutter(bool Value) {
    if (!WriteDualSetting(kRequestAdjustShutter, kParamAdjustShutter, Value ? 1 : 0)) return false;
    fAdjustShutter = Value;
    return true;
}

bool TOrlixUsbQVSensor::GetAdjustShutter(bool* v) {
    uint16_t value = 0;
    if (!ReadDualSetting(kRequestAdjustShutter, 1, kParamAdjustShutter, value)) return false;
    fAdjustShutter = value != 0;
    Give(v, fAdjustShutter);
    return true;
}

// Other dedicated requests.

bool TOrlixUsbQVSensor::SetRegister(uint8_t Index, uint16_t Value) {
    if (!VendorRequest(kRequestRegister, Value, Index)) return false;
    switch (Index) {
        case 1: fStartX = Value; break;
        case 2: fStartY = Value; break;
        case 11: fShutterWidth = Value; break;
        default: break;
    }
    return true;
}

bool TOrlixUsbQVSensor::SetMicLevel(uint16_t wMicLevel, uint16_t wMicEdgeLevel) {
    if (fVersionHW != kHardwareMic || fVersionFW > kFirmwareLastMicLevel) return false;
    if (!VendorRequest(kRequestMicParams, wMicLevel, wMicEdgeLevel)) return false;
    fMicLevel = wMicLevel;
    fMicEdgeLevel = wMicEdgeLevel;
    return true;
}

bool TOrlixUsbQVSensor::ReadMicParams() {
    if (fVersionHW != kHardwareMic) return false;
    const uint8_t request = fVersionFW >= kFirmwareMicParamsNew ? kRequestMicParams : kRequestMicParamsOld;
    uint8_t answer[4];
    if (!VendorRequestRead(answer, sizeof answer, request, 0, 0)) return false;
    fMicLevel = wire::U16(answer);
    fMicEdgeLevel = wire::U16(answer + 2);
    return true;
}

bool TOrlixUsbQVSensor::SetTimerValue(uint16_t v) {
    if (!VendorRequest(kRequestSetTimerValue, v, 0)) return false;
    fTimerValue = v;
    return true;
}

bool TOrlixUsbQVSensor::GetTimerValue(uint16_t* w) {
    uint16_t v = 0;
    if (!ReadValue(kRequestGetTimerValue, 2, v)) return false;
    fTimerValue = v;
    Give(w, v);
    return true;
}

bool TOrlixUsbQVSensor::SetFollowZoneRadius(uint16_t r) {
    if (!VendorRequest(kRequestSetFollowZoneRadius, r, 0)) return false;
    fFollowZoneRadius = r;
    return true;
}

bool TOrlixUsbQVSensor::GetFollowZoneRadius(uint16_t* r) {
    uint16_t v = 0;
    if (!ReadValue(kRequestGetFollowZoneRadius, 2, v)) return false;
    fFollowZoneRadius = v;
    Give(r, v);
    return true;
}

bool TOrlixUsbQVSensor::SetCLKParameters(const TQVCLKParameters* p) {
    if (p == nullptr) return false;
    uint8_t data[TQVCLKParameters::kWireSize];
    p->WriteTo(data);
    if (!VendorRequestWrite(data, sizeof data, kRequestCLKParameters, 0, 0)) return false;
    fCLKParameters = *p;
    return true;
}

bool TOrlixUsbQVSensor::GetCLKParameters(TQVCLKParameters* p) {
    uint8_t answer[TQVCLKParameters::kWireSize];
    if (!VendorRequestRead(answer, sizeof answer, kRequestCLKParameters, 0, 0)) return false;
    fCLKParameters = TQVCLKParameters::ReadFrom(answer);
    Give(p, fCLKParameters);
    return true;
}

bool TOrlixUsbQVSensor::SetPiesoParameters(const TQVPiesoParameters* pp) {
    if (fVersionHW != kHardwarePieso && fVersionFW < kFirmwarePieso) return false;
    if (pp == nullptr) return false;
    uint8_t data[TQVPiesoParameters::kWireSize];
    pp->WriteTo(data);
    if (!VendorRequestWrite(data, sizeof data, kRequestPiesoParameters, 0, 0)) return false;
    fPiesoParameters = *pp;
    return true;
}

bool TOrlixUsbQVSensor::GetPiesoParameters(TQVPiesoParameters* pp) {
    if (fVersionHW != kHardwarePieso && fVersionFW < kFirmwarePieso) return false;
    uint8_t answer[TQVPiesoParameters::kWireSize];
    if (!VendorRequestRead(answer, sizeof answer, kRequestPiesoParameters, 0, 0)) return false;
    fPiesoParameters = TQVPiesoParameters::ReadFrom(answer);
    Give(pp, fPiesoParameters);
    return true;
}

bool TOrlixUsbQVSensor::Readjust() { return VendorRequest(kRequestReadjust, 0, 0); }
bool TOrlixUsbQVSensor::ResetCounter() { return VendorRequest(kRequestResetCounter, 0, 0); }

// Working parameters.

// The black level is cached whether or not the sensor takes it.
bool TOrlixUsbQVSensor::SetBlackLevel(uint8_t bl) {
    fBlackLevel = bl;
    return SetWorkingParameter(kParamBlackLevel, bl);
}

bool TOrlixUsbQVSensor::GetBlackLevel(uint8_t* bl) {
    uint16_t v = 0;
    if (!GetWorkingParameter(kParamBlackLevel, v)) return false;
    fBlackLevel = LowByte(v);
    Give(bl, fBlackLevel);
    return true;
}

bool TOrlixUsbQVSensor::SetWhiteLevel(uint8_t wl) {
    if (!SetWorkingParameter(kParamWhiteLevel, wl)) return false;
    fWhiteLevel = wl;
    return true;
}

bool TOrlixUsbQVSensor::GetWhiteLevel(uint8_t* wl) {
    uint16_t v = 0;
    if (!GetWorkingParameter(kParamWhiteLevel, v)) return false;
    fWhiteLevel = LowByte(v);
    Give(wl, fWhiteLevel);
    return true;
}

bool TOrlixUsbQVSensor::SetRowBin(uint8_t rowbin) {
    if (fVersionFW < kFirmwareRowBin) return false;
    if (!SetWorkingParameter(kParamRowBin, rowbin)) return false;
    fRowBin = rowbin;
    return true;
}

bool TOrlixUsbQVSensor::GetRowBin(uint8_t* rowbin) {
    uint16_t v = 0;
    if (!GetWorkingParameter(kParamRowBin, v)) return false;
    fRowBin = LowByte(v);
    Give(rowbin, fRowBin);
    return true;
}

bool TOrlixUsbQVSensor::SetUseRowMasks(uint8_t v) {
    if (!SetWorkingParameter(kParamUseRowMasks, v)) return false;
    fUseRowMasks = v;
    return true;
}

bool TOrlixUsbQVSensor::GetUseRowMasks(uint8_t* v) {
    uint16_t value = 0;
    if (!GetWorkingParameter(kParamUseRowMasks, value)) return false;
    fUseRowMasks = LowByte(value);
    Give(v, fUseRowMasks);
    return true;
}

bool TOrlixUsbQVSensor::SetAutoAdjustAnalogGain(uint8_t v) {
    if (!SetWorkingParameter(kParamAutoAdjustAnalogGain, v)) return false;
    fAutoAdjustAnalogGain = v;
    return true;
}

bool TOrlixUsbQVSensor::GetAutoAdjustAnalogGain(uint8_t* v) {
    uint16_t value = 0;
    if (!GetWorkingParameter(kParamAutoAdjustAnalogGain, value)) return false;
    fAutoAdjustAnalogGain = LowByte(value);
    Give(v, fAutoAdjustAnalogGain);
    return true;
}

// Only the getter caches the template-printing flag.
bool TOrlixUsbQVSensor::SetPrintTemplate(bool Value) { return SetWorkingParameter(kParamPrintTemplate, Value ? 1 : 0); }

bool TOrlixUsbQVSensor::GetPrintTemplate(bool* v) {
    uint16_t value = 0;
    if (!GetWorkingParameter(kParamPrintTemplate, value)) return false;
    fPrintTemplate = value != 0;
    Give(v, fPrintTemplate);
    return true;
}

bool TOrlixUsbQVSensor::SetMinShutterToGain(uint16_t v) {
    if (!SetWorkingParameter(kParamMinShutterToGain, v)) return false;
    fMinShutterToGain = v;
    return true;
}

bool TOrlixUsbQVSensor::GetMinShutterToGain(uint16_t* v) {
    uint16_t value = 0;
    if (!GetWorkingParameter(kParamMinShutterToGain, value)) return false;
    fMinShutterToGain = value;
    Give(v, value);
    return true;
}

bool TOrlixUsbQVSensor::SetMaxShutterToGain(uint16_t v) {
    if (!SetWorkingParameter(kParamMaxShutterToGain, v)) return false;
    fMaxShutterToGain = v;
    return true;
}

bool TOrlixUsbQVSensor::GetMaxShutterToGain(uint16_t* v) {
    uint16_t value = 0;
    if (!GetWorkingParameter(kParamMaxShutterToGain, value)) return false;
    fMaxShutterToGain = value;
    Give(v, value);
    return true;
}

bool TOrlixUsbQVSensor::SetFrameSize(uint16_t v) {
    if (fVersionFW < kFirmwareFrameSize) return false;
    if (!SetWorkingParameter(kParamFrameSize, v)) return false;
    fFrameWidth = v;
    fFrameHeight = v;
    return true;
}

bool TOrlixUsbQVSensor::SetFrameWidth(uint16_t v) {
    if (fVersionFW < kFirmwareFrameSize) return false;
    if (!SetWorkingParameter(kParamFrameWidth, v)) return false;
    fFrameWidth = v;
    return true;
}

// Firmware without frame settings: the size follows from the mode.
bool TOrlixUsbQVSensor::GetFrameWidth(uint16_t* v) {
    uint16_t value = 0;
    if (fVersionFW < kFirmwareFrameSize)
        value = fMode == kMainMode ? kMainModeFrameSize : kFrameSize;
    else if (!GetWorkingParameter(kParamFrameWidth, value))
        return false;
    fFrameWidth = value;
    Give(v, value);
    return true;
}

bool TOrlixUsbQVSensor::SetFrameHeight(uint16_t v) {
    if (fVersionFW < kFirmwareFrameSize) return false;
    if (!SetWorkingParameter(kParamFrameHeight, v)) return false;
    fFrameHeight = v;
    return true;
}

bool TOrlixUsbQVSensor::GetFrameHeight(uint16_t* v) {
    uint16_t value = 0;
    if (fVersionFW < kFirmwareFrameSize)
        value = fMode == kMainMode ? kMainModeFrameSize : kFrameSize;
    else if (!GetWorkingParameter(kParamFrameHeight, value))
        return false;
    fFrameHeight = value;
    Give(v, value);
    return true;
}

// Firmware without the setting detects shots in the one way its hardware allows.
bool TOrlixUsbQVSensor::SetShockDetectionMode(uint8_t v) {
    if (fVersionFW < kFirmwareShockDetection) {
        if (v != (fVersionHW == 1 ? kShockModeHardware1 : kShockModeOther)) return false;
    } else if (!SetWorkingParameter(kParamShockDetectionMode, v)) {
        return false;
    }
    fShockDetectionMode = v;
    return true;
}

bool TOrlixUsbQVSensor::GetShockDetectionMode(uint8_t* v) {
    uint16_t value = 0;
    if (fVersionFW < kFirmwareShockDetection)
        value = fVersionHW == 1 ? kShockModeHardware1 : kShockModeOther;
    else if (!GetWorkingParameter(kParamShockDetectionMode, value))
        return false;
    fShockDetectionMode = LowByte(value);
    Give(v, fShockDetectionMode);
    return true;
}

bool TOrlixUsbQVSensor::SetAccShockEdgeLevel(uint16_t v) {
    if (fVersionFW < kFirmwareShockDetection) return false;
    if (!SetWorkingParameter(kParamAccShockEdgeLevel, v)) {
        OutputDebugString("fail");
        return false;
    }
    fAccShockEdgeLevel = v;
    return true;
}

// Older firmware: the microphone's edge level on hardware 1, a fixed level elsewhere.
bool TOrlixUsbQVSensor::GetAccShockEdgeLevel(uint16_t* v) {
    uint16_t level = 0;
    if (fVersionFW >= kFirmwareShockDetection) {
        if (!GetWorkingParameter(kParamAccShockEdgeLevel, level)) return false;
    } else if (fVersionHW == 1) {
        if (!ReadMicParams()) return false;
        level = fMicEdgeLevel;
    } else {
        level = kAccShockEdgeLevelOld;
    }
    fAccShockEdgeLevel = level;
    fMicEdgeLevel = level;
    Give(v, level);
    return true;
}

bool TOrlixUsbQVSensor::SetFollowInAdjust(uint8_t v) {
    if (fVersionFW < kFirmwareFollowInAdjust) {
        if (v != 0) return false;
    } else if (!SetWorkingParameter(kParamFollowInAdjust, v)) {
        return false;
    }
    fFollowInAdjust = v;
    return true;
}

bool TOrlixUsbQVSensor::GetFollowInAdjust(uint8_t* b) {
    uint16_t value = 0;
    if (fVersionFW >= kFirmwareFollowInAdjust && !GetWorkingParameter(kParamFollowInAdjust, value)) return false;
    fFollowInAdjust = LowByte(value);
    Give(b, fFollowInAdjust);
    return true;
}

bool TOrlixUsbQVSensor::SetBiathlonTargetsDistancePix(uint16_t w) {
    if (fVersionFW < kFirmwareBiathlon) return false;
    if (!SetWorkingParameter(kParamBiathlonTargetsDistancePix, w)) return false;
    fBiathlonTargetsDistancePix = w;
    return true;
}

bool TOrlixUsbQVSensor::GetBiathlonTargetsDistancePix(uint16_t* w) {
    if (fVersionFW < kFirmwareBiathlon) return false;
    uint16_t value = 0;
    if (!GetWorkingParameter(kParamBiathlonTargetsDistancePix, value)) return false;
    fBiathlonTargetsDistancePix = value;
    Give(w, value);
    return true;
}

bool TOrlixUsbQVSensor::SetTimerADivider(uint16_t value) {
    if (fVersionFW < kFirmwareSetTimerADivider) return false;
    return SetWorkingParameter(kParamTimerADivider, value);
}

bool TOrlixUsbQVSensor::GetTimerADivider(uint16_t& v) {
    if (fVersionFW < kFirmwareGetTimerADivider) return false;
    return GetWorkingParameter(kParamTimerADivider, v);
}

// Older firmware takes the rate as the period of its 1 MHz timer, minus one; a rate with no period
// that fits 16 bits (0, and 1 to 15) is refused without a request.
bool TOrlixUsbQVSensor::SetFPS(uint16_t value) {
    if (fVersionFW >= kFirmwareFPS) {
        if (!SetWorkingParameter(kParamFPS, value)) return false;
    } else {
        if (value == 0) return false;
        const double timer = std::nearbyint(kTimerClock / value) - 1;
        if (timer > UINT16_MAX) return false;
        if (!SetTimerValue(static_cast<uint16_t>(timer))) return false;
    }
    fFPS = value;
    return true;
}

bool TOrlixUsbQVSensor::GetFPS(uint16_t* v) {
    if (fVersionFW < kFirmwareFPS) return false;
    uint16_t value = 0;
    if (!GetWorkingParameter(kParamFPS, value)) return false;
    fFPS = value;
    Give(v, value);
    return true;
}

bool TOrlixUsbQVSensor::SetEnableRowBinSwitchingInMainMode(bool v) {
    if (!SetWorkingParameter(kParamRowBinSwitchingMain, v ? 1 : 0)) return false;
    fEnableRowBinSwitchingInMainMode = v;
    return true;
}

bool TOrlixUsbQVSensor::GetEnableRowBinSwitchingInMainMode() {
    uint16_t value = 0;
    if (!GetWorkingParameter(kParamRowBinSwitchingMain, value)) return false;
    fEnableRowBinSwitchingInMainMode = value != 0;
    return true;
}

bool TOrlixUsbQVSensor::SetEnableRowBinSwitchingInAdjustMode(bool v) {
    if (!SetWorkingParameter(kParamRowBinSwitchingAdjust, v ? 1 : 0)) return false;
    fEnableRowBinSwitchingInAdjustMode = v;
    return true;
}

bool TOrlixUsbQVSensor::GetEnableRowBinSwitchingInAdjustMode() {
    uint16_t value = 0;
    if (!GetWorkingParameter(kParamRowBinSwitchingAdjust, value)) return false;
    fEnableRowBinSwitchingInAdjustMode = value != 0;
    return true;
}

uint16_t TOrlixUsbQVSensor::MaxFrameSize() const { return kFrameSize; }

uint16_t TOrlixUsbQVSensor::MinFrameSize() const {
    return fVersionFW >= kFirmwareFrameSize ? kMinFrameSize : kMinFrameSizeOld;
}

}  // namespace qv
