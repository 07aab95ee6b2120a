// SPDX-License-Identifier: Apache-2.0
// qvtool record: captures a sensor's stream into a file that `qvtool decode` and `qvsim` play back.
//
// The file gets the record header first (who recorded, which protocol and transport), then every read
// of the transport as it came, each behind its length (a driver read, or one WinUSB payload), so that a
// replay hands the stream layer exactly the reads the host received. The recording ends after --seconds, after --frames packets, on Ctrl-C (SIGINT)
// or SIGTERM, or when the sensor goes away; in every case the file is closed whole.
#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>

#include "Aiming.h"
#include "CaptureSignals.h"
#include "Commands.h"
#include "RecordFormat.h"
#include "qvsensor/platform/Errors.h"
#include "qvsensor/platform/MessageLoop.h"

namespace qv::tool {
namespace {

constexpr uint32_t kProgressIntervalMs = 250;
constexpr uint32_t kPresenceIntervalMs = 100;
/// The longest --seconds: its milliseconds must fit the loop's 32-bit timer interval.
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

/// Owns the output file; closes it on every path.
class TRecordFile {
public:
    explicit TRecordFile(std::FILE* file) : fFile(file) {}
    ~TRecordFile() { Close(); }
    TRecordFile(const TRecordFile&) = delete;
    TRecordFile& operator=(const TRecordFile&) = delete;

