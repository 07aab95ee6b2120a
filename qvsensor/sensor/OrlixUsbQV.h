// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// TOrlixUsbQVSensor: the object an application creates for one QV sensor. It keeps a cached copy of the
/// sensor's settings and optics, reassembles the data stream into packets, turns picture packets into grey
/// bitmaps and point packets into smoothed aiming points in millimetres, and fires OnPacket, OnImage and
/// OnNewPoint.
///
/// Data path. DataLent (driver transport) takes the 0x88 frames that lie whole in a read straight from
/// the lent read buffer, and only a frame split between reads through the FIFO, and hands each payload to
/// DoData; the WinUSB transport hands whole payloads to DoData directly. DoData tells start
/// payloads (byte 0 = 0) from continuations (byte 0 = index), lets the handler of the protocol version
/// (ProceedPacket, chosen by SetupProtocol) fill the packet record, and collects the picture bytes of
/// ids 3, 5 and 6 until the declared total has arrived.
///
/// Lifetime. Made with TComponent::Create/Make: InitFields runs once the whole object exists, and
/// Close then DoneFields run while it still exists. Nothing is sent to the device before Open.
///
/// Thread contract: thread-bound and reentrant. Every operation and every event runs on the thread that
/// owns the object (the main thread); event handlers may call any operation of the object. No lock is taken.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "qvsensor/core/Bitmap.h"
#include "qvsensor/sensor/CommonOrlixUsbDevice.h"
#include "qvsensor/sensor/HandlerSlot.h"
#include "qvsensor/sensor/OrlixUsbQVRecords.h"
#include "qvsensor/sensor/OrlixUsbQVSettings.h"
#include "qvsensor/sensor/OrlixUsbQVTemplates.h"
#include "qvsensor/support/Filters.h"

namespace qv {

class TFifo;
class TCheb2;
class TAngleCheb2;

class TOrlixUsbQVSensor;

/// The stored non-maskable-interrupt records of request 0xC2: 32 entries; unused bytes are 0xFF.
inline constexpr size_t kSysInfoEntries = 32;
using TQVSysInfoArray = std::array<TQVSysInfo, kSysInfoEntries>;

/// The checksum an accelerometer calibration block must carry: the one's complement of the 16-bit sum
/// of its 21 leading little-endian words.
uint16_t AccCalibrationChecksum(const TQVAccCalibration& D);

/// Start-payload handler of one protocol generation. Answers false when the payload is too short for
/// the header it reads (the payload is then ignored).
using TProceedPacketFunction = bool (TOrlixUsbQVSensor::*)(const uint8_t* APayload, uint32_t ASize);

/// The shared grey ramp: entry i is (i, i, i, 0).
const TPalette& GreyPalette();

/// An 8-bit grey picture of Width x Height from Data, row after row, top row first. Only the DataSize
/// bytes that exist are read; pixels beyond them are black. Answers null when the picture cannot be made
/// (no memory, or larger than kMaxPictureBytes).
std::unique_ptr<TBitmap> BuildGreyBitmap(const uint8_t* Data, size_t DataSize, uint16_t Width, uint16_t Height);
/// As BuildGreyBitmap, into an existing bitmap (whose storage is reused when the size allows). Answers
/// false, leaving the bitmap empty, when the picture cannot be made.
bool PaintGreyBitmap(TBitmap& Bitmap, const uint8_t* Data, size_t DataSize, uint16_t Width, uint16_t Height);

/// The unfiltered cant angle of a packet from its accelerometer axes, in (-pi, pi].
double AccelerometerAngle(const TQVDataPacket_V1& P);

class TOrlixUsbQVSensor : public TCommonOrlixUsbDevice {
public:
    /// Capacity of the reassembly FIFO: the driver transport's read size.
    static constexpr int32_t kFifoSize = 10240;
    /// Largest frame (header and payload) the FIFO can hold.
    static constexpr uint32_t kMaxFrameSize = kFifoSize - 1;
    /// The QV sensor's names for the driver stream's event tag (0x88, DRIVER_RECORD_EVENT), which in its
    /// stream is the marker in front of every frame, and for the record header's size.
    static constexpr uint8_t kFrameMarker = DRIVER_RECORD_EVENT;
    static constexpr uint32_t kFrameHeaderSize = DRIVER_RECORD_HEADER_SIZE;
    /// Pictures above this many pixels are not built (no real sensor sends them).
    static constexpr size_t kMaxPictureBytes = size_t{1} << 24;

