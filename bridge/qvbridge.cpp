// SPDX-License-Identifier: Apache-2.0
// qvbridge: every sensor of this machine (or the ones named) published to an MQTT broker, for ranges of
// many lanes. Options come from the command line and from a configuration file of the same keys.
#include "Bridge.h"
#include "BrokerLink.h"
#include "OutQueue.h"

#include <CLI/CLI.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace {

// Exit statuses, as the help footer describes them: 0 for a normal stop, 1 for a failure such as
// an unreadable file, 2 for a bad option or value.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitMisuse = 2;
/// How long a stopping bridge goes on sending what its queue holds (a service manager waits longer).
constexpr int kDrainMs = 10000;
// Loaded through set_config below; the help text describes this file as used when it exists.
constexpr const char* kDefaultConfig = "/etc/qvsensor/qvbridge.conf";

// Every error goes to standard error with the program's name in front.
void Error(const std::string& text) { std::fprintf(stderr, "qvbridge: error: %s\n", text.c_str()); }

// The lane's default name. Reading at most 255 bytes into a zero-filled buffer keeps a terminating
// zero even when the name is cut. Only the first label is kept, so "lane7.range.example" gives
// "lane7"; a failed or empty lookup gives "lane".
std::string HostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "lane";
    std::string text = name;
    return text.substr(0, text.find('.'));
}

/// A file that holds a secret must not be readable or writable by others (nor writable by the
/// group), and must belong to this user or to root. Empty when it is fine, else why not.
std::string UnsafeSecretFile(const std::string& path, const std::string& what = "holds a password") {
    // stat() follows symbolic links, so the mode and owner checked are those of the file pointed
    // to.
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return path + ": not a regular file";
    // A mode of 0640 or 0600 passes; 0644 fails on the read bit for others, 0660 on the group's
    // write bit.
    if (st.st_mode & (S_IROTH | S_IWOTH | S_IWGRP))
        return path + " " + what + " but others may read or change it (chmod 0640 or 0600 it)";
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return path + " " + what + " but belongs to another user";
    return {};
}

