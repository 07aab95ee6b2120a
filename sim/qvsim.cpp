// SPDX-License-Identifier: Apache-2.0
// qvsim: the simulated QV sensor. `qvsim run` makes simulated sensors present in the device directory
// and serves them until stopped; `plug`, `unplug` and `list` talk to a running `qvsim run`.
#include "sim/SimConfig.h"
#include "sim/SimControl.h"
#include "sim/SimHost.h"
#include "sim/SimRecord.h"
#include "sim/SimRequestLog.h"
#include "sim/SimUsbCommand.h"

#include "qvsensor/transport/DeviceDirectory.h"

#include "tools/Suggest.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <pthread.h>

namespace {

using namespace qv::sim;

// Exit status of every path through main; the help footers state the same three numbers, so a
// change here must be made there too.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Filled by whichever subcommand was parsed: Specs belongs to run, Spec to record, and Argument is
// the positional word of plug (SPEC), unplug (NAME) or record (FILE). They can share it because
// exactly one subcommand is required. A Seconds of 0 means --seconds was not given.
struct TOptions {
    std::string Directory;
    std::vector<std::string> Specs;
    std::string LogPath;
    uint64_t Seed = 1;
    bool MaxRate = false;
    std::string Argument;
    std::string Spec;
    TSimRecordOptions Record;
    double Seconds = 0;
};

/// A relative play= file is taken from this command's working directory, not the server's: the spec
/// sent to a running qvsim names it by its absolute path.
std::string WithAbsolutePlayFile(const std::string& spec) {
    // Splits on commas and rebuilds the spec item by item. Only a play= item whose path is
    // non-empty and does not start with '/' is rewritten: "name=a,play=rec.bin" typed in /home/u
    // becomes "name=a,play=/home/u/rec.bin". The <= bound also visits the piece after a trailing
    // comma, so empty items survive and an empty spec comes back empty.
    std::string result;
    size_t start = 0;
    while (start <= spec.size()) {
        size_t end = spec.find(',', start);
        if (end == std::string::npos) end = spec.size();
        std::string item = spec.substr(start, end - start);
        if (item.rfind("play=", 0) == 0 && item.size() > 5 && item[5] != '/') {
            std::error_code ignored;
            item = "play=" + std::filesystem::absolute(item.substr(5), ignored).lexically_normal().string();
        }
        // Only the first item goes without a separator, so the commas come back exactly where they
        // were.
        result += (start == 0 ? "" : ",") + item;
        start = end + 1;
    }
    return result;
}

// An explicit -D wins; otherwise the library chooses the directory, in the order spelled out in
// the help footer.
std::string DirectoryOf(const TOptions& o) { return o.Directory.empty() ? qv::DeviceDirectoryPath() : o.Directory; }

/// Serves until SIGINT or SIGTERM; the signals are blocked in every thread and taken here.
int Run(const TOptions& o, const sigset_t& stopSignals) {
    // The steps run in a fixed order. Specs are checked first, so a bad one is a usage error
    // before anything touches the directory. Then the directory must exist or be creatable, then
    // come the request log, the host and its control server, and only then are the sensors
    // plugged. Any failure returns at once with its exit code.
    std::string specError;
    const auto parsed = ParseSensorSpecs(o.Specs, specError);
    if (!parsed) {
        std::fprintf(stderr, "qvsim: %s\n", specError.c_str());
        return kExitUsage;
    }
    const std::vector<TSimSensorConfig>& configs = *parsed;
    const std::string directory = DirectoryOf(o);
    if (const qv::TPathCheck check = qv::EnsureDeviceDirectory(directory); !check) {
        std::fprintf(stderr, "qvsim: %s\n", check.Message.c_str());
        return kExitFailure;
    }
    std::unique_ptr<TSimRequestLog> log;
    TSimHostOptions options;
    options.Seed = o.Seed;
    options.MaxRate = o.MaxRate;
    // The log is declared before host and so is destroyed after it.
    if (!OpenRequestLog(o.LogPath, log, options.Log)) return kExitFailure;
    TSimHost host(directory, options);
    TSimControlServer control(host);
    std::string error;
    if (!control.Start(error)) {
        std::fprintf(stderr, "qvsim: %s\n", error.c_str());
        return kExitFailure;
    }
    for (const TSimSensorConfig& config : configs) {
        if (!host.Plug(config, error)) {
            std::fprintf(stderr, "qvsim: %s\n", error.c_str());
            return kExitFailure;
        }
        // Each sensor's path is printed as it is plugged; a failed plug ends Run with the failure
        // code even when earlier sensors were already plugged.
        std::printf("%s present at %s\n", config.Name.c_str(), host.DevicePath(config.Name).c_str());
    }
    // Flushes the "present at" lines so a reader of stdout through a pipe sees them before this
    // process blocks.
    std::fflush(stdout);
    int signal = 0;
    // sigwait answers 0 once SIGINT or SIGTERM is taken; any other answer is an error and the wait
    // starts again. This relies on main having blocked both signals before any thread was created.
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    // The control server stops first, so no plug or unplug command can arrive while every sensor
    // is being unplugged.
    control.Stop();
    host.UnplugAll();
    return kExitOk;
}

int Record(const TOptions& o) {
    std::string error;
    auto config = ParseSensorSpec(o.Spec, error);
    if (!config) {
        std::fprintf(stderr, "qvsim: --sensor %s: %s\n", o.Spec.c_str(), error.c_str());
        return kExitUsage;
    }
    TSimRecordOptions options = o.Record;
    if (o.Seconds > 0) {
        // The simulated sensor's own time: its frame rate gives the packets of that many seconds.
        const double frames = std::ceil(o.Seconds * config->Fps);
        // Packets are seconds times frames per second, rounded up: 2.5 s at 30 fps gives 75, and
        // 0.001 s at 30 fps gives 1. Above 4e9 the count would not fit the uint32_t Packets and
        // would pass the --frames limit, so 4e6 s at 2000 fps (8e9) is refused.
        if (frames > 4.0e9) {
            std::fprintf(stderr, "qvsim: --seconds %g at %u frames per second is more than 4e9 frames\n", o.Seconds,
                         unsigned{config->Fps});
            return kExitUsage;
        }
        // The max keeps at least one packet, which matters when Fps is 0 and frames comes out 0.
        options.Packets = std::max<uint32_t>(1, static_cast<uint32_t>(frames));
    }
    if (!RecordStream(*config, options, o.Argument, error)) {
        std::fprintf(stderr, "qvsim: %s\n", error.c_str());
        return kExitFailure;
    }
    return kExitOk;
}

int Command(const TOptions& o, const std::string& line) {
    TSimControlAnswer answer;
    std::string error;
    // Failing to reach the server or to get an answer is exit 1 with no output.
    if (!SendControlCommand(DirectoryOf(o), line, answer, error)) {
        std::fprintf(stderr, "qvsim: %s\n", error.c_str());
        return kExitFailure;
    }
    // The server's output is printed even when its answer is a failure; the failure then follows
    // on stderr and gives exit 1.
    std::fputs(answer.Output.c_str(), stdout);
    if (!answer.Ok) {
        std::fprintf(stderr, "qvsim: %s\n", answer.Error.c_str());
        return kExitFailure;
    }
    return kExitOk;
}

/// The options of a command, as they are typed: "--sensor", "-s".
std::vector<std::string> OptionNames(const CLI::App& command) {
    // Long names gain "--" and short names "-", so the list compares directly with what was typed.
    std::vector<std::string> names;
    for (const CLI::Option* option : command.get_options()) {
        for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
        for (const std::string& name : option->get_snames()) names.push_back("-" + name);
    }
    return names;
}

/// The names nearest to a word that was not expected: an option among the options of the command (and
/// of qvsim), anything else among the commands while none was given.
std::string Nearest(const std::string& word, CLI::App& app, const CLI::App* command) {
    // An empty word gets no suggestion.
    if (word.empty()) return {};
    if (word[0] == '-') {
        // An option word is matched against the parsed command's options plus qvsim's own, such as
        // -D. When no command was recognised, qvsim's options are used alone. Anything after '='
        // is dropped first, so "--sedd=3" is compared as "--sedd".
        std::vector<std::string> options = OptionNames(command ? *command : app);
        if (command)
            for (const std::string& name : OptionNames(app)) options.push_back(name);
        return qv::tool::DidYouMean(word.substr(0, word.find('=')), options);
    }
    // Inside a command a non-option word is a misplaced value, not a command name, so nothing is
    // suggested.
    if (command) return {};
    std::vector<std::string> commands;
    for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) commands.push_back(sub->get_name());
    const std::string suggestion = qv::tool::DidYouMean(word, commands);
    // With no near command name, the full list of commands is appended instead.
    return suggestion.empty() ? " (the commands are run, plug, unplug, list, record and usb)" : suggestion;
}