    void Write(const uint8_t* data, size_t size) {
        if (fFailed || fFile == nullptr) return;
        if (std::fwrite(data, 1, size, fFile) != size) {
            fFailed = true;
            fErrno = errno;
        }
        fBytes += size;
    }
    bool Close() {
        if (fFile != nullptr) {
            if (std::fclose(fFile) != 0 && !fFailed) {
                fFailed = true;
                fErrno = errno;
            }
            fFile = nullptr;
        }
        return !fFailed;
    }
    bool Failed() const { return fFailed; }
    int Errno() const { return fErrno; }
    uint64_t Bytes() const { return fBytes; }

private:
    std::FILE* fFile;
    bool fFailed = false;
    int fErrno = 0;
    uint64_t fBytes = 0;
};

enum class TEnd { Running, Done, Interrupted, Vanished, WriteFailed };

/// What the sensor's handlers write into. It outlives the sensor: closing the sensor may still hand
/// over a read the readers had in flight, and that read goes into the file too.
struct TRecordingState {
    std::unique_ptr<TRecordFile> File;
    TEnd End = TEnd::Running;
    uint64_t Packets = 0;
    uint64_t Pictures = 0;
    uint64_t Points = 0;
    uint64_t Lost = 0;        ///< packets whose index the sensor skipped
    int32_t LastIndex = -1;   ///< index of the last packet, -1 before the first
    double Seconds = 0;
    uint64_t FrameLimit = 0;  ///< 0: none
    /// When the capture began and when a read last brought data; the two are equal until data comes.
    std::chrono::steady_clock::time_point Started{};
    std::chrono::steady_clock::time_point LastData{};
    bool AnyData = false;
    bool StallTold = false;   ///< the current silence has been reported on stderr
    std::string AimingAssumed;  ///< what of the centre and distance the sensor did not give; empty: none
};

/// Seconds from the start of the capture to the last read that brought data (0 when none came).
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

/// Packets the sensor numbered but that never came: the gap between consecutive 16-bit packet indexes.
/// A jump backwards of more than half the range is the sensor's counter starting again, not a loss.
void CountLost(TRecordingState& state, uint16_t index) {
    if (state.LastIndex >= 0) {
        const uint16_t step = static_cast<uint16_t>(index - static_cast<uint16_t>(state.LastIndex));
        if (step > 1 && step < 0x8000) state.Lost += step - 1u;
    }
    state.LastIndex = index;
}

uint64_t NowUnixMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

TRecordHeader HeaderOf(const TToolSensor& s, const TRecordAiming& aiming) {
    TRecordHeader h = SensorRecordHeader(s, s.IsWinUsb(), aiming);
    h.StartTimeMs = NowUnixMs();
    return h;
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

/// Hands every raw read to the file, behind its length, and counts packets and pictures.
void HookSensor(TToolSensor& sensor, TRecordingState& state) {
    sensor.OnRawRead([&state](const uint8_t* data, uint32_t size) {
        if (size > 0) {
            state.LastData = std::chrono::steady_clock::now();
            state.AnyData = true;
        }
        const auto length = EncodeReadRecordHeader(size);
        state.File->Write(length.data(), length.size());
        state.File->Write(data, size);
        if (state.File->Failed() && state.End == TEnd::Running) state.End = TEnd::WriteFailed;
    });
    sensor.OnPacket([&state](TObject*, PQVDataPacket packet) {
        ++state.Packets;
        if (packet != nullptr) CountLost(state, packet->wPacketIndex);
        if (state.FrameLimit > 0 && state.Packets >= state.FrameLimit && state.End == TEnd::Running)
            state.End = TEnd::Done;
    });
    sensor.OnImage([&state](TObject*, PQVDataPacket, TBitmap*) { ++state.Pictures; });
    sensor.OnNewPoint([&state](TObject*, PQueuedPoint) { ++state.Points; });
}

/// Runs the main thread's loop until the recording ends; the sensor's readers deliver meanwhile.
void Capture(const TRecordOptions& o, TToolSensor& sensor, TRecordingState& state, TProgress& progress,
             const TCaptureSignals& signals, std::FILE* err) {
    TMessageLoop& loop = TMessageLoop::Current();
    const auto started = state.Started;
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    std::vector<TLoopHandle> timers;
    timers.push_back(loop.StartTimer(kProgressIntervalMs, true,
                                     [&] { progress.Show(elapsed(), state, state.File->Bytes()); }));
    timers.push_back(loop.StartTimer(kPresenceIntervalMs, true, [&] {
        if (state.End == TEnd::Running && !DevicePresent(sensor.DevicePath())) state.End = TEnd::Vanished;
        // A silence is told once when it reaches the stall time-out, and its end once data comes again.
        const auto since = state.AnyData ? state.LastData : state.Started;
        const double silent = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
        if (state.End != TEnd::Running) return;
        if (silent >= o.StallSeconds && !state.StallTold) {
            state.StallTold = true;
            char line[160];
            std::snprintf(line, sizeof line, "%s has sent nothing for %.1f s%s", sensor.DevicePath().c_str(), silent,
                          state.AnyData ? "" : " since the recording began");
            progress.Interrupt();
            PrintWarning(err, line);
        } else if (silent < o.StallSeconds && state.StallTold) {
            state.StallTold = false;
            progress.Interrupt();
            PrintWarning(err, sensor.DevicePath() + " sends again");
        }
    }));
    if (o.Seconds > 0)
        timers.push_back(loop.StartTimer(static_cast<uint32_t>(o.Seconds * 1000.0 + 0.5), false, [&] {
            if (state.End == TEnd::Running) state.End = TEnd::Done;
        }));
    TLoopHandle watch = 0;
    if (signals.Fd() >= 0)
        watch = loop.WatchFd(signals.Fd(), EPOLLIN, [&](uint32_t) {
            char drain[16];
            while (::read(signals.Fd(), drain, sizeof drain) > 0) {
            }
            if (state.End == TEnd::Running) state.End = TEnd::Interrupted;
        });
    loop.RunUntil([&] { return state.End != TEnd::Running; });
    for (const TLoopHandle timer : timers) loop.KillTimer(timer);
    if (watch != 0) loop.UnwatchFd(watch);
    state.Seconds = elapsed();
    progress.Show(state.Seconds, state, state.File->Bytes());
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
        j["bytes"] = state.File ? state.File->Bytes() : 0;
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
                  static_cast<unsigned long long>(state.File ? state.File->Bytes() : 0), state.Seconds,
                  static_cast<unsigned long long>(state.Lost), data,
                  state.End == TEnd::Interrupted ? " (ended by Ctrl-C)"
                  : state.End == TEnd::Vanished  ? " (the sensor went away)"
                                                 : "");
    std::fputs(line, err);
    std::fflush(err);
}

int RunRecord(const TRecordOptions& o, std::FILE* out, std::FILE* err) {
    if (o.Json && o.File == "-") {
        PrintError(err, "--json prints the summary on standard output, which FILE - already takes");
        return kExitMisuse;
    }
    TRecordingState state;  // before the sensor: it outlives the sensor's last delivery
    state.FrameLimit = o.Frames;
    TOwned<TToolSensor> sensor;
    TOpenOptions open;
    open.NoReader = false;
    if (const int status = OpenSensor({o.Sensor}, open, sensor, err); status != kExitSuccess) return status;

    TCaptureSignals signals;  // Ctrl-C during the capture ends the recording with a whole file
    std::FILE* raw = o.File == "-" ? stdout : std::fopen(o.File.c_str(), "wb");
    if (raw == nullptr) {
        PrintError(err, "cannot create " + o.File + ": " + std::strerror(errno));
        return kExitFailure;
    }
    state.File = std::make_unique<TRecordFile>(raw);
    // The points are computed, and the recording replayed, with the sensor's own centre and distance.
    const TRecordAiming aiming = SensorAiming(*sensor);
    ApplyAiming(*sensor, aiming);
    state.AimingAssumed = AssumedText(aiming, aiming.CenterSource == TRecordSource::Assumed,
                                      aiming.DistanceSource == TRecordSource::Assumed);
    if (!state.AimingAssumed.empty())
        std::fprintf(err, "qvtool: note: the sensor did not give its calibration: %s assumed, and noted so in the recording\n",
                     state.AimingAssumed.c_str());
    const std::vector<uint8_t> header = EncodeRecordHeader(HeaderOf(*sensor, aiming));
    state.File->Write(header.data(), header.size());
    if (state.File->Failed()) {
        PrintError(err, "cannot write " + o.File + ": " + std::strerror(state.File->Errno()));
        return kExitFailure;
    }
    HookSensor(*sensor, state);

    TProgress progress(err, o.Progress || ::isatty(::fileno(err)) == 1);
    // The clock of the capture runs from before the start, so no read it takes can come before it.
    state.Started = state.LastData = std::chrono::steady_clock::now();
    sensor->ClearLastError();
    if (!sensor->Start()) return RequestFailed(*sensor, err, "Start (request 0x80)");
    signals.Capturing(true);
    Capture(o, *sensor, state, progress, signals, err);
    signals.Capturing(false);  // a stalled Stop gives way to the next signal
    progress.Finish();
    if (state.End != TEnd::Vanished) {
        sensor->ClearLastError();
        if (!sensor->Stop() && sensor->LastError() != ERROR_OPERATION_ABORTED && DevicePresent(sensor->DevicePath()))
            PrintError(err, "Stop (request 0x81) failed: " + RefusalReason(*sensor) + "; the recording is complete");
    }
    sensor.reset();  // the readers stop; a read they were handing over still goes into the file
    const bool closed = state.File->Close();
    PrintSummary(o, state, out, err);
    if (state.End == TEnd::WriteFailed || !closed) {
        PrintError(err, "cannot write " + o.File + ": " + std::strerror(state.File->Errno()));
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
