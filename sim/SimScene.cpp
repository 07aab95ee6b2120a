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

// Grey levels are summed in fixed point, 1/64 of a level: a level plus its noise fits 16 bits, and a row
// is worked out with small integers, which the compiler does many at a time.
constexpr int kFixedShift = 6;
constexpr int kFixedOne = 1 << kFixedShift;
/// Entries of the noise table a row may start at; each row draws its start at random.
constexpr int kNoiseStarts = 16384;

inline int16_t ToFixed(double level) { return static_cast<int16_t>(RoundNonNegative(level * kFixedOne)); }

/// The sensor's noise, uniform over +-kNoise grey levels in fixed point: one table for every scene (made
/// from a fixed seed on first use), walked from a random start per row. Drawing a number per pixel cost
/// more than the rest of the picture.
const int16_t* NoiseTable() {
    static const std::vector<int16_t> table = [] {
        std::vector<int16_t> t(kNoiseStarts + TSimScene::kChipWidth);
        TSimRandom random(0x5EED0F0015Eull);
        const int span = static_cast<int>(2 * kNoise * kFixedOne);
        for (int16_t& v : t) v = static_cast<int16_t>(static_cast<int>(random.Below(static_cast<uint32_t>(span))) - span / 2);
        return t;
    }();
    return table.data();
}

/// One row of grey levels: base level plus noise, rounded, limited to 0..255.
inline void Grey(uint8_t* out, const int16_t* base, const int16_t* noise, int n) {
    for (int i = 0; i < n; ++i) {
        const int v = (base[i] + noise[i] + kFixedOne / 2) >> kFixedShift;
        out[i] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
}

}  // namespace

// Every pixel farther from the mark's centre than its radius and soft edge shows bare paper, whose grey
// level depends only on the window, the shutter width and the gain: those levels are kept from picture to
// picture, and only the pixels around the mark are worked out each time. A seed gives the same pictures:
// the noise of each row starts where the scene's generator says.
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
        return ToFixed(curve[RoundNonNegative(std::clamp(reflectance, 0.0, 1.0) * kSteps)]);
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
    fRow.resize(static_cast<size_t>(width));
    const int16_t* table = NoiseTable();
    // The noise of a row starts at a random entry of the table (a row wider than the chip, which no
    // sensor window is, takes a fresh start for each chip width).
    const auto greyRow = [this, table, width](uint8_t* row, const int16_t* base) {
        for (int c = 0; c < width; c += kChipWidth)
            Grey(row + c, base + c, table + fRandom.Below(kNoiseStarts), std::min(width - c, kChipWidth));
    };
    const double aimX = AimX(), aimY = AimY();
    const double reach = kMarkRadius + 0.5;  // from here on the soft edge is 1: paper
    for (int r = 0; r < height; ++r) {
        const double y = startY + r * rowBin + binCentre;
        const double dy = y - aimY;
        const int16_t* paper = fPaper.data() + static_cast<size_t>(r) * width;
        uint8_t* row = out + static_cast<size_t>(r) * width;
        if (std::abs(dy) >= reach) {
            greyRow(row, paper);
            continue;
        }
        // Columns that may see the mark, with a column to spare on each side.
        const double half = std::sqrt(reach * reach - dy * dy);
        const int first = std::max(0, static_cast<int>(std::floor(aimX - half - startX)) - 1);
        const int last = std::min(width - 1, static_cast<int>(std::ceil(aimX + half - startX)) + 1);
        std::copy(paper, paper + width, fRow.begin());
        for (int c = first; c <= last; ++c) fRow[static_cast<size_t>(c)] = level(Reflectance(startX + c, y));
        greyRow(row, fRow.data());
    }
}

}  // namespace qv::sim
