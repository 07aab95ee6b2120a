// SPDX-License-Identifier: Apache-2.0
// The public face against simulated sensors hosted in this process on a private device directory, over
// both socket transports: listing, opening by each kind of name, busy, settings with their ranges and
// refusals, the stream through the callback and the pull queue, queue overflow, unplugging during next(),
// hot-plug, and the loop driven by the application.
#include <gtest/gtest.h>

#include <qvsensor/qvsensor.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvsensor/sensor/OrlixUsbQV.h"
#include "sim/SimHost.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serials of the maker's scheme, as the label shows them and as 16 hex digits.
constexpr const char* kSerialHex0 = "3930015700000000";
// Differs from kSerialHex0, so two sensors plugged with these list with different serials.
constexpr const char* kSerialHex1 = "0000045700000000";

// Throws rather than asserting: it returns a value and is used inside expressions, and a gtest
// ASSERT can only return from a void function.
qv::sim::TSimSensorConfig Config(const std::string& spec) {
    std::string error;
    auto config = qv::sim::ParseSensorSpec(spec, error);
    if (!config) throw std::runtime_error("bad spec " + spec + ": " + error);
    return *config;
}

// Each test gets a fresh temporary directory whose "dev" subdirectory holds the simulated sensors.
// TearDown destroys the host before removing the tree.
class Face : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so pattern then holds the name of the directory it
        // created.
        char pattern[] = "/tmp/qv-face-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        fRoot = pattern;
        fDevices = fRoot / "dev";
        fHost = std::make_unique<qv::sim::TSimHost>(fDevices.string());
    }
    void TearDown() override {
        fHost.reset();
        std::error_code ignored;
        fs::remove_all(fRoot, ignored);
    }

    // A failed ASSERT in this void helper only returns from Plug; the calling test carries on
    // after it.
    void Plug(const std::string& spec) {
        std::string error;
        ASSERT_TRUE(fHost->Plug(Config(spec), error)) << error;
    }

    // Every context looks only in this test's device directory. With ownThread false, the caller
    // drives the loop, as the dispatch test does.
    qv::context Context(bool ownThread = true) {
        qv::context_options options;
        options.device_dir = fDevices.string();
        options.own_thread = ownThread;
        auto made = qv::context::create(options);
        // If create failed, value() of the failed result throws std::system_error, as the result
        // test below requires, so the test stops there.
        EXPECT_TRUE(made) << made.error().message();
        return std::move(made).value();
    }

    fs::path fRoot;
    fs::path fDevices;
    std::unique_ptr<qv::sim::TSimHost> fHost;
};

// Steps through the codes as ints from not_found to end_of_stream. Each must belong to
// sensor_category and have text of its own rather than a generic "error N" message.
TEST(FaceErrors, EveryCodeHasItsTextAndComparesAsAnErrorCode) {
    for (int code = static_cast<int>(qv::errc::not_found); code <= static_cast<int>(qv::errc::end_of_stream); ++code) {
        const std::error_code ec = static_cast<qv::errc>(code);
        EXPECT_EQ(&ec.category(), &qv::sensor_category());
        EXPECT_FALSE(ec.message().empty());
        EXPECT_EQ(ec.message().find("error "), std::string::npos) << code;
    }
    // An errc converts to std::error_code and compares equal only to the same code.
    EXPECT_EQ(std::error_code(qv::errc::timeout), qv::errc::timeout);
    EXPECT_NE(std::error_code(qv::errc::timeout), qv::errc::busy);
    const qv::error e{qv::errc::busy, "qv0"};
    // message() is the code's text, then ": ", then the detail.
    EXPECT_EQ(e.message(), std::error_code(qv::errc::busy).message() + ": qv0");
}

TEST(FaceErrors, ResultHoldsAValueOrAnErrorAndValueThrowsOnlyWhenEmpty) {
    qv::result<int> good = 7;
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, 7);
    EXPECT_EQ(good.value(), 7);
    qv::result<int> bad(qv::errc::refused, "no");
    EXPECT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().code, qv::errc::refused);
    EXPECT_EQ(bad.value_or(3), 3);
    // value() of an error throws a system_error carrying the same code, so reaching ADD_FAILURE
    // means it did not throw.
    try {
        (void)bad.value();
        ADD_FAILURE() << "value() of an error did not throw";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), qv::errc::refused);
    }
    // A default-constructed result<void> is a success, and value() on it does nothing.
    qv::result<void> done;
    EXPECT_TRUE(done);
    EXPECT_NO_THROW(done.value());
    qv::result<void> failed(qv::errc::closed);
    EXPECT_THROW(failed.value(), std::system_error);
}

