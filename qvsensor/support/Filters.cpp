// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/support/Filters.h"

#include <bit>
#include <cmath>
#include <numbers>

namespace qv {
namespace {

constexpr double Pi = std::numbers::pi;

/// Recursion coefficients of one two-pole section.
struct TSection {
    double A0, A1, A2, B1, B2;
};

// The cut-off is a fraction of the sample rate, so it must lie strictly between 0 and the Nyquist
// limit of 0.5. The pole count must be even because each section carries one pole pair.
bool InDesignRange(double fc, TFilterPassType passType, double ripple, uint8_t poles) {
    return fc > 0 && fc < 0.5 && ripple >= 0 && ripple <= TCheb2::MaxPercentRipple && poles >= 2 &&
           poles <= TCheb2::MaxPoles && poles % 2 == 0 &&
           (passType == LowPass || passType == HighPass);
}

bool AllFinite(const TCoeffArray& c) {
    for (double v : c) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return true;
}

/// Section p (1-based) of an np-pole design: a pole pair of the unit circle, warped onto the ripple's
/// ellipse, mapped to z by the bilinear transform and moved to the cut-off (and to high-pass).
TSection DesignSection(double fc, bool highPass, double pr, int np, int p) {
    // For np = 2 and p = 1 the angle is pi/4, which puts the pole at about (-0.7071, 0.7071).
    double rp = -std::cos(Pi / (2 * np) + (p - 1) * Pi / np);
    double ip = std::sin(Pi / (2 * np) + (p - 1) * Pi / np);

    // With 0 ripple es would be 0 and the divisions by es would be infinite, so the Butterworth
    // pole stays on the circle.
    if (pr != 0) {
        const double es = std::sqrt((100 / (100 - pr)) * (100 / (100 - pr)) - 1);
        const double vx = (1.0 / np) * std::log(1 / es + std::sqrt(1 / (es * es) + 1));
        double kx = (1.0 / np) * std::log(1 / es + std::sqrt(1 / (es * es) - 1));
        // This turns kx into its hyperbolic cosine. The next two lines scale the real part by
        // sinh(vx) and the imaginary part by cosh(vx).
        kx = (std::exp(kx) + std::exp(-kx)) / 2;
        rp = rp * ((std::exp(vx) - std::exp(-vx)) / 2) / kx;
        ip = ip * ((std::exp(vx) + std::exp(-vx)) / 2) / kx;
    }

    // t is 2 tan(0.5), about 1.0926: the bilinear transform designs each section for a cut-off of
    // 0.5 rad per sample before k moves it to w.
    const double t = 2 * std::sin(0.5) / std::cos(0.5);
    const double w = 2 * Pi * fc;
    const double m = rp * rp + ip * ip;
    double d = 4 - 4 * rp * t + m * (t * t);
    const double x0 = (t * t) / d;
    const double x1 = 2 * (t * t) / d;
    const double x2 = (t * t) / d;
    const double y1 = (8 - 2 * m * (t * t)) / d;
    const double y2 = (-4 - 4 * rp * t - m * (t * t)) / d;

    // k is the transform that maps the 0.5 rad prototype onto w. The high-pass form also mirrors
    // the response, which the sign flips of A1 and B1 complete.
    const double k = highPass ? -std::cos(w / 2 + 0.5) / std::cos(w / 2 - 0.5)
                              : std::sin(0.5 - w / 2) / std::sin(0.5 + w / 2);
    d = 1 + y1 * k - y2 * (k * k);
    TSection s;
    s.A0 = (x0 - x1 * k + x2 * (k * k)) / d;
    s.A1 = (-2 * x0 * k + x1 + x1 * (k * k) - 2 * x2 * k) / d;
    s.A2 = (x0 * (k * k) - x1 * k + x2) / d;
    s.B1 = (2 * k + y1 + y1 * (k * k) - 2 * y2 * k) / d;
    s.B2 = (-(k * k) - y1 * k + y2) / d;
    if (highPass) {
        s.A1 = -s.A1;
        s.B1 = -s.B1;
    }
    return s;
}

}  // namespace

void TCheb2::Init(double ACutOffFreq, TFilterPassType APassType, double APercentRipple, uint8_t NPoles) {
    fCutOffFreq = ACutOffFreq;
    fPassType = APassType;
    fPercentRipple = APercentRipple;
    fPoles = NPoles;
    // The range check runs first, so Design only ever sees arguments in range.
    fOk = InDesignRange(ACutOffFreq, APassType, APercentRipple, NPoles) && Design();
    if (!fOk) {
        // Pass-through instead of the NaN or infinite coefficients the formulas would give.
        fA.fill(0);
        fB.fill(0);
        fA[0] = 1;
    }
}

bool TCheb2::Design() {
    const bool highPass = fPassType == HighPass;
    const int np = fPoles;
    const size_t n = fA.size();
    fA.fill(0);
    fB.fill(0);

    // Cascade the sections by multiplying their polynomials, two places in from the start.
    fA[2] = 1;
    fB[2] = 1;
    for (int p = 1; p <= np / 2; ++p) {
        const TSection s = DesignSection(fCutOffFreq, highPass, fPercentRipple, np, p);
        // The copies make every new term use the previous polynomial, not one half updated in this
        // pass.
        const TCoeffArray ta = fA;
        const TCoeffArray tb = fB;
        for (size_t i = 2; i < n; ++i) {
            fA[i] = s.A0 * ta[i] + s.A1 * ta[i - 1] + s.A2 * ta[i - 2];
            fB[i] = tb[i] - s.B1 * tb[i - 1] - s.B2 * tb[i - 2];
        }
    }
    // The leading 1 of the denominator is dropped, and after the shift that makes B(0) 0. The
    // negation below turns the subtracted products into the added feedback terms of y[n].
    fB[2] = 0;
    for (size_t i = 0; i + 2 < n; ++i) {
        fA[i] = fA[i + 2];
        fB[i] = -fB[i + 2];
    }

    // Unity gain at zero frequency (low-pass) or at half the sample rate (high-pass).
    double sa = 0;
    double sb = 0;
    for (size_t i = 0; i + 2 < n; ++i) {
        // Alternating signs evaluate both polynomials at z = -1, half the sample rate. Without
        // them they are evaluated at z = 1. The gain is then sum A / (1 - sum B).
        const double sign = (highPass && i % 2 == 1) ? -1.0 : 1.0;
        sa = sa + fA[i] * sign;
        sb = sb + fB[i] * sign;
    }
    const double gain = sa / (1 - sb);
    for (size_t i = 0; i + 2 < n; ++i) {
        fA[i] = fA[i] / gain;
    }
    // A cut-off so close to 0 that the sections vanish in double precision leaves a gain of 0.
    return AllFinite(fA) && AllFinite(fB);
}

void TCheb2::Prime(double A) {
    // With every past input and output equal to A, a constant A is already the steady state of a
    // unity-gain filter.
    fPrev = {A, A};
    fPrevF = {A, A};
    fReset = false;
}

double TCheb2::Step(double A) {
    // Only A(0..2) and B(1..2) enter, so designs with more poles run only their first section
    // here.
    const double y = fA[0] * A + fA[1] * fPrev[0] + fA[2] * fPrev[1] + fB[1] * fPrevF[0] + fB[2] * fPrevF[1];
    fPrev[1] = fPrev[0];
    fPrev[0] = A;
    fPrevF[1] = fPrevF[0];
    fPrevF[0] = y;
    return y;
}

void TCheb2::ShiftHistory(double delta) {
    fPrev[0] += delta;
    fPrev[1] += delta;
    fPrevF[0] += delta;
    fPrevF[1] += delta;
}

double TCheb2::Filter(double A) {
    if (fReset) {
        Prime(A);
        return A;
    }
    return Step(A);
}

double TAngleCheb2::Filter(double A) {
    if (fReset) {
        Prime(A);
        return A;
    }
    // A sample above pi/2 after an output below -pi/2 has crossed the wrap. For a previous output
    // of -3.1 and a sample of 3.1, the history moves to about 3.18, so the step sees -0.08 instead
    // of 6.2.
    if (A > Pi / 2 && fPrevF[0] < -Pi / 2) {
        ShiftHistory(2 * Pi);
    } else if (A < -Pi / 2 && fPrevF[0] > Pi / 2) {
        ShiftHistory(-2 * Pi);
    }
    return Step(A);
}

void RotatePoint(const TDoublePoint& Src, TDoublePoint& Dst, double Angle) {
    RotatePoint(Src, Dst, std::cos(Angle), std::sin(Angle));
}

void TSinCos::Of(double Angle, double& Cos, double& Sin) {
    // Comparing bits tells -0.0 from 0.0, and it also lets a repeated NaN find its stored values.
    const auto bits = std::bit_cast<uint64_t>(Angle);
    if (!fKnown || bits != fAngleBits) {
        fCos = std::cos(Angle);
        fSin = std::sin(Angle);
        fAngleBits = bits;
        fKnown = true;
    }
    Cos = fCos;
    Sin = fSin;
}

double DirectionAngle(double X1, double Y1, double X2, double Y2) {
    const double dx = X2 - X1;
    const double dy = Y2 - Y1;
    // A vertical vector has no slope for atan, so it gets pi/2 when pointing up and 3pi/2 when
    // pointing down.
    if (dx == 0) {
        if (dy == 0) {
            return 0;
        }
        return dy > 0 ? Pi / 2 : 3 * Pi / 2;
    }
    // atan gives (-pi/2, pi/2). dx < 0 moves that into (pi/2, 3pi/2), and a negative dy with
    // positive dx adds 2 pi. For dx = 1 and dy = -1, -pi/4 becomes 7pi/4.
    const double t = std::atan(dy / dx);
    if (dx < 0) {
        return t + Pi;
    }
    return dy >= 0 ? t : t + 2 * Pi;
}

}  // namespace qv