    TOrlixUsbQVSensor(TCreateKey key, TComponent* AOwner, std::string APath);
    ~TOrlixUsbQVSensor() override;

    // Slots of TUsbDevice and TCommonOrlixUsbDevice.
    void DataReceived(TDataBlock Buffer, int32_t Size) override;
    void DataLent(std::span<const uint8_t> Data) override;
    void InitFields() override;
    void DoneFields() override;
    void DoData(const uint8_t* ABuffer, uint32_t ASize) override;
    void SetupProtocol() override;
    bool GetSerialNum(PSerialNum Serial) override;
    bool GetVersion(uint16_t& HW, uint16_t& SF) override;
    bool GetProtocolVersion(PProtocolVersion AVersion) override;
    std::string DeveloperName() override;
    TOrlixUsbTransceiver UsbTransceiver() override { return ORLIX_USB_MSP430X5XX; }

    /// Stores a protocol version as if the sensor had reported it and chooses the packet handler (for
    /// recorded streams and for sensors whose version the application reads itself).
    void AssumeProtocolVersion(uint16_t Major, uint16_t Minor = 0);
    /// Takes a flash record as if it had been read from the sensor (for recorded streams, which carry
    /// the record of the sensor that made them). Sends nothing; like a read, it changes neither the
    /// working distance nor the aiming centre.
    void AssumeFlashParams(const TQV01FlashParams& FP) { ApplyFlashParams(FP); }

    /// Opens the device, reads its identity and then every setting into the cache (when GetInfoAfterOpen
    /// is set). Answers the result of opening; failed reads leave their cached values as they were.
    bool Open() override;
    bool NeedToRecoverOptionsAfterUpdate() override;

    // Stream commands (OrlixUsbQVParams.cpp).
    bool Start();
    bool Stop();
    /// Firmware 31 and later: the sensor returns to its factory settings, the cache to the defaults.
    bool ResetToDefaults();

    // Settings by the table of OrlixUsbQVSettings.h (OrlixUsbQVSettings.cpp). ReadSetting and
    // WriteSetting do exactly what the named getter and setter of the row do, and record the state.
    /// Reads a setting from the sensor; on success the cache follows and value holds it.
    bool ReadSetting(const TQVSetting& setting, TQVSettingValue& value);
    /// Writes a setting (value.size() must be its Count); on success the cache follows.
    bool WriteSetting(const TQVSetting& setting, const TQVSettingValue& value);
    /// The cached value; empty for a setting the library does not cache.
    TQVSettingValue CachedSetting(const TQVSetting& setting) const;
    /// What the cached value stands for: Unknown until a read, a write or the stream tells (again after
    /// each Open that reads the settings, and after ResetToDefaults).
    TQVSettingState SettingState(const TQVSetting& setting) const;
    /// Whether this sensor's firmware and hardware take a read / a write (false: nothing would be sent).
    bool SettingReadable(const TQVSetting& setting) const;
    bool SettingWritable(const TQVSetting& setting) const;