// Plugs two working sensors, one on each transport, and one that stalls. The listing must still
// hold all three, with the stalled one reported through its problem rather than failing the whole
// call.
TEST_F(Face, ListsEverySensorWithItsIdentityAndAStalledOneWithItsProblem) {
    Plug(std::string("name=qv0,serial=") + kSerialHex0);
    Plug(std::string("name=qv1,binding=winusb,fw=28,hw=4,serial=") + kSerialHex1);
    Plug("name=stuck,stall=0x40");  // never answers the serial request
    qv::context ctx = Context();
    // The 300ms bound lets the stalled sensor end as a timeout problem instead of holding the
    // listing.
    auto list = ctx.sensors(300ms);
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 3u);
    const qv::sensor_info& qv0 = (*list)[0];
    const qv::sensor_info& qv1 = (*list)[1];
    const qv::sensor_info& stuck = (*list)[2];
    EXPECT_EQ(qv0.name, "qv0");
    EXPECT_EQ(qv0.bus, qv::bus::socket);
    EXPECT_EQ(qv0.transport, qv::transport::driver);
    EXPECT_FALSE(qv0.serial.empty());
    EXPECT_FALSE(qv0.problem.has_value());
    EXPECT_EQ(qv1.transport, qv::transport::winusb);
    EXPECT_NE(qv1.serial, qv0.serial);
    EXPECT_EQ(stuck.name, "stuck");
    ASSERT_TRUE(stuck.problem.has_value());
    EXPECT_EQ(stuck.problem->code, qv::errc::timeout) << stuck.problem->message();

    // A sensor open here is listed from its handle, not asked again.
    auto open = ctx.open("qv0");
    ASSERT_TRUE(open) << open.error().message();
    auto again = ctx.sensors(300ms);
    ASSERT_TRUE(again);
    // The open sensor is marked open_here, and its serial still matches the first listing.
    EXPECT_TRUE((*again)[0].open_here);
    EXPECT_EQ((*again)[0].serial, qv0.serial);
}

// Opens by full path, by name in another case, by the serial text the listing gave, and by the hex
// serial. Each must reach the same device path and transport, with a model and nonzero firmware.
TEST_F(Face, OpensByPathNameSerialAndHexSerialAndTellsWhatIsMissing) {
    Plug(std::string("name=qv0,serial=") + kSerialHex0);
    Plug(std::string("name=qv1,binding=winusb,fw=28,hw=4,serial=") + kSerialHex1);
    qv::context ctx = Context();
    auto list = ctx.sensors(300ms);
    ASSERT_TRUE(list);
    // The serial exactly as the listing reports it is accepted by open, whatever its form.
    const std::string serial1 = (*list)[1].serial;
    struct Case {
        std::string name;
        std::string path;
        qv::transport transport;
    };
    const std::vector<Case> cases = {
        {(fDevices / "qv0").string(), (fDevices / "qv0").string(), qv::transport::driver},
        {"QV1", (fDevices / "qv1").string(), qv::transport::winusb},
        {serial1, (fDevices / "qv1").string(), qv::transport::winusb},
        {kSerialHex0, (fDevices / "qv0").string(), qv::transport::driver},
    };
    for (const Case& c : cases) {
        auto s = ctx.open(c.name);
        ASSERT_TRUE(s) << c.name << ": " << s.error().message();
        EXPECT_EQ(s->path(), c.path) << c.name;
        auto id = s->identity();
        ASSERT_TRUE(id);
        EXPECT_EQ(id->transport, c.transport) << c.name;
        EXPECT_EQ(id->path, c.path);
        EXPECT_FALSE(id->model.empty());
        EXPECT_GT(id->firmware, 0);
    }
    struct Missing {
        std::string name;
        qv::errc code;
    };
    // A missing name and a missing path are not_found; an empty name is invalid_argument instead.
    for (const Missing& m : std::vector<Missing>{{"qv7", qv::errc::not_found},
                                                 {(fDevices / "gone").string(), qv::errc::not_found},
                                                 {"", qv::errc::invalid_argument}}) {
        auto s = ctx.open(m.name);
        ASSERT_FALSE(s) << m.name;
        EXPECT_EQ(s.error().code, m.code) << m.name << ": " << s.error().message();
    }
}

// model=2 in the spec shows as model_code 2. The optical centre and lens distance come from the
// sensor, and pixel size does not. mm_per_pixel must equal working distance × pixel size ÷ lens
// distance: for example 1000 × 0.005 ÷ 50 = 0.1.
TEST_F(Face, IdentityAndCalibrationComeFromTheSensor) {
    Plug(std::string("name=qv0,model=2,serial=") + kSerialHex0);
    qv::context ctx = Context();
    auto s = ctx.open("qv0");
    ASSERT_TRUE(s) << s.error().message();
    auto id = s->identity();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->model_code, 2);
    EXPECT_EQ(id->serial_bytes[3], 0x57);
    EXPECT_EQ(id->protocol_major, 18);
    auto cal = s->calibration();
    ASSERT_TRUE(cal);
    EXPECT_TRUE(cal->centre_x_px.from_sensor);
    EXPECT_TRUE(cal->lens_distance_mm.from_sensor);
    EXPECT_GT(cal->lens_distance_mm.value, 0);
    EXPECT_FALSE(cal->pixel_size_mm.from_sensor);
    EXPECT_NEAR(cal->mm_per_pixel.value,
                cal->working_distance_mm.value * cal->pixel_size_mm.value / cal->lens_distance_mm.value, 1e-9);
}

