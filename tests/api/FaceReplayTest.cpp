// SPDX-License-Identifier: Apache-2.0
// A recording played back as a sensor (context::open_replay): a short stream of a simulated sensor hosted
// in this process is recorded, then replayed and compared with what the recording reader decodes of it,
// through the callback and the pull queue, paused and resumed, to its end, looped, cut short, and asked
// for what only a device can do.
#include <gtest/gtest.h>

#include <qvsensor/qvsensor.h>

#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/SimHost.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// A frame as a line of text: what a replay must give as the recording gave it (NaN compares equal here).
std::string Line(const qv::frame& f) {
    char text[256];
    std::snprintf(text, sizeof text, "kind %d tick %u packet %u id %u", static_cast<int>(f.kind), f.sensor_tick,
                  f.packet_number, f.packet_id);
    std::string line = text;
    if (f.point) {
        std::snprintf(text, sizeof text, " point %.9g %.9g %.9g %.9g %d", f.point->x_mm, f.point->y_mm, f.point->x_px,
                      f.point->y_px, f.point->valid ? 1 : 0);
        line += text;
    }
    if (f.picture) {
        uint64_t sum = 0;
        for (const uint8_t b : f.picture->bytes) sum = sum * 31 + b;
        std::snprintf(text, sizeof text, " picture %ux%u/%zu %llx", f.picture->width, f.picture->height,
                      f.picture->stride, static_cast<unsigned long long>(sum));
        line += text;
    }
    return line;
}

/// Waits (outside the event thread) until done() holds or the time is up.
template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

/// The descriptors this process has open, and how many of them are open on file.
size_t OpenDescriptors(const fs::path& file, size_t& onFile) {
    size_t n = 0;
    onFile = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        if (fs::read_symlink(entry.path(), ignored) == file) ++onFile;
        ++n;
    }
    return n;
}

class FaceReplay : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qv-replay-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        fRoot = pattern;
        fHost = std::make_unique<qv::sim::TSimHost>((fRoot / "dev").string());
        qv::context_options options;
        options.device_dir = (fRoot / "dev").string();
        auto made = qv::context::create(options);
        ASSERT_TRUE(made) << made.error().message();
        fContext.emplace(std::move(made).value());
        Record();
    }
    void TearDown() override {
        fContext.reset();
        fHost.reset();
        std::error_code ignored;
        fs::remove_all(fRoot, ignored);
    }

    /// Records some pictures (adjust mode), then some points (main mode), into fFile; fExpected is what
    /// the recording reader decodes of it.
    void Record() {
        std::string error;
        auto config = qv::sim::ParseSensorSpec(std::string("name=qv0,center=300:200,") + GetParam(), error);
        ASSERT_TRUE(config) << error;
        ASSERT_TRUE(fHost->Plug(*config, error)) << error;
        auto s = fContext->open("qv0");
        ASSERT_TRUE(s) << s.error().message();
        fLive = *s->identity();
        fFile = fRoot / "stream.qvr";
        ASSERT_TRUE(s->start_recording(fFile.string()));
        ASSERT_TRUE(s->start());
        for (int pictures = 0; pictures < 3;) {
            auto f = s->next(5s);
            ASSERT_TRUE(f) << f.error().message();
            if (f->picture) ++pictures;
        }
        ASSERT_TRUE(s->set("mode", 2u));
        for (int points = 0; points < 40;) {
            auto f = s->next(5s);
            ASSERT_TRUE(f) << f.error().message();
            if (f->kind == qv::frame_kind::point) ++points;
        }
        ASSERT_TRUE(s->stop());
        ASSERT_TRUE(s->stop_recording());
        fExpected = Decoded(fFile, fExpectedEnd);
        ASSERT_EQ(fExpectedEnd, qv::errc::end_of_stream);
    }

    /// The frames the recording reader decodes of a file, and how it ended.
    std::vector<std::string> Decoded(const fs::path& file, qv::errc& end) {
        std::vector<std::string> lines;
        auto reader = fContext->open_recording(file.string());
        EXPECT_TRUE(reader) << reader.error().message();
        if (!reader) return lines;
        for (;;) {
            auto f = reader->next();
            if (!f) {
                end = f.error().code;
                return lines;
            }
            lines.push_back(Line(*f));
        }
    }

    /// Takes frames with next() until it fails; the failure's code in end.
    static std::vector<std::string> Pull(qv::sensor& s, qv::errc& end) {
        std::vector<std::string> lines;
        for (;;) {
            auto f = s.next(20s);
            if (!f) {
                end = f.error().code;
                return lines;
            }
            lines.push_back(Line(*f));
        }
    }

    fs::path fRoot;
    fs::path fFile;
    std::unique_ptr<qv::sim::TSimHost> fHost;
    std::optional<qv::context> fContext;
    qv::sensor_identity fLive;
    std::vector<std::string> fExpected;
    qv::errc fExpectedEnd{};
};