    // Settings (OrlixUsbQVParams.cpp). A setter caches its value only when the device accepted it
    // (SetBlackLevel caches it in any case); a getter with a null pointer only refreshes the cache.
    bool SetShutterWidth(uint16_t AWidth);
    bool GetShutterWidth(uint16_t& w);
    bool SetDataMode(uint8_t AMode);
    bool GetDataMode(uint8_t* AMode);
    bool SetAnalogGain(uint16_t Value);
    bool GetAnalogGain(uint16_t* Value);
    bool SetAutoAdjustShutter(uint8_t Value);
    bool GetAutoAdjustShutter(uint8_t* Value);
    bool SetMT9VrefADC(uint8_t v);
    bool GetMT9VrefADC(uint8_t* v);
    bool SetAdjustShutterIfTargetLost(bool v);
    bool GetAdjustShutterIfTargetLost(bool* v);
    bool SetAdjustShutter(bool Value);
    bool GetAdjustShutter(bool* v);
    bool SetRegister(uint8_t Index, uint16_t Value);
    bool SetMicLevel(uint16_t wMicLevel, uint16_t wMicEdgeLevel);
    bool ReadMicParams();
    bool SetTimerValue(uint16_t v);
    bool GetTimerValue(uint16_t* w);
    bool SetFollowZoneRadius(uint16_t r);
    bool GetFollowZoneRadius(uint16_t* r);
    bool SetCLKParameters(const TQVCLKParameters* p);
    bool GetCLKParameters(TQVCLKParameters* p);
    bool SetPiesoParameters(const TQVPiesoParameters* pp);
    bool GetPiesoParameters(TQVPiesoParameters* pp);
    bool Readjust();
    bool ResetCounter();
    bool GetWorkingParameter(uint16_t idx, uint16_t& value);
    bool SetWorkingParameter(uint16_t idx, uint16_t value);
    bool SetBlackLevel(uint8_t bl);
    bool GetBlackLevel(uint8_t* bl);
    bool SetWhiteLevel(uint8_t wl);
    bool GetWhiteLevel(uint8_t* wl);
    bool SetRowBin(uint8_t rowbin);
    bool GetRowBin(uint8_t* rowbin);
    bool SetUseRowMasks(uint8_t v);
    bool GetUseRowMasks(uint8_t* v);
    bool SetAutoAdjustAnalogGain(uint8_t v);
    bool GetAutoAdjustAnalogGain(uint8_t* v);
    bool SetPrintTemplate(bool Value);
    bool GetPrintTemplate(bool* v);
    bool SetMinShutterToGain(uint16_t v);
    bool GetMinShutterToGain(uint16_t* v);
    bool SetMaxShutterToGain(uint16_t v);
    bool GetMaxShutterToGain(uint16_t* v);
    bool SetFrameSize(uint16_t v);
    bool SetFrameWidth(uint16_t v);
    bool GetFrameWidth(uint16_t* v);
    bool SetFrameHeight(uint16_t v);
    bool GetFrameHeight(uint16_t* v);
    bool SetShockDetectionMode(uint8_t v);
    bool GetShockDetectionMode(uint8_t* v);
    bool SetAccShockEdgeLevel(uint16_t v);
    bool GetAccShockEdgeLevel(uint16_t* v);
    bool SetFollowInAdjust(uint8_t v);
    bool GetFollowInAdjust(uint8_t* b);
    bool SetBiathlonTargetsDistancePix(uint16_t w);
    bool GetBiathlonTargetsDistancePix(uint16_t* w);
    bool SetTimerADivider(uint16_t value);
    bool GetTimerADivider(uint16_t& v);
    /// Below firmware 29 the rate travels as a timer value (1000000 / rate, rounded, minus 1); a rate of 0
    /// or one whose timer value does not fit 16 bits is refused without a request.
    bool SetFPS(uint16_t value);
    bool GetFPS(uint16_t* v);
    bool SetEnableRowBinSwitchingInMainMode(bool v);
    bool GetEnableRowBinSwitchingInMainMode();
    bool SetEnableRowBinSwitchingInAdjustMode(bool v);
    bool GetEnableRowBinSwitchingInAdjustMode();
    uint16_t MaxFrameSize() const;
    uint16_t MinFrameSize() const;

    // Modes and the aiming centre (OrlixUsbQVParams.cpp).
    bool SetMainMode(uint16_t X0, uint16_t Y0);
    bool SetAdjustMode();
    bool SetAdjustBiathlonMode();
    bool SetModeEx(uint8_t AMode, uint8_t ARowBin, uint16_t AX0, uint16_t AY0, uint16_t AFrameSize, uint8_t AltRowBin);
    bool SetCenterXY0(uint16_t X0, uint16_t Y0);

