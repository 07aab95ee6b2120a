// SPDX-License-Identifier: Apache-2.0
// The public face over emulated USB sensors (qvsim usb's testbed, hosted in this process): listing,
// opening by path and by serial, a setting round trip, the pull stream, unplugging during next(), and the
// USB diagnosis: which devices are taken as sensors and why.
#include <gtest/gtest.h>

#include <qvsensor/qvsensor.h>

#include <stdlib.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "sim/SimUsbBed.h"

namespace {

using namespace std::chrono_literals;

// Tests the public sensor API against emulated USB sensors. Each test gets its own temporary
// directory with an empty device subdirectory, a simulated USB bed with sensor "u" plugged in
// under a fixed serial, and a context whose device directory points at that subdirectory. TearDown
// releases these in reverse: context, then bed, then the directory tree.
class FaceUsb : public testing::Test {
protected:
    void SetUp() override {
        // A usbfs node is a pty: a pulled-out sensor hangs it up, which must not end the test program.
        std::signal(SIGHUP, SIG_IGN);
        // mkdtemp rewrites the trailing XXXXXX inside the string's own buffer, so after the call
        // pattern holds the created directory's name.
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-face-usb-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        fDir = pattern;
        // An empty device directory of our own: no socket sensor is listed beside the USB ones.
        std::filesystem::create_directory(fDir + "/dev");
        // Only the owner may read, write or enter the device directory.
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
        // The context goes first, while the bed whose devices it may still hold open is alive.
        fContext.reset();
        fBed.reset();
        std::error_code ignored;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::filesystem::remove_all(fDir, ignored);
    }

    // A failed ASSERT here returns only from this helper, not from the calling test, so the test
    // goes on after the failure is recorded.
    void Plug(const std::string& spec) {
        std::string error;
        auto config = qv::sim::ParseSensorSpec(spec, error);
        ASSERT_TRUE(config) << error;
        ASSERT_TRUE(fBed->Plug(*config, error)) << error;
    }

    std::string fDir;
    std::unique_ptr<qv::sim::TSimUsbBed> fBed;
    std::optional<qv::context> fContext;
};

TEST_F(FaceUsb, ListsOpensStreamsAndEndsWithRemovedWhenUnplugged) {
    const std::string path = fBed->DevicePath("u");
    // The device directory is empty, so the only expected entry is the USB sensor "u", found
    // within the 500 ms limit.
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
    // Only frames that carry a point count toward the ten, and each wait is capped at 3 s.
    while (points < 10) {
        auto f = s->next(3s);
        ASSERT_TRUE(f) << f.error().message();
        if (f->point) ++points;
    }
    // The unplug happens on another thread 100 ms later, so the main thread is most likely blocked
    // inside next() when the device disappears.
    std::thread unplug([&] {
        std::this_thread::sleep_for(100ms);
        fBed->Unplug("u");
    });
    qv::errc end{};
    // Frames still buffered before the removal are drained. The first failing next() ends the
    // loop, and its code must be removed.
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

TEST_F(FaceUsb, DiagnosisSaysWhichDevicesAreTakenAndWhy) {
    Plug("name=other,guid={11111111-2222-3333-4444-555555555555}");
    Plug("name=listed,msos=0,usbid=1234:5678");
    ::setenv("QV_USB_IDS", "1234:5678,nonsense", 1);
    const qv::usb_diagnosis diagnosis = qv::diagnose_usb();
    ::unsetenv("QV_USB_IDS");

    EXPECT_EQ(diagnosis.device_directory, fDir + "/dev");
    const qv::usb_id_lists& lists = diagnosis.id_lists;
    EXPECT_TRUE(lists.environment);
    EXPECT_NE(std::find(lists.ids.begin(), lists.ids.end(), qv::usb_id{0x1234, 0x5678}), lists.ids.end());
    // The malformed entry must produce exactly one error, and that error must name the entry.
    ASSERT_EQ(lists.errors.size(), 1u);
    EXPECT_NE(lists.errors[0].find("nonsense"), std::string::npos) << lists.errors[0];

    // One row per plugged device gives the expected ID, whether it is taken, and a substring of
    // the reason.
    const struct {
        const char* Name;
        const char* Id;
        bool Taken;
        const char* Why;
    } kCases[] = {
        {"u", "f055:0051", true, "descriptors name the sensor's"},
        {"other", "f055:0051", false, "another interface class"},
        {"listed", "1234:5678", true, "in the sensor ID list (QV_USB_IDS)"},
    };
    // The count must match the table, so no device beyond the three plugged ones may appear.
    ASSERT_EQ(diagnosis.devices.size(), std::size(kCases));
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.Name);
        const auto found = std::find_if(diagnosis.devices.begin(), diagnosis.devices.end(),
                                        [&](const qv::usb_candidate& d) { return d.path == fBed->DevicePath(c.Name); });
        ASSERT_NE(found, diagnosis.devices.end());
        EXPECT_EQ(qv::usb_id_text(found->id), c.Id);
        EXPECT_EQ(found->node, fBed->DeviceNode(c.Name));
        EXPECT_TRUE(found->shape);
        EXPECT_TRUE(found->may_open);
        EXPECT_EQ(found->taken, c.Taken);
        // Only a substring is checked, so the rest of the wording is free to change.
        EXPECT_NE(found->why.find(c.Why), std::string::npos) << found->why;
    }
}

}  // namespace
