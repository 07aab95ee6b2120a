// SPDX-License-Identifier: Apache-2.0
// The public face over emulated USB sensors (qvsim usb's testbed, hosted in this process): listing,
// opening by path and by serial, a setting round trip, the pull stream, and unplugging during next().
#include <gtest/gtest.h>

#include <qvsensor/qvsensor.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "sim/SimUsbBed.h"

namespace {

using namespace std::chrono_literals;

class FaceUsb : public testing::Test {
protected:
    void SetUp() override {
        // A usbfs node is a pty: a pulled-out sensor hangs it up, which must not end the test program.
        std::signal(SIGHUP, SIG_IGN);
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-face-usb-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        fDir = pattern;
        // An empty device directory of our own: no socket sensor is listed beside the USB ones.
        std::filesystem::create_directory(fDir + "/dev");
        std::filesystem::permissions(fDir + "/dev", std::filesystem::perms::owner_all);
        fBed = std::make_unique<qv::sim::TSimUsbBed>(qv::sim::TSimUsbBedOptions{});
        ASSERT_TRUE(fBed->Ok()) << fBed->Error();
        std::string error;
        auto config = qv::sim::ParseSensorSpec("name=u,serial=3930015700000000", error);
        ASSERT_TRUE(config) << error;
        ASSERT_TRUE(fBed->Plug(*config, error)) << error;
        qv::context_options options;
        options.device_dir = fDir + "/dev";
        auto ctx = qv::context::create(options);
        ASSERT_TRUE(ctx) << ctx.error().message();
        fContext = std::move(*ctx);
    }
    void TearDown() override {
        fContext.reset();
        fBed.reset();
        std::error_code ignored;
        std::filesystem::remove_all(fDir, ignored);
    }

    std::string fDir;
    std::unique_ptr<qv::sim::TSimUsbBed> fBed;
    std::optional<qv::context> fContext;
};

TEST_F(FaceUsb, ListsOpensStreamsAndEndsWithRemovedWhenUnplugged) {
    const std::string path = fBed->DevicePath("u");
    auto list = fContext->sensors(500ms);
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].path, path);
    EXPECT_EQ((*list)[0].bus, qv::bus::usb);
    EXPECT_FALSE((*list)[0].problem.has_value()) << (*list)[0].problem->message();

    auto s = fContext->open("3930015700000000");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->path(), path);
    EXPECT_EQ(s->identity()->bus, qv::bus::usb);
    EXPECT_EQ(s->identity()->transport, qv::transport::winusb);
    ASSERT_TRUE(s->set("shutter-width", 77u));
    EXPECT_EQ(s->get("shutter-width")->elements.at(0), 77u);
    ASSERT_TRUE(s->set("mode", 2u));
    ASSERT_TRUE(s->start());
    int points = 0;
    while (points < 10) {
        auto f = s->next(3s);
        ASSERT_TRUE(f) << f.error().message();
        if (f->point) ++points;
    }
    std::thread unplug([&] {
        std::this_thread::sleep_for(100ms);
        fBed->Unplug("u");
    });
    qv::errc end{};
    for (;;) {
        auto f = s->next(5s);
        if (!f) {
            end = f.error().code;
            break;
        }
    }
    unplug.join();
    EXPECT_EQ(end, qv::errc::removed);
}

}  // namespace
