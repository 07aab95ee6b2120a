// SPDX-License-Identifier: Apache-2.0
// The settings table through the face without a sensor: the rows, an unknown name, values as text.
#include <gtest/gtest.h>

#include <qvsensor/context.h>
#include <qvsensor/settings.h>
#include <qvsensor/templates.h>

#include <algorithm>
#include <array>

namespace {

// Walks every row of the table and checks three things for each: find_setting returns the same row
// by its own name, the default holds exactly count elements, and the default written as text and
// parsed back gives the same numbers. Together these keep setting_value_text and
// parse_setting_value inverse over every default.
TEST(FaceSettings, TheTableAnswersWithoutASensor) {
    const std::vector<qv::setting_spec> table = qv::setting_table();
    ASSERT_FALSE(table.empty());
    for (const qv::setting_spec& spec : table) {
        const qv::result<qv::setting_spec> found = qv::find_setting(spec.name);
        ASSERT_TRUE(found) << spec.name;
        EXPECT_EQ(found->name, spec.name);
        EXPECT_EQ(spec.default_value.size(), spec.count) << spec.name;
        // The default survives its text form.
        const qv::result<std::vector<std::uint32_t>> back =
            qv::parse_setting_value(spec, qv::setting_value_text(spec, spec.default_value));
        // The streamed message, including back.error(), is only evaluated when the assertion
        // fails, so error() is never asked of a result that holds a value.
        ASSERT_TRUE(back) << spec.name << ": " << back.error().message();
        EXPECT_EQ(*back, spec.default_value) << spec.name;
    }
    // Lookup ignores case and treats '_' as '-': "Frame_Width" resolves to the row whose name is
    // "frame-width".
    EXPECT_EQ(qv::find_setting("Frame_Width")->name, "frame-width");
}

// Covers both kinds of failure: a name the table lacks, with a suggestion only when some row is
// close to it, and text that does not fit a known row.
TEST(FaceSettings, AnUnknownNameOrValueIsAnError) {
    const qv::result<qv::setting_spec> unknown = qv::find_setting("fsp");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, qv::errc::not_found);
    // "fsp" is close enough to "fps" for the detail to add a suggestion; "xyzzyplugh" is near no
    // row, so its detail stops after the quoted name.
    EXPECT_EQ(unknown.error().detail, "no setting named 'fsp'; did you mean fps?");
    EXPECT_EQ(qv::find_setting("xyzzyplugh").error().detail, "no setting named 'xyzzyplugh'");

    const qv::setting_spec fps = *qv::find_setting("fps");
    // Text that is not a number, and two numbers for fps's single element, both give
    // invalid_argument.
    EXPECT_EQ(qv::parse_setting_value(fps, "fast").error().code, qv::errc::invalid_argument);
    EXPECT_EQ(qv::parse_setting_value(fps, "1,2").error().code, qv::errc::invalid_argument);
    // A copy of a real row under a name the table lacks: parsing gives not_found even though the
    // copy keeps fps's type and count, while formatting still just joins the elements with commas.
    qv::setting_spec stranger = fps;
    stranger.name = "no-such-setting";
    EXPECT_EQ(qv::parse_setting_value(stranger, "1").error().code, qv::errc::not_found);
    EXPECT_EQ(qv::setting_value_text(stranger, {1, 2}), "1,2");

    // nearest_names chooses only among the candidates it is given: "lsit" is near "list" but not
    // near "info".
    EXPECT_EQ(qv::nearest_names("lsit", {"list", "info"}), std::vector<std::string>{"list"});
}

// Checks that each row names the requests it is read and written by, and that readable and
// writable agree with those operation names.
TEST(FaceSettings, RowsAndCommandsNameTheirRequests) {
    const qv::setting_spec width = *qv::find_setting("shutter-width");
    EXPECT_EQ(width.request, "0x82");
    EXPECT_EQ(width.read_request, "0x82");
    EXPECT_FALSE(width.read_operation.empty());
    EXPECT_FALSE(width.write_operation.empty());
    EXPECT_FALSE(width.type_text.empty());
    for (const qv::setting_spec& spec : qv::setting_table()) {
        // For every row, readable holds exactly when there is a read operation, and writable
        // exactly when there is a write operation.
        EXPECT_EQ(spec.readable, !spec.read_operation.empty()) << spec.name;
        EXPECT_EQ(spec.writable, !spec.write_operation.empty()) << spec.name;
        EXPECT_TRUE(spec.values.empty()) << spec.name;  // only a sensor's firmware narrows them
    }

    // Each command with the operation name, request text and firmware number that command_info
    // must give; reset_settings is the only case with a nonzero firmware, 31.
    struct Case {
        qv::sensor_command command;
        const char* operation;
        const char* request;
        std::uint16_t firmware;
    } cases[] = {
        {qv::sensor_command::start, "Start", "request 0x80", 0},
        {qv::sensor_command::stop, "Stop", "request 0x81", 0},
        {qv::sensor_command::reset_settings, "ResetToDefaults", "request 0x81, value 0xFFFF", 31},
        {qv::sensor_command::load_template, "SetRoundTargetTemplate", "requests 0xB1, 0xB2, 0xB3", 0},
    };
    for (const Case& c : cases) {
        const qv::command_spec spec = qv::command_info(c.command);
        EXPECT_EQ(spec.operation, c.operation);
        EXPECT_EQ(spec.request, c.request) << c.operation;
        EXPECT_EQ(spec.firmware, c.firmware) << c.operation;
    }
}

