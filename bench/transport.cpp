// SPDX-License-Identifier: Apache-2.0
// Transport benchmarks, each printed with its baseline and their ratio:
//  - hand-over latency: from the device host writing the last byte of a buffer (on the device's own
//    thread) to DataReceived running on the main thread, against a bare one-way trip of the same bytes
//    over a Unix socket between two threads;
//  - stream throughput through TUsbDevice (driver-bound, 10240-byte reads), against plain blocking reads
//    of the same device socket by one thread.
// Both run with the default reader (served from the main loop, buffer lent) and, for comparison, with
// the worker-thread reader (synchronous hand-over of a copy).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvsensor/devicehost/DeviceHost.h"
#include "qvsensor/core/MessageLoop.h"
#include "qvsensor/usb/UsbDevice.h"

namespace qv {
namespace {

using TClock = std::chrono::steady_clock;
constexpr size_t LATENCY_BYTES = 64;
constexpr uint32_t READ_SIZE = 10240;
constexpr size_t THROUGHPUT_BYTES_PER_ITERATION = 16 << 20;
/// The latency benchmarks run twice: back to back (argument 0: the writer writes as soon as the reader
/// waits, while the other threads of the chain may still be winding down), and settled (argument 50:
/// the writer first lets every thread of the chain go to sleep for 50 us, so each trip starts from
/// idle threads, as a lone buffer does). Nothing of the waiting is timed.
void Settle(const benchmark::State& state) {
    if (state.range(0) > 0) std::this_thread::sleep_for(std::chrono::microseconds(state.range(0)));
}

/// A private device directory with one driver-bound device host in it.
class TBenchDevice {
public:
    TBenchDevice() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        fDir = pattern;
        TDeviceHostConfig config;
        config.Directory = fDir;
        config.Name = "bench0";
        Host = std::make_unique<TDeviceHost>(std::move(config));
    }
    ~TBenchDevice() {
        Host.reset();
        std::filesystem::remove_all(fDir);
    }
    std::unique_ptr<TDeviceHost> Host;

private:
    std::string fDir;
};

/// Receives on the main thread and notes when the last delivery ran.
class TTimingDevice : public TUsbDevice {
public:
    using TUsbDevice::TUsbDevice;
    void DataReceived(TDataBlock, int32_t size) override {
        Received += static_cast<size_t>(size);
        ++Deliveries;
        LastDelivery = TClock::now();
    }
    void DataLent(std::span<const uint8_t> data) override {
        Received += data.size();
        ++Deliveries;
        LastDelivery = TClock::now();
    }
    size_t Received = 0;
    uint64_t Deliveries = 0;
    TClock::time_point LastDelivery;
};

// ---- latency --------------------------------------------------------------------------------

/// Baseline: one thread writes LATENCY_BYTES into a socket, another blocked in recv takes them.
void BM_BareSocketOneWay(benchmark::State& state) {
    int data[2], ack[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, data);
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, ack);
    std::atomic<int64_t> sentAt{0};
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        std::vector<uint8_t> buffer(LATENCY_BYTES);
        for (;;) {
            size_t got = 0;
            while (got < LATENCY_BYTES) {
                const ssize_t n = ::recv(data[1], buffer.data() + got, LATENCY_BYTES - got, 0);
                if (n <= 0) return;
                got += static_cast<size_t>(n);
            }
            const int64_t latency = TClock::now().time_since_epoch().count() - sentAt.load();
            ::send(ack[1], &latency, sizeof latency, MSG_NOSIGNAL);
            if (done) return;
        }
    });
    std::vector<uint8_t> payload(LATENCY_BYTES, 0x5A);
    for (auto _ : state) {
        Settle(state);
        sentAt = TClock::now().time_since_epoch().count();
        ::send(data[0], payload.data(), payload.size(), MSG_NOSIGNAL);
        int64_t latency = 0;
        ::recv(ack[0], &latency, sizeof latency, MSG_WAITALL);
        state.SetIterationTime(static_cast<double>(latency) * TClock::period::num / TClock::period::den);
    }
    done = true;
    ::shutdown(data[0], SHUT_RDWR);
    receiver.join();
    for (int fd : {data[0], data[1], ack[0], ack[1]}) ::close(fd);
}
BENCHMARK(BM_BareSocketOneWay)->Arg(0)->Arg(50)->UseManualTime()->MinTime(0.3);

