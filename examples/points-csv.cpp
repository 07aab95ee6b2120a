// SPDX-License-Identifier: Apache-2.0
// Streams aiming points to standard output as CSV: points-csv [COUNT [SENSOR_PATH]].
// The sensor's readers hand data to the main thread; the message loop below delivers it to OnNewPoint.
#include "Example.h"

#include <qvsensor/platform/MessageLoop.h>

#include <cstdlib>

int main(int argc, char** argv) {
    const long wanted = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100;
    auto sensor = example::OpenSensor(argc > 2 ? argv[2] : "");
    if (!sensor || wanted <= 0) return 1;

    long points = 0;
    std::printf("tick_ms,packet,x_mm,y_mm\n");
    sensor->OnNewPoint([&](qv::TObject*, qv::PQueuedPoint p) {
        if (points >= wanted) return;  // one read may carry several points: print no more than asked
        // Without a target the millimetres are NaN, printed as "nan".
        std::printf("%u,%u,%.3f,%.3f\n", p->dwTick, p->dwSampleCounter, p->xmm, p->ymm);
        ++points;
    });
    if (!sensor->Start()) {
        std::fprintf(stderr, "the sensor refused to start (error %u)\n", sensor->LastError());
        return 1;
    }
    // Runs the loop until enough points came, or ten seconds without reaching that.
    const bool done = qv::TMessageLoop::Current().RunUntil([&] { return points >= wanted; }, 10000);
    sensor->Stop();
    if (!done) std::fprintf(stderr, "only %ld of %ld points came in time\n", points, wanted);
    return done ? 0 : 1;
}
