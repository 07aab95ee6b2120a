// SPDX-License-Identifier: Apache-2.0
// qvtool decode, run as a program: its output contract and exit statuses.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "QvTestPaths.h"
#include "QvtoolTestUtil.h"
#include "qvsensor/core/RecordFile.h"
#include "qvsensor/sensor/OrlixUsbQV.h"

namespace {

namespace fs = std::filesystem;
using TBytes = std::vector<uint8_t>;
using nlohmann::ordered_json;

using qv::test::ReadText;
using qv::test::TRun;

// The base fixture provides the Run, Write, fDir and fTool used below; each test writes its input
// files and runs the tool as a child process.
class QvtoolDecode : public qv::test::TQvtoolTest {
protected:
    QvtoolDecode() : TQvtoolTest("qvtool-test-") {}
};

// Grows the buffer first, so passing offset = size appends; bytes are written least significant
// first, and any bits above width bytes are dropped.
void PutLE(TBytes& b, size_t offset, uint64_t value, size_t width) {
    if (b.size() < offset + width) b.resize(offset + width);
    for (size_t i = 0; i < width; ++i) b[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A protocol-18 start payload of 64 bytes.
TBytes Start(uint8_t id, uint16_t total, uint8_t found, uint16_t index, uint8_t width = 4, uint8_t height = 2) {
    // Fields set here are id, total size, image width and height, the image-found flag, float X
    // and Y, packet index, temperature in tenths, two further 16-bit values and the byte read back
    // as bVref. Everything else stays zero.
    TBytes b(64, 0);
    b[1] = id;
    PutLE(b, 2, total, 2);
    b[10] = width;
    b[11] = height;
    b[13] = found;
    const float x = 500.5f, y = 240.25f;
    uint32_t bits;
    std::memcpy(&bits, &x, 4);
    PutLE(b, 16, bits, 4);
    std::memcpy(&bits, &y, 4);
    PutLE(b, 20, bits, 4);
    PutLE(b, 26, index, 2);
    PutLE(b, 34, 215, 4);  // 21.5 degrees
    PutLE(b, 42, 2048, 2);
    PutLE(b, 44, 1536, 2);
    b[54] = 7;
    return b;
}

// Five payloads, decoded in order as a packet with a point; a packet of 72 bytes whose point comes
// before the image carried by the 9-byte payload (first byte 1, then eight pixels); a packet with
// no target; and a short payload read as a debug message.
std::vector<TBytes> SamplePayloads() {
    return {Start(2, 64, 1, 1), Start(3, 64 + 8, 1, 2), {1, 10, 20, 30, 40, 50, 60, 70, 80}, Start(2, 64, 0, 3),
            TBytes{0, 0x81, 0, 0}};
}

// Driver framing: a 0x88 marker, a 4-byte little-endian length, then the payload.
TBytes DriverStream(const std::vector<TBytes>& payloads) {
    TBytes s;
    for (const TBytes& p : payloads) {
        s.push_back(0x88);
        PutLE(s, s.size(), p.size(), 4);
        s.insert(s.end(), p.begin(), p.end());
    }
    return s;
}

// WinUSB framing has only the 4-byte length, with no marker.
TBytes WinUsbFile(const std::vector<TBytes>& payloads) {
    TBytes s;
    for (const TBytes& p : payloads) {
        PutLE(s, s.size(), p.size(), 4);
        s.insert(s.end(), p.begin(), p.end());
    }
    return s;
}

// Each output line must be a JSON object on its own; a line that does not parse throws and fails
// the test.
std::vector<ordered_json> Lines(const std::string& text) {
    std::vector<ordered_json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(ordered_json::parse(line));
    return lines;
}

/// The lines of the stream: all but the first line, which tells of the recording.
std::vector<ordered_json> Events(const std::string& text) {
    std::vector<ordered_json> lines = Lines(text);
    // The recording line, when present, is dropped so that event indices start at the first
    // packet.
    if (!lines.empty() && lines.front()["event"] == "recording") lines.erase(lines.begin());
    return lines;
}

/// The lines of standard error that report an error; -1 when a line is neither an error nor a note.
int ErrorLines(const std::string& err) {
    int n = 0;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        // Any other stderr line returns -1, so a test expecting 0 or 1 also rejects stray output.
        if (line.rfind("qvtool: error: ", 0) == 0)
            ++n;
        else if (line.rfind("qvtool: note: ", 0) != 0)
            return -1;
    }
    return n;
}

std::vector<std::string> Keys(const ordered_json& object) {
    std::vector<std::string> keys;
    // ordered_json keeps keys in the order they were printed, so key order is part of what is
    // checked.
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

TEST_F(QvtoolDecode, EventsWithTheirKeysInFiringOrder) {
    const TRun run = Run("decode " + Write("s.bin", DriverStream(SamplePayloads())).string());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ErrorLines(run.err), 0) << run.err;
    const auto lines = Events(run.out);
    std::vector<std::string> events;
    for (const auto& l : lines) events.push_back(l["event"]);
    // Each start payload yields a packet and then its point; the image comes after the point of
    // the 72-byte packet, and the debug line comes last.
    EXPECT_EQ(events, (std::vector<std::string>{"packet", "point", "packet", "point", "image", "packet", "point",
                                                "debug"}));
    EXPECT_EQ(Keys(lines[0]),
              (std::vector<std::string>{"event", "bPacketId", "dwPacketSize", "wStartX", "wStartY", "wBitmapX",
                                        "wBitmapY", "wImageWidth", "wImageHeight", "wAverageBlack", "X", "Y", "Scale",
                                        "wShutterWidth", "wPacketIndex", "dwTimer", "wAxisX", "wAxisY", "wAxisZ",
                                        "dwAccValue", "wAnalogGain", "bImageFound", "bRowBin", "dwShockPhase",
                                        "dwShockValue", "wShockEdgeValue", "wShockEdgeStart", "dwShockPreSum",
                                        "bPiezoState", "fTemperature", "dwExtraDataSize", "bVref"}));
    EXPECT_EQ(Keys(lines[1]), (std::vector<std::string>{"event", "dwCounter", "dwSampleCounter", "x", "y", "xmm", "ymm",
                                                        "mic", "micidx", "angle", "scale", "targetindex", "valid",
                                                        "VisibleDistance", "OffScale", "OffScaleBits"}));
    EXPECT_EQ(Keys(lines[4]), (std::vector<std::string>{"event", "packet", "width", "height", "extra", "pixels"}));
    // Pixels 10 to 80 in hex; extra is 72 − 64 = 8, the 4 × 2 image.
    EXPECT_EQ(lines[4]["pixels"], "0a141e28323c4650");
    EXPECT_EQ(lines[4]["extra"], 8);
    EXPECT_EQ(lines[0]["X"], 500.5);
    EXPECT_EQ(lines[0]["bVref"], 7);
    EXPECT_EQ(lines[0]["fTemperature"].get<double>(), static_cast<double>(21.5f));
    EXPECT_TRUE(lines[1]["valid"].get<bool>());
    // Event 6 is the point of the packet with the found flag 0: no coordinates, and valid false.
    EXPECT_TRUE(lines[6]["xmm"].is_null());
    EXPECT_TRUE(lines[6]["x"].is_null());
    EXPECT_FALSE(lines[6]["valid"].get<bool>());
    EXPECT_EQ(lines[7]["text"], "OrlixUsbQVSensor::ProceedMT9ErrorPacket");
}

TEST_F(QvtoolDecode, DoublesReadBackExactly) {
    const TRun run = Run("decode " + Write("s.bin", DriverStream(SamplePayloads())).string());
    const auto lines = Events(run.out);
    // Searches the raw text, so that the shortest digits that read back as this double are
    // printed, not a rounded form.
    EXPECT_NE(run.out.find("\"Scale\":6.666666666666667,"), std::string::npos);
    // 45.0f is exactly 45, so this is 0.006 × 50000 / 45 in double.
    EXPECT_EQ(lines[0]["Scale"].get<double>(), 50000 * 0.006 / 45.0f);
    EXPECT_EQ(lines[0]["fTemperature"].get<double>(), static_cast<double>(static_cast<float>(21.5)));
    EXPECT_NE(run.out.find("\"fTemperature\":21.5,"), std::string::npos);
}

TEST_F(QvtoolDecode, SameEventsForEveryReadSizeAndBothTransports) {
    std::vector<TBytes> payloads = SamplePayloads();
    // Twenty more packets make the stream long enough that every read size splits frames in
    // different places.
    for (int i = 0; i < 20; ++i) payloads.push_back(Start(2, 64, 1, static_cast<uint16_t>(10 + i)));
    const std::string stream = Write("s.bin", DriverStream(payloads)).string();
    const TRun reference = Run("decode " + stream);
    ASSERT_EQ(reference.status, 0);
    // Sizes run from one byte, through 69 (one 64-byte start payload plus its 5 framing bytes), to
    // more than the whole stream.
    for (const char* readSize : {"1", "5", "69", "1000", "10240", "1000000"}) {
        const TRun run = Run(std::string("decode --read-size ") + readSize + " " + stream);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(Lines(run.out), Lines(reference.out)) << readSize;  // the tick count is not printed
    }
    // Same payloads in WinUSB framing must yield identical lines.
    const TRun winusb = Run("decode --transport winusb " + Write("w.bin", WinUsbFile(payloads)).string());
    EXPECT_EQ(winusb.status, 0);
    EXPECT_EQ(Lines(winusb.out), Lines(reference.out));
}

TEST_F(QvtoolDecode, ProtocolChoosesTheHeaderLayout) {
    const std::string stream = Write("s.bin", DriverStream(SamplePayloads())).string();
    const TRun v11 = Run("decode --protocol 11 " + stream);
    ASSERT_EQ(v11.status, 0);
    // Protocol 11 reads the header without the bVref byte, so it prints 0.
    EXPECT_EQ(Events(v11.out)[0]["bVref"], 0);  // not in the header before protocol 18
    const TRun unknown = Run("decode --protocol 12 " + stream);
    // Under an unknown protocol only the debug payload still decodes; with nothing else, the run
    // exits 1 and stderr names the option.
    EXPECT_EQ(unknown.status, 1);  // nothing but a debug line: the wrong protocol says so
    EXPECT_NE(unknown.err.find("--protocol"), std::string::npos) << unknown.err;
    const auto lines = Events(unknown.out);
    ASSERT_EQ(lines.size(), 1u);  // only the debug packet
    EXPECT_EQ(lines[0]["event"], "debug");
}

TEST_F(QvtoolDecode, DemoStreamDecodes) {
    const TRun run = Run("decode " + (fs::path(QV_SOURCE_DIR) / "samples" / "demo-stream.bin").string());
    ASSERT_EQ(run.status, 0) << run.err;
    int images = 0;
    int points = 0;
    for (const auto& line : Lines(run.out)) {
        images += line["event"] == "image";
        points += line["event"] == "point";
        if (line["event"] == "image") {
            // Each pixel is two hex digits, so an 80 × 80 image gives 12800 characters.
            EXPECT_EQ(line["pixels"].get<std::string>().size(), 2u * 80 * 80);
        }
    }
    EXPECT_EQ(images, 3);
    EXPECT_EQ(points, 9);
}

TEST_F(QvtoolDecode, ExitStatuses) {
    const std::string good = Write("s.bin", DriverStream(SamplePayloads())).string();
    // Dropping the last byte cuts the final length-prefixed payload.
    TBytes truncated = WinUsbFile(SamplePayloads());
    truncated.resize(truncated.size() - 1);
    struct TCase {
        std::string arguments;
        int status;
        bool errorLine;
    };
    // Status 0 is success, 2 is a usage error, and 1 is input that cannot be read or is not a
    // recording; an empty file is exit 0 with no error line.
    const TCase cases[] = {
        {"--help", 0, false},
        {"--version", 0, false},
        {"decode --help", 0, false},
        {"decode " + good, 0, false},
        {"", 2, true},
        {"decode", 2, true},
        {"decode " + (fDir / "missing.bin").string(), 1, true},
        {"decode " + fDir.string(), 1, true},
        {"decode " + Write("empty.bin", {}).string(), 0, false},
        {"decode " + Write("text.txt", TBytes(200, 'x')).string(), 1, true},  // not a recording
        {"decode --transport usb " + good, 2, true},
        {"decode --read-size 0 " + good, 2, true},
        {"decode --read-size x " + good, 2, true},
        {"decode --protocol 70000 " + good, 2, true},
        {"decode --bogus " + good, 2, true},
        {"frobnicate " + good, 2, true},
        {"decode --transport winusb " + Write("t.bin", truncated).string(), 1, true},
    };
    for (const TCase& c : cases) {
        const TRun run = Run(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments;
        // Each failing run prints exactly one error line, and successful runs print none.
        EXPECT_EQ(ErrorLines(run.err), c.errorLine ? 1 : 0) << c.arguments << ": " << run.err;
    }
    EXPECT_NE(Run("--version").out.find("qvtool "), std::string::npos);
}

// An option before the command that qvtool does not take is named as such, not taken for a missing command.
TEST_F(QvtoolDecode, UnknownOptionsBeforeTheCommandAreNamed) {
    const std::string good = Write("s.bin", DriverStream(SamplePayloads())).string();
    // Misspelt options get the nearest known one suggested; a known option alone still needs a
    // subcommand.
    const struct {
        std::string arguments;
        std::string says;
    } cases[] = {
        {"--bogus", "unknown option '--bogus'"},
        {"--bogus decode " + good, "unknown option '--bogus'"},
        {"-D " + fDir.string() + " -x decode " + good, "unknown option '-x'"},
        {"--devce-dir " + fDir.string() + " decode " + good, "unknown option '--devce-dir' (did you mean '--device-dir'?)"},
        {"--versoin", "(did you mean '--version'?)"},
        {"-D " + fDir.string(), "A subcommand is required"},
    };
    for (const auto& c : cases) {
        const TRun run = Run(c.arguments);
        EXPECT_EQ(run.status, 2) << c.arguments;
        EXPECT_EQ(ErrorLines(run.err), 1) << c.arguments << ": " << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.arguments << ": " << run.err;
    }
    // With a known option before it, the command runs.
    EXPECT_EQ(Run("-D " + fDir.string() + " decode " + good).status, 0);
}

TEST_F(QvtoolDecode, TruncatedWinUsbFileKeepsTheEventsBeforeTheDamage) {
    TBytes truncated = WinUsbFile(SamplePayloads());
    truncated.resize(truncated.size() - 1);
    const TRun run = Run("decode --transport winusb " + Write("t.bin", truncated).string());
    EXPECT_EQ(run.status, 1);
    // Only the debug payload is cut, so the seven events before it are still printed.
    EXPECT_EQ(Events(run.out).size(), 7u);
}

}  // namespace

namespace {

// A record header of format version 1 (docs/record-format.md) in front of a stream.
TBytes WithHeader(const TBytes& stream, uint8_t transport, uint16_t protocol, uint16_t version = 1,
                  uint16_t headerSize = 44) {
    // Magic of 8 bytes, then format version at 8, header size at 10, transport at 12 and protocol
    // at 14, zero-padded to headerSize; the stream follows directly.
    TBytes b = {'Q', 'V', 'R', 'E', 'C', '\r', '\n', 0x1A};
    PutLE(b, 8, version, 2);
    PutLE(b, 10, headerSize, 2);
    PutLE(b, 12, transport, 1);
    PutLE(b, 14, protocol, 2);
    b.resize(headerSize, 0);
    b.insert(b.end(), stream.begin(), stream.end());
    return b;
}

// Transport 1 matches the WinUSB framing and 0 the driver framing; options override what the
// header says.
TEST_F(QvtoolDecode, RecordHeaderGivesProtocolAndTransportUnlessOptionsDo) {
    const TRun reference = Run("decode " + Write("plain.bin", DriverStream(SamplePayloads())).string());
    ASSERT_EQ(reference.status, 0);
    struct TCase {
        TBytes file;
        std::string options;
        int status;
        bool sameAsReference;
    } cases[] = {
        {WithHeader(WinUsbFile(SamplePayloads()), 1, 18), "", 0, true},
        {WithHeader(DriverStream(SamplePayloads()), 0, 18), "", 0, true},
        {WithHeader(DriverStream(SamplePayloads()), 0, 18, 1, 50), "", 0, true},  // a longer header is skipped
        {WithHeader(DriverStream(SamplePayloads()), 1, 18), "--transport driver", 0, true},
        {WithHeader(DriverStream(SamplePayloads()), 0, 2), "--protocol 18", 0, true},
        {WithHeader(DriverStream(SamplePayloads()), 0, 18, 3), "", 1, false},  // unknown format version
        {WithHeader(DriverStream(SamplePayloads()), 7, 18), "", 1, false},     // unknown transport
        {WithHeader({}, 0, 18, 1, 43), "", 1, false},                          // header too small
        {TBytes{'Q', 'V', 'R', 'E', 'C', '\r', '\n', 0x1A, 1}, "", 1, false},  // cut short
        {WithHeader(DriverStream(SamplePayloads()), 1, 18), "", 1, false},     // the header's transport is wrong
    };
    int n = 0;
    for (const TCase& c : cases) {
        const std::string name = "h" + std::to_string(n++) + ".qvr";
        const TRun run = Run("decode " + c.options + " " + Write(name, c.file).string());
        EXPECT_EQ(run.status, c.status) << name << ": " << run.err;
        if (c.sameAsReference) {
            EXPECT_EQ(Events(run.out), Events(reference.out)) << name;
        }
    }
}

}  // namespace

namespace {

// A version-2 recording: the header, then every read behind its length and the length's complement.
// With damageEvery, a bit of every so many read headers is flipped.
TBytes RecordingOfReads(const std::vector<TBytes>& reads, size_t damageEvery = 0) {
    // Length and complement are 8 bytes per read. For read i with i mod damageEvery equal to 1,
    // bit i mod 7 of byte i mod 8 of those 8 bytes is flipped: with damageEvery 3, read 1 gets bit
    // 1 of byte 1 and read 4 gets bit 4 of byte 4.
    TBytes file = WithHeader({}, 0, 18, 2);
    for (size_t i = 0; i < reads.size(); ++i) {
        const TBytes& r = reads[i];
        const size_t at = file.size();
        PutLE(file, file.size(), r.size(), 4);
        PutLE(file, file.size(), ~static_cast<uint32_t>(r.size()), 4);
        if (damageEvery > 0 && i % damageEvery == 1) file[at + i % 8] ^= static_cast<uint8_t>(1u << (i % 7));
        file.insert(file.end(), r.begin(), r.end());
    }
    return file;
}

size_t CountPackets(const std::string& out) {
    size_t n = 0;
    for (const auto& line : Lines(out)) n += line["event"] == "packet";
    return n;
}

// Reads of a live host: the first begins inside a record (the sensor was streaming already), then reads
// of whole frames, two to twelve at a time, as the driver hands them over.
std::vector<TBytes> LiveReads(uint16_t packets) {
    std::vector<TBytes> frames;
    // Each frame is one 69-byte driver frame holding a start payload with its own index.
    for (uint16_t i = 0; i < packets; ++i) frames.push_back(DriverStream({Start(2, 64, 1, i)}));
    // First read drops the first 30 bytes of frame 0, so that packet can never be decoded.
    std::vector<TBytes> reads{TBytes(frames[0].begin() + 30, frames[0].end())};
    // Group sizes follow n → 2 + (7n mod 11): 2, 5, 4, 8, 3, 12, 9, 10, 6, 11, then 2 again, so
    // every read holds two to twelve frames.
    for (size_t i = 1, n = 2; i < frames.size(); i += n, n = 2 + (n * 7) % 11) {
        TBytes read;
        for (size_t k = i; k < std::min(frames.size(), i + n); ++k) read.insert(read.end(), frames[k].begin(), frames[k].end());
        reads.push_back(read);
    }
    return reads;
}

TEST_F(QvtoolDecode, RecordingOfReadsDecodesAsTheLiveHostSawIt) {
    const std::vector<TBytes> reads = LiveReads(150);
    std::mt19937 random(11);
    std::vector<TBytes> damaged = reads;  // 1 % of the bits flipped
    size_t bits = 0;
    for (const TBytes& r : reads) bits += 8 * r.size();
    // Flips bits / 100 bits at positions drawn from a fixed seed, so the damage is the same on
    // every run.
    for (size_t k = 0; k < bits / 100; ++k) {
        size_t at = random() % bits;
        size_t i = 0;
        while (at >= 8 * damaged[i].size()) at -= 8 * damaged[i++].size();
        damaged[i][at / 8] ^= static_cast<uint8_t>(1u << (at % 8));
    }
    // The reads as the live host's stream layer took them.
    auto live = [](const std::vector<TBytes>& rs) {
        // A sensor component is fed the reads one by one, the way the live host hands them over;
        // the number of packet callbacks is the reference.
        const qv::TOwned<qv::TOrlixUsbQVSensor> sensor = qv::TComponent::Make<qv::TOrlixUsbQVSensor>("live");
        sensor->AssumeProtocolVersion(18, 0);
        size_t packets = 0;
        sensor->OnPacket([&packets](qv::TObject*, qv::PQVDataPacket) { ++packets; });
        for (const TBytes& r : rs) {
            qv::TDataBlock block(new uint8_t[r.size()]);
            std::memcpy(block.get(), r.data(), r.size());
            // Each read gets a fresh buffer, whose ownership passes to DataReceived.
            sensor->DataReceived(std::move(block), static_cast<int32_t>(r.size()));
        }
        return packets;
    };
    struct TCase {
        const char* name;
        const std::vector<TBytes>& reads;
        size_t damageEvery;  // the damage hits the lengths of the reads too
    } cases[] = {{"starts inside a record", reads, 0}, {"1 % of the bits flipped", damaged, 3}};
    for (const TCase& c : cases) {
        const size_t seen = live(c.reads);
        ASSERT_GT(seen, 20u) << c.name;
        const TBytes file = RecordingOfReads(c.reads, c.damageEvery);
        const TRun run = Run("decode " + Write("r.qvr", file).string());
        EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
        const size_t decoded = CountPackets(run.out);
        // Decoding must find at least 80 % of the packets the live path saw, and at most two more.
        EXPECT_GE(decoded * 10, seen * 8) << c.name << ": " << decoded << " of " << seen;
        EXPECT_LE(decoded, seen + 2) << c.name;
    }
    EXPECT_EQ(live(reads), 149u);  // all but the one cut at the start
}

TEST_F(QvtoolDecode, ReadsOfARecordingKeepTheirBoundariesUnlessAReadSizeIsGiven) {
    // Bytes of a lost step in a read: the host drops the rest of that read and goes on with the next.
    const TBytes good = DriverStream({Start(2, 64, 1, 1)});
    const TBytes second = DriverStream({Start(2, 64, 1, 2)});
    // Two stray bytes sit in front of a whole frame in the first read.
    TBytes lost{0x12, 0x34};
    lost.insert(lost.end(), good.begin(), good.end());
    // With boundaries kept, the first read is dropped and the second and last give two packets;
    // the empty read in between must be passed over.
    const std::vector<TBytes> reads{lost, second, TBytes{}, good};
    struct TCase {
        std::string options;
        size_t packets;
        int status;  // a recording that yields nothing is reported as such
    } cases[] = {{"", 2, 0}, {"--read-size 10240", 0, 1}};
    const std::string file = Write("k.qvr", RecordingOfReads(reads)).string();
    for (const TCase& c : cases) {
        const TRun run = Run("decode " + c.options + " " + file);
        EXPECT_EQ(run.status, c.status) << c.options << ": " << run.err;
        EXPECT_EQ(CountPackets(run.out), c.packets) << c.options;
    }
    TBytes truncated = RecordingOfReads(reads);
    // Cutting 3 bytes shortens the last read, so only the second read's packet survives.
    truncated.resize(truncated.size() - 3);
    const TRun cut = Run("decode " + Write("c.qvr", truncated).string());
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(CountPackets(cut.out), 1u);  // what came before the cut read
}

// Standard input of 300 MB under a 300 MB limit on the address space: only a decoder that streams its
// input gets through to its verdict (zeros are no recording: status 1, not an abort).
// GCC says a sanitizer is on with __SANITIZE_*__, clang with __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_TEST_SANITIZED 1
#endif
TEST_F(QvtoolDecode, LongInputIsStreamedInBoundedMemory) {
#ifdef QV_TEST_SANITIZED
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#endif
    // ulimit -v is in kilobytes, so the decoder gets 300 MB of address space for 300 MB of zeros.
    // All output is discarded and only the exit status is checked.
    const std::string command = "head -c 300000000 /dev/zero | (ulimit -v 300000; exec " + fTool.string() +
                                " decode -) >/dev/null 2>&1";
    const int raw = std::system(command.c_str());
    // Status 1 shows the decoder read to the end and rejected the input; a memory failure would
    // end differently.
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1) << raw;
}

}  // namespace

namespace {

/// A version-2 or -3 recording of one driver read: the header, then the read behind its checked length.
TBytes Recorded(const qv::TRecordHeader& header, const TBytes& read) {
    // Library encoders write both the header and the 8-byte length record, so this follows their
    // layout whatever the version.
    TBytes file = qv::EncodeRecordHeader(header);
    const auto length = qv::EncodeReadRecordHeader(static_cast<uint32_t>(read.size()));
    file.insert(file.end(), length.begin(), length.end());
    file.insert(file.end(), read.begin(), read.end());
    return file;
}

qv::TRecordHeader Header(uint16_t version) {
    qv::TRecordHeader h;
    h.FormatVersion = version;
    h.ProtocolMajor = 18;
    return h;
}

qv::TRecordAiming Aiming(double x, double y, double distance, qv::TRecordSource source) {
    qv::TRecordAiming a;
    // Centre and distance share one source here.
    a.CenterSource = a.DistanceSource = source;
    a.CenterX = x;
    a.CenterY = y;
    a.WorkingDistance = distance;
    a.LensDistance = 45;
    return a;
}

/// A flash record as a sensor answers it: calibrated at distance (mm), optical centre x, y, lens 45 mm.
qv::TRecordFlash Flash(uint32_t distance, uint16_t x, uint16_t y) {
    // Only the first 16 of the 26 bytes are set: distance shifted into the upper 16 bits, centre x
    // and y, then two floats.
    qv::TRecordFlash f;
    f.Source = qv::TRecordSource::Sensor;
    f.HeldSize = 26;
    TBytes b(26, 0);
    PutLE(b, 0, distance << 16, 4);
    PutLE(b, 4, x, 2);
    PutLE(b, 6, y, 2);
    PutLE(b, 8, 0x3F800000, 4);   // 1.0f
    PutLE(b, 12, 0x42340000, 4);  // 45.0f
    std::copy(b.begin(), b.end(), f.Record.begin());
    return f;
}

// The one point (target at 500.5, 240.25 on the chip, the sensor level) lands where the centre and the
// distance in force put it: (cx - X, Y - cy) times 0.006 * distance / 45 millimetres.
TEST_F(QvtoolDecode, MillimetresComeFromTheRecordingsCalibrationUnlessTheOptionsSay) {
    const TBytes read = DriverStream({Start(2, 64, 1, 1)});
    qv::TRecordHeader v3 = Header(3);
    v3.Aiming = Aiming(376, 240, 10000, qv::TRecordSource::Sensor);
    qv::TRecordHeader assumed = Header(3);
    assumed.Aiming = Aiming(501, 240, 50000, qv::TRecordSource::Assumed);
    qv::TRecordHeader flashOnly = Header(3);
    flashOnly.Flash = Flash(20000, 300, 200);
    struct TCase {
        const char* name;
        TBytes file;
        std::string options;
        double cx, cy, distance;
        const char* centerFrom;
        const char* distanceFrom;
        const char* note;  // what the note on standard error says; empty: no note
    } cases[] = {
        {"version 3", Recorded(v3, read), "", 376, 240, 10000, "recording", "recording", ""},
        {"its sensor gave none", Recorded(assumed, read), "", 501, 240, 50000, "assumed", "assumed",
         "did not give its calibration"},
        {"flash record only", Recorded(flashOnly, read), "", 300, 200, 20000, "recording", "recording", ""},
        {"version 2", Recorded(Header(2), read), "", 501, 240, 50000, "assumed", "assumed", "format version 2"},
        {"no header", read, "", 501, 240, 50000, "assumed", "assumed", "without a record header"},
        {"version 2, both given", Recorded(Header(2), read), "--center 376,240 --distance 10", 376, 240, 10000,
         "options", "options", ""},
        {"version 2, centre given", Recorded(Header(2), read), "--center 376.5,240", 376.5, 240, 50000, "options",
         "assumed", "the distance 50 m"},
        {"version 3, distance given", Recorded(v3, read), "--distance 20", 376, 240, 20000, "recording", "options", ""},
        {"version 3, centre given", Recorded(v3, read), "--center 400,250", 400, 250, 10000, "options", "recording",
         ""},
    };
    for (const TCase& c : cases) {
        const TRun run = Run("decode " + c.options + " " + Write("a.qvr", c.file).string());
        ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
        const auto lines = Lines(run.out);
        ASSERT_GE(lines.size(), 3u) << c.name;
        const ordered_json& recording = lines[0];
        EXPECT_EQ(recording["event"], "recording") << c.name;
        EXPECT_EQ(recording["centerX"], c.cx) << c.name;
        EXPECT_EQ(recording["centerY"], c.cy) << c.name;
        EXPECT_EQ(recording["workingDistance"], c.distance) << c.name;
        EXPECT_EQ(recording["centerSource"], c.centerFrom) << c.name;
        EXPECT_EQ(recording["distanceSource"], c.distanceFrom) << c.name;
        // 0.006 × 50000 / 45 ≈ 6.667 mm per pixel; with the assumed centre, x is (501 − 500.5) ×
        // 6.667 ≈ 3.33 mm.
        const double scale = 0.006 * c.distance / 45;
        EXPECT_NEAR(recording["scale"].get<double>(), scale, 1e-12) << c.name;
        const ordered_json& point = lines[2];
        ASSERT_EQ(point["event"], "point") << c.name;
        EXPECT_NEAR(point["xmm"].get<double>(), (c.cx - 500.5) * scale, 1e-6) << c.name;
        EXPECT_NEAR(point["ymm"].get<double>(), (240.25 - c.cy) * scale, 1e-6) << c.name;
        EXPECT_EQ(point["VisibleDistance"], c.distance) << c.name;
        if (*c.note == '\0') {
            EXPECT_EQ(run.err, "") << c.name;
        } else {
            // A note must be the first thing on stderr, name its cause, and say what was assumed.
            EXPECT_EQ(run.err.rfind("qvtool: note: ", 0), 0u) << c.name << ": " << run.err;
            EXPECT_NE(run.err.find(c.note), std::string::npos) << c.name << ": " << run.err;
            EXPECT_NE(run.err.find("assumed"), std::string::npos) << c.name << ": " << run.err;
        }
    }
    // A centre without its y value and a distance of 0 are both usage errors.
    const TRun bad = Run("decode --center 376 " + Write("b.qvr", Recorded(v3, read)).string());
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(Run("decode --distance 0 " + Write("b.qvr", Recorded(v3, read)).string()).status, 2);
}

TBytes Section(uint16_t number, const TBytes& body) {
    // Each section head is a 2-byte number and a 2-byte body length, so a body is limited to 65535
    // bytes.
    TBytes b(4, 0);
    PutLE(b, 0, number, 2);
    PutLE(b, 2, body.size(), 2);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

/// A version-3 header made of these sections (as they stand), then one read.
TBytes WithSections(const std::vector<TBytes>& sections, const TBytes& read) {
    TBytes file = qv::EncodeRecordHeader(Header(3));
    for (const TBytes& s : sections) file.insert(file.end(), s.begin(), s.end());
    // Rewrites the header size at offset 10, so that the appended sections lie inside the header.
    PutLE(file, 10, file.size(), 2);
    const auto length = qv::EncodeReadRecordHeader(static_cast<uint32_t>(read.size()));
    file.insert(file.end(), length.begin(), length.end());
    file.insert(file.end(), read.begin(), read.end());
    return file;
}

/// The body of the aiming section of this aiming, as the library writes it.
TBytes AimingBody(const qv::TRecordAiming& aiming) {
    qv::TRecordHeader h = Header(3);
    h.Aiming = aiming;
    const TBytes encoded = qv::EncodeRecordHeader(h);
    // Skips the 44-byte base header and the 4-byte section head, leaving only the aiming body.
    return TBytes(encoded.begin() + 48, encoded.end());
}

TEST_F(QvtoolDecode, HeaderSectionsAreCheckedAndUnknownOnesSkipped) {
    const TBytes read = DriverStream({Start(2, 64, 1, 1)});
    // Body offsets used below: the centre x double starts at 4 and the distance double at 20.
    const TBytes aim = AimingBody(Aiming(376, 240, 10000, qv::TRecordSource::Sensor));
    TBytes longer = aim;  // a later revision's field at the end
    longer.insert(longer.end(), 8, 0xEE);
    TBytes farDistance = aim;
    PutLE(farDistance, 20, 0, 8);  // distance 0.0
    TBytes nanCentre = aim;
    // Quiet NaN bit pattern of an IEEE double.
    PutLE(nanCentre, 4, 0x7FF8000000000000ull, 8);
    TBytes settings(4 + 8, 0);
    // Settings body with count 1 at offset 0 and 8 at offset 2, followed by 8 zero bytes.
    PutLE(settings, 0, 1, 2);
    PutLE(settings, 2, 8, 2);
    TBytes tooMany = settings;
    PutLE(tooMany, 0, 2, 2);  // two entries announced, one there
    TBytes cutHead = WithSections({Section(3, aim)}, read);
    // Two bytes holding section number 3 are added after the aiming section, and the header size
    // grows to include them, so a section head ends without its length.
    cutHead.insert(cutHead.begin() + static_cast<std::ptrdiff_t>(44 + 4 + aim.size()), {0x03, 0x00});
    PutLE(cutHead, 10, 44 + 4 + aim.size() + 2, 2);
    struct TCase {
        const char* name;
        TBytes file;
        int status;
    } cases[] = {
        {"known sections", WithSections({Section(4, settings), Section(3, aim)}, read), 0},
        {"an unknown section", WithSections({Section(99, TBytes(5, 1)), Section(3, aim)}, read), 0},
        {"a longer known section", WithSections({Section(3, longer)}, read), 0},
        {"a section cut short", WithSections({Section(3, TBytes(aim.begin(), aim.begin() + 20))}, read), 1},
        {"a section twice", WithSections({Section(3, aim), Section(3, aim)}, read), 1},
        {"a distance of 0", WithSections({Section(3, farDistance)}, read), 1},
        {"a centre not a number", WithSections({Section(3, nanCentre)}, read), 1},
        {"settings that do not fit", WithSections({Section(4, tooMany)}, read), 1},
        {"a section head cut short", cutHead, 1},
    };
    for (const TCase& c : cases) {
        TBytes file = c.file;
        const TRun run = Run("decode " + Write("s.qvr", file).string());
        EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
        EXPECT_EQ(ErrorLines(run.err), c.status == 0 ? 0 : 1) << c.name << ": " << run.err;
        if (c.status == 0) {
            // Accepted headers must still yield the centre from the aiming section, whatever comes
            // before or after it.
            EXPECT_EQ(Lines(run.out).at(0)["centerX"], 376) << c.name;
        }
    }
    // A section whose length runs past the header.
    TBytes past = WithSections({Section(3, aim)}, read);
    // Offset 46 is the length field of the first section (44 + 2), set 9 bytes past its body.
    PutLE(past, 46, aim.size() + 9, 2);
    const TRun run = Run("decode " + Write("p.qvr", past).string());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("section 3"), std::string::npos) << run.err;
}

}  // namespace
