// SPDX-License-Identifier: Apache-2.0
// The API's two ways of taking a stream, over many sensors in one process: opens the named sensors
// through the face alone, puts them in adjust mode at FPS packets per second and reads their frames for
// SECONDS, either
//   callbacks: on_frame on the context's event thread (the queue of next() turned off), or
//   pull:      next() in one loop on the main thread (the event thread fills the queues),
// and prints the process's CPU per picture and its voluntary context switches per picture (each one a
// thread that went to sleep and was woken again), measured from one second in:
//   face_reader MODE pictures=N dropped=N lost=N cpu_us_per_picture=X wakeups_per_picture=X
// bench/face-scale.sh runs both modes alternately against the same simulated sensors.
//
//   qv_bench_face_reader callbacks|pull SECONDS FPS SENSOR...   exit status: 0 done, 1 failed, 2 usage
#include <qvsensor/qvsensor.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct TUsage {
    double Cpu = 0;
    long Switches = 0;
};

TUsage Usage() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return {static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6,
            usage.ru_nvcsw};
}

int UsageError(const char* why) {
    if (why) std::fprintf(stderr, "qv_bench_face_reader: %s\n", why);
    std::fprintf(stderr, "usage: qv_bench_face_reader callbacks|pull SECONDS FPS SENSOR...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("usage: qv_bench_face_reader callbacks|pull SECONDS FPS SENSOR...\n"
                    "Reads the sensors' frames through on_frame callbacks or next() and prints the CPU and\n"
                    "the wake-ups per picture.\n");
        return 0;
    }
    if (argc < 5) return UsageError(nullptr);
    const std::string mode = argv[1];
    if (mode != "callbacks" && mode != "pull") return UsageError("MODE must be callbacks or pull");
    const bool pull = mode == "pull";
    char* end = nullptr;
    const double seconds = std::strtod(argv[2], &end);
    if (end == argv[2] || *end != '\0' || !(seconds >= 2 && seconds <= 3600)) return UsageError("SECONDS must be 2 to 3600");
    const unsigned long fps = std::strtoul(argv[3], &end, 10);
    if (end == argv[3] || *end != '\0' || fps == 0 || fps > 100000) return UsageError("FPS must be 1 to 100000");

    auto ctx = qv::context::create();
    if (!ctx) {
        std::fprintf(stderr, "qv_bench_face_reader: %s\n", ctx.error().message().c_str());
        return 1;
    }
    std::atomic<uint64_t> pictures{0};
    std::atomic<uint64_t> sum{0};
    std::vector<qv::sensor> sensors;
    for (int i = 4; i < argc; ++i) {
        auto s = ctx->open(argv[i]);
        if (!s) {
            std::fprintf(stderr, "qv_bench_face_reader: %s: %s\n", argv[i], s.error().message().c_str());
            return 1;
        }
        for (auto [name, value] : {std::pair<const char*, std::uint32_t>{"mode", 1}, {"fps", static_cast<std::uint32_t>(fps)}}) {
            if (auto set = s->set(name, value); !set) {
                std::fprintf(stderr, "qv_bench_face_reader: %s: %s\n", argv[i], set.error().message().c_str());
                return 1;
            }
        }
        if (!pull) {
            // Counted on the event thread only: plain stores, as a program's callback would keep them.
            s->set_queue_capacity(0);
            s->on_frame([&](const qv::frame& f) {
                if (!f.picture) return;
                pictures.store(pictures.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
                sum.store(sum.load(std::memory_order_relaxed) + f.picture->bytes[0], std::memory_order_relaxed);
            });
        }
        sensors.push_back(std::move(*s));
    }
    for (auto& s : sensors)
        if (auto started = s.start(); !started) {
            std::fprintf(stderr, "qv_bench_face_reader: %s\n", started.error().message().c_str());
            return 1;
        }
    const auto t0 = std::chrono::steady_clock::now();
    const auto warm = t0 + std::chrono::seconds(1);
    const auto stop = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    TUsage from{};
    uint64_t picturesFrom = 0;
    bool measuring = false;
    if (pull) {
        uint64_t taken = 0;
        uint64_t total = 0;
        while (std::chrono::steady_clock::now() < stop) {
            if (!measuring && std::chrono::steady_clock::now() >= warm) {
                measuring = true;
                from = Usage();
                picturesFrom = taken;
            }
            for (auto& s : sensors) {
                auto f = s.next(std::chrono::seconds(5));
                if (!f) {
                    std::fprintf(stderr, "qv_bench_face_reader: %s\n", f.error().message().c_str());
                    return 1;
                }
                if (f->picture) {
                    ++taken;
                    total += f->picture->bytes[0];
                }
            }
        }
        pictures = taken;
        sum = total;
    } else {
        std::this_thread::sleep_until(warm);
        from = Usage();
        picturesFrom = pictures.load();
        std::this_thread::sleep_until(stop);
    }
    const TUsage to = Usage();
    const uint64_t counted = pictures.load() - picturesFrom;
    for (auto& s : sensors) (void)s.stop();
    std::uint64_t dropped = 0, lost = 0;
    for (auto& s : sensors) {
        const qv::stream_stats st = s.stats();
        dropped += st.frames_dropped;
        lost += st.packets_lost;
    }
    const double per = counted > 0 ? 1.0 / static_cast<double>(counted) : 0.0;
    std::printf("face_reader %s pictures=%llu dropped=%llu lost=%llu cpu_us_per_picture=%.1f "
                "wakeups_per_picture=%.2f checksum=%llu\n",
                mode.c_str(), static_cast<unsigned long long>(counted), static_cast<unsigned long long>(dropped),
                static_cast<unsigned long long>(lost), (to.Cpu - from.Cpu) * 1e6 * per,
                static_cast<double>(to.Switches - from.Switches) * per, static_cast<unsigned long long>(sum.load()));
    return 0;
}
