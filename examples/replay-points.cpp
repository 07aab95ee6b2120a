// SPDX-License-Identifier: Apache-2.0
// Plays a recording (`qvtool record`, qv::sensor::start_recording) as a sensor and prints its aiming
// points as CSV, at the pace they were recorded (SPEED 1), faster, or as fast as the file decodes
// (SPEED 0): replay-points FILE [SPEED]. The program is the one it would be for a live sensor, but for
// the open and the end of the file.
#include "Example.h"

#include <cmath>
#include <cstdlib>

int main(int argc, char** argv) {
    const char* usage = "replay-points FILE [SPEED]   (SPEED: 1 as recorded, 0 as fast as it decodes)";
    if (example::AskedForHelp(argc, argv, usage)) return 0;
    qv::replay_options options;
    char* end = nullptr;
    if (argc > 2) options.speed = std::strtod(argv[2], &end);
    if (argc < 2 || argc > 3 || (argc > 2 && (*end != '\0' || !(options.speed >= 0) || std::isinf(options.speed)))) {
        std::fprintf(stderr, "usage: %s\n", usage);
        return 2;
    }
    options.wait_for_queue = true;  // every frame, however fast they come
    auto ctx = qv::context::create();
    if (!ctx) return 1;
    auto sensor = ctx->open_replay(argv[1], options);
    if (!sensor) {
        std::fprintf(stderr, "cannot play %s: %s\n", argv[1], sensor.error().message().c_str());
        return 1;
    }
    if (auto started = sensor->start(); !started) {
        std::fprintf(stderr, "%s\n", started.error().message().c_str());
        return 1;
    }
    std::printf("tick,packet,x_mm,y_mm\n");
    for (;;) {
        auto f = sensor->next(std::chrono::seconds(5));
        if (!f) {
            if (f.error().code == qv::errc::end_of_stream) return 0;
            std::fprintf(stderr, "%s\n", f.error().message().c_str());
            return 1;
        }
        // Without a target in sight the millimetres are NaN, printed as "nan".
        if (f->point) std::printf("%u,%u,%.3f,%.3f\n", f->sensor_tick, f->packet_number, f->point->x_mm, f->point->y_mm);
    }
}
