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

#include "StreamBytes.h"
#include "qvsensor/sensor/OrlixUsbQV.h"

namespace {

using namespace bench;

struct TStream {
    TBytes bytes;
    size_t pictures = 0;
};

const TStream& Stream() {
    static const TStream stream{StreamBytes(), kPictures};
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
