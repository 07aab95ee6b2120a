// qvtool: the command-line tool over the qvsensor library.
#include <CLI/CLI.hpp>

#include <cstdio>

int main(int argc, char** argv) {
    CLI::App app{"qvtool: command-line tool for QV optical sensors"};
    app.set_version_flag("--version", std::string("qvtool ") + QV_VERSION);
    app.require_subcommand(1);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }
    return 0;
}