    // Diagnostics (OrlixUsbQVParams.cpp).
    bool GetSysInfo(TQVSysInfo& SysInfo);
    /// Entries not filled from the answer (and bytes of an entry beyond its record) stay 0xFF.
    bool GetFlashSysInfo(TQVSysInfoArray& SysInfo);
    bool EraseFlashSysInfo();
    bool GetBottomOfStack(uint16_t& w);
    bool SetDebug(uint8_t bDebugging);
    bool GetSysRstIv(uint16_t& w);

    // Flash record and accelerometer calibration (OrlixUsbQVFlash.cpp).
    bool GetCalibratedDistance(uint32_t& ADistance);
    bool SetCalibratedDistance(uint32_t ADistance);
    bool IsDistanceCalibrated() const;
    bool GetFlashParamsSize(uint16_t& ASize);
    bool ReadFlashParams(TQV01FlashParams* FP);
    bool WriteFlashParams(TQV01FlashParams& FP);
    bool ReadAccCalibrationData(TQVAccCalibration* D);
    bool WriteAccCalibrationData(const TQVAccCalibration* D);
    bool GetUseAccCalibration(uint8_t* b);
    bool SetUseAccCalibration(uint8_t b);
    /// Length of the flash record this hardware and firmware hold.
    uint16_t ExpectedFlashParamsSize() const;

    // Aiming points.
    double CalculateAngle(PQVDataPacket P);
    int32_t SensorPosition(PQVDataPacket P) const;
    double PixelToMM(double Pixel) const { return Pixel * fPixToMMScale; }
    double MMToPixel(double MM) const;
    void SetCenter(double x, double y);
    void DoCorrection(double dx, double dy, double angle);
    void FixAngle(double a);
    void ResetFilters();

