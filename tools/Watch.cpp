// SPDX-License-Identifier: Apache-2.0
// qvtool watch: opens several sensors at once in this one process and reports, per sensor, pictures and
// points per second and the packets lost on the way (gaps in the sensors' packet counters), with the
// process's CPU time: live once a second on stderr, and at the end on stdout.
//
// All sensors are served by the main thread's loop (their readers read from it), so the CPU figure is
// the host's whole cost of the stream, per picture and as a share of one core.
#include <CLI/CLI.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>

#include "CaptureSignals.h"
#include "Commands.h"
#include "LiveCapture.h"
#include "LiveSensor.h"

namespace qv::tool {
namespace {

constexpr uint32_t kLiveIntervalMs = 1000;
constexpr std::chrono::milliseconds kPresenceInterval{200};
constexpr double kMaxSeconds = 4.0e6;
constexpr double kDefaultStallSeconds = 2.0;
constexpr double kMinStallSeconds = 0.1;
constexpr double kMaxStallSeconds = 3600.0;

struct TWatchOptions {
    std::vector<std::string> Sensors;
    double Seconds = 0;
    bool Json = false;
    double StallSeconds = kDefaultStallSeconds;
};

/// What one watched sensor has delivered.
struct TWatched {
    std::string Path;
    qv::sensor Sensor;
    uint64_t Pictures = 0;
    uint64_t Points = 0;
    uint64_t Packets = 0;
    uint64_t Lost = 0;  ///< packets missing in the sensor's counter, as the library counts them
    bool Gone = false;
    /// When the last frame came (the start of the watch until one does).
    std::chrono::steady_clock::time_point LastData{};
    bool AnyData = false;
    bool StallTold = false;  ///< the current silence has been reported
    // At the last live line.
    uint64_t LivePictures = 0;
    uint64_t LivePoints = 0;

