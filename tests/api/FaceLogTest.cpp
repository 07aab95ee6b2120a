// SPDX-License-Identifier: Apache-2.0
// The API's log (level names, the level filter, the application's sink), callbacks that throw, and the
// calls that ask a sensor nothing (present_sensors, cached) or reset it.
#include <gtest/gtest.h>

#include <qvsensor/qvsensor.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvsensor/core/DebugOutput.h"
#include "sim/SimHost.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// Collects the log's lines while it lives; then stderr and the default level again.
class TLogLines {
public:
    TLogLines() {
        // The sink captures this, so the object must outlive its installation. Lines may arrive on
        // threads other than the test's, hence the mutex around fLines.
        qv::set_log_sink([this](qv::log_level level, std::string_view line) {
            std::lock_guard lock(fMutex);
            fLines.push_back({level, std::string(line)});
        });
    }
    ~TLogLines() {
        // The sink is cleared first so no line reaches this object while it is destroyed. The
        // level goes back to warning because tests here change it.
        qv::set_log_sink({});
        qv::set_log_level(qv::log_level::warning);
    }
    // Returns a copy taken under the lock, so callers can iterate without holding fMutex while the
    // sink keeps appending.
    std::vector<std::pair<qv::log_level, std::string>> Lines() {
        std::lock_guard lock(fMutex);
        return fLines;
    }
    /// The first line that holds every one of parts; empty when none does.
    std::string Find(std::initializer_list<std::string> parts) {
        // Parts may occur anywhere in a line and in any order, so Find({path, "on_frame"}) matches
        // a line holding both. With no parts every line qualifies, and the first one is returned.
        for (const auto& [level, line] : Lines()) {
            bool all = true;
            for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
            if (all) return line;
        }
        return {};
    }

private:
    std::mutex fMutex;
    std::vector<std::pair<qv::log_level, std::string>> fLines;
};

template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit = 5s) {
    // Polls done every 5 ms until it holds (true) or limit passes (false). done is called before
    // the first check of the clock, so a condition that already holds returns at once.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(FaceLog, LevelNamesReadAsQvLogTakesThem) {
    // Names are matched regardless of case ("DEBUG", "Off"), and warn and none are aliases.
    // Padding, unknown words and numbers are refused. Each valid name also survives a round trip
    // through log_level_name.
    const struct {
        const char* Text;
        std::optional<qv::log_level> Level;
    } kCases[] = {
        {"error", qv::log_level::error}, {"warning", qv::log_level::warning}, {"warn", qv::log_level::warning},
        {"info", qv::log_level::info},   {"debug", qv::log_level::debug},     {"DEBUG", qv::log_level::debug},
        {"Off", qv::log_level::off},     {"none", qv::log_level::off},        {"", std::nullopt},
        {"verbose", std::nullopt},       {"debug ", std::nullopt},            {"4", std::nullopt},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(qv::parse_log_level(c.Text), c.Level) << "'" << c.Text << "'";
        if (c.Level) {
            EXPECT_EQ(qv::parse_log_level(qv::log_level_name(*c.Level)), c.Level) << c.Text;
        }
    }
}

TEST(FaceLog, TheSinkReceivesTheLinesOfTheChosenLevelAndAbove) {
    TLogLines log;
    // The four lines go out from most to least severe, so the filter passes a prefix of them: two
    // (error and warning) at warning, none at off.
    const qv::TLogLevel kWritten[] = {qv::TLogLevel::Error, qv::TLogLevel::Warning, qv::TLogLevel::Info,
                                      qv::TLogLevel::Debug};
    const struct {
        qv::log_level Chosen;
        size_t Passed;  ///< of the four lines written, error first
    } kCases[] = {{qv::log_level::off, 0},  {qv::log_level::error, 1}, {qv::log_level::warning, 2},
                  {qv::log_level::info, 3}, {qv::log_level::debug, 4}};
    for (const auto& c : kCases) {
        qv::set_log_level(c.Chosen);
        EXPECT_EQ(qv::current_log_level(), c.Chosen);
        // Counts only the lines added in this round, as the sink keeps those of earlier rounds.
        const size_t before = log.Lines().size();
        for (const qv::TLogLevel level : kWritten) qv::Log(level, std::string("a line at ") + qv::LogLevelName(level));
        const auto lines = log.Lines();
        ASSERT_EQ(lines.size() - before, c.Passed) << qv::log_level_name(c.Chosen);
        for (size_t i = 0; i < c.Passed; ++i) {
            // The internal and public level enums are compared by their numeric values.
            EXPECT_EQ(static_cast<int>(lines[before + i].first), static_cast<int>(kWritten[i]));
            EXPECT_EQ(lines[before + i].second, std::string("a line at ") + qv::LogLevelName(kWritten[i]));
        }
    }
}

