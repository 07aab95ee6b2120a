// SPDX-License-Identifier: Apache-2.0
// Point packets of the QV sensor: the start-payload header of each protocol generation, and the aiming
// point in millimetres computed from it.
#include <bit>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <numbers>

#include "qvsensor/core/DebugOutput.h"
#include "qvsensor/sensor/OrlixUsbQV.h"
#include "qvsensor/sensor/OrlixUsbQVWire.h"
#include "qvsensor/support/Filters.h"

namespace qv {
namespace {

using namespace wire;

constexpr double kPi = std::numbers::pi;
constexpr double kPixelPitch = 0.006;
constexpr uint32_t kShockPreSumV2 = 4096;
constexpr uint8_t kPiezoShock = 4;  // dwShockPhase holds a shock phase, not a temperature
// The full-frame picture: its size does not fit the 16-bit total, whose upper part is added here.
constexpr uint16_t kFullFrameWidth = 480;
constexpr uint16_t kFullFrameHeight = 472;
constexpr uint32_t kFullFrameTotalHigh = (uint32_t{kFullFrameWidth} * kFullFrameHeight) & 0xFFFF0000u;
constexpr uint8_t kIdFullFrame = 0x06;
constexpr uint8_t kTargetFound = 0x01;
constexpr uint8_t kRestartSmoothing = 0x04 | 0x08 | 0x10;
constexpr int32_t kAxisZero = 2048;
constexpr int32_t kLevelBand = 192;
constexpr int32_t kAxisHigh = 2560;
constexpr int32_t kAxisLow = 1536;
const double kNoTarget = std::bit_cast<double>(uint64_t{0xFFF8000000000000});

// Milliseconds of the monotonic clock. The coarse clock is enough for a time stamp in milliseconds and
// costs a fraction of the precise one, which matters at one call per packet.
uint32_t TickCount() {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

// Bytes 0 to 7 are the same in every generation.
void ReadCommonHeader(const uint8_t* p, double scale, TQVDataPacket_V1& r) {
    r.bPacketId = p[1];
    r.dwPacketSize = U16(p + 2);
    r.wStartX = U16(p + 4);
    r.wStartY = U16(p + 6);
    r.Scale = scale;
    r.wShockEdgeStart = 0;
}

// How a header field is stored: its width and signedness on the wire.
enum class TWire : uint8_t { None, U8, U16, S16, U32 };

// One field of a point-packet header: where it lies and how it is stored. None: the generation has
// no such field.
struct TField {
    TWire Wire = TWire::None;
    uint8_t Offset = 0;
};
constexpr TField AtU8(uint8_t offset) { return {TWire::U8, offset}; }
constexpr TField AtU16(uint8_t offset) { return {TWire::U16, offset}; }
constexpr TField AtS16(uint8_t offset) { return {TWire::S16, offset}; }
constexpr TField AtU32(uint8_t offset) { return {TWire::U32, offset}; }

// The start-payload header of one protocol generation. Bytes 0 to 7 are the same in every generation
// (ReadCommonHeader); the rest differ only in where each field lies and how wide it is.
struct TPacketLayout {
    uint32_t HeaderSize;  // a shorter payload is ignored
    TField BitmapX, BitmapY, ImageWidth, ImageHeight, RowBin, ImageFound, AverageBlack;
    uint8_t X, Y;  // float
    TField ShutterWidth, PacketIndex, Timer;
    TField ShockValue;  // also the shock edge value
    TField ShockPhase;  // a shock phase, or the temperature in tenths of a degree
    TField ShockPreSum;
    uint32_t FixedShockPreSum;  // when the generation has no pre-sum field
    TField AxisX, AxisY, AxisZ, AccValue, AnalogGain;
    TField PiezoState;
    bool PiezoFromShockPhase;  // no state field: a non-zero phase field means a shock
    TField Vref;               // none: the converter's Vref the sensor last reported
};

constexpr TPacketLayout kLayoutV1{
    .HeaderSize = 50, .BitmapX = AtU16(8), .BitmapY = AtU16(10), .ImageWidth = AtU16(12), .ImageHeight = AtU16(12),
    .RowBin = AtU8(49), .ImageFound = AtU8(48), .AverageBlack = AtU16(14), .X = 16, .Y = 20,
    .ShutterWidth = AtU16(24), .PacketIndex = AtU16(26), .Timer = AtU32(28), .ShockValue = AtU16(32),
    .ShockPhase = AtS16(34), .ShockPreSum = {}, .FixedShockPreSum = 0, .AxisX = AtU16(40), .AxisY = AtU16(42),
    .AxisZ = AtU16(44), .AccValue = AtU16(32), .AnalogGain = AtU16(46), .PiezoState = {},
    .PiezoFromShockPhase = false, .Vref = {}};
constexpr TPacketLayout kLayoutV2{
    .HeaderSize = 49, .BitmapX = AtU8(8), .BitmapY = AtU8(9), .ImageWidth = AtU8(10), .ImageHeight = AtU8(10),
    .RowBin = AtU8(11), .ImageFound = AtU8(48), .AverageBlack = AtU16(12), .X = 14, .Y = 18,
    .ShutterWidth = AtU16(22), .PacketIndex = AtU16(24), .Timer = AtU32(26), .ShockValue = AtU16(34),
    .ShockPhase = AtU32(30), .ShockPreSum = {}, .FixedShockPreSum = kShockPreSumV2, .AxisX = AtU16(36),
    .AxisY = AtU16(38), .AxisZ = AtU16(40), .AccValue = AtU32(42), .AnalogGain = AtU16(46), .PiezoState = {},
    .PiezoFromShockPhase = true, .Vref = {}};
constexpr TPacketLayout kLayoutV10{
    .HeaderSize = 54, .BitmapX = AtU8(8), .BitmapY = AtU8(9), .ImageWidth = AtU8(10), .ImageHeight = AtU8(10),
    .RowBin = AtU8(11), .ImageFound = AtU8(52), .AverageBlack = AtU16(12), .X = 14, .Y = 18,
    .ShutterWidth = AtU16(22), .PacketIndex = AtU16(24), .Timer = AtU32(26), .ShockValue = AtU16(30),
    .ShockPhase = AtU32(32), .ShockPreSum = AtU32(36), .FixedShockPreSum = 0, .AxisX = AtU16(40),
    .AxisY = AtU16(42), .AxisZ = AtU16(44), .AccValue = AtU32(46), .AnalogGain = AtU16(50),
    .PiezoState = AtU8(53), .PiezoFromShockPhase = false, .Vref = {}};
// Generations 11 to 18 share one layout; 18 adds the converter's Vref.
constexpr TPacketLayout kLayoutV11{
    .HeaderSize = 54, .BitmapX = AtU8(8), .BitmapY = AtU8(9), .ImageWidth = AtU8(10), .ImageHeight = AtU8(11),
    .RowBin = AtU8(12), .ImageFound = AtU8(13), .AverageBlack = AtU16(14), .X = 16, .Y = 20,
    .ShutterWidth = AtU16(24), .PacketIndex = AtU16(26), .Timer = AtU32(28), .ShockValue = AtU16(32),
    .ShockPhase = AtU32(34), .ShockPreSum = AtU32(38), .FixedShockPreSum = 0, .AxisX = AtU16(42),
    .AxisY = AtU16(44), .AxisZ = AtU16(46), .AccValue = AtU32(48), .AnalogGain = AtU8(52),
    .PiezoState = AtU8(53), .PiezoFromShockPhase = false, .Vref = {}};
constexpr TPacketLayout kLayoutV18 = [] {
    TPacketLayout layout = kLayoutV11;
    layout.HeaderSize = 55;
    layout.Vref = AtU8(54);
    return layout;
}();

// A field's value widened to 32 bits (a signed 16-bit field sign-extended), or 0 when it is absent. The
// field is a constant of the layout, so each read is a plain load.
template <TField F>
uint32_t Get(const uint8_t* p) {
    const uint8_t* at = p + F.Offset;
    if constexpr (F.Wire == TWire::U8) return *at;
    if constexpr (F.Wire == TWire::U16) return U16(at);
    if constexpr (F.Wire == TWire::S16) return static_cast<uint32_t>(int32_t{S16(at)});
    if constexpr (F.Wire == TWire::U32) return U32(at);
    return 0;
}

// Fills r from a start payload of the layout's generation; false (r untouched) when it is too short.
template <const TPacketLayout& L>
bool ReadHeader(const uint8_t* p, uint32_t size, double scale, uint8_t vref, TQVDataPacket_V1& r) {
    if (size < L.HeaderSize) return false;
    ReadCommonHeader(p, scale, r);
    r.wBitmapX = static_cast<uint16_t>(Get<L.BitmapX>(p));
    r.wBitmapY = static_cast<uint16_t>(Get<L.BitmapY>(p));
    r.wImageWidth = static_cast<uint16_t>(Get<L.ImageWidth>(p));
    r.wImageHeight = static_cast<uint16_t>(Get<L.ImageHeight>(p));
    r.bRowBin = static_cast<uint8_t>(Get<L.RowBin>(p));
    r.bImageFound = static_cast<uint8_t>(Get<L.ImageFound>(p));
    r.wAverageBlack = static_cast<uint16_t>(Get<L.AverageBlack>(p));
    r.X = F32(p + L.X);
    r.Y = F32(p + L.Y);
    r.wShutterWidth = static_cast<uint16_t>(Get<L.ShutterWidth>(p));
    r.wPacketIndex = static_cast<uint16_t>(Get<L.PacketIndex>(p));
    r.dwTimer = Get<L.Timer>(p);
    r.dwShockValue = Get<L.ShockValue>(p);
    r.wShockEdgeValue = static_cast<uint16_t>(Get<L.ShockValue>(p));
    r.dwShockPhase = Get<L.ShockPhase>(p);
    if constexpr (L.ShockPreSum.Wire != TWire::None)
        r.dwShockPreSum = Get<L.ShockPreSum>(p);
    else
        r.dwShockPreSum = L.FixedShockPreSum;
    r.wAxisX = static_cast<uint16_t>(Get<L.AxisX>(p));
    r.wAxisY = static_cast<uint16_t>(Get<L.AxisY>(p));
    r.wAxisZ = static_cast<uint16_t>(Get<L.AxisZ>(p));
    r.dwAccValue = Get<L.AccValue>(p);
    r.wAnalogGain = static_cast<uint16_t>(Get<L.AnalogGain>(p));
    if constexpr (L.PiezoFromShockPhase)
        r.bPiezoState = r.dwShockPhase != 0 ? kPiezoShock : 0;
    else
        r.bPiezoState = static_cast<uint8_t>(Get<L.PiezoState>(p));
    if constexpr (L.Vref.Wire != TWire::None)
        r.bVref = static_cast<uint8_t>(Get<L.Vref>(p));
    else
        r.bVref = vref;
    return true;
}

}  // namespace

// A handler answers false for a payload shorter than its header: the packet is then ignored.
bool TOrlixUsbQVSensor::ProceedPacketNone(const uint8_t*, uint32_t) { return true; }

// Every packet format ends alike: the sensor's window and shutter width follow the header, then the
// common packet step runs.
void TOrlixUsbQVSensor::AdoptHeader(TQVDataPacket_V1& r) {
    fStartX = r.wStartX;
    fStartY = r.wStartY;
    fShutterWidth = r.wShutterWidth;
    ProceedDataPacket(&r);
}

bool TOrlixUsbQVSensor::ProceedPacketV1(const uint8_t* p, uint32_t ASize) {
    if (!ReadHeader<kLayoutV1>(p, ASize, fPixToMMScale, fMT9VrefADC, fPacket)) return false;
    AdoptHeader(fPacket);
    return true;
}

bool TOrlixUsbQVSensor::ProceedPacketV2(const uint8_t* p, uint32_t ASize) {
    if (!ReadHeader<kLayoutV2>(p, ASize, fPixToMMScale, fMT9VrefADC, fPacket)) return false;
    AdoptHeader(fPacket);
    return true;
}

bool TOrlixUsbQVSensor::ProceedPacketV10(const uint8_t* p, uint32_t ASize) {
    if (!ReadHeader<kLayoutV10>(p, ASize, fPixToMMScale, fMT9VrefADC, fPacket)) return false;
    AdoptHeader(fPacket);
    return true;
}

bool TOrlixUsbQVSensor::ProceedPacketV11(const uint8_t* p, uint32_t ASize) {
    if (!ReadHeader<kLayoutV11>(p, ASize, fPixToMMScale, fMT9VrefADC, fPacket)) return false;
    AdoptHeader(fPacket);
    return true;
}

bool TOrlixUsbQVSensor::ProceedPacketV18(const uint8_t* p, uint32_t ASize) {
    if (!ReadHeader<kLayoutV18>(p, ASize, fPixToMMScale, fMT9VrefADC, fPacket)) return false;
    AdoptHeader(fPacket);
    return true;
}

// The common tail of every handler: completes the record, fires OnPacket, and makes the aiming point.
void TOrlixUsbQVSensor::ProceedDataPacket(PQVDataPacket P) {
    fMT9VrefADC = P->bVref;
    fAnalogGain = P->wAnalogGain;
    if (P->bPacketId == kIdFullFrame) {
        P->wImageWidth = kFullFrameWidth;
        P->wImageHeight = kFullFrameHeight;
        P->dwPacketSize = P->dwPacketSize + kFullFrameTotalHigh;
    }
    if (P->bPiezoState != kPiezoShock) {
        // Without a shock the phase field carries the temperature in tenths of a degree.
        if (!fTemperatureFieldKnown || P->dwShockPhase != fTemperatureField) {
            fTemperature = static_cast<float>(static_cast<int32_t>(P->dwShockPhase) / 10.0);
            fTemperatureField = P->dwShockPhase;
            fTemperatureFieldKnown = true;
        }
        P->dwShockPhase = 0;
    }
    P->fTemperature = fTemperature;
    if (fOnPacket) {
        try {
            fOnPacket.Call(this, P);
        } catch (...) {
            // A failing handler does not stop the point.
            LogHandlerException(DevicePath(), "OnPacket");
        }
    }

    // The point is made in place in fLastQP, whose unused fields stay 0 for good; the handler is lent a
    // copy of it.
    TQueuedPoint_V1& Q = fLastQP;
    Q.dwTick = TickCount();
    Q.dwCounter = P->dwTimer;
    Q.dwSampleCounter = P->wPacketIndex;
    Q.mic = P->dwShockValue;
    Q.micidx = P->dwShockPhase;
    Q.targetindex = 1;
    Q.valid = P->bImageFound != 0;
    Q.VisibleDistance = fWorkingDistance;
    Q.OffScale = false;
    Q.OffScaleBits = 0;
    Q.ExtraData = P;
    Q.scale = P->Scale;
    if (P->bImageFound & kTargetFound) {
        if (P->bImageFound & kRestartSmoothing) ResetFilters();
        double a = fAngle;
        if (!fFixedAngle) {
            a = CalculateAngle(P);
            fAngle = a;
        }
        Q.angle = a;
        Q.x[0] = P->X;
        Q.y[0] = P->Y;
        // The horizontal chip axis is mirrored, the vertical one is not.
        const double xScaled = static_cast<double>(P->X) * P->Scale;
        const double yScaled = static_cast<double>(P->Y) * P->Scale;
        const TDoublePoint centred{fCX - xScaled, yScaled - fCY};
        double c = 0;
        double s = 0;
        fTurn.Of(-a, c, s);
        TDoublePoint turned;
        RotatePoint(centred, turned, c, s);
        Q.xmm = turned.x;
        Q.ymm = turned.y;
        if (fUseXYFilter) {
            Q.xmm = fXCheb->Filter(Q.xmm);
            Q.ymm = fYCheb->Filter(Q.ymm);
        }
    } else {
        Q.angle = 0;
        Q.x[0] = Q.y[0] = Q.xmm = Q.ymm = kNoTarget;
        ResetFilters();
    }
    if (fOnNewPoint) {
        TQueuedPoint_V1 lent = Q;
        try {
            fOnNewPoint.Call(this, &lent);
        } catch (...) {
            // A failing handler does not stop the stream.
            LogHandlerException(DevicePath(), "OnNewPoint");
        }
    }
}

double AccelerometerAngle(const TQVDataPacket_V1& P) {
    double a = DirectionAngle(0, 0, kAxisZero - int32_t{P.wAxisY}, kAxisZero - int32_t{P.wAxisX});
    while (a > kPi) a -= 2 * kPi;
    while (a <= -kPi) a += 2 * kPi;
    return a;
}

double TOrlixUsbQVSensor::CalculateAngle(PQVDataPacket P) {
    const uint32_t axes = P->wAxisX | uint32_t{P->wAxisY} << 16;
    if (!fAngleAxesKnown || axes != fAngleAxes) {
        fAxesAngle = AccelerometerAngle(*P);
        fAngleAxes = axes;
        fAngleAxesKnown = true;
    }
    double a = fAxesAngle;
    if (fUseAngleFilter) a = fAngleCheb->Filter(a);
    return a;
}

// Which face of the sensor points down: 1 to 6 when two axes are level and the third is well off zero.
int32_t TOrlixUsbQVSensor::SensorPosition(PQVDataPacket P) const {
    const int32_t x = P->wAxisX;
    const int32_t y = P->wAxisY;
    const int32_t z = P->wAxisZ;
    const auto level = [](int32_t axis) { return std::abs(axis - kAxisZero) < kLevelBand; };
    if (level(x) && level(y) && z >= kAxisHigh) return 1;
    if (level(x) && level(y) && z <= kAxisLow) return 2;
    if (level(x) && level(z) && y >= kAxisHigh) return 3;
    if (level(x) && level(z) && y <= kAxisLow) return 4;
    if (level(y) && level(z) && x >= kAxisHigh) return 5;
    if (level(y) && level(z) && x <= kAxisLow) return 6;
    return 0;
}

double TOrlixUsbQVSensor::MMToPixel(double MM) const { return MM / (fWorkingDistance / fLensDistance * kPixelPitch); }

void TOrlixUsbQVSensor::SetCenter(double x, double y) {
    fCX = x;
    fCY = y;
}

void TOrlixUsbQVSensor::SetCenterPixel(double X, double Y) {
    fCX = X * fPixToMMScale;
    fCY = Y * fPixToMMScale;
}

// Moves the centre so that points made with cant angle `angle` come out shifted by (+dx, +dy).
void TOrlixUsbQVSensor::DoCorrection(double dx, double dy, double angle) {
    TDoublePoint shift;
    RotatePoint(TDoublePoint{-dx, dy}, shift, -angle);
    fCX = fCX - shift.x;
    fCY = fCY - shift.y;
}

void TOrlixUsbQVSensor::FixAngle(double a) {
    fFixedAngle = true;
    fAngle = a;
}

void TOrlixUsbQVSensor::ResetFilters() {
    fXCheb->Reset();
    fYCheb->Reset();
    fAngleCheb->Reset();
}

}  // namespace qv
