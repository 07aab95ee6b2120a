// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/support/Filters.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace qv {
namespace {

// Exact constant for the expected angles in the geometry tests and for the quarter-turn samples of
// the angle-filter test.
constexpr double Pi = std::numbers::pi;

/// One design of the published 0.5 %-ripple coefficient table of the recipe: a0 ... aN and b1 ... bN.
struct PublishedDesign {
    // Cutoff as a fraction of the sample rate; the rejection cases at 0.0 and 0.5 show that a good
    // design needs it strictly between them.
    double fc;
    TFilterPassType type;
    // Only even counts from 2 to 20 give a design here; 0, 1, 3, 22 and 255 are among the rejected
    // cases below.
    uint8_t poles;
    std::vector<double> a;  ///< a0 to a(poles/2); the rest mirror them
    std::vector<double> b;  ///< b1 to b(poles)
};

// Values as printed in the recipe's table (seven significant digits, computed there in single precision).
const PublishedDesign kPublished[] = {
    {0.01, LowPass, 2, {8.663387E-04, 1.732678E-03}, {1.919129E+00, -9.225943E-01}},
    {0.10, LowPass, 2, {6.372802E-02, 1.274560E-01}, {1.194365E+00, -4.492774E-01}},
    {0.25, LowPass, 2, {2.858110E-01, 5.716221E-01}, {5.423258E-02, -1.974768E-01}},
    {0.45, LowPass, 2, {8.001101E-01, 1.600220E+00}, {-1.556269E+00, -6.441713E-01}},
    {0.05, HighPass, 2, {8.001102E-01, -1.600220E+00}, {1.556269E+00, -6.441715E-01}},
    {0.25, HighPass, 2, {2.858111E-01, -5.716222E-01}, {-5.423243E-02, -1.974768E-01}},
    {0.40, HighPass, 2, {6.372801E-02, -1.274560E-01}, {-1.194365E+00, -4.492774E-01}},
    {0.05, LowPass, 4, {2.141509E-04, 8.566037E-04, 1.284906E-03},
     {3.425455E+00, -4.479272E+00, 2.643718E+00, -5.933269E-01}},
    {0.15, LowPass, 4, {1.180009E-02, 4.720034E-02, 7.080051E-02},
     {2.039039E+00, -2.012961E+00, 9.897915E-01, -2.046700E-01}},
    {0.40, LowPass, 4, {3.896966E-01, 1.558787E+00, 2.338180E+00},
     {-2.161179E+00, -2.033992E+00, -8.789098E-01, -1.610655E-01}},
    {0.01, HighPass, 4, {9.121579E-01, -3.648632E+00, 5.472947E+00},
     {3.815952E+00, -5.465026E+00, 3.481295E+00, -8.322529E-01}},
    {0.15, HighPass, 4, {2.340973E-01, -9.363892E-01, 1.404584E+00},
     {1.263672E+00, -1.080487E+00, 3.276296E-01, -7.376791E-02}},
    {0.25, HighPass, 4, {7.015302E-02, -2.806121E-01, 4.209182E-01},
     {-4.541478E-01, -7.417535E-01, -2.361221E-01, -7.096475E-02}},
    {0.45, LowPass, 6, {4.760635E-01, 2.856381E+00, 7.140952E+00, 9.521270E+00},
     {-4.522403E+00, -8.676844E+00, -9.007512E+00, -5.328429E+00, -1.702543E+00, -2.303303E-01}},
    {0.025, HighPass, 6, {6.912863E-01, -4.147718E+00, 1.036929E+01, -1.382573E+01},
     {5.261399E+00, -1.157800E+01, 1.363599E+01, -9.063840E+00, 3.223738E+00, -4.793541E-01}},
};

/// The table's own rounding and single-precision arithmetic: a few units of its seventh digit.
void ExpectNearPublished(double actual, double published) {
    // The tolerance is relative, plus a tiny absolute floor so that it never collapses to zero.
    // For example, published 1.919129 allows about ±9.6e-6, since 5e-6 × 1.919129 ≈ 9.596e-6 and
    // 1e-9 is added.
    EXPECT_NEAR(actual, published, 5e-6 * std::fabs(published) + 1e-9);
}

TEST(Cheb2Test, DesignsAgreeWithThePublishedTable) {
    for (const PublishedDesign& d : kPublished) {
        SCOPED_TRACE(testing::Message() << "fc " << d.fc << (d.type == LowPass ? " low" : " high") << "-pass, "
                                        << int(d.poles) << " poles");
        TCheb2 filter;
        // The third argument is the ripple, 0.5 to match the table; the argument order is
        // Init(cutoff, pass type, ripple, poles).
        filter.Init(d.fc, d.type, 0.5, d.poles);
        // ASSERT rather than EXPECT, so that a failed design stops this case before its
        // coefficients are compared.
        ASSERT_TRUE(filter.Ok());
        for (size_t i = 0; i <= d.poles; ++i) {
            SCOPED_TRACE(i);
            // The table stores only a0 up to the middle coefficient, and std::min(i, poles - i)
            // folds i onto its mirror. With 4 poles, i = 3 reads a[1] and i = 4 reads a[0], sign
            // included, as the high-pass rows show.
            ExpectNearPublished(filter.A(i), d.a[std::min(i, size_t{d.poles} - i)]);
            // The b table starts at b1, so B(i) pairs with d.b[i - 1]; B(0) has no entry and is
            // checked on its own below.
            if (i > 0) ExpectNearPublished(filter.B(i), d.b[i - 1]);
        }
        EXPECT_EQ(filter.B(0), 0.0);
        // Every coefficient past the order, up to index 20, must be exactly zero; the gain test
        // below sums all 21 of them for every order.
        for (size_t i = d.poles + 1; i <= 20; ++i) {
            EXPECT_EQ(filter.A(i), 0.0);
            EXPECT_EQ(filter.B(i), 0.0);
        }
    }
}

// Two-pole designs are checked to about ten digits in double precision, including the ripple-0
// case, whose a1 is written as exactly twice a0.
TEST(Cheb2Test, TwoPoleDesignsToTenDigits) {
    struct Case {
        double fc, ripple, a0, a1, b1, b2;
    };
    const Case cases[] = {
        {0.15, 0.5, 0.1254284752, 0.2508569504, 0.8070778057, -0.3087917065},
        {0.10, 0.5, 0.0637280049, 0.1274560097, 1.1943653003, -0.4492773198},
        {0.10, 0.0, 0.0674552739, 2 * 0.0674552739, 1.1429805025, -0.4128015981},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fc << " / " << c.ripple);
        TCheb2 filter;
        filter.Init(c.fc, LowPass, c.ripple, 2);
        EXPECT_NEAR(filter.A(0), c.a0, 1e-10);
        // In each case a1 is twice a0, so it gets twice the tolerance.
        EXPECT_NEAR(filter.A(1), c.a1, 2e-10);
        // A(2) is compared with a0, the same mirror symmetry the table test folds by index.
        EXPECT_NEAR(filter.A(2), c.a0, 1e-10);
        EXPECT_NEAR(filter.B(1), c.b1, 1e-10);
        EXPECT_NEAR(filter.B(2), c.b2, 1e-10);
    }
}

