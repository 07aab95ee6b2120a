// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Records of the QV sensor: the packet record filled from every start payload, the aiming point, and the
/// parameter and flash records that travel in control requests.
///
/// Layout. Every record has natural alignment, so a reference to any field is an ordinary aligned
/// reference (packed members would make each such reference undefined behaviour). Wire records are read
/// and written field by field, little-endian (ReadFrom/WriteTo over kWireSize bytes), never by copying the
/// struct; static_asserts pin their fields to the wire offsets. Only TQV01FlashParams differs from its
/// wire form in size: two bytes of tail padding in memory.
///
/// Thread contract: thread-bound (plain values, no lock).

#include <cstddef>
#include <cstdint>
#include <functional>

#include "qvsensor/core/Bitmap.h"
#include "qvsensor/core/Component.h"

namespace qv {

/// Header record of the current packet, one per sensor, lent to the packet, image and point events.
/// Fields in the order the sensor line has always declared them; it never travels as a block.
struct TQVDataPacket_V1 {
    uint8_t bPacketId;
    uint32_t dwPacketSize;  ///< declared total; for id 6 completed to the full-frame size
    uint16_t wStartX;
    uint16_t wStartY;
    uint16_t wBitmapX;
    uint16_t wBitmapY;
    uint16_t wImageWidth;
    uint16_t wImageHeight;
    uint16_t wAverageBlack;
    float X;  ///< target column on the image chip, pixels
    float Y;  ///< target row on the image chip, pixels
    double Scale;  ///< millimetres per chip pixel when the packet was handled
    uint16_t wShutterWidth;
    uint16_t wPacketIndex;
    uint32_t dwTimer;
    uint16_t wAxisX;  ///< accelerometer, raw; 2048 at zero acceleration
    uint16_t wAxisY;
    uint16_t wAxisZ;
    uint32_t dwAccValue;
    uint16_t wAnalogGain;
    uint8_t bImageFound;  ///< bit 0: target found; bits 2-4 with bit 0: restart the smoothing
    uint8_t bRowBin;
    uint32_t dwShockPhase;  ///< shock phase when bPiezoState is 4; otherwise 0 once handled
    uint32_t dwShockValue;
    uint16_t wShockEdgeValue;
    uint16_t wShockEdgeStart;
    uint32_t dwShockPreSum;
    uint8_t bPiezoState;
    float fTemperature;  ///< degrees; the last temperature the sensor reported
    const uint8_t* pExtraData;  ///< the assembled picture bytes while the image path runs, else null
    uint32_t dwExtraDataSize;  ///< bytes of pExtraData that arrived, while the image path runs, else 0
    uint8_t bVref;
};
using PQVDataPacket = TQVDataPacket_V1*;

/// Clock parameters for row binning 1, 2 and 4 (request 0xB5), 6 bytes on the wire.
struct TQVCLKParameters {
    uint16_t wCLKParametersBin1;
    uint16_t wCLKParametersBin2;
    uint16_t wCLKParametersBin4;

    static constexpr size_t kWireSize = 6;
    static TQVCLKParameters ReadFrom(const uint8_t* p);
    void WriteTo(uint8_t* p) const;
};
using PQVCLKParameters = TQVCLKParameters*;
static_assert(sizeof(TQVCLKParameters) == TQVCLKParameters::kWireSize);
static_assert(offsetof(TQVCLKParameters, wCLKParametersBin2) == 2);
static_assert(offsetof(TQVCLKParameters, wCLKParametersBin4) == 4);

/// Piezo shot-detection parameters (request 0xBB), 6 bytes on the wire.
struct TQVPiesoParameters {
    uint16_t wMinPiesoLevel;
    uint16_t wMinPiesoDelta0;
    uint16_t wPiesoEdgeDetectionSamples;

    static constexpr size_t kWireSize = 6;
    static TQVPiesoParameters ReadFrom(const uint8_t* p);
    void WriteTo(uint8_t* p) const;
};
using PQVPiesoParameters = TQVPiesoParameters*;
static_assert(sizeof(TQVPiesoParameters) == TQVPiesoParameters::kWireSize);
static_assert(offsetof(TQVPiesoParameters, wMinPiesoDelta0) == 2);
static_assert(offsetof(TQVPiesoParameters, wPiesoEdgeDetectionSamples) == 4);

/// Row-noise constants of the flash record.
using TRowNoiseConstArray = uint8_t[8];

/// The optics record kept in the sensor's flash (requests 0xA3/0xA4), 26 bytes on the wire. Older
/// firmware holds only a leading part of it.
struct TQV01FlashParams {
    /// dwCalibratedDistance of a sensor that was never calibrated.
    static constexpr uint32_t kNeverCalibrated = 0xFFFFFFFF;
    /// The optical centre assumed before the record is read (Defaults()).
    static constexpr uint16_t kDefaultCentreX = 501;
    static constexpr uint16_t kDefaultCentreY = 240;

    uint32_t dwCalibratedDistance;  ///< millimetres as 16.16 fixed point; kNeverCalibrated: never calibrated
    uint16_t wMT9CenterX;
    uint16_t wMT9CenterY;
    float ScaleK;
    float LensDistance;  ///< millimetres
    TRowNoiseConstArray RowNoiseConst;
    uint16_t Model;