    // Properties.
    bool SkipFrames() const { return fSkipFrames; }
    void SkipFrames(bool value) { fSkipFrames = value; }
    const TOrlixPointEvent& OnNewPoint() const { return fOnNewPoint.Get(); }
    void OnNewPoint(TOrlixPointEvent value) { fOnNewPoint.Set(std::move(value)); }
    bool StorePoints() const { return fStorePoints; }
    void StorePoints(bool value) { fStorePoints = value; }
    bool Started() const { return fStarted; }
    const TQVPacketEvent& OnPacket() const { return fOnPacket.Get(); }
    void OnPacket(TQVPacketEvent value) { fOnPacket.Set(std::move(value)); }
    uint32_t CalibratedDistance() const { return fCalibratedDistance; }
    double WorkingDistance() const { return fWorkingDistance; }
    /// Sets the distance to the target (millimetres) and recomputes the millimetres per pixel.
    void WorkingDistance(double value);
    const TQVImageEvent& OnImage() const { return fOnImage.Get(); }
    void OnImage(TQVImageEvent value) { fOnImage.Set(std::move(value)); }
    uint16_t MT9CenterX() const { return fMT9CenterX; }
    uint16_t MT9CenterY() const { return fMT9CenterY; }
    float ScaleK() const { return fScaleK; }
    uint16_t StartX() const { return fStartX; }
    uint16_t StartY() const { return fStartY; }
    int32_t MatrixWidth() const { return fMatrixWidth; }
    int32_t MatrixHeight() const { return fMatrixHeight; }
    uint16_t FollowZoneRadius() const { return fFollowZoneRadius; }
    uint16_t TimerValue() const { return fTimerValue; }
    uint16_t AnalogGain() const { return fAnalogGain; }
    bool AdjustShutterIfTargetLost() const { return fAdjustShutterIfTargetLost; }
    float LensDistance() const { return fLensDistance; }
    uint8_t AutoAdjustShutter() const { return fAutoAdjustShutter; }
    uint8_t DataMode() const { return fDataMode; }
    bool AdjustShutter() const { return fAdjustShutter; }
    const TQVCLKParameters& CLKParameters() const { return fCLKParameters; }
    const TQV01FlashParams& FlashParams() const { return fFlashParams; }
    /// Whether FlashParams came from the sensor (read or written; or from a recording by
    /// AssumeFlashParams); false while the default record stands in.
    bool FlashParamsKnown() const { return fFlashParamsKnown; }
    const TQVPiesoParameters& PiesoParameters() const { return fPiesoParameters; }
    double CenterX() const { return fCX; }
    double CenterY() const { return fCY; }
    bool EnableXYFilter() const { return fUseXYFilter; }
    void EnableXYFilter(bool value) { fUseXYFilter = value; }
    bool EnableAngleFilter() const { return fUseAngleFilter; }
    void EnableAngleFilter(bool value) { fUseAngleFilter = value; }
    uint8_t AutoAdjustAnalogGain() const { return fAutoAdjustAnalogGain; }
    uint8_t UseRowMasks() const { return fUseRowMasks; }
    uint16_t MinShutterToGain() const { return fMinShutterToGain; }
    uint16_t MaxShutterToGain() const { return fMaxShutterToGain; }
    bool FixedAngle() const { return fFixedAngle; }
    void FixedAngle(bool value) { fFixedAngle = value; }
    uint16_t MicLevel() const { return fMicLevel; }
    uint16_t MicEdgeLevel() const { return fMicEdgeLevel; }
    uint16_t FrameWidth() const { return fFrameWidth; }
    uint16_t FrameHeight() const { return fFrameHeight; }
    uint16_t FrameSize() const { return fFrameWidth; }
    uint8_t ShockDetectionMode() const { return fShockDetectionMode; }
    uint16_t AccShockEdgeLevel() const { return fAccShockEdgeLevel; }
    uint8_t Mode() const { return fMode; }
    uint8_t BlackLevel() const { return fBlackLevel; }
    uint8_t WhiteLevel() const { return fWhiteLevel; }
    uint8_t RowBin() const { return fRowBin; }
    uint8_t FollowInAdjust() const { return fFollowInAdjust; }
    int32_t X0() const { return fX0; }
    int32_t Y0() const { return fY0; }
    float Temperature() const { return fTemperature; }
    const TQueuedPoint_V1& LastQP() const { return fLastQP; }
    double PixelSize() const { return fPixelSize; }
    uint16_t ShutterWidth() const { return fShutterWidth; }
    bool IsAccelerometerCalibrated() const { return fAccCalibrationOk; }
    bool UseAccCalibration() const { return fUseAccCalibration; }
    uint16_t FPS() const { return fFPS; }
    uint8_t MT9VrefADC() const { return fMT9VrefADC; }
    /// Byte Index of the flash record's row-noise constants; 0 for an index outside 0 to 7.
    uint8_t RowNoiseConst(int32_t Index) const;
    bool PrintTemplate() const { return fPrintTemplate; }
    uint16_t BiathlonTargetsDistancePix() const { return fBiathlonTargetsDistancePix; }
    bool EnableRowBinSwitchingInMainMode() const { return fEnableRowBinSwitchingInMainMode; }
    bool EnableRowBinSwitchingInAdjustMode() const { return fEnableRowBinSwitchingInAdjustMode; }
    const TQVAccCalibration& AccCalibration() const { return fAccCalibration; }

    // Stream state, for diagnostics and tests.
    uint8_t DataStage() const { return fDataStage; }
    uint32_t CurrentDataSize() const { return fCurrentDataSize; }
    uint32_t ExtraDataSize() const { return fExtraDataSize; }
    const TQVDataPacket_V1& Packet() const { return fPacket; }

    // Target templates (OrlixUsbQVTemplates.cpp). A template command loads a template into the sensor's
    // slots: slot 0 (with the row binning in effect) below firmware 31, slots 1, 2 and 4 (one per
    // row-binning factor) from 31 on. Loading a slot is 0xB1 (open), 0xB2 per chunk of at most 21
    // points, 0xB3 (close). A command answers true when every request it sent succeeded; the first
    // failure ends it, slots loaded before stay loaded and the working distance is kept.

