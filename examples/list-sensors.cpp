// SPDX-License-Identifier: Apache-2.0
// Lists the sensors present: path, transport, serial and model, or why a sensor did not say.
#include "Example.h"

int main(int argc, char** argv) {
    if (example::AskedForHelp(argc, argv, "list-sensors")) return 0;
    auto ctx = qv::context::create();
    auto list = ctx ? ctx->sensors() : qv::result<std::vector<qv::sensor_info>>(ctx.error());
    if (!list) {
        std::fprintf(stderr, "%s\n", list.error().message().c_str());
        return 1;
    }
    std::printf("%zu sensor(s)\n", list->size());
    for (const qv::sensor_info& s : *list) {
        if (s.problem)
            std::printf("%s  %s\n", s.path.c_str(), s.problem->message().c_str());
        else
            std::printf("%s  %s  serial %s  model %s\n", s.path.c_str(),
                        s.transport == qv::transport::winusb ? "winusb" : "driver", s.serial.c_str(), s.model.c_str());
    }
    return 0;
}
