// SPDX-License-Identifier: Apache-2.0
// A new sensor object: its defaults, its wire records, and the commands that need a device.
#include <gtest/gtest.h>

#include <cstring>

#include "qvsensor/sensor/OrlixUsbQV.h"

namespace qv {
namespace {

// A sensor made on a path that is never opened still reports a full set of defaults. This pins
// every one of them, so changing any default means changing this test.
TEST(OrlixUsbQVDefaults, NewObject) {
    const auto sensor = TComponent::Make<TOrlixUsbQVSensor>("/nowhere");
    const TOrlixUsbQVSensor& s = *sensor;
    EXPECT_FALSE(s.Started());
    EXPECT_EQ(s.ShutterWidth(), 32);
    EXPECT_EQ(s.RowBin(), 4);
    EXPECT_EQ(s.Mode(), 1);
    EXPECT_EQ(s.FrameWidth(), 80);
    EXPECT_EQ(s.FrameHeight(), 80);
    EXPECT_EQ(s.FrameSize(), 80);
    EXPECT_EQ(s.WorkingDistance(), 50000.0);
    EXPECT_DOUBLE_EQ(s.CenterX(), 3340.0);
    EXPECT_DOUBLE_EQ(s.CenterY(), 1600.0);
    EXPECT_EQ(s.X0(), 501);
    EXPECT_EQ(s.Y0(), 240);
    EXPECT_EQ(s.MatrixWidth(), 752);
    EXPECT_EQ(s.MatrixHeight(), 480);
    EXPECT_EQ(s.PixelSize(), 0.006);
    EXPECT_TRUE(s.EnableXYFilter());
    EXPECT_TRUE(s.EnableAngleFilter());
    EXPECT_TRUE(s.StorePoints());
    EXPECT_FALSE(s.SkipFrames());
    EXPECT_FALSE(s.FixedAngle());
    EXPECT_EQ(s.DataMode(), 0);
    EXPECT_EQ(s.StartX(), 4);
    EXPECT_EQ(s.StartY(), 4);
    EXPECT_EQ(s.MicLevel(), 16);
    EXPECT_EQ(s.MicEdgeLevel(), 1);
    EXPECT_EQ(s.CalibratedDistance(), 0xFFFFFFFFu);
    // The MT9 centre repeats X0/Y0 (501, 240). These are the same numbers the default flash record
    // writes at bytes 4–7 in WireRoundTrips.
    EXPECT_EQ(s.MT9CenterX(), 501);
    EXPECT_EQ(s.MT9CenterY(), 240);
    EXPECT_EQ(s.BlackLevel(), 200);
    EXPECT_EQ(s.WhiteLevel(), 255);
    EXPECT_EQ(s.ScaleK(), 1.0f);
    EXPECT_EQ(s.LensDistance(), 45.0f);
    // The scale is the working distance divided by 7500: 50000 / 7500 = 6.666667 here, and 10000 /
    // 7500 = 1.333333 in WorkingDistanceSetsTheScale.
    EXPECT_NEAR(s.PixelToMM(1), 6.666667, 1e-6);
    EXPECT_EQ(s.FollowZoneRadius(), 240);
    EXPECT_EQ(s.TimerValue(), 0);
    EXPECT_EQ(s.MT9VrefADC(), 0);
    EXPECT_EQ(s.AnalogGain(), 64);
    EXPECT_EQ(s.AutoAdjustShutter(), 1);
    EXPECT_FALSE(s.AdjustShutterIfTargetLost());
    EXPECT_FALSE(s.AdjustShutter());
    // 0x0201, 0x0101 and 1 are the same words that TQVCLKParameters::ReadFrom decodes from bytes
    // 01 02 01 01 01 00 below.
    EXPECT_EQ(s.CLKParameters().wCLKParametersBin1, 0x0201);
    EXPECT_EQ(s.CLKParameters().wCLKParametersBin2, 0x0101);
    EXPECT_EQ(s.CLKParameters().wCLKParametersBin4, 1);
    EXPECT_EQ(s.PiesoParameters().wMinPiesoLevel, 64);
    EXPECT_EQ(s.PiesoParameters().wMinPiesoDelta0, 4);
    EXPECT_EQ(s.PiesoParameters().wPiesoEdgeDetectionSamples, 4);
    EXPECT_EQ(s.AutoAdjustAnalogGain(), 2);
    EXPECT_EQ(s.UseRowMasks(), 0);
    EXPECT_EQ(s.MinShutterToGain(), 0);
    EXPECT_EQ(s.MaxShutterToGain(), 0);
    EXPECT_EQ(s.ShockDetectionMode(), 1);
    EXPECT_EQ(s.AccShockEdgeLevel(), 1024);
    EXPECT_EQ(s.FollowInAdjust(), 0);
    EXPECT_EQ(s.Temperature(), 0.0f);
    EXPECT_EQ(s.FPS(), 100);
    EXPECT_FALSE(s.IsAccelerometerCalibrated());
    EXPECT_FALSE(s.UseAccCalibration());
    // All eight row-noise constants are 42. They match the eight 42 bytes at offsets 16–23 of the
    // default flash record.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(s.RowNoiseConst(i), 42);
    EXPECT_EQ(s.FlashParams().Model, 0);
    EXPECT_EQ(s.FlashParams().dwCalibratedDistance, 0xFFFFFFFFu);
    EXPECT_EQ(s.LastQP().dwCounter, 0u);
    EXPECT_EQ(s.Packet().bPacketId, 0);
    EXPECT_EQ(s.DataStage(), 0);
    EXPECT_EQ(s.ProtocolVersionMajor(), 0);
    // Info is fetched after open by default. No OnPacket, OnImage or OnNewPoint handler is set, so
    // each of those getters tests false.
    EXPECT_TRUE(s.GetInfoAfterOpen());
    EXPECT_FALSE(s.OnPacket());
    EXPECT_FALSE(s.OnImage());
    EXPECT_FALSE(s.OnNewPoint());
    EXPECT_EQ(s.DevicePath(), "/nowhere");
}

// Nothing exists at "/nowhere", so every device command returns false instead of throwing.
// Started() stays false even after Start() was called.
TEST(OrlixUsbQVDefaults, DeviceCommandsAnswerFalseWithoutADevice) {
    auto sensor = TComponent::Make<TOrlixUsbQVSensor>("/nowhere");
    EXPECT_EQ(sensor->UsbTransceiver(), ORLIX_USB_MSP430X5XX);
    EXPECT_FALSE(sensor->Open());
    EXPECT_FALSE(sensor->Start());
    EXPECT_FALSE(sensor->Stop());
    EXPECT_FALSE(sensor->ResetToDefaults());
    TSerialNum serial{};
    EXPECT_FALSE(sensor->GetSerialNum(&serial));
    uint16_t hw = 0, fw = 0;
    EXPECT_FALSE(sensor->GetVersion(hw, fw));
    // A null output pointer is accepted here, because the call fails before anything is written.
    EXPECT_FALSE(sensor->GetProtocolVersion(nullptr));
    EXPECT_FALSE(sensor->Started());
}

TEST(OrlixUsbQVDefaults, OwnerFreesTheSensor) {
    auto owner = TComponent::Make<TOrlixUsbQVSensor>("owner");
    // Create with an owner adds the child to the owner's component list, which is why
    // ComponentCount() becomes 1. Resetting the owner must then free the child exactly once.
    auto* child = TComponent::Create<TOrlixUsbQVSensor>(owner.get(), "child");
    child->AssumeProtocolVersion(18);
    EXPECT_EQ(owner->ComponentCount(), 1);
    owner.reset();  // frees the child with it (checked by the sanitizers)
}

TEST(OrlixUsbQVRecords, WireRoundTrips) {
    uint8_t wire[TQV01FlashParams::kWireSize];
    TQV01FlashParams::Defaults().WriteTo(wire);
    // Little-endian layout of the defaults: bytes 0–3 hold 0xFFFFFFFF (the calibrated distance),
    // 4–5 hold 0x01F5 = 501 and 6–7 hold 0x00F0 = 240. Bytes 8–11 hold 0x3F800000 = 1.0f and 12–15
    // hold 0x42340000 = 45.0f, which reads back as LensDistance. Bytes 16–23 are the row-noise
    // constants and 24–25 are zero.
    const uint8_t expected[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xF5, 0x01, 0xF0, 0x00, 0x00, 0x00, 0x80, 0x3F, 0x00,
                                0x00, 0x34, 0x42, 42,   42,   42,   42,   42,   42,   42,   42,   0x00, 0x00};
    EXPECT_EQ(0, std::memcmp(wire, expected, sizeof wire));
    const TQV01FlashParams back = TQV01FlashParams::ReadFrom(wire);
    EXPECT_EQ(back.wMT9CenterX, 501);
    EXPECT_EQ(back.LensDistance, 45.0f);

    // Setting ZCal[11] lands on byte 35 and XCal[0] on byte 0, so the calibration arrays are one
    // byte per entry. XOffs follows at bytes 36–37 as a signed 16-bit value: -2 is 0xFFFE, written
    // FE FF. The checksum's low byte is at 42.
    TQVAccCalibration acc{};
    acc.XCal[0] = 1;
    acc.ZCal[11] = 2;
    acc.XOffs = -2;
    acc.ZOffs = 300;
    acc.wChecksum = 0xBEEF;
    uint8_t accWire[TQVAccCalibration::kWireSize];
    acc.WriteTo(accWire);
    EXPECT_EQ(accWire[0], 1);
    EXPECT_EQ(accWire[35], 2);
    EXPECT_EQ(accWire[36], 0xFE);
    EXPECT_EQ(accWire[37], 0xFF);
    EXPECT_EQ(accWire[42], 0xEF);
    const TQVAccCalibration accBack = TQVAccCalibration::ReadFrom(accWire);
    EXPECT_EQ(accBack.XOffs, -2);
    // 300 does not fit in one byte, so this round trip shows that ZOffs keeps all 16 bits.
    EXPECT_EQ(accBack.ZOffs, 300);

    // Three little-endian words: bytes 01 02 give 0x0201 for bin 1, and bytes 01 00 give 1 for bin
    // 4.
    const uint8_t clk[] = {0x01, 0x02, 0x01, 0x01, 0x01, 0x00};
    const TQVCLKParameters c = TQVCLKParameters::ReadFrom(clk);
    EXPECT_EQ(c.wCLKParametersBin1, 0x0201);
    EXPECT_EQ(c.wCLKParametersBin4, 1);
    // Bytes 2–3 decode to wAddress 0x1234, 4–5 to 0xABCD (read through the wSysSniv() accessor)
    // and 6–7 to wSysBerr 0x10. Bytes 0–1 are not checked.
    const uint8_t sys[] = {1, 2, 0x34, 0x12, 0xCD, 0xAB, 0x10, 0x00};
    const TQVSysInfo info = TQVSysInfo::ReadFrom(sys);
    EXPECT_EQ(info.wAddress, 0x1234);
    EXPECT_EQ(info.wSysSniv(), 0xABCD);
    EXPECT_EQ(info.wSysBerr, 0x10);
}

}  // namespace
}  // namespace qv