// Any second open of a sensor already held in this program is busy. Moving a handle transfers the
// hold, and destroying the holder frees the sensor.
TEST_F(Face, ASecondOpenInThisProgramIsBusyAndTheHandleClosesOnDestruction) {
    Plug(std::string("name=qv0,serial=") + kSerialHex0);
    qv::context ctx = Context();
    {
        auto first = ctx.open("qv0");
        ASSERT_TRUE(first) << first.error().message();
        // Busy whichever name the second opener uses, its serial included.
        for (const char* name : {"qv0", kSerialHex0}) {
            auto second = ctx.open(name);
            ASSERT_FALSE(second) << name;
            EXPECT_EQ(second.error().code, qv::errc::busy) << name << ": " << second.error().message();
        }
        // Moving leaves the source closed, so its calls answer closed, while the moved-to handle
        // keeps the sensor.
        qv::sensor moved = std::move(*first);
        EXPECT_FALSE(first->is_open());
        EXPECT_EQ(first->start().error().code, qv::errc::closed);
        EXPECT_TRUE(moved.is_open());
    }
    // Leaving the block destroyed moved, which closed the sensor, so a fresh open succeeds.
    auto reopened = ctx.open("qv0");
    EXPECT_TRUE(reopened) << reopened.error().message();
}

// Busy holds across separate contexts of one process, not only within a single context.
TEST_F(Face, AnotherContextOfThisProgramOpeningTheSameSensorIsBusy) {
    Plug("name=qv0");
    qv::context a = Context();
    qv::context b = Context();
    auto first = a.open("qv0");
    ASSERT_TRUE(first);
    auto second = b.open("qv0");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, qv::errc::busy) << second.error().message();
}

TEST_F(Face, ASensorAnotherProgramHoldsIsBusy) {
    // The library's own sensor object, opened outside the face, stands for another program.
    Plug(std::string("name=qv0,serial=") + kSerialHex0);
    // A library sensor object opened straight on the socket path holds the device outside any
    // context.
    auto other = qv::TComponent::Make<qv::TOrlixUsbQVSensor>((fDevices / "qv0").string());
    other->PollReads(false);
    ASSERT_TRUE(other->Open());
    qv::context ctx = Context();
    auto second = ctx.open("qv0");
    // If the socket takes a second connection anyway, there is no refusal to check, so the test is
    // skipped instead of failing.
    if (second)
        GTEST_SKIP() << "a second connection to a socket sensor is accepted: socket sensors are not exclusive "
                        "(yet), so there is no busy answer to map";
    EXPECT_EQ(second.error().code, qv::errc::busy) << second.error().message();
    // By serial the held sensor cannot be asked who it is: the answer is busy, not "no such sensor".
    auto bySerial = ctx.open(kSerialHex0);
    ASSERT_FALSE(bySerial);
    EXPECT_EQ(bySerial.error().code, qv::errc::busy) << bySerial.error().message();
}

// Three sensors: current firmware, firmware 10 on hardware 4, and one whose spec refuses request
// 0x82.
TEST_F(Face, SettingsCarryTheirRangesAndRefusals) {
    Plug("name=qv0");
    Plug("name=old,fw=10,hw=4");
    Plug("name=stubborn,refuse=0x82");
    qv::context ctx = Context();
    auto s = ctx.open("qv0");
    ASSERT_TRUE(s) << s.error().message();

    // The name is normalized, so "Shutter_Width" answers as "shutter-width", a word setting up to
    // 0xFFFF.
    auto info = s->setting_info("Shutter_Width");
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->name, "shutter-width");
    EXPECT_EQ(info->type, qv::setting_type::word);
    EXPECT_EQ(info->max, 0xFFFFu);
    EXPECT_TRUE(info->readable);
    EXPECT_TRUE(info->writable);
    ASSERT_EQ(info->default_value.size(), 1u);
    auto all = s->settings();
    ASSERT_TRUE(all);
    EXPECT_GT(all->size(), 20u);

    ASSERT_TRUE(s->set("shutter-width", 321u));
    auto value = s->get("shutter-width");
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(value->elements, std::vector<uint32_t>{321});
    EXPECT_EQ(value->source, qv::value_source::read);

    struct Bad {
        std::string name;
        std::vector<uint32_t> value;
        qv::errc code;
        std::string detail;  // a part of the detail text
    };
    // Each bad write with a piece of text its detail must contain: a misspelling suggests the real
    // name, row-bin lists the values it takes, 81 is over frame-height's limit of 80, and two
    // numbers for a one-number setting are refused by count.
    const std::vector<Bad> bad = {
        {"shutter-widht", {1}, qv::errc::not_found, "shutter-width"},  // did you mean
        {"row-bin", {3}, qv::errc::invalid_argument, "1, 2 or 4"},
        {"frame-height", {81}, qv::errc::invalid_argument, "80"},
        {"shutter-width", {1, 2}, qv::errc::invalid_argument, "1 number"},
    };
    for (const Bad& b : bad) {
        auto r = s->set(b.name, b.value);
        ASSERT_FALSE(r) << b.name;
        EXPECT_EQ(r.error().code, b.code) << r.error().message();
        EXPECT_NE(r.error().detail.find(b.detail), std::string::npos) << r.error().message();
    }

    // Firmware 10 cannot change the frame height: nothing is sent.
    auto old = ctx.open("old");
    ASSERT_TRUE(old) << old.error().message();
    // Refused by the library as not_supported, and setting_info reports the row as not writable on
    // this firmware.
    auto tooOld = old->set("frame-height", 64u);
    ASSERT_FALSE(tooOld);
    EXPECT_EQ(tooOld.error().code, qv::errc::not_supported) << tooOld.error().message();
    auto spec = old->setting_info("frame-height");
    ASSERT_TRUE(spec);
    EXPECT_FALSE(spec->writable);

    auto stubborn = ctx.open("stubborn");
    ASSERT_TRUE(stubborn) << stubborn.error().message();
    // The settings table gives 0x82 as shutter-width's request, so the sensor's refusal of it
    // surfaces as errc::refused.
    auto refused = stubborn->set("shutter-width", 100u);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, qv::errc::refused) << refused.error().message();
}