TEST_P(FaceReplay, PlaysTheRecordedFramesThroughTheCallbackAndThePullQueueAsFastAsTheyDecode) {
    ASSERT_GE(fExpected.size(), 43u);
    qv::replay_options fast;
    fast.speed = 0;

    // The callback alone, with the queue off: every frame, in order, then the end.
    auto r = fContext->open_replay(fFile.string(), fast);
    ASSERT_TRUE(r) << r.error().message();
    const qv::sensor_identity id = *r->identity();
    EXPECT_EQ(id.serial, fLive.serial);
    EXPECT_EQ(id.firmware, fLive.firmware);
    EXPECT_EQ(id.transport, fLive.transport);
    EXPECT_EQ(id.model, fLive.model);
    EXPECT_EQ(id.bus, qv::bus::replay);
    EXPECT_EQ(id.path, fFile.string());
    EXPECT_EQ(r->calibration()->centre_x_px.value, 300);
    EXPECT_TRUE(r->calibration()->centre_x_px.from_sensor);
    EXPECT_TRUE(r->flash()->known);
    EXPECT_EQ(r->next(0ms).error().code, qv::errc::closed);  // not started: as a live stream that is stopped

    std::mutex mutex;
    std::vector<std::string> seen;
    std::atomic<bool> lent{true};
    ASSERT_TRUE(r->on_frame([&](const qv::frame& f) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(Line(f));
        if (f.host_time.time_since_epoch().count() == 0) lent = false;
    }));
    ASSERT_TRUE(r->set_queue_capacity(0));
    ASSERT_TRUE(r->start());
    EXPECT_TRUE(WaitFor([&] { return r->replay()->ended; }));
    EXPECT_EQ(r->next(1s).error().code, qv::errc::end_of_stream);
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(seen, fExpected);
    }
    EXPECT_TRUE(lent);
    const qv::replay_progress progress = *r->replay();
    EXPECT_FALSE(progress.playing);
    EXPECT_EQ(progress.frames, fExpected.size());
    EXPECT_FALSE(progress.failure);
    const qv::stream_stats stats = r->stats();
    EXPECT_EQ(stats.frames_delivered, fExpected.size());
    EXPECT_EQ(stats.packets_lost, 0u);

    // The pull queue, small, waited for: every frame again, in order, then the end.
    fast.wait_for_queue = true;
    auto pulled = fContext->open_replay(fFile.string(), fast);
    ASSERT_TRUE(pulled);
    ASSERT_TRUE(pulled->set_queue_capacity(4));
    ASSERT_TRUE(pulled->start());
    qv::errc end{};
    EXPECT_EQ(Pull(*pulled, end), fExpected);
    EXPECT_EQ(end, qv::errc::end_of_stream);
    EXPECT_EQ(pulled->stats().frames_dropped, 0u);
}

