// SPDX-License-Identifier: Apache-2.0
// Saves the sensor's pictures as PGM files: save-pictures [COUNT [PREFIX]] writes PREFIX-0.pgm, ...
#include "Example.h"

#include <qvsensor/platform/Bitmap.h>
#include <qvsensor/platform/MessageLoop.h>

#include <cstdlib>

namespace {

/// Writes an 8-bit grey picture as a binary PGM; false when the file cannot be written.
bool SavePgm(const qv::TBitmap& picture, const std::string& file) {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (!out) return false;
    bool ok = std::fprintf(out, "P5\n%d %d\n255\n", picture.Width(), picture.Height()) > 0;
    for (int32_t row = 0; ok && row < picture.Height(); ++row)
        ok = std::fwrite(picture.ScanLine(row), 1, static_cast<size_t>(picture.Width()), out) ==
             static_cast<size_t>(picture.Width());
    return std::fclose(out) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    const long wanted = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 3;
    const std::string prefix = argc > 2 ? argv[2] : "picture";
    auto sensor = example::OpenSensor("");
    if (!sensor || wanted <= 0) return 1;

    long saved = 0;
    bool failed = false;
    // The bitmap is lent for the call only: copy or write it before returning.
    sensor->OnImage([&](qv::TObject*, qv::PQVDataPacket, qv::TBitmap* picture) {
        if (saved >= wanted || failed) return;
        const std::string file = prefix + "-" + std::to_string(saved) + ".pgm";
        if (!SavePgm(*picture, file)) {
            std::fprintf(stderr, "cannot write %s\n", file.c_str());
            failed = true;
            return;
        }
        std::printf("%s (%dx%d)\n", file.c_str(), picture->Width(), picture->Height());
        ++saved;
    });
    if (!sensor->Start()) {
        std::fprintf(stderr, "the sensor refused to start (error %u)\n", sensor->LastError());
        return 1;
    }
    const bool done = qv::TMessageLoop::Current().RunUntil([&] { return saved >= wanted || failed; }, 10000);
    sensor->Stop();
    if (!done) std::fprintf(stderr, "only %ld of %ld pictures came in time\n", saved, wanted);
    return done && !failed ? 0 : 1;
}
