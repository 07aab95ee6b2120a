// SPDX-License-Identifier: Apache-2.0
#include "sim/SimScene.h"

#include <algorithm>
#include <array>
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
    const double dx = x - AimX(), dy = y - AimY();
    const double d = std::sqrt(dx * dx + dy * dy);  // no overflow to guard against at chip distances
    const double edge = std::clamp(d - kMarkRadius + 0.5, 0.0, 1.0);  // one pixel of soft edge
    return PaperReflectance(x, y, edge);
}

double TSimScene::PaperReflectance(double x, double y, double edge) {
    const double paper = kBlack + (kWhite - kBlack) * edge;
    const double rx = (x - kChipWidth / 2.0) / kChipWidth, ry = (y - kChipHeight / 2.0) / kChipWidth;
    return paper * (1.0 - 0.6 * (rx * rx + ry * ry));  // the optics darken the corners
}

namespace {

/// Rounds half away from zero, as lround does, for values known to be at least 0.
inline long RoundNonNegative(double v) { return static_cast<long>(v + 0.5); }

constexpr int kSteps = 4096;  ///< steps of the tabulated exposure curve over reflectance 0..1

}  // namespace

// Every pixel farther from the mark's centre than its radius and soft edge shows bare paper, whose grey
// level depends only on the window, the shutter width and the gain: those levels are kept from picture to
// picture, and only the pixels around the mark are worked out each time. The noise is drawn for every
// pixel in the same order as ever, so a seed gives the same pictures.
void TSimScene::Render(uint8_t* out, int startX, int startY, int width, int height, int rowBin, uint16_t shutter,
                       uint16_t gain) {
    // The exposure curve, tabulated over reflectance 0..1 (an exponential per pixel would cost most of
    // the picture).
    if (fCurve.empty() || fCurveShutter != shutter || fCurveGain != gain) {
        fCurve.resize(kSteps + 1);
        for (int i = 0; i <= kSteps; ++i) fCurve[i] = Exposure(static_cast<double>(i) / kSteps, shutter, gain);
        fCurveShutter = shutter;
        fCurveGain = gain;
        fPaperWindow = {};
    }
    const double* curve = fCurve.data();
    const double binCentre = (rowBin - 1) / 2.0;
    const auto level = [curve](double reflectance) {
        return curve[RoundNonNegative(std::clamp(reflectance, 0.0, 1.0) * kSteps)];
    };
    const std::array<int, 5> window{startX, startY, width, height, rowBin};
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (window != fPaperWindow || fPaper.size() != pixels) {
        fPaper.resize(pixels);
        for (int r = 0; r < height; ++r) {
            const double y = startY + r * rowBin + binCentre;
            for (int c = 0; c < width; ++c)
                fPaper[static_cast<size_t>(r) * width + c] = level(PaperReflectance(startX + c, y, 1.0));
        }
        fPaperWindow = window;
    }
    const double aimX = AimX(), aimY = AimY();
    const double reach = kMarkRadius + 0.5;  // from here on the soft edge is 1: paper
    for (int r = 0; r < height; ++r) {
        const double y = startY + r * rowBin + binCentre;
        const double dy = y - aimY;
        // Columns that may see the mark, with a column to spare on each side.
        int first = width, last = -1;
        if (std::abs(dy) < reach) {
            const double half = std::sqrt(reach * reach - dy * dy);
            first = std::max(0, static_cast<int>(std::floor(aimX - half - startX)) - 1);
            last = std::min(width - 1, static_cast<int>(std::ceil(aimX + half - startX)) + 1);
        }
        const double* paper = fPaper.data() + static_cast<size_t>(r) * width;
        uint8_t* row = out + static_cast<size_t>(r) * width;
        for (int c = 0; c < width; ++c) {
            const double base = (c >= first && c <= last) ? level(Reflectance(startX + c, y)) : paper[c];
            const double grey = base + kNoise * fRandom.Symmetric();
            row[c] = static_cast<uint8_t>(RoundNonNegative(std::clamp(grey, 0.0, 255.0)));
        }
    }
}

}  // namespace qv::sim
