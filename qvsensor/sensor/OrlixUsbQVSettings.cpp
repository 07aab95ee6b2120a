// SPDX-License-Identifier: Apache-2.0
// The QV sensor's settings table and what runs its rows. Most rows are read and written the generic way
// of their path (a working parameter, or a dedicated request that firmware 0xFFFF replaces by a working
// parameter); rows with records, modes or older-firmware rules carry their own functions.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>
#include <utility>

#include "qvsensor/platform/DebugOutput.h"
#include "qvsensor/platform/Errors.h"
#include "qvsensor/sensor/OrlixUsbQVSettingRows.h"

namespace qv {
namespace {

using S = TOrlixUsbQVSensor;
using T = TQVSettingType;
using P = TQVSettingPath;

constexpr uint16_t kFirmwareWorkingParametersOnly = 0xFFFF;
constexpr uint16_t kFirmwareFrameSize = 11;
constexpr uint16_t kFirmwarePieso = 11;
constexpr uint16_t kHardwarePieso = 2;
constexpr uint16_t kFirmwareShockDetection = 15;
constexpr uint16_t kFirmwareFollowInAdjust = 16;
constexpr uint16_t kFirmwareFPS = 29;
constexpr uint16_t kFirmwareAccCalibration = 28;
constexpr uint16_t kFirmwareMicParamsNew = 4;
constexpr uint16_t kFirmwareLastMicLevel = 10;
constexpr uint16_t kHardwareMic = 1;
constexpr uint16_t kFirmwareModes = 8;
constexpr uint8_t kRequestMicParams = 0x87;
constexpr uint8_t kRequestMicParamsOld = 0x8F;
constexpr uint8_t kRequestCLKParameters = 0xB5;
constexpr uint8_t kRequestPiesoParameters = 0xBB;
constexpr uint16_t kParamFrameSize = 12;
constexpr uint16_t kParamFrameWidth = 13;
constexpr uint16_t kParamFrameHeight = 14;
constexpr uint16_t kParamShockDetectionMode = 15;
constexpr uint16_t kParamAccShockEdgeLevel = 16;
constexpr uint16_t kParamFollowInAdjust = 17;
constexpr uint16_t kParamFPS = 21;

// Frame sizes of firmware that cannot tell them.
constexpr uint16_t kMainModeFrameSize = 64;
constexpr uint16_t kFrameSize = 80;
constexpr uint8_t kMainMode = 2;
// Shock detection of firmware that has no setting: the one mode of the hardware.
constexpr uint8_t kShockModeHardware1 = 2;
constexpr uint8_t kShockModeOther = 1;
constexpr uint16_t kAccShockEdgeLevelOld = 16;
// Older firmware paces frames with a 1 MHz timer; the rates whose period fits 16 bits.
constexpr double kTimerClock = 1000000.0;
constexpr uint32_t kMinFPSOld = 16;
constexpr uint32_t kMaxFPS = 1000;

constexpr uint32_t kByte = 0xFF;
constexpr uint32_t kWord = 0xFFFF;
constexpr uint32_t kDWord = 0xFFFFFFFF;

uint8_t LowByte(uint16_t v) { return static_cast<uint8_t>(v & 0xFF); }

uint8_t HardwareShockMode(uint16_t hardware) { return hardware == 1 ? kShockModeHardware1 : kShockModeOther; }

std::string Normalised(std::string_view name) {
    std::string n(name);
    for (char& c : n) c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n;
}

/// Edits (insert, delete, replace) that turn a into b.
size_t EditDistance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

/// How the sensor answers a request it does not know: a refusal (a stall on USB).
bool IsRefusal(uint32_t code) { return code == ERROR_BAD_COMMAND || code == ERROR_GEN_FAILURE; }

std::string Hex(uint32_t v) {
    static const char kDigits[] = "0123456789ABCDEF";
    return std::string("0x") + kDigits[(v >> 4) & 15] + kDigits[v & 15];
}

}  // namespace

// The table. Columns of Info: name, type, count, min, max, unit, help, range text, path, read request,
// read size, write request, working parameter, lowest firmware of the read, of the write, getter,
// setter, gates, read at open, cached.
const S::TSettingRow S::kSettingRows[] = {
    {{"black-level", T::Byte, 1, 0, kByte, "", "Black level of the target detection (a grey level).", nullptr,
      P::WorkingParameter, 0, 0, 0, 1, 0, 0, "GetBlackLevel", "SetBlackLevel", "", true, true},
     {.Byte = &S::fBlackLevel}, TQVCacheRule::Always},
    {{"white-level", T::Byte, 1, 0, kByte, "", "White level of the target detection (a grey level).", nullptr,
      P::WorkingParameter, 0, 0, 0, 2, 0, 0, "GetWhiteLevel", "SetWhiteLevel", "", true, true},
     {.Byte = &S::fWhiteLevel}},
    {{"row-bin", T::Byte, 1, 1, 4, "rows", "Row binning: image-chip rows summed into one picture row.", "1, 2 or 4",
      P::WorkingParameter, 0, 0, 0, 3, 0, 8, "GetRowBin", "SetRowBin", "changing it: firmware 8 or later", true, true},
     {.Byte = &S::fRowBin}},
    {{"follow-zone-radius", T::Word, 1, 0, kWord, "pixels", "Radius of the zone in which the sensor follows its target.", nullptr,
      P::Dedicated, 0x9C, 2, 0x9B, 0, 0, 0, "GetFollowZoneRadius", "SetFollowZoneRadius", "", true, true},
     {.Word = &S::fFollowZoneRadius}},
    {{"mic-levels", T::Word, 2, 0, kWord, "", "Microphone level and edge level of the shot detection (LEVEL,EDGE).", nullptr,
      P::Custom, kRequestMicParams, 4, kRequestMicParams, 0, 0, 0, "ReadMicParams", "SetMicLevel",
      "hardware 1 only (read with 0x8F below firmware 4); changing them: firmware 10 or lower", true, true},
     {}, TQVCacheRule::OnSuccess,
     [](S& s, TQVSettingValue& v) {
         const uint8_t request = s.fVersionFW >= kFirmwareMicParamsNew ? kRequestMicParams : kRequestMicParamsOld;
         uint8_t answer[4];
         if (!s.VendorRequestRead(answer, sizeof answer, request, 0, 0)) return false;
         s.fMicLevel = static_cast<uint16_t>(answer[0] | answer[1] << 8);
         s.fMicEdgeLevel = static_cast<uint16_t>(answer[2] | answer[3] << 8);
         v = {s.fMicLevel, s.fMicEdgeLevel};
         return true;
     },
     [](S& s, const TQVSettingValue& v) {
         const auto level = static_cast<uint16_t>(v[0]);
         const auto edge = static_cast<uint16_t>(v[1]);
         if (!s.VendorRequest(kRequestMicParams, level, edge)) return false;
         s.fMicLevel = level;
         s.fMicEdgeLevel = edge;
         return true;
     },
     [](const S& s) { return TQVSettingValue{s.fMicLevel, s.fMicEdgeLevel}; },
     [](const S& s) { return s.fVersionHW == kHardwareMic; },
     [](const S& s) { return s.fVersionHW == kHardwareMic && s.fVersionFW <= kFirmwareLastMicLevel; }},
    {{"timer-value", T::Word, 1, 0, kWord, "microseconds", "Frame period of firmware below 29, minus one (fps sets it there).", nullptr,
      P::Dedicated, 0x96, 2, 0x95, 0, 0, 0, "GetTimerValue", "SetTimerValue", "", true, true},
     {.Word = &S::fTimerValue}},
    {{"vref-adc", T::Byte, 1, 0, kByte, "", "Reference voltage of the image chip's analog-to-digital converter (a code of the chip).", nullptr,
      P::Dedicated, 0x9D, 1, 0x9D, 30, 0, 0, "GetMT9VrefADC", "SetMT9VrefADC", "", true, true},
     {.Byte = &S::fMT9VrefADC}},
    {{"data-mode", T::Byte, 1, 0, kByte, "", "What the stream carries (a code of the firmware).", nullptr,
      P::Dedicated, 0x84, 1, 0x84, 28, 0, 0, "GetDataMode", "SetDataMode", "", true, true},
     {.Byte = &S::fDataMode}},
    {{"analog-gain", T::Word, 1, 0, kWord, "", "Analog gain of the image chip (a code of the chip).", nullptr,
      P::Dedicated, 0x8B, 2, 0x8B, 27, 0, 0, "GetAnalogGain", "SetAnalogGain", "", true, true},
     {.Word = &S::fAnalogGain}},
    {{"auto-adjust-shutter", T::Byte, 1, 0, kByte, "", "Automatic exposure: how the sensor adjusts its shutter (0 off).", nullptr,
      P::Dedicated, 0x92, 1, 0x92, 29, 0, 0, "GetAutoAdjustShutter", "SetAutoAdjustShutter", "", true, true},
     {.Byte = &S::fAutoAdjustShutter}},
    {{"adjust-shutter-if-target-lost", T::Bool, 1, 0, 1, "", "Keep adjusting the exposure while the target is lost.", nullptr,
      P::Dedicated, 0x9E, 1, 0x9E, 31, 0, 0, "GetAdjustShutterIfTargetLost", "SetAdjustShutterIfTargetLost", "", true, true},
     {.Flag = &S::fAdjustShutterIfTargetLost}},
    {{"clk-parameters", T::Word, 3, 0, kWord, "", "Clock parameters of the image chip for row binning 1, 2 and 4 (BIN1,BIN2,BIN4).", nullptr,
      P::Custom, kRequestCLKParameters, 6, kRequestCLKParameters, 0, 0, 0, "GetCLKParameters", "SetCLKParameters", "", true, true},
     {}, TQVCacheRule::OnSuccess,
     [](S& s, TQVSettingValue& v) {
         uint8_t answer[TQVCLKParameters::kWireSize];
         if (!s.VendorRequestRead(answer, sizeof answer, kRequestCLKParameters, 0, 0)) return false;
         s.fCLKParameters = TQVCLKParameters::ReadFrom(answer);
         v = s.CachedSetting(s.kSettingRows[kRowCLKParameters].Info);
         return true;
     },
     [](S& s, const TQVSettingValue& v) {
         const TQVCLKParameters p{static_cast<uint16_t>(v[0]), static_cast<uint16_t>(v[1]), static_cast<uint16_t>(v[2])};
         uint8_t data[TQVCLKParameters::kWireSize];
         p.WriteTo(data);
         if (!s.VendorRequestWrite(data, sizeof data, kRequestCLKParameters, 0, 0)) return false;
         s.fCLKParameters = p;
         return true;
     },
     [](const S& s) {
         const TQVCLKParameters& p = s.fCLKParameters;
         return TQVSettingValue{p.wCLKParametersBin1, p.wCLKParametersBin2, p.wCLKParametersBin4};
     }},
    {{"piezo-parameters", T::Word, 3, 0, kWord, "", "Piezo shot detection: minimum level, minimum delta, edge detection samples (LEVEL,DELTA,SAMPLES).", nullptr,
      P::Custom, kRequestPiesoParameters, 6, kRequestPiesoParameters, 0, 0, 0, "GetPiesoParameters", "SetPiesoParameters",
      "hardware 2, or firmware 11 or later", true, true},
     {}, TQVCacheRule::OnSuccess,
     [](S& s, TQVSettingValue& v) {
         uint8_t answer[TQVPiesoParameters::kWireSize];
         if (!s.VendorRequestRead(answer, sizeof answer, kRequestPiesoParameters, 0, 0)) return false;
         s.fPiesoParameters = TQVPiesoParameters::ReadFrom(answer);
         v = s.CachedSetting(s.kSettingRows[kRowPiesoParameters].Info);
         return true;
     },
     [](S& s, const TQVSettingValue& v) {
         const TQVPiesoParameters p{static_cast<uint16_t>(v[0]), static_cast<uint16_t>(v[1]), static_cast<uint16_t>(v[2])};
         uint8_t data[TQVPiesoParameters::kWireSize];
         p.WriteTo(data);
         if (!s.VendorRequestWrite(data, sizeof data, kRequestPiesoParameters, 0, 0)) return false;
         s.fPiesoParameters = p;
         return true;
     },
     [](const S& s) {
         const TQVPiesoParameters& p = s.fPiesoParameters;
         return TQVSettingValue{p.wMinPiesoLevel, p.wMinPiesoDelta0, p.wPiesoEdgeDetectionSamples};
     },
     [](const S& s) { return s.fVersionHW == kHardwarePieso || s.fVersionFW >= kFirmwarePieso; },
     [](const S& s) { return s.fVersionHW == kHardwarePieso || s.fVersionFW >= kFirmwarePieso; }},
    {{"print-template", T::Bool, 1, 0, 1, "", "The sensor prints the loaded target template (a diagnostic).", nullptr,
      P::WorkingParameter, 0, 0, 0, 8, 0, 0, "GetPrintTemplate", "SetPrintTemplate", "", true, true},
     {.Flag = &S::fPrintTemplate}, TQVCacheRule::Never},
    {{"auto-adjust-analog-gain", T::Byte, 1, 0, kByte, "", "Automatic analog gain: how the sensor adjusts its gain (0 off).", nullptr,
      P::WorkingParameter, 0, 0, 0, 5, 0, 0, "GetAutoAdjustAnalogGain", "SetAutoAdjustAnalogGain", "", true, true},
     {.Byte = &S::fAutoAdjustAnalogGain}},
    {{"row-masks", T::Byte, 1, 0, kByte, "", "Use of row masks (0 off).", nullptr,
      P::WorkingParameter, 0, 0, 0, 4, 0, 0, "GetUseRowMasks", "SetUseRowMasks", "", true, true},
     {.Byte = &S::fUseRowMasks}},
    {{"min-shutter-to-gain", T::Word, 1, 0, kWord, "", "Lower shutter width of the automatic gain control.", nullptr,
      P::WorkingParameter, 0, 0, 0, 9, 0, 0, "GetMinShutterToGain", "SetMinShutterToGain", "", true, true},
     {.Word = &S::fMinShutterToGain}},
    {{"max-shutter-to-gain", T::Word, 1, 0, kWord, "", "Upper shutter width of the automatic gain control.", nullptr,
      P::WorkingParameter, 0, 0, 0, 10, 0, 0, "GetMaxShutterToGain", "SetMaxShutterToGain", "", true, true},
     {.Word = &S::fMaxShutterToGain}},
    {{"adjust-shutter", T::Bool, 1, 0, 1, "", "Switches the automatic exposure on or off.", nullptr,
      P::Dedicated, 0x9F, 1, 0x9F, 32, 0, 0, "GetAdjustShutter", "SetAdjustShutter", "", true, true},
     {.Flag = &S::fAdjustShutter}},
    {{"frame-width", T::Word, 1, 40, kFrameSize, "pixels", "Width of the picture window.", "40 to 80 (64 to 80 below firmware 11)",
      P::WorkingParameter, 0, 0, 0, kParamFrameWidth, 0, kFirmwareFrameSize, "GetFrameWidth", "SetFrameWidth",
      "changing it: firmware 11 or later (older firmware: 64 in main mode, else 80)", true, true},
     {.Word = &S::fFrameWidth}, TQVCacheRule::OnSuccess,
     [](S& s, TQVSettingValue& v) {
         uint16_t value = 0;
         if (s.fVersionFW < kFirmwareFrameSize)
             value = s.fMode == kMainMode ? kMainModeFrameSize : kFrameSize;
         else if (!s.GetWorkingParameter(kParamFrameWidth, value))
             return false;
         s.fFrameWidth = value;
         v = {value};
         return true;
     }},
    {{"shock-detection-mode", T::Byte, 1, 1, 2, "", "How shots are detected (1 or 2; a code of the firmware).", nullptr,
      P::WorkingParameter, 0, 0, 0, kParamShockDetectionMode, 0, 0, "GetShockDetectionMode", "SetShockDetectionMode",
      "below firmware 15 only the hardware's own mode (2 on hardware 1, else 1)", true, true},
     {.Byte = &S::fShockDetectionMode}, TQVCacheRule::OnSuccess,
     [](S& s, TQVSettingValue& v) {
         uint16_t value = 0;
         if (s.fVersionFW < kFirmwareShockDetection)
             value = HardwareShockMode(s.fVersionHW);
         else if (!s.GetWorkingParameter(kParamShockDetectionMode, value))
             return false;
         s.fShockDetectionMode = LowByte(value);
         v = {s.fShockDetectionMode};
         return true;
     },
     [](S& s, const TQVSettingValue& v) {
         const auto mode = static_cast<uint8_t>(v[0]);
         if (s.fVersionFW < kFirmwareShockDetection) {
             if (mode != HardwareShockMode(s.fVersionHW)) return false;
         } else if (!s.SetWorkingParameter(kParamShockDetectionMode, mode)) {
             return false;
         }
         s.fShockDetectionMode = mode;
         return true;
     }},
    {{"follow-in-adjust", T::Byte, 1, 0, kByte, "", "The sensor follows its target in adjust mode (0 off).", nullptr,
      P::WorkingParameter, 0, 0, 0, kParamFollowInAdjust, 0, 0, "GetFollowInAdjust", "SetFollowInAdjust",
      "below firmware 16 always 0", true, true},
     {.Byte = &S::fFollowInAdjust}, TQVCacheRule::OnSuccess,
     [](S& s, TQVSettingValue& v) {
         uint16_t value = 0;
         if (s.fVersionFW >= kFirmwareFollowInAdjust && !s.GetWorkingParameter(kParamFollowInAdjust, value)) return false;
         s.fFollowInAdjust = LowByte(value);
         v = {s.fFollowInAdjust};
         return true;
     },
     [](S& s, const TQVSettingValue& v) {
         const auto follow = static_cast<uint8_t>(v[0]);
         if (s.fVersionFW < kFirmwareFollowInAdjust) {
             if (follow != 0) return false;
         } else if (!s.SetWorkingParameter(kParamFollowInAdjust, follow)) {
             return false;
         }
         s.fFollowInAdjust = follow;
         return true;
     }},
    {{"biathlon-targets-distance", T::Word, 1, 0, kWord, "pixels", "Spacing of the biathlon targets on the picture.", nullptr,
      P::WorkingParameter, 0, 0, 0, 18, 22, 22, "GetBiathlonTargetsDistancePix", "SetBiathlonTargetsDistancePix",
      "firmware 22 or later", true, true},
     {.Word = &S::fBiathlonTargetsDistancePix}},
    {{"use-acc-calibration", T::Bool, 1, 0, 1, "", "The sensor applies its accelerometer calibration.", nullptr,
      P::Custom, 0, 0, 0, 19, kFirmwareAccCalibration, 0, "GetUseAccCalibration", "SetUseAccCalibration",
      "reading it: firmware 28 or later", true, true},
     {.Flag = &S::fUseAccCalibration}, TQVCacheRule::OnSuccess,
     [](S& s, TQVSettingValue& v) {
         uint8_t b = 0;
         if (!s.GetUseAccCalibration(&b)) return false;
         v = {b};
         return true;
     },
     [](S& s, const TQVSettingValue& v) { return s.SetUseAccCalibration(static_cast<uint8_t>(v[0])); },
     nullptr,
     // Asked of every firmware, as the named getter is; older firmware's refusal is its answer.
     [](const S&) { return true; }, nullptr,
     [](S& s) { return s.ReadAccCalibrationData(nullptr); }},
    {{"fps", T::Word, 1, 1, kMaxFPS, "frames per second", "Frame rate.", "1 to 1000 (16 to 1000 below firmware 29)",
      P::WorkingParameter, 0, 0, 0, kParamFPS, kFirmwareFPS, 0, "GetFPS", "SetFPS",
      "reading it: firmware 29 or later; older firmware takes the rate as timer-value", true, true},
     {.Word = &S::fFPS}, TQVCacheRule::OnSuccess, nullptr,
     [](S& s, const TQVSettingValue& v) {
         const auto value = static_cast<uint16_t>(v[0]);
         if (s.fVersionFW >= kFirmwareFPS) {
             if (!s.SetWorkingParameter(kParamFPS, value)) return false;
         } else {
             // A rate with no period that fits 16 bits (0, and 1 to 15) is refused without a request.
             if (value == 0) return false;
             const double timer = std::nearbyint(kTimerClock / value) - 1;
             if (timer > UINT16_MAX) return false;
             if (!s.SetTimerValue(static_cast<uint16_t>(timer))) return false;
         }
         s.fFPS = value;
         return true;
     }},
    // Not read at open.
    {{"shutter-width", T::Word, 1, 0, kWord, "", "Exposure of the image chip (shutter width, in the chip's units).", nullptr,
      P::Dedicated, 0x82, 2, 0x82, 33, 0, 0, "GetShutterWidth", "SetShutterWidth", "", false, true},
     {.Word = &S::fShutterWidth}},
    {{"frame-height", T::Word, 1, 40, kFrameSize, "pixels", "Height of the picture window.", "40 to 80 (64 to 80 below firmware 11)",
      P::WorkingParameter, 0, 0, 0, kParamFrameHeight, 0, kFirmwareFrameSize, "GetFrameHeight", "SetFrameHeight",
      "changing it: firmware 11 or later (older firmware: 64 in main mode, else 80)", false, true},
     {.Word = &S::fFrameHeight}, TQVCacheRule::OnSuccess,
     [](S& s, TQVSettingValue& v) {
         uint16_t value = 0;
         if (s.fVersionFW < kFirmwareFrameSize)
             value = s.fMode == kMainMode ? kMainModeFrameSize : kFrameSize;
         else if (!s.GetWorkingParameter(kParamFrameHeight, value))
             return false;
         s.fFrameHeight = value;
         v = {value};
         return true;
     }},
    {{"frame-size", T::Word, 1, 40, kFrameSize, "pixels", "Square picture window: width and height at once (shows the width).",
      "40 to 80 (64 to 80 below firmware 11)", P::Custom, 0, 0, 0, kParamFrameSize, 0, kFirmwareFrameSize, nullptr,
      "SetFrameSize", "firmware 11 or later", false, true},
     {.Word = &S::fFrameWidth}, TQVCacheRule::OnSuccess, nullptr,
     [](S& s, const TQVSettingValue& v) {
         const auto size = static_cast<uint16_t>(v[0]);
         if (!s.SetWorkingParameter(kParamFrameSize, size)) return false;
         s.fFrameWidth = size;
         s.fFrameHeight = size;
         return true;
     }},
    {{"acc-shock-edge-level", T::Word, 1, 0, kWord, "", "Accelerometer level that counts as a shot.", nullptr,
      P::WorkingParameter, 0, 0, 0, kParamAccShockEdgeLevel, 0, kFirmwareShockDetection, "GetAccShockEdgeLevel",
      "SetAccShockEdgeLevel", "changing it: firmware 15 or later (older firmware: the microphone's edge level on hardware 1, else 16)",
      false, true},
     {.Word = &S::fAccShockEdgeLevel}, TQVCacheRule::OnSuccess,
     // Older firmware: the microphone's edge level on hardware 1, a fixed level elsewhere.
     [](S& s, TQVSettingValue& v) {
         uint16_t level = 0;
         if (s.fVersionFW >= kFirmwareShockDetection) {
             if (!s.GetWorkingParameter(kParamAccShockEdgeLevel, level)) return false;
         } else if (s.fVersionHW == 1) {
             if (!s.ReadMicParams()) return false;
             level = s.fMicEdgeLevel;
         } else {
             level = kAccShockEdgeLevelOld;
         }
         s.fAccShockEdgeLevel = level;
         s.fMicEdgeLevel = level;
         v = {level};
         return true;
     },
     [](S& s, const TQVSettingValue& v) {
         const auto level = static_cast<uint16_t>(v[0]);
         if (!s.SetWorkingParameter(kParamAccShockEdgeLevel, level)) {
             OutputDebugString("fail");
             return false;
         }
         s.fAccShockEdgeLevel = level;
         return true;
     }},
    {{"timer-a-divider", T::Word, 1, 0, kWord, "", "Divider of the firmware's timer A (not cached by the library).", nullptr,
      P::WorkingParameter, 0, 0, 0, 20, 30, 29, "GetTimerADivider", "SetTimerADivider",
      "reading it: firmware 30 or later; changing it: firmware 29 or later", false, false},
     {}},
    {{"rowbin-switching-main", T::Bool, 1, 0, 1, "", "The sensor may switch row binning in main mode.", nullptr,
      P::WorkingParameter, 0, 0, 0, 22, 0, 0, "GetEnableRowBinSwitchingInMainMode", "SetEnableRowBinSwitchingInMainMode",
      "", false, true},
     {.Flag = &S::fEnableRowBinSwitchingInMainMode}},
    {{"rowbin-switching-adjust", T::Bool, 1, 0, 1, "", "The sensor may switch row binning in adjust mode.", nullptr,
      P::WorkingParameter, 0, 0, 0, 23, 0, 0, "GetEnableRowBinSwitchingInAdjustMode",
      "SetEnableRowBinSwitchingInAdjustMode", "", false, true},
     {.Flag = &S::fEnableRowBinSwitchingInAdjustMode}},
    {{"calibrated-distance", T::DWord, 1, 0, kDWord, "mm/65536",
      "Distance at which the optics were calibrated, in 1/65536 mm (4294967295: never calibrated).", nullptr,
      P::Custom, 0xA0, 4, 0xA1, 0, 0, 0, "GetCalibratedDistance", "SetCalibratedDistance", "", false, true},
     {}, TQVCacheRule::OnSuccess,
     [](S& s, TQVSettingValue& v) {
         uint32_t d = 0;
         if (!s.GetCalibratedDistance(d)) return false;
         v = {d};
         return true;
     },
     [](S& s, const TQVSettingValue& v) { return s.SetCalibratedDistance(v[0]); },
     [](const S& s) { return TQVSettingValue{s.fCalibratedDistance}; }},
    {{"mode", T::Mode, 1, 1, 3, "", "Sensor mode: adjust (pictures), main (aiming points; main:X0,Y0 places the window), biathlon (adjust for biathlon targets). The sensor cannot report it: unknown until set by this program.",
      "adjust, main, main:X0,Y0 or biathlon", P::Custom, 0, 0, 0xB9, 0, 0, kFirmwareModes, nullptr,
      "SetAdjustMode / SetMainMode / SetAdjustBiathlonMode", "firmware 8 or later; biathlon: firmware 22 or later", false, true},
     {.Byte = &S::fMode}, TQVCacheRule::OnSuccess, nullptr,
     [](S& s, const TQVSettingValue& v) {
         switch (v[0]) {
             case 1: return s.SetAdjustMode();
             case 2:
                 return v.size() == 3 ? s.SetMainMode(static_cast<uint16_t>(v[1]), static_cast<uint16_t>(v[2]))
                                      : s.SetMainMode(s.fMT9CenterX, s.fMT9CenterY);
             default: return s.SetAdjustBiathlonMode();
         }
     }},
    {{"center-xy0", T::Word, 2, 0, kWord, "pixels", "Window position on the image chip (X0,Y0); mode and aiming centre stay. The sensor cannot report it: unknown until set by this program.",
      nullptr, P::Custom, 0, 0, 0x8C, 0, 0, kFirmwareModes, nullptr, "SetCenterXY0", "firmware 8 or later", false, true},
     {}, TQVCacheRule::OnSuccess, nullptr,
     [](S& s, const TQVSettingValue& v) {
         return s.SetCenterXY0(static_cast<uint16_t>(v[0]), static_cast<uint16_t>(v[1]));
     },
     [](const S& s) { return TQVSettingValue{static_cast<uint32_t>(s.fX0), static_cast<uint32_t>(s.fY0)}; }},
};

// Running the rows.

bool TOrlixUsbQVSensor::SettingReadable(const TQVSetting& setting) const {
    const TSettingRow& row = kSettingRows[QVSettingIndex(setting)];
    if (setting.Getter == nullptr) return false;
    return row.Readable != nullptr ? row.Readable(*this) : fVersionFW >= setting.GetFirmware;
}

bool TOrlixUsbQVSensor::SettingWritable(const TQVSetting& setting) const {
    const TSettingRow& row = kSettingRows[QVSettingIndex(setting)];
    if (setting.Setter == nullptr) return false;
    return row.Writable != nullptr ? row.Writable(*this) : fVersionFW >= setting.SetFirmware;
}

TQVSettingValue TOrlixUsbQVSensor::CachedSetting(const TQVSetting& setting) const {
    const TSettingRow& row = kSettingRows[QVSettingIndex(setting)];
    if (row.Cache != nullptr) return row.Cache(*this);
    if (row.Field.Byte != nullptr) return {this->*row.Field.Byte};
    if (row.Field.Word != nullptr) return {this->*row.Field.Word};
    if (row.Field.Flag != nullptr) return {this->*row.Field.Flag ? 1u : 0u};
    return {};
}

TQVSettingState TOrlixUsbQVSensor::SettingState(const TQVSetting& setting) const {
    const size_t index = QVSettingIndex(setting);
    return index < fSettingStates.size() ? fSettingStates[index] : TQVSettingState::Unknown;
}

bool TOrlixUsbQVSensor::RefreshSetting(size_t index, TQVSettingValue* value) {
    const TSettingRow& row = kSettingRows[index];
    const TQVSetting& s = row.Info;
    if (fSettingStates.size() != kSettingRowCount) fSettingStates.assign(kSettingRowCount, TQVSettingState::Unknown);
    TQVSettingState& state = fSettingStates[index];
    // A value set here stays known when the firmware cannot report it.
    if (!SettingReadable(s)) {
        if (!QVSettingKnown(state)) state = TQVSettingState::Unavailable;
        return false;
    }
    TQVSettingValue read;
    bool ok = false;
    if (row.Read != nullptr) {
        ok = row.Read(*this, read);
    } else {
        uint16_t raw = 0;
        if (s.Path == TQVSettingPath::WorkingParameter)
            ok = GetWorkingParameter(s.Parameter, raw);
        else
            ok = ReadDualSetting(s.ReadRequest, s.ReadSize, s.Parameter, raw);
        if (ok) {
            if (row.Field.Byte != nullptr) this->*row.Field.Byte = LowByte(raw);
            if (row.Field.Word != nullptr) this->*row.Field.Word = raw;
            if (row.Field.Flag != nullptr) this->*row.Field.Flag = raw != 0;
            read = row.Field.Byte || row.Field.Word || row.Field.Flag ? CachedSetting(s) : TQVSettingValue{raw};
        }
    }
    if (ok)
        state = TQVSettingState::Read;
    else if (fVersionFW < s.GetFirmware && IsRefusal(fLastError))
        state = QVSettingKnown(state) ? state : TQVSettingState::Unavailable;  // not expected to answer
    else
        state = QVSettingKnown(state) ? TQVSettingState::Stale : TQVSettingState::Failed;
    if (ok && value != nullptr) *value = std::move(read);
    return ok;
}

bool TOrlixUsbQVSensor::StoreSetting(size_t index, const TQVSettingValue& value) {
    const TSettingRow& row = kSettingRows[index];
    const TQVSetting& s = row.Info;
    if (fSettingStates.size() != kSettingRowCount) fSettingStates.assign(kSettingRowCount, TQVSettingState::Unknown);
    if (!SettingWritable(s) || value.size() < s.Count) return false;
    bool ok = false;
    if (row.Write != nullptr) {
        ok = row.Write(*this, value);
    } else {
        const auto v = static_cast<uint16_t>(value[0]);
        auto cache = [&] {
            if (row.Field.Byte != nullptr) this->*row.Field.Byte = LowByte(v);
            if (row.Field.Word != nullptr) this->*row.Field.Word = v;
            if (row.Field.Flag != nullptr) this->*row.Field.Flag = v != 0;
        };
        if (row.OnWrite == TQVCacheRule::Always) cache();
        if (s.Path == TQVSettingPath::WorkingParameter)
            ok = SetWorkingParameter(s.Parameter, v);
        else
            ok = WriteDualSetting(s.WriteRequest, s.Parameter, v);
        if (ok && row.OnWrite == TQVCacheRule::OnSuccess) cache();
    }
    if (ok && row.OnWrite != TQVCacheRule::Never) {
        NoteSettingWritten(index);
        // A square frame is both sides.
        if (index == kRowFrameSize) {
            NoteSettingWritten(kRowFrameWidth);
            NoteSettingWritten(kRowFrameHeight);
        }
    } else if (!ok && row.OnWrite == TQVCacheRule::Always && row.Write == nullptr) {
        // The cache holds the value asked for, which the sensor did not take.
        fSettingStates[index] = TQVSettingState::Unknown;
    }
    return ok;
}

bool TOrlixUsbQVSensor::ReadSetting(const TQVSetting& setting, TQVSettingValue& value) {
    return RefreshSetting(QVSettingIndex(setting), &value);
}

bool TOrlixUsbQVSensor::WriteSetting(const TQVSetting& setting, const TQVSettingValue& value) {
    if (value.size() != setting.Count && !(setting.Type == TQVSettingType::Mode && value.size() == 3)) return false;
    return StoreSetting(QVSettingIndex(setting), value);
}

void TOrlixUsbQVSensor::NoteSettingWritten(size_t index) {
    if (fSettingStates.size() != kSettingRowCount) fSettingStates.assign(kSettingRowCount, TQVSettingState::Unknown);
    if (index < kSettingRowCount) fSettingStates[index] = TQVSettingState::Written;
}

// Every getter with no destination, in the order the sensor expects them; a failed read leaves its
// cached value as it was and its state Failed. The frame height is not read.
void TOrlixUsbQVSensor::ReadSettingsAfterOpen() {
    fSettingStates.assign(kSettingRowCount, TQVSettingState::Unknown);
    ReadFlashParams(nullptr);
    for (size_t i = 0; i < kSettingRowCount && !OpenAborted(); ++i) {
        const TSettingRow& row = kSettingRows[i];
        if (!row.Info.ReadAtOpen) continue;
        if (row.BeforeOpenRead != nullptr) row.BeforeOpenRead(*this);
        RefreshSetting(i);
    }
}

// The table for users of the library.

const std::vector<TQVSetting>& QVSettings() {
    static_assert(std::size(TOrlixUsbQVSensor::kSettingRows) == kSettingRowCount,
                  "one row per position of TQVSettingRowId, in its order");
    static const std::vector<TQVSetting> settings = [] {
        std::vector<TQVSetting> all;
        for (const auto& row : TOrlixUsbQVSensor::kSettingRows) all.push_back(row.Info);
        return all;
    }();
    return settings;
}

size_t QVSettingIndex(const TQVSetting& setting) {
    const std::vector<TQVSetting>& all = QVSettings();
    if (&setting >= all.data() && &setting < all.data() + all.size()) return static_cast<size_t>(&setting - all.data());
    for (size_t i = 0; i < all.size(); ++i)
        if (std::string_view(all[i].Name) == setting.Name) return i;
    return 0;
}

const TQVSetting* FindQVSetting(std::string_view name) {
    const std::string wanted = Normalised(name);
    for (const TQVSetting& s : QVSettings())
        if (wanted == s.Name) return &s;
    return nullptr;
}

std::vector<std::string> NearestQVSettingNames(std::string_view name) {
    const std::string wanted = Normalised(name);
    struct TScore {
        size_t Rank;      // edits, or 1 when the name given is a part of the candidate ("gain", "shutter")
        size_t Distance;  // edits, to order candidates of one rank
        std::string Name;
    };
    std::vector<TScore> scored;
    for (const TQVSetting& s : QVSettings()) {
        const std::string_view candidate = s.Name;
        const size_t distance = EditDistance(wanted, candidate);
        size_t rank = distance;
        if (wanted.size() >= 3 && candidate.find(wanted) != std::string_view::npos) rank = std::min<size_t>(rank, 1);
        // A misspelt word of a name points at it too ("shuter" at shutter-width).
        for (size_t start = 0; start < candidate.size() && wanted.size() >= 4;) {
            const size_t end = std::min(candidate.find('-', start), candidate.size());
            rank = std::min(rank, 1 + EditDistance(wanted, candidate.substr(start, end - start)));
            start = end + 1;
        }
        if (rank <= std::max<size_t>(2, wanted.size() / 3)) scored.push_back({rank, distance, s.Name});
    }
    std::stable_sort(scored.begin(), scored.end(), [](const TScore& a, const TScore& b) {
        return a.Rank != b.Rank ? a.Rank < b.Rank : a.Distance < b.Distance;
    });
    std::vector<std::string> names;
    for (size_t i = 0; i < scored.size() && i < 3; ++i) names.push_back(scored[i].Name);
    return names;
}

namespace {

/// The lowest value of element 0 that this sensor takes, where it depends on the firmware.
uint32_t MinFor(const TQVSetting& setting, const TOrlixUsbQVSensor& sensor) {
    const std::string_view name = setting.Name;
    if (name.rfind("frame-", 0) == 0) return sensor.MinFrameSize();
    if (name == "fps" && sensor.VersionFW() < kFirmwareFPS) return kMinFPSOld;
    return setting.Min;
}

std::string Span(uint32_t min, uint32_t max) { return std::to_string(min) + " to " + std::to_string(max); }

}  // namespace

uint32_t QVSettingMinimum(const TQVSetting& setting, const TOrlixUsbQVSensor& sensor) { return MinFor(setting, sensor); }

std::string QVSettingRangeText(const TQVSetting& setting, const TOrlixUsbQVSensor* sensor) {
    if (setting.Type == TQVSettingType::Bool) return "0 or 1";
    if (std::string_view(setting.Name) == "row-bin" || setting.Type == TQVSettingType::Mode) return setting.RangeText;
    if (sensor != nullptr) return Span(MinFor(setting, *sensor), setting.Max);
    return setting.RangeText != nullptr ? setting.RangeText : Span(setting.Min, setting.Max);
}

std::string QVSettingRangeError(const TQVSetting& setting, const TOrlixUsbQVSensor& sensor,
                                const TQVSettingValue& value) {
    if (setting.Type == TQVSettingType::Mode) return value.empty() || value[0] < 1 || value[0] > 3 ? "not a mode" : "";
    const std::string unit = *setting.Unit != '\0' ? std::string(" ") + setting.Unit : std::string();
    for (size_t i = 0; i < value.size(); ++i) {
        const uint32_t v = value[i];
        const uint32_t min = i == 0 ? MinFor(setting, sensor) : setting.Min;
        const bool rowBin = std::string_view(setting.Name) == "row-bin";
        if (rowBin ? (v == 1 || v == 2 || v == 4) : (v >= min && v <= setting.Max)) continue;
        std::string why = std::to_string(v) + " is out of range: this sensor takes " + QVSettingRangeText(setting, &sensor) + unit;
        if (MinFor(setting, sensor) != setting.Min)
            why += " (firmware " + std::to_string(sensor.VersionFW()) + ")";
        return why;
    }
    return {};
}

std::string QVSettingRequestText(const TQVSetting& setting, const TOrlixUsbQVSensor* sensor, TQVSettingAccess access) {
    const bool ffff = sensor != nullptr && sensor->VersionFW() == kFirmwareWorkingParametersOnly;
    if (setting.Path == TQVSettingPath::WorkingParameter || (setting.Path == TQVSettingPath::Custom && setting.Parameter != 0) ||
        (ffff && setting.Parameter != 0))
        return "0xBA index " + std::to_string(setting.Parameter);
    const std::string read = setting.ReadRequest != 0 && access != TQVSettingAccess::Write ? Hex(setting.ReadRequest) : "";
    const std::string write = setting.WriteRequest != 0 && access != TQVSettingAccess::Read ? Hex(setting.WriteRequest) : "";
    if (read.empty() || read == write) return write.empty() ? read : write;
    if (write.empty()) return read;
    return write + " / " + read;
}

const char* QVSettingStateName(TQVSettingState state) {
    switch (state) {
        case TQVSettingState::Unknown: return "unknown";
        case TQVSettingState::Read: return "read";
        case TQVSettingState::Written: return "written";
        case TQVSettingState::Failed: return "failed";
        case TQVSettingState::Unavailable: return "unavailable";
        case TQVSettingState::Stale: return "stale";
    }
    return "unknown";
}

}  // namespace qv
