// qvtool: the command-line tool over the qvsensor library.
//
// Exit status: 0 success, 1 failure, 2 misuse (a bad option, or a file that cannot be read). Errors are
// one line on stderr.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "Decode.h"

int main(int argc, char** argv) {
    using namespace qv::tool;
    CLI::App app{"qvtool: command-line tool for QV optical sensors"};
    app.set_version_flag("--version", std::string("qvtool ") + QV_VERSION);
    app.require_subcommand(1);
    TDecodeCommand decode(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);  // --help, --version
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "qvtool: error: %s (see qvtool --help)\n", e.what());
        return kExitMisuse;
    }
    if (decode.Chosen()) return decode.Run(stdout, stderr);
    return kExitMisuse;
}
