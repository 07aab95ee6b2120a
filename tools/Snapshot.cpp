// SPDX-License-Identifier: Apache-2.0
// qvtool snapshot: saves the next pictures of a sensor as PNG files, at the sensor's own picture size,
// never over an existing file (the preview's pictures are saved the same way).
//
// Only a sensor in a picture mode sends pictures. The sensor cannot report its mode, so the stream
// tells: pictures that come are taken as they are; a sensor that sends only aiming points is in main
// mode, and is put in adjust mode for the pictures and back in main mode after them.
#include <CLI/CLI.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <utility>

#include "CaptureSignals.h"
#include "Commands.h"
#include "LiveCapture.h"
#include "LiveSensor.h"
#include "PicturePng.h"

namespace qv::tool {
namespace {

constexpr uint32_t kMaxCount = 10000;
/// Packets without a picture after which the sensor is taken to be in main mode.
constexpr uint64_t kPacketsWithoutPicture = 3;
/// How long the sensor may send nothing (before the mode is known) or no picture (after) before the
/// command gives up.
constexpr uint32_t kQuietMs = 3000;
/// The values of the mode setting.
constexpr uint32_t kAdjustMode = 1;
constexpr uint32_t kMainMode = 2;

struct TSnapshotOptions {
    std::string Sensor;
    std::string File;
    uint32_t Count = 1;
};

/// The files of the pictures: FILE itself for one, FILE-1.png, FILE-2.png... for several.
std::vector<std::string> FileNames(const std::string& file, uint32_t count) {
    if (count == 1) return {file};
    const std::string stem = file.substr(0, file.size() - 4);
    std::vector<std::string> names;
    for (uint32_t i = 1; i <= count; ++i) names.push_back(stem + "-" + std::to_string(i) + file.substr(file.size() - 4));
    return names;
}

bool EndsInPng(const std::string& file) {
    if (file.size() <= 4) return false;
    std::string tail = file.substr(file.size() - 4);
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".png";
}

/// What the sensor's handlers write into; it outlives the sensor.
struct TSnapshotState {
    std::vector<std::string> Files;
    TLiveEnd End = TLiveEnd::Running;
    bool Probing = true;       ///< the mode is not known yet
    bool MainMode = false;     ///< the sensor sent only points: it is in main mode
    uint64_t Packets = 0;      ///< packets since the start, while probing
    bool Heard = false;        ///< a packet (probing) or a picture (taking) since the last quiet check
    size_t Written = 0;
    std::string Error;
};

/// Takes a frame: a picture is written at once (it is lent for the call), other frames tell the mode.
void Take(TSnapshotState& s, const qv::frame& f) {
    if (s.End != TLiveEnd::Running) return;
    if (!f.picture) {
        if (!s.Probing) return;
        s.Heard = true;
        if (++s.Packets >= kPacketsWithoutPicture) {
            s.MainMode = true;
            s.End = TLiveEnd::Done;
        }
        return;
    }
    if (s.Written >= s.Files.size()) return;
    s.Probing = false;
    s.Heard = true;
    if (!WritePicturePng(*f.picture, s.Files[s.Written], s.Error)) {
        s.End = TLiveEnd::Failed;
        return;
    }
    if (++s.Written == s.Files.size()) s.End = TLiveEnd::Done;
}

/// Runs the stream until the pictures are written or it cannot go on; reports why not.
bool Take(qv::context& context, const qv::sensor& sensor, TSnapshotState& state, const TCaptureSignals& signals) {
    TLiveLimits limits;
    limits.QuietMs = kQuietMs;
    state.End = TLiveEnd::Running;
    RunLive(context, sensor, signals, limits, state.End, [&state] { return std::exchange(state.Heard, false); });
    return state.End == TLiveEnd::Done;
}

/// Says what failed (nothing for a wait a signal cut short: the program reports the signal); answers 1.
int Failed(std::FILE* err, const std::string& what, const qv::error& e) {
    if (!Cancelled(e)) PrintError(err, what.empty() ? FailureText(e) : what + " failed: " + FailureText(e));
    return kExitFailure;
}

int RunSnapshot(const TSnapshotOptions& o, std::FILE* out, std::FILE* err) {
    if (!EndsInPng(o.File)) {
        PrintError(err, "-o takes the name of a PNG file, ending in .png: " + o.File);
        return kExitMisuse;
    }
    TSnapshotState state;  // before the sensor: it outlives the sensor's last delivery
    state.Files = FileNames(o.File, o.Count);
    // Checked before anything is sent; the files are created exclusively all the same.
    for (const std::string& file : state.Files) {
        struct stat st {};
        if (::lstat(file.c_str(), &st) == 0) {
            PrintError(err, file + " exists: snapshot never overwrites a file");
            return kExitFailure;
        }
    }
    std::optional<qv::context> context = MakeLiveContext(err);
    if (!context) return kExitFailure;
    qv::sensor sensor;
    if (const int status = OpenLiveSensor(*context, o.Sensor, sensor, err); status != kExitSuccess) return status;

    TCaptureSignals signals;
    sensor.set_queue_capacity(0);  // the pictures are written from the callback: no copy for a queue
    sensor.on_frame([&state](const qv::frame& f) { Take(state, f); });
    if (const qv::result<void> started = sensor.start(); !started) return Failed(err, "", started.error());
    signals.Capturing(true);
    bool taken = Take(*context, sensor, state, signals);
    bool switched = false;
    if (taken && state.MainMode) {
        // Only points come: adjust mode for the pictures, as the preview sets it.
        signals.Capturing(false);
        qv::result<void> done = sensor.stop();
        if (done) done = sensor.set("mode", kAdjustMode);
        if (done) done = sensor.start();
        if (!done) {
            const int status = Failed(err, "switching to adjust mode for the pictures", done.error());
            sensor.stop();
            return status;
        }
        switched = true;
        state.Probing = false;
        signals.Capturing(true);
        taken = Take(*context, sensor, state, signals);
    }
    signals.Capturing(false);
    int status = kExitSuccess;
    if (state.End != TLiveEnd::Vanished) {
        if (const qv::result<void> stopped = sensor.stop(); !stopped && stopped.error().code != qv::errc::removed)
            status = Failed(err, "", stopped.error());
        if (switched) {
            // Main mode again, at the aiming centre, as `qvtool set SENSOR mode main` sets it (the sensor
            // cannot report the window position it had).
            if (const qv::result<void> back = sensor.set("mode", kMainMode); !back)
                status = Failed(err, "going back to main mode after the pictures", back.error());
        }
    }
    sensor.close();
    for (size_t i = 0; i < state.Written; ++i) std::fprintf(out, "%s\n", state.Files[i].c_str());
    std::fflush(out);
    switch (state.End) {
        case TLiveEnd::Done: break;
        case TLiveEnd::Failed: PrintError(err, state.Error); return kExitFailure;
        case TLiveEnd::Vanished:
            PrintError(err, "the sensor went away after " + std::to_string(state.Written) + " of " +
                                std::to_string(state.Files.size()) + " pictures");
            return kExitFailure;
        case TLiveEnd::Silent:
            PrintError(err, std::string(state.Probing ? "the sensor sent nothing" : "no picture came") + " for " +
                                std::to_string(kQuietMs / 1000) + " s; " + std::to_string(state.Written) + " of " +
                                std::to_string(state.Files.size()) + " pictures written");
            return kExitFailure;
        case TLiveEnd::Interrupted:
            PrintError(err, "interrupted after " + std::to_string(state.Written) + " of " +
                                std::to_string(state.Files.size()) + " pictures");
            return kExitFailure;
        case TLiveEnd::Running: return kExitFailure;
    }
    return taken ? status : kExitFailure;
}

}  // namespace

void AddSnapshotCommand(CLI::App& app, TCommandList& commands) {
    auto o = std::make_shared<TSnapshotOptions>();
    CLI::App* command = app.add_subcommand("snapshot", "Save the sensor's next pictures as PNG files");
    command->add_option("SENSOR", o->Sensor, "Device path, serial text, or name in the device directory")->required();
    command->add_option("-o,--output", o->File, "The PNG file to write (never replaced); FILE-1.png, FILE-2.png... "
                                                 "with --count")
        ->required();
    command->add_option("-n,--count", o->Count, "How many pictures to save")->check(CLI::Range(1u, kMaxCount));
    command->footer(
        "The pictures are saved at the sensor's picture size, grey as the sensor sees them, with the exclusive file "
        "creation of the preview: a file that exists is never replaced, and the command then fails before anything "
        "is sent. A sensor in main mode (aiming points only) is put in adjust mode for the pictures and back in "
        "main mode after them, at the aiming centre. The sensor is started for the pictures and stopped after them. "
        "The names of the files written go to standard output.\n"
        "Exit status: 0 done, 1 failed (a file exists or cannot be written, no picture came, the sensor went away, "
        "no such sensor), 2 usage (a bad option or value).");
    commands.push_back({command, [o](std::FILE* out, std::FILE* err) { return RunSnapshot(*o, out, err); }});
}

}  // namespace qv::tool