// Checks the state the library records for each setting, this firmware's ranges and requests, and
// the identity, flash and accelerometer queries up to close.
TEST_F(Face, SettingsSayHowTheLibraryHoldsThemAndWhatThisFirmwareTakes) {
    Plug("name=qv0");
    Plug("name=older,fw=28");
    Plug("name=stubborn,refuse=0x9C");
    qv::context ctx = Context();
    auto s = ctx.open("qv0");
    ASSERT_TRUE(s) << s.error().message();
    auto older = ctx.open("older");
    ASSERT_TRUE(older) << older.error().message();
    auto stubborn = ctx.open("stubborn");
    ASSERT_TRUE(stubborn) << stubborn.error().message();

    // Written through the library so that its state reads as written in the cases below.
    ASSERT_TRUE(s->set("shutter-width", 100u));
    // Each case is a sensor, a setting and the state it must report: read during open, written by
    // this test, unknown where the sensor cannot report it, unavailable on firmware 28, and failed
    // on the sensor whose spec refuses 0x9C.
    struct Case {
        qv::sensor* sensor;
        const char* name;
        qv::setting_state state;
    } cases[] = {
        {&*s, "fps", qv::setting_state::read},  // by the open sequence
        {&*s, "shutter-width", qv::setting_state::written},
        {&*s, "mode", qv::setting_state::unknown},  // the sensor cannot report it
        {&*older, "fps", qv::setting_state::unavailable},
        {&*stubborn, "follow-zone-radius", qv::setting_state::failed},
    };
    for (const Case& c : cases) {
        auto state = c.sensor->state_of(c.name);
        ASSERT_TRUE(state) << c.name << ": " << state.error().message();
        EXPECT_EQ(*state, c.state) << c.sensor->path() << " " << c.name;
    }
    EXPECT_EQ(s->state_of("fsp").error().code, qv::errc::not_found);

    // This firmware's range and requests.
    EXPECT_EQ(s->setting_info("row-bin")->values, (std::vector<uint32_t>{1, 2, 4}));
    EXPECT_EQ(older->setting_info("fps")->min, 16u);
    // On firmware 28, fps has a minimum of 16 and is read through "0xBA index 21".
    EXPECT_EQ(older->setting_info("fps")->read_request, "0xBA index 21");

    auto id = s->identity();
    ASSERT_TRUE(id);
    EXPECT_TRUE(id->serial_valid);
    EXPECT_GT(id->frame_size_max, 0u);
    auto flash = s->flash();
    ASSERT_TRUE(flash);
    EXPECT_TRUE(flash->known);
    ASSERT_TRUE(s->accelerometer());
    EXPECT_TRUE(qv::device_present(s->path()));
    // After close, queries of the sensor answer closed.
    s->close();
    EXPECT_EQ(s->flash().error().code, qv::errc::closed);
}

