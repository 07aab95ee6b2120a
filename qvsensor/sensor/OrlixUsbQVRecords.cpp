// SPDX-License-Identifier: Apache-2.0
// The packed records of the QV sensor on the wire: each record's ReadFrom and WriteTo, little-endian,
// at the offsets OrlixUsbQVRecords.h checks.
#include "qvsensor/sensor/OrlixUsbQVRecords.h"

#include <cstring>

#include "qvsensor/sensor/OrlixUsbQVWire.h"

namespace qv {

// Reads three 16-bit words at offsets 0, 2 and 4 into the bin 1, 2 and 4 fields in declaration
// order. p must hold kWireSize bytes.
TQVCLKParameters TQVCLKParameters::ReadFrom(const uint8_t* p) {
    return {wire::U16(p), wire::U16(p + 2), wire::U16(p + 4)};
}
void TQVCLKParameters::WriteTo(uint8_t* p) const {
    wire::PutU16(p, wCLKParametersBin1);
    wire::PutU16(p + 2, wCLKParametersBin2);
    wire::PutU16(p + 4, wCLKParametersBin4);
}

TQVPiesoParameters TQVPiesoParameters::ReadFrom(const uint8_t* p) {
    return {wire::U16(p), wire::U16(p + 2), wire::U16(p + 4)};
}
void TQVPiesoParameters::WriteTo(uint8_t* p) const {
    wire::PutU16(p, wMinPiesoLevel);
    wire::PutU16(p + 2, wMinPiesoDelta0);
    wire::PutU16(p + 4, wPiesoEdgeDetectionSamples);
}

// Starts from a zeroed record, then marks it never calibrated and sets the default centre, a unit
// ScaleK, a 45 mm lens distance and a row-noise constant of 42 in all eight slots.
TQV01FlashParams TQV01FlashParams::Defaults() {
    TQV01FlashParams fp{};
    fp.dwCalibratedDistance = kNeverCalibrated;
    fp.wMT9CenterX = kDefaultCentreX;
    fp.wMT9CenterY = kDefaultCentreY;
    fp.ScaleK = 1.0f;
    fp.LensDistance = 45.0f;
    for (uint8_t& b : fp.RowNoiseConst) b = 42;
    fp.Model = 0;
    return fp;
}
// Reads the 26 wire bytes field by field. The two bytes of tail padding in memory never take part
// in the read.
TQV01FlashParams TQV01FlashParams::ReadFrom(const uint8_t* p) {
    TQV01FlashParams fp{};
    fp.dwCalibratedDistance = wire::U32(p);
    fp.wMT9CenterX = wire::U16(p + 4);
    fp.wMT9CenterY = wire::U16(p + 6);
    fp.ScaleK = wire::F32(p + 8);
    fp.LensDistance = wire::F32(p + 12);
    // The eight row-noise constants are single bytes at offsets 16 to 23, copied without any
    // byte-order handling.
    for (int i = 0; i < 8; ++i) fp.RowNoiseConst[i] = p[16 + i];
    fp.Model = wire::U16(p + 24);
    return fp;
}
void TQV01FlashParams::WriteTo(uint8_t* p) const {
    wire::PutU32(p, dwCalibratedDistance);
    wire::PutU16(p + 4, wMT9CenterX);
    wire::PutU16(p + 6, wMT9CenterY);
    wire::PutF32(p + 8, ScaleK);
    wire::PutF32(p + 12, LensDistance);
    for (int i = 0; i < 8; ++i) p[16 + i] = RowNoiseConst[i];
    wire::PutU16(p + 24, Model);
}

// The three calibration tables lie back to back in 12-byte blocks at offsets 0, 12 and 24.
TQVAccCalibration TQVAccCalibration::ReadFrom(const uint8_t* p) {
    TQVAccCalibration c{};
    for (int i = 0; i < 12; ++i) {
        c.XCal[i] = p[i];
        c.YCal[i] = p[12 + i];
        c.ZCal[i] = p[24 + i];
    }
    c.XOffs = wire::S16(p + 36);
    c.YOffs = wire::S16(p + 38);
    c.ZOffs = wire::S16(p + 40);
    c.wChecksum = wire::U16(p + 42);
    return c;
}
void TQVAccCalibration::WriteTo(uint8_t* p) const {
    for (int i = 0; i < 12; ++i) {
        p[i] = XCal[i];
        p[12 + i] = YCal[i];
        p[24 + i] = ZCal[i];
    }
    // The cast keeps the two's-complement bit pattern, so ReadFrom's S16 restores the value; for
    // example, -5 travels as 0xFFFB and reads back as -5.
    wire::PutU16(p + 36, static_cast<uint16_t>(XOffs));
    wire::PutU16(p + 38, static_cast<uint16_t>(YOffs));
    wire::PutU16(p + 40, static_cast<uint16_t>(ZOffs));
    // The stored checksum is written as it is; WriteTo does not recompute it.
    wire::PutU16(p + 42, wChecksum);
}

TQVSysInfo TQVSysInfo::ReadFrom(const uint8_t* p) {
    // The brace order follows the member order: NMI flag, index, address, wSysUniv and wSysBerr.
    return {p[0], p[1], wire::U16(p + 2), wire::U16(p + 4), wire::U16(p + 6)};
}
void TQVSysInfo::WriteTo(uint8_t* p) const {
    p[0] = bNMIhappened;
    p[1] = bIndex;
    wire::PutU16(p + 2, wAddress);
    wire::PutU16(p + 4, wSysUniv);
    wire::PutU16(p + 6, wSysBerr);
}

}  // namespace qv
