// SPDX-License-Identifier: Apache-2.0
// The settings table through the face without a sensor: the rows, an unknown name, values as text.
#include <gtest/gtest.h>

#include <qvsensor/settings.h>

namespace {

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
        ASSERT_TRUE(back) << spec.name << ": " << back.error().message();
        EXPECT_EQ(*back, spec.default_value) << spec.name;
    }
    EXPECT_EQ(qv::find_setting("Frame_Width")->name, "frame-width");
}

TEST(FaceSettings, AnUnknownNameOrValueIsAnError) {
    const qv::result<qv::setting_spec> unknown = qv::find_setting("fsp");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, qv::errc::not_found);
    EXPECT_EQ(unknown.error().detail, "no setting named 'fsp'; did you mean fps?");
    EXPECT_EQ(qv::find_setting("xyzzyplugh").error().detail, "no setting named 'xyzzyplugh'");

    const qv::setting_spec fps = *qv::find_setting("fps");
    EXPECT_EQ(qv::parse_setting_value(fps, "fast").error().code, qv::errc::invalid_argument);
    EXPECT_EQ(qv::parse_setting_value(fps, "1,2").error().code, qv::errc::invalid_argument);
    qv::setting_spec stranger = fps;
    stranger.name = "no-such-setting";
    EXPECT_EQ(qv::parse_setting_value(stranger, "1").error().code, qv::errc::not_found);
    EXPECT_EQ(qv::setting_value_text(stranger, {1, 2}), "1,2");

    EXPECT_EQ(qv::nearest_names("lsit", {"list", "info"}), std::vector<std::string>{"list"});
}

}  // namespace