    /// Counts a frame: a picture, an aiming point (from point packets and pictures alike), or both.
    void Count(const qv::frame& f) {
        ++Packets;
        if (f.picture) ++Pictures;
        if (f.point) ++Points;
        LastData = f.host_time;
        AnyData = true;
    }
    /// Takes the library's count of lost packets (while the sensor is open).
    void TakeLost() {
        if (Sensor.is_open()) Lost = Sensor.stats().packets_lost;
    }
};

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string Name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

double PerSecond(uint64_t count, double seconds) { return seconds > 0 ? static_cast<double>(count) / seconds : 0; }

uint64_t TotalPictures(const std::vector<std::unique_ptr<TWatched>>& watched) {
    uint64_t pictures = 0;
    for (const auto& w : watched) pictures += w->Pictures;
    return pictures;
}

/// The host's CPU over the steady stream: from the first live line (the open, the start of the stream
/// and the first reads are behind it) to the end; from the start for a watch that ends less than half a
/// live interval after its first live line.
struct TSteadyCpu {
    double From = 0;  ///< seconds after the start
    double Seconds = 0;
    double Cpu = 0;
    uint64_t Pictures = 0;
};

nlohmann::ordered_json Report(const std::vector<std::unique_ptr<TWatched>>& watched, double seconds, double cpu,
                              const TSteadyCpu& steady) {
    nlohmann::ordered_json sensors = nlohmann::ordered_json::array();
    for (const auto& w : watched) {
        nlohmann::ordered_json s;
        s["path"] = w->Path;
        s["pictures"] = w->Pictures;
        s["points"] = w->Points;
        s["picturesPerSecond"] = std::round(PerSecond(w->Pictures, seconds) * 10) / 10;
        s["pointsPerSecond"] = std::round(PerSecond(w->Points, seconds) * 10) / 10;
        s["lostPackets"] = w->Lost;
        s["gone"] = w->Gone;
        sensors.push_back(std::move(s));
    }
    nlohmann::ordered_json r;
    r["schema"] = kJsonSchemaVersion;
    r["seconds"] = std::round(seconds * 1000) / 1000;
    r["sensors"] = std::move(sensors);
    r["cpuSeconds"] = std::round(cpu * 1e4) / 1e4;
    // The share of a core and the cost per picture are those of the steady stream.
    r["cpuMeasuredFromSeconds"] = std::round(steady.From * 1000) / 1000;
    r["cpuPercentOfOneCore"] = steady.Seconds > 0 ? std::round(steady.Cpu / steady.Seconds * 1e4) / 100 : 0.0;
    r["cpuMicrosecondsPerPicture"] =
        steady.Pictures > 0 ? std::round(steady.Cpu / static_cast<double>(steady.Pictures) * 1e7) / 10 : 0.0;
    return r;
}

std::string ReportText(const nlohmann::ordered_json& r) {
    std::string text;
    char line[256];
    std::snprintf(line, sizeof line, "%-24s %10s %10s %10s %10s\n", "sensor", "pictures/s", "points/s", "lost", "state");
    text += line;
    for (const auto& s : r["sensors"]) {
        std::snprintf(line, sizeof line, "%-24s %10.1f %10.1f %10llu %10s\n", Name(s["path"].get<std::string>()).c_str(),
                      s["picturesPerSecond"].get<double>(), s["pointsPerSecond"].get<double>(),
                      static_cast<unsigned long long>(s["lostPackets"].get<uint64_t>()),
                      s["gone"].get<bool>() ? "gone" : "ok");
        text += line;
    }
    std::snprintf(line, sizeof line,
                  "%zu sensor%s, %.1f s; host CPU %.3f s; from %.1f s on %.2f %% of one core, %.1f us per picture\n",
                  r["sensors"].size(), r["sensors"].size() == 1 ? "" : "s", r["seconds"].get<double>(), r["cpuSeconds"].get<double>(),
                  r["cpuMeasuredFromSeconds"].get<double>(), r["cpuPercentOfOneCore"].get<double>(),
                  r["cpuMicrosecondsPerPicture"].get<double>());
    text += line;
    return text;
}

/// Opens the named sensors, or every present one; a sensor that cannot be opened is reported and left out.
bool OpenAll(const TWatchOptions& o, const qv::context& context, std::vector<std::unique_ptr<TWatched>>& watched,
             std::FILE* err) {
    std::vector<std::string> names = o.Sensors;
    if (names.empty()) {
        const qv::result<std::vector<qv::sensor_info>> present = context.present_sensors();
        if (!present) {
            PrintError(err, "cannot read the device directory " + context.device_directory());
            return false;
        }
        for (const qv::sensor_info& info : *present) names.push_back(info.path);
        if (names.empty()) {
            PrintError(err, "no sensor present in " + context.device_directory() + "; plug one (qvsim run) or name one");
            return false;
        }
    }
    bool all = true;
    for (const std::string& name : names) {
        auto w = std::make_unique<TWatched>();
        if (OpenLiveSensor(context, name, w->Sensor, err) != kExitSuccess) {
            all = false;
            continue;
        }
        w->Path = w->Sensor.path();
        TWatched* counted = w.get();
        w->Sensor.set_queue_capacity(0);  // the frames are only counted: no copy for a queue
        w->Sensor.on_frame([counted](const qv::frame& f) { counted->Count(f); });
        if (const qv::result<void> started = w->Sensor.start(); !started) {
            if (!Cancelled(started.error())) PrintError(err, w->Path + ": " + FailureText(started.error()));
            all = false;
            continue;
        }
        watched.push_back(std::move(w));
    }
    return all;
}

void PrintLive(std::FILE* err, const std::vector<std::unique_ptr<TWatched>>& watched, double seconds, double interval,
               double cpu) {
    uint64_t pictures = 0;
    for (const auto& w : watched) {
        w->TakeLost();
        pictures += w->Pictures - w->LivePictures;
        std::fprintf(err, "%7.1f s  %-24s %8.1f pictures/s %8.1f points/s %6llu lost%s\n", seconds, Name(w->Path).c_str(),
                     PerSecond(w->Pictures - w->LivePictures, interval), PerSecond(w->Points - w->LivePoints, interval),
                     static_cast<unsigned long long>(w->Lost), w->Gone ? "  gone" : "");
        w->LivePictures = w->Pictures;
        w->LivePoints = w->Points;
    }
    std::fprintf(err, "%7.1f s  host CPU %.2f %% of one core, %.1f us per picture\n", seconds,
                 interval > 0 ? cpu / interval * 100 : 0.0, pictures > 0 ? cpu / static_cast<double>(pictures) * 1e6 : 0.0);
    std::fflush(err);
}

int RunWatch(const TWatchOptions& o, std::FILE* out, std::FILE* err) {
    std::optional<qv::context> context = MakeLiveContext(err);
    if (!context) return kExitFailure;
    TCaptureSignals stop;  // a stalled open, Start or Stop gives way to a signal; the capture winds up
    std::vector<std::unique_ptr<TWatched>> watched;
    const bool allOpened = OpenAll(o, *context, watched, err);
    if (watched.empty()) return kExitFailure;

    TLiveLoop loop(*context, stop);
    bool done = false;
    const auto started = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    for (auto& w : watched)
        if (!w->AnyData) w->LastData = started;
    auto silentFor = [](const TWatched& w) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - w.LastData).count();
    };
    const double cpuAtStart = CpuSeconds();
    double liveAt = 0;
    double liveCpu = cpuAtStart;
    bool haveSteadyStart = false;
    TSteadyCpu steadyStart;  // at the first live line
    loop.Every(std::chrono::milliseconds(kLiveIntervalMs), [&] {
        const double now = elapsed();
        const double cpu = CpuSeconds();
        if (!haveSteadyStart) {
            haveSteadyStart = true;
            steadyStart = {now, 0, cpu, TotalPictures(watched)};
        }
        PrintLive(err, watched, now, now - liveAt, cpu - liveCpu);
        liveAt = now;
        liveCpu = cpu;
    });
    // A sensor that goes away is closed and left in the report; the others go on.
    loop.Every(kPresenceInterval, [&] {
        bool any = false;
        for (auto& w : watched) {
            if (!w->Gone && w->Sensor.removed()) {
                w->Gone = true;
                w->TakeLost();
                w->Sensor.close();
            }
            any = any || !w->Gone;
            if (w->Gone) continue;
            // A silence is told once when it reaches the stall time-out, and its end once data comes again.
            const double silent = silentFor(*w);
            if (silent >= o.StallSeconds && !w->StallTold) {
                w->StallTold = true;
                char line[64];
                std::snprintf(line, sizeof line, " has sent nothing for %.1f s", silent);
                PrintWarning(err, Name(w->Path) + line + (w->AnyData ? "" : " since the watch began"));
            } else if (silent < o.StallSeconds && w->StallTold) {
                w->StallTold = false;
                PrintWarning(err, Name(w->Path) + " sends again");
            }
        }
        if (!any) done = true;
    });
    if (o.Seconds > 0)
        loop.After(std::chrono::milliseconds(static_cast<int64_t>(o.Seconds * 1000.0 + 0.5)), [&] { done = true; });
    loop.OnSignal([&] { done = true; });
    stop.Capturing(true);
    loop.Run([&] { return done; });
    stop.Capturing(false);
    const double seconds = elapsed();
    const double cpuAtEnd = CpuSeconds();
    const double cpu = cpuAtEnd - cpuAtStart;
    const uint64_t pictures = TotalPictures(watched);
    TSteadyCpu steady{0, seconds, cpu, pictures};
    // A steady window shorter than half a live interval (the live line and the end came together) says
    // nothing of a share of a core: the whole watch stands for it then.
    if (haveSteadyStart && seconds - steadyStart.From >= kLiveIntervalMs / 2000.0)
        steady = {steadyStart.From, seconds - steadyStart.From, cpuAtEnd - steadyStart.Cpu, pictures - steadyStart.Pictures};

