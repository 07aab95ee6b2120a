// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The entry of the simulator fuzz target: what qvsim takes from outside. Sensor descriptions (SPEC),
/// command lines of its control socket (carried out on a simulated host), the frames it takes out of
/// recorded driver reads, and recordings it plays. Header-only, shared by the libFuzzer program and the
/// seed-replay test; like the simulator it uses nothing of the library beyond its device end
/// (devicehost/, transport/, core/).
///
/// Input layout. Byte 0 modulo 4 picks the parser: 0 a SPEC, 1 a control line, 2 driver reads cut at
/// byte 1 times 7 plus 1 bytes (byte 1 bit 7: the recording kept its reads), 3 a recording played (byte
/// 1 bit 0: a file without a header is a WinUSB stream). The rest is the text or the bytes.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>

#include "qvsensor/core/DebugOutput.h"
#include "sim/SimConfig.h"
#include "sim/SimControl.h"
#include "sim/SimHost.h"
#include "sim/SimPlayback.h"

namespace qv::fuzz {

inline volatile uint64_t& SimSink() {
    static volatile uint64_t value = 0;
    return value;
}

/// A SPEC the parser takes is written back in a form it takes again, to the same text.
inline void FeedSensorSpec(std::string_view text) {
    std::string error;
    const auto config = sim::ParseSensorSpec(text, error);
    if (!config) {
        if (error.empty()) std::abort();  // a refusal says why
        return;
    }
    const std::string written = sim::FormatSensorSpec(*config);
    const auto again = sim::ParseSensorSpec(written, error);
    if (!again || sim::FormatSensorSpec(*again) != written) std::abort();
    SimSink() = written.size();
}

/// One simulated host for the process, in a private directory removed when the process ends; every
/// sensor a line plugs is unplugged again before the next input.
class TFuzzSimHost {
public:
    TFuzzSimHost() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-sim-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        fDirectory = pattern;
        fHost = std::make_unique<sim::TSimHost>(fDirectory);
    }
    ~TFuzzSimHost() {
        fHost.reset();
        std::error_code ignored;
        if (!fDirectory.empty()) std::filesystem::remove_all(fDirectory, ignored);
    }
    sim::TSimHost* Host() { return fHost.get(); }

private:
    std::string fDirectory;
    std::unique_ptr<sim::TSimHost> fHost;
};

inline void FeedControlLine(std::string_view text) {
    static TFuzzSimHost fuzzHost;
    sim::TSimHost* host = fuzzHost.Host();
    if (host == nullptr) return;
    const sim::TSimControlAnswer answer = sim::ExecuteControlCommand(*host, std::string(text));
    if (!answer.Ok && answer.Error.empty()) std::abort();  // a refusal says why
    SimSink() = answer.Output.size();
    host->UnplugAll();
}

inline void FeedDriverReads(uint8_t mode, const uint8_t* data, size_t size) {
    sim::TSimDriverFrames frames((mode & 0x80) != 0);
    const size_t readSize = size_t{mode & 0x7Fu} * 7 + 1;
    std::deque<sim::TBytes> payloads;
    uint64_t sink = 0;
    for (size_t at = 0; at < size; at += readSize) {
        frames.Take(std::span(data + at, std::min(readSize, size - at)), payloads);
        for (const auto& p : payloads) sink += p.size();
        payloads.clear();
    }
    SimSink() = sink;
}

/// A recording played as a sensor plays it: a bounded number of packets, the file wrapping around.
inline void FeedPlayback(uint8_t mode, const uint8_t* data, size_t size) {
    const int fd = ::memfd_create("qv-sim-fuzz", MFD_CLOEXEC);
    if (fd < 0) return;
    for (size_t at = 0; at < size;) {
        const ssize_t n = ::write(fd, data + at, size - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    uint64_t sink = 0;
    {
        sim::TSimPlayback playback("/proc/self/fd/" + std::to_string(fd),
                                   (mode & 1) ? sim::TSimBinding::WinUsb : sim::TSimBinding::Driver);
        for (int i = 0; i < 32; ++i) {
            const sim::TSimPacket packet = playback.Next(100.0);
            for (const auto& p : packet.Payloads) sink += p.size();
        }
    }
    ::close(fd);
    SimSink() = sink;
}

inline int FuzzSimInput(const uint8_t* data, size_t size) {
    const TDebugCapture quiet([](std::string_view) {});
    if (size < 2) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    switch (data[0] % 4) {
        case 0: FeedSensorSpec(text); break;
        case 1: FeedControlLine(text); break;
        case 2: FeedDriverReads(data[1], data + 2, size - 2); break;
        default: FeedPlayback(data[1], data + 2, size - 2); break;
    }
    return 0;
}

}  // namespace qv::fuzz
