// SPDX-License-Identifier: Apache-2.0
// qvtool watch: opens several sensors at once in this one process and reports, per sensor, pictures and
// points per second and the packets lost on the way (gaps in the sensors' packet counters), with the
// process's CPU time: live once a second on stderr, and at the end on stdout.
//
// All sensors are served by the main thread's loop (their readers read from it), so the CPU figure is
// the host's whole cost of the stream, per picture and as a share of one core.
#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <memory>

#include "CaptureSignals.h"
#include "Commands.h"
#include "qvsensor/platform/DeviceFile.h"
#include "qvsensor/platform/LibUsbDevice.h"
#include "qvsensor/platform/MessageLoop.h"
#include "qvsensor/sensor/PacketGaps.h"
#include "qvsensor/usb/devintf.h"

namespace qv::tool {
namespace {

constexpr uint32_t kLiveIntervalMs = 1000;
constexpr uint32_t kPresenceIntervalMs = 200;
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
    TOwned<TToolSensor> Sensor;
    uint64_t Pictures = 0;
    uint64_t Points = 0;
    uint64_t Packets = 0;
    TPacketGaps Gaps;
    bool Gone = false;
    /// When a read last brought data (the start of the watch until one does).
    std::chrono::steady_clock::time_point LastData{};
    bool AnyData = false;
    bool StallTold = false;  ///< the current silence has been reported
    // At the last live line.
    uint64_t LivePictures = 0;
    uint64_t LivePoints = 0;

    /// Counts a packet and the packets missing before it (the counter is 16 bits and wraps).
    void Count(const TQVDataPacket_V1& packet) {
        ++Packets;
        Gaps.Count(packet.wPacketIndex);
    }
};

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

/// A device socket whose connection is still up is present without a probe (a probe is a connection
/// the device must accept, several times a second per sensor); a connection that ended, or a USB
/// device, is asked as usual.
bool StillPresent(const TWatched& w) {
    if (w.Sensor && !IsUsbDevicePath(w.Path) && DeviceConnectionError(w.Sensor->Handle()) == 0) return true;
    return DevicePresent(w.Path);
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
        s["lostPackets"] = w->Gaps.Lost();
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
bool OpenAll(const TWatchOptions& o, std::vector<std::unique_ptr<TWatched>>& watched, std::FILE* err) {
    std::vector<std::string> names = o.Sensors;
    if (names.empty()) {
        TUsbDeviceEnumerator enumerator(GUID_DEVINTERFACE_QVSENSOR);
        if (!enumerator.EnumDevices()) {
            PrintError(err, "cannot read the device directory " + DeviceDirectoryForPaths());
            return false;
        }
        for (int32_t i = 0; i < enumerator.Count(); ++i) names.push_back(enumerator.DeviceInfo(i)->Path());
        if (names.empty()) {
            PrintError(err, "no sensor present in " + DeviceDirectoryForPaths() + "; plug one (qvsim run) or name one");
            return false;
        }
    }
    bool all = true;
    TOpenOptions open;
    open.NoReader = false;
    for (const std::string& name : names) {
        auto w = std::make_unique<TWatched>();
        if (OpenSensor({name}, open, w->Sensor, err) != kExitSuccess) {
            all = false;
            continue;
        }
        w->Path = w->Sensor->DevicePath();
        TWatched* counted = w.get();
        w->Sensor->OnPacket([counted](TObject*, PQVDataPacket p) {
            if (p) counted->Count(*p);
        });
        w->Sensor->OnImage([counted](TObject*, PQVDataPacket, TBitmap*) { ++counted->Pictures; });
        // Aiming points as the library computes them, from point packets and from pictures alike.
        w->Sensor->OnNewPoint([counted](TObject*, PQueuedPoint) { ++counted->Points; });
        w->Sensor->OnRawRead([counted](const uint8_t*, uint32_t size) {
            if (size == 0) return;
            counted->LastData = std::chrono::steady_clock::now();
            counted->AnyData = true;
        });
        w->Sensor->ClearLastError();
        if (!w->Sensor->Start()) {
            RequestFailed(*w->Sensor, err, "Start (request 0x80) of " + w->Path);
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
        pictures += w->Pictures - w->LivePictures;
        std::fprintf(err, "%7.1f s  %-24s %8.1f pictures/s %8.1f points/s %6llu lost%s\n", seconds, Name(w->Path).c_str(),
                     PerSecond(w->Pictures - w->LivePictures, interval), PerSecond(w->Points - w->LivePoints, interval),
                     static_cast<unsigned long long>(w->Gaps.Lost()), w->Gone ? "  gone" : "");
        w->LivePictures = w->Pictures;
        w->LivePoints = w->Points;
    }
    std::fprintf(err, "%7.1f s  host CPU %.2f %% of one core, %.1f us per picture\n", seconds,
                 interval > 0 ? cpu / interval * 100 : 0.0, pictures > 0 ? cpu / static_cast<double>(pictures) * 1e6 : 0.0);
    std::fflush(err);
}

int RunWatch(const TWatchOptions& o, std::FILE* out, std::FILE* err) {
    TCaptureSignals stop;  // a stalled open, Start or Stop gives way to a signal; the capture winds up
    std::vector<std::unique_ptr<TWatched>> watched;
    const bool allOpened = OpenAll(o, watched, err);
    if (watched.empty()) return kExitFailure;

    TMessageLoop& loop = TMessageLoop::Current();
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
    std::vector<TLoopHandle> timers;
    timers.push_back(loop.StartTimer(kLiveIntervalMs, true, [&] {
        const double now = elapsed();
        const double cpu = CpuSeconds();
        if (!haveSteadyStart) {
            haveSteadyStart = true;
            steadyStart = {now, 0, cpu, TotalPictures(watched)};
        }
        PrintLive(err, watched, now, now - liveAt, cpu - liveCpu);
        liveAt = now;
        liveCpu = cpu;
    }));
    // A sensor that goes away is closed and left in the report; the others go on.
    timers.push_back(loop.StartTimer(kPresenceIntervalMs, true, [&] {
        bool any = false;
        for (auto& w : watched) {
            if (!w->Gone && !StillPresent(*w)) {
                w->Gone = true;
                w->Sensor.reset();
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
    }));
    if (o.Seconds > 0)
        timers.push_back(loop.StartTimer(static_cast<uint32_t>(o.Seconds * 1000.0 + 0.5), false, [&] { done = true; }));
    TLoopHandle signalWatch = 0;
    if (stop.Fd() >= 0)
        signalWatch = loop.WatchFd(stop.Fd(), EPOLLIN, [&](uint32_t) {
            char drain[16];
            while (::read(stop.Fd(), drain, sizeof drain) > 0) {
            }
            done = true;
        });
    stop.Capturing(true);
    loop.RunUntil([&] { return done; });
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
    for (const TLoopHandle timer : timers) loop.KillTimer(timer);
    if (signalWatch != 0) loop.UnwatchFd(signalWatch);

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
        if (!w->Sensor) continue;
        w->Sensor->ClearLastError();
        w->Sensor->Stop();
        w->Sensor.reset();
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