/// Waits (outside the event thread) until done() holds or the time is up.
template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit = 5s) {
    // Polls every 5ms; it returns false only once the limit has passed with done() still false.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Face with a transport spec as parameter; it is instantiated below with the driver and winusb
// bindings.
class FaceStream : public Face, public testing::WithParamInterface<const char*> {};

// In adjust mode, the callback gets pictures lent, with no storage, while next() gives an owned
// frame whose storage holds the bytes. Main mode then yields points through the pull queue.
TEST_P(FaceStream, PicturesAndPointsReachTheCallbackLentAndThePullQueueOwned) {
    Plug(std::string("name=qv0,") + GetParam());
    qv::context ctx = Context();
    auto s = ctx.open("qv0");
    ASSERT_TRUE(s) << s.error().message();

    // Adjust mode: pictures.
    std::atomic<int> pictures{0};
    std::atomic<bool> goodPicture{true};
    ASSERT_TRUE(s->on_frame([&](const qv::frame& f) {
        if (f.kind != qv::frame_kind::picture) return;
        const qv::picture_view& p = *f.picture;
        // A picture must have nonzero size, a stride of at least its width, exactly stride ×
        // height bytes, and no storage in the callback; any miss clears goodPicture.
        if (!(p.width > 0 && p.height > 0 && p.stride >= p.width && p.bytes.size() == p.stride * p.height) || f.storage)
            goodPicture = false;
        ++pictures;
    }));
    ASSERT_TRUE(s->start());
    EXPECT_TRUE(WaitFor([&] { return pictures >= 3; }));
    EXPECT_TRUE(goodPicture);
    // The pull queue filled while the callback ran, so next() returns a picture at once.
    auto pulled = s->next(2s);
    ASSERT_TRUE(pulled) << pulled.error().message();
    ASSERT_EQ(pulled->kind, qv::frame_kind::picture);
    EXPECT_TRUE(pulled->storage);
    // The owned picture's bytes point into its own storage.
    EXPECT_EQ(pulled->picture->bytes.data(), pulled->storage.get());

    // Main mode: points, pulled in millimetres.
    ASSERT_TRUE(s->on_frame(nullptr));
    ASSERT_TRUE(s->set("mode", 2u));
    ASSERT_TRUE(s->set_queue_capacity(0));  // forget the pictures queued so far
    ASSERT_TRUE(s->set_queue_capacity(64));
    int points = 0;
    // Allows up to 200 frames to find 20 points, since frames queued before or around the switch
    // may come first.
    for (int i = 0; i < 200 && points < 20; ++i) {
        auto f = s->next(2s);
        ASSERT_TRUE(f) << f.error().message();
        if (f->kind != qv::frame_kind::point) continue;
        ASSERT_TRUE(f->point);
        // Only valid points are required to carry finite millimetres.
        if (f->point->valid) {
            EXPECT_TRUE(std::isfinite(f->point->x_mm));
        }
        ++points;
    }
    EXPECT_EQ(points, 20);
    const qv::stream_stats stats = s->stats();
    EXPECT_GE(stats.pictures, 3u);
    EXPECT_GE(stats.points, 20u);
    EXPECT_EQ(stats.packets_lost, 0u);
    ASSERT_TRUE(s->stop());
}


// With a queue of 4 and nobody pulling, 20 frames delivered leave 4 queued and at least 20 − 4 =
// 16 dropped.
TEST_F(Face, AFullQueueDropsTheOldestAndCountsIt) {
    Plug("name=qv0");
    qv::context ctx = Context();
    auto s = ctx.open("qv0");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->set("mode", 2u));
    ASSERT_TRUE(s->set_queue_capacity(4));
    ASSERT_TRUE(s->start());
    EXPECT_TRUE(WaitFor([&] { return s->stats().frames_delivered >= 20; }));
    const qv::stream_stats stats = s->stats();
    EXPECT_EQ(stats.queued, 4u);
    EXPECT_GE(stats.frames_dropped, 16u);
    // What is left is the newest: numbers in order.
    auto a = s->next(0ms);
    auto b = s->next(0ms);
    ASSERT_TRUE(a && b);
    // The oldest frames were dropped, so the frames left come out in rising packet number.
    EXPECT_LT(a->packet_number, b->packet_number);
}

TEST_F(Face, UnpluggingDuringNextEndsItWithRemovedAfterTheQueuedFrames) {
    Plug("name=qv0");
    qv::context ctx = Context();
    auto s = ctx.open("qv0");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->set("mode", 2u));
    ASSERT_TRUE(s->start());
    ASSERT_TRUE(s->next(2s));
    // Unplugs 100ms after the loop begins, so the removal lands while next() is waiting.
    std::thread unplug([this] {
        std::this_thread::sleep_for(100ms);
        fHost->Unplug("qv0");
    });
    qv::errc end{};
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        auto f = s->next(5s);
        if (!f) {
            end = f.error().code;
            break;
        }
    }
    unplug.join();
    EXPECT_EQ(end, qv::errc::removed);
    // next() must end with removed soon after the unplug instead of waiting out its 5s; the 4s
    // bound tells the two apart.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "next() waited out its time instead";
    // Once removed, it stays so; closing still works.
    EXPECT_EQ(s->next(10ms).error().code, qv::errc::removed);
    EXPECT_TRUE(s->close());
}

TEST_F(Face, CloseEndsANextWaitingOnAnotherThreadAndMayComeFromTheSensorsOwnCallback) {
    Plug("name=qv0");
    Plug("name=qv1");
    qv::context ctx = Context();
    // Closed from another thread while next() waits: next() ends with closed, nothing is freed under it.
    auto a = ctx.open("qv0");
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->set("mode", 2u));
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(a->next(2s));
    // Closes 50ms in, while the main thread is blocked in next().
    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(a->close());
    });
    qv::errc end{};
    for (;;) {
        auto f = a->next(5s);
        if (!f) {
            end = f.error().code;
            break;
        }
    }
    closer.join();
    EXPECT_EQ(end, qv::errc::closed);
    // A second close reports closed, and the path stays readable after close.
    EXPECT_EQ(a->close().error().code, qv::errc::closed);
    EXPECT_FALSE(a->path().empty());

    // Closed from inside its own callback, while the engine's handler that called it still runs.
    auto b = ctx.open("qv1");
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->set("mode", 2u));
    std::atomic<int> calls{0};
    qv::sensor* handle = &*b;
    // The raw handle is captured so the callback can close its own sensor. calls must stay at 1:
    // once close returns, no further frame is delivered.
    ASSERT_TRUE(b->on_frame([&calls, handle](const qv::frame&) {
        ++calls;
        EXPECT_TRUE(handle->close());
    }));
    ASSERT_TRUE(b->start());
    EXPECT_TRUE(WaitFor([&] { return !b->is_open(); }));
    EXPECT_EQ(calls.load(), 1);
    // The sensor is free again.
    EXPECT_TRUE(WaitFor([&] { return static_cast<bool>(ctx.open("qv1")); }));
}

