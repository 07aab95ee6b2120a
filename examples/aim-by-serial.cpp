// SPDX-License-Identifier: Apache-2.0
// Opens a sensor by its serial, waits with the pull API for 100 aiming points and prints them in
// millimetres: aim-by-serial SERIAL [COUNT].
#include "Example.h"

#include <cstdlib>

int main(int argc, char** argv) {
    if (example::AskedForHelp(argc, argv, "aim-by-serial SERIAL [COUNT]")) return 0;
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: aim-by-serial SERIAL [COUNT]\n");
        return 2;
    }
    const long wanted = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 100;
    if (wanted <= 0) return 2;
    auto ctx = qv::context::create();
    if (!ctx) return 1;
    auto sensor = example::OpenSensor(*ctx, argv[1]);
    if (!sensor) return 1;
    // Main mode: an aiming point in every packet (adjust mode sends pictures).
    qv::result<void> started = sensor->set("mode", 2u);
    if (started) started = sensor->start();
    if (!started) {
        std::fprintf(stderr, "cannot start the points: %s\n", started.error().message().c_str());
        return 1;
    }
    for (long n = 0; n < wanted;) {
        auto f = sensor->next(std::chrono::seconds(5));
        if (!f) {
            std::fprintf(stderr, "after %ld points: %s\n", n, f.error().message().c_str());
            return 1;
        }
        if (!f->point) continue;
        std::printf("%ld  x %8.2f mm  y %8.2f mm%s\n", ++n, f->point->x_mm, f->point->y_mm,
                    f->point->valid ? "" : "  (no target)");
    }
    return 0;
}
