// SPDX-License-Identifier: Apache-2.0
// The settings table against simulated sensors: what the open sequence's reads leave as each setting's
// state, every readable and writable row round-tripping through the firmware, the ranges a sensor
// takes, and names close to a misspelt one.
#include "ControlFixture.h"

namespace qv::test {
namespace {

const TQVSetting& Row(const char* name) {
    const TQVSetting* s = FindQVSetting(name);
    EXPECT_NE(s, nullptr) << name;
    return s != nullptr ? *s : QVSettings().front();
}

class SettingsTable : public ControlTest {};

TEST_P(SettingsTable, OpenRecordsWhatEachReadGave) {
    struct TCase {
        const char* Spec;
        const char* Name;
        TQVSettingState State;
    } cases[] = {
        {"fw=33,hw=5", "black-level", TQVSettingState::Read},
        {"fw=33,hw=5", "fps", TQVSettingState::Read},
        {"fw=33,hw=5", "mic-levels", TQVSettingState::Unavailable},       // hardware 1 only: nothing sent
        {"fw=33,hw=5", "shutter-width", TQVSettingState::Unknown},        // not read at open
        {"fw=33,hw=5", "mode", TQVSettingState::Unknown},                 // the sensor cannot report it
        {"fw=9,hw=2", "use-acc-calibration", TQVSettingState::Unavailable},  // asked, refused: its answer
        {"fw=27,hw=5", "use-acc-calibration", TQVSettingState::Unavailable},
        {"fw=28,hw=5", "use-acc-calibration", TQVSettingState::Read},
        {"fw=33,hw=5,refuse=0xBA", "use-acc-calibration", TQVSettingState::Failed},  // should have answered
        {"fw=28,hw=5", "fps", TQVSettingState::Unavailable},
        {"fw=10,hw=5", "frame-width", TQVSettingState::Read},             // implied by the mode
        {"fw=33,hw=5,refuse=0x9C", "follow-zone-radius", TQVSettingState::Failed},
        {"fw=33,hw=5,refuse=0x9C", "white-level", TQVSettingState::Read},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Spec) + " " + c.Name);
        Open(c.Spec);
        EXPECT_EQ(S().SettingState(Row(c.Name)), c.State);
    }
    Open("fw=33,hw=5,refuse=0x9C");
    EXPECT_EQ(S().CachedSetting(Row("follow-zone-radius")), TQVSettingValue{240});  // the default stays
}

TEST_P(SettingsTable, EveryReadableAndWritableRowRoundTrips) {
    Open("fw=33,hw=5");
    for (const TQVSetting& s : QVSettings()) {
        if (!S().SettingReadable(s) || !S().SettingWritable(s)) continue;
        SCOPED_TRACE(s.Name);
        const uint32_t v = s.Max >= 50 ? 50 : s.Max;
        const TQVSettingValue value(s.Count, v);
        ASSERT_TRUE(S().WriteSetting(s, value));
        EXPECT_EQ(S().SettingState(s), s.Name == std::string("print-template") ? TQVSettingState::Read
                                                                               : TQVSettingState::Written);
        if (s.Cached) {
            EXPECT_EQ(S().CachedSetting(s), s.Name == std::string("print-template") ? TQVSettingValue{0} : value);
        }
        TQVSettingValue back;
        ASSERT_TRUE(S().ReadSetting(s, back));
        EXPECT_EQ(back, value);
        EXPECT_EQ(S().SettingState(s), TQVSettingState::Read);
    }
}

TEST_P(SettingsTable, WritesOfTheWrongSizeSendNothing) {
    Open("fw=33,hw=5");
    EXPECT_FALSE(S().WriteSetting(Row("clk-parameters"), {1, 2}));
    EXPECT_FALSE(S().WriteSetting(Row("fps"), {}));
    EXPECT_TRUE(Sent().empty());
}

