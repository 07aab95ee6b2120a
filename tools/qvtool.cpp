// SPDX-License-Identifier: Apache-2.0
// qvtool: the command-line tool over the qvsensor library.
//
// Exit status: 0 done, 1 failed (no such sensor, a refused request, a sensor that went away, a file
// that cannot be read or created), 2 usage (a bad option or value). Errors are one line on stderr.
#include <CLI/CLI.hpp>
#include <qvsensor/context.h>
#include <qvsensor/log.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Commands.h"
#include "Decode.h"
#include "Suggest.h"

namespace {

/// The exit statuses, one line at the end of every help; a command whose statuses need more words
/// ends its own footer with a line of this form instead.
constexpr const char* kExitLine = "Exit status: ";
constexpr const char* kExitCodes = "Exit status: 0 done, 1 failed, 2 usage (a bad option or value).";

/// The first word that is not an option or an option's value: the command the user meant.
std::string FirstWord(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-D" || arg == "--device-dir") {
            ++i;
            continue;
        }
        if (!arg.empty() && arg[0] != '-') return arg;
    }
    return {};
}

/// The options qvtool takes before its command.
const std::vector<std::string> kTopOptions = {"--help", "--version", "--device-dir"};

/// The first option before the command that qvtool does not take ("--bogus"); empty when there is none.
std::string UnknownLeadingOption(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-D" || arg == "--device-dir") {
            ++i;
            continue;
        }
        if (arg.rfind("--device-dir=", 0) == 0 || (arg.rfind("-D", 0) == 0 && arg.size() > 2)) continue;
        if (arg == "-h" || arg == "--help" || arg == "--version") continue;
        if (arg.size() > 1 && arg[0] == '-') return arg;
        return {};  // the command: what follows is its own
    }
    return {};
}

/// The signal that asked the program to end (0: none yet).
volatile sig_atomic_t gStopSignal = 0;
/// How long a command may take to wind up after the first signal before the program ends anyway.
constexpr unsigned kWindUpSeconds = 2;

/// The exit status of a program ended by a signal, as shells report it.
int SignalStatus(int signal) { return 128 + signal; }

const char* SignalLine(int signal) {
    return signal == SIGTERM ? "qvtool: ended by SIGTERM\n" : "qvtool: interrupted (Ctrl-C)\n";
}

/// Ends the process at once from a signal handler: only write and _exit.
[[noreturn]] void EndNow(int signal) {
    const char* line = SignalLine(signal);
    size_t length = 0;
    while (line[length] != '\0') ++length;
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line, length);
    ::_exit(SignalStatus(signal));
}

/// The first SIGINT or SIGTERM ends every wait on a device, so the command fails at once and main
/// reports the signal; a second one, or a command still busy after kWindUpSeconds, ends the process.
void OnStopSignal(int signal) {
    if (gStopSignal != 0) EndNow(gStopSignal);
    gStopSignal = signal;
    qv::cancel_waits();
    ::alarm(kWindUpSeconds);
}

void OnWindUpAlarm(int) { EndNow(gStopSignal != 0 ? gStopSignal : SIGTERM); }

void InstallStopSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    action.sa_flags = SA_RESTART;  // a read of a file or of standard input goes on; device waits end by the abort
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGALRM);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    action.sa_handler = OnWindUpAlarm;
    ::sigaction(SIGALRM, &action, nullptr);
}

/// The command's status, or the signal's when one ended it.
int Finish(int status) {
    if (gStopSignal == 0) return status;
    ::alarm(0);
    const int signal = gStopSignal;
    std::fputs(SignalLine(signal), stderr);
    return SignalStatus(signal);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qv::tool;
    // The library's own diagnostics carry the program's name like every other message: every line the
    // level in force lets through (warning and above unless QV_LOG says otherwise), without its level.
    qv::set_log_sink([](qv::log_level, std::string_view line) {
        std::fprintf(stderr, "qvtool: %.*s\n", static_cast<int>(line.size()), line.data());
    });
    CLI::App app{"qvtool: command-line tool for QV optical sensors.\n"
                 "A SENSOR is a device path (a socket path, or usb:BUS-PORT), the name of a sensor in the device "
                 "directory, or its serial as 'qvtool list' shows it (any case) or as 16 hex digits."};
    app.set_version_flag("--version", std::string("qvtool ") + QV_VERSION);
    app.require_subcommand(1);
    std::string deviceDir;
    app.add_option("-D,--device-dir", deviceDir,
                   "The device directory (default: $QV_DEVICE_DIR, else $XDG_RUNTIME_DIR/qv, else /tmp/qv-UID)");
    app.fallthrough();
    TCommandList commands;
    TDecodeCommand decode(app);
    AddListCommand(app, commands);
    AddInfoCommand(app, commands);
    AddSettingsCommands(app, commands);
    AddTemplateCommand(app, commands);
    AddRecordCommand(app, commands);
    AddDoctorCommand(app, commands);
    AddWatchCommand(app, commands);
    AddPlotCommand(app, commands);
    AddControlsCommand(app, commands);
    AddStreamCommand(app, commands);
    AddSnapshotCommand(app, commands);
    app.footer(kExitCodes);
    std::vector<std::string> names;
    for (CLI::App* command : app.get_subcommands({})) {
        names.push_back(command->get_name());
        const std::string footer = command->get_footer();
        if (footer.find(kExitLine) != std::string::npos) continue;
        command->footer(footer.empty() ? kExitCodes : footer + "\n" + kExitCodes);
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);  // --help, --version
    } catch (const CLI::ParseError& e) {
        if (const std::string option = UnknownLeadingOption(argc, argv); !option.empty()) {
            PrintError(stderr, "unknown option '" + option + "'" +
                                   DidYouMean(option.substr(0, option.find('=')), kTopOptions) +
                                   " (see qvtool --help)");
            return kExitMisuse;
        }
        const std::string word = FirstWord(argc, argv);
        bool known = false;
        for (const std::string& name : names) known = known || name == word;
        if (!word.empty() && !known) {
            std::string message = "unknown command '" + word + "'" + DidYouMean(word, names) + "; the commands are";
            for (const std::string& name : names) message += " " + name;
            PrintError(stderr, message + " (see qvtool --help)");
        } else {
            std::fprintf(stderr, "qvtool: error: %s (see qvtool%s%s --help)\n", e.what(), known ? " " : "",
                         known ? word.c_str() : "");
        }
        return kExitMisuse;
    }
    if (!deviceDir.empty()) ::setenv("QV_DEVICE_DIR", deviceDir.c_str(), 1);
    if (decode.Chosen()) return decode.Run(stdout, stderr);
    // Commands that talk to a sensor stay responsive to SIGINT and SIGTERM while a request, a hello or
    // an open waits on it (record and watch route the signals to their own ending while they capture).
    for (const TCommandEntry& entry : commands) {
        if (!entry.Command->parsed()) continue;
        InstallStopSignals();
        return Finish(entry.Run(stdout, stderr));
    }
    return kExitMisuse;
}
