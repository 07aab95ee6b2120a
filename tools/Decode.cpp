// SPDX-License-Identifier: Apache-2.0
#include "Decode.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

#include "JsonLines.h"
#include "app/Snapshot.h"
#include "qvsensor/core/DebugOutput.h"
#include "qvsensor/sensor/OrlixSerials.h"
#include "qvsensor/sensor/OrlixUsbQV.h"
#include "qvsensor/sensor/SensorNames.h"  // SerialHex

namespace qv::tool {
namespace {

constexpr size_t kFlushThreshold = size_t{1} << 16;

/// Collects output lines and writes them in large blocks; remembers whether a write failed.
class TOutput {
public:
    explicit TOutput(std::FILE* file) : fFile(file) {}
    std::string& Text() { return fText; }
    void MaybeFlush() {
        if (fText.size() >= kFlushThreshold) Flush();
    }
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

void PrintPacket(std::string& out, const TQVDataPacket_V1& p) {
    TJsonLine line(out);
    line.Str("event", "packet")
        .Int("bPacketId", p.bPacketId)
        .Int("dwPacketSize", p.dwPacketSize)
        .Int("wStartX", p.wStartX)
        .Int("wStartY", p.wStartY)
        .Int("wBitmapX", p.wBitmapX)
        .Int("wBitmapY", p.wBitmapY)
        .Int("wImageWidth", p.wImageWidth)
        .Int("wImageHeight", p.wImageHeight)
        .Int("wAverageBlack", p.wAverageBlack)
        .Num("X", p.X)
        .Num("Y", p.Y)
        .Num("Scale", p.Scale)
        .Int("wShutterWidth", p.wShutterWidth)
        .Int("wPacketIndex", p.wPacketIndex)
        .Int("dwTimer", p.dwTimer)
        .Int("wAxisX", p.wAxisX)
        .Int("wAxisY", p.wAxisY)
        .Int("wAxisZ", p.wAxisZ)
        .Int("dwAccValue", p.dwAccValue)
        .Int("wAnalogGain", p.wAnalogGain)
        .Int("bImageFound", p.bImageFound)
        .Int("bRowBin", p.bRowBin)
        .Int("dwShockPhase", p.dwShockPhase)
        .Int("dwShockValue", p.dwShockValue)
        .Int("wShockEdgeValue", p.wShockEdgeValue)
        .Int("wShockEdgeStart", p.wShockEdgeStart)
        .Int("dwShockPreSum", p.dwShockPreSum)
        .Int("bPiezoState", p.bPiezoState)
        .Num("fTemperature", p.fTemperature)
        .Int("dwExtraDataSize", p.dwExtraDataSize)
        .Int("bVref", p.bVref);
}

void PrintPoint(std::string& out, const TQueuedPoint_V1& q) {
    TJsonLine line(out);
    line.Str("event", "point")
        .Int("dwCounter", q.dwCounter)
        .Int("dwSampleCounter", q.dwSampleCounter)
        .Num("x", q.x[0])
        .Num("y", q.y[0])
        .Num("xmm", q.xmm)
        .Num("ymm", q.ymm)
        .Num("mic", q.mic)
        .Int("micidx", q.micidx)
        .Num("angle", q.angle)
        .Num("scale", q.scale)
        .Int("targetindex", q.targetindex)
        .Bool("valid", q.valid)
        .Num("VisibleDistance", q.VisibleDistance)
        .Bool("OffScale", q.OffScale)
        .Int("OffScaleBits", q.OffScaleBits);
}

void PrintImage(std::string& out, const TQVDataPacket_V1& p, const TBitmap& bitmap) {
    TJsonLine line(out);
    line.Str("event", "image")
        .Int("packet", p.bPacketId)
        .Int("width", bitmap.Width())
        .Int("height", bitmap.Height())
        .Int("extra", p.dwExtraDataSize);
    line.BeginString("pixels");
    for (int32_t row = 0; row < bitmap.Height(); ++row)
        AppendHex(out, bitmap.ScanLine(row), static_cast<size_t>(bitmap.Width()));
    line.EndString();
}

void PrintDebug(std::string& out, std::string_view text) { TJsonLine(out).Str("event", "debug").Str("text", text); }

/// The first line: who recorded (when the file tells) and the aiming the points are computed with.
void PrintRecording(std::string& out, const TRecordHeader* header, const TAimingChoice& choice, double scale) {
    TJsonLine line(out);
    line.Str("event", "recording").Int("formatVersion", header != nullptr ? header->FormatVersion : 0);
    if (header != nullptr) {
        TSerialNum serial;
        std::copy(header->Serial.begin(), header->Serial.end(), serial.begin());
        line.Str("serial", SerialNumToStr(serial))
            .Str("serialBytes", SerialHex(serial))
            .Int("firmware", header->FirmwareVersion)
            .Int("hardware", header->HardwareVersion)
            .Str("protocol", std::to_string(header->ProtocolMajor) + "." + std::to_string(header->ProtocolMinor))
            .Str("transport", header->Transport == TTransport::WinUsb ? "winusb" : "driver")
            .Int("modelCode", header->Model)
            .Int("startTime", static_cast<int64_t>(header->StartTimeMs));
    }
    const TRecordAiming& a = choice.Aiming;
    line.Num("centerX", a.CenterX)
        .Num("centerY", a.CenterY)
        .Str("centerSource", choice.CenterFrom)
        .Num("workingDistance", a.WorkingDistance)
        .Num("lensDistance", a.LensDistance)
        .Num("scale", scale)
        .Str("distanceSource", choice.DistanceFrom);
}

}  // namespace

void TStreamOptions::Add(CLI::App* command) {
    command->add_option("--protocol", fOptions.Protocol, "Protocol major version of the sensor")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    command
        ->add_option("--transport", fTransport,
                     "driver: FILE is the driver's read stream; winusb: FILE holds payloads, each behind its "
                     "32-bit little-endian length")
        ->check(CLI::IsMember({"driver", "winusb"}))
        ->capture_default_str();
    command->add_option("--read-size", fOptions.ReadSize,
                        "Bytes per read of the driver stream (by default the reads the recording kept, else 10240)")
        ->check(CLI::Range(1, static_cast<int32_t>(kMaxRecordRead)))
        ->capture_default_str();
}

TDecodeOptions TStreamOptions::Options(const CLI::App* command, const std::string& file) const {
    TDecodeOptions options = fOptions;
    options.File = file;
    options.Transport = fTransport == "winusb" ? TTransport::WinUsb : TTransport::Driver;
    options.ProtocolGiven = command->count("--protocol") > 0;
    options.TransportGiven = command->count("--transport") > 0;
    options.ReadSizeGiven = command->count("--read-size") > 0;
    return options;
}

bool TReplay::Open(const TDecodeOptions& options, std::string& error) {
    if (!fReader.Open(options.File)) {
        error = fReader.Error();
        return false;
    }
    fOptions = options;
    const TRecordHeader& header = fReader.Header();
    if (fReader.HasHeader()) {
        if (!options.ProtocolGiven) fOptions.Protocol = header.ProtocolMajor;
        if (!options.TransportGiven) fOptions.Transport = header.Transport;
    }
    fReader.Cut(fOptions.Transport, static_cast<uint32_t>(options.ReadSize), options.ReadSizeGiven);
    return true;
}

TAimingChoice TReplay::Prepare(TOrlixUsbQVSensor& sensor) const {
    sensor.AssumeProtocolVersion(fOptions.Protocol, !fOptions.ProtocolGiven && fReader.HasHeader()
                                                        ? fReader.Header().ProtocolMinor
                                                        : uint16_t{0});
    const TAimingChoice choice = ReplayAiming(Header(), fOptions.Aiming);
    PrepareReplaySensor(sensor, Header(), choice.Aiming);
    return choice;
}

std::string TReplay::AssumedNote(const TAimingChoice& choice) const {
    const std::string assumed =
        AssumedText({choice.Aiming.CenterX, choice.Aiming.CenterY, choice.Aiming.WorkingDistance, choice.Aiming.LensDistance},
                    choice.CenterFrom == "assumed", choice.DistanceFrom == "assumed");
    if (assumed.empty()) return {};
    const TRecordHeader* header = Header();
    const bool carried = header != nullptr && header->Aiming;
    const std::string why =
        carried ? "its sensor did not give its calibration when it was recorded"
        : header != nullptr ? "a recording of format version " + std::to_string(header->FormatVersion) +
                                  " does not carry the sensor's calibration"
                            : "a recording without a record header does not carry the sensor's calibration";
    return fOptions.File + ": " + why + ": " + assumed + " assumed (--center X,Y and --distance M set them)";
}

/// Driver reads go to the stream layer as the host received them, WinUSB payloads one by one.
bool TReplay::Feed(TOrlixUsbQVSensor& sensor, const std::function<void()>& afterRead, std::string& error) {
    const bool winUsb = fReader.Transport() == TTransport::WinUsb;
    for (;;) {
        switch (fReader.Next()) {
            case TRecordReader::TNext::End: return true;
            case TRecordReader::TNext::Error: error = fReader.Error(); return false;
            case TRecordReader::TNext::Read: break;
        }
        const std::span<const uint8_t> read = fReader.Read();
        fBytes += read.size();
        if (winUsb) {
            sensor.DoData(read.data(), static_cast<uint32_t>(read.size()));
        } else if (!read.empty()) {
            TDataBlock block(new uint8_t[read.size()]);
            std::memcpy(block.get(), read.data(), read.size());
            sensor.DataReceived(std::move(block), static_cast<int32_t>(read.size()));
        }
        if (afterRead) afterRead();
    }
}

std::string TReplay::NothingDecoded() const {
    const TRecordHeader& header = fReader.Header();
    return std::to_string(fBytes) +
           " bytes of stream gave no picture, point or packet: it is not a recording, or it needs "
           "another --transport or --protocol (" +
           (fReader.HasHeader() ? "its header says protocol " + std::to_string(header.ProtocolMajor) + ", " +
                                      (header.Transport == TTransport::WinUsb ? "winusb" : "driver")
                                : std::string("it has no record header")) +
           ")";
}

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

int TDecodeCommand::Run(std::FILE* out, std::FILE* err) const {
    TDecodeOptions options = fStream.Options(fCommand, fFile);
    if (!fCenter.empty()) {
        double x = 0, y = 0;
        if (!ParseCenterText(fCenter, x, y)) {
            PrintError(err, "--center takes the aiming centre in chip pixels as X,Y (e.g. 376,240), not '" + fCenter + "'");
            return kExitMisuse;
        }
        options.Aiming.CenterX = x;
        options.Aiming.CenterY = y;
    }
    if (fCommand->count("--distance") > 0) options.Aiming.Distance = fDistance * 1000;
    if (fCommand->count("--pictures") > 0) {
        if (fPictures.empty()) {
            PrintError(err, "--pictures takes the directory to write the pictures into");
            return kExitMisuse;
        }
        return DecodePictures(options, fPictures, out, err);
    }
    return Decode(options, out, err);
}

int Decode(const TDecodeOptions& options, std::FILE* out, std::FILE* err) {
    TReplay replay;
    std::string error;
    if (!replay.Open(options, error)) {
        PrintError(err, error);
        return kExitFailure;
    }

    TOutput output(out);
    const TOwned<TOrlixUsbQVSensor> sensor = TComponent::Make<TOrlixUsbQVSensor>(options.File);
    const TAimingChoice aiming = replay.Prepare(*sensor);
    // The recording's line comes before the first line of the stream, so a file with nothing in it
    // prints nothing.
    bool begun = false;
    const auto begin = [&] {
        if (!begun) PrintRecording(output.Text(), replay.Header(), aiming, sensor->PixelToMM(1));
        begun = true;
    };
    size_t events = 0;  // pictures, points and packets; debug lines are not events of the sensor
    size_t points = 0;
    sensor->OnPacket([&output, &events, &begin](TObject*, PQVDataPacket p) {
        begin();
        ++events;
        PrintPacket(output.Text(), *p);
    });
    sensor->OnNewPoint([&output, &events, &points, &begin](TObject*, PQueuedPoint q) {
        begin();
        ++events;
        ++points;
        PrintPoint(output.Text(), *q);
    });
    sensor->OnImage([&output, &events, &begin](TObject*, PQVDataPacket p, TBitmap* bitmap) {
        begin();
        ++events;
        PrintImage(output.Text(), *p, *bitmap);
    });
    const TDebugCapture capture([&output, &begin](std::string_view text) {
        begin();
        PrintDebug(output.Text(), text);
    });

    const bool complete = replay.Feed(*sensor, [&output] { output.MaybeFlush(); }, error);

    if (!output.Flush()) {
        PrintError(err, "cannot write the output");
        return kExitFailure;
    }
    // Millimetres were printed: say what they rest on where the recording did not tell.
    if (const std::string note = replay.AssumedNote(aiming); points > 0 && !note.empty())
        std::fprintf(err, "qvtool: note: %s\n", note.c_str());
    if (!complete) {
        PrintError(err, options.File + ": " + error);
        return kExitFailure;
    }
    if (events == 0 && replay.Bytes() > 0) {
        PrintError(err, options.File + ": " + replay.NothingDecoded());
        return kExitFailure;
    }
    return kExitSuccess;
}

}  // namespace qv::tool

namespace qv::tool {

int DecodePictures(const TDecodeOptions& options, const std::string& directory, std::FILE* out, std::FILE* err) {
    TReplay replay;
    std::string error;
    if (!replay.Open(options, error)) {
        PrintError(err, error);
        return kExitFailure;
    }
    std::error_code made;
    std::filesystem::create_directories(directory, made);
    if (made || !std::filesystem::is_directory(directory)) {
        PrintError(err, "cannot make the directory " + directory + ": " +
                            (made ? made.message() : std::string("a file of that name is in the way")));
        return kExitFailure;
    }

    size_t pictures = 0;
    std::string failed;  // the first file that could not be written; nothing is written after it
    bool complete = true;
    {
        const TOwned<TOrlixUsbQVSensor> sensor = TComponent::Make<TOrlixUsbQVSensor>(options.File);
        replay.Prepare(*sensor);
        sensor->OnImage([&](TObject*, PQVDataPacket, TBitmap* bitmap) {
            if (!failed.empty()) return;
            char name[48];
            std::snprintf(name, sizeof name, "picture-%06zu.png", pictures + 1);
            const std::string path = (std::filesystem::path(directory) / name).string();
            std::string why;
            if (!WritePicturePng(*bitmap, path, why)) {
                failed = why;
                return;
            }
            ++pictures;
            std::fprintf(out, "%s\n", path.c_str());
        });
        // A damaged stream's diagnostics are the JSON Lines' business; the pictures are what was decoded.
        const TDebugCapture quiet([](std::string_view) {});
        complete = replay.Feed(*sensor, {}, error);
    }
    if (std::fflush(out) != 0) {
        PrintError(err, "cannot write the output");
        return kExitFailure;
    }
    if (!failed.empty()) {
        PrintError(err, failed + (pictures > 0 ? " (after " + std::to_string(pictures) + " pictures)" : std::string{}));
        return kExitFailure;
    }
    if (!complete) {
        PrintError(err, options.File + ": " + error);
        return kExitFailure;
    }
    if (pictures == 0) {
        PrintError(err, options.File + ": " +
                            (replay.Bytes() == 0 ? std::string("the recording holds no stream: no picture to write")
                                                 : "no picture in " + std::to_string(replay.Bytes()) +
                                                       " bytes of stream (a recording of aiming points only, or "
                                                       "one that needs another --transport or --protocol)"));
        return kExitFailure;
    }
    return kExitSuccess;
}

}  // namespace qv::tool
