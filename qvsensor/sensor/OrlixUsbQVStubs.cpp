// Provisional bodies: every command answers false until its group is built.
#include "qvsensor/sensor/OrlixUsbQV.h"

namespace qv {

bool TOrlixUsbQVSensor::Start() { return false; }
bool TOrlixUsbQVSensor::Stop() { return false; }
bool TOrlixUsbQVSensor::ResetToDefaults() { return false; }
bool TOrlixUsbQVSensor::SetShutterWidth(uint16_t) { return false; }
bool TOrlixUsbQVSensor::GetShutterWidth(uint16_t&) { return false; }
bool TOrlixUsbQVSensor::SetDataMode(uint8_t) { return false; }
bool TOrlixUsbQVSensor::GetDataMode(uint8_t*) { return false; }
bool TOrlixUsbQVSensor::SetAnalogGain(uint16_t) { return false; }
bool TOrlixUsbQVSensor::GetAnalogGain(uint16_t*) { return false; }
bool TOrlixUsbQVSensor::SetAutoAdjustShutter(uint8_t) { return false; }
bool TOrlixUsbQVSensor::GetAutoAdjustShutter(uint8_t*) { return false; }
bool TOrlixUsbQVSensor::SetMT9VrefADC(uint8_t) { return false; }
bool TOrlixUsbQVSensor::GetMT9VrefADC(uint8_t*) { return false; }
bool TOrlixUsbQVSensor::SetAdjustShutterIfTargetLost(bool) { return false; }
bool TOrlixUsbQVSensor::GetAdjustShutterIfTargetLost(bool*) { return false; }
bool TOrlixUsbQVSensor::SetAdjustShutter(bool) { return false; }
bool TOrlixUsbQVSensor::GetAdjustShutter(bool*) { return false; }
bool TOrlixUsbQVSensor::SetRegister(uint8_t, uint16_t) { return false; }
bool TOrlixUsbQVSensor::SetMicLevel(uint16_t, uint16_t) { return false; }
bool TOrlixUsbQVSensor::ReadMicParams() { return false; }
bool TOrlixUsbQVSensor::SetTimerValue(uint16_t) { return false; }
bool TOrlixUsbQVSensor::GetTimerValue(uint16_t*) { return false; }
bool TOrlixUsbQVSensor::SetFollowZoneRadius(uint16_t) { return false; }
bool TOrlixUsbQVSensor::GetFollowZoneRadius(uint16_t*) { return false; }
bool TOrlixUsbQVSensor::SetCLKParameters(const TQVCLKParameters*) { return false; }
bool TOrlixUsbQVSensor::GetCLKParameters(TQVCLKParameters*) { return false; }
bool TOrlixUsbQVSensor::SetPiesoParameters(const TQVPiesoParameters*) { return false; }
bool TOrlixUsbQVSensor::GetPiesoParameters(TQVPiesoParameters*) { return false; }
bool TOrlixUsbQVSensor::Readjust() { return false; }
bool TOrlixUsbQVSensor::ResetCounter() { return false; }
bool TOrlixUsbQVSensor::GetWorkingParameter(uint16_t, uint16_t&) { return false; }
bool TOrlixUsbQVSensor::SetWorkingParameter(uint16_t, uint16_t) { return false; }
bool TOrlixUsbQVSensor::SetBlackLevel(uint8_t) { return false; }
bool TOrlixUsbQVSensor::GetBlackLevel(uint8_t*) { return false; }
bool TOrlixUsbQVSensor::SetWhiteLevel(uint8_t) { return false; }
bool TOrlixUsbQVSensor::GetWhiteLevel(uint8_t*) { return false; }
bool TOrlixUsbQVSensor::SetRowBin(uint8_t) { return false; }
bool TOrlixUsbQVSensor::GetRowBin(uint8_t*) { return false; }
bool TOrlixUsbQVSensor::SetUseRowMasks(uint8_t) { return false; }
bool TOrlixUsbQVSensor::GetUseRowMasks(uint8_t*) { return false; }
bool TOrlixUsbQVSensor::SetAutoAdjustAnalogGain(uint8_t) { return false; }
bool TOrlixUsbQVSensor::GetAutoAdjustAnalogGain(uint8_t*) { return false; }
bool TOrlixUsbQVSensor::SetPrintTemplate(bool) { return false; }
bool TOrlixUsbQVSensor::GetPrintTemplate(bool*) { return false; }
bool TOrlixUsbQVSensor::SetMinShutterToGain(uint16_t) { return false; }
bool TOrlixUsbQVSensor::GetMinShutterToGain(uint16_t*) { return false; }
bool TOrlixUsbQVSensor::SetMaxShutterToGain(uint16_t) { return false; }
bool TOrlixUsbQVSensor::GetMaxShutterToGain(uint16_t*) { return false; }
bool TOrlixUsbQVSensor::SetFrameSize(uint16_t) { return false; }
bool TOrlixUsbQVSensor::SetFrameWidth(uint16_t) { return false; }
bool TOrlixUsbQVSensor::GetFrameWidth(uint16_t*) { return false; }
bool TOrlixUsbQVSensor::SetFrameHeight(uint16_t) { return false; }
bool TOrlixUsbQVSensor::GetFrameHeight(uint16_t*) { return false; }
bool TOrlixUsbQVSensor::SetShockDetectionMode(uint8_t) { return false; }
bool TOrlixUsbQVSensor::GetShockDetectionMode(uint8_t*) { return false; }
bool TOrlixUsbQVSensor::SetAccShockEdgeLevel(uint16_t) { return false; }
bool TOrlixUsbQVSensor::GetAccShockEdgeLevel(uint16_t*) { return false; }
bool TOrlixUsbQVSensor::SetFollowInAdjust(uint8_t) { return false; }
bool TOrlixUsbQVSensor::GetFollowInAdjust(uint8_t*) { return false; }
bool TOrlixUsbQVSensor::SetBiathlonTargetsDistancePix(uint16_t) { return false; }
bool TOrlixUsbQVSensor::GetBiathlonTargetsDistancePix(uint16_t*) { return false; }
bool TOrlixUsbQVSensor::SetTimerADivider(uint16_t) { return false; }
bool TOrlixUsbQVSensor::GetTimerADivider(uint16_t&) { return false; }
bool TOrlixUsbQVSensor::SetFPS(uint16_t) { return false; }
bool TOrlixUsbQVSensor::GetFPS(uint16_t*) { return false; }
bool TOrlixUsbQVSensor::SetEnableRowBinSwitchingInMainMode(bool) { return false; }
bool TOrlixUsbQVSensor::GetEnableRowBinSwitchingInMainMode() { return false; }
bool TOrlixUsbQVSensor::SetEnableRowBinSwitchingInAdjustMode(bool) { return false; }
bool TOrlixUsbQVSensor::GetEnableRowBinSwitchingInAdjustMode() { return false; }
uint16_t TOrlixUsbQVSensor::MaxFrameSize() const { return 0; }
uint16_t TOrlixUsbQVSensor::MinFrameSize() const { return 0; }
bool TOrlixUsbQVSensor::SetMainMode(uint16_t, uint16_t) { return false; }
bool TOrlixUsbQVSensor::SetAdjustMode() { return false; }
bool TOrlixUsbQVSensor::SetAdjustBiathlonMode() { return false; }
bool TOrlixUsbQVSensor::SetModeEx(uint8_t, uint8_t, uint16_t, uint16_t, uint16_t, uint8_t) { return false; }
bool TOrlixUsbQVSensor::SetCenterXY0(uint16_t, uint16_t) { return false; }
bool TOrlixUsbQVSensor::GetSysInfo(TQVSysInfo&) { return false; }
bool TOrlixUsbQVSensor::GetFlashSysInfo(TQVSysInfoArray&) { return false; }
bool TOrlixUsbQVSensor::EraseFlashSysInfo() { return false; }
bool TOrlixUsbQVSensor::GetBottomOfStack(uint16_t&) { return false; }
bool TOrlixUsbQVSensor::SetDebug(uint8_t) { return false; }
bool TOrlixUsbQVSensor::GetSysRstIv(uint16_t&) { return false; }
bool TOrlixUsbQVSensor::GetCalibratedDistance(uint32_t&) { return false; }
bool TOrlixUsbQVSensor::SetCalibratedDistance(uint32_t) { return false; }
bool TOrlixUsbQVSensor::IsDistanceCalibrated() const { return false; }
bool TOrlixUsbQVSensor::GetFlashParamsSize(uint16_t&) { return false; }
bool TOrlixUsbQVSensor::ReadFlashParams(TQV01FlashParams*) { return false; }
bool TOrlixUsbQVSensor::WriteFlashParams(TQV01FlashParams&) { return false; }
bool TOrlixUsbQVSensor::ReadAccCalibrationData(TQVAccCalibration*) { return false; }
bool TOrlixUsbQVSensor::WriteAccCalibrationData(const TQVAccCalibration*) { return false; }
bool TOrlixUsbQVSensor::GetUseAccCalibration(uint8_t*) { return false; }
bool TOrlixUsbQVSensor::SetUseAccCalibration(uint8_t) { return false; }
uint16_t TOrlixUsbQVSensor::ExpectedFlashParamsSize() const { return 0; }
bool TOrlixUsbQVSensor::Open() { ResetStreamState(); return TCommonOrlixUsbDevice::Open(); }
bool TOrlixUsbQVSensor::NeedToRecoverOptionsAfterUpdate() { return fVersionFW < 19; }
uint8_t TOrlixUsbQVSensor::RowNoiseConst(int32_t Index) const { return Index >= 0 && Index < 8 ? fFlashParams.RowNoiseConst[Index] : 0; }
void TOrlixUsbQVSensor::ResetStreamState() {}
uint16_t AccCalibrationChecksum(const TQVAccCalibration&) { return 0; }

}  // namespace qv