    static constexpr size_t kWireSize = 26;
    /// The record a sensor holds until its own has been read.
    static TQV01FlashParams Defaults();
    static TQV01FlashParams ReadFrom(const uint8_t* p);
    void WriteTo(uint8_t* p) const;
};
using PQV01FlashParams = TQV01FlashParams*;
static_assert(offsetof(TQV01FlashParams, Model) + sizeof(uint16_t) == TQV01FlashParams::kWireSize);
static_assert(offsetof(TQV01FlashParams, wMT9CenterX) == 4);
static_assert(offsetof(TQV01FlashParams, wMT9CenterY) == 6);
static_assert(offsetof(TQV01FlashParams, ScaleK) == 8);
static_assert(offsetof(TQV01FlashParams, LensDistance) == 12);
static_assert(offsetof(TQV01FlashParams, RowNoiseConst) == 16);
static_assert(offsetof(TQV01FlashParams, Model) == 24);

/// The accelerometer calibration block (request 0xD4), 44 bytes on the wire.
struct TQVAccCalibration {
    uint8_t XCal[12];
    uint8_t YCal[12];
    uint8_t ZCal[12];
    int16_t XOffs;
    int16_t YOffs;
    int16_t ZOffs;
    uint16_t wChecksum;  ///< one's complement of the 16-bit sum of the 21 words before it

    static constexpr size_t kWireSize = 44;
    static TQVAccCalibration ReadFrom(const uint8_t* p);
    void WriteTo(uint8_t* p) const;
};
using PQVAccCalibration = TQVAccCalibration*;
static_assert(sizeof(TQVAccCalibration) == TQVAccCalibration::kWireSize);
static_assert(offsetof(TQVAccCalibration, YCal) == 12);
static_assert(offsetof(TQVAccCalibration, ZCal) == 24);
static_assert(offsetof(TQVAccCalibration, XOffs) == 36);
static_assert(offsetof(TQVAccCalibration, YOffs) == 38);
static_assert(offsetof(TQVAccCalibration, ZOffs) == 40);
static_assert(offsetof(TQVAccCalibration, wChecksum) == 42);

/// The firmware's non-maskable-interrupt record (request 0xC1, and the NMI packets), 8 bytes on the wire.
struct TQVSysInfo {
    uint8_t bNMIhappened;
    uint8_t bIndex;
    uint16_t wAddress;
    uint16_t wSysUniv;  ///< also the place of wSysSniv
    uint16_t wSysBerr;

    uint16_t wSysSniv() const { return wSysUniv; }

    static constexpr size_t kWireSize = 8;
    static TQVSysInfo ReadFrom(const uint8_t* p);
    void WriteTo(uint8_t* p) const;
};
static_assert(sizeof(TQVSysInfo) == TQVSysInfo::kWireSize);
static_assert(offsetof(TQVSysInfo, wAddress) == 2);
static_assert(offsetof(TQVSysInfo, wSysUniv) == 4);
static_assert(offsetof(TQVSysInfo, wSysBerr) == 6);

/// One aiming point, made from one packet. An in-memory record (never on a wire).
struct TQueuedPoint_V1 {
    uint32_t dwTick = 0;  ///< milliseconds of the monotonic clock when the point was made
    uint32_t dwCounter = 0;  ///< dwTimer of the packet
    uint32_t dwSampleCounter = 0;  ///< wPacketIndex of the packet
    double x[3] = {};  ///< x[0]: target column in chip pixels, NaN without a target; x[1], x[2] unused (0)
    double y[3] = {};  ///< y[0]: target row, as x
    double sum[3] = {};  ///< unused (0)
    double xmm = 0;  ///< aiming point in millimetres; NaN without a target
    double ymm = 0;
    double amp[8] = {};  ///< unused (0)
    double phase[8] = {};  ///< unused (0)
    double mic = 0;  ///< shock value of the packet
    uint32_t micidx = 0;  ///< shock phase of the packet, or 0
    double angle = 0;  ///< cant angle in radians used for the point; 0 without a target
    double scale = 0;  ///< millimetres per chip pixel
    uint16_t targetindex = 0;
    bool valid = false;  ///< the packet's found flags were not all clear
    double VisibleDistance = 0;  ///< working distance in millimetres
    bool OffScale = false;
    uint32_t OffScaleBits = 0;
    TQVDataPacket_V1* ExtraData = nullptr;  ///< the packet the point was made from (overwritten by the next)
};
using PQueuedPoint = TQueuedPoint_V1*;

/// Events of the QV sensor. Sender is the sensor; records and the bitmap are lent for the call only.
using TQVPacketEvent = std::function<void(TObject* Sender, PQVDataPacket APacket)>;
using TQVImageEvent = std::function<void(TObject* Sender, PQVDataPacket APacket, TBitmap* Bitmap)>;
using TOrlixPointEvent = std::function<void(TObject* Sender, PQueuedPoint P)>;

}  // namespace qv