    /// Builds with this sensor's lens distance (see qv::BuildRoundTargetTemplate). Sends nothing.
    void BuildRoundTargetTemplate(TQVTemplate& T, uint8_t ARowBin, double BlackSize, double Distance,
                                  double BlackFactor, double WhiteFactor) const;
    /// Builds with this sensor's lens distance (see qv::BuildArcheryTemplate). Sends nothing.
    void BuildArcheryTemplate(TQVTemplate& T, uint8_t ARowBin, double TargetSize, double Distance) const;
    /// Builds and loads into every slot of the firmware, then sets WorkingDistance to Distance * 1000.
    /// Sizes in millimetres, Distance in metres. False, sending nothing and keeping the working distance,
    /// when the geometry is not usable (lens distance or Distance not finite and above 0, row binning 0).
    bool SetRoundTargetTemplate(double BlackSize, double Distance, double BlackFactor, double WhiteFactor);
    bool SetArcheryTemplate(double TargetSize, double Distance);
    /// Opens slot Index, and unless t is marked not valid (then the slot stays open and empty, and the
    /// answer is true) loads its points and closes it. A record of more than 64 points is refused
    /// before anything is sent.
    bool SetTemplate(uint8_t Index, const TQVTemplate& t);
    /// Request 0xB1. Firmware 7 cannot take it: false without a request.
    bool InitCustomTemplate(uint8_t Index, bool Rotate);
    /// Requests 0xB2, one per chunk of at most 21 points. False without a request for no points or more
    /// than 64.
    bool LoadCustomTemplate(uint8_t Index, const TQVTemplate& t);
    /// Request 0xB3.
    bool FinalizeCustomTemplate(uint8_t Index);
    /// Loads the templates of a numbered shooting event (1-3, 5-10); any other number answers false and
    /// sends nothing.
    bool SetShootingEvent(uint8_t Event);
    /// See qv::CalculateTemplateSize. Sends nothing.
    static void CalculateTemplateSize(TQVTemplate& t) { qv::CalculateTemplateSize(t); }

    // Model identification (OrlixUsbQVModel.cpp): product texts from the hardware version read at open
    // and the model code of the cached flash record. Pure lookups; nothing is sent.
    std::string ModelDescription() override;
    std::string ModelType() override;
    /// The model code of the cached flash record.
    uint16_t Model() const { return fFlashParams.Model; }
    /// True exactly for the archery edition (model code 2).
    bool IsArchery() const;
    /// The texts for any hardware version and model code (DeveloperName, ModelDescription, ModelType).
    static std::string DeveloperNameOf(uint16_t VersionHW, uint16_t Model);
    static std::string ModelDescriptionOf(uint16_t Model);
    static std::string ModelTypeOf(uint16_t VersionHW, uint16_t Model);

protected:
    /// True when DoData is this class's own, so the stream layer may run it inline and copy picture
    /// bytes in runs. A subclass that overrides DoData must answer false, so that its DoData sees every
    /// payload (the class cannot tell by itself).
    virtual bool KeepsOwnDoData() const;