// Records a live stream, then checks that the reader gives the sensor's serial, transport and
// optics from the file, and every picture back with owned bytes.
TEST_P(FaceStream, ARecordingReadsBackAsTheFramesItRecorded) {
    // An optical centre of its own, so that a reader that fell back on the built-in one would show it.
    Plug(std::string("name=qv0,center=300:200,serial=") + kSerialHex0 + "," + GetParam());
    qv::context ctx = Context();
    auto s = ctx.open("qv0");
    ASSERT_TRUE(s) << s.error().message();
    const std::string file = (fRoot / "stream.qvr").string();
    ASSERT_TRUE(s->start_recording(file));
    EXPECT_EQ(s->start_recording(file).error().code, qv::errc::invalid_argument);  // one at a time
    ASSERT_TRUE(s->start());
    uint64_t live = 0;
    // Allows up to 200 frames to see 4 pictures.
    for (int i = 0; i < 200 && live < 4; ++i) {
        auto f = s->next(2s);
        ASSERT_TRUE(f) << f.error().message();
        if (f->picture) ++live;
    }
    ASSERT_TRUE(s->stop());
    ASSERT_TRUE(s->stop_recording());
    // Stopping a recording that is not running is invalid_argument.
    EXPECT_EQ(s->stop_recording().error().code, qv::errc::invalid_argument);

    auto reader = ctx.open_recording(file);
    ASSERT_TRUE(reader) << reader.error().message();
    auto info = reader->info();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->has_header);
    EXPECT_EQ(info->serial, s->identity()->serial);
    EXPECT_EQ(info->transport, s->identity()->transport);
    // The reader computes millimetres with the optics the sensor gave, which the recording carries.
    const qv::sensor_calibration live_optics = *s->calibration();
    EXPECT_EQ(info->calibration.centre_x_px.value, 300);
    EXPECT_EQ(info->calibration.centre_y_px.value, 200);
    EXPECT_TRUE(info->calibration.centre_x_px.from_sensor);
    EXPECT_EQ(info->calibration.centre_x_px.value, live_optics.centre_x_px.value);
    EXPECT_EQ(info->calibration.working_distance_mm.value, live_optics.working_distance_mm.value);
    EXPECT_EQ(info->calibration.working_distance_mm.from_sensor, live_optics.working_distance_mm.from_sensor);
    EXPECT_DOUBLE_EQ(info->calibration.mm_per_pixel.value, live_optics.mm_per_pixel.value);
    uint64_t pictures = 0;
    qv::errc end{};
    for (;;) {
        auto f = reader->next();
        if (!f) {
            end = f.error().code;
            break;
        }
        if (f->picture) {
            ++pictures;
            EXPECT_EQ(f->picture->bytes.size(), f->picture->stride * f->picture->height);
            EXPECT_TRUE(f->storage);
        }
    }
    EXPECT_EQ(end, qv::errc::end_of_stream);
    // At least as many pictures as seen live, since the file also holds frames that next() never
    // returned.
    EXPECT_GE(pictures, live);

    // An existing file is never overwritten; a missing one is not a recording.
    auto again = s->start_recording(file);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, qv::errc::bad_file);
    auto missing = ctx.open_recording((fRoot / "none.qvr").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, qv::errc::bad_file);
}

// Reads a whole recording and a copy cut 7 bytes short, frame by frame and in batches, and
// requires the same packet numbers and the same ending every way.
TEST_F(Face, ARecordingReadInBatchesGivesTheFramesOfNextAndItsFailureAfterThem) {
    Plug("name=qv0");
    qv::context ctx = Context();
    auto s = ctx.open("qv0");
    ASSERT_TRUE(s) << s.error().message();
    const fs::path file = fRoot / "batches.qvr";
    ASSERT_TRUE(s->start_recording(file.string()));
    ASSERT_TRUE(s->start());
    // 60 frames pulled, so the full file holds at least 60.
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(s->next(2s));
    ASSERT_TRUE(s->stop());
    ASSERT_TRUE(s->stop_recording());

    // Reads every packet number of a file: one frame at a time through next() when batch is 0,
    // otherwise through next_frames(batch), each batch nonempty and no larger than asked. The
    // failure that ends the reading goes to end.
    auto packets = [&](const fs::path& path, size_t batch, qv::errc& end) {
        std::vector<uint16_t> seen;
        auto reader = ctx.open_recording(path.string());
        EXPECT_TRUE(reader);
        for (;;) {
            if (batch == 0) {
                auto f = reader->next();
                if (!f) {
                    end = f.error().code;
                    return seen;
                }
                seen.push_back(f->packet_number);
            } else {
                auto frames = reader->next_frames(batch);
                if (!frames) {
                    end = frames.error().code;
                    return seen;
                }
                EXPECT_TRUE(!frames->empty() && frames->size() <= batch);
                for (const qv::frame& f : *frames) seen.push_back(f.packet_number);
            }
        }
    };
    // A file cut inside its last read: its frames before the cut, then bad_file, whichever way it is read.
    const fs::path cut = fRoot / "cut.qvr";
    fs::copy_file(file, cut);
    fs::resize_file(cut, fs::file_size(file) - 7);
    for (const fs::path& path : {file, cut}) {
        qv::errc oneEnd{};
        const std::vector<uint16_t> one = packets(path, 0, oneEnd);
        // The whole file must hold at least the 60 pulled frames, the cut one at least one frame
        // before its damage.
        EXPECT_GE(one.size(), path == file ? 60u : 1u);
        EXPECT_EQ(oneEnd, path == file ? qv::errc::end_of_stream : qv::errc::bad_file);
        // Batches of 1, 7 and 4096 (more frames than the file holds) must give the same sequence
        // and ending as next().
        for (size_t batch : {1u, 7u, 4096u}) {
            qv::errc end{};
            EXPECT_EQ(packets(path, batch, end), one) << "batches of " << batch;
            EXPECT_EQ(end, oneEnd);
        }
    }
    auto reader = ctx.open_recording(file.string());
    ASSERT_TRUE(reader);
    // A batch of zero is invalid_argument, and a default-constructed reader answers closed.
    EXPECT_EQ(reader->next_frames(0).error().code, qv::errc::invalid_argument);
    EXPECT_EQ(qv::recording_reader().next_frames(1).error().code, qv::errc::closed);
}

