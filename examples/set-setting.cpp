// SPDX-License-Identifier: Apache-2.0
// Sets the shutter width and reads it back: set-setting WIDTH.
// Every request reports failure by its result; LastError() says why (0: the sensor or its firmware did
// not take it).
#include "Example.h"

#include <cstdlib>

int main(int argc, char** argv) {
    char* end = nullptr;
    const long width = argc > 1 ? std::strtol(argv[1], &end, 10) : -1;
    if (argc != 2 || *end != '\0' || width < 0 || width > 0xFFFF) {
        std::fprintf(stderr, "usage: set-setting WIDTH (0 to 65535)\n");
        return 2;
    }
    auto sensor = example::OpenSensor("");
    if (!sensor) return 1;

    if (!sensor->SetShutterWidth(static_cast<uint16_t>(width))) {
        std::fprintf(stderr, "the sensor did not take shutter width %ld (error %u)\n", width, sensor->LastError());
        return 1;
    }
    uint16_t back = 0;
    if (!sensor->GetShutterWidth(back)) {
        std::fprintf(stderr, "cannot read the shutter width back (error %u)\n", sensor->LastError());
        return 1;
    }
    std::printf("shutter width: asked %ld, the sensor has %u\n", width, back);
    return back == width ? 0 : 1;
}
