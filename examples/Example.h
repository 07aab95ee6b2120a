// SPDX-License-Identifier: Apache-2.0
// What every example shares: --help, a context, and the sensor named on the command line (or the first).
#pragma once

#include <qvsensor/qvsensor.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace example {

/// True (after printing usage) when the command line asks for help.
inline bool AskedForHelp(int argc, char** argv, const char* usage) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("usage: %s\n", usage);
            return true;
        }
    return false;
}

/// Opens the sensor called name (a path, a name or a serial), or the first one present when name is
/// empty. Empty (the reason printed) when that fails.
inline std::optional<qv::sensor> OpenSensor(const qv::context& ctx, std::string name) {
    if (name.empty()) {
        auto list = ctx.sensors();
        if (!list || list->empty()) {
            std::fprintf(stderr, "no sensor present (start one with: qvsim run)\n");
            return std::nullopt;
        }
        name = list->front().path;
    }
    auto sensor = ctx.open(name);
    if (!sensor) {
        std::fprintf(stderr, "cannot open %s: %s\n", name.c_str(), sensor.error().message().c_str());
        return std::nullopt;
    }
    return std::move(*sensor);
}

}  // namespace example
