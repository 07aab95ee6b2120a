#include "Decode.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstring>
#include <vector>

#include "JsonLines.h"
#include "qvsensor/platform/DebugOutput.h"
#include "qvsensor/sensor/OrlixUsbQV.h"

namespace qv::tool {
namespace {

constexpr size_t kFlushThreshold = size_t{1} << 16;
constexpr size_t kWinUsbLengthSize = 4;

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

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
    const bool standardInput = path == "-";
    std::FILE* file = standardInput ? stdin : std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    uint8_t chunk[1 << 16];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    const bool failed = std::ferror(file) != 0;
    const int readErrno = errno;
    if (!standardInput) std::fclose(file);
    if (failed) error = "cannot read " + path + ": " + std::strerror(readErrno);
    return !failed;
}

void FeedDriverStream(TOrlixUsbQVSensor& sensor, const std::vector<uint8_t>& bytes, int32_t readSize,
                      TOutput& output) {
    for (size_t offset = 0; offset < bytes.size();) {
        const size_t piece = std::min(bytes.size() - offset, static_cast<size_t>(readSize));
        TDataBlock block(new uint8_t[piece]);
        std::memcpy(block.get(), bytes.data() + offset, piece);
        sensor.DataReceived(std::move(block), static_cast<int32_t>(piece));
        offset += piece;
        output.MaybeFlush();
    }
}

/// Payloads each behind a 32-bit little-endian length. Answers false when the file ends inside a record.
bool FeedWinUsbPayloads(TOrlixUsbQVSensor& sensor, const std::vector<uint8_t>& bytes, TOutput& output,
                        std::string& error) {
    size_t offset = 0;
    while (offset < bytes.size()) {
        if (bytes.size() - offset < kWinUsbLengthSize) {
            error = "truncated payload length at offset " + std::to_string(offset);
            return false;
        }
        const uint8_t* p = bytes.data() + offset;
        const uint64_t length = uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 | uint64_t{p[3]} << 24;
        if (length > bytes.size() - offset - kWinUsbLengthSize) {
            error = "truncated payload at offset " + std::to_string(offset) + ": " + std::to_string(length) +
                    " bytes announced, " + std::to_string(bytes.size() - offset - kWinUsbLengthSize) + " present";
            return false;
        }
        sensor.DoData(p + kWinUsbLengthSize, static_cast<uint32_t>(length));
        offset += kWinUsbLengthSize + length;
        output.MaybeFlush();
    }
    return true;
}


}  // namespace

TDecodeCommand::TDecodeCommand(CLI::App& app) {
    fCommand = app.add_subcommand("decode", "Decode a recorded sensor stream into JSON Lines events");
    fCommand->add_option("--protocol", fOptions.Protocol, "Protocol major version of the sensor")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    fCommand
        ->add_option("--transport", fTransport,
                     "driver: FILE is the driver's read stream; winusb: FILE holds payloads, each behind its "
                     "32-bit little-endian length")
        ->check(CLI::IsMember({"driver", "winusb"}))
        ->capture_default_str();
    fCommand->add_option("--read-size", fOptions.ReadSize, "Bytes per read of the driver stream")
        ->check(CLI::Range(1, INT32_MAX))
        ->capture_default_str();
    fCommand->add_option("FILE", fOptions.File,
                         "The recorded stream, - for standard input; a record header (qvtool record) gives the protocol and transport, "
                         "which the options override")
        ->required();
}

bool TDecodeCommand::Chosen() const { return fCommand->parsed(); }

int TDecodeCommand::Run(std::FILE* out, std::FILE* err) const {
    TDecodeOptions options = fOptions;
    options.Transport = fTransport == "winusb" ? TTransport::WinUsb : TTransport::Driver;
    options.ProtocolGiven = fCommand->count("--protocol") > 0;
    options.TransportGiven = fCommand->count("--transport") > 0;
    return Decode(options, out, err);
}

int Decode(const TDecodeOptions& options, std::FILE* out, std::FILE* err) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (!ReadWholeFile(options.File, bytes, error)) {
        PrintError(err, error);
        return kExitFailure;
    }

    TDecodeOptions chosen = options;
    TRecordHeader header;
    size_t dataOffset = 0;
    switch (ProbeRecordHeader(bytes.data(), bytes.size(), header, dataOffset, error)) {
        case TRecordProbe::Bad:
            PrintError(err, options.File + ": " + error);
            return kExitFailure;
        case TRecordProbe::Header:
            if (!options.ProtocolGiven) chosen.Protocol = header.ProtocolMajor;
            if (!options.TransportGiven) chosen.Transport = header.Transport;
            bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(dataOffset));
            break;
        case TRecordProbe::Headerless: break;
    }

    TOutput output(out);
    const TOwned<TOrlixUsbQVSensor> sensor = TComponent::Make<TOrlixUsbQVSensor>(options.File);
    sensor->AssumeProtocolVersion(chosen.Protocol,
                                  !options.ProtocolGiven && dataOffset > 0 ? header.ProtocolMinor : uint16_t{0});
    size_t events = 0;  // pictures, points and packets; debug lines are not events of the sensor
    sensor->OnPacket([&output, &events](TObject*, PQVDataPacket p) {
        ++events;
        PrintPacket(output.Text(), *p);
    });
    sensor->OnNewPoint([&output, &events](TObject*, PQueuedPoint q) {
        ++events;
        PrintPoint(output.Text(), *q);
    });
    sensor->OnImage([&output, &events](TObject*, PQVDataPacket p, TBitmap* bitmap) {
        ++events;
        PrintImage(output.Text(), *p, *bitmap);
    });
    const TDebugCapture capture([&output](std::string_view text) { PrintDebug(output.Text(), text); });

    bool complete = true;
    if (chosen.Transport == TTransport::Driver)
        FeedDriverStream(*sensor, bytes, options.ReadSize, output);
    else
        complete = FeedWinUsbPayloads(*sensor, bytes, output, error);

    if (!output.Flush()) {
        PrintError(err, "cannot write the output");
        return kExitFailure;
    }
    if (!complete) {
        PrintError(err, options.File + ": " + error);
        return kExitFailure;
    }
    if (events == 0 && !bytes.empty()) {
        PrintError(err, options.File + ": " + std::to_string(bytes.size()) +
                            " bytes of stream gave no picture, point or packet: it is not a recording, or it needs "
                            "another --transport or --protocol (" +
                            (dataOffset > 0 ? "its header says protocol " + std::to_string(header.ProtocolMajor) +
                                                  ", " + (header.Transport == TTransport::WinUsb ? "winusb" : "driver")
                                            : std::string("it has no record header")) +
                            ")");
        return kExitFailure;
    }
    return kExitSuccess;
}

}  // namespace qv::tool
