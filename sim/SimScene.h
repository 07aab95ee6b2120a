// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// What the simulated sensor looks at: a white target with a black round aiming mark, seen through
/// the optics, held by a shooter whose aim wanders (a slow hold drift and a fast tremor) and who
/// fires now and then. The sensor is canted a little, which shows in its accelerometer axes.
/// Deterministic for a given seed: time advances only through Advance().
///
/// Thread contract: thread-bound: used under its sensor's lock, like the stream generator.

#include "sim/SimWire.h"

#include <array>
#include <cstdint>
#include <vector>

namespace qv::sim {

/// A shot the shooter fired since the last packet.
struct TSimShot {
    bool Fired = false;
    uint32_t Phase = 0;   ///< phase of the detected shock, never 0
    uint16_t Value = 0;   ///< level of the shock detector
};

class TSimScene {
public:
    static constexpr int kChipWidth = 752;
    static constexpr int kChipHeight = 480;
    static constexpr double kMarkRadius = 11.5;     ///< chip pixels: a 30.5 mm mark at 10 m
    static constexpr double kWhite = 0.85;          ///< reflectance of the paper
    static constexpr double kBlack = 0.04;          ///< reflectance of the mark
    static constexpr double kExposureScale = 280;  ///< shutter width that gives 1 - 1/e of full scale on reflectance 1 at unity gain
    static constexpr double kAccOneG = 512;         ///< accelerometer counts per g
    static constexpr double kAccZero = 2048;        ///< accelerometer reading at zero acceleration

    /// aimX, aimY: where on the chip the mark sits when the aim is perfect.
    TSimScene(uint64_t seed, double aimX, double aimY);

    /// Moves time on: the aim wanders and a shot may be fired.
    void Advance(double seconds);

    double AimX() const { return fAimX + fHoldX + fTremorX + fRecoilX; }
    double AimY() const { return fAimY + fHoldY + fTremorY + fRecoilY; }
    void AimCentre(double x, double y) { fAimX = x; fAimY = y; }
    double Cant() const { return fCant; }
    void Cant(double radians) { fCantBase = fCant = radians; }
    /// Average time between shots; 0 stops shooting.
    void ShotInterval(double seconds);

    /// The shot fired since the last call, if any (then forgotten).
    TSimShot TakeShot();

    /// Raw accelerometer axes for the current cant: the angle atan2(2048 - x, 2048 - y) is the cant.
    void Accelerometer(uint16_t& x, uint16_t& y, uint16_t& z);
    int32_t TemperatureTenths() const { return fTemperatureTenths; }
    uint16_t AverageBlack();

    /// The grey level (0..255) that reflectance gives with this shutter width and analog gain, before
    /// noise: grows with both and saturates at 255. Gain 16 is unity.
    static double Exposure(double reflectance, uint16_t shutter, uint16_t gain);

    /// Renders a picture: width x height bytes, row after row, top first. Column c shows chip column
    /// startX + c; row r shows chip rows startY + r * rowBin ... (binned rows are averaged optics).
    void Render(uint8_t* out, int startX, int startY, int width, int height, int rowBin, uint16_t shutter,
                uint16_t gain);

private:
    double Reflectance(double x, double y) const;
    /// Paper seen at (x, y) through the optics; edge 0 is inside the mark, 1 bare paper.
    static double PaperReflectance(double x, double y, double edge);

    TSimRandom fRandom;
    double fAimX, fAimY;
    double fHoldX = 0, fHoldY = 0;
    double fTremorX = 0, fTremorY = 0;
    double fRecoilX = 0, fRecoilY = 0;
    double fTime = 0;
    double fCantBase = 0.05;
    double fCant = 0.05;
    double fShotInterval = 4.0;
    double fNextShot = 0;
    TSimShot fPendingShot;
    int32_t fTemperatureTenths = 315;
    // Kept by Render from picture to picture.
    std::vector<double> fCurve;  ///< the exposure curve of fCurveShutter and fCurveGain
    uint16_t fCurveShutter = 0;
    uint16_t fCurveGain = 0;
    std::vector<int16_t> fPaper;  ///< grey level of bare paper at each pixel of fPaperWindow (that curve), fixed point
    std::vector<int16_t> fRow;    ///< one row's levels where it crosses the mark
    std::array<int, 5> fPaperWindow{};  ///< start x, start y, width, height, row bin
};

}  // namespace qv::sim