/// A topic level given by the user: no wildcards, no '/', not empty.
bool ValidLevel(const std::string& text) {
    // Rejects the MQTT wildcards, the level separator and control characters below space, so a
    // lane name cannot widen the topics built from it or the subscriptions.
    if (text.empty()) return false;
    for (char c : text)
        if (c == '/' || c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

// Several levels are allowed, but none empty: "qv/range" passes, while "/qv", "qv/" and
// "qv//range" fail.
bool ValidRoot(const std::string& text) {
    if (text.empty() || text.front() == '/' || text.back() == '/') return false;
    for (char c : text)
        if (c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20) return false;
    return text.find("//") == std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    // A password on the command line is visible to every user of the machine (ps, /proc).
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--password" || arg.rfind("--password=", 0) == 0) {
            Error("a password is never taken on the command line (others can read it there): put it in the "
                  "configuration file or give --password-file");
            return kExitMisuse;
        }
    }

    qv::bridge::TBridgeOptions bridge;
    qv::bridge::TBrokerOptions broker;
    std::string passwordFile;
    std::string configPassword;
    double queueMb = 64;
    double seconds = 0;
    std::vector<std::string> pictureRates;

    CLI::App app("qvbridge: publishes every QV sensor of this machine (or the ones named) to an MQTT broker, "
                 "for a range of many lanes.",
                 "qvbridge");
    app.set_version_flag("--version", "qvbridge " QV_VERSION);
    app.set_config("--config", kDefaultConfig,
                   "Configuration file of the same keys as the options, one 'key = value' a line (default " +
                       std::string(kDefaultConfig) + ", when it exists)");
    app.add_option("-D,--device-dir", bridge.DeviceDir,
                   "Device directory of socket sensors (default $QV_DEVICE_DIR, else $XDG_RUNTIME_DIR/qv, else /tmp/qv-UID)");
    app.add_option("--host", broker.Host, "The broker's host name or address (default localhost)");
    app.add_option("--port", broker.Port, "The broker's port (default 1883, or 8883 with TLS)")->check(CLI::Range(1, 65535));
    app.add_option("--lane", bridge.Lane, "This machine's lane: the topic level after the root (default: the host name)");
    app.add_option("--root", bridge.Root, "The topics' root (default qvsensor)");
    app.add_option("--sensor", bridge.Sensors,
                   "Serve only this sensor: device path, name in the device directory or serial (repeatable; "
                   "default: every sensor present or arriving)");
    app.add_option("--picture-rate", pictureRates,
                   "Pictures per second published per sensor (default 5; 0: none), or SENSOR=RATE for one sensor "
                   "(repeatable)");
    app.add_option("--queue-mb", queueMb,
                   "Megabytes of messages kept in memory while the broker is away or slow (default 64); when full the "
                   "oldest aiming points go first and are counted")
        ->check(CLI::Range(0.01, 65536.0));
    app.add_option("--client-id", broker.ClientId, "The MQTT client id (default qvbridge-LANE)");
    app.add_option("--keepalive", broker.KeepAliveSeconds, "Seconds between keep-alive pings (default 30)")
        ->check(CLI::Range(5, 65535));
    app.add_option("--username", broker.Username, "User name at the broker");
    app.add_option("--password-file", passwordFile,
                   "File whose first line is the broker password (not readable by others); or the key 'password' of "
                   "the configuration file");
    // Only the configuration file may hold the password: the command line is refused above.
    app.add_option("--password", configPassword)->group("");
    app.add_option("--cafile", broker.CaFile, "CA certificates (PEM) that the broker's certificate must chain to: turns TLS on")
        ->check(CLI::ExistingFile);
    app.add_option("--capath", broker.CaPath, "Folder of CA certificates (hashed names): turns TLS on")
        ->check(CLI::ExistingDirectory);
    app.add_option("--cert", broker.CertFile, "Client certificate (PEM), with --key")->check(CLI::ExistingFile);
    app.add_option("--key", broker.KeyFile, "Client certificate's private key (PEM, not readable by others)")
        ->check(CLI::ExistingFile);
    app.add_flag("--allow-commands", bridge.AllowCommands,
                 "Carry out the commands of .../set, .../start and .../stop (refused with an error reply without it)");
    app.add_option("--seconds", seconds, "Stop after this many seconds (default: at SIGINT or SIGTERM)")
        ->check(CLI::Range(0.001, 4.0e6));
    app.footer("Topics: ROOT/LANE/SERIAL/{info,state,points,shots,pictures,stats}, commands on "
               "ROOT/LANE/SERIAL/{set,start,stop} answered on .../reply, and ROOT/LANE/state for the lane "
               "(the last will marks it offline). See docs/range.md.\n"
               "Exit status: 0 stopped by SIGINT, SIGTERM or --seconds; 1 failed (the sensor library, a file); "
               "2 usage (a bad option or value).");
    // CLI11's help, version and file exceptions derive from ParseError, so they are caught first;
    // a file error exits with 1, any other parse error with 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::FileError& e) {
        Error(e.what());
        return kExitFailure;
    } catch (const CLI::ParseError& e) {
        Error(e.what());
        std::fprintf(stderr, "Run with --help for more information.\n");
        return kExitMisuse;
    }

    // The password: from the configuration file (whose mode is checked) or a file of its own.
    if (!configPassword.empty()) {
        if (std::string why = UnsafeSecretFile(app["--config"]->as<std::string>()); !why.empty()) {
            Error(why);
            return kExitFailure;
        }
        broker.Password = configPassword;
    }
    // Read after the configuration value, so a password file replaces a password from the
    // configuration file.
    if (!passwordFile.empty()) {
        if (std::string why = UnsafeSecretFile(passwordFile); !why.empty()) {
            Error(why);
            return kExitFailure;
        }
        std::ifstream in(passwordFile);
        if (!std::getline(in, broker.Password) || broker.Password.empty()) {
            Error(passwordFile + ": no password on its first line");
            return kExitFailure;
        }
        // Drops a carriage return left by a file with Windows line endings.
        if (!broker.Password.empty() && broker.Password.back() == '\r') broker.Password.pop_back();
    }
    if (!broker.Password.empty() && broker.Username.empty()) {
        Error("a password needs --username");
        return kExitMisuse;
    }
    if (!broker.KeyFile.empty())
        if (std::string why = UnsafeSecretFile(broker.KeyFile, "is a private key"); !why.empty()) {
            Error("--key: " + why);
            return kExitFailure;
        }

    if (bridge.Lane.empty()) bridge.Lane = HostName();
    if (!ValidLevel(bridge.Lane)) {
        Error("--lane '" + bridge.Lane + "': a topic level, without '/', '+' or '#'");
        return kExitMisuse;
    }
    if (!ValidRoot(bridge.Root)) {
        Error("--root '" + bridge.Root + "': topic levels joined by '/', without '+' or '#'");
        return kExitMisuse;
    }
    // RATE sets the default; SENSOR=RATE sets one sensor, split at the last '='. "cam=2.5" gives
    // sensor "cam" 2.5, "5" gives the default 5; "=3", "cam=", "cam=abc" and "cam=2000" are
    // refused.
    for (const std::string& rate : pictureRates) {
        const auto equals = rate.rfind('=');
        const std::string number = equals == std::string::npos ? rate : rate.substr(equals + 1);
        char* end = nullptr;
        const double value = std::strtod(number.c_str(), &end);
        if (number.empty() || *end != 0 || !std::isfinite(value) || value < 0 || value > 1000 ||
            (equals != std::string::npos && equals == 0)) {
            Error("--picture-rate '" + rate + "': RATE or SENSOR=RATE, RATE from 0 to 1000 pictures per second");
            return kExitMisuse;
        }
        if (equals == std::string::npos)
            bridge.PictureRate = value;
        else
            bridge.PictureRates[rate.substr(0, equals)] = value;
    }
    // Giving a CA file or folder turns TLS on; the port then defaults to 8883 instead of 1883, but
    // only when --port was not given.
    const bool tls = !broker.CaFile.empty() || !broker.CaPath.empty();
    if (app["--port"]->count() == 0) broker.Port = tls ? 8883 : 1883;
    if (broker.ClientId.empty()) broker.ClientId = "qvbridge-" + bridge.Lane;

    const std::string prefix = qv::bridge::LanePrefix(bridge);
    // The lane's state topic doubles as the will topic, so the broker's "offline" on a lost
    // connection and the bridge's own online and offline messages land on one retained topic.
    broker.WillTopic = prefix + "state";
    auto laneState = [&](const char* state) {
        return "{\"schema\":1,\"lane\":\"" + bridge.Lane + "\",\"state\":\"" + state + "\"}";
    };
    broker.WillPayload = laneState("offline");
    broker.OfflinePayload = laneState("offline");
    broker.OnlinePayload = laneState("online");
    // One subscription per command, with '+' for the single level between the lane prefix and the
    // command, so commands for every sensor of the lane arrive.
    for (const char* command : {"set", "start", "stop"}) broker.Subscriptions.push_back(prefix + "+/" + command);

    // Signals end the program through a descriptor; every thread started below inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before any thread starts so that all threads inherit the mask and these signals
    // reach only signalFd; a blocked SIGPIPE no longer ends the process on a broken socket.
    sigaddset(&signals, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);

    // The bound in bytes: the default 64 MB gives 67108864.
    qv::bridge::TOutQueue queue(static_cast<std::size_t>(queueMb * 1024 * 1024));
    // The link is built before the bridge, so its handlers reach the bridge through this pointer
    // and do nothing while it is null, before construction and after the stop below.
    qv::bridge::TBridge* served = nullptr;
    qv::bridge::TBrokerLink link(
        broker, queue, [&](qv::bridge::TIncoming in) { if (served) served->OnCommand(std::move(in)); },
        [&] { if (served) served->OnConnected(); });
    qv::bridge::TBridge core(
        bridge, queue, [&] { link.Wake(); }, [&] { return link.Stats(); });
    served = &core;
    // Set before link.Start(), as OnPump requires.
    link.OnPump([&core] { core.FlushBatches(); });
    core.OnPublishNow([&link](const std::function<bool(qv::bridge::TOutMessage&)>& make) { return link.PublishNow(make); });
    std::string error;
    // The link starts first; when the bridge then fails to start, the link is stopped with no
    // drain time.
    if (!link.Start(error)) {
        Error(error);
        return kExitFailure;
    }
    if (!core.Start(error)) {
        Error(error);
        link.Stop(0);
        return kExitFailure;
    }
    std::fprintf(stderr, "qvbridge: lane %s publishing under %s to %s:%d%s%s\n", bridge.Lane.c_str(), prefix.c_str(),
                 broker.Host.c_str(), broker.Port, tls ? " (TLS)" : "", bridge.AllowCommands ? ", commands allowed" : "");

    const auto started = std::chrono::steady_clock::now();
    auto nextTick = started + std::chrono::seconds(1);
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        if (seconds > 0 && now - started >= std::chrono::duration<double>(seconds)) break;
        // Ticks once a second. Adding one second keeps the cadence; after a stall it starts
        // afresh: ticking at 5 s and stalled to 7.3 s, nextTick 6 s is already past and becomes
        // 8.3 s.
        if (now >= nextTick) {
            core.Tick();
            nextTick += std::chrono::seconds(1);
            if (nextTick < now) nextTick = now + std::chrono::seconds(1);
        }
        pollfd p[2] = {{core.ControlFd(), POLLIN, 0}, {signalFd, POLLIN, 0}};
        // The wait is clamped to 1..1000 ms: a tick already due still waits 1 ms, and a wait of
        // 350 ms stays 350.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - now).count();
        ::poll(p, 2, static_cast<int>(std::max<long long>(1, std::min<long long>(wait, 1000))));
        if (p[1].revents & POLLIN) {
            signalfd_siginfo info{};
            // SIGPIPE is only drained from the descriptor; SIGINT or SIGTERM ends the loop.
            if (::read(signalFd, &info, sizeof info) == sizeof info && info.ssi_signo != SIGPIPE) break;
        }
        if (p[0].revents & POLLIN) core.RunControl();
    }
    std::fprintf(stderr, "qvbridge: stopping\n");
    // The bridge stops first so nothing new is queued, then the link sends what remains for up to
    // kDrainMs before disconnecting.
    core.Stop();
    link.Stop(kDrainMs);
    // Cleared after the link's thread has ended, so no handler can reach the stopped bridge.
    served = nullptr;
    // Messages still held here were never sent.
    const qv::bridge::TOutQueueStats q = queue.Stats();
    std::fprintf(stderr, "qvbridge: %llu points dropped for room, %zu messages not sent\n",
                 static_cast<unsigned long long>(q.DroppedPoints), q.Messages);
    return kExitSuccess;
}