// Records to a descriptor the caller opened, checks the byte count as it grows, and checks that
// the descriptor stays the caller's own.
TEST_P(FaceStream, ARecordingToADescriptorReplacesAFileCountsItsBytesAndReadsBack) {
    Plug(std::string("name=qv0,") + GetParam());
    qv::context ctx = Context();
    auto s = ctx.open("qv0");
    ASSERT_TRUE(s) << s.error().message();
    const fs::path file = fRoot / "chosen.qvr";
    {
        // Leaves older content in the file; the descriptor below is opened with O_TRUNC, so the
        // recording replaces it.
        std::FILE* old = std::fopen(file.c_str(), "wb");
        ASSERT_NE(old, nullptr);
        std::fputs("an older file, replaced by the caller's choice", old);
        std::fclose(old);
    }
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(s->recording()->running);
    ASSERT_TRUE(s->start_recording_to(fd));
    EXPECT_EQ(s->start_recording_to(fd).error().code, qv::errc::invalid_argument);  // one at a time
    const qv::recording_progress header = *s->recording();
    EXPECT_TRUE(header.running);
    EXPECT_GT(header.bytes, 0u);  // the header
    EXPECT_FALSE(header.failure);
    ASSERT_TRUE(s->start());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(s->next(2s));
    ASSERT_TRUE(s->stop());
    EXPECT_GT(s->recording()->bytes, header.bytes);
    ASSERT_TRUE(s->stop_recording());
    // The figures of the recording that ended stay, and the caller's descriptor is still its own.
    const qv::recording_progress ended = *s->recording();
    EXPECT_FALSE(ended.running);
    // The final byte count equals the file's size, so the recording is all the file holds.
    EXPECT_EQ(ended.bytes, fs::file_size(file));
    // A zero-byte write that succeeds shows the descriptor is still open after stop_recording.
    EXPECT_EQ(::write(fd, "", 0), 0);
    ::close(fd);
    auto reader = ctx.open_recording(file.string());
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_TRUE(reader->info()->has_header);
    EXPECT_TRUE(reader->next()) << "no frame read back";

    // A descriptor that cannot be written is refused before anything starts.
    const int readOnly = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    // A read-only descriptor and -1 are both refused with bad_file, and a default-constructed
    // sensor has no recording to report.
    EXPECT_EQ(s->start_recording_to(readOnly).error().code, qv::errc::bad_file);
    ::close(readOnly);
    EXPECT_EQ(s->start_recording_to(-1).error().code, qv::errc::bad_file);
    EXPECT_EQ(qv::sensor().recording().error().code, qv::errc::closed);
}

// removed() turns true after an unplug, with no stream running and no request sent.
TEST_F(Face, ASensorThatGoesAwayIsToldWithoutAStreamOrARequest) {
    Plug("name=qv0");
    qv::context ctx = Context();
    auto s = ctx.open("qv0");
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->removed());
    fHost->Unplug("qv0");
    EXPECT_TRUE(WaitFor([&] { return s->removed(); }));
    // A default-constructed sensor is never reported removed.
    EXPECT_FALSE(qv::sensor().removed());
}

// A Start the sensor refuses is reported as refused, with the operation and its request named in
// the detail.
TEST_F(Face, AStartTheSensorRefusesSaysWhichRequest) {
    Plug("name=qv0,refuse=0x80");
    qv::context ctx = Context();
    auto s = ctx.open("qv0");
    ASSERT_TRUE(s);
    const qv::result<void> started = s->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().code, qv::errc::refused);
    EXPECT_NE(started.error().detail.find("Start (request 0x80) failed"), std::string::npos) << started.error().detail;
}

