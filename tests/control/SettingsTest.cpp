// SPDX-License-Identifier: Apache-2.0
// The QV sensor's commands, case by case: what each sends with which values, its gate per hardware and
// firmware version, the cached field after success and after refusal, and exact-size reads failing on a
// short answer.
#include <functional>

#include "ControlFixture.h"
#include "qvsensor/core/DebugOutput.h"

namespace qv::test {
namespace {

using TSensor = TOrlixUsbQVSensor;
using TField = std::function<int64_t(const TSensor&)>;

/// A command that changes a setting.
struct TSetterCase {
    // Labels failures only, through SCOPED_TRACE.
    const char* Name;
    // The spec given to Open. The refusal pass appends ",refuse=" and the first sent request,
    // written in decimal.
    const char* Spec;
    // Runs the command on the opened sensor. When the refusal pass runs it is called a second
    // time, on a freshly opened sensor.
    std::function<bool(TSensor&)> Call;
    // Compared with the whole log, so any extra request also fails the case. The Request of the
    // first entry chooses what the refusal pass refuses.
    std::vector<TSent> Sent;  ///< empty: nothing may be sent
    // A case expected to fail skips the refusal pass.
    bool Result;
    TField Field;        ///< the cached field the command keeps (null: none)
    // For gated cases this is the default that must survive, e.g. 4 for RowBinFw7.
    int64_t Cached = 0;  ///< its value after the call
};

// Each field reader widens the cached value to int64_t so every field compares against Cached
// alike. The register cases show that SetRegister(11, ...) updates the shutter cache, while
// register 5 leaves it at its default 32.
const TField kShutterWidth = [](const TSensor& s) { return s.ShutterWidth(); };
// SetRowBin needs firmware 8. At fw=7 nothing is sent, the call fails and the cache keeps 4.
const TField kRowBin = [](const TSensor& s) { return s.RowBin(); };
// SetFrameWidth, SetFrameHeight and SetFrameSize need firmware 11. At fw=10 each fails without
// sending and the cache keeps 80. SetFrameSize sends index 12 and is checked through the height,
// which becomes 64.
const TField kFrameWidth = [](const TSensor& s) { return s.FrameWidth(); };
const TField kFrameHeight = [](const TSensor& s) { return s.FrameHeight(); };
// SetMainMode makes the mode 2 and SetAdjustBiathlonMode makes it 3. Without the firmware each
// needs (8 and 22) the mode stays 1.
const TField kMode = [](const TSensor& s) { return s.Mode(); };
// SetCenterXY0 needs firmware 8. At fw=7 X0 keeps its default 501.
const TField kX0 = [](const TSensor& s) { return s.X0(); };
// At firmware 29 SetFPS sends 0xBA with index 21. At fw=28 it sends the timer instead, with values
// that fit 1000000 / fps - 1 rounded half to even: 100 gives 9999, 50 gives 19999 and 16 gives
// 62499. 128 gives 7812.5, which rounds to 7812, so 7811. 15 would need about 66666, above a
// uint16_t, so that call is refused with nothing sent.
const TField kFPS = [](const TSensor& s) { return s.FPS(); };
// A refused SetFPS(0) leaves the timer at its default 9999, and a refused SetFPS(15) leaves FPS at
// 100.
const TField kTimerValue = [](const TSensor& s) { return s.TimerValue(); };
// Below firmware 15 no shock request is sent. Hardware 1 takes only mode 2 and hardware 5 takes
// only mode 1; each returns true and caches that mode. Any other mode fails, and the cache keeps
// the mode that hardware reports.
const TField kShock = [](const TSensor& s) { return s.ShockDetectionMode(); };
// Below firmware 16 SetFollowInAdjust sends nothing. 0 is accepted, 1 fails, and the cache stays 0
// either way.
const TField kFollowInAdjust = [](const TSensor& s) { return s.FollowInAdjust(); };

// The cases are built once, in a function-local static. At fw=0xFFFF each dedicated setter (0x82,
// 0x84, 0x8B, 0x92, 0x9D, 0x9E, 0x9F) is replaced by 0xBA carrying the value and an index from 27
// to 33. Gated cases expect an empty Sent because the version check fails before any request goes
// out.
const std::vector<TSetterCase>& SetterCases() {
    static const std::vector<TSetterCase> cases = {
        {"ShutterWidth", "fw=33", [](TSensor& s) { return s.SetShutterWidth(100); }, {Out(0x82, 100)}, true, kShutterWidth, 100},
        {"ShutterWidthFFFF", "fw=0xFFFF", [](TSensor& s) { return s.SetShutterWidth(100); }, {Out(0xBA, 100, 33)}, true, kShutterWidth, 100},
        {"DataMode", "fw=33", [](TSensor& s) { return s.SetDataMode(1); }, {Out(0x84, 1)}, true, [](const TSensor& s) { return s.DataMode(); }, 1},
        {"DataModeFFFF", "fw=0xFFFF", [](TSensor& s) { return s.SetDataMode(1); }, {Out(0xBA, 1, 28)}, true, [](const TSensor& s) { return s.DataMode(); }, 1},
        {"AnalogGain", "fw=33", [](TSensor& s) { return s.SetAnalogGain(80); }, {Out(0x8B, 80)}, true, [](const TSensor& s) { return s.AnalogGain(); }, 80},
        {"AnalogGainFFFF", "fw=0xFFFF", [](TSensor& s) { return s.SetAnalogGain(80); }, {Out(0xBA, 80, 27)}, true, [](const TSensor& s) { return s.AnalogGain(); }, 80},
        {"AutoAdjustShutter", "fw=33", [](TSensor& s) { return s.SetAutoAdjustShutter(0); }, {Out(0x92, 0)}, true, [](const TSensor& s) { return s.AutoAdjustShutter(); }, 0},
        {"AutoAdjustShutterFFFF", "fw=0xFFFF", [](TSensor& s) { return s.SetAutoAdjustShutter(0); }, {Out(0xBA, 0, 29)}, true, [](const TSensor& s) { return s.AutoAdjustShutter(); }, 0},
        {"MT9VrefADC", "fw=33", [](TSensor& s) { return s.SetMT9VrefADC(3); }, {Out(0x9D, 3)}, true, [](const TSensor& s) { return s.MT9VrefADC(); }, 3},
        {"MT9VrefADCFFFF", "fw=0xFFFF", [](TSensor& s) { return s.SetMT9VrefADC(3); }, {Out(0xBA, 3, 30)}, true, [](const TSensor& s) { return s.MT9VrefADC(); }, 3},
        {"AdjustShutterIfTargetLost", "fw=33", [](TSensor& s) { return s.SetAdjustShutterIfTargetLost(true); }, {Out(0x9E, 1)}, true, [](const TSensor& s) { return s.AdjustShutterIfTargetLost(); }, 1},
        {"AdjustShutterIfTargetLostFFFF", "fw=0xFFFF", [](TSensor& s) { return s.SetAdjustShutterIfTargetLost(true); }, {Out(0xBA, 1, 31)}, true, [](const TSensor& s) { return s.AdjustShutterIfTargetLost(); }, 1},
        {"AdjustShutter", "fw=33", [](TSensor& s) { return s.SetAdjustShutter(true); }, {Out(0x9F, 1)}, true, [](const TSensor& s) { return s.AdjustShutter(); }, 1},
        {"AdjustShutterFFFF", "fw=0xFFFF", [](TSensor& s) { return s.SetAdjustShutter(true); }, {Out(0xBA, 1, 32)}, true, [](const TSensor& s) { return s.AdjustShutter(); }, 1},
        {"RegisterShutter", "fw=33", [](TSensor& s) { return s.SetRegister(11, 300); }, {Out(0x86, 300, 11)}, true, kShutterWidth, 300},
        {"RegisterStartX", "fw=33", [](TSensor& s) { return s.SetRegister(1, 7); }, {Out(0x86, 7, 1)}, true, [](const TSensor& s) { return s.StartX(); }, 7},
        {"RegisterOther", "fw=33", [](TSensor& s) { return s.SetRegister(5, 300); }, {Out(0x86, 300, 5)}, true, kShutterWidth, 32},
        {"MicLevel", "hw=1,fw=10", [](TSensor& s) { return s.SetMicLevel(20, 3); }, {Out(0x87, 20, 3)}, true, [](const TSensor& s) { return s.MicLevel(); }, 20},
        {"MicLevelFw11", "hw=1,fw=11", [](TSensor& s) { return s.SetMicLevel(20, 3); }, {}, false, nullptr},
        {"MicLevelHw2", "hw=2,fw=10", [](TSensor& s) { return s.SetMicLevel(20, 3); }, {}, false, nullptr},
        {"TimerValue", "fw=33", [](TSensor& s) { return s.SetTimerValue(4999); }, {Out(0x95, 4999)}, true, kTimerValue, 4999},
        {"FollowZoneRadius", "fw=33", [](TSensor& s) { return s.SetFollowZoneRadius(200); }, {Out(0x9B, 200)}, true, [](const TSensor& s) { return s.FollowZoneRadius(); }, 200},
        {"CLKParameters", "fw=33", [](TSensor& s) { TQVCLKParameters p{1, 2, 3}; return s.SetCLKParameters(&p); }, {Out(0xB5, 0, 0, 6)}, true, [](const TSensor& s) { return s.CLKParameters().wCLKParametersBin4; }, 3},
        {"PiesoParameters", "hw=5,fw=11", [](TSensor& s) { TQVPiesoParameters p{50, 5, 6}; return s.SetPiesoParameters(&p); }, {Out(0xBB, 0, 0, 6)}, true, [](const TSensor& s) { return s.PiesoParameters().wMinPiesoLevel; }, 50},
        {"PiesoParametersHw2", "hw=2,fw=10", [](TSensor& s) { TQVPiesoParameters p{50, 5, 6}; return s.SetPiesoParameters(&p); }, {Out(0xBB, 0, 0, 6)}, true, [](const TSensor& s) { return s.PiesoParameters().wMinPiesoLevel; }, 50},
        {"PiesoParametersGated", "hw=5,fw=10", [](TSensor& s) { TQVPiesoParameters p{50, 5, 6}; return s.SetPiesoParameters(&p); }, {}, false, [](const TSensor& s) { return s.PiesoParameters().wMinPiesoLevel; }, 64},
        {"Readjust", "fw=33", [](TSensor& s) { return s.Readjust(); }, {Out(0x85)}, true, nullptr},
        {"ResetCounter", "fw=33", [](TSensor& s) { return s.ResetCounter(); }, {Out(0x8D)}, true, nullptr},
        {"EraseFlashSysInfo", "fw=33", [](TSensor& s) { return s.EraseFlashSysInfo(); }, {Out(0xC3)}, true, nullptr},
        {"Debug", "fw=33", [](TSensor& s) { return s.SetDebug(1); }, {Out(0xC5, 1)}, true, nullptr},
        {"WhiteLevel", "fw=33", [](TSensor& s) { return s.SetWhiteLevel(250); }, {Out(0xBA, 250, 2)}, true, [](const TSensor& s) { return s.WhiteLevel(); }, 250},
        {"RowBin", "fw=8", [](TSensor& s) { return s.SetRowBin(2); }, {Out(0xBA, 2, 3)}, true, kRowBin, 2},
        {"RowBinFw7", "fw=7", [](TSensor& s) { return s.SetRowBin(2); }, {}, false, kRowBin, 4},
        {"UseRowMasks", "fw=33", [](TSensor& s) { return s.SetUseRowMasks(1); }, {Out(0xBA, 1, 4)}, true, [](const TSensor& s) { return s.UseRowMasks(); }, 1},
        {"AutoAdjustAnalogGain", "fw=33", [](TSensor& s) { return s.SetAutoAdjustAnalogGain(1); }, {Out(0xBA, 1, 5)}, true, [](const TSensor& s) { return s.AutoAdjustAnalogGain(); }, 1},
        {"PrintTemplateCachesNothing", "fw=33", [](TSensor& s) { return s.SetPrintTemplate(true); }, {Out(0xBA, 1, 8)}, true, [](const TSensor& s) { return s.PrintTemplate(); }, 0},
        {"MinShutterToGain", "fw=33", [](TSensor& s) { return s.SetMinShutterToGain(20); }, {Out(0xBA, 20, 9)}, true, [](const TSensor& s) { return s.MinShutterToGain(); }, 20},
        {"MaxShutterToGain", "fw=33", [](TSensor& s) { return s.SetMaxShutterToGain(400); }, {Out(0xBA, 400, 10)}, true, [](const TSensor& s) { return s.MaxShutterToGain(); }, 400},
        {"FrameSize", "fw=11", [](TSensor& s) { return s.SetFrameSize(64); }, {Out(0xBA, 64, 12)}, true, kFrameHeight, 64},
        {"FrameSizeFw10", "fw=10", [](TSensor& s) { return s.SetFrameSize(64); }, {}, false, kFrameHeight, 80},
        {"FrameWidth", "fw=11", [](TSensor& s) { return s.SetFrameWidth(64); }, {Out(0xBA, 64, 13)}, true, kFrameWidth, 64},
        {"FrameWidthFw10", "fw=10", [](TSensor& s) { return s.SetFrameWidth(64); }, {}, false, kFrameWidth, 80},
        {"FrameHeight", "fw=11", [](TSensor& s) { return s.SetFrameHeight(48); }, {Out(0xBA, 48, 14)}, true, kFrameHeight, 48},
        {"FrameHeightFw10", "fw=10", [](TSensor& s) { return s.SetFrameHeight(64); }, {}, false, kFrameHeight, 80},
        {"ShockDetection", "fw=15", [](TSensor& s) { return s.SetShockDetectionMode(2); }, {Out(0xBA, 2, 15)}, true, kShock, 2},
        {"ShockDetectionOldHw1Mode2", "hw=1,fw=14", [](TSensor& s) { return s.SetShockDetectionMode(2); }, {}, true, kShock, 2},
        {"ShockDetectionOldHw1Mode1", "hw=1,fw=14", [](TSensor& s) { return s.SetShockDetectionMode(1); }, {}, false, kShock, 2},
        {"ShockDetectionOldHw5Mode1", "hw=5,fw=14", [](TSensor& s) { return s.SetShockDetectionMode(1); }, {}, true, kShock, 1},
        {"ShockDetectionOldHw5Mode2", "hw=5,fw=14", [](TSensor& s) { return s.SetShockDetectionMode(2); }, {}, false, kShock, 1},
        {"AccShockEdgeLevel", "fw=15", [](TSensor& s) { return s.SetAccShockEdgeLevel(512); }, {Out(0xBA, 512, 16)}, true, [](const TSensor& s) { return s.AccShockEdgeLevel(); }, 512},
        {"AccShockEdgeLevelFw14", "hw=5,fw=14", [](TSensor& s) { return s.SetAccShockEdgeLevel(512); }, {}, false, [](const TSensor& s) { return s.AccShockEdgeLevel(); }, 1024},
        {"FollowInAdjust", "fw=16", [](TSensor& s) { return s.SetFollowInAdjust(1); }, {Out(0xBA, 1, 17)}, true, kFollowInAdjust, 1},
        {"FollowInAdjustOld1", "fw=15", [](TSensor& s) { return s.SetFollowInAdjust(1); }, {}, false, kFollowInAdjust, 0},
        {"FollowInAdjustOld0", "fw=15", [](TSensor& s) { return s.SetFollowInAdjust(0); }, {}, true, kFollowInAdjust, 0},
        {"BiathlonDistance", "fw=22", [](TSensor& s) { return s.SetBiathlonTargetsDistancePix(40); }, {Out(0xBA, 40, 18)}, true, [](const TSensor& s) { return s.BiathlonTargetsDistancePix(); }, 40},
        {"BiathlonDistanceFw21", "fw=21", [](TSensor& s) { return s.SetBiathlonTargetsDistancePix(40); }, {}, false, [](const TSensor& s) { return s.BiathlonTargetsDistancePix(); }, 38},
        {"TimerADivider", "fw=29", [](TSensor& s) { return s.SetTimerADivider(2); }, {Out(0xBA, 2, 20)}, true, nullptr},
        {"TimerADividerFw28", "fw=28", [](TSensor& s) { return s.SetTimerADivider(2); }, {}, false, nullptr},
        {"FPS", "fw=29", [](TSensor& s) { return s.SetFPS(50); }, {Out(0xBA, 50, 21)}, true, kFPS, 50},
        {"FPSAsTimer", "fw=28", [](TSensor& s) { return s.SetFPS(100); }, {Out(0x95, 9999)}, true, kTimerValue, 9999},
        {"FPSAsTimerRate", "fw=28", [](TSensor& s) { return s.SetFPS(50); }, {Out(0x95, 19999)}, true, kFPS, 50},
        {"FPSAsTimerSlowest", "fw=28", [](TSensor& s) { return s.SetFPS(16); }, {Out(0x95, 62499)}, true, kFPS, 16},
        {"FPSAsTimerHalfToEven", "fw=28", [](TSensor& s) { return s.SetFPS(128); }, {Out(0x95, 7811)}, true, kFPS, 128},
        {"FPSZeroRefused", "fw=28", [](TSensor& s) { return s.SetFPS(0); }, {}, false, kTimerValue, 9999},
        {"FPSTimerTooLargeRefused", "fw=28", [](TSensor& s) { return s.SetFPS(15); }, {}, false, kFPS, 100},
        {"RowBinSwitchingMain", "fw=33", [](TSensor& s) { return s.SetEnableRowBinSwitchingInMainMode(true); }, {Out(0xBA, 1, 22)}, true, [](const TSensor& s) { return s.EnableRowBinSwitchingInMainMode(); }, 1},
        {"RowBinSwitchingAdjust", "fw=33", [](TSensor& s) { return s.SetEnableRowBinSwitchingInAdjustMode(true); }, {Out(0xBA, 1, 23)}, true, [](const TSensor& s) { return s.EnableRowBinSwitchingInAdjustMode(); }, 1},
        {"UseAccCalibration", "fw=33", [](TSensor& s) { return s.SetUseAccCalibration(0); }, {Out(0xBA, 0, 19)}, true, [](const TSensor& s) { return s.UseAccCalibration(); }, 0},
        {"CalibratedDistance", "fw=33", [](TSensor& s) { return s.SetCalibratedDistance(0x00320000); }, {Out(0xA1, 0, 0, 4)}, true, [](const TSensor& s) { return s.CalibratedDistance(); }, 0x00320000},
        {"MainMode", "fw=8", [](TSensor& s) { return s.SetMainMode(400, 200); }, {Out(0xB8, 400, 200)}, true, kMode, 2},
        {"MainModeFw7", "fw=7", [](TSensor& s) { return s.SetMainMode(400, 200); }, {}, false, kMode, 1},
        {"CenterXY0", "fw=8", [](TSensor& s) { return s.SetCenterXY0(300, 100); }, {Out(0x8C, 300, 100)}, true, kX0, 300},
        {"CenterXY0Fw7", "fw=7", [](TSensor& s) { return s.SetCenterXY0(300, 100); }, {}, false, kX0, 501},
        {"ModeEx", "fw=15", [](TSensor& s) { return s.SetModeEx(2, 2, 400, 200, 64, 4); }, {Out(0xBC, 4, 0, 8)}, true, kFrameHeight, 64},
        {"ModeExFw14", "fw=14", [](TSensor& s) { return s.SetModeEx(2, 2, 400, 200, 64, 4); }, {}, false, kFrameHeight, 80},
        {"AdjustBiathlonMode", "fw=22", [](TSensor& s) { return s.SetAdjustBiathlonMode(); }, {Out(0xBC, 4, 0, 8)}, true, kMode, 3},
        {"AdjustBiathlonModeFw21", "fw=21", [](TSensor& s) { return s.SetAdjustBiathlonMode(); }, {}, false, kMode, 1},
    };
    return cases;
}

class Setters : public ControlTest {};

// Each case gets a fresh Open, which leaves the log empty, so Sent() holds only the call's
// requests. Hardware gates: SetMicLevel works only on hardware 1 at firmware 10.
// SetPiesoParameters works on hardware 2 at firmware 10 but needs firmware 11 on hardware 5, where
// a gated call keeps the cached 64.
TEST_P(Setters, SendTheirRequestAndCacheOnlyOnSuccess) {
    for (const TSetterCase& c : SetterCases()) {
        SCOPED_TRACE(c.Name);
        Open(c.Spec);
        EXPECT_EQ(c.Call(S()), c.Result);
        EXPECT_EQ(Sent(), c.Sent);
        if (c.Field) {
            EXPECT_EQ(c.Field(S()), c.Cached);
        }
        // Only a case that succeeded, sent something and keeps a field can show that a refusal
        // changes nothing.
        if (!c.Result || c.Sent.empty() || !c.Field) continue;
        // The same command refused by the sensor leaves the cache alone.
        Open(std::string(c.Spec) + ",refuse=" + std::to_string(c.Sent.front().Request));
        // std::to_string writes the request in decimal, e.g. 0x82 becomes refuse=130. The field is
        // sampled after this fresh open, so it holds the open's value, not Cached.
        const int64_t before = c.Field(S());
        // The refused call must fail and leave the field as the open left it.
        EXPECT_FALSE(c.Call(S()));
        EXPECT_EQ(c.Field(S()), before);
    }
}

// Unlike the cases above, SetBlackLevel keeps 150 in the cache even though the sensor refused it.
// The write still goes out as 0xBA with index 1.
TEST_P(Setters, BlackLevelIsCachedEvenWhenRefused) {
    Open("refuse=0xBA");
    EXPECT_FALSE(S().SetBlackLevel(150));
    EXPECT_EQ(Sent(), (std::vector<TSent>{Out(0xBA, 150, 1)}));
    EXPECT_EQ(S().BlackLevel(), 150);
}

// Each 16-bit field of a data stage goes out low byte first, e.g. 0x0102 as 02 01.
TEST_P(Setters, DataStagesCarryTheRecordsLittleEndian) {
    Open("fw=33");
    TQVCLKParameters clk{0x0102, 0x0304, 0x0506};
    ASSERT_TRUE(S().SetCLKParameters(&clk));
    EXPECT_EQ(LastData(), (std::vector<uint8_t>{0x02, 0x01, 0x04, 0x03, 0x06, 0x05}));
    // SetModeEx's data stage is 8 bytes: the first two arguments as single bytes, then x, y and
    // size as 16-bit values. The sixth argument is not among them. The second argument becomes the
    // cached RowBin, and x becomes X0 and, scaled by PixelToMM(1), CenterX.
    ASSERT_TRUE(S().SetModeEx(2, 1, 0x0190, 0x00C8, 0x0040, 2));
    EXPECT_EQ(LastData(), (std::vector<uint8_t>{2, 1, 0x90, 0x01, 0xC8, 0x00, 0x40, 0x00}));
    EXPECT_EQ(S().RowBin(), 1);
    EXPECT_EQ(S().X0(), 0x190);
    EXPECT_DOUBLE_EQ(S().CenterX(), 0x190 * S().PixelToMM(1));
    // 0x11223344 goes out as 44 33 22 11, and the write does not update the cached flash
    // parameters.
    ASSERT_TRUE(S().SetCalibratedDistance(0x11223344));
    EXPECT_EQ(LastData(), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
    EXPECT_NE(S().FlashParams().dwCalibratedDistance, 0x11223344u);
}

// SetMainMode sets Y0 and the millimetre centre from its pixel arguments. A later SetCenterXY0 in
// main mode changes neither the mode nor CenterX.
TEST_P(Setters, ModesMoveTheAimingCentre) {
    Open("fw=33");
    ASSERT_TRUE(S().SetMainMode(400, 200));
    EXPECT_EQ(S().Y0(), 200);
    EXPECT_DOUBLE_EQ(S().CenterX(), 400 * S().PixelToMM(1));
    ASSERT_TRUE(S().SetCenterXY0(300, 100));
    EXPECT_EQ(S().Mode(), 2);  // mode and centre stay
    EXPECT_DOUBLE_EQ(S().CenterX(), 400 * S().PixelToMM(1));
    ClearLog();
    // SetAdjustMode sends 0xB9 with the sensor's MT9 centre, returns the mode to 1, and moves X0
    // and the millimetre centre to that MT9 centre.
    ASSERT_TRUE(S().SetAdjustMode());
    EXPECT_EQ(Sent(), (std::vector<TSent>{Out(0xB9, S().MT9CenterX(), S().MT9CenterY())}));
    EXPECT_EQ(S().Mode(), 1);
    EXPECT_EQ(S().X0(), S().MT9CenterX());
    EXPECT_DOUBLE_EQ(S().CenterY(), S().MT9CenterY() * S().PixelToMM(1));
}

// Exactly one debug line must come out, naming the setting and the refused level 512.
TEST_P(Setters, AFailedEdgeLevelWriteSaysWhatFailed) {
    Open("fw=15,refuse=0xBA");
    std::vector<std::string> lines;
    {
        // The capture lives only inside this block, so it stops taking lines before they are
        // checked.
        TDebugCapture capture([&](std::string_view line) { lines.emplace_back(line); });
        EXPECT_FALSE(S().SetAccShockEdgeLevel(512));
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("acc-shock-edge-level: the sensor refused the level 512"), std::string::npos) << lines[0];
}

/// A command that reads a value.
struct TGetterCase {
    const char* Name;
    const char* Spec;
    std::function<void(TSensor&)> Prepare;             ///< before the log is cleared (may be null)
    std::function<bool(TSensor&, int64_t&)> Call;      ///< writes the caller's variable
    // The requests the call must send after ClearLog. It is empty for reads answered from what the
    // versions imply, such as the frame width below firmware 11.
    std::vector<TSent> Sent;
    // Failed cases copy the untouched start value of the lambda's local into the variable, such as
    // 7, so Value shows that the getter wrote nothing.
    bool Result;
    int64_t Value;  ///< in the caller's variable and the cached field after success
    TField Field;   ///< null: no cached field
};

// At fw=0xFFFF the value reads also go through 0xBA, 2 bytes, with the same indices the setters
// use. Some gated reads still succeed without a request: below firmware 11 the frame width and
// height are 64 in main mode and 80 in adjust mode, and below firmware 15 hardware 1 reports shock
// mode 2 and hardware 5 mode 1.
const std::vector<TGetterCase>& GetterCases() {
    static const std::vector<TGetterCase> cases = {
        {"ShutterWidth", "fw=33", nullptr, [](TSensor& s, int64_t& v) { uint16_t w = 0; bool ok = s.GetShutterWidth(w); v = w; return ok; }, {In(0x82, 2)}, true, 32, kShutterWidth},
        {"ShutterWidthFFFF", "fw=0xFFFF", nullptr, [](TSensor& s, int64_t& v) { uint16_t w = 0; bool ok = s.GetShutterWidth(w); v = w; return ok; }, {In(0xBA, 2, 0, 33)}, true, 32, kShutterWidth},
        {"DataModeFFFF", "fw=0xFFFF", nullptr, [](TSensor& s, int64_t& v) { uint8_t b = 9; bool ok = s.GetDataMode(&b); v = b; return ok; }, {In(0xBA, 2, 0, 28)}, true, 0, [](const TSensor& s) { return s.DataMode(); }},
        {"AnalogGainFFFF", "fw=0xFFFF", nullptr, [](TSensor& s, int64_t& v) { uint16_t w = 9; bool ok = s.GetAnalogGain(&w); v = w; return ok; }, {In(0xBA, 2, 0, 27)}, true, 64, [](const TSensor& s) { return s.AnalogGain(); }},
        {"AutoAdjustShutterFFFF", "fw=0xFFFF", nullptr, [](TSensor& s, int64_t& v) { uint8_t b = 9; bool ok = s.GetAutoAdjustShutter(&b); v = b; return ok; }, {In(0xBA, 2, 0, 29)}, true, 1, [](const TSensor& s) { return s.AutoAdjustShutter(); }},
        {"MT9VrefADCFFFF", "fw=0xFFFF", nullptr, [](TSensor& s, int64_t& v) { uint8_t b = 9; bool ok = s.GetMT9VrefADC(&b); v = b; return ok; }, {In(0xBA, 2, 0, 30)}, true, 0, [](const TSensor& s) { return s.MT9VrefADC(); }},
        {"AdjustShutterIfTargetLostFFFF", "fw=0xFFFF", nullptr, [](TSensor& s, int64_t& v) { bool b = true; bool ok = s.GetAdjustShutterIfTargetLost(&b); v = b; return ok; }, {In(0xBA, 2, 0, 31)}, true, 0, [](const TSensor& s) { return s.AdjustShutterIfTargetLost(); }},
        {"AdjustShutterFFFF", "fw=0xFFFF", nullptr, [](TSensor& s, int64_t& v) { bool b = true; bool ok = s.GetAdjustShutter(&b); v = b; return ok; }, {In(0xBA, 2, 0, 32)}, true, 0, [](const TSensor& s) { return s.AdjustShutter(); }},
        {"TimerValue", "fw=33", nullptr, [](TSensor& s, int64_t& v) { uint16_t w = 0; bool ok = s.GetTimerValue(&w); v = w; return ok; }, {In(0x96, 2)}, true, 9999, kTimerValue},
        {"FrameHeight", "fw=11", nullptr, [](TSensor& s, int64_t& v) { uint16_t w = 0; bool ok = s.GetFrameHeight(&w); v = w; return ok; }, {In(0xBA, 2, 0, 14)}, true, 80, kFrameHeight},
        {"FrameWidthOldMainMode", "fw=10", [](TSensor& s) { ASSERT_TRUE(s.SetMainMode(400, 200)); }, [](TSensor& s, int64_t& v) { uint16_t w = 0; bool ok = s.GetFrameWidth(&w); v = w; return ok; }, {}, true, 64, kFrameWidth},
        {"FrameWidthOldAdjustMode", "fw=10", nullptr, [](TSensor& s, int64_t& v) { uint16_t w = 0; bool ok = s.GetFrameWidth(&w); v = w; return ok; }, {}, true, 80, kFrameWidth},
        {"FrameHeightOldMainMode", "fw=10", [](TSensor& s) { ASSERT_TRUE(s.SetMainMode(400, 200)); }, [](TSensor& s, int64_t& v) { uint16_t w = 0; bool ok = s.GetFrameHeight(&w); v = w; return ok; }, {}, true, 64, kFrameHeight},
        {"ShockDetectionOldHw1", "hw=1,fw=14", nullptr, [](TSensor& s, int64_t& v) { uint8_t b = 0; bool ok = s.GetShockDetectionMode(&b); v = b; return ok; }, {}, true, 2, kShock},
        {"ShockDetectionOldHw5", "hw=5,fw=14", nullptr, [](TSensor& s, int64_t& v) { uint8_t b = 0; bool ok = s.GetShockDetectionMode(&b); v = b; return ok; }, {}, true, 1, kShock},
        {"AccShockEdgeLevel", "fw=15", nullptr, [](TSensor& s, int64_t& v) { uint16_t w = 0; bool ok = s.GetAccShockEdgeLevel(&w); v = w; return ok; }, {In(0xBA, 2, 0, 16)}, true, 1024, [](const TSensor& s) { return s.MicEdgeLevel(); }},
        {"AccShockEdgeLevelOldHw1", "hw=1,fw=14", nullptr, [](TSensor& s, int64_t& v) { uint16_t w = 0; bool ok = s.GetAccShockEdgeLevel(&w); v = w; return ok; }, {In(0x87, 4)}, true, 1, [](const TSensor& s) { return s.AccShockEdgeLevel(); }},
        {"AccShockEdgeLevelOldHw5", "hw=5,fw=14", nullptr, [](TSensor& s, int64_t& v) { uint16_t w = 0; bool ok = s.GetAccShockEdgeLevel(&w); v = w; return ok; }, {}, true, 16, [](const TSensor& s) { return s.MicEdgeLevel(); }},
        {"FollowInAdjustOld", "fw=15", nullptr, [](TSensor& s, int64_t& v) { uint8_t b = 9; bool ok = s.GetFollowInAdjust(&b); v = b; return ok; }, {}, true, 0, kFollowInAdjust},
        {"FPSFw28", "fw=28", nullptr, [](TSensor& s, int64_t& v) { uint16_t w = 7; bool ok = s.GetFPS(&w); v = w; return ok; }, {}, false, 7, kFPS},
        {"FPS", "fw=29", nullptr, [](TSensor& s, int64_t& v) { uint16_t w = 7; bool ok = s.GetFPS(&w); v = w; return ok; }, {In(0xBA, 2, 0, 21)}, true, 100, kFPS},
        {"TimerADividerFw29", "fw=29", nullptr, [](TSensor& s, int64_t& v) { uint16_t w = 7; bool ok = s.GetTimerADivider(w); v = w; return ok; }, {}, false, 7, nullptr},
        {"TimerADividerFw30", "fw=30", nullptr, [](TSensor& s, int64_t& v) { uint16_t w = 7; bool ok = s.GetTimerADivider(w); v = w; return ok; }, {In(0xBA, 2, 0, 20)}, true, 1, nullptr},
        {"BiathlonFw21", "fw=21", nullptr, [](TSensor& s, int64_t& v) { uint16_t w = 7; bool ok = s.GetBiathlonTargetsDistancePix(&w); v = w; return ok; }, {}, false, 7, nullptr},
        {"MicParamsFw3", "hw=1,fw=3", nullptr, [](TSensor& s, int64_t& v) { bool ok = s.ReadMicParams(); v = s.MicLevel(); return ok; }, {In(0x8F, 4)}, true, 16, nullptr},
        {"MicParamsFw4", "hw=1,fw=4", nullptr, [](TSensor& s, int64_t& v) { bool ok = s.ReadMicParams(); v = s.MicLevel(); return ok; }, {In(0x87, 4)}, true, 16, nullptr},
        {"MicParamsHw2", "hw=2,fw=4", nullptr, [](TSensor& s, int64_t& v) { bool ok = s.ReadMicParams(); v = s.MicLevel(); return ok; }, {}, false, 16, nullptr},
        {"PiesoGated", "hw=5,fw=10", nullptr, [](TSensor& s, int64_t& v) { TQVPiesoParameters p{7, 7, 7}; bool ok = s.GetPiesoParameters(&p); v = p.wMinPiesoLevel; return ok; }, {}, false, 7, nullptr},
        {"RowBinSwitching", "fw=33", nullptr, [](TSensor& s, int64_t& v) { bool ok = s.GetEnableRowBinSwitchingInMainMode(); v = s.EnableRowBinSwitchingInMainMode(); return ok; }, {In(0xBA, 2, 0, 22)}, true, 0, nullptr},
        {"WorkingParameter", "fw=33", nullptr, [](TSensor& s, int64_t& v) { uint16_t w = 0; bool ok = s.GetWorkingParameter(2, w); v = w; return ok; }, {In(0xBA, 2, 0, 2)}, true, 255, nullptr},
        {"SysInfo", "fw=33", nullptr, [](TSensor& s, int64_t& v) { TQVSysInfo i{}; bool ok = s.GetSysInfo(i); v = ok; return ok; }, {In(0xC1, 8)}, true, 1, nullptr},
        {"BottomOfStack", "fw=33", nullptr, [](TSensor& s, int64_t& v) { uint16_t w = 0; bool ok = s.GetBottomOfStack(w); v = ok; return ok; }, {In(0xC4, 2)}, true, 1, nullptr},
        {"SysRstIv", "fw=33", nullptr, [](TSensor& s, int64_t& v) { uint16_t w = 0; bool ok = s.GetSysRstIv(w); v = ok; return ok; }, {In(0xC6, 2)}, true, 1, nullptr},
        {"CalibratedDistance", "fw=33", nullptr, [](TSensor& s, int64_t& v) { uint32_t d = 7; bool ok = s.GetCalibratedDistance(d); v = d; return ok; }, {In(0xA0, 4)}, true, 0x00320000, [](const TSensor& s) { return s.CalibratedDistance(); }},
        {"FlashParamsSize", "fw=14", nullptr, [](TSensor& s, int64_t& v) { uint16_t n = 7; bool ok = s.GetFlashParamsSize(n); v = n; return ok; }, {In(0xA2, 2)}, true, 24, nullptr},
    };
    return cases;
}

class Getters : public ControlTest {};

// Each case opens afresh and runs Prepare, whose own requests ClearLog then drops. value starts at
// -1 so a case whose getter never writes it fails. For mic parameters, hardware 1 reads 0x8F at
// firmware 3 and 0x87 from firmware 4, and hardware 2 fails without a request.
TEST_P(Getters, SendTheirRequestAndFillCacheAndVariable) {
    for (const TGetterCase& c : GetterCases()) {
        SCOPED_TRACE(c.Name);
        Open(c.Spec);
        // The flash record is changed after the open. Its first four bytes 00 00 32 00, read low
        // byte first, give 0x00320000.
        if (std::string(c.Name) == "CalibratedDistance")
            Firmware([](sim::TSimFirmware& f) {
                auto record = f.FlashRecord();
                record[0] = 0, record[1] = 0, record[2] = 0x32, record[3] = 0;
                f.FlashRecord(record);
            });
        if (c.Prepare) c.Prepare(S());
        ClearLog();
        int64_t value = -1;
        EXPECT_EQ(c.Call(S(), value), c.Result);
        EXPECT_EQ(Sent(), c.Sent);
        EXPECT_EQ(value, c.Value);
        // The field is checked only after success. For the edge level at fw=15, and on hardware 5
        // below it, the value lands in MicEdgeLevel.
        if (c.Field && c.Result) {
            EXPECT_EQ(c.Field(S()), c.Value);
        }
    }
}

// A read answered one byte short fails and leaves the cache and the caller's variable alone.
TEST_P(Getters, ShortAnswersFail) {
    // Reuses the getter cases. Only those that succeed with a request can be answered short.
    for (const TGetterCase& c : GetterCases()) {
        if (!c.Result || c.Sent.empty()) continue;
        SCOPED_TRACE(c.Name);
        // short= takes the first request in decimal, e.g. 0xBA becomes short=186.
        Open(std::string(c.Spec) + ",short=" + std::to_string(c.Sent.front().Request));
        if (c.Prepare) c.Prepare(S());
        // Prepare runs before the field is sampled, so a mode it sets is part of what must
        // survive.
        const int64_t before = c.Field ? c.Field(S()) : 0;
        int64_t ignored = 0;
        EXPECT_FALSE(c.Call(S(), ignored));
        if (c.Field) {
            EXPECT_EQ(c.Field(S()), before);
        }
    }
    // The caller's variable keeps 1234 as well. A short answer to the open's first request, 0x40,
    // leaves SerialNumValid false.
    Open("fw=33,short=0x82");
    uint16_t w = 1234;
    EXPECT_FALSE(S().GetShutterWidth(w));
    EXPECT_EQ(w, 1234);
    Open("fw=33,short=0x40");
    EXPECT_FALSE(S().SerialNumValid());
}

// Sent is what GetProtocolVersion sends after ClearLog, and Major is the ProtocolVersionMajor it
// leaves.
struct TProtocolCase {
    const char* Spec;
    std::vector<TSent> Sent;
    bool Result;
    uint16_t Major;
};

// Below firmware 15 the major comes from hardware and firmware with no request: hw=1 gives 1 at fw
// 9, 2 at fw 10 and 11 at fw 11; hw=2 fw=10 gives 10; hw=3 fw=14 gives 11; hw=4 fw=9 fails with 0.
// Firmware 15 to 20 read 0xA5 for 17, and firmware 21 reads 0x45 for 18.
TEST_P(Getters, ProtocolVersionByFirmwareAndHardware) {
    const TProtocolCase cases[] = {
        {"hw=1,fw=9", {}, true, 1},    {"hw=1,fw=10", {}, true, 2},  {"hw=1,fw=11", {}, true, 11},
        {"hw=2,fw=10", {}, true, 10},  {"hw=3,fw=14", {}, true, 11}, {"hw=4,fw=9", {}, false, 0},
        {"fw=15", {In(0xA5, 2)}, true, 17}, {"fw=20", {In(0xA5, 2)}, true, 17}, {"fw=21", {In(0x45, 4)}, true, 18},
    };
    for (const TProtocolCase& c : cases) {
        SCOPED_TRACE(c.Spec);
        Open(c.Spec, false);
        uint16_t hw = 0, fw = 0;
        // GetVersion runs first so hw and fw hold the versions the expectations compare against.
        ASSERT_TRUE(S().GetVersion(hw, fw));
        ClearLog();
        // 99 marks the fields as unwritten. Only the 4-byte read from firmware 21 fills them; the
        // 0xA5 read at firmware 15 and 20 leaves them too.
        TProtocolVersion version{99, 99};
        EXPECT_EQ(S().GetProtocolVersion(&version), c.Result);
        EXPECT_EQ(Sent(), c.Sent);
        EXPECT_EQ(S().ProtocolVersionMajor(), c.Major);
        // the derived forms write no answer
        EXPECT_EQ(version.VersionMajor, fw < 21 ? 99 : c.Major);
    }
}

// The 16 hex digits of the serial spec become the 8 serial bytes in order. Firmware 18 still needs
// options recovered after an update and 19 does not. The minimum frame size is 40 at firmware 19
// and 64 at 10, and the maximum is 80.
TEST_P(Getters, IdentityAnswersAndRecoveryRule) {
    Open("fw=18,hw=2,serial=0102030405060708");
    EXPECT_EQ(S().SerialNum(), (TSerialNum{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(S().NeedToRecoverOptionsAfterUpdate());
    Open("fw=19");
    EXPECT_FALSE(S().NeedToRecoverOptionsAfterUpdate());
    EXPECT_EQ(S().MinFrameSize(), 40);
    EXPECT_EQ(S().MaxFrameSize(), 80);
    Open("fw=10");
    EXPECT_EQ(S().MinFrameSize(), 64);
    EXPECT_EQ(S().UsbTransceiver(), ORLIX_USB_MSP430X5XX);
    EXPECT_FALSE(S().HasUsb30CompatibilityIssue());
}

QV_BOTH_TRANSPORTS(Setters);
QV_BOTH_TRANSPORTS(Getters);

}  // namespace
}  // namespace qv::test
