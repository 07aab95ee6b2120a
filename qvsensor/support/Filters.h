// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Chebyshev recursive smoothing filters (TCheb2, TAngleCheb2) and two small plane-geometry helpers.
///
/// The filters smooth one sample per point packet: the aiming point's coordinates and the sensor's cant
/// angle. Arithmetic is plain IEEE double, evaluated in the order the formulas are written (the build
/// forbids contraction into fused multiply-add), so a design and a filtered sequence are reproducible
/// bit for bit.

#include <array>
#include <cstddef>
#include <cstdint>

namespace qv {

enum class TFilterPassType : uint8_t { LowPass = 0, HighPass = 1 };
inline constexpr TFilterPassType LowPass = TFilterPassType::LowPass;
inline constexpr TFilterPassType HighPass = TFilterPassType::HighPass;

/// Coefficients of a designed cascade, indexes 0 to 22.
using TCoeffArray = std::array<double, 23>;

/// A point of the plane, x first.
struct TDoublePoint {
    double x = 0;
    double y = 0;
};

/// Chebyshev (or, with 0 % ripple, Butterworth) recursive filter.
///
/// Init designs the whole cascade of two-pole sections for 2 to 20 poles, low-pass or high-pass, with
/// unity gain in the pass band; A(i) and B(i) show the designed recursion coefficients
/// y[n] = sum A(i) x[n-i] + sum B(i) y[n-i] (B(0) is always 0). Filter applies one second-order section,
/// A(0..2) and B(1..2), which is the whole filter for two poles, the design the sensor uses.
///
/// States. A new filter is unprimed and designs nothing (all coefficients 0) until Init. The first sample
/// after creation or Reset primes the history: it is returned unchanged and stands in for the two
/// previous inputs and outputs, so a constant input passes without a transient. Init changes the
/// coefficients only; the history carries on.
///
/// Arguments outside the design's ranges (0 < cut-off < 0.5, 0 <= ripple <= 29, even poles 2 to 20, a
/// known pass type), or a cut-off so small that the design degenerates in double precision, leave a
/// pass-through filter (A(0) = 1, all else 0) and Ok() false, instead of NaN or infinite coefficients.
///
/// Thread contract: thread-bound (no lock): one thread at a time uses a filter.
class TCheb2 {
public:
    static constexpr uint8_t MaxPoles = 20;
    static constexpr double MaxPercentRipple = 29;

    TCheb2() = default;
    virtual ~TCheb2() = default;

    /// Designs the filter; see the class comment. The history is left as it is.
    void Init(double ACutOffFreq, TFilterPassType APassType, double APercentRipple, uint8_t NPoles);
    /// Feeds one sample and returns the filtered value.
    virtual double Filter(double A);
    /// The next sample primes the history again.
    void Reset() { fReset = true; }

    /// True once Init has designed a filter from arguments in range.
    bool Ok() const { return fOk; }
    double CutOffFreq() const { return fCutOffFreq; }
    TFilterPassType PassType() const { return fPassType; }
    double PercentRipple() const { return fPercentRipple; }
    uint8_t Poles() const { return fPoles; }
    /// Feed-forward coefficient i (0 to 22; 0 outside that range).
    double A(size_t i) const { return i < fA.size() ? fA[i] : 0.0; }
    /// Feedback coefficient i (0 to 22; 0 outside that range); B(0) is 0.
    double B(size_t i) const { return i < fB.size() ? fB[i] : 0.0; }

protected:
    /// The first sample after creation or Reset: fills the history with it.
    void Prime(double A);
    /// One step of the section on a primed history.
    double Step(double A);
    /// Moves the whole history by delta (used to follow an angle across the wrap).
    void ShiftHistory(double delta);

    bool fReset = true;
    std::array<double, 2> fPrevF{};  ///< y[n-1], y[n-2]

private:
    /// Computes fA and fB from the stored parameters; false when the result is not finite.
    bool Design();

    bool fOk = false;
    double fCutOffFreq = 0;
    TFilterPassType fPassType = LowPass;
    double fPercentRipple = 0;
    uint8_t fPoles = 0;
    TCoeffArray fA{};
    TCoeffArray fB{};
    std::array<double, 2> fPrev{};  ///< x[n-1], x[n-2]
};

/// TCheb2 for angles in radians, normally in (-pi, pi]: when a sample jumps across the wrap between +pi
/// and -pi, the history is moved by a full turn so that the filter follows the short way round. The output
/// is not wrapped back: it stays on the branch of the incoming samples and may overshoot slightly past
/// +/-pi after a wrap.
class TAngleCheb2 : public TCheb2 {
public:
    double Filter(double A) override;
};

/// Writes Src turned by -Angle into Dst (the point expressed in axes turned by +Angle):
/// x' = x cos + y sin, y' = y cos - x sin. Src and Dst may be the same point.
void RotatePoint(const TDoublePoint& Src, TDoublePoint& Dst, double Angle);
/// As above, with the cosine and sine of the angle given (TSinCos keeps them for a repeated angle).
inline void RotatePoint(const TDoublePoint& Src, TDoublePoint& Dst, double Cos, double Sin) {
    const double x = Src.x;
    const double y = Src.y;
    Dst.x = x * Cos + y * Sin;
    Dst.y = y * Cos - x * Sin;
}

/// The cosine and sine of an angle, kept for the last angle asked for: the same angle, bit for bit, gives
/// the same values without computing them again.
class TSinCos {
public:
    void Of(double Angle, double& Cos, double& Sin);

private:
    uint64_t fAngleBits = 0;
    bool fKnown = false;
    double fCos = 1;
    double fSin = 0;
};

/// Direction of the vector from (X1, Y1) to (X2, Y2) in [0, 2 pi); 0 for a null vector.
double DirectionAngle(double X1, double Y1, double X2, double Y2);

}  // namespace qv
