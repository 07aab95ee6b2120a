// SPDX-License-Identifier: Apache-2.0
// The stream path through the API's frame callback against the engine's own OnImage and OnNewPoint
// handlers, on the same recorded-like driver stream (80 x 80 pictures with point packets between them)
// lent to the sensor in 10240-byte reads; and the same path with the pull queue on (each picture copied
// into a frame of its own, taken after every read). Prints pictures/s of each; the ratio of the callback
// rates is the cost of the API on the data path.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "StreamBytes.h"
#include "qvsensor/api/FaceEngine.h"

namespace {

using namespace bench;

const TBytes& Stream() { return StreamBytes(); }

template <class AfterRead>
void Feed(qv::TOrlixUsbQVSensor& sensor, AfterRead afterRead) {
    const TBytes& stream = Stream();
    for (size_t at = 0; at < stream.size(); at += kReadSize) {
        const size_t n = std::min(kReadSize, stream.size() - at);
        sensor.DataLent(std::span<const uint8_t>(stream.data() + at, n));
        afterRead();
    }
}

void Rates(benchmark::State& state, size_t pictures) {
    state.counters["pictures/s"] = benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
    if (pictures != state.iterations() * kPictures) state.SkipWithError("pictures were lost");
}

// The engine's handlers, as a program on the classic classes sets them: every point and every picture.
void BM_EngineCallbacks(benchmark::State& state) {
    auto sensor = qv::TComponent::Make<qv::TOrlixUsbQVSensor>(std::string("bench"));
    sensor->AssumeProtocolVersion(18);
    size_t pictures = 0;
    double sum = 0;
    sensor->OnNewPoint([&](qv::TObject*, qv::PQueuedPoint p) { sum += p->xmm; });
    sensor->OnImage([&](qv::TObject*, qv::PQVDataPacket, qv::TBitmap* bitmap) {
        ++pictures;
        sum += bitmap->Bits()[40 * bitmap->RowPitch() + 40];
    });
    for (auto _ : state) Feed(*sensor, [] {});
    benchmark::DoNotOptimize(sum);
    Rates(state, pictures);
}

/// A handle over a sensor that is never opened, its loop on this thread.
struct TFaceBench {
    std::shared_ptr<qv::detail::context_impl> Context = std::make_shared<qv::detail::context_impl>(false);
    std::unique_ptr<qv::detail::sensor_impl> Handle;

    explicit TFaceBench(size_t capacity) {
        Context->Start();
        Handle = std::make_unique<qv::detail::sensor_impl>(Context, "bench");
        Handle->Engine = qv::TComponent::Make<qv::TFaceSensor>(std::string("bench"));
        Handle->Engine->AssumeProtocolVersion(18);
        Handle->AttachHandlers();
        Handle->CapacityHint = capacity;
        qv::TMutexLock lock(Handle->Mutex);
        Handle->Capacity = capacity;
        Handle->Running = true;
    }
    ~TFaceBench() { Handle->Engine.reset(); }
};

// The API's frame callback: one frame per packet, the picture lent.
void BM_FaceCallback(benchmark::State& state) {
    TFaceBench bench(0);
    size_t pictures = 0;
    double sum = 0;
    bench.Handle->OnFrame = [&](const qv::frame& f) {
        if (f.point) sum += f.point->x_mm;
        if (f.picture) {
            ++pictures;
            sum += f.picture->bytes[40 * f.picture->stride + 40];
        }
    };
    for (auto _ : state) Feed(*bench.Handle->Engine, [] {});
    benchmark::DoNotOptimize(sum);
    Rates(state, pictures);
}

// The pull queue: every frame copied into the queue and taken after each read.
void BM_FacePull(benchmark::State& state) {
    TFaceBench bench(64);
    size_t pictures = 0;
    double sum = 0;
    qv::detail::sensor_impl& h = *bench.Handle;
    const auto drain = [&] {
        qv::TMutexLock lock(h.Mutex);
        while (!h.Queue.empty()) {
            const qv::frame& f = h.Queue.front();
            if (f.point) sum += f.point->x_mm;
            if (f.picture) {
                ++pictures;
                sum += f.picture->bytes[40 * f.picture->stride + 40];
            }
            h.Queue.pop_front();
        }
    };
    for (auto _ : state) Feed(*h.Engine, drain);
    benchmark::DoNotOptimize(sum);
    Rates(state, pictures);
}

BENCHMARK(BM_EngineCallbacks)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FaceCallback)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FacePull)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