/// The device host's thread writes the last byte; DataReceived runs on the main thread.
/// Second argument: 1 reads from the main loop (the default), 0 with the worker thread.
void BM_HandOverLatency(benchmark::State& state) {
    TBenchDevice bench;
    TDeviceHost& host = *bench.Host;
    if (!host.Start()) return state.SkipWithError("device host did not start");
    auto device = TComponent::Make<TTimingDevice>(host.Path());
    device->ReadInLoop(state.range(1) != 0);
    if (!device->Open()) return state.SkipWithError("open failed");

    std::mutex mutex;
    std::condition_variable go;
    int requested = 0;
    bool quit = false;
    std::atomic<int64_t> sentAt{0};
    std::thread feeder([&] {  // the device's own thread, as a simulator has
        const std::vector<uint8_t> payload(LATENCY_BYTES, 0x88);
        for (int served = 0;; ++served) {
            {
                std::unique_lock lock(mutex);
                go.wait(lock, [&] { return quit || requested > served; });
                if (quit) return;
            }
            host.WaitForPendingReads(DRIVER_STREAM_PIPE, 1, 10000);  // the reader is waiting
            Settle(state);
            sentAt = TClock::now().time_since_epoch().count();
            host.Stream(payload);
        }
    });
    TMessageLoop& loop = TMessageLoop::Current();
    for (auto _ : state) {
        const size_t before = device->Received;
        {
            std::lock_guard lock(mutex);
            ++requested;
        }
        go.notify_one();
        loop.RunUntil([&] { return device->Received >= before + LATENCY_BYTES; }, 10000);
        const int64_t latency = device->LastDelivery.time_since_epoch().count() - sentAt.load();
        state.SetIterationTime(static_cast<double>(latency) * TClock::period::num / TClock::period::den);
    }
    {
        std::lock_guard lock(mutex);
        quit = true;
    }
    go.notify_one();
    feeder.join();
    device.reset();
}
BENCHMARK(BM_HandOverLatency)->ArgsProduct({{0, 50}, {1, 0}})->UseManualTime()->MinTime(0.3);

/// For the breakdown: the same trip ending where the reader thread learns of the completed read.
void BM_DeviceFileOneWay(benchmark::State& state) {
    TBenchDevice bench;
    TDeviceHost& host = *bench.Host;
    if (!host.Start()) return state.SkipWithError("device host did not start");
    const TDeviceHandle handle = OpenDevice(host.Path());
    if (handle == INVALID_DEVICE_HANDLE) return state.SkipWithError("open failed");
    std::atomic<int64_t> sentAt{0};
    std::atomic<bool> quit{false};
    std::thread feeder([&] {
        const std::vector<uint8_t> payload(LATENCY_BYTES, 0x88);
        while (!quit) {
            if (!host.WaitForPendingReads(DRIVER_STREAM_PIPE, 1, 100)) continue;
            Settle(state);
            sentAt = TClock::now().time_since_epoch().count();
            host.Stream(payload);
        }
    });
    std::vector<uint8_t> buffer(READ_SIZE);
    TOverlapped o;
    for (auto _ : state) {
        ReadDevice(handle, DRIVER_STREAM_PIPE, buffer.data(), READ_SIZE, o);
        uint32_t n = 0;
        GetOverlappedResult(handle, o, n, true);
        const int64_t latency = TClock::now().time_since_epoch().count() - sentAt.load();
        state.SetIterationTime(static_cast<double>(latency) * TClock::period::num / TClock::period::den);
    }
    quit = true;
    feeder.join();
    CloseDevice(handle);
}
BENCHMARK(BM_DeviceFileOneWay)->Arg(0)->Arg(50)->UseManualTime()->MinTime(0.3);

// ---- throughput -----------------------------------------------------------------------------

/// Serves every read at once with a full 10240-byte chunk of the stream.
void FeedOnDemand(TDeviceHost& host) {
    static const std::vector<uint8_t> chunk(READ_SIZE, 0x88);
    host.OnDemand([&host](uint8_t) { host.Stream(chunk); });
}

