// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The control endpoint of a running `qvsim run`: a Unix-domain socket in the device directory whose
/// name starts with a dot, so that it is never taken for a sensor. A client sends one command line
/// ("plug SPEC", "unplug NAME", "list") and reads the answer: lines of output, then "ok" or
/// "error: reason". Clients are served side by side, each within a deadline for its command line.
///
/// Thread contract: the server runs one thread of its own; Stop and the destructor are thread-safe from
/// any other.

#include "sim/SimHost.h"

#include "tools/Suggest.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace qv::sim {

inline constexpr const char* kControlSocketName = ".qvsim-control";
/// Longest command line accepted.
inline constexpr size_t kMaxControlLine = 4096;

/// The answer to one command line: output lines and success.
struct TSimControlAnswer {
    bool Ok = false;
    std::string Output;  ///< lines, each ending in a line end
    std::string Error;
};

/// Carries out one command line on a host (also what the server does per connection).
TSimControlAnswer ExecuteControlCommand(TSimHost& host, const std::string& line);

/// What a server does with one command line.
using TSimControlExecutor = std::function<TSimControlAnswer(const std::string& line)>;

/// The `list` line of a sensor.
std::string DescribeHostedSensor(const TSimSensorConfig& config, bool present, const std::string& path);

/// The command lines on anything that plugs sensors as a host does (List, Plug, Unplug, DevicePath).
template <class THost>
TSimControlAnswer ExecuteControlCommandOn(THost& host, const std::string& line) {
    TSimControlAnswer answer;
    const size_t space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (command == "list" && argument.empty()) {
        for (const auto& s : host.List()) answer.Output += DescribeHostedSensor(s.Config, s.Present, s.Path);
        answer.Ok = true;
    } else if (command == "plug") {
        auto config = ParseSensorSpec(argument, answer.Error);
        answer.Ok = config && host.Plug(*config, answer.Error);
        if (answer.Ok) answer.Output = config->Name + " plugged at " + host.DevicePath(config->Name) + "\n";
    } else if (command == "unplug" && !argument.empty()) {
        answer.Ok = host.Unplug(argument);
        if (answer.Ok) answer.Output = argument + " unplugged\n";
        else answer.Error = "no sensor named " + argument;
    } else {
        answer.Error = "unknown command: " + line +
                       (command == "list" || command == "plug" || command == "unplug"
                            ? std::string()
                            : tool::DidYouMean(command, {"plug", "unplug", "list"}));
    }
    return answer;
}

class TSimControlServer {
public:
    explicit TSimControlServer(TSimHost& host);
    /// Serves a directory with another executor of the command lines (emulated USB sensors).
    TSimControlServer(std::string directory, TSimControlExecutor execute);
    ~TSimControlServer();
    TSimControlServer(const TSimControlServer&) = delete;
    TSimControlServer& operator=(const TSimControlServer&) = delete;

    /// Creates the socket (replacing a stale one) and starts serving. False with a reason, also when
    /// another qvsim already serves the directory.
    bool Start(std::string& error);
    void Stop();

private:
    void Run();

    std::string fDirectory;
    TSimControlExecutor fExecute;
    std::string fPath;
    int fListenFd = -1;
    int fWakeFd = -1;
    std::thread fThread;
};

/// Client side: sends one command line to the qvsim serving a directory. False with a reason when no
/// qvsim serves it; otherwise the answer.
bool SendControlCommand(const std::string& directory, const std::string& line, TSimControlAnswer& answer,
                        std::string& error);

}  // namespace qv::sim
