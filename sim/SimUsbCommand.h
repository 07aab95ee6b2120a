// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// `qvsim usb`: emulated USB sensors in a umockdev testbed, serving until stopped or running one
/// command inside the testbed and ending with its status.
///
/// Thread contract: thread-bound to the main thread of qvsim usb.

#include <csignal>
#include <string>
#include <vector>

namespace qv::sim {

struct TSimUsbCommandOptions {
    std::vector<std::string> Specs;    ///< sensors as SPEC (none: one healthy sensor)
    std::string LogPath;               ///< append every request as a JSON line
    uint64_t Seed = 1;
    bool MaxRate = false;
    std::vector<std::string> Command;  ///< run this inside the testbed; empty: serve until a signal
    std::string Directory;             ///< device directory of the control socket (empty: the default)
};

/// Runs `qvsim usb`. `stopSignals` (SIGINT, SIGTERM) are blocked in every thread by the caller.
/// Answers the exit code: the command's status (128 + signal when it was killed), else 0, 1 for a
/// failure, 2 for a bad SPEC. The testbed announces devices through the preload library, so a
/// process without it starts itself again (`argv`) with it preloaded first.
int RunUsbCommand(const TSimUsbCommandOptions& options, const sigset_t& stopSignals, char** argv);

}  // namespace qv::sim