TEST_P(FaceReplay, PausesResumesEndsAndPlaysAgainFromTheBeginningAtItsOwnPace) {
    qv::replay_options paced;  // speed 1: as recorded
    paced.wait_for_queue = true;
    auto r = fContext->open_replay(fFile.string(), paced);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->start());
    std::vector<std::string> lines;
    for (int i = 0; i < 2; ++i) {
        auto f = r->next(20s);
        ASSERT_TRUE(f) << f.error().message();
        lines.push_back(Line(*f));
    }
    // Paused: what was queued stays, then next() says the stream is not running; nothing more comes.
    ASSERT_TRUE(r->stop());
    EXPECT_FALSE(r->replay()->playing);
    for (;;) {
        auto f = r->next(0ms);
        if (!f) {
            EXPECT_EQ(f.error().code, qv::errc::closed);
            break;
        }
        lines.push_back(Line(*f));
    }
    const uint64_t delivered = r->stats().frames_delivered;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(r->stats().frames_delivered, delivered);

    // Resumed where it paused, to the end.
    ASSERT_TRUE(r->start());
    qv::errc end{};
    for (const std::string& line : Pull(*r, end)) lines.push_back(line);
    EXPECT_EQ(end, qv::errc::end_of_stream);
    EXPECT_EQ(lines, fExpected);
    EXPECT_TRUE(r->replay()->ended);
    EXPECT_EQ(r->next(0ms).error().code, qv::errc::end_of_stream);

    // A start after the end plays the file again from its beginning.
    ASSERT_TRUE(r->start());
    auto first = r->next(20s);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(Line(*first), fExpected.front());
    EXPECT_EQ(r->replay()->passes, 2u);
}

TEST_P(FaceReplay, LoopsOverTheFileUntilStopped) {
    qv::replay_options looped;
    looped.speed = 0;
    looped.loop = true;
    auto r = fContext->open_replay(fFile.string(), looped);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->set_queue_capacity(0));
    std::mutex mutex;
    std::vector<std::string> seen;
    ASSERT_TRUE(r->on_frame([&](const qv::frame& f) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(Line(f));
    }));
    ASSERT_TRUE(r->start());
    EXPECT_TRUE(WaitFor([&] { return r->replay()->passes >= 3; }));
    ASSERT_TRUE(r->stop());
    std::vector<std::string> twice = fExpected;
    twice.insert(twice.end(), fExpected.begin(), fExpected.end());
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(seen.size(), twice.size());
    seen.resize(twice.size());
    EXPECT_EQ(seen, twice);
    EXPECT_FALSE(r->replay()->ended);
    EXPECT_EQ(r->stats().packets_lost, 0u);
}

TEST_P(FaceReplay, ADamagedFileGivesItsFramesBeforeTheDamageThenTellsIt) {
    const fs::path cut = fRoot / "cut.qvr";
    fs::copy_file(fFile, cut);
    fs::resize_file(cut, fs::file_size(fFile) - 7);
    qv::errc readerEnd{};
    const std::vector<std::string> before = Decoded(cut, readerEnd);
    ASSERT_EQ(readerEnd, qv::errc::bad_file);
    ASSERT_FALSE(before.empty());

    qv::replay_options fast;
    fast.speed = 0;
    fast.wait_for_queue = true;
    auto r = fContext->open_replay(cut.string(), fast);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->start());
    qv::errc end{};
    EXPECT_EQ(Pull(*r, end), before);
    EXPECT_EQ(end, qv::errc::bad_file);
    const qv::replay_progress progress = *r->replay();
    EXPECT_TRUE(progress.ended);
    ASSERT_TRUE(progress.failure);
    EXPECT_EQ(progress.failure->code, qv::errc::bad_file);
}

