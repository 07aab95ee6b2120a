// SPDX-License-Identifier: Apache-2.0
// A recording in its raw form (context::open_raw_recording) and read with options: the demo stream read
// as it is and with each option over it, the same stream as WinUSB payloads cut inside a read, and
// options out of range.
#include <gtest/gtest.h>

#include <qvsensor/qvsensor.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QvTestPaths.h"

namespace {

namespace fs = std::filesystem;

/// An event as a line of text (NaN compares equal here).
std::string Line(const qv::raw_event& e) {
    // Each event kind becomes one comparable line; a NaN coordinate prints as "nan" and so
    // compares equal as text.
    char text[256] = "";
    switch (e.kind) {
        case qv::raw_event_kind::packet:
            std::snprintf(text, sizeof text, "packet %u #%u t%u", e.packet.packet_id, e.packet.packet_index,
                          e.packet.timer);
            break;
        case qv::raw_event_kind::point:
            std::snprintf(text, sizeof text, "point #%u %.9g %.9g", e.point.sample_counter, e.point.x_mm, e.point.y_mm);
            break;
        case qv::raw_event_kind::picture: {
            // The picture is hashed row by row over width bytes only, skipping the stride padding;
            // the hash multiplies by 31 and wraps modulo 2^64.
            unsigned long long sum = 0;
            for (size_t row = 0; row < e.picture.height; ++row)
                for (size_t x = 0; x < e.picture.width; ++x) sum = sum * 31 + e.picture.bytes[row * e.picture.stride + x];
            std::snprintf(text, sizeof text, "picture %ux%u %llx", e.picture.width, e.picture.height, sum);
            break;
        }
        // A diagnostic returns before the buffer is used, so its text is not cut at 256
        // characters.
        case qv::raw_event_kind::diagnostic: return "line " + e.text;
    }
    return text;
}

/// Every event of the reader, reading max reads at a time; failure: how the reading ended, when not at
/// the end of the stream.
std::vector<std::string> Read(qv::raw_recording_reader& reader, size_t max, std::optional<qv::error>& failure,
                              std::vector<qv::raw_event>* events = nullptr) {
    std::vector<std::string> lines;
    // Reads until next fails. end_of_stream is a normal end and leaves failure alone; any other
    // error is stored. failure is never cleared here, so an error stays visible to later calls
    // that share it.
    for (;;) {
        auto chunk = reader.next(max);
        if (!chunk) {
            if (chunk.error().code != qv::errc::end_of_stream) failure = chunk.error();
            return lines;
        }
        // A chunk may hold fewer reads than asked, but never more.
        EXPECT_LE(chunk->reads, max);
        for (const qv::raw_event& e : chunk->events) {
            lines.push_back(Line(e));
            if (events != nullptr) events->push_back(e);
        }
    }
}

class FaceRawRecording : public testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own empty device directory; no sensor is served, and only recordings
        // are read.
        char pattern[] = "/tmp/qv-raw-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        fRoot = pattern;
        qv::context_options options;
        options.device_dir = (fRoot / "dev").string();
        auto made = qv::context::create(options);
        ASSERT_TRUE(made) << made.error().message();
        fContext.emplace(std::move(made).value());
        // The demo stream in the source tree is the driver form every test here starts from.
        fDemo = (fs::path(QV_SOURCE_DIR) / "samples" / "demo-stream.bin").string();
    }
    void TearDown() override {
        fContext.reset();
        std::error_code ignored;
        fs::remove_all(fRoot, ignored);
    }

    /// The demo stream's payloads as a WinUSB file (each behind its 32-bit length), less cut bytes at
    /// the end.
    std::string WinUsbDemo(size_t cut) {
        // Each driver frame is the 0x88 marker, a 32-bit little-endian length and the payload.
        // Copying from at + 1 drops only the marker, so 88 05 00 00 00 plus five bytes becomes 05
        // 00 00 00 plus the same five.
        std::ifstream in(fDemo, std::ios::binary);
        const std::vector<unsigned char> driver((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<unsigned char> winusb;
        // The at + 5 bound needs a whole header before a frame is read.
        for (size_t at = 0; at + 5 <= driver.size();) {
            EXPECT_EQ(driver[at], 0x88);  // each frame: the marker, the length, the payload
            const size_t length = driver[at + 1] | driver[at + 2] << 8 | driver[at + 3] << 16 | driver[at + 4] << 24;
            winusb.insert(winusb.end(), driver.begin() + static_cast<ptrdiff_t>(at + 1),
                          driver.begin() + static_cast<ptrdiff_t>(at + 5 + length));
            at += 5 + length;
        }
        // Removing cut bytes leaves the last payload short of its stated length. The file name
        // carries cut, so files made for different cuts do not overwrite each other.
        winusb.resize(winusb.size() - cut);
        const fs::path path = fRoot / ("winusb-" + std::to_string(cut) + ".bin");
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(winusb.data()),
                                                   static_cast<std::streamsize>(winusb.size()));
        return path.string();
    }

    fs::path fRoot;
    std::optional<qv::context> fContext;
    std::string fDemo;
};