/// Whatever the order, the recursion has gain 1 where it passes: at zero frequency for a low-pass, at
/// half the sample rate for a high-pass.
TEST(Cheb2Test, EveryOrderHasUnityPassBandGain) {
    for (TFilterPassType type : {LowPass, HighPass}) {
        // Every even order up to 20, for both pass types, at ripples 0, 0.5 and 29; 29.5 is among
        // the rejected values in the range test.
        for (uint8_t poles = 2; poles <= 20; poles += 2) {
            for (double ripple : {0.0, 0.5, 29.0}) {
                SCOPED_TRACE(testing::Message() << int(type) << " " << int(poles) << " " << ripple);
                TCheb2 filter;
                filter.Init(0.2, type, ripple, poles);
                ASSERT_TRUE(filter.Ok());
                double sa = 0, sb = 0;
                for (size_t i = 0; i <= 20; ++i) {
                    // At half the sample rate z = -1, so coefficient i is weighted by (-1)^i. At
                    // zero frequency every weight is 1.
                    const double sign = (type == HighPass && i % 2 == 1) ? -1 : 1;
                    sa += sign * filter.A(i);
                    sb += sign * filter.B(i);
                }
                // The gain of y = Σ a_i x[n-i] + Σ b_i y[n-i] is Σa / (1 - Σb). For fc 0.15 with 2
                // poles, Σa = 0.12543 + 0.25086 + 0.12543 = 0.50171, and 1 - (0.80708 - 0.30879) =
                // 0.50171, so the ratio is 1.
                EXPECT_NEAR(sa / (1 - sb), 1.0, 1e-9);
            }
        }
    }
}

