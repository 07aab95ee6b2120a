// SPDX-License-Identifier: Apache-2.0
// The floor of the socket path's cost: a bare epoll reader of N streams, with nothing of the library.
// Each stream is a Unix socket pair. A paced writer thread (the device's role) makes each stream's
// pictures at PICTURES_PER_SECOND, the streams' phases spread evenly over one period, and answers the
// reader's requests from what it has queued; the reader (the main thread) waits in one epoll for every
// stream.
//
// It is aligned with what the host's driver-stream transport does over a device socket, so that the
// host's cost can be set beside it honestly:
// - one read request in flight per stream, asking for up to 10240 bytes (the driver stream's read), sent
//   as a 20-byte message (the protocol's 12-byte frame header and its 8-byte read body);
// - the writer answers a request with everything it has queued for that stream, up to the read's size
//   and split anywhere (as the device host does), in one message of 20 bytes (header and completion
//   prefix) plus the data; a picture that is due while no request is in flight waits for the next one;
// - a picture is PICTURE_BYTES on the wire (7072: an 80 x 80 picture of the default simulated sensor,
//   its start payload and 102 continuations, framed), so at 100 pictures/s an answer holds one picture,
//   as the host's reads do;
// - the reader receives up to 64 KiB at a time into the stream's buffer, cuts the answers out of it,
//   looks at one byte of each answer's data and sends the next request as soon as an answer is whole.
// It does not copy, decode or deliver the data: that, and everything else of the library, is what the
// host's figure adds.
//
//   qv_bench_bare_reader [STREAMS=32] [SECONDS=10] [PICTURES_PER_SECOND=100] [PICTURE_BYTES=7072]
//
// It prints the reader thread's CPU over the run after one second of warm-up, as a share of one core
// and per picture, so that bench/scale.sh can set it beside the host's figure of the same run.
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kHeaderBytes = 12;             ///< type, reserved, id, length
constexpr size_t kRequestBytes = kHeaderBytes + 8;  ///< pipe and size
constexpr size_t kPrefixBytes = 8;              ///< status and count in front of an answer's data
constexpr uint32_t kReadBytes = 10240;          ///< what one read asks for
constexpr size_t kReceiveChunk = 64 * 1024;     ///< what one receive asks of the socket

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
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetU32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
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
    size_t Queued = 0;             ///< bytes due and not yet sent
    std::deque<uint32_t> Reads;    ///< ids of the requests received and not yet answered
    std::vector<uint8_t> Request;  ///< bytes of a request received so far
    // Reader thread.
    std::vector<uint8_t> In;  ///< received and not yet taken: at most one partial answer
    size_t InEnd = 0;
    uint32_t NextId = 1;
    uint64_t Bytes = 0;  ///< data bytes of the answers taken
};

void SendRequest(TStream& s) {
    uint8_t request[kRequestBytes] = {0x03};
    PutU32(request + 4, s.NextId++);
    PutU32(request + 8, 8);
    PutU32(request + 16, kReadBytes);
    WriteAll(s.Reader, request, sizeof request);
}

