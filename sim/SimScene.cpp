// SPDX-License-Identifier: Apache-2.0
#include "sim/SimScene.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace qv::sim {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kHoldSpread = 3.0;      ///< chip pixels: how far the hold drifts
constexpr double kHoldPull = 0.8;        ///< per second: how fast the hold returns to the centre
constexpr double kTremorAmplitude = 0.8; ///< chip pixels
constexpr double kRecoilX = 6.0, kRecoilY = -10.0;
constexpr double kRecoilDecay = 6.0;     ///< per second
constexpr double kNoise = 2.0;           ///< grey levels, peak

}  // namespace

TSimScene::TSimScene(uint64_t seed, double aimX, double aimY) : fRandom(seed), fAimX(aimX), fAimY(aimY) {
    fNextShot = fShotInterval * (0.5 + fRandom.Uniform());
}

void TSimScene::ShotInterval(double seconds) {
    fShotInterval = seconds;
    fNextShot = fTime + fShotInterval * (0.5 + fRandom.Uniform());
}

void TSimScene::Advance(double seconds) {
    if (seconds <= 0) return;
    fTime += seconds;
    const double pull = std::exp(-kHoldPull * seconds);
    const double kick = kHoldSpread * std::sqrt(std::max(0.0, 1 - pull * pull));
    fHoldX = fHoldX * pull + kick * fRandom.Symmetric();
    fHoldY = fHoldY * pull + kick * fRandom.Symmetric();
    fTremorX = kTremorAmplitude * (std::sin(2 * kPi * 7.0 * fTime) + 0.5 * std::sin(2 * kPi * 11.3 * fTime));
    fTremorY = kTremorAmplitude * (std::cos(2 * kPi * 6.1 * fTime) + 0.5 * std::sin(2 * kPi * 9.7 * fTime));
    const double decay = std::exp(-kRecoilDecay * seconds);
    fRecoilX *= decay;
    fRecoilY *= decay;
    fCant = fCantBase + 0.02 * std::sin(2 * kPi * 0.1 * fTime);
    fTemperatureTenths = 315 + static_cast<int32_t>(std::lround(5 * std::sin(2 * kPi * fTime / 600)));
    if (fShotInterval > 0 && fTime >= fNextShot) {
        fPendingShot.Fired = true;
        fPendingShot.Phase = 100 + fRandom.Below(800);
        fPendingShot.Value = static_cast<uint16_t>(2500 + fRandom.Below(1500));
        fRecoilX = kRecoilX;
        fRecoilY = kRecoilY;
        fNextShot = fTime + fShotInterval * (0.5 + fRandom.Uniform());
    }
}

TSimShot TSimScene::TakeShot() {
    const TSimShot shot = fPendingShot;
    fPendingShot = TSimShot{};
    return shot;
}

void TSimScene::Accelerometer(uint16_t& x, uint16_t& y, uint16_t& z) {
    const auto axis = [this](double v) {
        return static_cast<uint16_t>(std::clamp(std::lround(v + 2 * fRandom.Symmetric()), 0L, 4095L));
    };
    x = axis(kAccZero - kAccOneG * std::sin(fCant));
    y = axis(kAccZero - kAccOneG * std::cos(fCant));
    z = axis(kAccZero);
}

uint16_t TSimScene::AverageBlack() { return static_cast<uint16_t>(12 + fRandom.Below(3)); }

double TSimScene::Exposure(double reflectance, uint16_t shutter, uint16_t gain) {
    const double e = reflectance * shutter * (gain / 16.0) / kExposureScale;
    return 255.0 * (1.0 - std::exp(-e));
}

double TSimScene::Reflectance(double x, double y) const {
    const double d = std::hypot(x - AimX(), y - AimY());
    const double edge = std::clamp(d - kMarkRadius + 0.5, 0.0, 1.0);  // one pixel of soft edge
    const double paper = kBlack + (kWhite - kBlack) * edge;
    const double rx = (x - kChipWidth / 2.0) / kChipWidth, ry = (y - kChipHeight / 2.0) / kChipWidth;
    return paper * (1.0 - 0.6 * (rx * rx + ry * ry));  // the optics darken the corners
}

void TSimScene::Render(uint8_t* out, int startX, int startY, int width, int height, int rowBin, uint16_t shutter,
                       uint16_t gain) {
    // The exposure curve, tabulated once per picture over reflectance 0..1: a full frame would
    // otherwise cost an exponential per pixel.
    constexpr int kSteps = 4096;
    std::vector<double> curve(kSteps + 1);
    for (int i = 0; i <= kSteps; ++i) curve[i] = Exposure(static_cast<double>(i) / kSteps, shutter, gain);
    const double binCentre = (rowBin - 1) / 2.0;
    for (int r = 0; r < height; ++r) {
        const double y = startY + r * rowBin + binCentre;
        for (int c = 0; c < width; ++c) {
            const double reflectance = std::clamp(Reflectance(startX + c, y), 0.0, 1.0);
            const double level = curve[static_cast<size_t>(std::lround(reflectance * kSteps))] + kNoise * fRandom.Symmetric();
            out[static_cast<size_t>(r) * width + c] = static_cast<uint8_t>(std::clamp(std::lround(level), 0L, 255L));
        }
    }
}

}  // namespace qv::sim
