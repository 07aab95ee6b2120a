// SPDX-License-Identifier: Apache-2.0
#include "sim/SimControl.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace qv::sim {

namespace {

/// A client's whole command line must arrive within this time.
constexpr int kClientTimeoutMs = 5000;
/// Clients waiting for their command line at once; more are turned away.
constexpr size_t kMaxControlClients = 64;

// Zeroes the address and copies the path with its terminating NUL (hence size + 1). A path whose
// length leaves no room for that NUL in sun_path is refused rather than cut short.
bool MakeAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Returns a connected stream socket or -1. Start uses it to tell a live server from a stale socket
// file, and SendControlCommand uses it as the client's way in.
int Connect(const std::string& path) {
    sockaddr_un address;
    if (!MakeAddress(path, address)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Loops over partial sends and retries on EINTR. MSG_NOSIGNAL turns a peer that has already closed
// into a false return instead of a SIGPIPE.
bool SendAll(int fd, const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

/// Reads until a line end (server) or the end of the stream (client), within a bound and a time-out.
bool ReceiveText(int fd, std::string& text, bool untilLineEnd, size_t bound) {
    char buffer[1024];
    while (true) {
        pollfd p{fd, POLLIN, 0};
        // The time-out restarts at every wait, so kClientTimeoutMs bounds the silence between
        // chunks, not the whole exchange.
        const int ready = ::poll(&p, 1, kClientTimeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // End of stream is success only in client mode, which reads until the server closes. In
        // line mode it means the line never came.
        if (n == 0) return !untilLineEnd;
        text.append(buffer, static_cast<size_t>(n));
        // The bound is checked before the line end, so a chunk that carries the text past the
        // bound fails even if it also holds the line end.
        if (text.size() > bound) return false;
        if (untilLineEnd && text.find('\n') != std::string::npos) return true;
    }
}

}  // namespace

// E.g. "qv0 present PATH SPEC" or "qv0 away SPEC", one line ending in a line end, with SPEC as
// FormatSensorSpec writes it.
std::string DescribeHostedSensor(const TSimSensorConfig& config, bool present, const std::string& path) {
    return config.Name + (present ? " present " + path : std::string(" away")) + " " + FormatSensorSpec(config) + "\n";
}

TSimControlAnswer ExecuteControlCommand(TSimHost& host, const std::string& line) {
    return ExecuteControlCommandOn(host, line);
}

TSimControlServer::TSimControlServer(TSimHost& host)
    : TSimControlServer(host.Directory(), [&host](const std::string& line) { return ExecuteControlCommand(host, line); }) {}

TSimControlServer::TSimControlServer(std::string directory, TSimControlExecutor execute)
    : fDirectory(std::move(directory)), fExecute(std::move(execute)), fPath(fDirectory + "/" + kControlSocketName) {}

TSimControlServer::~TSimControlServer() { Stop(); }

bool TSimControlServer::Start(std::string& error) {
    // A successful connect means a server is running here, so Start refuses rather than taking
    // over its path.
    const int live = Connect(fPath);
    if (live >= 0) {
        ::close(live);
        error = "another qvsim already serves " + fDirectory;
        return false;
    }
    struct stat st;
    // lstat does not follow a symlink. Only an existing socket is treated as stale and removed.
    if (::lstat(fPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = fPath + " exists and is not a socket";
            return false;
        }
        ::unlink(fPath.c_str());  // stale: left by a qvsim that did not end cleanly
    }
    sockaddr_un address;
    if (!MakeAddress(fPath, address)) {
        error = "path too long: " + fPath;
        return false;
    }
    fListenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fWakeFd = ::eventfd(0, EFD_CLOEXEC);
    // umask 0177 while binding gives the socket file owner-only read and write. The umask is
    // process-wide, so it is restored right after bind.
    const mode_t previous = ::umask(0177);
    const bool bound = fListenFd >= 0 && ::bind(fListenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::umask(previous);
    if (!bound || fWakeFd < 0 || ::listen(fListenFd, 8) != 0) {
        error = "cannot create " + fPath + ": " + std::strerror(errno);
        // Stop closes whichever descriptors were opened; the thread has not started yet.
        Stop();
        return false;
    }
    fThread = std::thread([this] { Run(); });
    return true;
}

void TSimControlServer::Stop() {
    if (fThread.joinable()) {
        const uint64_t one = 1;
        // Any write to the eventfd makes poll in Run return with the wake slot set, which ends its
        // loop so the join can finish. After Stop the descriptors are -1 and the thread is not
        // joinable, so a second call does nothing.
        [[maybe_unused]] const ssize_t n = ::write(fWakeFd, &one, sizeof one);
        fThread.join();
    }
    if (fListenFd >= 0) {
        ::close(fListenFd);
        ::unlink(fPath.c_str());
        fListenFd = -1;
    }
    if (fWakeFd >= 0) {
        ::close(fWakeFd);
        fWakeFd = -1;
    }
}

// Clients are served side by side: each has until its deadline to send its command line, so one that
// sends slowly (or not at all) never keeps another waiting. A command runs as soon as its line is whole.
void TSimControlServer::Run() {
    struct TClient {
        int Fd;
        std::string Text;
        std::chrono::steady_clock::time_point Deadline;
    };
    std::vector<TClient> clients;
    // Replies, closes and removes client i. The erase shifts later clients down, which is why the
    // loop below walks backwards.
    auto finish = [&](size_t i, const std::string& reply) {
        SendAll(clients[i].Fd, reply);
        ::close(clients[i].Fd);
        clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
    };
    while (true) {
        // Slot 0 is the listener, slot 1 the wake eventfd, and client i sits at slot 2 + i. The
        // loop below relies on this order.
        std::vector<pollfd> p{{fListenFd, POLLIN, 0}, {fWakeFd, POLLIN, 0}};
        int timeout = -1;
        const auto now = std::chrono::steady_clock::now();
        for (const TClient& c : clients) {
            p.push_back({c.Fd, POLLIN, 0});
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.Deadline - now).count();
            // E.g. a deadline 1200 ms away gives 1200. A passed deadline gives 0, so poll returns
            // at once. With no clients the timeout stays -1 and poll blocks.
            const int wait = static_cast<int>(std::clamp<int64_t>(left, 0, kClientTimeoutMs));
            timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }
        if (::poll(p.data(), p.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // A wake ends the loop before any client is served.
        if (p[1].revents) break;
        // Going from the end, erasing client i leaves clients 0..i-1 and their poll slots where
        // they were.
        for (size_t i = clients.size(); i-- > 0;) {
            TClient& c = clients[i];
            if (p[2 + i].revents) {
                char buffer[1024];
                // MSG_DONTWAIT keeps a readiness report with no data from blocking the whole
                // server.
                const ssize_t n = ::recv(c.Fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) {
                    c.Text.append(buffer, static_cast<size_t>(n));
                    const size_t end = c.Text.find('\n');
                    if (end != std::string::npos) {
                        // Only the first line counts; bytes after it are dropped. A trailing CR is
                        // removed, so CRLF clients work.
                        std::string line = c.Text.substr(0, end);
                        if (!line.empty() && line.back() == '\r') line.pop_back();
                        // The command runs on this thread, so every other client waits until it
                        // returns.
                        const TSimControlAnswer answer = fExecute(line);
                        finish(i, answer.Output + (answer.Ok ? "ok\n" : "error: " + answer.Error + "\n"));
                        continue;
                    }
                    // Over kMaxControlLine (4096) bytes with no line end yet, the client is turned
                    // away.
                    if (c.Text.size() > kMaxControlLine) {
                        finish(i, "error: command line too long\n");
                        continue;
                    }
                } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    finish(i, "error: no command line\n");
                    continue;
                }
            }
            // Checked for every client each round, with or without data, so a silent client is
            // dropped once its 5 s pass.
            if (std::chrono::steady_clock::now() >= c.Deadline) finish(i, "error: no command line\n");
        }
        if (p[0].revents & POLLIN) {
            // Accepted only after the client loop, so the new client gets its poll slot in the
            // next round.
            const int fd = ::accept4(fListenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // An answer to a client that does not read is given up after a while.
                const timeval sendLimit{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
                // At 64 waiting clients a newcomer gets an error line and is closed at once.
                if (clients.size() >= kMaxControlClients) {
                    SendAll(fd, "error: too many control clients waiting; try again\n");
                    ::close(fd);
                } else {
                    clients.push_back({fd, {}, std::chrono::steady_clock::now() +
                                                   std::chrono::milliseconds(kClientTimeoutMs)});
                }
            }
        }
    }
    // Clients still waiting at shutdown are closed without any answer.
    for (const TClient& c : clients) ::close(c.Fd);
}

bool SendControlCommand(const std::string& directory, const std::string& line, TSimControlAnswer& answer,
                        std::string& error) {
    const std::string path = directory + "/" + kControlSocketName;
    const int fd = Connect(path);
    if (fd < 0) {
        error = "no qvsim serves " + directory;
        return false;
    }
    std::string text;
    // Reads until the server closes, up to 1 << 20 bytes, with up to 5 s between chunks.
    const bool ok = SendAll(fd, line + "\n") && ReceiveText(fd, text, false, 1 << 20);
    ::close(fd);
    if (!ok) {
        error = "no answer from the qvsim serving " + directory;
        return false;
    }
    // The search starts before the final line end to find the one before it. E.g. "a\nok\n" (size
    // 5) searches from 3, finds index 1, and splits into output "a\n" and status "ok\n". "ok\n"
    // alone finds none, so it is all status.
    const size_t last = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
    const std::string status = text.substr(last == std::string::npos ? 0 : last + 1);
    answer.Output = text.substr(0, last == std::string::npos ? 0 : last + 1);
    answer.Ok = status == "ok\n";
    // "error: busy\n" becomes "busy": substr skips the 7-character prefix and the trailing line
    // end. A status without the prefix is kept whole.
    if (!answer.Ok) answer.Error = status.rfind("error: ", 0) == 0 ? status.substr(7, status.size() - 8) : status;
    // True whenever an answer came, even a failed command; false only when no server answered.
    return true;
}

}  // namespace qv::sim