/// A client that speaks the protocol to a device host with plain blocking calls, as a baseline.
class TPlainReader {
public:
    explicit TPlainReader(const std::string& path) : fFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, path.size());
        if (::connect(fFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        EncodeHello(fMessage, {});
        ::send(fFd, fMessage.data(), fMessage.size(), MSG_NOSIGNAL);
        std::vector<uint8_t> answer(FRAME_HEADER_SIZE + 8);
        fConnected = ::recv(fFd, answer.data(), answer.size(), MSG_WAITALL) == static_cast<ssize_t>(answer.size());
    }
    ~TPlainReader() { ::close(fFd); }
    bool Connected() const { return fConnected; }
    /// One read of the driver stream: the request, then a receive that sleeps until the answer comes.
    /// Answers the data bytes, or -1 on a bad frame.
    int64_t Read() {
        fMessage.clear();
        EncodeRead(fMessage, fId++, {DRIVER_STREAM_PIPE, READ_SIZE});
        ::send(fFd, fMessage.data(), fMessage.size(), MSG_NOSIGNAL);
        ::recv(fFd, fBuffer.data(), FRAME_HEADER_SIZE, MSG_WAITALL);
        TFrameHeader header;
        if (DecodeFrameHeader(fBuffer.data(), header) != TProtocolError::None || header.Length > fBuffer.size() ||
            header.Length < COMPLETION_PREFIX_SIZE)
            return -1;
        ::recv(fFd, fBuffer.data(), header.Length, MSG_WAITALL);
        benchmark::DoNotOptimize(fBuffer.data());
        return header.Length - COMPLETION_PREFIX_SIZE;
    }

private:
    const int fFd;
    bool fConnected = false;
    uint32_t fId = 1;
    std::vector<uint8_t> fMessage;
    std::vector<uint8_t> fBuffer = std::vector<uint8_t>(FRAME_HEADER_SIZE + COMPLETION_PREFIX_SIZE + READ_SIZE);
};

/// Baseline: one thread speaks the protocol to the same device host with plain blocking reads.
void BM_PlainSocketReads(benchmark::State& state) {
    TBenchDevice bench;
    TDeviceHost& host = *bench.Host;
    FeedOnDemand(host);
    if (!host.Start()) return state.SkipWithError("device host did not start");
    TPlainReader reader(host.Path());
    if (!reader.Connected()) return state.SkipWithError("connect failed");
    for (auto _ : state) {
        size_t received = 0;
        while (received < THROUGHPUT_BYTES_PER_ITERATION) {
            const int64_t n = reader.Read();
            if (n < 0) return state.SkipWithError("bad frame");
            received += static_cast<size_t>(n);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * THROUGHPUT_BYTES_PER_ITERATION));
}
BENCHMARK(BM_PlainSocketReads)->Unit(benchmark::kMillisecond)->UseRealTime();

/// Argument: 1 reads from the main loop (the default), 0 with the worker thread.
void BM_UsbDeviceStream(benchmark::State& state) {
    TBenchDevice bench;
    TDeviceHost& host = *bench.Host;
    FeedOnDemand(host);
    if (!host.Start()) return state.SkipWithError("device host did not start");
    auto device = TComponent::Make<TTimingDevice>(host.Path());
    device->SynchronizeThread(true);
    device->ReadInLoop(state.range(0) != 0);
    if (!device->Open()) return state.SkipWithError("open failed");
    TMessageLoop& loop = TMessageLoop::Current();
    for (auto _ : state) {
        const size_t target = device->Received + THROUGHPUT_BYTES_PER_ITERATION;
        loop.RunUntil([&] { return device->Received >= target; }, 60000);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * THROUGHPUT_BYTES_PER_ITERATION));
    device.reset();
}
BENCHMARK(BM_UsbDeviceStream)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- processor time per read at a picture rate -------------------------------------------------

constexpr auto PACE = std::chrono::milliseconds(10);  // 100 pictures per second
constexpr size_t PICTURE_BYTES = 7300;                 // an 80 x 80 picture with its frames and points
constexpr int PACED_READS = 300;

double ThreadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

/// The device's own thread streams one picture's bytes every PACE, as a sensor does.
class TPacer {
public:
    explicit TPacer(TDeviceHost& host)
        : fThread([this, &host] {
              const std::vector<uint8_t> picture(PICTURE_BYTES, 0x88);
              auto next = TClock::now();
              while (!fQuit) {
                  next += PACE;
                  std::this_thread::sleep_until(next);
                  host.Stream(picture);
              }
          }) {}
    ~TPacer() {
        fQuit = true;
        fThread.join();
    }

private:
    std::atomic<bool> fQuit{false};
    std::thread fThread;
};