TEST(Cheb2Test, FirstSamplePrimesAndAStepSettles) {
    TCheb2 filter;
    filter.Init(0.15, LowPass, 0.5, 2);
    // The first sample primes the history with itself, so it comes back unchanged.
    EXPECT_EQ(filter.Filter(0), 0);
    // With a zero history, a step to 1 first gives a0 = 0.125428. The next output is a0 + a1 + b1
    // × 0.125428 = 0.376285 + 0.101230 = 0.477515; later values overshoot 1 before settling.
    const double expected[] = {0.125428, 0.477516, 0.848375, 1.038966, 1.078269, 1.051137};
    for (double e : expected) {
        EXPECT_NEAR(filter.Filter(1), e, 5e-7);
    }
    double y = 0;
    // After 200 more steps the unity pass-band gain holds the output at the constant input.
    for (int i = 0; i < 200; ++i) y = filter.Filter(1);
    EXPECT_NEAR(y, 1, 1e-12);

    // Reset drops the priming, so the next sample primes the history again.
    filter.Reset();
    EXPECT_EQ(filter.Filter(-7.25), -7.25);  // primed again: a constant passes unchanged
    EXPECT_NEAR(filter.Filter(-7.25), -7.25, 1e-12);
}

// Reset followed by Init on the same object must still prime on the first sample and report the
// new design's pass type and pole count.
TEST(Cheb2Test, ResetThenInitStillPrimes) {
    TCheb2 filter;
    filter.Init(0.15, LowPass, 0.5, 2);
    filter.Filter(0);
    filter.Filter(1);
    filter.Reset();
    filter.Init(0.1, LowPass, 0.0, 2);
    EXPECT_EQ(filter.Filter(42), 42);
    EXPECT_EQ(filter.PassType(), LowPass);
    EXPECT_EQ(filter.Poles(), 2);
}

// Every rejected argument set leaves Ok() false and a pass-through design: A(0) = 1 and every
// other coefficient 0.
TEST(Cheb2Test, ArgumentsOutOfRangeLeaveAPassThrough) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double fc;
        TFilterPassType type;
        double ripple;
        uint8_t poles;
    };
    const Case cases[] = {
        {0.0, LowPass, 0.5, 2},   {0.5, LowPass, 0.5, 2},   {-0.1, HighPass, 0.5, 2},
        {nan, LowPass, 0.5, 2},   {inf, LowPass, 0.5, 2},   {0.1, LowPass, -1, 2},
        {0.1, LowPass, 29.5, 2},  {0.1, LowPass, 100, 4},   {0.1, LowPass, 150, 2},
        {0.1, LowPass, nan, 2},   {0.1, LowPass, 0.5, 0},   {0.1, LowPass, 0.5, 1},
        {0.1, LowPass, 0.5, 3},   {0.1, LowPass, 0.5, 22},  {0.1, HighPass, 0.5, 255},
        {0.1, static_cast<TFilterPassType>(2), 0.5, 2},
        {1e-300, LowPass, 0.5, 2},  // in range, but the design vanishes in double precision
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fc << " " << int(c.type) << " " << c.ripple << " " << int(c.poles));
        TCheb2 filter;
        filter.Init(c.fc, c.type, c.ripple, c.poles);
        EXPECT_FALSE(filter.Ok());
        EXPECT_EQ(filter.A(0), 1.0);
        // The pass-through also answers indices up to 22 with zero.
        for (size_t i = 1; i <= 22; ++i) EXPECT_EQ(filter.A(i), 0.0);
        for (size_t i = 0; i <= 22; ++i) EXPECT_EQ(filter.B(i), 0.0);
        // The first call primes; the second shows that the pass-through returns the sample
        // exactly, not merely a settled value.
        filter.Filter(0);
        EXPECT_EQ(filter.Filter(3.5), 3.5);
        // A rejected design leaves no lasting failure: a good Init on the same object restores a
        // working filter.
        filter.Init(0.15, LowPass, 0.5, 2);  // a good design afterwards works as ever
        EXPECT_TRUE(filter.Ok());
        EXPECT_NEAR(filter.A(0), 0.1254284752, 1e-10);
    }
}