TEST_P(SettingsTable, RangesAreThoseTheSensorTakes) {
    struct TCase {
        const char* Spec;
        const char* Name;
        TQVSettingValue Value;
        const char* Error;  ///< "" when accepted, else a part of the reason
    } cases[] = {
        {"fw=33", "fps", {1000}, ""},
        {"fw=33", "fps", {1001}, "takes 1 to 1000 frames per second"},
        {"fw=33", "fps", {0}, "takes 1 to 1000"},
        {"fw=28", "fps", {15}, "takes 16 to 1000"},
        {"fw=28", "fps", {16}, ""},
        {"fw=11", "frame-width", {40}, ""},
        {"fw=10", "frame-width", {40}, "takes 64 to 80 pixels"},
        {"fw=33", "frame-size", {81}, "takes 40 to 80"},
        {"fw=33", "row-bin", {3}, "1, 2 or 4"},
        {"fw=33", "row-bin", {4}, ""},
        {"fw=33", "shock-detection-mode", {3}, "1 to 2"},
        {"fw=33", "black-level", {255}, ""},
        {"fw=33", "clk-parameters", {1, 2, 65535}, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Spec) + " " + c.Name);
        Open(c.Spec);
        const std::string error = QVSettingRangeError(Row(c.Name), S(), c.Value);
        if (*c.Error == '\0') {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_NE(error.find(c.Error), std::string::npos) << error;
        }
    }
}

// What each state says of the cache: a value is known only once the sensor read it or took it, and a
// default, a refused value or a value of before a reset is never taken for the sensor's.
TEST_P(SettingsTable, TheStateSaysWhetherTheCacheIsTheSensors) {
    Open("fw=28,hw=5");
    EXPECT_EQ(S().SettingState(Row("center-xy0")), TQVSettingState::Unknown);
    ASSERT_TRUE(S().SetMainMode(300, 200));
    EXPECT_EQ(S().SettingState(Row("mode")), TQVSettingState::Written);
    EXPECT_EQ(S().SettingState(Row("center-xy0")), TQVSettingState::Written);
    EXPECT_EQ(S().CachedSetting(Row("center-xy0")), (TQVSettingValue{300, 200}));

    // Set on firmware that cannot report it: a read sends nothing and the value set stays known.
    EXPECT_EQ(S().SettingState(Row("fps")), TQVSettingState::Unavailable);
    ASSERT_TRUE(S().SetFPS(50));
    TQVSettingValue value;
    EXPECT_FALSE(S().ReadSetting(Row("fps"), value));
    EXPECT_EQ(S().SettingState(Row("fps")), TQVSettingState::Written);
    EXPECT_TRUE(QVSettingKnown(S().SettingState(Row("fps"))));

    // A square frame is both sides.
    ASSERT_TRUE(S().SetFrameSize(64));
    EXPECT_EQ(S().SettingState(Row("frame-height")), TQVSettingState::Written);

    // A reset leaves the library's defaults in the cache, which say nothing of the sensor.
    Open("fw=33,hw=5");
    ASSERT_TRUE(S().ResetToDefaults());
    for (const char* name : {"black-level", "fps", "mode"}) {
        EXPECT_EQ(S().SettingState(Row(name)), TQVSettingState::Unknown) << name;
        EXPECT_FALSE(QVSettingKnown(S().SettingState(Row(name)))) << name;
    }

    // The sensor gone: a value read before stays, marked stale; a value it never took is not known.
    Open("fw=33,hw=5");
    fHost->Unplug("qv");
    EXPECT_FALSE(S().ReadSetting(Row("white-level"), value));
    EXPECT_EQ(S().SettingState(Row("white-level")), TQVSettingState::Stale);
    EXPECT_TRUE(QVSettingKnown(S().SettingState(Row("white-level"))));
    EXPECT_FALSE(S().SetBlackLevel(17));
    EXPECT_EQ(S().CachedSetting(Row("black-level")), TQVSettingValue{17});  // stored even on failure
    EXPECT_EQ(S().SettingState(Row("black-level")), TQVSettingState::Unknown);
}

QV_BOTH_TRANSPORTS(SettingsTable);

TEST(SettingsTableNames, NamesAreUniqueAndFoundInAnySpelling) {
    for (const TQVSetting& s : QVSettings()) {
        EXPECT_EQ(FindQVSetting(s.Name), &s) << s.Name;
        ASSERT_TRUE(QVSettingIndex(s).has_value()) << s.Name;
        EXPECT_EQ(&QVSettings()[*QVSettingIndex(s)], &s);
    }
    EXPECT_EQ(FindQVSetting("Black_Level"), FindQVSetting("black-level"));
    EXPECT_EQ(FindQVSetting("blacklevel"), nullptr);
}

