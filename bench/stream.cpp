// SPDX-License-Identifier: Apache-2.0
// The driver stream path of the QV sensor: 10240-byte reads of 80 x 80 pictures (continuations of 63 data
// bytes) with point packets between them, through DataReceived to OnImage, beside a plain memcpy of the
// same bytes. Prints MB/s and pictures/s of both and the ratio of their speeds.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qvsensor/sensor/OrlixUsbQV.h"

namespace {

using TBytes = std::vector<uint8_t>;

constexpr size_t kReadSize = 10240;
constexpr size_t kSide = 80;
constexpr size_t kStartSize = 64;
constexpr size_t kContinuationData = 63;
constexpr size_t kPictures = 256;
constexpr size_t kPointsPerPicture = 3;

void PutLE(TBytes& b, size_t offset, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) b[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void AppendFrame(TBytes& stream, const TBytes& payload) {
    const size_t at = stream.size();
    stream.resize(at + 5);
    stream[at] = 0x88;
    PutLE(stream, at + 1, payload.size(), 4);
    stream.insert(stream.end(), payload.begin(), payload.end());
}

// A protocol-18 start payload: target found, sensor upright.
TBytes Start(uint8_t id, uint16_t total, uint16_t index) {
    TBytes b(kStartSize, 0);
    b[1] = id;
    PutLE(b, 2, total, 2);
    b[10] = kSide;
    b[11] = kSide;
    b[12] = 4;
    b[13] = 1;
    PutLE(b, 16, 0x43FA0000, 4);  // 500.0f
    PutLE(b, 20, 0x43700000, 4);  // 240.0f
    PutLE(b, 26, index, 2);
    PutLE(b, 34, 231, 4);
    PutLE(b, 42, 2048, 2);
    PutLE(b, 44, 1536, 2);
    PutLE(b, 46, 2048, 2);
    return b;
}

struct TStream {
    TBytes bytes;
    size_t pictures = 0;
};

const TStream& Stream() {
    static const TStream stream = [] {
        TStream s;
        uint16_t index = 0;
        TBytes pixels(kSide * kSide);
        for (size_t picture = 0; picture < kPictures; ++picture) {
            for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 + picture);
            AppendFrame(s.bytes, Start(3, static_cast<uint16_t>(kStartSize + pixels.size()), ++index));
            for (size_t at = 0, n = 1; at < pixels.size(); at += kContinuationData, ++n) {
                TBytes continuation{static_cast<uint8_t>(n)};
                continuation.insert(continuation.end(), pixels.begin() + at,
                                    pixels.begin() + std::min(pixels.size(), at + kContinuationData));
                AppendFrame(s.bytes, continuation);
            }
            for (size_t p = 0; p < kPointsPerPicture; ++p) AppendFrame(s.bytes, Start(2, kStartSize, ++index));
            ++s.pictures;
        }
        return s;
    }();
    return stream;
}

void SetRates(benchmark::State& state, const TStream& stream) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.bytes.size()));
    state.counters["pictures/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * stream.pictures), benchmark::Counter::kIsRate);
}

// The driver's reads are lent to the sensor in place, as the loop reader does: slices of kReadSize bytes.
// Copies of picture bytes after the read buffer are counted: a picture finished in place (the packet's
// collected block is the bitmap's own pixels) cost one copy per byte (continuation -> picture), one
// painted from a separate block two.
void BM_StreamPath(benchmark::State& state) {
    const TStream& stream = Stream();
    auto sensor = qv::TComponent::Make<qv::TOrlixUsbQVSensor>("bench");
    sensor->AssumeProtocolVersion(18);
    size_t images = 0;
    size_t inPlace = 0;
    uint32_t sum = 0;
    sensor->OnImage([&](qv::TObject*, qv::PQVDataPacket packet, qv::TBitmap* bitmap) {
        ++images;
        if (packet->pExtraData == bitmap->Bits()) ++inPlace;
        sum += bitmap->PixelRed(40, 40);
    });
    for (auto _ : state) {
        for (size_t at = 0; at < stream.bytes.size(); at += kReadSize) {
            const size_t n = std::min(kReadSize, stream.bytes.size() - at);
            sensor->DataLent(std::span<const uint8_t>(stream.bytes.data() + at, n));
        }
    }
    benchmark::DoNotOptimize(sum);
    if (images != state.iterations() * stream.pictures) state.SkipWithError("pictures were lost");
    SetRates(state, stream);
    state.counters["copies/picture byte"] =
        images > 0 ? static_cast<double>(inPlace + 2 * (images - inPlace)) / static_cast<double>(images) : 0;
}

// The same bytes copied in the same pattern of blocks (one read after the other), each to its own place.
void BM_Memcpy(benchmark::State& state) {
    const TStream& stream = Stream();
    TBytes copy(stream.bytes.size());
    for (auto _ : state) {
        for (size_t at = 0; at < stream.bytes.size(); at += kReadSize) {
            const size_t n = std::min(kReadSize, stream.bytes.size() - at);
            std::memcpy(copy.data() + at, stream.bytes.data() + at, n);
            benchmark::ClobberMemory();
        }
    }
    SetRates(state, stream);
}

BENCHMARK(BM_StreamPath)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);

// Prints as usual, then the speed of the stream path as a fraction of memcpy's.
class TRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& reports) override {
        ConsoleReporter::ReportRuns(reports);
        for (const Run& run : reports) {
            const auto rate = run.counters.find("bytes_per_second");
            if (rate != run.counters.end() && run.run_type == Run::RT_Iteration)
                fRates[run.run_name.function_name] = rate->second.value;
            const auto copies = run.counters.find("copies/picture byte");
            if (copies != run.counters.end() && run.run_type == Run::RT_Iteration) fCopies = copies->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto stream = fRates.find("BM_StreamPath");
        const auto copy = fRates.find("BM_Memcpy");
        if (stream == fRates.end() || copy == fRates.end() || copy->second <= 0) return;
        const double pictureBytes = static_cast<double>(Stream().bytes.size()) / Stream().pictures;
        std::printf("\nstream path: %.1f MB/s, %.0f pictures/s; memcpy: %.1f MB/s, %.0f pictures/s; ratio %.3f\n",
                    stream->second / 1e6, stream->second / pictureBytes, copy->second / 1e6,
                    copy->second / pictureBytes, stream->second / copy->second);
        std::printf("copies of each picture byte after the read buffer: %.2f (aim: at most 1)\n", fCopies);
    }

private:
    std::map<std::string, double> fRates;
    double fCopies = 0;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
