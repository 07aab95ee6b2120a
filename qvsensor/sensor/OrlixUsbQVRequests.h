// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The vendor requests of the QV sensor and the indices of its working parameters: the one place that
/// spells their numbers. The sensor's files, the settings table and the texts that name a request
/// ("request 0x80") take them from here.
///
/// Thread contract: thread-safe (constants only).

#include <cstdint>

namespace qv {

// Identity and protocol.
inline constexpr uint8_t kRequestSerialNum = 0x40;
inline constexpr uint8_t kRequestVersion = 0x44;
inline constexpr uint8_t kRequestProtocolVersion = 0x45;
inline constexpr uint8_t kRequestProtocolMajor = 0xA5;

// The stream.
inline constexpr uint8_t kRequestStart = 0x80;
inline constexpr uint8_t kRequestStop = 0x81;  ///< with value kResetToDefaultsValue: back to factory settings
inline constexpr uint16_t kResetToDefaultsValue = 0xFFFF;
inline constexpr uint16_t kFirmwareResetToDefaults = 31;  ///< the lowest firmware that takes the reset

// Settings with a request of their own (read and write where one number is given).
inline constexpr uint8_t kRequestShutterWidth = 0x82;
inline constexpr uint8_t kRequestDataMode = 0x84;
inline constexpr uint8_t kRequestMicParams = 0x87;
inline constexpr uint8_t kRequestAnalogGain = 0x8B;
inline constexpr uint8_t kRequestMicParamsOld = 0x8F;  ///< the read of firmware below 4
inline constexpr uint8_t kRequestAutoAdjustShutter = 0x92;
inline constexpr uint8_t kRequestSetTimerValue = 0x95;
inline constexpr uint8_t kRequestGetTimerValue = 0x96;
inline constexpr uint8_t kRequestSetFollowZoneRadius = 0x9B;
inline constexpr uint8_t kRequestGetFollowZoneRadius = 0x9C;
inline constexpr uint8_t kRequestMT9VrefADC = 0x9D;
inline constexpr uint8_t kRequestAdjustShutterIfTargetLost = 0x9E;
inline constexpr uint8_t kRequestAdjustShutter = 0x9F;
inline constexpr uint8_t kRequestCLKParameters = 0xB5;
inline constexpr uint8_t kRequestPiesoParameters = 0xBB;

// Working parameters: request 0xBA, the parameter's index in wIndex.
inline constexpr uint8_t kRequestWorkingParameter = 0xBA;
inline constexpr uint16_t kParamBlackLevel = 1;
inline constexpr uint16_t kParamWhiteLevel = 2;
inline constexpr uint16_t kParamRowBin = 3;
inline constexpr uint16_t kParamUseRowMasks = 4;
inline constexpr uint16_t kParamAutoAdjustAnalogGain = 5;
inline constexpr uint16_t kParamPrintTemplate = 8;
inline constexpr uint16_t kParamMinShutterToGain = 9;
inline constexpr uint16_t kParamMaxShutterToGain = 10;
inline constexpr uint16_t kParamFrameSize = 12;
inline constexpr uint16_t kParamFrameWidth = 13;
inline constexpr uint16_t kParamFrameHeight = 14;
inline constexpr uint16_t kParamShockDetectionMode = 15;
inline constexpr uint16_t kParamAccShockEdgeLevel = 16;
inline constexpr uint16_t kParamFollowInAdjust = 17;
inline constexpr uint16_t kParamBiathlonTargetsDistancePix = 18;
inline constexpr uint16_t kParamUseAccCalibration = 19;
inline constexpr uint16_t kParamTimerADivider = 20;
inline constexpr uint16_t kParamFPS = 21;
inline constexpr uint16_t kParamRowBinSwitchingMain = 22;
inline constexpr uint16_t kParamRowBinSwitchingAdjust = 23;
// The working parameters that stand in for a dedicated request on firmware 0xFFFF.
inline constexpr uint16_t kParamAnalogGain = 27;
inline constexpr uint16_t kParamDataMode = 28;
inline constexpr uint16_t kParamAutoAdjustShutter = 29;
inline constexpr uint16_t kParamMT9VrefADC = 30;
inline constexpr uint16_t kParamAdjustShutterIfTargetLost = 31;
inline constexpr uint16_t kParamAdjustShutter = 32;
inline constexpr uint16_t kParamShutterWidth = 33;

// Commands that are no setting.
inline constexpr uint8_t kRequestReadjust = 0x85;
inline constexpr uint8_t kRequestRegister = 0x86;
inline constexpr uint8_t kRequestCenterXY0 = 0x8C;
inline constexpr uint8_t kRequestResetCounter = 0x8D;
inline constexpr uint8_t kRequestMainMode = 0xB8;
inline constexpr uint8_t kRequestAdjustMode = 0xB9;
inline constexpr uint8_t kRequestModeEx = 0xBC;

// Target templates.
inline constexpr uint8_t kRequestInitTemplate = 0xB1;
inline constexpr uint8_t kRequestLoadTemplate = 0xB2;
inline constexpr uint8_t kRequestFinalizeTemplate = 0xB3;

// The flash record and calibrations.
inline constexpr uint8_t kRequestGetCalibratedDistance = 0xA0;
inline constexpr uint8_t kRequestSetCalibratedDistance = 0xA1;
inline constexpr uint8_t kRequestFlashParamsSize = 0xA2;
inline constexpr uint8_t kRequestReadFlashParams = 0xA3;
inline constexpr uint8_t kRequestWriteFlashParams = 0xA4;
inline constexpr uint8_t kRequestAccCalibration = 0xD4;

// Diagnostics.
inline constexpr uint8_t kRequestSysInfo = 0xC1;
inline constexpr uint8_t kRequestFlashSysInfo = 0xC2;
inline constexpr uint8_t kRequestEraseFlashSysInfo = 0xC3;
inline constexpr uint8_t kRequestBottomOfStack = 0xC4;
inline constexpr uint8_t kRequestDebug = 0xC5;
inline constexpr uint8_t kRequestSysRstIv = 0xC6;

// The stub (boot loader) of the family.
inline constexpr uint8_t kRequestCheckStubInfo = 0xFD;
inline constexpr uint8_t kRequestStubVersion = 0xFE;
inline constexpr uint8_t kRequestSwitchToStub = 0xFF;

}  // namespace qv
