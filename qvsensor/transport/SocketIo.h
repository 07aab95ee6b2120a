// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Whole-message socket transfers bounded by one deadline for the whole message, shared by both ends of
/// a device socket. A peer that moves one byte now and then cannot stretch a limit: the time left
/// shrinks with every partial transfer, whatever the socket's own time-outs say.
///
/// Thread contract: thread-safe (no state of its own); one thread at a time transfers on a socket.

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qv {

using TSocketClock = std::chrono::steady_clock;

/// Waits until fd is ready for events or the deadline has passed; false on time-out, hang-up or error.
inline bool WaitSocketReady(int fd, short events, TSocketClock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TSocketClock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (p.revents & events) return true;  // readable data may come with a hang-up: take it first
        return false;
    }
}

/// Sends all length bytes within timeoutMs (never raising SIGPIPE); false when the peer is gone or the
/// time ran out, in which case part of the message may have gone and the connection is to be dropped.
inline bool SendAll(int fd, const uint8_t* data, size_t length, int timeoutMs) {
    const auto deadline = TSocketClock::now() + std::chrono::milliseconds(timeoutMs);
    while (length > 0) {
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitSocketReady(fd, POLLOUT, deadline)) return false;
            continue;
        }
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

/// Receives exactly length bytes before deadline; false on the peer's end, an error or the deadline.
inline bool RecvAll(int fd, uint8_t* data, size_t length, TSocketClock::time_point deadline) {
    while (length > 0) {
        const ssize_t n = ::recv(fd, data, length, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitSocketReady(fd, POLLIN, deadline)) return false;
            continue;
        }
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace qv
