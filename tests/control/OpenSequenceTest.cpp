// SPDX-License-Identifier: Apache-2.0
// Opening a QV sensor: the identity and every setting are read in the sensor's order, over either
// transport, and what the sensor holds ends up in the cache; start, stop and reset to defaults.
#include "ControlFixture.h"
#include "qvsensor/support/ByteFifo.h"

namespace qv::test {
namespace {

class OpenSequence : public ControlTest {};

// Plug then ClearLog so the log holds only the open's requests. The expected list fixes their
// order and sizes: 29 reads, and each 0xBA read names an index in its fourth field (1, 2, 3, 8, 5,
// 4, 9, ...), which is not ascending. Any added, dropped or moved read fails the test.
TEST_P(OpenSequence, ReadsIdentityThenEverySettingInOrder) {
    Plug("fw=33,hw=5");
    ClearLog();
    auto sensor = TComponent::Make<TOrlixUsbQVSensor>(fHost->DevicePath("qv"));
    ASSERT_TRUE(sensor->Open());
    const std::vector<TSent> expected = {
        In(0x40, 8),        In(0x44, 4),        In(0x45, 4),         In(0xA3, 26),        In(0xBA, 2, 0, 1),
        In(0xBA, 2, 0, 2),  In(0xBA, 2, 0, 3),  In(0x9C, 2),         In(0x96, 2),         In(0x9D, 1),
        In(0x84, 1),        In(0x8B, 2),        In(0x92, 1),         In(0x9E, 1),         In(0xB5, 6),
        In(0xBB, 6),        In(0xBA, 2, 0, 8),  In(0xBA, 2, 0, 5),   In(0xBA, 2, 0, 4),   In(0xBA, 2, 0, 9),
        In(0xBA, 2, 0, 10), In(0x9F, 1),        In(0xBA, 2, 0, 13),  In(0xBA, 2, 0, 15),  In(0xBA, 2, 0, 17),
        In(0xBA, 2, 0, 18), In(0xD4, 44),       In(0xBA, 2, 0, 19),  In(0xBA, 2, 0, 21)};
    EXPECT_EQ(Sent(), expected);
    // The versions and the protocol major come from the open's answers at fw=33 and hw=5.
    EXPECT_EQ(sensor->VersionFW(), 33);
    EXPECT_EQ(sensor->VersionHW(), 5);
    EXPECT_EQ(sensor->ProtocolVersionMajor(), 18);
    EXPECT_TRUE(sensor->SerialNumValid());
    // The WinUsb transport keeps a handle and two readers open. The other transport reports driver
    // version 0x220, has a log and has no WinUsb handle.
    if (GetParam() == TSimBinding::WinUsb) {
        EXPECT_EQ(sensor->DriverVersionStr(), "WinUsb");
        EXPECT_EQ(sensor->WinUsbReaderCount(), 2u);
        EXPECT_NE(sensor->WinUsbHandle(), INVALID_WINUSB_HANDLE);
    } else {
        EXPECT_EQ(sensor->DriverVersion(), 0x220);
        EXPECT_EQ(sensor->DriverVersionStr(), "0x220");
        EXPECT_TRUE(sensor->LogAvailable());
        EXPECT_EQ(sensor->WinUsbHandle(), INVALID_WINUSB_HANDLE);
    }
    EXPECT_TRUE(sensor->DeviceDescriptorValid());
    EXPECT_EQ(sensor->idProduct(), 0x0051);
    // Close must give back the WinUsb handle and its readers.
    sensor->Close();
    EXPECT_EQ(sensor->WinUsbHandle(), INVALID_WINUSB_HANDLE);
    EXPECT_EQ(sensor->WinUsbReaderCount(), 0u);
}

TEST_P(OpenSequence, CachesWhatTheSensorHolds) {
    Plug("fw=33,hw=5");
    // The settings are changed in the simulated firmware and then read by Reopen, so each
    // expectation shows that the open's reads reached the cache.
    Firmware([](sim::TSimFirmware& f) {
        auto& s = f.Settings();
        s.BlackLevel = 180;
        s.WhiteLevel = 250;
        s.RowBin = 2;
        s.FollowZoneRadius = 200;
        s.TimerValue = 4999;
        s.MT9VrefADC = 3;
        s.DataMode = 1;
        s.AnalogGain = 80;
        s.AutoAdjustShutter = 0;
        s.AdjustShutterIfTargetLost = true;
        s.CLKParameters = {7, 8, 9};
        s.PiesoParameters = {10, 11, 12};
        s.PrintTemplate = true;
        s.AutoAdjustAnalogGain = 1;
        s.UseRowMasks = 1;
        s.MinShutterToGain = 20;
        s.MaxShutterToGain = 400;
        s.AdjustShutter = true;
        s.FrameWidth = 64;
        s.FrameHeight = 48;
        s.ShockDetectionMode = 2;
        s.FollowInAdjust = 1;
        s.BiathlonTargetsDistancePix = 40;
        s.UseAccCalibration = false;
        s.Fps = 50;
    });
    Reopen();
    EXPECT_EQ(S().BlackLevel(), 180);
    EXPECT_EQ(S().WhiteLevel(), 250);
    EXPECT_EQ(S().RowBin(), 2);
    EXPECT_EQ(S().FollowZoneRadius(), 200);
    EXPECT_EQ(S().TimerValue(), 4999);
    EXPECT_EQ(S().MT9VrefADC(), 3);
    EXPECT_EQ(S().DataMode(), 1);
    EXPECT_EQ(S().AnalogGain(), 80);
    EXPECT_EQ(S().AutoAdjustShutter(), 0);
    EXPECT_TRUE(S().AdjustShutterIfTargetLost());
    // Only the third field of each record is checked: wCLKParametersBin4 must be 9 and
    // wPiesoEdgeDetectionSamples 12.
    EXPECT_EQ(S().CLKParameters().wCLKParametersBin4, 9);
    EXPECT_EQ(S().PiesoParameters().wPiesoEdgeDetectionSamples, 12);
    EXPECT_TRUE(S().PrintTemplate());
    EXPECT_EQ(S().AutoAdjustAnalogGain(), 1);
    EXPECT_EQ(S().UseRowMasks(), 1);
    EXPECT_EQ(S().MinShutterToGain(), 20);
    EXPECT_EQ(S().MaxShutterToGain(), 400);
    EXPECT_TRUE(S().AdjustShutter());
    EXPECT_EQ(S().FrameWidth(), 64);
    EXPECT_EQ(S().FrameHeight(), 80);  // the height is not read at open
    EXPECT_EQ(S().ShockDetectionMode(), 2);
    EXPECT_EQ(S().FollowInAdjust(), 1);
    EXPECT_EQ(S().BiathlonTargetsDistancePix(), 40);
    EXPECT_FALSE(S().UseAccCalibration());
    EXPECT_EQ(S().FPS(), 50);
}

// With GetInfoAfterOpen(false) the open sends nothing, so the versions and the protocol major stay
// 0.
TEST_P(OpenSequence, WithoutInfoNothingIsReadAndNoPacketFormatIsChosen) {
    Plug("");
    ClearLog();
    auto sensor = TComponent::Make<TOrlixUsbQVSensor>(fHost->DevicePath("qv"));
    sensor->GetInfoAfterOpen(false);
    ASSERT_TRUE(sensor->Open());
    EXPECT_TRUE(Log().empty());
    EXPECT_EQ(sensor->ProtocolVersionMajor(), 0);
    EXPECT_EQ(sensor->VersionFW(), 0);
}

// With both 0x44 and 0x45 refused the open still succeeds, and the versions read 1, not 0.
TEST_P(OpenSequence, AFailedVersionReadLeavesVersionsAtOne) {
    Open("refuse=0x44:0x45");
    EXPECT_EQ(S().VersionHW(), 1);
    EXPECT_EQ(S().VersionFW(), 1);
}

// With 0xBA and 0x9C refused the open still succeeds, and the cache keeps the defaults: black
// level 200, follow zone radius 240, FPS 100.
TEST_P(OpenSequence, FailedSettingReadsKeepTheDefaults) {
    Open("refuse=0xBA:0x9C");
    EXPECT_EQ(S().BlackLevel(), 200);
    EXPECT_EQ(S().FollowZoneRadius(), 240);
    EXPECT_EQ(S().FPS(), 100);
}

// A path with no device fails the open with a nonzero LastError and leaves no WinUsb handle.
TEST_P(OpenSequence, OpenOfAMissingDeviceFails) {
    auto sensor = TComponent::Make<TOrlixUsbQVSensor>(fDir + "/nothing");
    EXPECT_FALSE(sensor->Open());
    EXPECT_NE(sensor->LastError(), 0u);
    EXPECT_EQ(sensor->WinUsbHandle(), INVALID_WINUSB_HANDLE);
}

// Start sends Out(0x80) and Stop sends Out(0x81), and Started changes only when the sensor
// accepts.
TEST_P(OpenSequence, StartStopFollowTheAnswers) {
    Open("");
    ASSERT_TRUE(S().Start());
    EXPECT_TRUE(S().Started());
    ASSERT_TRUE(S().Stop());
    EXPECT_FALSE(S().Started());
    EXPECT_EQ(Sent(), (std::vector<TSent>{Out(0x80), Out(0x81)}));
    ASSERT_TRUE(S().Start());
    // The new Open replaces a started sensor. With 0x81 refused, Stop fails and the sensor stays
    // started.
    Open("refuse=0x81");
    ASSERT_TRUE(S().Start());
    EXPECT_FALSE(S().Stop());
    EXPECT_TRUE(S().Started());
}

// At firmware 30 the reset is refused without any request going out.
TEST_P(OpenSequence, ResetToDefaultsFromFirmware31) {
    Open("fw=30");
    EXPECT_FALSE(S().ResetToDefaults());
    EXPECT_TRUE(Sent().empty());

    Open("fw=31");
    ASSERT_TRUE(S().SetShutterWidth(300));
    ASSERT_TRUE(S().SetRowBin(2));
    ASSERT_TRUE(S().Start());
    ClearLog();
    // From firmware 31 the reset is one request, Out(0x81, 0xFFFF). On success it puts the library
    // defaults in the cache (shutter 32, row bin 4) and clears Started.
    ASSERT_TRUE(S().ResetToDefaults());
    EXPECT_EQ(Sent(), (std::vector<TSent>{Out(0x81, 0xFFFF)}));
    EXPECT_EQ(S().ShutterWidth(), 32);
    EXPECT_EQ(S().RowBin(), 4);
    EXPECT_FALSE(S().Started());

    // A refused reset leaves the cache as it was, so the shutter width stays 300.
    Open("fw=31,refuse=0x81");
    ASSERT_TRUE(S().SetShutterWidth(300));
    EXPECT_FALSE(S().ResetToDefaults());
    EXPECT_EQ(S().ShutterWidth(), 300);
}

// Bytes 4 to 7 of the flash record hold the centre, low byte first: E8 01 is 488 and FA 00 is 250.
// Reopen lets the open read it into MT9CenterX, and ResetToDefaults then copies it into X0, Y0 and
// the millimetre centre.
TEST_P(OpenSequence, ResetToDefaultsTakesTheCentreOfTheFlashRecord) {
    Plug("fw=33");
    Firmware([](sim::TSimFirmware& f) {
        auto record = f.FlashRecord();
        record[4] = 0xE8, record[5] = 0x01;  // centre 488, 250
        record[6] = 0xFA, record[7] = 0x00;
        f.FlashRecord(record);
    });
    Reopen();
    ASSERT_EQ(S().MT9CenterX(), 488);
    ASSERT_TRUE(S().ResetToDefaults());
    EXPECT_EQ(S().X0(), 488);
    EXPECT_EQ(S().Y0(), 250);
    EXPECT_DOUBLE_EQ(S().CenterX(), 488 * S().PixelToMM(1));
    EXPECT_DOUBLE_EQ(S().CenterY(), 250 * S().PixelToMM(1));
}

/// Shows how much of the driver stream waits in the reassembly FIFO.
class TFifoProbe : public TOrlixUsbQVSensor {
public:
    using TOrlixUsbQVSensor::TOrlixUsbQVSensor;
    // Reads the count of the FIFO member, which this derived class can reach.
    int32_t Waiting() const { return fFifo->Count(); }
};

// A frame cut off before a Close must not be joined to the stream of the next connection.
TEST_P(OpenSequence, OpenForgetsAFrameLeftFromBefore) {
    Plug("");
    auto sensor = TComponent::Make<TFifoProbe>(fHost->DevicePath("qv"));
    sensor->GetInfoAfterOpen(false);
    // Nine bytes that do not complete a frame. They are fed in before Open, so they wait in the
    // FIFO.
    const uint8_t partial[] = {0x88, 100, 0, 0, 0, 0, 1, 2, 3};
    auto block = std::make_unique<uint8_t[]>(sizeof partial);
    std::copy(std::begin(partial), std::end(partial), block.get());
    sensor->DataReceived(std::move(block), sizeof partial);
    ASSERT_GT(sensor->Waiting(), 0);
    // Open must drop the leftover bytes: the FIFO ends empty, with DataStage 0 and CurrentDataSize
    // 0.
    ASSERT_TRUE(sensor->Open());
    EXPECT_EQ(sensor->Waiting(), 0);
    EXPECT_EQ(sensor->DataStage(), 0);
    EXPECT_EQ(sensor->CurrentDataSize(), 0u);
}

QV_BOTH_TRANSPORTS(OpenSequence);

}  // namespace
}  // namespace qv::test