// The history is moved by a full turn to the sample's side of the ±π wrap. Primed at 3.10, it
// becomes 3.10 - 2π = -3.183185, and the first output is -3.183185 + a0 × 0.083185 ≈ -3.172752,
// slightly beyond -π, not a swing through zero.
TEST(AngleCheb2Test, FollowsTheSampleAcrossTheWrap) {
    struct Case {
        double from, to;
        double out[4];
    };
    const Case cases[] = {
        {3.10, -3.10, {-3.172752, -3.143463, -3.112613, -3.096759}},
        {-3.10, 3.10, {3.172752, 3.143463, 3.112613, 3.096759}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        TAngleCheb2 filter;
        filter.Init(0.15, LowPass, 0.5, 2);
        EXPECT_EQ(filter.Filter(c.from), c.from);
        for (double e : c.out) EXPECT_NEAR(filter.Filter(c.to), e, 5e-7);
    }
}

TEST(AngleCheb2Test, ExactlyAQuarterTurnNeverMovesTheHistory) {
    for (double primed : {-2.0, 2.0}) {
        // The sample is exactly π/2 on the side opposite the primed value, more than π away from
        // it. The angle filter must still match the plain filter bit for bit, so this boundary
        // value leaves the history where it is.
        const double sample = primed < 0 ? Pi / 2 : -Pi / 2;
        TAngleCheb2 angle;
        TCheb2 plain;
        angle.Init(0.15, LowPass, 0.5, 2);
        plain.Init(0.15, LowPass, 0.5, 2);
        angle.Filter(primed);
        plain.Filter(primed);
        EXPECT_EQ(angle.Filter(sample), plain.Filter(sample));
    }
}

// The angle runs counterclockwise from +x, from point 1 to point 2, in [0, 2π): (1, -1) gives
// 7π/4, not -π/4. Coincident points give 0, and the last case, with dx = -1 and dy = 1, gives
// 3π/4.
TEST(Geometry, DirectionAngleCoversAllQuadrants) {
    struct Case {
        double x1, y1, x2, y2, angle;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0},          {0, 0, 1, 0, 0},          {0, 0, 1, 1, Pi / 4},
        {0, 0, 0, 1, Pi / 2},     {0, 0, -1, 0, Pi},        {0, 0, -1, -1, 5 * Pi / 4},
        {0, 0, 0, -1, 3 * Pi / 2}, {0, 0, 1, -1, 7 * Pi / 4}, {5, 5, 5, 5, 0},
        {2, 3, 1, 4, 3 * Pi / 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x2 - c.x1 << "," << c.y2 - c.y1);
        EXPECT_NEAR(DirectionAngle(c.x1, c.y1, c.x2, c.y2), c.angle, 1e-15);
    }
}

TEST(Geometry, RotatePointTurnsTheAxesAndMayWorkInPlace) {
    TDoublePoint p{1, 0};
    TDoublePoint q;
    // Rotating (1, 0) by π/2 gives (0, -1), which is x' = x cos + y sin and y' = y cos - x sin.
    RotatePoint(p, q, Pi / 2);
    EXPECT_NEAR(q.x, 0, 1e-15);
    EXPECT_NEAR(q.y, -1, 1e-15);
    TDoublePoint r{3, 4};
    // The same object is both source and destination, and the expected values use the original 3
    // and 4, so both inputs must be read before either output is written.
    RotatePoint(r, r, 0.3);
    EXPECT_DOUBLE_EQ(r.x, 3 * std::cos(0.3) + 4 * std::sin(0.3));
    EXPECT_DOUBLE_EQ(r.y, 4 * std::cos(0.3) - 3 * std::sin(0.3));
}

// Kept values must be exactly those computed afresh; 0 and -0 compare equal but have sines of their own sign.
TEST(Geometry, SinCosKeepsOnlyTheValuesOfTheSameAngle) {
    TSinCos kept;
    // Repeating 0.3 checks a kept value. Moving from 0.0 to -0.0 catches values kept by == alone.
    // Returning to 0.3 after other angles checks that the kept value is replaced each time.
    for (const double angle : {0.3, 0.3, 0.0, -0.0, -0.0, 0.3, -1.25, 1e-300}) {
        double c = 0;
        double s = 0;
        kept.Of(angle, c, s);
        // The results are compared as bit patterns, because == would accept a sine of -0.0 where
        // 0.0 is expected.
        EXPECT_EQ(std::bit_cast<uint64_t>(c), std::bit_cast<uint64_t>(std::cos(angle))) << angle;
        EXPECT_EQ(std::bit_cast<uint64_t>(s), std::bit_cast<uint64_t>(std::sin(angle))) << angle;
    }
}

}  // namespace
}  // namespace qv
