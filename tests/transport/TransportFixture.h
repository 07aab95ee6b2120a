// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// What the transport tests share: a private device directory per test, a device host in it, and raw
/// peers (a device or a host that writes whatever bytes a test gives) for hostile chats.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qvsensor/devicehost/DeviceHost.h"

namespace qv::test {

/// Generous safety net for waits that normally end at once.
inline constexpr uint32_t SAFETY_MS = 10000;

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-transport-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        fDir = pattern;
    }
    void TearDown() override {
        fHost.reset();
        std::filesystem::remove_all(fDir);
    }

    TDeviceHost& StartHost(TDeviceBinding binding = TDeviceBinding::Driver, std::vector<TPipeInfo> pipes = {}) {
        TDeviceHostConfig config;
        config.Directory = fDir;
        config.Name = "sensor0";
        config.Binding = binding;
        config.Pipes = std::move(pipes);
        fHost = std::make_unique<TDeviceHost>(std::move(config));
        return *fHost;
    }

    std::string fDir;
    std::unique_ptr<TDeviceHost> fHost;
};

/// Binds a listening socket at path; answers the descriptor.
inline int ListenAt(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline int ConnectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool WriteBytes(int fd, const std::vector<uint8_t>& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

/// Reads exactly n bytes (false on end or error).
inline bool ReadBytes(int fd, std::vector<uint8_t>& bytes, size_t n) {
    bytes.resize(n);
    size_t done = 0;
    while (done < n) {
        const ssize_t r = ::recv(fd, bytes.data() + done, n - done, 0);
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

/// Reads one whole message; header decoded into header, body into body.
inline bool ReadMessage(int fd, TFrameHeader& header, std::vector<uint8_t>& body) {
    std::vector<uint8_t> head;
    if (!ReadBytes(fd, head, FRAME_HEADER_SIZE)) return false;
    if (DecodeFrameHeader(head.data(), header) != TProtocolError::None) return false;
    return ReadBytes(fd, body, header.Length);
}

/// True when the peer has closed fd (reads until the end).
inline bool PeerClosed(int fd) {
    uint8_t byte = 0;
    for (;;) {
        const ssize_t r = ::recv(fd, &byte, 1, 0);
        if (r == 0) return true;
        if (r < 0) return errno == ECONNRESET;
    }
}

}  // namespace qv::test