/// A usage error as qvsim says it: behind "qvsim: ", and for a mistyped command or option, the names
/// nearest to it. Answers the exit code.
int UsageError(CLI::App& app, const CLI::ParseError& e, int argc, char** argv) {
    std::string text = e.what();
    // command ends as the last subcommand CLI11 marked parsed, or null when none was.
    const CLI::App* command = nullptr;
    for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; }))
        if (sub->parsed()) command = sub;
    std::vector<std::string> unexpected;
    // For extra words the message's tail is split on spaces, so "...: --sedd 3" gives "--sedd" and
    // "3".
    if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
        // The words CLI11 did not expect follow the colon of its message.
        const size_t colon = text.find(": ");
        const std::string words = colon == std::string::npos ? std::string() : text.substr(colon + 2);
        for (size_t start = 0; start < words.size();) {
            size_t end = words.find(' ', start);
            if (end == std::string::npos) end = words.size();
            unexpected.push_back(words.substr(start, end - start));
            start = end + 1;
        }
    } else if (!command) {
        // No command was recognised: the first word that is not an option (nor -D's value) was meant as one.
        for (int i = 1; i < argc; ++i) {
            const std::string word = argv[i];
            // Skips -D/--device-dir together with its separate value. In "qvsim -D /x rnu", "/x"
            // is passed over and "rnu" is reported as the unknown command.
            if (word == "-D" || word == "--device-dir") {
                ++i;
            } else if (!word.empty() && word[0] != '-') {
                text = "unknown command '" + word + "'";
                unexpected.push_back(word);
                break;
            }
        }
    }
    // An option first: a value after a mistyped option is not expected either.
    std::stable_partition(unexpected.begin(), unexpected.end(), [](const std::string& w) { return !w.empty() && w[0] == '-'; });
    // Only the first word gets a suggestion, appended to the message; after the partition that
    // word is an option whenever there is one.
    if (!unexpected.empty()) text += Nearest(unexpected.front(), app, command);
    // Every usage error ends here with exit code 2.
    std::fprintf(stderr, "qvsim: %s\nRun with --help for more information.\n", text.c_str());
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    // Block the stop signals before any thread exists, so that only sigwait takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // The mask is set on the main thread before any other exists, so every thread started later
    // inherits the blocked signals.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    TOptions o;
    CLI::App app{"qvsim: simulated QV optical sensors, present as sockets in the device directory"};
    app.set_version_flag("--version", std::string("qvsim ") + QV_VERSION);
    // Exactly one subcommand must be given, so when none of the branches at the end of main
    // matches, list is the one that was parsed.
    app.require_subcommand(1);
    app.footer("\n" + SensorSpecHelp() +
               "\nThe device directory is -D/--device-dir, else $QV_DEVICE_DIR, else $XDG_RUNTIME_DIR/qv, else "
               "/tmp/qv-<uid>.\n"
               "Exit codes: 0 done, 1 failed, 2 usage (a bad option or value).");
    app.add_option("-D,--device-dir", o.Directory, "device directory (default: the environment's)");
    // Options a subcommand does not know fall through to the app, so -D may also follow the
    // subcommand name.
    app.fallthrough();
    // Each subcommand's help gets this line through the loop below.
    const std::string exitCodes = "Exit codes: 0 done, 1 failed, 2 usage (a bad option or value).";
    CLI::App* run = app.add_subcommand("run", "serve simulated sensors until SIGINT or SIGTERM");
    run->add_option("-s,--sensor", o.Specs, "a sensor to plug, as SPEC (repeatable; default: one healthy sensor)");
    run->add_option("--log", o.LogPath, "append every request as a JSON line to FILE (- for standard output)");
    run->add_option("--seed", o.Seed, "seed of the scenes (default 1)");
    run->add_flag("--max-rate", o.MaxRate, "send as fast as the host reads instead of at the configured rate");
    CLI::App* plug = app.add_subcommand("plug", "plug a sensor into a running qvsim");
    plug->add_option("SPEC", o.Argument, "the sensor (a relative play= FILE is taken from this directory)")
        ->required();
    CLI::App* unplug = app.add_subcommand("unplug", "unplug a sensor of a running qvsim");
    unplug->add_option("NAME", o.Argument, "the sensor's name")->required();
    CLI::App* list = app.add_subcommand("list", "list the sensors of a running qvsim");
    CLI::App* record = app.add_subcommand("record", "write a sensor's first packets to FILE as its transport carries them");
    record->add_option("-s,--sensor", o.Spec, "the sensor, as SPEC (default: a healthy one)");
    record->add_option("--seed", o.Record.Seed, "seed of the scene (default 1)");
    // The upper bound of --frames matches the 4e9 limit Record applies to --seconds. Since
    // --seconds excludes --frames, only one of them sets the packet count.
    CLI::Option* frames =
        record->add_option("-n,--frames", o.Record.Packets, "packets to record (default 100)")
            ->check(CLI::Range(uint32_t{1}, uint32_t{4000000000u}));
    CLI::Option* seconds =
        record->add_option("-t,--seconds", o.Seconds, "record this many seconds of the sensor's time (its fps)")
            ->check(CLI::Range(0.001, 4.0e6));
    seconds->excludes(frames);
    record->add_option("--shutter", o.Record.ShutterWidth, "shutter width (default: the factory value)");
    record->add_flag("--main", o.Record.MainMode, "main mode: point packets instead of pictures");
    record->add_option("FILE", o.Argument, "where to write the recording (docs/record-format.md), - for standard output")
        ->required();
    // Emulated USB sensors (umockdev): a block of its own.
    TSimUsbCommandOptions usbOptions;
    // The usb command keeps its own option set, including its own -D, apart from TOptions.
    CLI::App* usb = app.add_subcommand(
        "usb", "emulated USB sensors in a umockdev testbed; with -- COMMAND, run it inside and exit with its status");
    usb->add_option("-D,--device-dir", usbOptions.Directory, "device directory of the control socket (plug, unplug, list)");
    // allow_extra_args(false) makes each --sensor take one SPEC, so the word after it is not read
    // as another spec.
    usb->add_option("--sensor", usbOptions.Specs, "a sensor to plug, as SPEC (repeatable; default: one healthy sensor)")
        ->allow_extra_args(false);
    usb->add_option("--log", usbOptions.LogPath, "append every request as a JSON line to FILE");
    usb->add_option("--seed", usbOptions.Seed, "seed of the scenes (default 1)");
    usb->add_flag("--max-rate", usbOptions.MaxRate, "send as fast as the host reads instead of at the configured rate");
    usb->add_option("COMMAND", usbOptions.Command, "after --: the program and its arguments to run inside");
    for (CLI::App* command : {run, plug, unplug, list, record, usb}) command->footer(exitCodes);
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {  // --help, --version
        // CLI::Success is how CLI11 ends --help and --version; app.exit prints the text, and its
        // code becomes 0 or the usage code.
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    } catch (const CLI::ParseError& e) {
        return UsageError(app, e, argc, argv);
    }
    // A NaN or infinite --seconds is refused here with the usage code. Seconds stays 0 unless
    // --seconds was given, so the other commands pass this check.
    if (!std::isfinite(o.Seconds)) {
        std::fprintf(stderr, "qvsim: --seconds must be a finite number\n");
        return kExitUsage;
    }
    if (run->parsed()) return Run(o, stopSignals);
    if (plug->parsed()) {
        // The spec is made absolute in this process and parsed here, so a malformed one is a usage
        // error without contacting the server; the message quotes the spec as typed.
        const std::string spec = WithAbsolutePlayFile(o.Argument);
        std::string error;
        if (!ParseSensorSpec(spec, error)) {
            std::fprintf(stderr, "qvsim: SPEC %s: %s\n", o.Argument.c_str(), error.c_str());
            return kExitUsage;
        }
        return Command(o, "plug " + spec);
    }
    // The name is sent unchecked; the server's answer decides the outcome.
    if (unplug->parsed()) return Command(o, "unplug " + o.Argument);
    if (record->parsed()) return Record(o);
    // The usb command receives the stop signals and argv itself.
    if (usb->parsed()) return RunUsbCommand(usbOptions, stopSignals, argv);
    // Reached only for list, the one remaining subcommand.
    return Command(o, "list");
}
