// SPDX-License-Identifier: Apache-2.0
// Aiming points: centre, scale, cant angle, smoothing, and the geometry operations.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numbers>

#include "OrlixUsbQVTestStreams.h"
#include "qvsensor/support/Filters.h"

namespace qv::test {
namespace {

constexpr double kPi = std::numbers::pi;

// Axes of a sensor canted by `angle` (1 g = 512 counts along -Y when upright).
TStart18 Canted(double angle, float x, float y, uint8_t found = 1) {
    TStart18 s;
    // Angle 0 gives axes (2048, 1536) and angle π/2 gives (1536, 2048), the same pairs used in
    // AccelerometerAngles. Rounding to whole counts limits how closely the angle is recovered.
    s.axisX = static_cast<uint16_t>(std::lround(2048 - 512 * std::sin(angle)));
    s.axisY = static_cast<uint16_t>(std::lround(2048 - 512 * std::cos(angle)));
    s.x = x;
    s.y = y;
    s.found = found;
    return s;
}

// The unfiltered point, from the centre, the scale and the cant angle.
std::pair<double, double> Expected(const TOrlixUsbQVSensor& sensor, const TQVDataPacket_V1& p, double angle) {
    // X is measured from the centre towards smaller pixel values, and Y away from it. The pair is
    // then rotated by the angle. For example, with the centre at (100, 50) and scale 6.666667, the
    // pixel (15, 7.5) gives px = 0 and py = 0.
    const double px = sensor.CenterX() - static_cast<double>(p.X) * p.Scale;
    const double py = static_cast<double>(p.Y) * p.Scale - sensor.CenterY();
    return {px * std::cos(angle) - py * std::sin(angle), px * std::sin(angle) + py * std::cos(angle)};
}

// The packet's timer, index and shock value become the point's dwCounter, dwSampleCounter and mic.
// The cant angle comes back within 0.002 of 0.3 because the axes were rounded.
TEST(OrlixUsbQVPoints, PointFromAFoundTarget) {
    TRecordingSensor sensor;
    TStart18 s = Canted(0.3, 480.5f, 250.25f);
    s.timer = 777;
    s.index = 12;
    s.shockValue = 33;
    sensor.Payload(Start18(s));
    ASSERT_EQ(sensor.Kinds(), "pq");
    const TQueuedPoint_V1& q = sensor.Points[0];
    const TQVDataPacket_V1& p = sensor.Packets[0];
    const double angle = AccelerometerAngle(p);
    EXPECT_NEAR(angle, 0.3, 0.002);
    const auto [xmm, ymm] = Expected(*sensor, p, angle);
    EXPECT_NEAR(q.xmm, xmm, 1e-9);
    EXPECT_NEAR(q.ymm, ymm, 1e-9);
    EXPECT_EQ(q.angle, angle);  // the first point primes the filters: unfiltered
    EXPECT_EQ(q.x[0], 480.5);
    EXPECT_EQ(q.y[0], 250.25);
    EXPECT_EQ(q.dwCounter, 777u);
    EXPECT_EQ(q.dwSampleCounter, 12u);
    EXPECT_EQ(q.mic, 33.0);
    EXPECT_EQ(q.targetindex, 1);
    EXPECT_TRUE(q.valid);
    EXPECT_EQ(q.VisibleDistance, 50000.0);
    EXPECT_EQ(q.scale, p.Scale);
    EXPECT_FALSE(q.OffScale);
    EXPECT_EQ(q.OffScaleBits, 0u);
    // Only slot 0 of the point's x/y arrays is filled.
    EXPECT_EQ(q.x[1], 0.0);
    EXPECT_EQ(sensor->LastQP().xmm, q.xmm);
    // LastQP keeps a copy of the newest point, and its ExtraData points at the sensor's own
    // Packet().
    EXPECT_EQ(sensor->LastQP().ExtraData, &sensor->Packet());
}

TEST(OrlixUsbQVPoints, FoundFlags) {
    // 0x00 means no target: the point is invalid and has no coordinates. 0x04 gives a valid point
    // whose coordinates are NaN. Any value with bit 0 set carries coordinates.
    struct TCase {
        uint8_t found;
        bool valid;
        bool coordinates;
    };
    for (const TCase c : {TCase{0x00, false, false}, TCase{0x04, true, false}, TCase{0x01, true, true},
                          TCase{0x05, true, true}, TCase{0xFF, true, true}}) {
        TRecordingSensor sensor;
        sensor.Payload(Start18(Canted(0, 500, 240, c.found)));
        const TQueuedPoint_V1& q = sensor.Points.at(0);
        EXPECT_EQ(q.valid, c.valid) << int{c.found};
        EXPECT_EQ(!std::isnan(q.xmm), c.coordinates) << int{c.found};
        EXPECT_EQ(!std::isnan(q.ymm), c.coordinates);
        EXPECT_EQ(!std::isnan(q.x[0]), c.coordinates);
        EXPECT_EQ(!std::isnan(q.y[0]), c.coordinates);
        if (!c.coordinates) {
            // A missing coordinate is the quiet NaN with the sign bit set, and the angle is then
            // 0.
            EXPECT_EQ(std::bit_cast<uint64_t>(q.xmm), 0xFFF8000000000000u);
            EXPECT_EQ(q.angle, 0.0);
        }
    }
}

// The second point differs from its raw value because it is smoothed. Found values 0x05, 0x09 and
// 0x11 add bit 2, 3 or 4 to bit 0, and each one restarts the filters: the point equals its raw
// value and the angle equals the raw accelerometer angle.
TEST(OrlixUsbQVPoints, SmoothingRestartsAfterALostTargetAndOnRestartFlags) {
    TRecordingSensor sensor;
    sensor.Payload(Start18(Canted(0, 500, 240)));
    sensor.Payload(Start18(Canted(0, 510, 240)));
    const auto [jumpX, jumpY] = Expected(*sensor, sensor.Packets[1], 0);
    EXPECT_NE(sensor.Points[1].xmm, jumpX);  // smoothed
    (void)jumpY;
    for (uint8_t restart : {uint8_t{0x05}, uint8_t{0x09}, uint8_t{0x11}}) {
        sensor.Payload(Start18(Canted(0.1, 520, 250, restart)));
        const auto [x, y] = Expected(*sensor, sensor.Packets.back(), sensor.Points.back().angle);
        EXPECT_EQ(sensor.Points.back().xmm, x) << int{restart};
        EXPECT_EQ(sensor.Points.back().ymm, y);
        EXPECT_EQ(sensor.Points.back().angle, AccelerometerAngle(sensor.Packets.back()));
        // A normal point after each restart gives the filters history again before the next flag
        // is tried.
        sensor.Payload(Start18(Canted(0, 500, 240)));
    }
    // A lost target (found = 0) also restarts smoothing, so the next found point is unfiltered.
    sensor.Payload(Start18(Canted(0, 500, 240, 0)));
    sensor.Payload(Start18(Canted(0.2, 530, 200)));
    const auto [x, y] = Expected(*sensor, sensor.Packets.back(), sensor.Points.back().angle);
    EXPECT_EQ(sensor.Points.back().xmm, x);
    EXPECT_EQ(sensor.Points.back().ymm, y);
}

// With the angle filter off, xmm and ymm must equal exactly what a TCheb2 low-pass, set up with
// (0.15, LowPass, 0.5, 2), gives when fed the raw values in the same order.
TEST(OrlixUsbQVPoints, FiltersFollowTheDesign) {
    TRecordingSensor sensor;
    sensor->EnableAngleFilter(false);
    TCheb2 x;
    TCheb2 y;
    x.Init(0.15, LowPass, 0.5, 2);
    y.Init(0.15, LowPass, 0.5, 2);
    for (int i = 0; i < 6; ++i) {
        sensor.Payload(Start18(Canted(0.01 * i, 500.0f + 3 * i, 240.0f - i)));
        const auto [ex, ey] = Expected(*sensor, sensor.Packets.back(), sensor.Points.back().angle);
        EXPECT_EQ(sensor.Points.back().xmm, x.Filter(ex)) << i;
        EXPECT_EQ(sensor.Points.back().ymm, y.Filter(ey)) << i;
        EXPECT_EQ(sensor.Points.back().angle, AccelerometerAngle(sensor.Packets.back()));
    }
}

TEST(OrlixUsbQVPoints, AccelerometerAngles) {
    struct TCase {
        uint16_t x, y;
        double angle;
    };
    // Every case matches atan2(2048 - x, 2048 - y): upright (2048, 1536) is 0, x = 1536 is π/2, y
    // = 2560 is π, x = 2560 is -π/2, and (2048, 2048) is 0.
    for (const TCase c : {TCase{2048, 2048, 0}, TCase{1536, 2048, kPi / 2}, TCase{2048, 2560, kPi},
                          TCase{2048, 1536, 0}, TCase{2560, 2048, -kPi / 2}}) {
        TQVDataPacket_V1 p{};
        p.wAxisX = c.x;
        p.wAxisY = c.y;
        EXPECT_DOUBLE_EQ(AccelerometerAngle(p), c.angle) << c.x << "," << c.y;
    }
    TQVDataPacket_V1 p{};
    // atan2(-52, -512) is about -3.04, on the negative side of the wrap.
    p.wAxisX = 2100;  // just below the wrap: stays near -pi, never jumps to +pi
    p.wAxisY = 2560;
    EXPECT_LT(AccelerometerAngle(p), -3.0);
    EXPECT_GT(AccelerometerAngle(p), -kPi);
}

// FixAngle overrides the accelerometer whatever it reads. After FixedAngle(false), flag 0x05
// restarts the filter so the jump from 0.1 to 0.5 is not smoothed.
TEST(OrlixUsbQVPoints, FixedAngleIsUsedWhateverTheAccelerometerSays) {
    TRecordingSensor sensor;
    sensor->FixAngle(0.1);
    EXPECT_TRUE(sensor->FixedAngle());
    sensor.Payload(Start18(Canted(1.0, 500, 240)));
    sensor.Payload(Start18(Canted(-1.0, 500, 240)));
    EXPECT_EQ(sensor.Points[0].angle, 0.1);
    EXPECT_EQ(sensor.Points[1].angle, 0.1);
    sensor->FixedAngle(false);
    sensor.Payload(Start18(Canted(0.5, 500, 240, 0x05)));
    EXPECT_NEAR(sensor.Points[2].angle, 0.5, 0.002);
}

// 10000 / 7500 gives 1.333333 mm per pixel, so 3 px is 4 mm, and MMToPixel is the inverse.
TEST(OrlixUsbQVPoints, WorkingDistanceSetsTheScale) {
    TRecordingSensor sensor;
    sensor->WorkingDistance(10000);
    EXPECT_EQ(sensor->WorkingDistance(), 10000.0);
    EXPECT_NEAR(sensor->PixelToMM(1), 1.333333, 1e-6);
    EXPECT_DOUBLE_EQ(sensor->PixelToMM(3), 4.0);
    EXPECT_NEAR(sensor->MMToPixel(4), 3.0, 1e-12);
    sensor.Payload(Start18(Canted(0, 500, 240)));
    EXPECT_EQ(sensor.Packets[0].Scale, sensor->PixelToMM(1));
    EXPECT_EQ(sensor.Points[0].VisibleDistance, 10000.0);
}

TEST(OrlixUsbQVPoints, SensorPositions) {
    struct TCase {
        uint16_t x, y, z;
        int32_t position;
    };
    // The dominant axis decides the position: z 2600 gives 1, z 1500 gives 2, y 2600 gives 3, y
    // 1536 gives 4, x 2600 gives 5 and x 1500 gives 6. y and z both at 2300 gives 0. With z at
    // 2600, x at 2239 still gives 1, but 2240 (192 counts off 2048) gives 0.
    for (const TCase c : {TCase{2048, 2048, 2600, 1}, TCase{2048, 2048, 1500, 2}, TCase{2100, 2600, 2000, 3},
                          TCase{2048, 1536, 2048, 4}, TCase{2600, 2048, 2048, 5}, TCase{1500, 2048, 2048, 6},
                          TCase{2048, 2300, 2300, 0}, TCase{2240, 2048, 2600, 0}, TCase{2239, 2048, 2600, 1}}) {
        TQVDataPacket_V1 p{};
        p.wAxisX = c.x;
        p.wAxisY = c.y;
        p.wAxisZ = c.z;
        TRecordingSensor sensor;
        EXPECT_EQ(sensor->SensorPosition(&p), c.position) << c.x << "," << c.y << "," << c.z;
    }
}

// With the same fixed angle and no XY filter, DoCorrection(1, 2, angle) moves the point by exactly
// 1 mm in x and 2 mm in y at each angle tried.
TEST(OrlixUsbQVPoints, CorrectionShiftsPointsOfItsAngle) {
    for (double angle : {0.0, 0.4, -2.0}) {
        TRecordingSensor plain;
        TRecordingSensor corrected;
        plain->EnableXYFilter(false);
        corrected->EnableXYFilter(false);
        plain->FixAngle(angle);
        corrected->FixAngle(angle);
        corrected->DoCorrection(1, 2, angle);
        const TBytes payload = Start18(Canted(0, 470, 260));
        plain.Payload(payload);
        corrected.Payload(payload);
        EXPECT_NEAR(corrected.Points[0].xmm - plain.Points[0].xmm, 1.0, 1e-9) << angle;
        EXPECT_NEAR(corrected.Points[0].ymm - plain.Points[0].ymm, 2.0, 1e-9) << angle;
    }
}

TEST(OrlixUsbQVPoints, SetCenterMovesTheOrigin) {
    TRecordingSensor sensor;
    sensor->EnableXYFilter(false);
    sensor->SetCenter(100, 50);
    EXPECT_EQ(sensor->CenterX(), 100.0);
    EXPECT_EQ(sensor->CenterY(), 50.0);
    sensor.Payload(Start18(Canted(0, 15, 7.5)));  // 15 px = 100 mm, 7.5 px = 50 mm
    EXPECT_NEAR(sensor.Points[0].xmm, 0, 1e-9);
    EXPECT_NEAR(sensor.Points[0].ymm, 0, 1e-9);
}

// Both handlers throw, one a std::runtime_error and one an int. Neither stops the stream: both
// points are delivered, and LastQP holds the second point's counter, 1000, the timer a TStart18
// keeps when not set.
TEST(OrlixUsbQVPoints, FailingHandlersDoNotStopTheStream) {
    TRecordingSensor sensor;
    int points = 0;
    sensor->OnPacket([](TObject*, PQVDataPacket) { throw std::runtime_error("packet"); });
    sensor->OnNewPoint([&points](TObject*, PQueuedPoint) {
        ++points;
        throw 1;
    });
    sensor.Payload(Start18(Canted(0, 500, 240)));
    sensor.Payload(Start18(Canted(0, 500, 240)));
    EXPECT_EQ(points, 2);
    EXPECT_EQ(sensor->LastQP().dwCounter, 1000u);
}

// ResetFilters makes the next point unfiltered, just like the very first one.
TEST(OrlixUsbQVPoints, ResetFiltersPrimesAgain) {
    TRecordingSensor sensor;
    sensor.Payload(Start18(Canted(0, 500, 240)));
    sensor->ResetFilters();
    sensor.Payload(Start18(Canted(0.2, 530, 200)));
    const auto [x, y] = Expected(*sensor, sensor.Packets.back(), sensor.Points.back().angle);
    EXPECT_EQ(sensor.Points.back().xmm, x);
    EXPECT_EQ(sensor.Points.back().ymm, y);
}

}  // namespace
}  // namespace qv::test
