// SPDX-License-Identifier: Apache-2.0
// The C++ side of the Python module's stream benchmark (frames.py): opens the named sensors, puts them in
// adjust mode at FPS packets per second, and takes their frames with the pull API (next()) in one loop
// for SECONDS, as the Python loop does with frames(). Prints one line of figures:
//   pictures=N dropped=N lost=N cpu_s=X wall_s=X
// (dropped: frames the full queues dropped; lost: gaps in the sensors' packet numbers).
//   pull-reader SECONDS FPS SENSOR...      exit status: 0 done, 1 failed, 2 usage
#include <qvsensor/qvsensor.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: pull-reader SECONDS FPS SENSOR...\n");
        return 2;
    }
    const double seconds = std::strtod(argv[1], nullptr);
    const auto fps = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    if (!(seconds > 0) || fps == 0) {
        std::fprintf(stderr, "pull-reader: SECONDS and FPS must be above 0\n");
        return 2;
    }
    auto ctx = qv::context::create();
    if (!ctx) {
        std::fprintf(stderr, "pull-reader: %s\n", ctx.error().message().c_str());
        return 1;
    }
    std::vector<qv::sensor> sensors;
    for (int i = 3; i < argc; ++i) {
        auto s = ctx->open(argv[i]);
        if (!s) {
            std::fprintf(stderr, "pull-reader: %s: %s\n", argv[i], s.error().message().c_str());
            return 1;
        }
        for (auto [name, value] : {std::pair<const char*, std::uint32_t>{"mode", 1}, {"fps", fps}}) {
            if (auto set = s->set(name, value); !set) {
                std::fprintf(stderr, "pull-reader: %s: %s\n", argv[i], set.error().message().c_str());
                return 1;
            }
        }
        sensors.push_back(std::move(*s));
    }
    for (auto& s : sensors)
        if (auto started = s.start(); !started) {
            std::fprintf(stderr, "pull-reader: %s\n", started.error().message().c_str());
            return 1;
        }
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const auto end = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    std::uint64_t pictures = 0;
    long sum = 0;
    while (std::chrono::steady_clock::now() < end) {
        for (auto& s : sensors) {
            auto f = s.next(std::chrono::seconds(5));
            if (!f) {
                std::fprintf(stderr, "pull-reader: %s\n", f.error().message().c_str());
                return 1;
            }
            if (f->picture) {
                ++pictures;
                sum += f->picture->bytes[0];
            }
        }
    }
    const double cpu = CpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::uint64_t dropped = 0, lost = 0;
    for (auto& s : sensors) {
        const qv::stream_stats st = s.stats();
        dropped += st.frames_dropped;
        lost += st.packets_lost;
    }
    std::printf("pictures=%llu dropped=%llu lost=%llu cpu_s=%.3f wall_s=%.3f checksum=%ld\n",
                static_cast<unsigned long long>(pictures), static_cast<unsigned long long>(dropped),
                static_cast<unsigned long long>(lost), cpu, wall, sum);
    return 0;
}