TEST_F(FaceRawRecording, OptionsWinOverTheFileAndEventsKeepTheStreamOrder) {
    auto plain = fContext->open_raw_recording(fDemo);
    ASSERT_TRUE(plain) << plain.error().message();
    const qv::raw_recording_info base = *plain->info();
    std::optional<qv::error> failure;
    std::vector<qv::raw_event> events;
    // The reference is read one read per call.
    const std::vector<std::string> reference = Read(*plain, 1, failure, &events);
    ASSERT_FALSE(failure) << failure->message();
    // A headerless driver stream of protocol 18 with built-in optics; every kind of event, each point right
    // behind its packet, and the firmware's report as a line in its place.
    EXPECT_FALSE(base.recording.has_header);
    EXPECT_EQ(base.protocol_major, 18);
    EXPECT_EQ(base.aiming.centre_from, qv::aiming_origin::assumed);
    std::map<qv::raw_event_kind, int> kinds;
    // Every point must directly follow its packet, with sample_counter equal to that packet's
    // index.
    for (size_t i = 0; i < events.size(); ++i) {
        ++kinds[events[i].kind];
        if (events[i].kind == qv::raw_event_kind::point) {
            ASSERT_GT(i, 0u);
            const qv::raw_event& packet = events[i - 1];
            ASSERT_EQ(packet.kind, qv::raw_event_kind::packet) << i;
            EXPECT_EQ(events[i].point.sample_counter, packet.packet.packet_index);
        }
    }
    EXPECT_EQ(kinds[qv::raw_event_kind::picture], 3);
    EXPECT_GE(kinds[qv::raw_event_kind::point], 5);
    EXPECT_GE(kinds[qv::raw_event_kind::diagnostic], 1);

    struct TCase {
        const char* Name;
        qv::recording_options Options;
        bool SameEvents;  ///< the events are the reference's
    };
    // Each case changes one option: a doubled working distance, a given centre, 7-byte reads, or
    // protocol 12.
    qv::recording_options farther, centred, small, old;
    farther.working_distance_mm = base.aiming.working_distance_mm * 2;
    centred.centre_x_px = 10;
    centred.centre_y_px = 20;
    small.read_size = 7;
    old.protocol_major = 12;  // a protocol without this header layout: nothing but lines
    const TCase cases[] = {
        {"distance", farther, false}, {"centre", centred, false}, {"read size", small, true}, {"protocol", old, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        auto reader = fContext->open_raw_recording(fDemo, c.Options);
        ASSERT_TRUE(reader) << reader.error().message();
        const qv::raw_recording_info info = *reader->info();
        std::vector<qv::raw_event> got;
        const std::vector<std::string> lines = Read(*reader, 64, failure, &got);
        ASSERT_FALSE(failure) << failure->message();
        // Only the read-size case must give exactly the reference events, since it changes how the
        // file is read, not the values.
        if (c.SameEvents) {
            EXPECT_EQ(lines, reference);
        }
        if (c.Options.working_distance_mm) {
            EXPECT_EQ(info.aiming.distance_from, qv::aiming_origin::options);
            // Doubling the working distance doubles mm_per_pixel, and the distance is marked as
            // coming from the options rather than the sensor.
            EXPECT_DOUBLE_EQ(info.aiming.mm_per_pixel, base.aiming.mm_per_pixel * 2);
            EXPECT_FALSE(info.recording.calibration.working_distance_mm.from_sensor);
        }
        if (c.Options.centre_x_px) {
            EXPECT_EQ(info.aiming.centre_from, qv::aiming_origin::options);
            EXPECT_EQ(info.aiming.centre_x_px, 10);
            EXPECT_EQ(info.aiming.centre_y_px, 20);
        }
        if (c.Options.protocol_major) {
            EXPECT_EQ(info.protocol_major, 12);
            ASSERT_FALSE(got.empty());
            for (const qv::raw_event& e : got) EXPECT_EQ(e.kind, qv::raw_event_kind::diagnostic) << Line(e);
            // With protocol 12 every event is a diagnostic, so the point comparison below is
            // skipped.
            continue;
        }
        // The frame reader with the same options computes the same millimetres.
        std::map<unsigned, std::string> points;
        // Points are keyed by sample counter; a frame without a matching point finds an empty
        // string and fails the comparison.
        for (const qv::raw_event& e : got)
            if (e.kind == qv::raw_event_kind::point) points[e.point.sample_counter] = Line(e);
        auto frames = fContext->open_recording(fDemo, c.Options);
        ASSERT_TRUE(frames) << frames.error().message();
        size_t compared = 0;
        while (auto f = frames->next()) {
            if (!f->point) continue;
            char text[128];
            // The text uses Line's point format, so both readers' millimetres are compared to nine
            // significant digits.
            std::snprintf(text, sizeof text, "point #%u %.9g %.9g", f->packet_number, f->point->x_mm, f->point->y_mm);
            EXPECT_EQ(points[f->packet_number], text);
            ++compared;
        }
        EXPECT_GE(compared, 5u);
    }
}

TEST_F(FaceRawRecording, WinUsbPayloadsCutInsideAReadGiveTheReadsBeforeThenBadFile) {
    std::optional<qv::error> failure;
    auto driver = fContext->open_raw_recording(fDemo);
    ASSERT_TRUE(driver);
    // The reference comes from the driver form of the same stream.
    const std::vector<std::string> reference = Read(*driver, 64, failure);

    qv::recording_options winusb;
    winusb.transport = qv::transport::winusb;
    auto whole = fContext->open_raw_recording(WinUsbDemo(0), winusb);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(whole->info()->transport, qv::transport::winusb);
    // Read five at a time, the WinUSB form yields exactly the driver form's events.
    EXPECT_EQ(Read(*whole, 5, failure), reference);
    ASSERT_FALSE(failure);

    auto cut = fContext->open_raw_recording(WinUsbDemo(3), winusb);
    ASSERT_TRUE(cut);
    // With three bytes cut, the reads before the cut still give events, a strict prefix of the
    // reference, and then bad_file; the next call reports end_of_stream.
    const std::vector<std::string> lines = Read(*cut, 5, failure);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, qv::errc::bad_file);
    ASSERT_FALSE(lines.empty());
    EXPECT_LT(lines.size(), reference.size());
    EXPECT_TRUE(std::equal(lines.begin(), lines.end(), reference.begin()));
    auto after = cut->next(5);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().code, qv::errc::end_of_stream);
}

