// SPDX-License-Identifier: Apache-2.0
#include "Decode.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

#include "Aiming.h"
#include "JsonLines.h"
#include "PicturePng.h"

namespace qv::tool {
namespace {

/// Reads handed to the library at a time: one hand-over to its thread for many small reads.
constexpr size_t kReadsPerChunk = 64;
// 65536 bytes: TOutput writes once its buffered lines reach this size.
constexpr size_t kFlushThreshold = size_t{1} << 16;

/// Collects output lines and writes them in large blocks; remembers whether a write failed.
class TOutput {
public:
    // Writes to the stream it is given without owning it, so the caller keeps that stream open
    // while this object is used.
    explicit TOutput(std::FILE* file) : fFile(file) {}
    std::string& Text() { return fText; }
    // This is called after each chunk, so the buffer may grow past the threshold by one chunk's
    // lines before it is written.
    void MaybeFlush() {
        if (fText.size() >= kFlushThreshold) Flush();
    }
    // The failure flag is sticky: after one failed write, every later Flush still answers false.
    // The text is cleared even when the write fails, so lost lines are dropped rather than written
    // again. The stream is flushed on every call.
    bool Flush() {
        if (!fText.empty() && std::fwrite(fText.data(), 1, fText.size(), fFile) != fText.size()) fFailed = true;
        fText.clear();
        if (std::fflush(fFile) != 0) fFailed = true;
        return !fFailed;
    }

private:
    std::FILE* fFile;
    std::string fText;
    bool fFailed = false;
};

// Writes one JSON line per packet, each field of the packet under its own key, in this fixed
// order.
void PrintPacket(std::string& out, const qv::raw_packet& p) {
    TJsonLine line(out);
    line.Str("event", "packet")
        .Int("bPacketId", p.packet_id)
        .Int("dwPacketSize", p.packet_size)
        .Int("wStartX", p.start_x)
        .Int("wStartY", p.start_y)
        .Int("wBitmapX", p.bitmap_x)
        .Int("wBitmapY", p.bitmap_y)
        .Int("wImageWidth", p.image_width)
        .Int("wImageHeight", p.image_height)
        .Int("wAverageBlack", p.average_black)
        .Num("X", p.x_px)
        .Num("Y", p.y_px)
        .Num("Scale", p.scale)
        .Int("wShutterWidth", p.shutter_width)
        .Int("wPacketIndex", p.packet_index)
        .Int("dwTimer", p.timer)
        .Int("wAxisX", p.axis_x)
        .Int("wAxisY", p.axis_y)
        .Int("wAxisZ", p.axis_z)
        .Int("dwAccValue", p.acc_value)
        .Int("wAnalogGain", p.analog_gain)
        .Int("bImageFound", p.image_found)
        .Int("bRowBin", p.row_bin)
        .Int("dwShockPhase", p.shock_phase)
        .Int("dwShockValue", p.shock_value)
        .Int("wShockEdgeValue", p.shock_edge_value)
        .Int("wShockEdgeStart", p.shock_edge_start)
        .Int("dwShockPreSum", p.shock_pre_sum)
        .Int("bPiezoState", p.piezo_state)
        .Num("fTemperature", p.temperature_c)
        .Int("dwExtraDataSize", p.extra_size)
        .Int("bVref", p.vref);
}

// Writes one JSON line per aiming point: pixel and millimetre positions, their counters and
// validity, in this fixed order.
void PrintPoint(std::string& out, const qv::raw_point& q) {
    TJsonLine line(out);
    line.Str("event", "point")
        .Int("dwCounter", q.counter)
        .Int("dwSampleCounter", q.sample_counter)
        .Num("x", q.x_px)
        .Num("y", q.y_px)
        .Num("xmm", q.x_mm)
        .Num("ymm", q.y_mm)
        .Num("mic", q.mic)
        .Int("micidx", q.mic_index)
        .Num("angle", q.angle_rad)
        .Num("scale", q.scale)
        .Int("targetindex", q.target_index)
        .Bool("valid", q.valid)
        .Num("VisibleDistance", q.visible_distance_mm)
        .Bool("OffScale", q.off_scale)
        .Int("OffScaleBits", q.off_scale_bits);
}

// The pixels become one hex string, row after row. Only the first width bytes of each row are
// taken, so padding up to stride is skipped. For example, width 3 and stride 4 take bytes 0..2,
// then 4..6, and so on.
void PrintImage(std::string& out, const qv::raw_packet& p, const qv::picture_view& picture) {
    TJsonLine line(out);
    line.Str("event", "image")
        .Int("packet", p.packet_id)
        .Int("width", picture.width)
        .Int("height", picture.height)
        .Int("extra", p.extra_size);
    line.BeginString("pixels");
    for (size_t row = 0; row < picture.height; ++row)
        AppendHex(out, picture.bytes.data() + row * picture.stride, picture.width);
    line.EndString();
}

// Library diagnostics go out as their own "debug" lines, so they stay in the stream's order among
// the events.
void PrintDebug(std::string& out, std::string_view text) { TJsonLine(out).Str("event", "debug").Str("text", text); }

// An out-of-range origin reads as "assumed", the same as assumed itself.
const char* OriginText(qv::aiming_origin origin) {
    switch (origin) {
        case qv::aiming_origin::recording: return "recording";
        case qv::aiming_origin::options: return "options";
        case qv::aiming_origin::assumed: break;
    }
    return "assumed";
}

/// The first line: who recorded (when the file tells) and the aiming the points are computed with.
void PrintRecording(std::string& out, const qv::raw_recording_info& info) {
    TJsonLine line(out);
    line.Str("event", "recording").Int("formatVersion", info.format_version);
    const qv::recording_info& r = info.recording;
    // Who recorded is written only when the file has a record header; the aiming fields below are
    // always written. Any transport other than winusb is shown as "driver".
    if (r.has_header) {
        line.Str("serial", r.serial)
            .Str("serialBytes", qv::serial_hex(r.serial_bytes))
            .Int("firmware", r.firmware)
            .Int("hardware", r.hardware)
            .Str("protocol", std::to_string(r.protocol_major) + "." + std::to_string(r.protocol_minor))
            .Str("transport", r.transport == qv::transport::winusb ? "winusb" : "driver")
            .Int("modelCode", r.model_code)
            .Int("startTime", static_cast<int64_t>(info.start_time_ms));
    }
    const qv::recording_aiming& a = info.aiming;
    line.Num("centerX", a.centre_x_px)
        .Num("centerY", a.centre_y_px)
        .Str("centerSource", OriginText(a.centre_from))
        .Num("workingDistance", a.working_distance_mm)
        .Num("lensDistance", a.lens_distance_mm)
        .Num("scale", a.mm_per_pixel)
        .Str("distanceSource", OriginText(a.distance_from));
}

/// The text of a failure of the library: what failed, without the code's sentence when it says more.
std::string FailureText(const qv::error& failure) { return failure.detail.empty() ? failure.message() : failure.detail; }

}  // namespace

// The read size is bounded by the library's largest recording read. capture_default_str makes the
// help show each option's default value.
void TStreamOptions::Add(CLI::App* command) {
    command->add_option("--protocol", fProtocol, "Protocol major version of the sensor")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    command
        ->add_option("--transport", fTransport,
                     "driver: FILE is the driver's read stream; winusb: FILE holds payloads, each behind its "
                     "32-bit little-endian length")
        ->check(CLI::IsMember({"driver", "winusb"}))
        ->capture_default_str();
    command->add_option("--read-size", fReadSize,
                        "Bytes per read of the driver stream (by default the reads the recording kept, else 10240)")
        ->check(CLI::Range(1, static_cast<int32_t>(qv::max_recording_read)))
        ->capture_default_str();
}

// Only options actually given on the command line are copied; count() tells a given option from
// its default. An untouched field keeps the value TDecodeOptions starts with. --transport can only
// be "driver" or "winusb", since Add checks it.
TDecodeOptions TStreamOptions::Options(const CLI::App* command, const std::string& file) const {
    TDecodeOptions options;
    options.File = file;
    if (command->count("--protocol") > 0) options.Recording.protocol_major = fProtocol;
    if (command->count("--transport") > 0)
        options.Recording.transport = fTransport == "winusb" ? qv::transport::winusb : qv::transport::driver;
    if (command->count("--read-size") > 0) options.Recording.read_size = static_cast<uint32_t>(fReadSize);
    return options;
}

// The order is: context, then reader, then the reader's info. Each failure prints its reason and
// answers false. The file name is kept because AssumedNote's message names it.
bool TRawRecording::Open(const TDecodeOptions& options, std::FILE* err) {
    fFile = options.File;
    if (CreateContext(fContext, err) != kExitSuccess) return false;
    qv::result<qv::raw_recording_reader> opened = fContext->open_raw_recording(options.File, options.Recording);
    if (!opened) {
        PrintError(err, FailureText(opened.error()));
        return false;
    }
    fReader = std::move(*opened);
    qv::result<qv::raw_recording_info> info = fReader.info();
    if (!info) {
        PrintError(err, FailureText(info.error()));
        return false;
    }
    fInfo = std::move(*info);
    return true;
}

// Hands over every event chunk by chunk until the reader's next call fails. End of stream answers
// "", meaning success; any other failure answers its text. Events handed over before a failure
// have already gone to take. The byte count grows as each chunk arrives, and afterChunk runs after
// each chunk's events.
std::string TRawRecording::ReadAll(const std::function<void(const qv::raw_event&)>& take,
                                   const std::function<void()>& afterChunk) {
    for (;;) {
        qv::result<qv::raw_chunk> chunk = fReader.next(kReadsPerChunk);
        if (!chunk) return chunk.error().code == qv::errc::end_of_stream ? std::string() : FailureText(chunk.error());
        fBytes += chunk->bytes;
        for (const qv::raw_event& e : chunk->events) take(e);
        if (afterChunk) afterChunk();
    }
}

// Empty when AssumedText finds nothing to say. The reason depends on the recording. One that
// carries aiming but still assumed values means the sensor gave no calibration. A recording with a
// header names its format version. One without a header says it has none.
std::string TRawRecording::AssumedNote() const {
    const qv::recording_aiming& a = fInfo.aiming;
    const std::string assumed =
        AssumedText({a.centre_x_px, a.centre_y_px, a.working_distance_mm, a.lens_distance_mm},
                    a.centre_from == qv::aiming_origin::assumed, a.distance_from == qv::aiming_origin::assumed);
    if (assumed.empty()) return {};
    const bool header = fInfo.recording.has_header;
    const std::string why =
        fInfo.carries_aiming ? "its sensor did not give its calibration when it was recorded"
        : header ? "a recording of format version " + std::to_string(fInfo.format_version) +
                       " does not carry the sensor's calibration"
                 : "a recording without a record header does not carry the sensor's calibration";
    return fFile + ": " + why + ": " + assumed + " assumed (--center X,Y and --distance M set them)";
}

// The hint names what the header says, so the user can see which --transport or --protocol the
// decoder used.
std::string TRawRecording::NothingDecoded() const {
    const qv::recording_info& r = fInfo.recording;
    return std::to_string(fBytes) +
           " bytes of stream gave no picture, point or packet: it is not a recording, or it needs "
           "another --transport or --protocol (" +
           (r.has_header ? "its header says protocol " + std::to_string(r.protocol_major) + ", " +
                               (r.transport == qv::transport::winusb ? "winusb" : "driver")
                         : std::string("it has no record header")) +
           ")";
}

// Sets up the subcommand and its options; CLI11 fills the fields while it parses.
TDecodeCommand::TDecodeCommand(CLI::App& app) {
    fCommand = app.add_subcommand("decode", "Decode a recorded sensor stream into JSON Lines events");
    fStream.Add(fCommand);
    fCommand->add_option("FILE", fFile,
                         "The recorded stream, - for standard input; a record header (qvtool record) gives the protocol and transport, "
                         "which the options override")
        ->required();
    fCommand->add_option("--center", fCenter,
                         "The aiming centre on the image chip, pixels, as X,Y (by default the recording's: the sensor's "
                         "optical centre)");
    fCommand->add_option("--distance", fDistance,
                         "Distance to the target, metres (by default the recording's: the sensor's calibrated distance)")
        ->check(FiniteIn(0, 1e6, true));
    fCommand->add_option("--pictures", fPictures,
                         "Instead of the JSON Lines, write every picture as a PNG file into DIR (made when missing): "
                         "picture-000001.png, picture-000002.png... in the stream's order, never over an existing "
                         "file; the files written are printed")
        ->type_name("DIR");
    fCommand->footer("The points' millimetres are computed with the aiming centre and distance the recording carries "
                     "(the sensor's own calibration); where it carries none, the library's built-in values are used "
                     "and a note on standard error says so. The first line, \"event\": \"recording\", tells which.");
}

bool TDecodeCommand::Chosen() const { return fCommand->parsed(); }

// --center must parse as X,Y, or the exit status is 2. --distance is in metres and is stored in
// millimetres: 10 becomes 10000. Its check excludes 0. --pictures given with an empty directory is
// misuse; count() separates that case from the option being left out.
int TDecodeCommand::Run(std::FILE* out, std::FILE* err) const {
    TDecodeOptions options = fStream.Options(fCommand, fFile);
    if (!fCenter.empty()) {
        double x = 0, y = 0;
        if (!ParseCenterText(fCenter, x, y)) {
            PrintError(err, "--center takes the aiming centre in chip pixels as X,Y (e.g. 376,240), not '" + fCenter + "'");
            return kExitMisuse;
        }
        options.Recording.centre_x_px = x;
        options.Recording.centre_y_px = y;
    }
    if (fCommand->count("--distance") > 0) options.Recording.working_distance_mm = fDistance * 1000;
    if (fCommand->count("--pictures") > 0) {
        if (fPictures.empty()) {
            PrintError(err, "--pictures takes the directory to write the pictures into");
            return kExitMisuse;
        }
        return DecodePictures(options, fPictures, out, err);
    }
    return Decode(options, out, err);
}

// Streams JSON Lines through TOutput. The output is flushed before any message, so everything
// decoded is on out before an error about the stream. A failed write is reported first and ends
// the command. An empty file prints nothing and succeeds; bytes that gave no event fail.
int Decode(const TDecodeOptions& options, std::FILE* out, std::FILE* err) {
    TRawRecording recording;
    if (!recording.Open(options, err)) return kExitFailure;

    TOutput output(out);
    // The recording's line comes before the first line of the stream, so a file with nothing in it
    // prints nothing.
    bool begun = false;
    size_t events = 0;  // pictures, points and packets; debug lines are not events of the sensor
    // Only points carry millimetres, so only they call for the note about assumed aiming.
    size_t points = 0;
    const std::string failure = recording.ReadAll(
        [&](const qv::raw_event& e) {
            // The recording line is written only when the first event arrives, which is why a file
            // with no events prints nothing.
            if (!begun) PrintRecording(output.Text(), recording.Info());
            begun = true;
            switch (e.kind) {
                case qv::raw_event_kind::packet: PrintPacket(output.Text(), e.packet); break;
                case qv::raw_event_kind::point:
                    PrintPoint(output.Text(), e.point);
                    ++points;
                    break;
                case qv::raw_event_kind::picture: PrintImage(output.Text(), e.packet, e.picture); break;
                // Diagnostics return here, so they never count as events.
                case qv::raw_event_kind::diagnostic: PrintDebug(output.Text(), e.text); return;
            }
            ++events;
        },
        [&output] { output.MaybeFlush(); });

    if (!output.Flush()) {
        PrintError(err, "cannot write the output");
        return kExitFailure;
    }
    // Millimetres were printed: say what they rest on where the recording did not tell.
    if (const std::string note = recording.AssumedNote(); points > 0 && !note.empty())
        std::fprintf(err, "qvtool: note: %s\n", note.c_str());
    if (!failure.empty()) {
        PrintError(err, options.File + ": " + failure);
        return kExitFailure;
    }
    // Zero bytes is not an error here: an empty recording simply yields no lines.
    if (events == 0 && recording.Bytes() > 0) {
        PrintError(err, options.File + ": " + recording.NothingDecoded());
        return kExitFailure;
    }
    return kExitSuccess;
}

// Opens the recording before making the directory, so a bad file creates nothing. is_directory
// catches a file already standing at that path, which create_directories leaves without an error
// code. After the first failed write, later pictures are skipped, but the stream is still read to
// its end.
int DecodePictures(const TDecodeOptions& options, const std::string& directory, std::FILE* out, std::FILE* err) {
    TRawRecording recording;
    if (!recording.Open(options, err)) return kExitFailure;
    std::error_code made;
    std::filesystem::create_directories(directory, made);
    if (made || !std::filesystem::is_directory(directory)) {
        PrintError(err, "cannot make the directory " + directory + ": " +
                            (made ? made.message() : std::string("a file of that name is in the way")));
        return kExitFailure;
    }

    size_t pictures = 0;
    std::string failed;  // the first file that could not be written; nothing is written after it
    // A damaged stream's diagnostics are the JSON Lines' business; the pictures are what was decoded.
    const std::string failure = recording.ReadAll([&](const qv::raw_event& e) {
        if (e.kind != qv::raw_event_kind::picture || !failed.empty()) return;
        char name[48];
        // Numbers follow the pictures written so far. For example, the first picture gets
        // picture-000001.png; past 999999 the number simply grows wider, and the 48-byte buffer
        // still holds it.
        std::snprintf(name, sizeof name, "picture-%06zu.png", pictures + 1);
        const std::string path = (std::filesystem::path(directory) / name).string();
        std::string why;
        if (!WritePicturePng(e.picture, path, why)) {
            failed = why;
            return;
        }
        ++pictures;
        // Paths are written straight to out as each picture is saved, not buffered like the JSON
        // Lines.
        std::fprintf(out, "%s\n", path.c_str());
    });
    // A failed out is reported first; it hides any later failure of a picture or of the stream.
    if (std::fflush(out) != 0) {
        PrintError(err, "cannot write the output");
        return kExitFailure;
    }
    if (!failed.empty()) {
        PrintError(err, failed + (pictures > 0 ? " (after " + std::to_string(pictures) + " pictures)" : std::string{}));
        return kExitFailure;
    }
    if (!failure.empty()) {
        PrintError(err, options.File + ": " + failure);
        return kExitFailure;
    }
    // Unlike Decode, no pictures at all is a failure. The message tells an empty stream apart from
    // a stream that held none.
    if (pictures == 0) {
        PrintError(err, options.File + ": " +
                            (recording.Bytes() == 0 ? std::string("the recording holds no stream: no picture to write")
                                                    : "no picture in " + std::to_string(recording.Bytes()) +
                                                          " bytes of stream (a recording of aiming points only, or "
                                                          "one that needs another --transport or --protocol)"));
        return kExitFailure;
    }
    return kExitSuccess;
}

}  // namespace qv::tool
