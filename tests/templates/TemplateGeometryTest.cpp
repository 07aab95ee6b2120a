// SPDX-License-Identifier: Apache-2.0
// Template geometry without a device: round targets, archery faces, the small fixed pattern, unusable
// geometry, sizes that would wrap around, the rounding of points and the size of custom templates.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "qvsensor/sensor/OrlixUsbQVTemplates.h"

namespace qv {
namespace {

// Lens distance passed to every builder; at row binning 1 and distance 10 it gives 0.75 pixels per
// millimetre, which the worked numbers below use.
constexpr double kLens = 45;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using TPoint = std::pair<int, int>;

// Returns item i as a pair so that gtest can compare points and print them when they differ.
TPoint At(const TQVTemplate& t, int i) { return {t.Items[i].x, t.Items[i].y}; }

// Collects count consecutive points from index first, so a whole ring can be compared against one
// expected list.
std::vector<TPoint> Points(const TQVTemplate& t, int first, int count) {
    std::vector<TPoint> points;
    for (int i = first; i < first + count; ++i) points.push_back(At(t, i));
    return points;
}

/// A record whose every field is set, to see what a builder leaves alone.
TQVTemplate Sentinel() {
    // Value-initialises the record, then gives every field a value no builder would write, so any
    // field a builder touches shows up as changed.
    TQVTemplate t{};
    for (auto& item : t.Items) item = {7, -7, 9};
    t.nPoints = 33;
    t.bValid = 1;
    t.bRotating = 1;
    t.AllSize = 1234;
    t.BlackSize = 4321;
    return t;
}

// Expected black and overall sizes for one row binning; each size is 2 × rounded radius + 1.
struct TSizes {
    uint8_t RowBin;
    uint16_t BlackSize;
    uint16_t AllSize;
};

// Black radius is 15.25 × 0.55 × 0.75 ≈ 6.29 and white radius 15.25 × 1.9 × 0.75 ≈ 21.73 at
// binning 1, giving 13 and 45; halving or quartering them at binning 2 and 4 gives 3.14 and 10.86,
// then 1.57 and 5.43, hence 7/23 and 5/11.
TEST(RoundTargetTemplate, CircularFormPerRowBinning) {
    for (const TSizes& c : {TSizes{1, 13, 45}, TSizes{2, 7, 23}, TSizes{4, 5, 11}}) {
        SCOPED_TRACE(int{c.RowBin});
        TQVTemplate t{};
        // The arguments are lens, row binning, mark size in millimetres, distance, black factor
        // and white factor.
        BuildRoundTargetTemplate(t, kLens, c.RowBin, 30.5, 10, 0.55, 1.9);
        EXPECT_EQ(t.nPoints, 41);
        EXPECT_EQ(t.BlackSize, c.BlackSize);
        EXPECT_EQ(t.AllSize, c.AllSize);
        EXPECT_EQ(t.bValid, 1);
        EXPECT_EQ(t.bRotating, 0);
        // 41 points are the centre, 8 black points and 32 white ones, so indices 0 to 8 are black
        // and the rest white.
        for (int i = 0; i < 41; ++i) EXPECT_EQ(t.Items[i].kind, i <= 8 ? kTemplateBlack : kTemplateWhite) << i;
    }
}

// Points are rounded from the unrounded radius: black 6.29 × cos 45° ≈ 4.45 gives 4, white 21.73 ×
// cos 11.25° ≈ 21.31 gives 21.
TEST(RoundTargetTemplate, PointsAtRowBinningOne) {
    TQVTemplate t{};
    BuildRoundTargetTemplate(t, kLens, 1, 30.5, 10, 0.55, 1.9);
    EXPECT_EQ(At(t, 0), TPoint(0, 0));
    const std::vector<TPoint> black{{6, 0}, {4, 4}, {0, 6}, {-4, 4}, {-6, 0}, {-4, -4}, {0, -6}, {4, -4}};
    EXPECT_EQ(Points(t, 1, 8), black);
    const std::vector<TPoint> firstWhite{{22, 0}, {21, 4}, {20, 8}, {18, 12}};
    EXPECT_EQ(Points(t, 9, 4), firstWhite);
    EXPECT_EQ(At(t, 9 + 8), TPoint(0, 22));   // a quarter turn on
    EXPECT_EQ(At(t, 9 + 16), TPoint(-22, 0));
}

TEST(RoundTargetTemplate, SmallMarkGetsTheFixedPattern) {
    // Starts from the sentinel so that the test also proves the fixed pattern overwrites nPoints,
    // sizes and both flags.
    TQVTemplate t = Sentinel();
    BuildRoundTargetTemplate(t, kLens, 4, 112.4, 50, 0.55, 1.9);  // black radius 1.159
    // Expected fixed pattern; its first four points are black and the remaining twenty are white.
    const std::vector<TPoint> pattern{{0, 0},   {1, 0},   {0, 1},   {1, 1},  {0, 4},   {1, 4},  {2, 4},  {3, 3},
                                      {4, 2},   {4, 1},   {4, 0},   {4, -1}, {3, -2},  {2, -3}, {1, -3}, {0, -3},
                                      {-1, -3}, {-2, -2}, {-3, -1}, {-3, 0}, {-3, 1},  {-3, 2}, {-2, 3}, {-1, 4}};
    ASSERT_EQ(t.nPoints, 24);
    EXPECT_EQ(Points(t, 0, 24), pattern);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(t.Items[i].kind, i < 4 ? kTemplateBlack : kTemplateWhite) << i;
    EXPECT_EQ(t.AllSize, 8);
    EXPECT_EQ(t.BlackSize, 2);
    EXPECT_EQ(t.bValid, 1);
    EXPECT_EQ(t.bRotating, 0);
}

/// The mark diameter (millimetres, black factor 1) whose black radius comes out as exactly r at k.
double BlackSizeForRadius(double r, double k) {
    // Starts from the algebraic inverse, then steps one representable double at a time until the
    // product hits r. The expression is the same one the builder is expected to compute with black
    // factor 1.
    double size = 2 * r / k;
    while (size / 2 * 1.0 * k < r) size = std::nextafter(size, kInf);
    while (size / 2 * 1.0 * k > r) size = std::nextafter(size, 0.0);
    return size;
}

TEST(RoundTargetTemplate, BoundariesOfTheFixedPattern) {
    // Row binning 1 at distance 10, so k is 0.75.
    const double k = TemplatePixelsPerMM(kLens, 1, 10);
    struct TCase {
        double Radius;
        uint16_t Points;
        uint8_t Valid;
    };
    // A black radius of 1.3 keeps the full 41-point form and 1.2999 switches to the fixed pattern.
    // The pattern is valid down to 0.7, and 0.69 is not.
    for (const TCase& c : {TCase{1.3, 41, 1}, TCase{1.2999, 24, 1}, TCase{0.7, 24, 1}, TCase{0.69, 24, 0}}) {
        SCOPED_TRACE(c.Radius);
        const double size = BlackSizeForRadius(c.Radius, k);
        // Guards the search: if no double gives exactly this radius, the boundary case would test
        // nothing.
        ASSERT_EQ(size / 2 * 1.0 * k, c.Radius);
        TQVTemplate t{};
        BuildRoundTargetTemplate(t, kLens, 1, size, 10, 1.0, 3.0);
        EXPECT_EQ(t.nPoints, c.Points);
        EXPECT_EQ(t.bValid, c.Valid);
        if (c.Points == 41) {
            // Radius 1.3 rounds to 1, so the black size is 2 × 1 + 1 = 3.
            EXPECT_EQ(t.BlackSize, 3);
        }
    }
}

TEST(ArcheryTemplate, SizesPerRowBinning) {
    struct TCase {
        uint8_t RowBin;
        uint16_t BlackSize;
        uint16_t AllSize;
        uint8_t Valid;
    };
    // Radii are size × 0.35 × k for black and size × 0.475 × k for white. At binning 1 the 400 mm
    // face gives 58.33 and 79.17, so 117 and 159; at binning 4 it gives 14.58 and 19.79, so 31 and
    // 41. Only the last is valid.
    for (const TCase& c : {TCase{1, 117, 159, 0}, TCase{2, 59, 81, 0}, TCase{4, 31, 41, 1}}) {
        SCOPED_TRACE(int{c.RowBin});
        TQVTemplate t{};
        BuildArcheryTemplate(t, kLens, c.RowBin, 400, 18);
        EXPECT_EQ(t.nPoints, 16);
        EXPECT_EQ(t.BlackSize, c.BlackSize);
        EXPECT_EQ(t.AllSize, c.AllSize);
        EXPECT_EQ(t.bValid, c.Valid);
        EXPECT_EQ(t.bRotating, 0);
    }
}

TEST(ArcheryTemplate, PointsAtRowBinningFour) {
    TQVTemplate t{};
    BuildArcheryTemplate(t, kLens, 4, 400, 18);  // radii 14.583 and 19.792
    // Diagonals are 14.58 × cos 45° ≈ 10.3 giving 10 and 19.79 × cos 45° ≈ 14.0 giving 14; unlike
    // the round target there is no centre point.
    const std::vector<TPoint> black{{15, 0}, {10, 10}, {0, 15}, {-10, 10}, {-15, 0}, {-10, -10}, {0, -15}, {10, -10}};
    const std::vector<TPoint> white{{20, 0}, {14, 14}, {0, 20}, {-14, 14}, {-20, 0}, {-14, -14}, {0, -20}, {14, -14}};
    EXPECT_EQ(Points(t, 0, 8), black);
    EXPECT_EQ(Points(t, 8, 8), white);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(t.Items[i].kind, i < 8 ? kTemplateBlack : kTemplateWhite) << i;
}

TEST(TemplateGeometry, UnusableGeometryGivesAnEmptyTemplate) {
    struct TCase {
        const char* What;
        double Lens;
        uint8_t RowBin;
        double Distance;
    };
    // Each case makes the pixel scale unusable: a non-finite or non-positive input, a zero row
    // binning, a quotient that overflows to infinity, or one too small to use.
    const TCase cases[] = {
        {"lens distance not a number (erased flash)", kNaN, 1, 10},
        {"lens distance infinite", kInf, 1, 10},
        {"lens distance 0", 0, 1, 10},
        {"lens distance negative", -45, 1, 10},
        {"distance 0", kLens, 1, 0},
        {"distance negative", kLens, 1, -10},
        {"distance not a number", kLens, 1, kNaN},
        {"distance infinite", kLens, 1, kInf},
        {"row binning 0", kLens, 0, 10},
        {"scale overflows", 3e38, 1, 1e-300},
        {"scale vanishes", kLens, 1, 1e308},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        // A scale of 0 signals unusable geometry to the builders.
        EXPECT_EQ(TemplatePixelsPerMM(c.Lens, c.RowBin, c.Distance), 0);
        TQVTemplate round = Sentinel();
        BuildRoundTargetTemplate(round, c.Lens, c.RowBin, 30.5, c.Distance, 0.55, 1.9);
        TQVTemplate archery = Sentinel();
        BuildArcheryTemplate(archery, c.Lens, c.RowBin, 400, c.Distance);
        // Both builders must set only nPoints to 0 and leave every other field, including item 0,
        // as the sentinel set it.
        for (const TQVTemplate* t : {&round, &archery}) {
            EXPECT_EQ(t->nPoints, 0);
            // Everything else is the caller's.
            EXPECT_EQ(t->bValid, 1);
            EXPECT_EQ(t->bRotating, 1);
            EXPECT_EQ(t->AllSize, 1234);
            EXPECT_EQ(t->BlackSize, 4321);
            EXPECT_EQ(At(*t, 0), TPoint(7, -7));
        }
    }
}

TEST(TemplateGeometry, HugeOrNegativeSizesAreNeverValid) {
    // Existing comment gives the scale; white factor 1.0 makes the white radius size / 2 × k =
    // 32768 exactly.
    const double k = TemplatePixelsPerMM(kLens, 1, 10);  // 0.75
    // A white radius of 32768 template pixels: the diameter 65537 would read as 1 in 16 bits.
    TQVTemplate round{};
    BuildRoundTargetTemplate(round, kLens, 1, 2 * 32768 / k, 10, 0.55, 1.0);
    // Points are still made, since each coordinate is kept in a byte on its own, but the overall
    // size saturates at 65535 and the record is marked invalid.
    EXPECT_EQ(round.nPoints, 41);
    EXPECT_EQ(round.bValid, 0);
    EXPECT_EQ(round.AllSize, 65535);
    // The same for an archery face whose outer ring has that radius.
    TQVTemplate archery{};
    // Dividing by 0.475 undoes the white-ring factor, so the outer radius is 32768 again.
    BuildArcheryTemplate(archery, kLens, 1, 32768 / 0.475 / k, 10);
    EXPECT_EQ(archery.bValid, 0);
    EXPECT_EQ(archery.AllSize, 65535);
    // A negative white factor gives a negative diameter.
    TQVTemplate negative{};
    BuildRoundTargetTemplate(negative, kLens, 1, 30.5, 10, 0.55, -1.9);
    EXPECT_EQ(negative.bValid, 0);
    // Negative diameter clamps to 0 rather than wrapping.
    EXPECT_EQ(negative.AllSize, 0);
    // Sizes that are not numbers, or absurdly large: points stay defined, nothing is valid.
    for (const double size : {kNaN, kInf, 1e300}) {
        SCOPED_TRACE(size);
        TQVTemplate t{};
        BuildRoundTargetTemplate(t, kLens, 1, size, 10, 0.55, 1.9);
        EXPECT_EQ(t.bValid, 0);
        // Reuses the same record, so the archery builder must clear the validity flag itself.
        BuildArcheryTemplate(t, kLens, 1, size, 10);
        EXPECT_EQ(t.bValid, 0);
    }
}

TEST(MakeTemplateItem, RoundsHalvesToEvenAndKeepsTheLowByte) {
    struct TCase {
        double Value;
        int Stored;
    };
    // Rounding is half to even, then the low byte is kept as a signed value: 127.6 rounds to 128
    // and is stored as -128, 300 keeps 300 − 256 = 44, -300 keeps -44. Non-finite values and 1e300
    // store 0.
    const TCase cases[] = {{2.5, 2},     {3.5, 4},    {-2.5, -2},  {-0.5, 0},    {0.49, 0},  {-6.51, -7},
                           {127.4, 127}, {127.6, -128}, {-128.4, -128}, {300, 44}, {-300, -44}, {kNaN, 0},
                           {kInf, 0},    {1e300, 0}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Value);
        TQVTemplateItem item{};
        // y gets the negated value, so each case also checks x alone.
        MakeTemplateItem(kTemplateBlack, item, c.Value, -c.Value);
        EXPECT_EQ(item.x, c.Stored);
        EXPECT_EQ(item.kind, kTemplateBlack);
    }
    TQVTemplateItem item{};
    // 1.5 and -1.5 round away from zero to 2 and -2 under half to even.
    MakeTemplateItem(kTemplateWhite, item, 1.5, -1.5);
    EXPECT_EQ(item.x, 2);
    EXPECT_EQ(item.y, -2);
    EXPECT_EQ(item.kind, kTemplateWhite);
}

TEST(CalculateTemplateSize, PerAxisOrEuclidean) {
    struct TCase {
        std::vector<TPoint> Points;
        uint8_t Rotating;
        uint16_t AllSize;
    };
    // Without rotation the size is 2 × the largest absolute coordinate + 1, so 7 gives 15 and 5
    // gives 11. With rotation the largest distance from the centre is rounded, so 7.28 or 7.07
    // gives 15. No points give 1, -128 on one axis gives 257, and 181.02 gives 363.
    const TCase cases[] = {
        {{{3, -5}, {-7, 2}}, 0, 15}, {{{3, -5}, {-7, 2}}, 1, 15},  // nearest(sqrt(53)) = 7
        {{{5, 5}}, 0, 11},           {{{5, 5}}, 1, 15},            // nearest(7.071) = 7
        {{}, 0, 1},                  {{}, 1, 1},
        {{{-128, 0}}, 0, 257},       {{{-128, -128}}, 1, 363},     // nearest(181.02) = 181
    };
    for (const TCase& c : cases) {
        TQVTemplate t{};
        t.nPoints = static_cast<uint16_t>(c.Points.size());
        for (size_t i = 0; i < c.Points.size(); ++i)
            t.Items[i] = {static_cast<int8_t>(c.Points[i].first), static_cast<int8_t>(c.Points[i].second), 1};
        t.bRotating = c.Rotating;
        // Preset so that the expectation below shows the calculation resets the black size to 0.
        t.BlackSize = 99;
        CalculateTemplateSize(t);
        EXPECT_EQ(t.AllSize, c.AllSize) << c.Points.size() << " points, rotating " << int{c.Rotating};
        EXPECT_EQ(t.BlackSize, 0);
    }
}

TEST(CalculateTemplateSize, LooksAtNoMoreThanTheRecordHolds) {
    TQVTemplate t{};
    // Only entry 63 is set, with radius 20, so the size can only come from it: 2 × 20 + 1 = 41.
    t.Items[63] = {20, 0, 0};
    t.nPoints = 1000;  // a record that claims more points than it has
    CalculateTemplateSize(t);
    // A count past the capacity is treated as the capacity; the point at index 63 still counts.
    EXPECT_EQ(t.AllSize, 41);
}

}  // namespace
}  // namespace qv
