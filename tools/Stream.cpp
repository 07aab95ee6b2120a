// SPDX-License-Identifier: Apache-2.0
// qvtool stream: one line per frame of a running sensor, as it comes: when it came, its packet number,
// whether it carried a picture or points, the aiming point in millimetres and whether a shot was
// detected. Text for people, JSON Lines for programs; a summary on stderr at the end.
#include <CLI/CLI.hpp>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include "Aiming.h"
#include "CaptureSignals.h"
#include "Commands.h"
#include "JsonLines.h"
#include "LiveCapture.h"
#include "LiveSensor.h"

namespace qv::tool {
namespace {

/// The longest --seconds (its milliseconds fit a 32-bit interval, as they always had to).
constexpr double kMaxSeconds = 4.0e6;
constexpr uint64_t kMaxCount = 1'000'000'000'000ull;
/// The piezo state of a packet in which the sensor detected a shot.
constexpr uint8_t kPiezoShot = 4;

struct TLiveOptions {
    std::string Sensor;
    uint64_t Count = 0;
    double Seconds = 0;
    bool Json = false;
};

/// One frame's line.
struct TFrame {
    double Seconds = 0;
    uint16_t Packet = 0;
    bool Picture = false;
    int32_t Width = 0;
    int32_t Height = 0;
    double X = NAN;
    double Y = NAN;
    bool Shot = false;
};

/// What the sensor's handlers write into; it outlives the sensor.
struct TStreamState {
    const TLiveOptions* Options = nullptr;
    std::FILE* Out = nullptr;
    std::chrono::steady_clock::time_point Started;
    TLiveEnd End = TLiveEnd::Running;
    TFrame Frame;
    uint64_t Frames = 0;
    uint64_t Pictures = 0;
    uint64_t Shots = 0;
    int WriteErrno = 0;
    std::string Line;
};

std::string Millimetres(double v) {
    if (!std::isfinite(v)) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", v);
    return text;
}

void FormatText(std::string& out, const TFrame& f) {
    char kind[32];
    if (f.Picture)
        std::snprintf(kind, sizeof kind, "picture %dx%d", static_cast<int>(f.Width), static_cast<int>(f.Height));
    else
        std::snprintf(kind, sizeof kind, "points");
    char line[160];
    std::snprintf(line, sizeof line, "%10.3f s  packet %5u  %-15s  x %9s mm  y %9s mm%s\n", f.Seconds,
                  static_cast<unsigned>(f.Packet), kind, Millimetres(f.X).c_str(), Millimetres(f.Y).c_str(),
                  f.Shot ? "  SHOT" : "");
    out += line;
}

void FormatJson(std::string& out, const TFrame& f) {
    TJsonLine line(out);
    line.Fixed("seconds", f.Seconds, 6)
        .Int("packet", f.Packet)
        .Str("kind", f.Picture ? "picture" : "points");
    if (f.Picture) line.Int("width", f.Width).Int("height", f.Height);
    line.Fixed("xMM", f.X, 4).Fixed("yMM", f.Y, 4).Bool("shot", f.Shot);
}

/// Writes a frame's line and counts it; ends the stream at --count or when the output failed.
void Show(TStreamState& s, const qv::frame& f) {
    if (s.End != TLiveEnd::Running) return;  // a frame after the end is not shown
    s.Frame = TFrame{};
    s.Frame.Seconds = std::chrono::duration<double>(f.host_time - s.Started).count();
    s.Frame.Packet = f.packet_number;
    s.Frame.Shot = f.shot.piezo_state == kPiezoShot;
    if (f.picture) {
        s.Frame.Picture = true;
        s.Frame.Width = f.picture->width;
        s.Frame.Height = f.picture->height;
    }
    if (f.point) {
        s.Frame.X = f.point->x_mm;
        s.Frame.Y = f.point->y_mm;
    }
    s.Line.clear();
    if (s.Options->Json)
        FormatJson(s.Line, s.Frame);
    else
        FormatText(s.Line, s.Frame);
    if (std::fwrite(s.Line.data(), 1, s.Line.size(), s.Out) != s.Line.size() || std::fflush(s.Out) != 0) {
        s.WriteErrno = errno;
        s.End = TLiveEnd::Failed;
        return;
    }
    ++s.Frames;
    s.Pictures += s.Frame.Picture ? 1 : 0;
    s.Shots += s.Frame.Shot ? 1 : 0;
    if (s.Options->Count > 0 && s.Frames >= s.Options->Count) s.End = TLiveEnd::Done;
}

const char* EndNote(TLiveEnd end) {
    switch (end) {
        case TLiveEnd::Interrupted: return " (ended by Ctrl-C)";
        case TLiveEnd::Vanished: return " (the sensor went away)";
        default: return "";
    }
}

/// Lets a write to a closed pipe fail with EPIPE instead of ending the program, while it lives.
class TPipeGuard {
public:
    TPipeGuard() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, &fOld);
    }
    ~TPipeGuard() { ::sigaction(SIGPIPE, &fOld, nullptr); }
    TPipeGuard(const TPipeGuard&) = delete;
    TPipeGuard& operator=(const TPipeGuard&) = delete;

private:
    struct sigaction fOld {};
};