// A setting that is not a row of the table is an error everywhere, never the first row's.
TEST(SettingsTableNames, ASettingOutsideTheTableIsNoRow) {
    TQVSetting stranger = QVSettings().front();
    stranger.Name = "no-such-setting";
    EXPECT_FALSE(QVSettingIndex(stranger).has_value());
    const auto sensor = TComponent::Make<TOrlixUsbQVSensor>("unopened");
    TQVSettingValue value{1};
    EXPECT_FALSE(sensor->SettingReadable(stranger));
    EXPECT_FALSE(sensor->SettingWritable(stranger));
    EXPECT_TRUE(sensor->CachedSetting(stranger).empty());
    EXPECT_FALSE(sensor->ReadSetting(stranger, value));
    EXPECT_FALSE(sensor->WriteSetting(stranger, value));
    EXPECT_EQ(sensor->SettingState(stranger), TQVSettingState::Unknown);
}

// The defaults of the rows are what a new sensor's cache holds, and a value of the right shape.
TEST(SettingsTableNames, TheRowsHoldTheDefaultsOfANewSensor) {
    const auto sensor = TComponent::Make<TOrlixUsbQVSensor>("unopened");
    for (const TQVSetting& s : QVSettings()) {
        EXPECT_EQ(s.DefaultValue().size(), s.Count) << s.Name;
        if (s.Cached) {
            EXPECT_EQ(sensor->CachedSetting(s), s.DefaultValue()) << s.Name;
        }
    }
    EXPECT_EQ(FindQVSetting("fps")->DefaultValue(), TQVSettingValue{100});
    EXPECT_EQ(FindQVSetting("clk-parameters")->DefaultValue(), (TQVSettingValue{0x0201, 0x0101, 1}));
}

// Every row's value survives its text form, and the parser refuses what is not of the type.
TEST(SettingsTableNames, ValuesGoToTextAndBack) {
    for (const TQVSetting& s : QVSettings()) {
        TQVSettingValue values[] = {s.DefaultValue(), TQVSettingValue(s.Count, s.Min), TQVSettingValue(s.Count, s.Max)};
        if (s.Type == TQVSettingType::Mode) values[0] = {2};
        for (const TQVSettingValue& v : values) {
            TQVSettingValue back;
            std::string error;
            const std::string text = QVSettingValueText(s, v);
            ASSERT_TRUE(ParseQVSettingValue(s, text, back, error)) << s.Name << " '" << text << "': " << error;
            EXPECT_EQ(back, v) << s.Name << " '" << text << "'";
        }
    }
    struct TCase {
        const char* Name;
        const char* Text;
        TQVSettingValue Value;  ///< empty: refused
    } cases[] = {
        {"fps", "0x64", {100}},          {"fps", "1e2", {}},     {"fps", "70000", {}},
        {"fps", "", {}},                 {"black-level", "256", {}},
        {"adjust-shutter", "on", {1}},   {"adjust-shutter", "maybe", {}},
        {"mic-levels", "16,1", {16, 1}}, {"mic-levels", "16", {}}, {"mic-levels", "16,1,2", {}},
        {"mode", "main:10,20", {2, 10, 20}}, {"mode", "main:10", {}}, {"mode", "sideways", {}},
        {"calibrated-distance", "4294967295", {0xFFFFFFFF}}, {"calibrated-distance", "4294967296", {}},
    };
    for (const TCase& c : cases) {
        TQVSettingValue value;
        std::string error;
        const bool ok = ParseQVSettingValue(*FindQVSetting(c.Name), c.Text, value, error);
        EXPECT_EQ(ok, !c.Value.empty()) << c.Name << " '" << c.Text << "'";
        if (ok) {
            EXPECT_EQ(value, c.Value) << c.Name << " '" << c.Text << "'";
        } else {
            EXPECT_FALSE(error.empty()) << c.Name << " '" << c.Text << "'";
        }
    }
}

TEST(SettingsTableNames, AMisspeltNameSuggestsTheNearest) {
    struct TCase {
        const char* Given;
        const char* First;  ///< nullptr: no suggestion
    } cases[] = {
        {"fsp", "fps"},
        {"blacklevel", "black-level"},
        {"row_bin", "row-bin"},
        {"shutter", "shutter-width"},
        {"shuter", "shutter-width"},
        {"xyzzyplugh", nullptr},
    };
    for (const TCase& c : cases) {
        const std::vector<std::string> nearest = NearestQVSettingNames(c.Given);
        if (c.First == nullptr) {
            EXPECT_TRUE(nearest.empty()) << c.Given;
        } else {
            ASSERT_FALSE(nearest.empty()) << c.Given;
            EXPECT_EQ(nearest.front(), c.First) << c.Given;
        }
    }
}

}  // namespace
}  // namespace qv::test
