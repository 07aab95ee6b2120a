// SPDX-License-Identifier: Apache-2.0
#include "sim/SimUsbCommand.h"

#include "sim/SimControl.h"
#include "sim/SimRequestLog.h"
#include "sim/SimUsbBed.h"

#include "qvsensor/transport/DeviceDirectory.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv::sim {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// Exit code of a child whose exec fails, the same value shells use for a command that cannot be
// run.
constexpr int kExitCannotRun = 127;
// Set before re-executing with the preload, so a second start that still lacks the library fails
// instead of re-executing forever.
constexpr const char* kReexecMark = "QVSIM_USB_PRELOADED";

/// Starts the command with the testbed's environment; the child gets the signal mask and SIGHUP
/// ignored (a usbfs node is a pty, which hangs up when its device is unplugged).
pid_t Spawn(const std::vector<std::string>& command, const TSimUsbBed& bed, std::string& error) {
    // argv is built before fork and points into `command`, which outlives the exec in the child.
    std::vector<char*> argv;
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Computed in the parent because the child should only call setenv, signal and exec between
    // fork and exec.
    const auto environment = bed.PreloadEnvironment(std::getenv("LD_PRELOAD"));
    const pid_t pid = fork();
    if (pid < 0) {
        error = std::string("cannot start ") + command[0] + ": " + std::strerror(errno);
        return -1;
    }
    if (pid == 0) {
        for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
        std::signal(SIGHUP, SIG_IGN);
        sigset_t none;
        sigemptyset(&none);
        // The parent blocked the stop signals and SIGCHLD, and an exec'd program inherits the
        // mask, so the child clears it.
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "qvsim: cannot run %s: %s\n", argv[0], std::strerror(errno));
        // _exit skips atexit handlers and stdio flushing, which would otherwise repeat the
        // parent's buffered output.
        _exit(kExitCannotRun);
    }
    return pid;
}

}  // namespace

int RunUsbCommand(const TSimUsbCommandOptions& o, const sigset_t& stopSignals, char** argv) {
    // RTLD_NOLOAD only checks whether the library is already loaded, without loading it.
    if (!dlopen(kUmockdevPreload, RTLD_LAZY | RTLD_NOLOAD)) {
        if (std::getenv(kReexecMark)) {
            std::fprintf(stderr, "qvsim: cannot load %s: install the package umockdev\n", kUmockdevPreload);
            return kExitFailure;
        }
        const char* current = std::getenv("LD_PRELOAD");
        // The umockdev library is placed first, ahead of any LD_PRELOAD already set.
        const std::string preload = std::string(kUmockdevPreload) + (current && *current ? std::string(":") + current : "");
        setenv("LD_PRELOAD", preload.c_str(), 1);
        setenv(kReexecMark, "1", 1);
        execv("/proc/self/exe", argv);
        std::fprintf(stderr, "qvsim: cannot start again with %s: %s\n", kUmockdevPreload, std::strerror(errno));
        return kExitFailure;
    }
    // Removed so the mark does not reach the command run inside the testbed.
    unsetenv(kReexecMark);

    std::string specError;
    const auto parsed = ParseSensorSpecs(o.Specs, specError);
    if (!parsed) {
        std::fprintf(stderr, "qvsim: %s\n", specError.c_str());
        return kExitUsage;
    }
    const std::vector<TSimSensorConfig>& configs = *parsed;

    // SIGCHLD is taken by sigwait like the stop signals; block it before the testbed starts threads.
    sigset_t signals = stopSignals;
    sigaddset(&signals, SIGCHLD);
    // Threads inherit the mask, so blocking before the testbed starts means every signal in the
    // set reaches only sigwait.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::unique_ptr<TSimRequestLog> log;
    TSimUsbBedOptions options;
    options.Seed = o.Seed;
    options.MaxRate = o.MaxRate;
    if (!OpenRequestLog(o.LogPath, log, options.Log)) return kExitFailure;
    TSimUsbBed bed(options);
    if (!bed.Ok()) {
        std::fprintf(stderr, "qvsim: %s\n", bed.Error().c_str());
        return kExitFailure;
    }
    // `qvsim plug`, `unplug` and `list` reach the emulated sensors through the directory's control
    // socket, as they reach those of `qvsim run`.
    const std::string directory = o.Directory.empty() ? qv::DeviceDirectoryPath() : o.Directory;
    std::unique_ptr<TSimControlServer> control;
    if (const qv::TPathCheck check = qv::EnsureDeviceDirectory(directory); !check) {
        std::fprintf(stderr, "qvsim: %s; plug and unplug are not available\n", check.Message.c_str());
    } else {
        control = std::make_unique<TSimControlServer>(
            directory, [&bed](const std::string& line) { return ExecuteControlCommandOn(bed, line); });
        std::string error;
        if (!control->Start(error)) {
            std::fprintf(stderr, "qvsim: %s; plug and unplug are not available\n", error.c_str());
            control.reset();
        }
    }
    for (const TSimSensorConfig& config : configs) {
        std::string error;
        if (!bed.Plug(config, error)) {
            std::fprintf(stderr, "qvsim: %s\n", error.c_str());
            return kExitFailure;
        }
        // With a command, these notices go to stderr so the command's stdout carries only its own
        // output.
        std::fprintf(o.Command.empty() ? stdout : stderr, "%s present at %s (%s)\n", config.Name.c_str(),
                     bed.DevicePath(config.Name).c_str(), bed.DeviceNode(config.Name).c_str());
    }
    if (o.Command.empty()) {
        std::printf("Run a program inside the emulated USB environment with:\n");
        for (const auto& [name, value] : bed.PreloadEnvironment(std::getenv("LD_PRELOAD")))
            std::printf("  export %s='%s'\n", name.c_str(), value.c_str());
        std::printf("Stop with Ctrl-C.\n");
        std::fflush(stdout);
        int signal = 0;
        // Loops until sigwait succeeds with one of the stop signals.
        while (sigwait(&stopSignals, &signal) != 0) {
        }
        if (control) control->Stop();
        bed.UnplugAll();
        return kExitOk;
    }

    std::string error;
    const pid_t child = Spawn(o.Command, bed, error);
    if (child < 0) {
        std::fprintf(stderr, "qvsim: %s\n", error.c_str());
        return kExitFailure;
    }
    int status = 0;
    while (true) {
        int signal = 0;
        // Any signal other than SIGCHLD is forwarded to the child, and the loop keeps waiting for
        // the child to exit.
        if (sigwait(&signals, &signal) != 0) continue;
        if (signal != SIGCHLD) {
            kill(child, signal);  // pass a stop on to the command; its exit ends the wait
            continue;
        }
        // WNOHANG with a check on the pid keeps the loop going when SIGCHLD arrived without this
        // child having ended.
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
    }
    if (control) control->Stop();
    bed.UnplugAll();
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // For example, a child killed by SIGTERM (15) yields 143.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return kExitFailure;
}

}  // namespace qv::sim