int RunStream(const TLiveOptions& o, std::FILE* out, std::FILE* err) {
    TStreamState state;  // before the sensor: it outlives the sensor's last delivery
    state.Options = &o;
    state.Out = out;
    std::optional<qv::context> context = MakeLiveContext(err);
    if (!context) return kExitFailure;
    qv::sensor sensor;
    if (const int status = OpenLiveSensor(*context, o.Sensor, sensor, err); status != kExitSuccess) return status;

    // Millimetres from the sensor's own centre and distance, as record computes them.
    if (const qv::result<qv::sensor_calibration> optics = sensor.calibration(); optics)
        if (const std::string assumed = AssumedText(*optics); !assumed.empty())
            std::fprintf(err, "qvtool: note: the sensor did not give its calibration: %s assumed\n", assumed.c_str());

    TCaptureSignals signals;  // Ctrl-C ends the stream with its summary
    TPipeGuard pipe;          // a reader that went away (| head) ends the stream like the count would
    sensor.set_queue_capacity(0);  // every frame is shown from the callback: no copy for a queue
    sensor.on_frame([&state](const qv::frame& f) { Show(state, f); });
    state.Started = std::chrono::steady_clock::now();
    if (const qv::result<void> started = sensor.start(); !started) {
        if (!Cancelled(started.error())) PrintError(err, FailureText(started.error()));
        return kExitFailure;
    }
    signals.Capturing(true);
    TLiveLimits limits;
    limits.Seconds = o.Seconds;
    const double seconds = RunLive(*context, sensor, signals, limits, state.End);
    signals.Capturing(false);  // a stalled Stop gives way to the next signal
    if (state.End != TLiveEnd::Vanished)
        if (const qv::result<void> stopped = sensor.stop();
            !stopped && !Cancelled(stopped.error()) && stopped.error().code != qv::errc::removed)
            PrintError(err, FailureText(stopped.error()));
    const uint64_t lost = sensor.stats().packets_lost;
    sensor.close();
    const bool readerGone = state.End == TLiveEnd::Failed && state.WriteErrno == EPIPE;
    std::fprintf(err, "qvtool: streamed %llu frames (%llu pictures, %llu points) in %.1f s, %llu shots, %llu lost%s\n",
                 static_cast<unsigned long long>(state.Frames), static_cast<unsigned long long>(state.Pictures),
                 static_cast<unsigned long long>(state.Frames - state.Pictures), seconds,
                 static_cast<unsigned long long>(state.Shots), static_cast<unsigned long long>(lost),
                 EndNote(state.End));
    std::fflush(err);
    if (state.End == TLiveEnd::Failed && !readerGone) {
        PrintError(err, std::string("cannot write standard output: ") + std::strerror(state.WriteErrno));
        return kExitFailure;
    }
    if (state.End == TLiveEnd::Vanished) {
        PrintError(err, "the sensor went away during the stream");
        return kExitFailure;
    }
    return kExitSuccess;
}

}  // namespace

void AddStreamCommand(CLI::App& app, TCommandList& commands) {
    auto o = std::make_shared<TLiveOptions>();
    CLI::App* command =
        app.add_subcommand("stream", "Print one line per frame as it comes: time, packet, picture or points, x and y "
                                     "in mm, shot");
    command->add_option("SENSOR", o->Sensor, "Device path, serial text, or name in the device directory")->required();
    command->add_option("-n,--count", o->Count, "Stop after this many frames")->check(CLI::Range(uint64_t{1}, kMaxCount));
    command->add_option("-t,--seconds", o->Seconds, "Stop after this many seconds")
        ->check(FiniteIn(0.001, kMaxSeconds, false));
    command->add_flag("--json", o->Json, "Print JSON Lines, one object per frame (docs/json.md)");
    command->footer(
        "Without --count or --seconds the stream runs until Ctrl-C (with both, the first to come ends it). The sensor "
        "is started for the stream and stopped after it. Time is seconds since the start; x and y are the aiming "
        "point in millimetres on the target (- or null without a target); SHOT marks a frame in which the sensor "
        "detected a shot. A summary goes to stderr at the end: frames, pictures, points, seconds, shots and packets "
        "lost.\n"
        "Exit status: 0 done (also on Ctrl-C, or when the reader of the output went away), 1 failed (no such sensor, "
        "the sensor went away, the output cannot be written), 2 usage (a bad option or value).");
    commands.push_back({command, [o](std::FILE* out, std::FILE* err) { return RunStream(*o, out, err); }});
}

}  // namespace qv::tool