class FaceLogSensor : public testing::Test {
protected:
    void SetUp() override {
        // Each test gets a fresh directory; the host serves its sensors in its dev subdirectory,
        // and the context looks there.
        char pattern[] = "/tmp/qv-face-log-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        fRoot = pattern;
        fDevices = fRoot / "dev";
        qv::sim::TSimHostOptions options;
        // Counts only control requests, so fRequests tells whether a library call asked a sensor
        // anything. It is atomic because the test reads and resets it while the host updates it.
        options.Log = [this](const qv::sim::TSimLogEntry& e) {
            if (e.Kind != qv::sim::TSimLogEntry::TKind::Control) return;
            fRequests.fetch_add(1);
        };
        fHost = std::make_unique<qv::sim::TSimHost>(fDevices.string(), options);
        qv::context_options context;
        context.device_dir = fDevices.string();
        auto made = qv::context::create(context);
        ASSERT_TRUE(made) << made.error().message();
        fContext.emplace(std::move(*made));
    }
    void TearDown() override {
        // The context is dropped before the host that serves its sensors, and only then is the
        // directory removed.
        fContext.reset();
        fHost.reset();
        std::error_code ignored;
        fs::remove_all(fRoot, ignored);
    }
    void Plug(const std::string& spec) {
        std::string error;
        auto config = qv::sim::ParseSensorSpec(spec, error);
        ASSERT_TRUE(config) << error;
        ASSERT_TRUE(fHost->Plug(*config, error)) << error;
    }

    fs::path fRoot;
    fs::path fDevices;
    std::atomic<int> fRequests{0};
    std::unique_ptr<qv::sim::TSimHost> fHost;
    std::optional<qv::context> fContext;
};

TEST_F(FaceLogSensor, CallbacksThatThrowAreLoggedWithTheirNameAndTheSensorAndTheStreamGoesOn) {
    TLogLines log;
    Plug("name=qv0");
    auto s = fContext->open("qv0");
    ASSERT_TRUE(s) << s.error().message();
    const std::string path = s->path();
    std::atomic<int> calls{0};
    // The callback throws on every frame. The stream must still deliver at least three frames, and
    // the log line must name the sensor's path, the callback and the exception's message.
    ASSERT_TRUE(s->on_frame([&](const qv::frame&) {
        ++calls;
        throw std::runtime_error("the frame callback's own failure");
    }));
    ASSERT_TRUE(s->start());
    ASSERT_TRUE(WaitFor([&] { return calls >= 3; })) << "the stream stopped after a throw";
    const std::string line = log.Find({path, "on_frame", "the frame callback's own failure"});
    EXPECT_FALSE(line.empty()) << ::testing::PrintToString(log.Lines());
    ASSERT_TRUE(s->stop());

    // a hot-plug callback, and one that throws no std::exception
    auto sub = fContext->on_hotplug([](const qv::hotplug_event&) { throw 42; });
    ASSERT_TRUE(sub) << sub.error().message();
    // Plugging qv1 after subscribing fires an arrival whose callback throws an int; the log line
    // then calls it no standard type.
    Plug("name=qv1");
    EXPECT_TRUE(WaitFor([&] { return !log.Find({(fDevices / "qv1").string(), "hot-plug (arrival)", "no standard type"}).empty(); }))
        << ::testing::PrintToString(log.Lines());
}

TEST_F(FaceLogSensor, PresentSensorsAndCachedValuesAskTheSensorNothingAndAResetIsSentWhereItExists) {
    Plug("name=qv0,fw=33");
    Plug("name=qv1,fw=30");
    // Reset after plugging, so only requests made by the calls below are counted.
    fRequests = 0;
    auto present = fContext->present_sensors();
    ASSERT_TRUE(present) << present.error().message();
    ASSERT_EQ(present->size(), 2u);
    EXPECT_EQ((*present)[0].name, "qv0");
    EXPECT_EQ((*present)[0].path, (fDevices / "qv0").string());
    EXPECT_FALSE((*present)[0].open_here);
    // No serial is known, since listing asked the sensor nothing.
    EXPECT_TRUE((*present)[0].serial.empty());
    EXPECT_EQ(fRequests.load(), 0) << "listing asked a sensor";
    EXPECT_EQ(fContext->device_directory(), fDevices.string());

    auto s = fContext->open("qv0");
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE(s->set("shutter-width", 321u));
    // Reset after set(), so cached() is judged alone; its value is the one this library wrote.
    fRequests = 0;
    auto held = s->cached("shutter-width");
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(held->elements, (std::vector<uint32_t>{321}));
    EXPECT_EQ(held->source, qv::value_source::written);
    EXPECT_EQ(fRequests.load(), 0) << "cached() asked the sensor";
    EXPECT_EQ(s->cached("no-such-setting").error().code, qv::errc::not_found);
    EXPECT_TRUE((*fContext->present_sensors())[0].open_here);

    // a reset returns the library's values to the table's defaults
    ASSERT_TRUE(s->reset_settings());
    // On firmware 33 the reset costs exactly one request, after which the cached value's source is
    // unknown again. The firmware 30 sensor answers not_supported instead.
    EXPECT_EQ(fRequests.load(), 1);
    EXPECT_EQ(s->cached("shutter-width")->source, qv::value_source::unknown);
    auto old = fContext->open("qv1");
    ASSERT_TRUE(old) << old.error().message();
    EXPECT_EQ(old->reset_settings().error().code, qv::errc::not_supported);
    // After close, both calls fail with closed.
    s->close();
    EXPECT_EQ(s->cached("shutter-width").error().code, qv::errc::closed);
    EXPECT_EQ(s->reset_settings().error().code, qv::errc::closed);
}

}  // namespace
