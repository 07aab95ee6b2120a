// SPDX-License-Identifier: Apache-2.0
// qvtool record: captures a sensor's stream into a file that `qvtool decode` and `qvsim` play back.
//
// The file gets the record header first (who recorded, which protocol and transport), then every read
// of the transport as it came, each behind its length (a driver read, or one WinUSB payload), so that a
// replay hands the stream layer exactly the reads the host received. The recording ends after --seconds, after --frames packets, on Ctrl-C (SIGINT)
// or SIGTERM, or when the sensor goes away; in every case the file is closed whole.
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include "Aiming.h"
#include "CaptureSignals.h"
#include "Commands.h"
#include "LiveCapture.h"
#include "LiveSensor.h"

namespace qv::tool {
namespace {

constexpr std::chrono::milliseconds kProgressInterval{250};
constexpr std::chrono::milliseconds kPresenceInterval{100};
/// The longest --seconds (its milliseconds fit a 32-bit interval, as they always had to).
constexpr double kMaxSeconds = 4.0e6;
constexpr uint64_t kMaxFrames = 1'000'000'000'000ull;
/// --stall-timeout: the default, and the range a person can mean.
constexpr double kDefaultStallSeconds = 2.0;
constexpr double kMinStallSeconds = 0.1;
constexpr double kMaxStallSeconds = 3600.0;

struct TRecordOptions {
    std::string Sensor;
    std::string File;
    double Seconds = 0;
    uint64_t Frames = 0;
    bool Json = false;
    bool Progress = false;
    double StallSeconds = kDefaultStallSeconds;
};

enum class TEnd { Running, Done, Interrupted, Vanished, WriteFailed };

/// What the sensor's handlers write into. It outlives the sensor: closing the sensor may still hand
/// over a read the readers had in flight, and that read goes into the file too.
struct TRecordingState {
    TEnd End = TEnd::Running;
    uint64_t Packets = 0;
    uint64_t Pictures = 0;
    uint64_t Points = 0;
    uint64_t Lost = 0;        ///< packets whose index the sensor skipped
    uint64_t Bytes = 0;       ///< written to the file so far, the header included
    std::string WriteError;   ///< why the file could not take more; empty: it took everything
    double Seconds = 0;
    uint64_t FrameLimit = 0;  ///< 0: none
    /// When the capture began and when the last frame came; the two are equal until data comes.
    std::chrono::steady_clock::time_point Started{};
    std::chrono::steady_clock::time_point LastData{};
    bool AnyData = false;
    bool StallTold = false;   ///< the current silence has been reported on stderr
    std::string AimingAssumed;  ///< what of the centre and distance the sensor did not give; empty: none
};

/// Seconds from the start of the capture to the last frame (0 when none came).
double DataSeconds(const TRecordingState& state) {
    return state.AnyData ? std::chrono::duration<double>(state.LastData - state.Started).count() : 0.0;
}

/// How the stream stood when the capture ended: data until the end, stopped (nothing for the stall
/// time-out before the end), or none at all.
enum class TStream { Live, Stopped, None };

TStream StreamAtEnd(const TRecordingState& state, double stallSeconds) {
    if (!state.AnyData) return TStream::None;
    return state.Seconds - DataSeconds(state) >= stallSeconds ? TStream::Stopped : TStream::Live;
}

const char* StreamText(TStream stream) {
    switch (stream) {
        case TStream::Live: return "live";
        case TStream::Stopped: return "stopped";
        case TStream::None: return "none";
    }
    return "none";
}

class TProgress {
public:
    TProgress(std::FILE* err, bool enabled) : fErr(err), fEnabled(enabled), fTerminal(::isatty(::fileno(err)) == 1) {}
    void Show(double seconds, const TRecordingState& c, uint64_t bytes) {
        if (!fEnabled) return;
            std::fprintf(fErr, "%srecording: %.1f s, %llu packets, %llu pictures, %.2f MB%s", fTerminal ? "\r" : "",
                     seconds, static_cast<unsigned long long>(c.Packets), static_cast<unsigned long long>(c.Pictures),
                     static_cast<double>(bytes) / 1e6, fTerminal ? "\x1b[K" : "\n");
        std::fflush(fErr);
        fShown = true;
    }
    void Finish() {
        if (fEnabled && fShown && fTerminal) std::fputc('\n', fErr);
    }
    /// Ends the progress line on a terminal, so that a message printed now stands on a line of its own.
    void Interrupt() {
        if (fEnabled && fShown && fTerminal) std::fputc('\n', fErr);
        fShown = false;
    }

private:
    std::FILE* fErr;
    bool fEnabled;
    bool fTerminal;
    bool fShown = false;
};

/// Counts each frame; the library writes every read of the sensor to the file as it comes.
void Count(TRecordingState& state, const qv::frame& f) {
    state.LastData = f.host_time;
    state.AnyData = true;
    ++state.Packets;
    if (f.picture) ++state.Pictures;
    if (f.point) ++state.Points;
    if (state.FrameLimit > 0 && state.Packets >= state.FrameLimit && state.End == TEnd::Running) state.End = TEnd::Done;
}

/// Takes the bytes written so far, and ends the capture when the file could take no more.
void TakeProgress(const qv::sensor& sensor, TRecordingState& state) {
    const qv::result<qv::recording_progress> progress = sensor.recording();
    if (!progress) return;
    state.Bytes = progress->bytes;
    if (progress->failure && state.WriteError.empty()) {
        state.WriteError = FailureText(*progress->failure);
        if (state.End == TEnd::Running) state.End = TEnd::WriteFailed;
    }
}

/// Runs the loop until the recording ends; the sensor delivers its frames meanwhile.
void Capture(const TRecordOptions& o, qv::context& context, const qv::sensor& sensor, TRecordingState& state,
             TProgress& progress, const TCaptureSignals& signals, std::FILE* err) {
    const auto started = state.Started;
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    const std::string path = sensor.path();
    TLiveLoop loop(context, signals);
    loop.Every(kProgressInterval, [&] { progress.Show(elapsed(), state, state.Bytes); });
    loop.Every(kPresenceInterval, [&] {
        TakeProgress(sensor, state);
        if (state.End == TEnd::Running && sensor.removed()) state.End = TEnd::Vanished;
        // A silence is told once when it reaches the stall time-out, and its end once data comes again.
        const auto since = state.AnyData ? state.LastData : state.Started;
        const double silent = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
        if (state.End != TEnd::Running) return;
        if (silent >= o.StallSeconds && !state.StallTold) {
            state.StallTold = true;
            char line[160];
            std::snprintf(line, sizeof line, "%s has sent nothing for %.1f s%s", path.c_str(), silent,
                          state.AnyData ? "" : " since the recording began");
            progress.Interrupt();
            PrintWarning(err, line);
        } else if (silent < o.StallSeconds && state.StallTold) {
            state.StallTold = false;
            progress.Interrupt();
            PrintWarning(err, path + " sends again");
        }
    });
    if (o.Seconds > 0)
        loop.After(std::chrono::milliseconds(static_cast<int64_t>(o.Seconds * 1000.0 + 0.5)), [&] {
            if (state.End == TEnd::Running) state.End = TEnd::Done;
        });
    loop.OnSignal([&] {
        if (state.End == TEnd::Running) state.End = TEnd::Interrupted;
    });
    loop.Run([&] { return state.End != TEnd::Running; });
    state.Seconds = elapsed();
    TakeProgress(sensor, state);
    progress.Show(state.Seconds, state, state.Bytes);
}

const char* EndText(TEnd end) {
    switch (end) {
        case TEnd::Done: return "done";
        case TEnd::Interrupted: return "interrupted";
        case TEnd::Vanished: return "sensor gone";
        case TEnd::WriteFailed: return "write failed";
        case TEnd::Running: break;
    }
    return "running";
}

/// The one line every recording ends with, on stderr whether or not it is a terminal (or as JSON).
void PrintSummary(const TRecordOptions& o, const TRecordingState& state, std::FILE* out, std::FILE* err) {
    if (o.Json) {
        nlohmann::ordered_json j;
        j["schema"] = kJsonSchemaVersion;
        j["file"] = o.File;
        j["pictures"] = state.Pictures;
        j["points"] = state.Points;
        j["packets"] = state.Packets;
        j["bytes"] = state.Bytes;
        j["seconds"] = std::round(state.Seconds * 1000) / 1000;
        j["lost"] = state.Lost;
        j["end"] = EndText(state.End);
        j["dataSeconds"] = std::round(DataSeconds(state) * 1000) / 1000;
        j["stream"] = StreamText(StreamAtEnd(state, o.StallSeconds));
        j["calibration"] = state.AimingAssumed.empty() ? "sensor" : "assumed";
        PrintJson(out, j);
        return;
    }
    // How long data came is said whenever it did not come to the end.
    char data[96] = "";
    const TStream stream = StreamAtEnd(state, o.StallSeconds);
    if (stream == TStream::None)
        std::snprintf(data, sizeof data, "; no data came");
    else if (stream == TStream::Stopped || state.End == TEnd::Vanished)
        std::snprintf(data, sizeof data, "; data came for the first %.1f s", DataSeconds(state));
    char line[512];
    std::snprintf(line, sizeof line, "qvtool: recorded %llu pictures, %llu points, %llu bytes in %.1f s, %llu lost%s%s\n",
                  static_cast<unsigned long long>(state.Pictures), static_cast<unsigned long long>(state.Points),
                  static_cast<unsigned long long>(state.Bytes), state.Seconds,
                  static_cast<unsigned long long>(state.Lost), data,
                  state.End == TEnd::Interrupted ? " (ended by Ctrl-C)"
                  : state.End == TEnd::Vanished  ? " (the sensor went away)"
                                                 : "");
    std::fputs(line, err);
    std::fflush(err);
}

/// The file a recording goes to, opened (and replaced) by the command; standard output for "-".
class TOutputFile {
public:
    explicit TOutputFile(const std::string& name) : fFile(name == "-" ? stdout : std::fopen(name.c_str(), "wb")) {}
    ~TOutputFile() {
        if (fFile != nullptr && fFile != stdout) std::fclose(fFile);
    }
    TOutputFile(const TOutputFile&) = delete;
    TOutputFile& operator=(const TOutputFile&) = delete;
    int Fd() const { return fFile != nullptr ? ::fileno(fFile) : -1; }

private:
    std::FILE* fFile;
};

int RunRecord(const TRecordOptions& o, std::FILE* out, std::FILE* err) {
    if (o.Json && o.File == "-") {
        PrintError(err, "--json prints the summary on standard output, which FILE - already takes");
        return kExitMisuse;
    }
    TRecordingState state;  // before the sensor: it outlives the sensor's last delivery
    state.FrameLimit = o.Frames;
    std::optional<qv::context> context = MakeLiveContext(err);
    if (!context) return kExitFailure;
    qv::sensor sensor;
    if (const int status = OpenLiveSensor(*context, o.Sensor, sensor, err); status != kExitSuccess) return status;

    TCaptureSignals signals;  // Ctrl-C during the capture ends the recording with a whole file
    TOutputFile file(o.File);
    if (file.Fd() < 0) {
        PrintError(err, "cannot create " + o.File + ": " + std::strerror(errno));
        return kExitFailure;
    }
    // The points are computed, and the recording replayed, with the sensor's own centre and distance.
    if (const qv::result<qv::sensor_calibration> optics = sensor.calibration(); optics)
        state.AimingAssumed = AssumedText(*optics);
    if (!state.AimingAssumed.empty())
        std::fprintf(err, "qvtool: note: the sensor did not give its calibration: %s assumed, and noted so in the recording\n",
                     state.AimingAssumed.c_str());
    if (const qv::result<void> recording = sensor.start_recording_to(file.Fd()); !recording) {
        PrintError(err, "cannot write " + o.File + ": " + FailureText(recording.error()));
        return kExitFailure;
    }
    TakeProgress(sensor, state);
    if (!state.WriteError.empty()) {
        PrintError(err, "cannot write " + o.File + ": " + state.WriteError);
        return kExitFailure;
    }
    sensor.set_queue_capacity(0);  // the frames are only counted: no copy for a queue
    sensor.on_frame([&state](const qv::frame& f) { Count(state, f); });

    TProgress progress(err, o.Progress || ::isatty(::fileno(err)) == 1);
    // The clock of the capture runs from before the start, so no frame it takes can come before it.
    state.Started = state.LastData = std::chrono::steady_clock::now();
    if (const qv::result<void> started = sensor.start(); !started) {
        if (!Cancelled(started.error())) PrintError(err, FailureText(started.error()));
        return kExitFailure;
    }
    signals.Capturing(true);
    Capture(o, *context, sensor, state, progress, signals, err);
    signals.Capturing(false);  // a stalled Stop gives way to the next signal
    progress.Finish();
    if (state.End != TEnd::Vanished) {
        if (const qv::result<void> stopped = sensor.stop();
            !stopped && !Cancelled(stopped.error()) && stopped.error().code != qv::errc::removed)
            PrintError(err, FailureText(stopped.error()) + "; the recording is complete");
        // The reads that were on their way when the stream stopped go into the file too.
        context->dispatch(std::chrono::milliseconds(0));
    }
    TakeProgress(sensor, state);
    const qv::result<void> ended = sensor.stop_recording();
    TakeProgress(sensor, state);
    if (!ended && state.WriteError.empty()) state.WriteError = FailureText(ended.error());
    state.Lost = sensor.stats().packets_lost;
    sensor.close();
    PrintSummary(o, state, out, err);
    if (state.End == TEnd::WriteFailed || !state.WriteError.empty()) {
        PrintError(err, "cannot write " + o.File + ": " + state.WriteError);
        return kExitFailure;
    }
    if (state.End == TEnd::Vanished) {
        PrintError(err, "the sensor went away during the recording; " + std::to_string(state.Packets) +
                            " packets kept in " + o.File);
        return kExitFailure;
    }
    // A capture that got nothing, or whose stream stopped before its end, has not recorded what was asked.
    char why[160] = "";
    if (const TStream stream = StreamAtEnd(state, o.StallSeconds); stream == TStream::None)
        std::snprintf(why, sizeof why, "the sensor sent nothing in %.1f s", state.Seconds);
    else if (stream == TStream::Stopped)
        std::snprintf(why, sizeof why, "the sensor's stream stopped %.1f s into the recording of %.1f s",
                      DataSeconds(state), state.Seconds);
    if (why[0] != '\0') {
        PrintError(err, std::string(why) + "; " + std::to_string(state.Packets) + " packets kept in " + o.File);
        return kExitFailure;
    }
    return kExitSuccess;
}

}  // namespace

void AddRecordCommand(CLI::App& app, TCommandList& commands) {
    auto o = std::make_shared<TRecordOptions>();
    CLI::App* command = app.add_subcommand(
        "record", "Record a sensor's stream into FILE (replay it with qvtool decode FILE, or as a sensor with "
        "qvsim run --sensor play=FILE)");
    command->add_option("SENSOR", o->Sensor, "Device path, serial text, or name in the device directory")->required();
    command->add_option("FILE", o->File, "The file to write (replaced), - for standard output")->required();
    CLI::Option* seconds =
        command->add_option("-t,--seconds", o->Seconds, "Stop after this many seconds")
            ->check(FiniteIn(0.001, kMaxSeconds, false));
    CLI::Option* frames =
        command->add_option("-n,--frames", o->Frames, "Stop after this many packets (pictures and points)")
            ->check(CLI::Range(uint64_t{1}, kMaxFrames));
    seconds->excludes(frames);
    command->add_flag("--json", o->Json, "Print the closing summary as JSON on standard output");
    command->add_flag("--progress", o->Progress, "Show the progress line also when stderr is not a terminal");
    command->add_option("--stall-timeout", o->StallSeconds,
                        "Say on stderr when the sensor has sent nothing for this many seconds (default 2); a "
                        "recording whose stream was silent this long at its end ends with exit status 1")
        ->check(FiniteIn(kMinStallSeconds, kMaxStallSeconds, false));
    command->footer("Without --seconds or --frames the recording runs until Ctrl-C. The sensor is started for the "
                    "recording and stopped after it; its file is complete in every case. It ends with one line: pictures, "
                    "points, bytes, seconds and packets lost, and how long data came when it did not come to the end. "
                    "Exit status 1 when the sensor went away, sent nothing, or its stream stopped before the end (the "
                    "file keeps what came).");
    commands.push_back({command, [o](std::FILE* out, std::FILE* err) { return RunRecord(*o, out, err); }});
}

}  // namespace qv::tool
