// SPDX-License-Identifier: Apache-2.0
// Streams aiming points to standard output as CSV: points-csv [COUNT [SENSOR]].
// The callback runs on the context's event thread, with each frame lent for the call.
#include "Example.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

int main(int argc, char** argv) {
    if (example::AskedForHelp(argc, argv, "points-csv [COUNT [SENSOR]]")) return 0;
    const long wanted = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100;
    if (wanted <= 0) return 2;
    auto ctx = qv::context::create();
    if (!ctx) return 1;
    auto sensor = example::OpenSensor(*ctx, argc > 2 ? argv[2] : "");
    if (!sensor) return 1;

    std::mutex mutex;
    std::condition_variable enough;
    long points = 0;
    std::printf("tick,packet,x_mm,y_mm\n");
    sensor->on_frame([&](const qv::frame& f) {
        if (!f.point) return;
        std::lock_guard lock(mutex);
        if (points >= wanted) return;
        // Without a target in sight the millimetres are NaN, printed as "nan".
        std::printf("%u,%u,%.3f,%.3f\n", f.sensor_tick, f.packet_number, f.point->x_mm, f.point->y_mm);
        if (++points == wanted) enough.notify_one();
    });
    sensor->set_queue_capacity(0);  // the callback is all this program uses
    if (auto started = sensor->start(); !started) {
        std::fprintf(stderr, "%s\n", started.error().message().c_str());
        return 1;
    }
    std::unique_lock lock(mutex);
    const bool done = enough.wait_for(lock, std::chrono::seconds(10), [&] { return points >= wanted; });
    if (!done) std::fprintf(stderr, "only %ld of %ld points came in time\n", points, wanted);
    return done ? 0 : 1;
}