    bool anyGone = false;
    bool anySilent = false;
    for (auto& w : watched) {
        anyGone = anyGone || w->Gone;
        // A stream that never came, or stopped before the end, is a watch that did not see what it was for.
        if (!w->Gone && (!w->AnyData || silentFor(*w) >= o.StallSeconds)) {
            anySilent = true;
            char line[96];
            if (w->AnyData)
                std::snprintf(line, sizeof line, "'s stream stopped %.1f s into the watch of %.1f s",
                              std::chrono::duration<double>(w->LastData - started).count(), seconds);
            else
                std::snprintf(line, sizeof line, " sent nothing in %.1f s", seconds);
            PrintError(err, Name(w->Path) + line);
        }
        if (!w->Sensor.is_open()) continue;
        w->Sensor.stop();
        w->TakeLost();
        w->Sensor.close();
    }
    const nlohmann::ordered_json report = Report(watched, seconds, cpu, steady);
    const bool printed = o.Json ? PrintJson(out, report) : PrintText(out, ReportText(report));
    if (!printed) return kExitFailure;
    return allOpened && !anyGone && !anySilent ? kExitSuccess : kExitFailure;
}

}  // namespace

void AddWatchCommand(CLI::App& app, TCommandList& commands) {
    auto o = std::make_shared<TWatchOptions>();
    CLI::App* command = app.add_subcommand(
        "watch", "Stream from several sensors at once and report pictures/s, points/s, lost packets and host CPU");
    command->add_option("SENSOR", o->Sensors,
                        "Device path, serial text, or name in the device directory (default: every present sensor)");
    command->add_option("--seconds", o->Seconds, "Stop after this many seconds (default: at Ctrl-C)")
        ->check(CLI::Range(0.001, kMaxSeconds));
    command->add_flag("--json", o->Json, "Print the final report as JSON");
    command->add_option("--stall-timeout", o->StallSeconds,
                        "Say on stderr when a sensor has sent nothing for this many seconds (default 2)")
        ->check(FiniteIn(kMinStallSeconds, kMaxStallSeconds, false));
    command->footer("Live figures go to stderr once a second, the final report to stdout. Lost packets are gaps in "
                    "each sensor's packet counter. Host CPU is this whole process (every sensor is served by its "
                    "one thread); its share of a core and its cost per picture are measured from the first live line on "
                    "(after the open and the start of the stream).\n"
                    "Exit status: 0 done, 1 failed (a sensor could not be opened, went away, sent nothing, or was silent "
                    "for the stall time-out at the end), 2 usage (a bad option or value).");
    commands.push_back({command, [o](std::FILE* out, std::FILE* err) { return RunWatch(*o, out, err); }});
}

}  // namespace qv::tool