TEST_F(FaceRawRecording, TheStreamsLinesAreEventsNotLogLines) {
    std::mutex mutex;
    std::vector<std::string> logged;
    qv::set_log_sink([&](qv::log_level, std::string_view line) {
        const std::lock_guard lock(mutex);
        logged.emplace_back(line);
    });
    std::optional<qv::error> failure;
    std::vector<std::string> lines;
    {
        // The reader lives in its own scope, so it is also destroyed while the sink is still
        // installed.
        auto reader = fContext->open_raw_recording(fDemo);
        ASSERT_TRUE(reader);
        lines = Read(*reader, 64, failure);
    }
    qv::set_log_sink({});
    // The stream's report comes back as a "line " event, and nothing reaches the log sink.
    EXPECT_NE(std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("line ", 0) == 0; }),
              lines.end());
    const std::lock_guard lock(mutex);
    // logged.front() is evaluated only when the expectation fails, that is when logged is not
    // empty.
    EXPECT_TRUE(logged.empty()) << logged.front();
}

TEST_F(FaceRawRecording, OptionsOutOfRangeAreRefused) {
    const auto nan = std::nan("");
    // Each set of options breaks one rule: a read size of 0, one above max_recording_read, a
    // centre x of 300, a NaN centre, a zero working distance, or an unknown transport. Both the
    // raw reader and the frame reader refuse each with invalid_argument.
    qv::recording_options none, large, half, notFinite, zero, unknown;
    none.read_size = 0;
    large.read_size = qv::max_recording_read + 1;
    half.centre_x_px = 300;
    notFinite.centre_x_px = nan;
    notFinite.centre_y_px = 1;
    zero.working_distance_mm = 0;
    unknown.transport = qv::transport::unknown;
    for (const qv::recording_options& o : {none, large, half, notFinite, zero, unknown}) {
        auto raw = fContext->open_raw_recording(fDemo, o);
        ASSERT_FALSE(raw);
        EXPECT_EQ(raw.error().code, qv::errc::invalid_argument) << raw.error().message();
        auto frames = fContext->open_recording(fDemo, o);
        ASSERT_FALSE(frames);
        EXPECT_EQ(frames.error().code, qv::errc::invalid_argument);
    }
}

}  // namespace
