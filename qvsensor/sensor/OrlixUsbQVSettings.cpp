// SPDX-License-Identifier: Apache-2.0
// The QV sensor's settings table and what runs its rows. Most rows are read and written the generic way
// of their path (a working parameter, or a dedicated request that firmware 0xFFFF replaces by a working
// parameter); rows with records, modes or older-firmware rules carry their own functions.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include "qvsensor/core/DebugOutput.h"
#include "qvsensor/core/Errors.h"
#include "qvsensor/sensor/OrlixUsbQVSettingRows.h"
#include "qvsensor/sensor/OrlixUsbQVRequests.h"

namespace qv {
namespace {

using S = TOrlixUsbQVSensor;
using T = TQVSettingType;
using P = TQVSettingPath;

// From this firmware, frame width and height are working parameters and can be set. Below it, the
// frame rows' Read derives 64 or 80 from the mode without a request.
constexpr uint16_t kFirmwareFrameSize = 11;
// Piezo parameters are open on this firmware and later, or on kHardwarePieso at any firmware.
constexpr uint16_t kFirmwarePieso = 11;
constexpr uint16_t kHardwarePieso = 2;
// Below this, shock detection takes the hardware's own mode and acc-shock-edge-level needs no
// working parameter.
constexpr uint16_t kFirmwareShockDetection = 15;
constexpr uint16_t kFirmwareFollowInAdjust = 16;
constexpr uint16_t kFirmwareAccCalibration = 28;
// Mic parameters are read with 0x87 from this firmware, and with 0x8F below it.
constexpr uint16_t kFirmwareMicParamsNew = 4;
// The last firmware that accepts a new mic level.
constexpr uint16_t kFirmwareLastMicLevel = 10;
constexpr uint16_t kHardwareMic = 1;
// Firmware from which mode and center-xy0 can be set.
constexpr uint16_t kFirmwareModes = 8;

// Frame sizes of firmware that cannot tell them.
constexpr uint16_t kMainModeFrameSize = 64;
// Also the frame rows' Max and Default.
constexpr uint16_t kFrameSize = 80;
// The fMode value that means main, the same code ParseMode gives "main".
constexpr uint8_t kMainMode = 2;
// Shock detection of firmware that has no setting: the one mode of the hardware.
constexpr uint8_t kShockModeHardware1 = 2;
// HardwareShockMode's answer on every hardware but 1.
constexpr uint8_t kShockModeOther = 1;
// Acc-shock-edge-level of older firmware on hardware other than 1.
constexpr uint16_t kAccShockEdgeLevelOld = 16;
// Older firmware paces frames with a 1 MHz timer (kFirmwareFPS, kMinFPSOld).
constexpr double kTimerClock = 1000000.0;
// The table's Max for fps.
constexpr uint32_t kMaxFPS = 1000;

// Each row's Max, set to the largest value its type holds.
constexpr uint32_t kByte = 0xFF;
constexpr uint32_t kWord = 0xFFFF;
constexpr uint32_t kDWord = 0xFFFFFFFF;

// Keeps the low 8 bits: 0x1234 becomes 0x34.
uint8_t LowByte(uint16_t v) { return static_cast<uint8_t>(v & 0xFF); }

// Hardware 1 gives 2; any other hardware gives 1.
uint8_t HardwareShockMode(uint16_t hardware) { return hardware == 1 ? kShockModeHardware1 : kShockModeOther; }

/// How the sensor answers a request it does not know: a refusal (a stall on USB).
bool IsRefusal(uint32_t code) { return code == ERROR_BAD_COMMAND || code == ERROR_GEN_FAILURE; }

}  // namespace

// The table: one row per setting, in the order of TQVSettingRowId. A field left out of a row has the
// value its declaration gives (OrlixUsbQVSettings.h, OrlixUsbQVSettingRows.h).
const S::TSettingRow S::kSettingRows[] = {
    {.Info = {.Name = "black-level", .Type = T::Byte, .Max = kByte,
               .Help = "Black level of the target detection (a grey level).", .Parameter = kParamBlackLevel,
               .Getter = "GetBlackLevel", .Setter = "SetBlackLevel", .ReadAtOpen = true, .Default = {200}},
     .Field = {.Byte = &S::fBlackLevel},
     .OnWrite = TQVCacheRule::Always},
    {.Info = {.Name = "white-level", .Type = T::Byte, .Max = kByte,
               .Help = "White level of the target detection (a grey level).", .Parameter = kParamWhiteLevel,
               .Getter = "GetWhiteLevel", .Setter = "SetWhiteLevel", .ReadAtOpen = true, .Default = {255}},
     .Field = {.Byte = &S::fWhiteLevel}},
    {.Info = {.Name = "row-bin", .Type = T::Byte, .Min = 1, .Max = 4, .Unit = "rows",
               .Help = "Row binning: image-chip rows summed into one picture row.", .RangeText = "1, 2 or 4",
               .Parameter = kParamRowBin, .SetFirmware = 8, .Getter = "GetRowBin", .Setter = "SetRowBin",
               .Gates = "changing it: firmware 8 or later", .ReadAtOpen = true, .Default = {4}},
     .Field = {.Byte = &S::fRowBin}},
    {.Info = {.Name = "follow-zone-radius", .Type = T::Word, .Max = kWord, .Unit = "pixels",
               .Help = "Radius of the zone in which the sensor follows its target.", .Path = P::Dedicated,
               .ReadRequest = kRequestGetFollowZoneRadius, .ReadSize = 2, .WriteRequest = kRequestSetFollowZoneRadius, .Getter = "GetFollowZoneRadius",
               .Setter = "SetFollowZoneRadius", .ReadAtOpen = true, .Default = {240}},
     .Field = {.Word = &S::fFollowZoneRadius}},
    {.Info = {.Name = "mic-levels", .Type = T::Word, .Count = 2, .Max = kWord,
               .Help = "Microphone level and edge level of the shot detection (LEVEL,EDGE).", .Path = P::Custom,
               .ReadRequest = kRequestMicParams, .ReadSize = 4, .WriteRequest = kRequestMicParams,
               .Getter = "ReadMicParams", .Setter = "SetMicLevel",
               .Gates = "hardware 1 only (read with 0x8F below firmware 4); changing them: firmware 10 or lower",
               .ReadAtOpen = true, .Default = {16, 1}},
     .Read = [](S& s, TQVSettingValue& v) {
         // The request depends on the firmware; both answers have the same 4-byte layout.
         const uint8_t request = s.fVersionFW >= kFirmwareMicParamsNew ? kRequestMicParams : kRequestMicParamsOld;
         uint8_t answer[4];
         if (!s.VendorRequestRead(answer, sizeof answer, request, 0, 0)) return false;
         // The answer is little-endian. Bytes {0x10, 0, 1, 0} give level 16 and edge 1.
         s.fMicLevel = static_cast<uint16_t>(answer[0] | answer[1] << 8);
         s.fMicEdgeLevel = static_cast<uint16_t>(answer[2] | answer[3] << 8);
         v = {s.fMicLevel, s.fMicEdgeLevel};
         return true;
     },
     .Write = [](S& s, const TQVSettingValue& v) {
         // StoreSetting has already ensured at least two elements.
         const auto level = static_cast<uint16_t>(v[0]);
         const auto edge = static_cast<uint16_t>(v[1]);
         if (!s.VendorRequest(kRequestMicParams, level, edge)) return false;
         // The cache changes only after the sensor took the request.
         s.fMicLevel = level;
         s.fMicEdgeLevel = edge;
         return true;
     },
     .Cache = [](const S& s) { return TQVSettingValue{s.fMicLevel, s.fMicEdgeLevel}; },
     .Readable = [](const S& s) { return s.fVersionHW == kHardwareMic; },
     .Writable = [](const S& s) { return s.fVersionHW == kHardwareMic && s.fVersionFW <= kFirmwareLastMicLevel; },
     .Reset = [](S& s, const TQVSettingValue& v) {
         // The reset takes the row's default of level 16, edge 1.
         s.fMicLevel = static_cast<uint16_t>(v[0]);
         s.fMicEdgeLevel = static_cast<uint16_t>(v[1]);
     }},
    {.Info = {.Name = "timer-value", .Type = T::Word, .Max = kWord, .Unit = "microseconds",
               .Help = "Frame period of firmware below 29, minus one (fps sets it there).", .Path = P::Dedicated,
               .ReadRequest = kRequestGetTimerValue, .ReadSize = 2, .WriteRequest = kRequestSetTimerValue, .Getter = "GetTimerValue",
               .Setter = "SetTimerValue", .ReadAtOpen = true},
     .Field = {.Word = &S::fTimerValue}},
    {.Info = {.Name = "vref-adc", .Type = T::Byte, .Max = kByte,
               .Help = "Reference voltage of the image chip's analog-to-digital converter (a code of the chip).",
               .Path = P::Dedicated, .ReadRequest = kRequestMT9VrefADC, .ReadSize = 1, .WriteRequest = kRequestMT9VrefADC, .Parameter = kParamMT9VrefADC,
               .Getter = "GetMT9VrefADC", .Setter = "SetMT9VrefADC", .ReadAtOpen = true},
     .Field = {.Byte = &S::fMT9VrefADC}},
    {.Info = {.Name = "data-mode", .Type = T::Byte, .Max = kByte,
               .Help = "What the stream carries (a code of the firmware).", .Path = P::Dedicated,
               .ReadRequest = kRequestDataMode, .ReadSize = 1, .WriteRequest = kRequestDataMode, .Parameter = kParamDataMode, .Getter = "GetDataMode",
               .Setter = "SetDataMode", .ReadAtOpen = true},
     .Field = {.Byte = &S::fDataMode}},
    {.Info = {.Name = "analog-gain", .Type = T::Word, .Max = kWord,
               .Help = "Analog gain of the image chip (a code of the chip).", .Path = P::Dedicated,
               .ReadRequest = kRequestAnalogGain, .ReadSize = 2, .WriteRequest = kRequestAnalogGain, .Parameter = kParamAnalogGain, .Getter = "GetAnalogGain",
               .Setter = "SetAnalogGain", .ReadAtOpen = true, .Default = {64}},
     .Field = {.Word = &S::fAnalogGain}},
    {.Info = {.Name = "auto-adjust-shutter", .Type = T::Byte, .Max = kByte,
               .Help = "Automatic exposure: how the sensor adjusts its shutter (0 off).", .Path = P::Dedicated,
               .ReadRequest = kRequestAutoAdjustShutter, .ReadSize = 1, .WriteRequest = kRequestAutoAdjustShutter, .Parameter = kParamAutoAdjustShutter,
               .Getter = "GetAutoAdjustShutter", .Setter = "SetAutoAdjustShutter", .ReadAtOpen = true, .Default = {1}},
     .Field = {.Byte = &S::fAutoAdjustShutter}},
    {.Info = {.Name = "adjust-shutter-if-target-lost", .Type = T::Bool, .Max = 1,
               .Help = "Keep adjusting the exposure while the target is lost.", .Path = P::Dedicated,
               .ReadRequest = kRequestAdjustShutterIfTargetLost, .ReadSize = 1, .WriteRequest = kRequestAdjustShutterIfTargetLost, .Parameter = kParamAdjustShutterIfTargetLost,
               .Getter = "GetAdjustShutterIfTargetLost", .Setter = "SetAdjustShutterIfTargetLost", .ReadAtOpen = true},
     .Field = {.Flag = &S::fAdjustShutterIfTargetLost}},
    {.Info = {.Name = "clk-parameters", .Type = T::Word, .Count = 3, .Max = kWord,
               .Help = "Clock parameters of the image chip for row binning 1, 2 and 4 (BIN1,BIN2,BIN4).",
               .Path = P::Custom, .ReadRequest = kRequestCLKParameters, .ReadSize = 6,
               .WriteRequest = kRequestCLKParameters, .Getter = "GetCLKParameters", .Setter = "SetCLKParameters",
               .ReadAtOpen = true, .Default = {0x0201, 0x0101, 1}},
     .Read = [](S& s, TQVSettingValue& v) {
         // Sized by the record's own wire size; ReadFrom decodes it.
         uint8_t answer[TQVCLKParameters::kWireSize];
         if (!s.VendorRequestRead(answer, sizeof answer, kRequestCLKParameters, 0, 0)) return false;
         s.fCLKParameters = TQVCLKParameters::ReadFrom(answer);
         // The value comes from the row's Cache through CachedSetting, so a read and a cache
         // lookup give the same three words.
         v = s.CachedSetting(s.kSettingRows[kRowCLKParameters].Info);
         return true;
     },
     .Write = [](S& s, const TQVSettingValue& v) {
         // Elements are in BIN1, BIN2, BIN4 order, the order Cache returns them.
         const TQVCLKParameters p{static_cast<uint16_t>(v[0]), static_cast<uint16_t>(v[1]), static_cast<uint16_t>(v[2])};
         uint8_t data[TQVCLKParameters::kWireSize];
         p.WriteTo(data);
         if (!s.VendorRequestWrite(data, sizeof data, kRequestCLKParameters, 0, 0)) return false;
         // Cached only after the sensor took the record.
         s.fCLKParameters = p;
         return true;
     },
     .Cache = [](const S& s) {
         const TQVCLKParameters& p = s.fCLKParameters;
         return TQVSettingValue{p.wCLKParametersBin1, p.wCLKParametersBin2, p.wCLKParametersBin4};
     },
     .Reset = [](S& s, const TQVSettingValue& v) {
         // The reset takes the row's default of {0x0201, 0x0101, 1}.
         s.fCLKParameters = {static_cast<uint16_t>(v[0]), static_cast<uint16_t>(v[1]), static_cast<uint16_t>(v[2])};
     }},
    {.Info = {.Name = "piezo-parameters", .Type = T::Word, .Count = 3, .Max = kWord,
               .Help = "Piezo shot detection: minimum level, minimum delta, edge detection samples (LEVEL,DELTA,SAMPLES).",
               .Path = P::Custom, .ReadRequest = kRequestPiesoParameters, .ReadSize = 6,
               .WriteRequest = kRequestPiesoParameters, .Getter = "GetPiesoParameters",
               .Setter = "SetPiesoParameters", .Gates = "hardware 2, or firmware 11 or later", .ReadAtOpen = true, .Default = {64, 4, 4}},
     .Read = [](S& s, TQVSettingValue& v) {
         uint8_t answer[TQVPiesoParameters::kWireSize];
         if (!s.VendorRequestRead(answer, sizeof answer, kRequestPiesoParameters, 0, 0)) return false;
         // The same pattern as the clock record: decode, cache, then answer from the cache.
         s.fPiesoParameters = TQVPiesoParameters::ReadFrom(answer);
         v = s.CachedSetting(s.kSettingRows[kRowPiesoParameters].Info);
         return true;
     },
     .Write = [](S& s, const TQVSettingValue& v) {
         const TQVPiesoParameters p{static_cast<uint16_t>(v[0]), static_cast<uint16_t>(v[1]), static_cast<uint16_t>(v[2])};
         uint8_t data[TQVPiesoParameters::kWireSize];
         p.WriteTo(data);
         if (!s.VendorRequestWrite(data, sizeof data, kRequestPiesoParameters, 0, 0)) return false;
         // Cached only on success.
         s.fPiesoParameters = p;
         return true;
     },
     .Cache = [](const S& s) {
         const TQVPiesoParameters& p = s.fPiesoParameters;
         return TQVSettingValue{p.wMinPiesoLevel, p.wMinPiesoDelta0, p.wPiesoEdgeDetectionSamples};
     },
     .Readable = [](const S& s) { return s.fVersionHW == kHardwarePieso || s.fVersionFW >= kFirmwarePieso; },
     .Writable = [](const S& s) { return s.fVersionHW == kHardwarePieso || s.fVersionFW >= kFirmwarePieso; },
     .Reset = [](S& s, const TQVSettingValue& v) {
         // The reset takes the row's default of {64, 4, 4}.
         s.fPiesoParameters = {static_cast<uint16_t>(v[0]), static_cast<uint16_t>(v[1]), static_cast<uint16_t>(v[2])};
     }},
    {.Info = {.Name = "print-template", .Type = T::Bool, .Max = 1,
               .Help = "The sensor prints the loaded target template (a diagnostic).", .Parameter = kParamPrintTemplate,
               .Getter = "GetPrintTemplate", .Setter = "SetPrintTemplate", .ReadAtOpen = true},
     .Field = {.Flag = &S::fPrintTemplate},
     .OnWrite = TQVCacheRule::Never},
    {.Info = {.Name = "auto-adjust-analog-gain", .Type = T::Byte, .Max = kByte,
               .Help = "Automatic analog gain: how the sensor adjusts its gain (0 off).", .Parameter = kParamAutoAdjustAnalogGain,
               .Getter = "GetAutoAdjustAnalogGain", .Setter = "SetAutoAdjustAnalogGain", .ReadAtOpen = true, .Default = {2}},
     .Field = {.Byte = &S::fAutoAdjustAnalogGain}},
    {.Info = {.Name = "row-masks", .Type = T::Byte, .Max = kByte, .Help = "Use of row masks (0 off).",
               .Parameter = kParamUseRowMasks, .Getter = "GetUseRowMasks", .Setter = "SetUseRowMasks", .ReadAtOpen = true},
     .Field = {.Byte = &S::fUseRowMasks}},
    {.Info = {.Name = "min-shutter-to-gain", .Type = T::Word, .Max = kWord,
               .Help = "Lower shutter width of the automatic gain control.", .Parameter = kParamMinShutterToGain,
               .Getter = "GetMinShutterToGain", .Setter = "SetMinShutterToGain", .ReadAtOpen = true},
     .Field = {.Word = &S::fMinShutterToGain}},
    {.Info = {.Name = "max-shutter-to-gain", .Type = T::Word, .Max = kWord,
               .Help = "Upper shutter width of the automatic gain control.", .Parameter = kParamMaxShutterToGain,
               .Getter = "GetMaxShutterToGain", .Setter = "SetMaxShutterToGain", .ReadAtOpen = true},
     .Field = {.Word = &S::fMaxShutterToGain}},
    {.Info = {.Name = "adjust-shutter", .Type = T::Bool, .Max = 1,
               .Help = "Switches the automatic exposure on or off.", .Path = P::Dedicated, .ReadRequest = kRequestAdjustShutter,
               .ReadSize = 1, .WriteRequest = kRequestAdjustShutter, .Parameter = kParamAdjustShutter, .Getter = "GetAdjustShutter",
               .Setter = "SetAdjustShutter", .ReadAtOpen = true},
     .Field = {.Flag = &S::fAdjustShutter}},
    {.Info = {.Name = "frame-width", .Type = T::Word, .Min = 40, .Max = kFrameSize, .Unit = "pixels",
               .Help = "Width of the picture window.", .RangeText = "40 to 80 (64 to 80 below firmware 11)",
               .Parameter = kParamFrameWidth, .SetFirmware = kFirmwareFrameSize, .Getter = "GetFrameWidth",
               .Setter = "SetFrameWidth",
               .Gates = "changing it: firmware 11 or later (older firmware: 64 in main mode, else 80)",
               .ReadAtOpen = true, .Default = {kFrameSize}},
     .Field = {.Word = &S::fFrameWidth},
     .Read = [](S& s, TQVSettingValue& v) {
         // Below firmware 11, no request is sent. Main mode gives 64 and any other mode gives 80.
         // The answer therefore depends on the cached fMode, which the sensor cannot report.
         uint16_t value = 0;
         if (s.fVersionFW < kFirmwareFrameSize)
             value = s.fMode == kMainMode ? kMainModeFrameSize : kFrameSize;
         else if (!s.GetWorkingParameter(kParamFrameWidth, value))
             return false;
         // Both paths cache the value, so CachedSetting agrees with the read.
         s.fFrameWidth = value;
         v = {value};
         return true;
     }},
    {.Info = {.Name = "shock-detection-mode", .Type = T::Byte, .Min = 1, .Max = 2,
               .Help = "How shots are detected (1 or 2; a code of the firmware).",
               .Parameter = kParamShockDetectionMode, .Getter = "GetShockDetectionMode",
               .Setter = "SetShockDetectionMode",
               .Gates = "below firmware 15 only the hardware's own mode (2 on hardware 1, else 1)",
               .ReadAtOpen = true, .Default = {1}},
     .Field = {.Byte = &S::fShockDetectionMode},
     .Read = [](S& s, TQVSettingValue& v) {
         // Below firmware 15, the hardware decides with no request: 2 on hardware 1, else 1.
         uint16_t value = 0;
         if (s.fVersionFW < kFirmwareShockDetection)
             value = HardwareShockMode(s.fVersionHW);
         else if (!s.GetWorkingParameter(kParamShockDetectionMode, value))
             return false;
         // The working parameter comes back as 16 bits; only the low byte is kept.
         s.fShockDetectionMode = LowByte(value);
         v = {s.fShockDetectionMode};
         return true;
     },
     .Write = [](S& s, const TQVSettingValue& v) {
         // Below firmware 15, a write sends nothing. It succeeds only for the hardware's own mode,
         // so hardware 1 accepts 2 and refuses 1.
         const auto mode = static_cast<uint8_t>(v[0]);
         if (s.fVersionFW < kFirmwareShockDetection) {
             if (mode != HardwareShockMode(s.fVersionHW)) return false;
         } else if (!s.SetWorkingParameter(kParamShockDetectionMode, mode)) {
             return false;
         }
         // Both paths cache the mode once it was accepted.
         s.fShockDetectionMode = mode;
         return true;
     }},
    {.Info = {.Name = "follow-in-adjust", .Type = T::Byte, .Max = kByte,
               .Help = "The sensor follows its target in adjust mode (0 off).", .Parameter = kParamFollowInAdjust,
               .Getter = "GetFollowInAdjust", .Setter = "SetFollowInAdjust", .Gates = "below firmware 16 always 0",
               .ReadAtOpen = true},
     .Field = {.Byte = &S::fFollowInAdjust},
     .Read = [](S& s, TQVSettingValue& v) {
         // Below firmware 16, no request is made and the value stays 0.
         uint16_t value = 0;
         if (s.fVersionFW >= kFirmwareFollowInAdjust && !s.GetWorkingParameter(kParamFollowInAdjust, value)) return false;
         s.fFollowInAdjust = LowByte(value);
         v = {s.fFollowInAdjust};
         return true;
     },
     .Write = [](S& s, const TQVSettingValue& v) {
         // Below firmware 16, only 0 is accepted, and without a request.
         const auto follow = static_cast<uint8_t>(v[0]);
         if (s.fVersionFW < kFirmwareFollowInAdjust) {
             if (follow != 0) return false;
         } else if (!s.SetWorkingParameter(kParamFollowInAdjust, follow)) {
             return false;
         }
         s.fFollowInAdjust = follow;
         return true;
     }},
    {.Info = {.Name = "biathlon-targets-distance", .Type = T::Word, .Max = kWord, .Unit = "pixels",
               .Help = "Spacing of the biathlon targets on the picture.", .Parameter = kParamBiathlonTargetsDistancePix, .GetFirmware = 22,
               .SetFirmware = 22, .Getter = "GetBiathlonTargetsDistancePix",
               .Setter = "SetBiathlonTargetsDistancePix", .Gates = "firmware 22 or later", .ReadAtOpen = true, .Default = {38}},
     .Field = {.Word = &S::fBiathlonTargetsDistancePix}},
    {.Info = {.Name = "use-acc-calibration", .Type = T::Bool, .Max = 1,
               .Help = "The sensor applies its accelerometer calibration.", .Path = P::Custom, .Parameter = kParamUseAccCalibration,
               .GetFirmware = kFirmwareAccCalibration, .Getter = "GetUseAccCalibration",
               .Setter = "SetUseAccCalibration", .Gates = "reading it: firmware 28 or later", .ReadAtOpen = true, .DefaultNote = "whether the sensor's accelerometer calibration is valid"},
     .Field = {.Flag = &S::fUseAccCalibration},
     .Read = [](S& s, TQVSettingValue& v) {
         // Goes through the named getter; the row reports the byte it returns.
         uint8_t b = 0;
         if (!s.GetUseAccCalibration(&b)) return false;
         v = {b};
         return true;
     },
     .Write = [](S& s, const TQVSettingValue& v) { return s.SetUseAccCalibration(static_cast<uint8_t>(v[0])); },
     // Asked of every firmware, as the named getter is; older firmware's refusal is its answer.
     .Readable = [](const S&) { return true; },
     .BeforeOpenRead = [](S& s) { return s.ReadAccCalibrationData(nullptr); },
     .Reset = [](S& s, const TQVSettingValue&) { s.fUseAccCalibration = s.fAccCalibrationOk; }},
    {.Info = {.Name = "fps", .Type = T::Word, .Min = 1, .Max = kMaxFPS, .Unit = "frames per second",
               .Help = "Frame rate.", .RangeText = "1 to 1000 (16 to 1000 below firmware 29)",
               .Parameter = kParamFPS, .GetFirmware = kFirmwareFPS, .Getter = "GetFPS", .Setter = "SetFPS",
               .Gates = "reading it: firmware 29 or later; older firmware takes the rate as timer-value",
               .ReadAtOpen = true, .Default = {100}},
     .Field = {.Word = &S::fFPS},
     .Write = [](S& s, const TQVSettingValue& v) {
         // Firmware 29 and later takes the rate directly. Older firmware gets a period of the 1
         // MHz timer, minus one. 100 fps gives 1000000/100 − 1 = 9999, and 16 fps gives 62499. 15
         // fps gives 66665, which exceeds 16 bits and is refused.
         const auto value = static_cast<uint16_t>(v[0]);
         if (s.fVersionFW >= kFirmwareFPS) {
             if (!s.SetWorkingParameter(kParamFPS, value)) return false;
         } else {
             // A rate with no period that fits 16 bits (0, and 1 to 15) is refused without a request.
             if (value == 0) return false;
             // Rounds to the nearest whole microsecond: 1000000/300 = 3333.3 gives 3333 − 1 =
             // 3332.
             const double timer = std::nearbyint(kTimerClock / value) - 1;
             if (timer > UINT16_MAX) return false;
             if (!s.SetTimerValue(static_cast<uint16_t>(timer))) return false;
         }
         // fFPS holds the requested rate on both paths.
         s.fFPS = value;
         return true;
     }},
    // Not read at open.
    {.Info = {.Name = "shutter-width", .Type = T::Word, .Max = kWord,
               .Help = "Exposure of the image chip (shutter width, in the chip's units).", .Path = P::Dedicated,
               .ReadRequest = kRequestShutterWidth, .ReadSize = 2, .WriteRequest = kRequestShutterWidth, .Parameter = kParamShutterWidth,
               .Getter = "GetShutterWidth", .Setter = "SetShutterWidth", .Default = {32}},
     .Field = {.Word = &S::fShutterWidth}},
    {.Info = {.Name = "frame-height", .Type = T::Word, .Min = 40, .Max = kFrameSize, .Unit = "pixels",
               .Help = "Height of the picture window.", .RangeText = "40 to 80 (64 to 80 below firmware 11)",
               .Parameter = kParamFrameHeight, .SetFirmware = kFirmwareFrameSize, .Getter = "GetFrameHeight",
               .Setter = "SetFrameHeight",
               .Gates = "changing it: firmware 11 or later (older firmware: 64 in main mode, else 80)", .Default = {kFrameSize}},
     .Field = {.Word = &S::fFrameHeight},
     .Read = [](S& s, TQVSettingValue& v) {
         // Same derivation as frame-width: 64 in main mode below firmware 11, else 80.
         uint16_t value = 0;
         if (s.fVersionFW < kFirmwareFrameSize)
             value = s.fMode == kMainMode ? kMainModeFrameSize : kFrameSize;
         else if (!s.GetWorkingParameter(kParamFrameHeight, value))
             return false;
         s.fFrameHeight = value;
         v = {value};
         return true;
     }},
    {.Info = {.Name = "frame-size", .Type = T::Word, .Min = 40, .Max = kFrameSize, .Unit = "pixels",
               .Help = "Square picture window: width and height at once (shows the width).",
               .RangeText = "40 to 80 (64 to 80 below firmware 11)", .Path = P::Custom, .Parameter = kParamFrameSize,
               .SetFirmware = kFirmwareFrameSize, .Setter = "SetFrameSize", .Gates = "firmware 11 or later", .Default = {kFrameSize}},
     .Field = {.Word = &S::fFrameWidth},
     .Write = [](S& s, const TQVSettingValue& v) {
         // One working parameter sets both sides, so both caches change. StoreSetting then marks
         // width and height written too.
         const auto size = static_cast<uint16_t>(v[0]);
         if (!s.SetWorkingParameter(kParamFrameSize, size)) return false;
         s.fFrameWidth = size;
         s.fFrameHeight = size;
         return true;
     }},
    {.Info = {.Name = "acc-shock-edge-level", .Type = T::Word, .Max = kWord,
               .Help = "Accelerometer level that counts as a shot.", .Parameter = kParamAccShockEdgeLevel,
               .SetFirmware = kFirmwareShockDetection, .Getter = "GetAccShockEdgeLevel",
               .Setter = "SetAccShockEdgeLevel",
               .Gates = "changing it: firmware 15 or later (older firmware: the microphone's edge level on hardware 1, else 16)", .Default = {1024}},
     .Field = {.Word = &S::fAccShockEdgeLevel},
     // Older firmware: the microphone's edge level on hardware 1, a fixed level elsewhere.
     .Read = [](S& s, TQVSettingValue& v) {
         // Firmware 15 and later reads the working parameter. Older firmware on hardware 1 reads
         // the mic parameters and uses their edge level. Any other older hardware gets 16 with no
         // request.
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
         // fMicEdgeLevel takes the level on every path, the new-firmware one included.
         s.fMicEdgeLevel = level;
         v = {level};
         return true;
     },
     .Write = [](S& s, const TQVSettingValue& v) {
         // There is no older-firmware path. SetFirmware (15) already keeps older firmware from
         // reaching this.
         const auto level = static_cast<uint16_t>(v[0]);
         if (!s.SetWorkingParameter(kParamAccShockEdgeLevel, level)) {
             // The refusal is also sent to the debug output, with the level and index.
             OutputDebugString("acc-shock-edge-level: the sensor refused the level " + std::to_string(level) +
                               " (working parameter " + std::to_string(kParamAccShockEdgeLevel) + ")");
             return false;
         }
         s.fAccShockEdgeLevel = level;
         return true;
     }},
    {.Info = {.Name = "timer-a-divider", .Type = T::Word, .Max = kWord,
               .Help = "Divider of the firmware's timer A (not cached by the library).", .Parameter = kParamTimerADivider,
               .GetFirmware = 30, .SetFirmware = 29, .Getter = "GetTimerADivider", .Setter = "SetTimerADivider",
               .Gates = "reading it: firmware 30 or later; changing it: firmware 29 or later", .Cached = false}},
    {.Info = {.Name = "rowbin-switching-main", .Type = T::Bool, .Max = 1,
               .Help = "The sensor may switch row binning in main mode.", .Parameter = kParamRowBinSwitchingMain,
               .Getter = "GetEnableRowBinSwitchingInMainMode", .Setter = "SetEnableRowBinSwitchingInMainMode"},
     .Field = {.Flag = &S::fEnableRowBinSwitchingInMainMode}},
    {.Info = {.Name = "rowbin-switching-adjust", .Type = T::Bool, .Max = 1,
               .Help = "The sensor may switch row binning in adjust mode.", .Parameter = kParamRowBinSwitchingAdjust,
               .Getter = "GetEnableRowBinSwitchingInAdjustMode", .Setter = "SetEnableRowBinSwitchingInAdjustMode"},
     .Field = {.Flag = &S::fEnableRowBinSwitchingInAdjustMode}},
    {.Info = {.Name = "calibrated-distance", .Type = T::DWord, .Max = kDWord, .Unit = "mm/65536",
               .Help = "Distance at which the optics were calibrated, in 1/65536 mm (4294967295: never calibrated).",
               .Path = P::Custom, .ReadRequest = kRequestGetCalibratedDistance, .ReadSize = 4, .WriteRequest = kRequestSetCalibratedDistance,
               .Getter = "GetCalibratedDistance", .Setter = "SetCalibratedDistance", .Default = {TQV01FlashParams::kNeverCalibrated}, .DefaultNote = "the flash record's"},
     .Read = [](S& s, TQVSettingValue& v) {
         // Delegates to the named getter. The row has no Field or Reset, so ResetSettingCaches
         // leaves fCalibratedDistance alone.
         uint32_t d = 0;
         if (!s.GetCalibratedDistance(d)) return false;
         v = {d};
         return true;
     },
     .Write = [](S& s, const TQVSettingValue& v) { return s.SetCalibratedDistance(v[0]); },
     .Cache = [](const S& s) { return TQVSettingValue{s.fCalibratedDistance}; }},
    {.Info = {.Name = "mode", .Type = T::Mode, .Min = 1, .Max = 3,
               .Help = "Sensor mode: adjust (pictures), main (aiming points; main:X0,Y0 places the window), biathlon (adjust for biathlon targets). The sensor cannot report it: unknown until set by this program.",
               .RangeText = "adjust, main, main:X0,Y0 or biathlon", .Path = P::Custom, .WriteRequest = kRequestAdjustMode,
               .SetFirmware = kFirmwareModes, .Setter = "SetAdjustMode / SetMainMode / SetAdjustBiathlonMode",
               .Gates = "firmware 8 or later; biathlon: firmware 22 or later", .Default = {1}},
     .Field = {.Byte = &S::fMode},
     .Write = [](S& s, const TQVSettingValue& v) {
         // Element 0 is already checked to be 1 to 3. 1 is adjust; 2 is main, at the given window
         // or, for {2} alone, at the optical centre fMT9CenterX/Y; any other value is biathlon.
         switch (v[0]) {
             case 1: return s.SetAdjustMode();
             case 2:
                 return v.size() == 3 ? s.SetMainMode(static_cast<uint16_t>(v[1]), static_cast<uint16_t>(v[2]))
                                      : s.SetMainMode(s.fMT9CenterX, s.fMT9CenterY);
             default: return s.SetAdjustBiathlonMode();
         }
     }},
    {.Info = {.Name = "center-xy0", .Type = T::Word, .Count = 2, .Max = kWord, .Unit = "pixels",
               .Help = "Window position on the image chip (X0,Y0); mode and aiming centre stay. The sensor cannot report it: unknown until set by this program.",
               .Path = P::Custom, .WriteRequest = kRequestCenterXY0, .SetFirmware = kFirmwareModes, .Setter = "SetCenterXY0",
               .Gates = "firmware 8 or later", .Default = {TQV01FlashParams::kDefaultCentreX, TQV01FlashParams::kDefaultCentreY}, .DefaultNote = "the optical centre of the flash record"},
     .Write = [](S& s, const TQVSettingValue& v) {
         // Sends X0 and Y0 only; mode and aiming centre are left as they are.
         return s.SetCenterXY0(static_cast<uint16_t>(v[0]), static_cast<uint16_t>(v[1]));
     },
     .Cache = [](const S& s) { return TQVSettingValue{static_cast<uint32_t>(s.fX0), static_cast<uint32_t>(s.fY0)}; },
     .Reset = [](S& s, const TQVSettingValue&) {
         // Resetting puts the window back at the flash record's optical centre.
         s.fX0 = s.fMT9CenterX;
         s.fY0 = s.fMT9CenterY;
     }},
};

// Running the rows.

bool TOrlixUsbQVSensor::SettingReadable(const TQVSetting& setting) const {
    // A row without a getter is never readable. A row's own Readable wins over GetFirmware, so
    // mic-levels is readable on hardware 1 at any firmware. A setting that matches no row, by
    // address or name, is unreadable.
    const std::optional<size_t> index = QVSettingIndex(setting);
    if (!index || setting.Getter == nullptr) return false;
    const TSettingRow& row = kSettingRows[*index];
    return row.Readable != nullptr ? row.Readable(*this) : fVersionFW >= setting.GetFirmware;
}

// Same rule as SettingReadable for writes. For example, mode needs only firmware 8 here; the
// biathlon condition in its Gates text is not checked.
bool TOrlixUsbQVSensor::SettingWritable(const TQVSetting& setting) const {
    const std::optional<size_t> index = QVSettingIndex(setting);
    if (!index || setting.Setter == nullptr) return false;
    const TSettingRow& row = kSettingRows[*index];
    return row.Writable != nullptr ? row.Writable(*this) : fVersionFW >= setting.SetFirmware;
}

// The lookup order is the row's Cache function, then Field by kind. A row with neither, such as
// timer-a-divider, gives an empty value.
TQVSettingValue TOrlixUsbQVSensor::CachedSetting(const TQVSetting& setting) const {
    const std::optional<size_t> index = QVSettingIndex(setting);
    if (!index) return {};
    const TSettingRow& row = kSettingRows[*index];
    if (row.Cache != nullptr) return row.Cache(*this);
    if (row.Field.Byte != nullptr) return {this->*row.Field.Byte};
    if (row.Field.Word != nullptr) return {this->*row.Field.Word};
    // A Flag reads as 1 or 0.
    if (row.Field.Flag != nullptr) return {this->*row.Field.Flag ? 1u : 0u};
    return {};
}

// Before the first refresh, store or open, the states are empty and every setting reads Unknown.
TQVSettingState TOrlixUsbQVSensor::SettingState(const TQVSetting& setting) const {
    const std::optional<size_t> index = QVSettingIndex(setting);
    return index && *index < fSettingStates.size() ? fSettingStates[*index] : TQVSettingState::Unknown;
}

// index must be below kSettingRowCount; it is used without a check.
bool TOrlixUsbQVSensor::RefreshSetting(size_t index, TQVSettingValue* value) {
    const TSettingRow& row = kSettingRows[index];
    const TQVSetting& s = row.Info;
    // States are allocated on first use, so a refresh before ReadSettingsAfterOpen still works.
    if (fSettingStates.size() != kSettingRowCount) fSettingStates.assign(kSettingRowCount, TQVSettingState::Unknown);
    TQVSettingState& state = fSettingStates[index];
    // A value set here stays known when the firmware cannot report it.
    if (!SettingReadable(s)) {
        if (!QVSettingKnown(state)) state = TQVSettingState::Unavailable;
        return false;
    }
    TQVSettingValue read;
    bool ok = false;
    // A row's own Read is responsible for its cache and for filling read.
    if (row.Read != nullptr) {
        ok = row.Read(*this, read);
    } else {
        uint16_t raw = 0;
        // Generic path: a working parameter by index, or ReadDualSetting with the request, size
        // and Parameter. On firmware 0xFFFF the Parameter stands in for the dedicated request.
        if (s.Path == TQVSettingPath::WorkingParameter)
            ok = GetWorkingParameter(s.Parameter, raw);
        else
            ok = ReadDualSetting(s.ReadRequest, s.ReadSize, s.Parameter, raw);
        if (ok) {
            // The raw value lands in the row's field by kind; a Byte keeps only its low byte.
            if (row.Field.Byte != nullptr) this->*row.Field.Byte = LowByte(raw);
            if (row.Field.Word != nullptr) this->*row.Field.Word = raw;
            if (row.Field.Flag != nullptr) this->*row.Field.Flag = raw != 0;
            // The answer is taken from the cache, so a Flag reads 1 for any nonzero raw. A row
            // with no field, such as timer-a-divider, returns raw as it came: 7 gives {7}.
            read = row.Field.Byte || row.Field.Word || row.Field.Flag ? CachedSetting(s) : TQVSettingValue{raw};
        }
    }
    // Success gives Read. A refusal from firmware below GetFirmware gives Unavailable unless a
    // value was already known. That case is reachable where a Readable gate overrides the firmware
    // rule, as use-acc-calibration's does below firmware 28. Other failures give Stale over a
    // known value, else Failed.
    if (ok)
        state = TQVSettingState::Read;
    else if (fVersionFW < s.GetFirmware && IsRefusal(fLastError))
        state = QVSettingKnown(state) ? state : TQVSettingState::Unavailable;  // not expected to answer
    else
        state = QVSettingKnown(state) ? TQVSettingState::Stale : TQVSettingState::Failed;
    // On failure, the caller's value is left untouched.
    if (ok && value != nullptr) *value = std::move(read);
    return ok;
}

bool TOrlixUsbQVSensor::StoreSetting(size_t index, const TQVSettingValue& value) {
    const TSettingRow& row = kSettingRows[index];
    const TQVSetting& s = row.Info;
    if (fSettingStates.size() != kSettingRowCount) fSettingStates.assign(kSettingRowCount, TQVSettingState::Unknown);
    // Extra elements pass here, which lets mode carry {2, X0, Y0}. Fewer than Count are refused
    // before any request.
    if (!SettingWritable(s) || value.size() < s.Count) return false;
    bool ok = false;
    if (row.Write != nullptr) {
        ok = row.Write(*this, value);
    } else {
        // The generic path sends element 0 only, truncated to 16 bits. The one DWord row,
        // calibrated-distance, has its own Write.
        const auto v = static_cast<uint16_t>(value[0]);
        // Stores the value into the row's field by kind, like the read path.
        auto cache = [&] {
            if (row.Field.Byte != nullptr) this->*row.Field.Byte = LowByte(v);
            if (row.Field.Word != nullptr) this->*row.Field.Word = v;
            if (row.Field.Flag != nullptr) this->*row.Field.Flag = v != 0;
        };
        // Always rows (black-level) cache before the request, whether or not the sensor takes it.
        if (row.OnWrite == TQVCacheRule::Always) cache();
        if (s.Path == TQVSettingPath::WorkingParameter)
            ok = SetWorkingParameter(s.Parameter, v);
        else
            ok = WriteDualSetting(s.WriteRequest, s.Parameter, v);
        // OnSuccess rows cache only after the sensor took the value.
        if (ok && row.OnWrite == TQVCacheRule::OnSuccess) cache();
    }
    // A Never row (print-template) keeps its state on success. Every other successful write,
    // including those through a row's own Write, becomes Written.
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
    // A failure otherwise leaves the state as it was.
    return ok;
}

bool TOrlixUsbQVSensor::ReadSetting(const TQVSetting& setting, TQVSettingValue& value) {
    const std::optional<size_t> index = QVSettingIndex(setting);
    // An unknown setting gives false with no request sent.
    return index && RefreshSetting(*index, &value);
}

bool TOrlixUsbQVSensor::WriteSetting(const TQVSetting& setting, const TQVSettingValue& value) {
    // The count must match exactly, except that a mode may carry three elements. mic-levels with
    // one element is refused before any request.
    if (value.size() != setting.Count && !(setting.Type == TQVSettingType::Mode && value.size() == 3)) return false;
    const std::optional<size_t> index = QVSettingIndex(setting);
    return index && StoreSetting(*index, value);
}

// An index outside the table is ignored.
void TOrlixUsbQVSensor::NoteSettingWritten(size_t index) {
    if (fSettingStates.size() != kSettingRowCount) fSettingStates.assign(kSettingRowCount, TQVSettingState::Unknown);
    // Written holds until the next refresh or the next open.
    if (index < kSettingRowCount) fSettingStates[index] = TQVSettingState::Written;
}

void TOrlixUsbQVSensor::ResetSettingCaches() {
    for (const TSettingRow& row : kSettingRows) {
        // Each row's Reset runs first; otherwise its Field takes element 0. Frame-width and
        // frame-size share fFrameWidth, so it is set twice, to 80 both times.
        const TQVSettingValue value = row.Info.DefaultValue();
        if (row.Reset != nullptr)
            row.Reset(*this, value);
        else if (row.Field.Byte != nullptr)
            this->*row.Field.Byte = LowByte(static_cast<uint16_t>(value[0]));
        else if (row.Field.Word != nullptr)
            this->*row.Field.Word = static_cast<uint16_t>(value[0]);
        else if (row.Field.Flag != nullptr)
            this->*row.Field.Flag = value[0] != 0;
    }
}

// Every getter with no destination, in the order the sensor expects them; a failed read leaves its
// cached value as it was and its state Failed. The frame height is not read.
void TOrlixUsbQVSensor::ReadSettingsAfterOpen() {
    // Ties the table's length to the enum, so a row added without a position, or the reverse,
    // fails to compile.
    static_assert(std::size(kSettingRows) == kSettingRowCount, "one row per position of TQVSettingRowId, in its order");
    // Each open starts every state at Unknown, so the previous session's Written marks are
    // dropped.
    fSettingStates.assign(kSettingRowCount, TQVSettingState::Unknown);
    // The flash record is read before any row; its result is not checked and the loop runs either
    // way.
    ReadFlashParams(nullptr);
    // OpenAborted is checked before each row. Stopping early leaves the remaining rows Unknown.
    for (size_t i = 0; i < kSettingRowCount && !OpenAborted(); ++i) {
        const TSettingRow& row = kSettingRows[i];
        // Only the rows before kRowShutterWidth set ReadAtOpen, so they are read in enum order.
        if (!row.Info.ReadAtOpen) continue;
        // Runs whenever the row has one, before the row's own readability is checked, and its
        // result is not checked.
        if (row.BeforeOpenRead != nullptr) row.BeforeOpenRead(*this);
        // The result is not checked here; the row's state records how the read went.
        RefreshSetting(i);
    }
}

}  // namespace qv