TEST_P(FaceReplay, RefusesWhatNeedsADeviceAndKnowsTheSettingsItsRecordingNotes) {
    auto r = fContext->open_replay(fFile.string());
    ASSERT_TRUE(r);
    // The recording notes the mode the stream began in and the rate the sensor reported.
    auto mode = r->get("mode");
    ASSERT_TRUE(mode) << mode.error().message();
    EXPECT_EQ(mode->elements, std::vector<uint32_t>{1});
    auto fps = r->cached("fps");
    ASSERT_TRUE(fps) << fps.error().message();
    EXPECT_EQ(fps->elements.size(), 1u);
    EXPECT_TRUE(r->setting_info("fps")->readable);
    EXPECT_FALSE(r->setting_info("fps")->writable);
    EXPECT_EQ(r->get("black-level").error().code, qv::errc::not_supported);  // not in the recording
    EXPECT_EQ(*r->state_of("black-level"), qv::setting_state::unavailable);
    EXPECT_EQ(r->get("no-such-setting").error().code, qv::errc::not_found);

    EXPECT_EQ(r->set("fps", 50u).error().code, qv::errc::not_supported);
    EXPECT_EQ(r->reset_settings().error().code, qv::errc::not_supported);
    qv::target_spec target;
    target.size_mm = 30;
    target.distance_m = 10;
    EXPECT_EQ(r->load_template(target).error().code, qv::errc::not_supported);
    EXPECT_EQ(r->start_recording((fRoot / "copy.qvr").string()).error().code, qv::errc::not_supported);
    EXPECT_FALSE(fs::exists(fRoot / "copy.qvr"));

    // A live sensor has no playback; a file that is not a recording, or a speed that is none, opens nothing.
    auto live = fContext->open("qv0");
    ASSERT_TRUE(live);
    EXPECT_EQ(live->replay().error().code, qv::errc::not_supported);
    EXPECT_EQ(fContext->open_replay((fRoot / "none.qvr").string()).error().code, qv::errc::bad_file);
    qv::replay_options backwards;
    backwards.speed = -1;
    EXPECT_EQ(fContext->open_replay(fFile.string(), backwards).error().code, qv::errc::invalid_argument);
}

TEST_P(FaceReplay, ClosingWhilePlayingEndsThePlaybackAndClosesTheFile) {
    size_t onFile = 0;
    const size_t descriptors = OpenDescriptors(fFile, onFile);
    ASSERT_EQ(onFile, 0u);
    {
        // The handle outlives its context's object; closing it inside its own callback is allowed.
        qv::sensor r;
        {
            auto ctx = qv::context::create();
            ASSERT_TRUE(ctx);
            qv::replay_options looped;
            looped.loop = true;
            auto opened = ctx->open_replay(fFile.string(), looped);
            ASSERT_TRUE(opened);
            r = std::move(*opened);
        }
        std::atomic<int> frames{0};
        ASSERT_TRUE(r.on_frame([&](const qv::frame&) { ++frames; }));
        ASSERT_TRUE(r.start());
        EXPECT_TRUE(WaitFor([&] { return frames >= 3; }));
        OpenDescriptors(fFile, onFile);
        EXPECT_EQ(onFile, 1u);  // the file plays from one descriptor
        EXPECT_TRUE(r.close());
        EXPECT_EQ(r.next(0ms).error().code, qv::errc::closed);
        EXPECT_EQ(r.replay().error().code, qv::errc::closed);

        auto again = fContext->open_replay(fFile.string(), qv::replay_options{0, true, false});
        ASSERT_TRUE(again);
        qv::sensor* self = &*again;
        std::atomic<bool> closing{false}, closedInside{false};
        ASSERT_TRUE(again->on_frame([&](const qv::frame&) {
            if (closing.exchange(true)) return;
            EXPECT_TRUE(self->close());
            closedInside = true;
        }));
        ASSERT_TRUE(again->start());
        ASSERT_TRUE(WaitFor([&] { return closedInside.load(); }));
        EXPECT_FALSE(again->is_open());
    }
    // No file, thread or loop is left behind (a connection of the simulated sensor recorded from may
    // still have been closing when the first count was taken).
    EXPECT_LE(OpenDescriptors(fFile, onFile), descriptors);
    EXPECT_EQ(onFile, 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, FaceReplay, testing::Values("binding=driver", "binding=winusb,fw=28,hw=4"));

}  // namespace
