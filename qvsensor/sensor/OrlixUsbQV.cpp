// SPDX-License-Identifier: Apache-2.0
// The QV sensor object: fields, defaults, lifetime, protocol choice and the device-command stubs.
#include "qvsensor/sensor/OrlixUsbQV.h"

#include "qvsensor/support/ByteFifo.h"
#include "qvsensor/support/Filters.h"

namespace qv {
namespace {

// Used only when the flash parameters carry kNeverCalibrated.
constexpr double kDefaultWorkingDistance = 50000;  // millimetres
// This same pitch feeds fPixelSize and the pixel-to-millimetre scale in WorkingDistance.
constexpr double kPixelPitch = 0.006;              // millimetres per chip pixel
constexpr int32_t kMatrixWidth = 752;
constexpr int32_t kMatrixHeight = 480;
// All three Chebyshev filters in InitFields share these low-pass settings.
constexpr double kFilterCutOff = 0.15;
constexpr double kFilterRipple = 0.5;
constexpr uint8_t kFilterPoles = 2;

}  // namespace

TOrlixUsbQVSensor::TOrlixUsbQVSensor(TCreateKey key, TComponent* AOwner, std::string APath)
    : TCommonOrlixUsbDevice(key, AOwner, std::move(APath)) {}

TOrlixUsbQVSensor::~TOrlixUsbQVSensor() = default;

void TOrlixUsbQVSensor::InitFields() {
    // Base fields come first. The flash defaults must be in place before the values copied from
    // them, and fLensDistance must be set before WorkingDistance divides by it.
    TCommonOrlixUsbDevice::InitFields();
    fSkipFrames = false;
    fOnNewPoint.Set(nullptr);
    fStorePoints = true;
    fFifo = std::make_unique<TFifo>();
    fFifo->Size(kFifoSize);
    fFrameBuffer = std::make_unique<uint8_t[]>(kFifoSize);
    fCurrentDataSize = 0;
    fDataStage = 0;
    fFlashParams = TQV01FlashParams::Defaults();
    fFlashParamsKnown = false;
    fCalibratedDistance = fFlashParams.dwCalibratedDistance;
    fMT9CenterX = fFlashParams.wMT9CenterX;
    fMT9CenterY = fFlashParams.wMT9CenterY;
    fGetInfoAfterOpen = true;
    fScaleK = fFlashParams.ScaleK;
    fPixToMMScale = kPixelPitch;
    fLensDistance = fFlashParams.LensDistance;
    // The calibrated distance carries 16 fraction bits: a stored value of 50000 × 65536 gives a
    // working distance of 50000.
    if (fCalibratedDistance != TQV01FlashParams::kNeverCalibrated)
        WorkingDistance(static_cast<double>(fCalibratedDistance) / 65536);
    else
        WorkingDistance(kDefaultWorkingDistance);
    fOnImage.Set(nullptr);
    fPixelSize = kPixelPitch;
    fMatrixWidth = kMatrixWidth;
    fMatrixHeight = kMatrixHeight;
    ReleaseExtraData();
    fDataBufferIndex = 0;
    // Until SetupProtocol learns a version, every packet goes to ProceedPacketNone.
    ProceedPacket = &TOrlixUsbQVSensor::ProceedPacketNone;
    fXCheb = std::make_unique<TCheb2>();
    fYCheb = std::make_unique<TCheb2>();
    fAngleCheb = std::make_unique<TAngleCheb2>();
    fXCheb->Init(kFilterCutOff, TFilterPassType::LowPass, kFilterRipple, kFilterPoles);
    fYCheb->Init(kFilterCutOff, TFilterPassType::LowPass, kFilterRipple, kFilterPoles);
    fAngleCheb->Init(kFilterCutOff, TFilterPassType::LowPass, kFilterRipple, kFilterPoles);
    fUseXYFilter = true;
    fUseAngleFilter = true;
    fFixedAngle = false;
    fAngle = 0;
    fAccCalibrationOk = false;
    fProtocolVersionMajor = 0;
    fProtocolVersionMinor = 0;
    // SetDefaults comes last because it reads fMT9CenterX, fMT9CenterY and fPixToMMScale, which
    // are set above.
    SetDefaults();
}

void TOrlixUsbQVSensor::SetDefaults() {
    fSettingStates.clear();  // the defaults say nothing of the sensor: every setting is unknown again
    fStarted = false;
    fStartX = 4;
    fStartY = 4;
    // The chip-pixel centre times the scale gives the centre in millimetres.
    fCX = fMT9CenterX * fPixToMMScale;
    fCY = fMT9CenterY * fPixToMMScale;
    ResetSettingCaches();  // the settings' defaults are in their rows (OrlixUsbQVSettings.cpp)
}

// Members are released before the base's DoneFields runs. fFifo becomes null here, which is why
// ResetStreamState checks it.
void TOrlixUsbQVSensor::DoneFields() {
    fXCheb.reset();
    fYCheb.reset();
    fAngleCheb.reset();
    ReleaseExtraData();
    fExtraData.reset();
    fExtraDataCapacity = 0;
    fFrameBuffer.reset();
    fPicture.SetSize(0, 0);
    fFifo.reset();
    TCommonOrlixUsbDevice::DoneFields();
}

void TOrlixUsbQVSensor::SetupProtocol() {
    TCommonOrlixUsbDevice::SetupProtocol();
    // 11, 16 and 17 share one handler; any other major version, including 0, falls back to
    // ProceedPacketNone.
    switch (fProtocolVersionMajor) {
        case 1: ProceedPacket = &TOrlixUsbQVSensor::ProceedPacketV1; break;
        case 2: ProceedPacket = &TOrlixUsbQVSensor::ProceedPacketV2; break;
        case 10: ProceedPacket = &TOrlixUsbQVSensor::ProceedPacketV10; break;
        case 11:
        case 16:
        case 17: ProceedPacket = &TOrlixUsbQVSensor::ProceedPacketV11; break;
        case 18: ProceedPacket = &TOrlixUsbQVSensor::ProceedPacketV18; break;
        default: ProceedPacket = &TOrlixUsbQVSensor::ProceedPacketNone; break;
    }
}

// Sets a version without asking the device and applies it at once, as GetProtocolVersion does
// after a read.
void TOrlixUsbQVSensor::AssumeProtocolVersion(uint16_t Major, uint16_t Minor) {
    fProtocolVersionMajor = Major;
    fProtocolVersionMinor = Minor;
    SetupProtocol();
}

void TOrlixUsbQVSensor::WorkingDistance(double value) {
    fWorkingDistance = value;
    // For example, at 50000 mm with a lens distance of 25, the scale is 50000 × 0.006 / 25 = 12.
    fPixToMMScale = value * kPixelPitch / fLensDistance;
}

// A frame or picture left half assembled before a Close must never be joined to the new stream, so
// the assembly starts afresh before the reader of the new connection runs. An Open of a device that is
// open already changes nothing, so its stream is left alone.
bool TOrlixUsbQVSensor::Open() {
    QV_ASSERT_DEVICE_THREAD();
    if (!Opened()) ResetStreamState();
    // fOpenReadsFollow is true only while the base Open runs, and it is cleared whether or not
    // that Open succeeded.
    fOpenReadsFollow = true;
    const bool opened = TCommonOrlixUsbDevice::Open();
    fOpenReadsFollow = false;
    // Settings are read only for an open that succeeded, was asked for, and was not aborted.
    // EndOpen runs only when the device opened.
    if (opened && fGetInfoAfterOpen && !OpenAborted()) ReadSettingsAfterOpen();
    return opened && EndOpen();
}

void TOrlixUsbQVSensor::ResetStreamState() {
    fDataStage = 0;
    fDataBufferIndex = 0;
    ReleaseExtraData();
    // The FIFO is null after DoneFields, so it is cleared only when present.
    if (fFifo) fFifo->Clear();
}

uint8_t TOrlixUsbQVSensor::RowNoiseConst(int32_t Index) const {
    // The array holds bytes, so sizeof gives its element count. Any Index outside it, -1 for
    // instance, yields 0.
    constexpr int32_t count = sizeof fFlashParams.RowNoiseConst;
    return Index >= 0 && Index < count ? fFlashParams.RowNoiseConst[Index] : 0;
}

}  // namespace qv
