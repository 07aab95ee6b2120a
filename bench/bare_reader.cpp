// SPDX-License-Identifier: Apache-2.0
// The floor of the socket path's cost: a bare epoll reader of N streams, with nothing of the library.
// Each stream is a Unix socket pair. The reader (the main thread) keeps one read request in flight per
// stream: it sends a 16-byte request, waits in one epoll for every stream, takes the answer whole, and
// sends the next request. A paced writer thread (the device's role) answers each stream's requests with
// packets due at PACKETS_PER_SECOND, the streams' phases spread evenly over one period; a packet that is
// due while no request is in flight waits for the next one, as a device's queue does.
//
//   qv_bench_bare_reader [STREAMS=32] [SECONDS=10] [PACKETS_PER_SECOND=400] [PACKET_BYTES=1200]
//
// It prints the reader thread's CPU over the run after one second of warm-up, as a share of one core
// and per picture (4 packets: the simulator's packet rate is four times its picture rate), so that
// bench/scale.sh can set it beside the host's figure of the same run.
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kRequestBytes = 16;
constexpr int kPacketsPerPicture = 4;

int64_t NowNs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

double ThreadCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

long Argument(int argc, char** argv, int index, long fallback, long low, long high) {
    if (argc <= index) return fallback;
    char* end = nullptr;
    const long value = std::strtol(argv[index], &end, 10);
    if (end == argv[index] || *end != '\0' || value < low || value > high) {
        std::fprintf(stderr, "qv_bench_bare_reader: argument %d must be a number from %ld to %ld\n", index, low, high);
        std::exit(2);
    }
    return value;
}

struct TStream {
    int Reader = -1;
    int Writer = -1;
    // Writer thread.
    int64_t Due = 0;
    uint32_t Queued = 0;     ///< packets due and not yet sent
    uint32_t Requests = 0;   ///< requests received and not yet answered
    size_t RequestBytes = 0;  ///< bytes of a request received so far
    // Reader thread.
    size_t AnswerBytes = 0;
    uint64_t Packets = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("usage: qv_bench_bare_reader [STREAMS=32] [SECONDS=10] [PACKETS_PER_SECOND=400] "
                    "[PACKET_BYTES=1200]\n");
        return 0;
    }
    const auto streams = static_cast<size_t>(Argument(argc, argv, 1, 32, 1, 1024));
    const long seconds = Argument(argc, argv, 2, 10, 2, 3600);
    const long rate = Argument(argc, argv, 3, 400, 1, 100000);
    const auto packetBytes = static_cast<size_t>(Argument(argc, argv, 4, 1200, 1, 1 << 20));
    const int64_t period = 1000000000 / rate;

    std::vector<TStream> all(streams);
    for (size_t i = 0; i < streams; ++i) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            std::perror("socketpair");
            return 1;
        }
        all[i].Reader = pair[0];
        all[i].Writer = pair[1];
    }
    const int64_t start = NowNs();
    const int64_t end = start + seconds * 1000000000;
    for (size_t i = 0; i < streams; ++i) all[i].Due = start + period * static_cast<int64_t>(i) / static_cast<int64_t>(streams);

    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const int ep = ::epoll_create1(EPOLL_CLOEXEC);
        for (size_t i = 0; i < streams; ++i) {
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u64 = i;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, all[i].Writer, &e);
        }
        std::vector<uint8_t> packet(packetBytes, 0x5A);
        std::vector<epoll_event> events(streams);
        uint8_t scratch[256];
        while (!stop.load()) {
            const int64_t now = NowNs();
            int64_t next = now + period;
            for (TStream& s : all) {
                while (s.Due <= now) {
                    ++s.Queued;
                    s.Due += period;
                }
                while (s.Queued > 0 && s.Requests > 0) {
                    if (!WriteAll(s.Writer, packet.data(), packet.size())) return;
                    --s.Queued;
                    --s.Requests;
                }
                if (s.Due < next) next = s.Due;
            }
            const int64_t wait = next - NowNs();
            const int timeoutMs = wait <= 0 ? 0 : static_cast<int>((wait + 999999) / 1000000);
            const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeoutMs);
            for (int k = 0; k < n; ++k) {
                TStream& s = all[events[static_cast<size_t>(k)].data.u64];
                const ssize_t got = ::read(s.Writer, scratch, sizeof scratch);
                if (got <= 0) continue;
                s.RequestBytes += static_cast<size_t>(got);
                s.Requests += static_cast<uint32_t>(s.RequestBytes / kRequestBytes);
                s.RequestBytes %= kRequestBytes;
            }
        }
        ::close(ep);
    });

    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    const uint8_t request[kRequestBytes] = {1};
    for (size_t i = 0; i < streams; ++i) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, all[i].Reader, &e);
        WriteAll(all[i].Reader, request, sizeof request);
    }
    std::vector<uint8_t> buffer(packetBytes > 10240 ? packetBytes : 10240);
    std::vector<epoll_event> events(streams);
    const int64_t warm = start + 1000000000;
    bool measuring = false;
    double cpuFrom = 0;
    uint64_t packetsFrom = 0;
    uint64_t packets = 0;
    while (NowNs() < end) {
        const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
        if (!measuring && NowNs() >= warm) {
            measuring = true;
            cpuFrom = ThreadCpuSeconds();
            packetsFrom = packets;
        }
        for (int k = 0; k < n; ++k) {
            TStream& s = all[events[static_cast<size_t>(k)].data.u64];
            const ssize_t got = ::read(s.Reader, buffer.data(), buffer.size());
            if (got <= 0) continue;
            s.AnswerBytes += static_cast<size_t>(got);
            while (s.AnswerBytes >= packetBytes) {
                s.AnswerBytes -= packetBytes;
                ++s.Packets;
                ++packets;
                WriteAll(s.Reader, request, sizeof request);
            }
        }
    }
    const double cpu = ThreadCpuSeconds() - cpuFrom;
    const double span = static_cast<double>(end - warm) / 1e9;
    stop = true;
    writer.join();
    ::close(ep);
    uint64_t fewest = UINT64_MAX;
    for (TStream& s : all) {
        if (s.Packets < fewest) fewest = s.Packets;
        ::close(s.Reader);
        ::close(s.Writer);
    }
    const double pictures = static_cast<double>(packets - packetsFrom) / kPacketsPerPicture;
    std::printf("bare reader: streams %zu, packets/s per stream %.0f (fewest %.0f), packet %zu bytes\n", streams,
                static_cast<double>(packets) / static_cast<double>(streams) / static_cast<double>(seconds),
                static_cast<double>(fewest) / static_cast<double>(seconds), packetBytes);
    std::printf("bare reader: %.2f %% of one core, %.1f us per picture\n", cpu / span * 100,
                pictures > 0 ? cpu / pictures * 1e6 : 0.0);
    return 0;
}
