// SPDX-License-Identifier: Apache-2.0
// The QV sensor's flash parameter record, calibrated distance and accelerometer calibration.
#include "qvsensor/sensor/OrlixUsbQV.h"
#include "qvsensor/sensor/OrlixUsbQVWire.h"
#include "qvsensor/sensor/OrlixUsbQVRequests.h"

namespace qv {
namespace {

// Firmware below this has no accelerometer calibration to read.
constexpr uint16_t kFirmwareAccCalibration = 28;

// IsDistanceCalibrated treats this mark and zero alike as no calibration.
constexpr uint32_t kNeverCalibrated = 0xFFFFFFFF;
// What older firmware does not hold, and what stands in for it.
constexpr uint16_t kFirmwareModel = 15;
// From this firmware the record carries row-noise constants; below it each is set to
// kDefaultRowNoise.
constexpr uint16_t kFirmwareRowNoise = 11;
// Below this firmware, hardware up to kLastHardwareWithoutOptics holds no optics, and the defaults
// below replace them.
constexpr uint16_t kFirmwareOptics = 5;
constexpr uint16_t kLastHardwareWithoutOptics = 1;
constexpr float kDefaultScaleK = 1.0f;
constexpr float kDefaultLensDistance = 45.0f;
constexpr uint8_t kDefaultRowNoise = 42;
// Lengths of the record by what it holds.
constexpr uint16_t kFlashSizeWhole = 26;
constexpr uint16_t kFlashSizeNoModel = 24;
constexpr uint16_t kFlashSizeOptics = 16;
constexpr uint16_t kFlashSizeCentre = 8;
/// Words covered by the accelerometer checksum (offsets 0 to 40).
constexpr size_t kAccChecksumWords = 21;

}  // namespace

// Sums the first 21 16-bit words of the wire form (42 bytes) modulo 65536 and returns the bitwise
// inverse.
uint16_t AccCalibrationChecksum(const TQVAccCalibration& D) {
    uint8_t bytes[TQVAccCalibration::kWireSize];
    D.WriteTo(bytes);
    uint16_t sum = 0;
    // The cast wraps the running sum, so overflow is the intended modulo arithmetic.
    for (size_t i = 0; i < kAccChecksumWords; ++i) sum = static_cast<uint16_t>(sum + wire::U16(bytes + 2 * i));
    return static_cast<uint16_t>(~sum);
}

// For example firmware 12 gives 24 bytes; firmware 3 gives 8 on hardware 1 and 16 on hardware 2.
uint16_t TOrlixUsbQVSensor::ExpectedFlashParamsSize() const {
    if (fVersionFW >= kFirmwareModel) return kFlashSizeWhole;
    if (fVersionFW >= kFirmwareRowNoise) return kFlashSizeNoModel;
    if (fVersionFW >= kFirmwareOptics) return kFlashSizeOptics;
    return fVersionHW == 1 ? kFlashSizeCentre : kFlashSizeOptics;
}

// The optics of the record become the cached ones; scale, distance and centre are not recomputed.
void TOrlixUsbQVSensor::ApplyFlashParams(const TQV01FlashParams& FP) {
    // Only cached fields change and the record is marked known; no request is sent and no value is
    // range-checked.
    fFlashParams = FP;
    fFlashParamsKnown = true;
    fCalibratedDistance = FP.dwCalibratedDistance;
    fMT9CenterX = FP.wMT9CenterX;
    fMT9CenterY = FP.wMT9CenterY;
    fScaleK = FP.ScaleK;
    fLensDistance = FP.LensDistance;
}

bool TOrlixUsbQVSensor::ReadFlashParams(TQV01FlashParams* FP) {
    // Zero-filled so the bytes beyond the expected size decode as zeros.
    uint8_t bytes[TQV01FlashParams::kWireSize] = {};
    if (!VendorRequestRead(bytes, ExpectedFlashParamsSize(), kRequestReadFlashParams, 0, 0)) return false;
    TQV01FlashParams record = TQV01FlashParams::ReadFrom(bytes);
    if (fVersionHW <= kLastHardwareWithoutOptics && fVersionFW < kFirmwareOptics) {
        record.ScaleK = kDefaultScaleK;
        record.LensDistance = kDefaultLensDistance;
    }
    // Each row-noise byte becomes 42 on firmware below 11.
    if (fVersionFW < kFirmwareRowNoise)
        for (uint8_t& b : record.RowNoiseConst) b = kDefaultRowNoise;
    if (fVersionFW < kFirmwareModel) record.Model = 0;
    // The cache is updated before the copy-out; FP may be null.
    ApplyFlashParams(record);
    if (FP != nullptr) *FP = record;
    return true;
}

// The caller's record is adjusted to what the firmware holds before it is written.
bool TOrlixUsbQVSensor::WriteFlashParams(TQV01FlashParams& FP) {
    // Changes the caller's record in place, so after the call it shows what was actually written.
    if (fVersionHW <= kLastHardwareWithoutOptics && fVersionFW < kFirmwareOptics) {
        FP.ScaleK = kDefaultScaleK;
        FP.LensDistance = kDefaultLensDistance;
    }
    if (fVersionFW < kFirmwareModel) FP.Model = 0;
    uint8_t bytes[TQV01FlashParams::kWireSize];
    FP.WriteTo(bytes);
    // The cache takes the record only after the write succeeds.
    if (!VendorRequestWrite(bytes, ExpectedFlashParamsSize(), kRequestWriteFlashParams, 0, 0)) return false;
    ApplyFlashParams(FP);
    return true;
}

bool TOrlixUsbQVSensor::GetCalibratedDistance(uint32_t& ADistance) {
    uint8_t answer[4];
    if (!VendorRequestRead(answer, sizeof answer, kRequestGetCalibratedDistance, 0, 0)) return false;
    // The cache changes only after a successful read.
    fCalibratedDistance = wire::U32(answer);
    ADistance = fCalibratedDistance;
    return true;
}

bool TOrlixUsbQVSensor::SetCalibratedDistance(uint32_t ADistance) {
    uint8_t data[4];
    wire::PutU32(data, ADistance);
    if (!VendorRequestWrite(data, sizeof data, kRequestSetCalibratedDistance, 0, 0)) return false;
    // The cache changes only after a successful write.
    fCalibratedDistance = ADistance;
    return true;
}

bool TOrlixUsbQVSensor::IsDistanceCalibrated() const {
    return fCalibratedDistance != 0 && fCalibratedDistance != kNeverCalibrated;
}

bool TOrlixUsbQVSensor::GetFlashParamsSize(uint16_t& ASize) {
    uint8_t answer[2];
    if (!VendorRequestRead(answer, sizeof answer, kRequestFlashParamsSize, 0, 0)) {
        // ASize is zeroed on failure so the caller never sees a stale size.
        ASize = 0;
        return false;
    }
    ASize = wire::U16(answer);
    return true;
}

// The caller gets the block even when its checksum fails; the cached copy only takes a valid one.
bool TOrlixUsbQVSensor::ReadAccCalibrationData(TQVAccCalibration* D) {
    // Cleared first so every failing path, old firmware included, leaves the calibration marked
    // invalid.
    fAccCalibrationOk = false;
    if (fVersionFW < kFirmwareAccCalibration) return false;
    uint8_t bytes[TQVAccCalibration::kWireSize];
    if (!VendorRequestRead(bytes, sizeof bytes, kRequestAccCalibration, 0, 0)) return false;
    const TQVAccCalibration block = TQVAccCalibration::ReadFrom(bytes);
    // D gets the block before the checksum test.
    if (D != nullptr) *D = block;
    if (AccCalibrationChecksum(block) != block.wChecksum) return false;
    fAccCalibration = block;
    fAccCalibrationOk = true;
    return true;
}

bool TOrlixUsbQVSensor::WriteAccCalibrationData(const TQVAccCalibration* D) {
    // A null block sends nothing; a successful write does not refresh the cached calibration.
    if (D == nullptr) return false;
    uint8_t bytes[TQVAccCalibration::kWireSize];
    D->WriteTo(bytes);
    return VendorRequestWrite(bytes, sizeof bytes, kRequestAccCalibration, 0, 0);
}

bool TOrlixUsbQVSensor::GetUseAccCalibration(uint8_t* b) {
    uint16_t value = 0;
    if (!GetWorkingParameter(kParamUseAccCalibration, value)) return false;
    // Any nonzero value counts as on; b receives only 0 or 1.
    fUseAccCalibration = value != 0;
    if (b != nullptr) *b = fUseAccCalibration ? 1 : 0;
    return true;
}

bool TOrlixUsbQVSensor::SetUseAccCalibration(uint8_t b) {
    if (!SetWorkingParameter(kParamUseAccCalibration, b)) return false;
    // The cache changes only after the parameter is set.
    fUseAccCalibration = b != 0;
    return true;
}

}  // namespace qv
