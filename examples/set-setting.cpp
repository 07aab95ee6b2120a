// SPDX-License-Identifier: Apache-2.0
// Sets the shutter width and reads it back: set-setting WIDTH.
// A value out of range is refused by the library with the range in the error, before anything is sent.
#include "Example.h"

#include <cstdlib>

int main(int argc, char** argv) {
    if (example::AskedForHelp(argc, argv, "set-setting WIDTH")) return 0;
    char* end = nullptr;
    const unsigned long width = argc == 2 ? std::strtoul(argv[1], &end, 10) : 0;
    if (argc != 2 || end == argv[1] || *end != '\0') {
        std::fprintf(stderr, "usage: set-setting WIDTH\n");
        return 2;
    }
    auto ctx = qv::context::create();
    if (!ctx) return 1;
    auto sensor = example::OpenSensor(*ctx, "");
    if (!sensor) return 1;

    if (auto set = sensor->set("shutter-width", static_cast<std::uint32_t>(width)); !set) {
        std::fprintf(stderr, "%s\n", set.error().message().c_str());
        return set.error().code == qv::errc::invalid_argument ? 2 : 1;
    }
    auto back = sensor->get("shutter-width");
    if (!back) {
        std::fprintf(stderr, "cannot read it back: %s\n", back.error().message().c_str());
        return 1;
    }
    std::printf("shutter width: asked %lu, the sensor has %u\n", width, back->elements.at(0));
    return back->elements.at(0) == width ? 0 : 1;
}
