#pragma once
/// @file
/// Whole-message socket writes and socket time-outs, shared by both ends of a device socket.

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace qv {

/// Sends all length bytes (never raising SIGPIPE); false when the peer is gone or the send timed out.
inline bool SendAll(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

/// Bounds a socket's blocking sends (SO_SNDTIMEO) or receives (SO_RCVTIMEO); 0 ms means no bound.
inline void SetSocketTimeout(int fd, int option, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace qv
