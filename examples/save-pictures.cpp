// SPDX-License-Identifier: Apache-2.0
// Saves the sensor's pictures as PGM files: save-pictures [COUNT [PREFIX]] writes PREFIX-0.pgm, ...
// Frames from next() own their picture bytes, so they may be kept as long as needed.
#include "Example.h"

#include <cstdlib>

namespace {

/// Writes an 8-bit grey picture as a binary PGM; false when the file cannot be written.
bool SavePgm(const qv::picture_view& p, const std::string& file) {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (!out) return false;
    bool ok = std::fprintf(out, "P5\n%u %u\n255\n", p.width, p.height) > 0;
    for (size_t row = 0; ok && row < p.height; ++row)
        ok = std::fwrite(p.bytes.data() + row * p.stride, 1, p.width, out) == p.width;
    return std::fclose(out) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (example::AskedForHelp(argc, argv, "save-pictures [COUNT [PREFIX]]")) return 0;
    const long wanted = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 3;
    const std::string prefix = argc > 2 ? argv[2] : "picture";
    if (wanted <= 0) return 2;
    auto ctx = qv::context::create();
    if (!ctx) return 1;
    auto sensor = example::OpenSensor(*ctx, "");
    if (!sensor || !sensor->start()) return 1;

    for (long saved = 0; saved < wanted;) {
        auto f = sensor->next(std::chrono::seconds(10));
        if (!f) {
            std::fprintf(stderr, "after %ld of %ld pictures: %s\n", saved, wanted, f.error().message().c_str());
            return 1;
        }
        if (!f->picture) continue;
        const std::string file = prefix + "-" + std::to_string(saved) + ".pgm";
        if (!SavePgm(*f->picture, file)) {
            std::fprintf(stderr, "cannot write %s\n", file.c_str());
            return 1;
        }
        std::printf("%s (%ux%u)\n", file.c_str(), f->picture->width, f->picture->height);
        ++saved;
    }
    return 0;
}
