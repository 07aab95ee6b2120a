// SPDX-License-Identifier: Apache-2.0
// Point packets of the QV sensor: the start-payload header of each protocol generation, and the aiming
// point in millimetres computed from it.
#include <bit>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <numbers>

#include "qvsensor/sensor/OrlixUsbQV.h"
#include "qvsensor/sensor/OrlixUsbQVWire.h"
#include "qvsensor/support/MyMath.h"

namespace qv {
namespace {

using namespace wire;

constexpr double kPi = std::numbers::pi;
constexpr double kPixelPitch = 0.006;
// Header bytes each generation's handler reads.
constexpr uint32_t kHeaderSizeV1 = 50;
constexpr uint32_t kHeaderSizeV2 = 49;
constexpr uint32_t kHeaderSizeV10 = 54;
constexpr uint32_t kHeaderSizeV11 = 54;
constexpr uint32_t kHeaderSizeV18 = 55;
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

// Generations 11 to 18 share one layout; 18 adds the converter's Vref.
void ReadHeaderV11(const uint8_t* p, TQVDataPacket_V1& r) {
    r.wBitmapX = p[8];
    r.wBitmapY = p[9];
    r.wImageWidth = p[10];
    r.wImageHeight = p[11];
    r.bRowBin = p[12];
    r.bImageFound = p[13];
    r.wAverageBlack = U16(p + 14);
    r.X = F32(p + 16);
    r.Y = F32(p + 20);
    r.wShutterWidth = U16(p + 24);
    r.wPacketIndex = U16(p + 26);
    r.dwTimer = U32(p + 28);
    r.dwShockValue = U16(p + 32);
    r.wShockEdgeValue = U16(p + 32);
    r.dwShockPhase = U32(p + 34);
    r.dwShockPreSum = U32(p + 38);
    r.wAxisX = U16(p + 42);
    r.wAxisY = U16(p + 44);
    r.wAxisZ = U16(p + 46);
    r.dwAccValue = U32(p + 48);
    r.wAnalogGain = p[52];
    r.bPiezoState = p[53];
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
    if (ASize < kHeaderSizeV1) return false;
    TQVDataPacket_V1& r = fPacket;
    ReadCommonHeader(p, fPixToMMScale, r);
    r.wBitmapX = U16(p + 8);
    r.wBitmapY = U16(p + 10);
    r.wImageWidth = U16(p + 12);
    r.wImageHeight = U16(p + 12);
    r.bRowBin = p[49];
    r.bImageFound = p[48];
    r.wAverageBlack = U16(p + 14);
    r.X = F32(p + 16);
    r.Y = F32(p + 20);
    r.wShutterWidth = U16(p + 24);
    r.wPacketIndex = U16(p + 26);
    r.dwTimer = U32(p + 28);
    r.dwShockValue = U16(p + 32);
    r.wShockEdgeValue = U16(p + 32);
    r.dwShockPhase = static_cast<uint32_t>(int32_t{S16(p + 34)});
    r.dwShockPreSum = 0;
    r.wAxisX = U16(p + 40);
    r.wAxisY = U16(p + 42);
    r.wAxisZ = U16(p + 44);
    r.dwAccValue = U16(p + 32);
    r.wAnalogGain = U16(p + 46);
    r.bPiezoState = 0;
    r.bVref = fMT9VrefADC;
    AdoptHeader(r);
    return true;
}

bool TOrlixUsbQVSensor::ProceedPacketV2(const uint8_t* p, uint32_t ASize) {
    if (ASize < kHeaderSizeV2) return false;
    TQVDataPacket_V1& r = fPacket;
    ReadCommonHeader(p, fPixToMMScale, r);
    r.wBitmapX = p[8];
    r.wBitmapY = p[9];
    r.wImageWidth = p[10];
    r.wImageHeight = p[10];
    r.bRowBin = p[11];
    r.bImageFound = p[48];
    r.wAverageBlack = U16(p + 12);
    r.X = F32(p + 14);
    r.Y = F32(p + 18);
    r.wShutterWidth = U16(p + 22);
    r.wPacketIndex = U16(p + 24);
    r.dwTimer = U32(p + 26);
    r.dwShockValue = U16(p + 34);
    r.wShockEdgeValue = U16(p + 34);
    r.dwShockPhase = U32(p + 30);
    r.dwShockPreSum = kShockPreSumV2;
    r.wAxisX = U16(p + 36);
    r.wAxisY = U16(p + 38);
    r.wAxisZ = U16(p + 40);
    r.dwAccValue = U32(p + 42);
    r.wAnalogGain = U16(p + 46);
    r.bPiezoState = U32(p + 30) != 0 ? kPiezoShock : 0;
    r.bVref = fMT9VrefADC;
    AdoptHeader(r);
    return true;
}

bool TOrlixUsbQVSensor::ProceedPacketV10(const uint8_t* p, uint32_t ASize) {
    if (ASize < kHeaderSizeV10) return false;
    TQVDataPacket_V1& r = fPacket;
    ReadCommonHeader(p, fPixToMMScale, r);
    r.wBitmapX = p[8];
    r.wBitmapY = p[9];
    r.wImageWidth = p[10];
    r.wImageHeight = p[10];
    r.bRowBin = p[11];
    r.bImageFound = p[52];
    r.wAverageBlack = U16(p + 12);
    r.X = F32(p + 14);
    r.Y = F32(p + 18);
    r.wShutterWidth = U16(p + 22);
    r.wPacketIndex = U16(p + 24);
    r.dwTimer = U32(p + 26);
    r.dwShockValue = U16(p + 30);
    r.wShockEdgeValue = U16(p + 30);
    r.dwShockPhase = U32(p + 32);
    r.dwShockPreSum = U32(p + 36);
    r.wAxisX = U16(p + 40);
    r.wAxisY = U16(p + 42);
    r.wAxisZ = U16(p + 44);
    r.dwAccValue = U32(p + 46);
    r.wAnalogGain = U16(p + 50);
    r.bPiezoState = p[53];
    r.bVref = fMT9VrefADC;
    AdoptHeader(r);
    return true;
}

bool TOrlixUsbQVSensor::ProceedPacketV11(const uint8_t* p, uint32_t ASize) {
    if (ASize < kHeaderSizeV11) return false;
    TQVDataPacket_V1& r = fPacket;
    ReadCommonHeader(p, fPixToMMScale, r);
    ReadHeaderV11(p, r);
    r.bVref = fMT9VrefADC;
    AdoptHeader(r);
    return true;
}

bool TOrlixUsbQVSensor::ProceedPacketV18(const uint8_t* p, uint32_t ASize) {
    if (ASize < kHeaderSizeV18) return false;
    TQVDataPacket_V1& r = fPacket;
    ReadCommonHeader(p, fPixToMMScale, r);
    ReadHeaderV11(p, r);
    r.bVref = p[54];
    AdoptHeader(r);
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
        fTemperature = static_cast<float>(static_cast<int32_t>(P->dwShockPhase) / 10.0);
        P->dwShockPhase = 0;
    }
    P->fTemperature = fTemperature;
    if (fOnPacket) {
        try {
            const TQVPacketEvent handler = fOnPacket;
            handler(this, P);
        } catch (...) {
            // A failing handler does not stop the point.
        }
    }

    TQueuedPoint_V1 Q{};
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
        TDoublePoint turned;
        RotatePoint(centred, turned, -a);
        Q.xmm = turned.x;
        Q.ymm = turned.y;
        if (fUseXYFilter) {
            Q.xmm = fXCheb->Filter(Q.xmm);
            Q.ymm = fYCheb->Filter(Q.ymm);
        }
    } else {
        Q.x[0] = Q.y[0] = Q.xmm = Q.ymm = kNoTarget;
        ResetFilters();
    }
    fLastQP = Q;
    if (fOnNewPoint) {
        try {
            const TOrlixPointEvent handler = fOnNewPoint;
            handler(this, &Q);
        } catch (...) {
            // A failing handler does not stop the stream.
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
    double a = AccelerometerAngle(*P);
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