    std::unique_ptr<TFifo> fFifo;  ///< reassembly of the driver stream; capacity kFifoSize

private:
    /// The defaults step: the cached settings a new or reset sensor starts from. Sends nothing.
    void SetDefaults();
    /// Puts every row's default of the settings table into its cache (part of SetDefaults).
    void ResetSettingCaches();
    /// Forgets any frame or picture half assembled, and what waits in the FIFO.
    void ResetStreamState();
    /// Reads the settings into the cache, in the open sequence's order.
    void ReadSettingsAfterOpen();
    void ApplyFlashParams(const TQV01FlashParams& FP);
    // Transfers of one setting (OrlixUsbQVParams.cpp). The settings with two forms use their dedicated
    // request, or their working parameter on firmware 0xFFFF; Size is the dedicated read's length (1 or 2).
    bool ReadValue(uint8_t bRequest, uint32_t Size, uint16_t& value);
    bool WriteDualSetting(uint8_t bRequest, uint16_t idx, uint16_t value);
    bool ReadDualSetting(uint8_t bRequest, uint32_t Size, uint16_t idx, uint16_t& value);
    // The settings table's rows and what runs them (OrlixUsbQVSettingRows.h, OrlixUsbQVSettings.cpp).
    struct TSettingRow;
    static const TSettingRow kSettingRows[];
    friend const std::vector<TQVSetting>& QVSettings();
    /// Reads row index into the cache (and value when given) and records its state.
    bool RefreshSetting(size_t index, TQVSettingValue* value = nullptr);
    /// Writes the first element of a value through row index; the cache follows its rule.
    bool StoreSetting(size_t index, const TQVSettingValue& value);
    /// Records that the sensor took a value of row index from this process (a mode command also sets
    /// the window, and the row binning and frame of its extended form).
    void NoteSettingWritten(size_t index);
    template <class T>
    bool GetByRow(size_t index, T* destination);

    // Stream framing (OrlixUsbQVStream.cpp).
    bool TakeFrames(const uint8_t* Data, uint32_t Size, bool OwnDoData);
    uint32_t TakeContinuations(const uint8_t* Data, uint32_t Size, uint32_t MaxPayload);
    void HandOn(const uint8_t* Payload, uint32_t Size, bool OwnDoData);
    void PeekFrameHeader(const uint8_t* Data, uint8_t* Header) const;
    void ConsumeQueued(const uint8_t*& Data, uint32_t& Size, uint32_t nCount);
    void StartPayload(const uint8_t* ABuffer, uint32_t ASize);
    void ContinuationPayload(const uint8_t* ABuffer, uint32_t ASize);
    void ExpectExtraData(int64_t ASize);
    void ProceedExtraData();
    void ReleaseExtraData();
    void ProceedStackErrorPacket(const uint8_t* ABuffer, uint32_t ASize);
    void ProceedMT9ErrorPacket(const uint8_t* ABuffer, uint32_t ASize);
    void ProceedNMIInfoPacket(const uint8_t* ABuffer, uint32_t ASize);

    // Pictures (OrlixUsbQVImage.cpp).
    void ProceedImagePacket(PQVDataPacket APacket, const uint8_t* Data, size_t DataSize);

    // Packet formats and points (OrlixUsbQVPoints.cpp).
    bool ProceedPacketNone(const uint8_t* APayload, uint32_t ASize);
    bool ProceedPacketV1(const uint8_t* APayload, uint32_t ASize);
    bool ProceedPacketV2(const uint8_t* APayload, uint32_t ASize);
    bool ProceedPacketV10(const uint8_t* APayload, uint32_t ASize);
    bool ProceedPacketV11(const uint8_t* APayload, uint32_t ASize);
    bool ProceedPacketV18(const uint8_t* APayload, uint32_t ASize);
    void ProceedDataPacket(PQVDataPacket P);
    /// Takes the window and shutter width from a filled header, then runs ProceedDataPacket.
    void AdoptHeader(TQVDataPacket_V1& r);
    void SetCenterPixel(double X, double Y);