// Builds templates for a round and an archery target at several lens distances and row binnings.
// valid says the pattern can be loaded; points says any points were laid out, so the binning-4
// case is invalid yet still has points.
TEST(FaceTemplates, ATargetBuildsAtEachRowBinningAndAnUnusableGeometryGivesNoPoints) {
    qv::target_spec round;
    round.size_mm = 59.5;
    round.distance_m = 50;
    qv::target_spec archery = round;
    archery.kind = qv::target_kind::archery;
    archery.size_mm = 400;
    struct Case {
        const qv::target_spec* target;
        double lens;
        int rowBin;
        bool valid;
        bool points;
    } cases[] = {
        {&round, 45, 1, true, true},
        {&round, 45, 4, false, true},  // too small a pattern to load at this binning
        {&archery, 45, 2, true, true},
        {&round, 0, 1, false, false},  // no lens distance: no geometry
        {&round, 45, 0, false, false},
    };
    for (const Case& c : cases) {
        // row_binning is echoed back unchanged, even for the zero binning that yields no geometry.
        const qv::target_template t = qv::build_template(*c.target, c.lens, c.rowBin);
        EXPECT_EQ(t.row_binning, c.rowBin);
        EXPECT_EQ(t.valid, c.valid) << c.lens << " " << c.rowBin;
        EXPECT_EQ(!t.points.empty(), c.points) << c.lens << " " << c.rowBin;
    }
    // A usable template at binning 1 must hold both black and non-black points.
    const qv::target_template t = qv::build_template(round, 45, 1);
    EXPECT_TRUE(std::any_of(t.points.begin(), t.points.end(), [](const qv::template_point& p) { return p.black; }));
    EXPECT_TRUE(std::any_of(t.points.begin(), t.points.end(), [](const qv::template_point& p) { return !p.black; }));
}

// Each text is judged three ways: whether it is a device path, whether it names /run/qv/qv0, and
// whether it names the eight-byte serial below; the empty text is none of them.
TEST(FaceNames, PathsNamesAndSerialsAreJudgedAsOpenJudgesThem) {
    struct Case {
        const char* text;
        bool path;
        bool nameOfQv0;  ///< names /run/qv/qv0
        bool serial;     ///< names the serial 39 30 01 57 00 00 00 00
    } cases[] = {
        {"/run/qv/qv0", true, false, false},
        {"usb:1-2.3", true, false, false},
        {"qv0", false, true, false},
        {"QV0", false, true, false},
        {"qv", false, false, false},
        {"3930015700000000", false, false, true},
        {"3930015700000001", false, false, false},
        {"", false, false, false},
    };
    // Only the case whose text equals serial_hex of these bytes matches; the same text one digit
    // off at the end does not.
    const std::array<std::uint8_t, 8> serial{0x39, 0x30, 0x01, 0x57, 0, 0, 0, 0};
    for (const Case& c : cases) {
        EXPECT_EQ(qv::is_device_path(c.text), c.path) << c.text;
        EXPECT_EQ(qv::device_name_matches("/run/qv/qv0", c.text), c.nameOfQv0) << c.text;
        EXPECT_EQ(qv::serial_matches(serial, c.text), c.serial) << c.text;
    }
    EXPECT_FALSE(qv::device_name_matches("usb:1-2", "1-2"));  // a USB sensor is named by its serial
    EXPECT_EQ(qv::serial_hex(serial), "3930015700000000");
    // A path under a directory that does not exist is never present.
    EXPECT_FALSE(qv::device_present("/nonexistent/qv0"));
}

}  // namespace