/// Answers the stream's oldest requests from what is queued; false when the socket failed.
bool Answer(TStream& s, std::vector<uint8_t>& message) {
    while (s.Queued > 0 && !s.Reads.empty()) {
        const auto length = static_cast<uint32_t>(std::min<size_t>(s.Queued, kReadBytes));
        uint8_t* p = message.data();
        std::memset(p, 0, kHeaderBytes + kPrefixBytes);
        p[0] = 0x82;
        PutU32(p + 4, s.Reads.front());
        PutU32(p + 8, static_cast<uint32_t>(kPrefixBytes + length));
        PutU32(p + kHeaderBytes + 4, length);
        if (!WriteAll(s.Writer, p, kHeaderBytes + kPrefixBytes + length)) return false;
        s.Queued -= length;
        s.Reads.pop_front();
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("usage: qv_bench_bare_reader [STREAMS=32] [SECONDS=10] [PICTURES_PER_SECOND=100] "
                    "[PICTURE_BYTES=7072]\n");
        return 0;
    }
    const auto streams = static_cast<size_t>(Argument(argc, argv, 1, 32, 1, 1024));
    const long seconds = Argument(argc, argv, 2, 10, 2, 3600);
    const long rate = Argument(argc, argv, 3, 100, 1, 100000);
    const auto pictureBytes = static_cast<size_t>(Argument(argc, argv, 4, 7072, 1, 1 << 20));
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
        all[i].In.resize(kReceiveChunk + kHeaderBytes + kPrefixBytes + kReadBytes);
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
        std::vector<uint8_t> message(kHeaderBytes + kPrefixBytes + kReadBytes, 0x5A);
        std::vector<epoll_event> events(streams);
        uint8_t scratch[4096];
        while (!stop.load()) {
            const int64_t now = NowNs();
            int64_t next = now + period;
            for (TStream& s : all) {
                while (s.Due <= now) {
                    s.Queued += pictureBytes;
                    s.Due += period;
                }
                if (!Answer(s, message)) return;
                if (s.Due < next) next = s.Due;
            }
            const int64_t wait = next - NowNs();
            const int timeoutMs = wait <= 0 ? 0 : static_cast<int>((wait + 999999) / 1000000);
            const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeoutMs);
            for (int k = 0; k < n; ++k) {
                TStream& s = all[events[static_cast<size_t>(k)].data.u64];
                const ssize_t got = ::recv(s.Writer, scratch, sizeof scratch, MSG_DONTWAIT);
                if (got <= 0) continue;
                s.Request.insert(s.Request.end(), scratch, scratch + got);
                size_t at = 0;
                for (; s.Request.size() - at >= kRequestBytes; at += kRequestBytes) s.Reads.push_back(GetU32(&s.Request[at + 4]));
                s.Request.erase(s.Request.begin(), s.Request.begin() + static_cast<std::ptrdiff_t>(at));
                if (!Answer(s, message)) return;
            }
        }
        ::close(ep);
    });

    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < streams; ++i) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, all[i].Reader, &e);
        SendRequest(all[i]);
    }
    std::vector<epoll_event> events(streams);
    const int64_t warm = start + 1000000000;
    bool measuring = false;
    double cpuFrom = 0;
    uint64_t bytesFrom = 0;
    uint64_t bytes = 0;
    uint64_t answers = 0;
    uint32_t touched = 0;
    while (NowNs() < end) {
        const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
        if (!measuring && NowNs() >= warm) {
            measuring = true;
            cpuFrom = ThreadCpuSeconds();
            bytesFrom = bytes;
        }
        for (int k = 0; k < n; ++k) {
            TStream& s = all[events[static_cast<size_t>(k)].data.u64];
            const ssize_t got = ::recv(s.Reader, s.In.data() + s.InEnd, s.In.size() - s.InEnd, MSG_DONTWAIT);
            if (got <= 0) continue;
            s.InEnd += static_cast<size_t>(got);
            size_t at = 0;
            while (s.InEnd - at >= kHeaderBytes) {
                const uint32_t length = GetU32(&s.In[at + 8]);
                if (s.InEnd - at - kHeaderBytes < length) break;
                const size_t data = length - kPrefixBytes;
                if (data > 0) touched += s.In[at + kHeaderBytes + kPrefixBytes];
                s.Bytes += data;
                bytes += data;
                ++answers;
                at += kHeaderBytes + length;
                SendRequest(s);
            }
            if (at > 0) {
                std::memmove(s.In.data(), s.In.data() + at, s.InEnd - at);
                s.InEnd -= at;
            }
        }
    }
    const double cpu = ThreadCpuSeconds() - cpuFrom;
    asm volatile("" : : "r"(touched));  // the byte looked at in each answer is not optimised away
    const double span = static_cast<double>(end - warm) / 1e9;
    stop = true;
    writer.join();
    ::close(ep);
    uint64_t fewest = UINT64_MAX;
    for (TStream& s : all) {
        fewest = std::min(fewest, s.Bytes / pictureBytes);
        ::close(s.Reader);
        ::close(s.Writer);
    }
    const double pictures = static_cast<double>(bytes - bytesFrom) / static_cast<double>(pictureBytes);
    std::printf("bare reader: streams %zu, pictures/s per stream %.0f (fewest %.0f), picture %zu bytes, "
                "%.2f pictures per answer\n",
                streams, static_cast<double>(bytes) / static_cast<double>(pictureBytes) / static_cast<double>(streams) / static_cast<double>(seconds),
                static_cast<double>(fewest) / static_cast<double>(seconds), pictureBytes,
                answers > 0 ? static_cast<double>(bytes) / static_cast<double>(pictureBytes) / static_cast<double>(answers) : 0.0);
    std::printf("bare reader: %.2f %% of one core, %.1f us per picture\n", cpu / span * 100,
                pictures > 0 ? cpu / pictures * 1e6 : 0.0);
    return 0;
}