/// Baseline: the reading thread's processor time per read (over PACED_READS reads) with plain blocking
/// reads of the socket (a request, then a receive that sleeps until the picture comes).
void BM_PacedPlainReads(benchmark::State& state) {
    TBenchDevice bench;
    TDeviceHost& host = *bench.Host;
    if (!host.Start()) return state.SkipWithError("device host did not start");
    TPlainReader reader(host.Path());
    if (!reader.Connected()) return state.SkipWithError("connect failed");
    TPacer pacer(host);
    for (auto _ : state) {
        const double before = ThreadCpuSeconds();
        for (int read = 0; read < PACED_READS; ++read)
            if (reader.Read() < 0) return state.SkipWithError("bad frame");
        state.SetIterationTime((ThreadCpuSeconds() - before) / PACED_READS);
    }
}
BENCHMARK(BM_PacedPlainReads)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

/// The main thread's processor time per delivered read through TUsbDevice with its default reader (the
/// only host thread it uses).
void BM_PacedUsbDevice(benchmark::State& state) {
    TBenchDevice bench;
    TDeviceHost& host = *bench.Host;
    if (!host.Start()) return state.SkipWithError("device host did not start");
    auto device = TComponent::Make<TTimingDevice>(host.Path());
    if (!device->Open()) return state.SkipWithError("open failed");
    TMessageLoop& loop = TMessageLoop::Current();
    TPacer pacer(host);
    for (auto _ : state) {
        // One run of the loop for every read, as a program's main loop runs.
        const double before = ThreadCpuSeconds();
        const uint64_t target = device->Deliveries + PACED_READS;
        loop.RunUntil([&] { return device->Deliveries >= target; }, 60000);
        state.SetIterationTime((ThreadCpuSeconds() - before) / PACED_READS);
    }
    device.reset();
}
BENCHMARK(BM_PacedUsbDevice)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

/// Prints every run as usual and keeps the figures for the ratios.
class TRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto bytes = run.counters.find("bytes_per_second");
            Figures[run.benchmark_name()] = bytes != run.counters.end() ? static_cast<double>(bytes->second)
                                                                         : run.GetAdjustedRealTime();
        }
    }
    std::map<std::string, double> Figures;
};

void PrintRatio(const TRatioReporter& reporter, const char* what, const std::string& measured,
                const std::string& baseline, const char* aim, bool higherIsBetter) {
    // With --benchmark_repetitions the medians are compared.
    auto find = [&](const std::string& name) {
        auto it = reporter.Figures.find(name + "_median");
        return it != reporter.Figures.end() ? it : reporter.Figures.find(name);
    };
    auto m = find(measured), b = find(baseline);
    if (m == reporter.Figures.end() || b == reporter.Figures.end() || b->second == 0) return;
    const double ratio = m->second / b->second;
    std::printf("%-36s %s / %s = %.2f (%s; %s is better)\n", what, measured.c_str(), baseline.c_str(), ratio, aim,
                higherIsBetter ? "higher" : "lower");
}

/// The processor time per read at 100 pictures/s of both readers, and their ratio.
void PrintPacedCpu(const TRatioReporter& reporter) {
    const std::string suffix = "/iterations:1/manual_time";
    auto loop = reporter.Figures.find("BM_PacedUsbDevice" + suffix);
    auto plain = reporter.Figures.find("BM_PacedPlainReads" + suffix);
    if (loop == reporter.Figures.end() || plain == reporter.Figures.end() || plain->second == 0) return;
    // The figures are in the benchmarks' unit, microseconds.
    std::printf("%-36s %.1f us per read through TUsbDevice, %.1f us with plain blocking reads = %.2f (lower is better)\n",
                "host CPU per read at 100 reads/s", loop->second, plain->second, loop->second / plain->second);
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    qv::TRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    for (const char* reader : {"1", "0"}) {
        for (const char* settle : {"0", "50"}) {
            const std::string suffix = std::string("/") + settle + "/min_time:0.300/manual_time";
            const std::string what = std::string(settle[0] == '0' ? "hand-over latency" : "hand-over latency (settled)") +
                                     (reader[0] == '1' ? "" : " [thread]");
            qv::PrintRatio(reporter, what.c_str(), "BM_HandOverLatency/" + std::string(settle) + "/" + reader +
                           "/min_time:0.300/manual_time", "BM_BareSocketOneWay" + suffix, "aim: at most 2", false);
        }
    }
    qv::PrintRatio(reporter, "stream throughput", "BM_UsbDeviceStream/1/real_time", "BM_PlainSocketReads/real_time",
                   "aim: at least 0.8", true);
    qv::PrintRatio(reporter, "stream throughput [thread]", "BM_UsbDeviceStream/0/real_time",
                   "BM_PlainSocketReads/real_time", "the worker-thread reader", true);
    qv::PrintPacedCpu(reporter);
    benchmark::Shutdown();
    return 0;
}
