// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// qvtool decode as qvtool's main registers it: apart from the commands of Commands.h, because it reads a
/// file and never waits on a sensor, so it runs without their stop signals (Ctrl-C ends it at once).
///
/// Thread contract: thread-bound to the main thread.

#include <cstdio>
#include <functional>
#include <optional>

namespace CLI {
class App;
}

namespace qv::tool {

/// Runs decode when the command line chose it and answers its exit status; nullopt when it did not.
using TDecodeRun = std::function<std::optional<int>(std::FILE* out, std::FILE* err)>;

/// Registers qvtool decode on app, which must outlive the answer.
TDecodeRun AddDecodeCommand(CLI::App& app);

}  // namespace qv::tool