    bool fSkipFrames = false;
    THandlerSlot<TOrlixPointEvent> fOnNewPoint;
    bool fStorePoints = true;
    bool fStarted = false;
    uint16_t fShutterWidth = 0;
    uint8_t fDataMode = 0;
    uint16_t fStartX = 0;
    uint16_t fStartY = 0;
    uint16_t fMicLevel = 0;
    uint16_t fMicEdgeLevel = 0;
    uint32_t fCalibratedDistance = 0;
    uint8_t fDataStage = 0;
    uint32_t fCurrentDataSize = 0;
    int32_t fDataBufferIndex = 0;
    TQVDataPacket_V1 fPacket{};
    THandlerSlot<TQVPacketEvent> fOnPacket;
    THandlerSlot<TQVImageEvent> fOnImage;
    std::unique_ptr<uint8_t[]> fExtraData;  ///< fCurrentDataSize bytes while a picture is collected
    uint32_t fExtraDataCapacity = 0;        ///< storage of fExtraData, kept from picture to picture
    uint32_t fExtraDataSize = 0;
    std::unique_ptr<uint8_t[]> fFrameBuffer;  ///< a frame whose start waited in the FIFO, put together
    TBitmap fPicture;  ///< the picture lent to OnImage; its storage is kept from picture to picture
    /// Where the picture bytes are collected: fPicture's own pixels when the declared size is exactly its
    /// rows without padding (the picture is then finished in place), else fExtraData.
    uint8_t* fAssembly = nullptr;
    bool fAssemblyInPicture = false;
    TQV01FlashParams fFlashParams{};
    bool fFlashParamsKnown = false;
    uint16_t fMT9CenterX = 0;
    uint16_t fMT9CenterY = 0;
    uint8_t fBlackLevel = 0;
    uint8_t fWhiteLevel = 0;
    float fScaleK = 0;
    float fLensDistance = 0;
    int32_t fMatrixWidth = 0;
    int32_t fMatrixHeight = 0;
    double fPixToMMScale = 0;
    uint16_t fFollowZoneRadius = 0;
    uint16_t fTimerValue = 0;
    uint8_t fMT9VrefADC = 0;
    uint16_t fAnalogGain = 0;
    uint8_t fAutoAdjustShutter = 0;
    bool fAdjustShutterIfTargetLost = false;
    bool fAdjustShutter = false;
    TQVCLKParameters fCLKParameters{};
    double fWorkingDistance = 0;
    TQVPiesoParameters fPiesoParameters{};
    TProceedPacketFunction ProceedPacket = &TOrlixUsbQVSensor::ProceedPacketNone;
    double fCX = 0;
    double fCY = 0;
    std::unique_ptr<TCheb2> fXCheb;
    std::unique_ptr<TCheb2> fYCheb;
    std::unique_ptr<TAngleCheb2> fAngleCheb;
    bool fUseXYFilter = false;
    bool fUseAngleFilter = false;
    bool fPrintTemplate = false;
    uint8_t fAutoAdjustAnalogGain = 0;
    uint8_t fUseRowMasks = 0;
    uint16_t fMinShutterToGain = 0;
    uint16_t fMaxShutterToGain = 0;
    double fAngle = 0;
    bool fFixedAngle = false;
    /// The unfiltered angle of the last accelerometer axes (X low, Y high) seen, kept because a sensor at
    /// rest reports the same axes packet after packet.
    uint32_t fAngleAxes = 0;
    bool fAngleAxesKnown = false;
    double fAxesAngle = 0;
    TSinCos fTurn;  ///< of the angle the last aiming point was turned by
    /// The temperature of the last temperature field seen, kept: the field changes seldom.
    uint32_t fTemperatureField = 0;
    bool fTemperatureFieldKnown = false;
    uint16_t fFrameWidth = 0;
    uint16_t fFrameHeight = 0;
    uint8_t fShockDetectionMode = 0;
    uint16_t fAccShockEdgeLevel = 0;
    uint8_t fMode = 0;
    int32_t fX0 = 0;
    int32_t fY0 = 0;
    uint8_t fRowBin = 0;
    uint8_t fFollowInAdjust = 0;
    float fTemperature = 0;
    TQueuedPoint_V1 fLastQP{};
    double fPixelSize = 0;
    uint16_t fBiathlonTargetsDistancePix = 0;
    bool fUseAccCalibration = false;
    bool fAccCalibrationOk = false;
    TQVAccCalibration fAccCalibration{};
    uint16_t fFPS = 0;
    bool fEnableRowBinSwitchingInMainMode = false;
    bool fEnableRowBinSwitchingInAdjustMode = false;
    std::vector<TQVSettingState> fSettingStates;  ///< one per row of QVSettings()
};

}  // namespace qv
