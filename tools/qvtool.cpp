// qvtool: the command-line tool over the qvsensor library.
//
// Exit status: 0 success, 1 failure (no such sensor, a refused request, a sensor that went away), 2 misuse
// (a bad option or value, or a file that cannot be read). Errors are one line on stderr.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "Commands.h"
#include "Decode.h"

int main(int argc, char** argv) {
    using namespace qv::tool;
    CLI::App app{"qvtool: command-line tool for QV optical sensors.\n"
                 "A SENSOR is a device path, a serial number as shown by 'qvtool list' (any case), or the name "
                 "of a sensor in the device directory ($QV_DEVICE_DIR, else $XDG_RUNTIME_DIR/qv, else /tmp/qv-UID)."};
    app.set_version_flag("--version", std::string("qvtool ") + QV_VERSION);
    app.require_subcommand(1);
    TCommandList commands;
    TDecodeCommand decode(app);
    AddListCommand(app, commands);
    AddInfoCommand(app, commands);
    AddSettingsCommands(app, commands);
    AddTemplateCommand(app, commands);
    AddRecordCommand(app, commands);
    AddDoctorCommand(app, commands);
    AddWatchCommand(app, commands);
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);  // --help, --version
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "qvtool: error: %s (see qvtool --help)\n", e.what());
        return kExitMisuse;
    }
    if (decode.Chosen()) return decode.Run(stdout, stderr);
    for (const TCommandEntry& entry : commands)
        if (entry.Command->parsed()) return entry.Run(stdout, stderr);
    return kExitMisuse;
}