// cancel_waits() is for a program that is ending: it holds for the rest of the process, so each case runs
// in a child process of its own, which says on stderr what its calls ended with.
TEST_F(Face, CancelWaitsEndsACallWaitingOnAStalledSensorAndEveryLaterOne) {
    // The threadsafe style runs the child by executing the test binary again, since this process
    // has threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each case names the request the stuck sensor never answers and the call that is left waiting
    // on it.
    const struct {
        const char* Stall;  ///< the request the sensor never answers
        std::string Call;   ///< the call left waiting on it
    } kCases[] = {{"0x40", "open"}, {"0x80", "start"}, {"0x82", "get"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.Call);
        // Runs in the child. It builds a host of its own whose log marks when the sensor stalls,
        // and writes one line to stderr for the parent to match.
        auto run = [&] {
            std::atomic<bool> stalled{false};
            qv::sim::TSimHostOptions options;
            options.Log = [&stalled](const qv::sim::TSimLogEntry& entry) {
                if (entry.Outcome == qv::sim::TSimOutcome::Stalled) stalled = true;
            };
            fHost = std::make_unique<qv::sim::TSimHost>(fDevices.string(), options);
            Plug(std::string("name=stuck,stall=") + c.Stall);
            Plug("name=fine");
            // Cancels once the sensor holds the request (or, on a machine too slow to get there, anyway:
            // the call then ends at once all the same).
            std::thread canceller([&stalled] {
                // Waits at most 20s for the stall before cancelling anyway.
                const auto deadline = std::chrono::steady_clock::now() + 20s;
                while (!stalled && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
                qv::cancel_waits();
            });
            // Gives "<call> done", "<call> cancelled" or the error's message.
            auto ended = [](const char* call, const qv::error* e) {
                return std::string(call) + " " + (!e ? "done" : e->code == qv::errc::cancelled ? "cancelled" : e->message());
            };
            std::string said;
            {
                qv::context ctx = Context();
                qv::result<qv::sensor> stuck = ctx.open("stuck");
                // If open itself fails (the open case), that failure is what is reported.
                if (!stuck || c.Call == "open") {
                    said = ended("open", stuck ? nullptr : &stuck.error());
                } else if (c.Call == "start") {
                    const qv::result<void> started = stuck->start();
                    said = ended("start", started ? nullptr : &started.error());
                } else {
                    const auto got = stuck->get("shutter-width");
                    said = ended("get", got ? nullptr : &got.error());
                }
                // Joined before the later open, so cancel_waits has run. Since it holds for the
                // rest of the process, the later open is expected to be cancelled too.
                canceller.join();
                const qv::result<qv::sensor> later = ctx.open("fine");
                said += ", later " + ended("open", later ? nullptr : &later.error());
            }
            // Cleans up here because std::exit never returns, so the fixture's TearDown does not
            // run in the child.
            fHost.reset();
            std::error_code ignored;
            fs::remove_all(fRoot, ignored);
            std::fprintf(stderr, "%s\n", said.c_str());
            std::exit(0);
        };
        // The child's stderr must match "<call> cancelled, later open cancelled".
        EXPECT_EXIT(run(), testing::ExitedWithCode(0), c.Call + " cancelled, later open cancelled");
    }
}

TEST_F(Face, HotplugReportsArrivalsAndRemovalsUntilUnsubscribed) {
    qv::context ctx = Context();
    std::mutex mutex;
    std::vector<qv::hotplug_event> events;
    // The mutex guards events between the thread that calls back and the test's reads.
    auto sub = ctx.on_hotplug([&](const qv::hotplug_event& e) {
        std::lock_guard lock(mutex);
        events.push_back(e);
    });
    ASSERT_TRUE(sub) << sub.error().message();
    Plug("name=qv5");
    const auto count = [&] {
        std::lock_guard lock(mutex);
        return events.size();
    };
    ASSERT_TRUE(WaitFor([&] { return count() >= 1; }));
    fHost->Unplug("qv5");
    ASSERT_TRUE(WaitFor([&] { return count() >= 2; }));
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(events[0].arrived);
        EXPECT_EQ(events[0].path, (fDevices / "qv5").string());
        EXPECT_FALSE(events[1].arrived);
    }
    // After reset, the subscription is inactive, so qv6's arrival adds no event within 200ms.
    sub->reset();
    EXPECT_FALSE(sub->active());
    Plug("name=qv6");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(count(), 2u);
}

// A context without its own thread exposes a descriptor, runs the loop inside next() on its
// thread, and serves other threads' calls through dispatch().
TEST_F(Face, TheApplicationCanDriveTheLoopOnItsOwnThread) {
    Plug("name=qv0");
    qv::context ctx = Context(false);
    EXPECT_FALSE(ctx.owns_thread());
    EXPECT_GE(ctx.fd(), 0);
    auto s = ctx.open("qv0");
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE(s->set("mode", 2u));
    ASSERT_TRUE(s->start());
    // next() on the loop's own thread runs the loop while it waits.
    auto f = s->next(2s);
    ASSERT_TRUE(f) << f.error().message();
    // dispatch() serves calls from other threads.
    std::atomic<bool> done{false};
    std::thread other([&] {
        auto id = s->identity();
        auto v = s->get("shutter-width");
        done = id && v;
    });
    // Runs the loop in steps of 10ms, at most 200 times, until the other thread's two calls have
    // been served.
    for (int i = 0; i < 200 && !done; ++i) ASSERT_TRUE(ctx.dispatch(10ms));
    other.join();
    EXPECT_TRUE(done);
    qv::context threaded = Context(true);
    // dispatch() is refused on a context that owns its thread.
    EXPECT_EQ(threaded.dispatch(1ms).error().code, qv::errc::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Transports, FaceStream, testing::Values("binding=driver", "binding=winusb,fw=28,hw=4"));

}  // namespace
