// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The entry of the protocol fuzz target: arbitrary bytes on the device socket, received by either end
/// through its public functions. Header-only, shared by the libFuzzer program and the seed-replay test.
///
/// Input layout. Byte 0 picks the end: bit 0 clear, the host (a scripted device accepts the connection
/// and sends the rest, then closes; the host opens the device and issues a read and one request of each
/// kind, whose answers the bytes may or may not hold; request ids count from 1 in that order); bit 0
/// set, the device (a host end of the device protocol serves a socket, a client sends the rest and
/// closes). Bit 1 puts a valid hello (answer) in front of the bytes, so that the fuzzer reaches what
/// follows it. Bit 2 binds the device to the generic USB driver instead of the maker's driver (device
/// end; the host end learns its binding from the bytes). Bits 3-7 shape the device's answers (device end).

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "FuzzDirectory.h"
#include "qvsensor/core/DebugOutput.h"
#include "qvsensor/transport/DeviceFile.h"
#include "qvsensor/devicehost/DeviceHost.h"
#include "qvsensor/transport/DeviceProtocol.h"
#include "qvsensor/core/Errors.h"

namespace qv::fuzz {

/// How long one side waits for the other at most; a well-behaved end never needs it.
inline constexpr int kProtocolWaitMs = 3000;

/// A private device directory for the whole process (mode 0700, as the ends demand).
/// Removed with what it holds when the process ends.
inline const std::string& ProtocolDirectory() {
    static const TFuzzDirectory directory("protocol");
    return directory.Path();
}

/// A listening socket at path whose single connection gets bytes and then the end of the stream.
class TScriptedDevice {
public:
    explicit TScriptedDevice(const std::string& path) {
        fListenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (fListenFd < 0 || path.size() >= sizeof address.sun_path) return;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ::unlink(path.c_str());
        if (::bind(fListenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fListenFd, 1) != 0) {
            ::close(fListenFd);
            fListenFd = -1;
        }
        fPath = path;
    }
    ~TScriptedDevice() {
        if (fThread.joinable()) fThread.join();
        if (fListenFd >= 0) ::close(fListenFd);
        ::unlink(fPath.c_str());
    }
    TScriptedDevice(const TScriptedDevice&) = delete;
    TScriptedDevice& operator=(const TScriptedDevice&) = delete;
    bool Valid() const { return fListenFd >= 0; }

    /// Accepts one connection on a thread, sends bytes, closes its sending half and drains what the
    /// host sends until the host closes (or the wait bound passes).
    void Serve(std::vector<uint8_t> bytes) {
        fThread = std::thread([this, bytes = std::move(bytes)] {
            pollfd p{fListenFd, POLLIN, 0};
            if (::poll(&p, 1, kProtocolWaitMs) != 1) return;
            const int fd = ::accept4(fListenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            for (size_t at = 0; at < bytes.size();) {
                const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
            ::shutdown(fd, SHUT_WR);
            Drain(fd);
            ::close(fd);
        });
    }

    /// Reads until the peer closes, or the wait bound passes.
    static void Drain(int fd) {
        uint8_t scratch[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, kProtocolWaitMs) != 1) return;
            if (::recv(fd, scratch, sizeof scratch, 0) <= 0) return;
        }
    }

private:
    std::string fPath;
    int fListenFd = -1;
    std::thread fThread;
};

/// The host end: opens the scripted device and issues one request of each kind.
inline void FeedHostEnd(bool withHello, const uint8_t* data, size_t size) {
    const std::string path = ProtocolDirectory() + "/host-end";
    TScriptedDevice device(path);
    if (!device.Valid()) return;
    std::vector<uint8_t> bytes;
    if (withHello) EncodeHelloAnswer(bytes, THelloAnswerMsg{});
    bytes.insert(bytes.end(), data, data + size);
    device.Serve(std::move(bytes));

    const TDeviceHandle handle = OpenDevice(path);
    if (handle == INVALID_DEVICE_HANDLE) return;
    constexpr uint32_t kWait = kProtocolWaitMs;
    TDeviceBinding binding = TDeviceBinding::Driver;
    GetDeviceBinding(handle, binding);
    const uint8_t pipe = binding == TDeviceBinding::Driver ? DRIVER_STREAM_PIPE : uint8_t{0x81};
    uint8_t readBuffer[256];
    TOverlapped read;
    const bool issued = !ReadDevice(handle, pipe, readBuffer, sizeof readBuffer, read) &&
                        GetLastDeviceError() == ERROR_IO_PENDING;  // id 1
    uint8_t output[64];
    uint32_t returned = 0;
    const uint8_t input[8] = {0xC0, 0x82, 0, 0, 0, 0, 8, 0};
    DeviceIoControl(handle, 0x222000, input, sizeof input, output, sizeof output, &returned, kWait);  // id 2
    TSetupPacket setup{0x80, 6, 0x0100, 0, 18};
    uint8_t descriptor[18];
    uint32_t transferred = 0;
    DeviceControlTransfer(handle, setup, descriptor, &transferred, kWait);  // id 3
    uint8_t interface[INTERFACE_DESCRIPTOR_SIZE];
    DeviceQueryInterface(handle, 0, interface, kWait);  // id 4
    TPipeInfo info;
    DeviceQueryPipe(handle, 0, 0, info, kWait);  // id 5
    uint8_t policy[8];
    uint32_t policyLength = sizeof policy;
    DeviceGetPipePolicy(handle, 0x81, 3, policy, policyLength, kWait);  // id 6
    const uint8_t value = 1;
    DeviceSetPipePolicy(handle, 0x81, 3, &value, 1, kWait);  // id 7
    DeviceResetPipe(handle, 0x81, kWait);                    // id 8
    const uint8_t out[4] = {1, 2, 3, 4};
    TSetupPacket write{0x40, 0x10, 0, 0, sizeof out};
    DeviceControlTransfer(handle, write, const_cast<uint8_t*>(out), &transferred, kWait);  // id 9
    if (issued) {
        uint32_t got = 0;
        GetOverlappedResult(handle, read, got, true);
        if (got > sizeof readBuffer) std::abort();
    }
    if (returned > sizeof output || transferred > sizeof out || policyLength > sizeof policy) std::abort();
    CloseDevice(handle);
}

/// The device end: a host end serves a socket; a client sends the bytes and closes.
inline void FeedDeviceEnd(uint8_t mode, const uint8_t* data, size_t size) {
    TDeviceHostConfig config;
    config.Directory = ProtocolDirectory();
    config.Name = "device-end";
    if (mode & 0x04) {
        config.Binding = TDeviceBinding::WinUsb;
        config.DeviceDescriptor = {18, 1, 0, 2, 0xFF, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 3, 1};
        config.Pipes = {{2, 0x81, 512, 0}, {3, 0x82, 64, 1}};
    }
    // Answers shaped by the mode: data, a refusal, or a stall (held until the connection ends). Made
    // before the host, so that it outlives the host's thread, which calls it until the host is gone.
    const auto shape = [mode](uint32_t selector, uint32_t room) {
        switch ((mode >> 3) + selector) {
            case 0: return TDeviceAnswer::Ok(std::vector<uint8_t>(room + 3, 0x5A));
            case 1: return TDeviceAnswer::Ok(std::vector<uint8_t>(room / 2, 0xA5));
            case 2: return TDeviceAnswer::Refuse(ERROR_GEN_FAILURE);
            case 3: return TDeviceAnswer::Written(room / 2);
            default: return (mode & 0x80) ? TDeviceAnswer::Stall() : TDeviceAnswer::Ok();
        }
    };
    TDeviceHost host(config);
    host.OnIoControl([&](const TIoControlRequest& r) { return shape(r.Code & 3, r.OutputSize); });
    host.OnControlTransfer([&](const TControlRequest& r) {
        return shape(r.Setup.bRequest & 3, r.Setup.DeviceToHost() ? r.Setup.wLength : uint32_t(r.Data.size()));
    });
    host.OnDemand([&host, mode](uint8_t pipe) {
        const uint8_t payload[] = {0x88, 0x44, 3, 0, 1, 2, 3};
        if (pipe == DRIVER_STREAM_PIPE) host.Stream(payload);
        else if (mode & 0x40) host.PipeError(pipe, ERROR_GEN_FAILURE);
        else host.PipeTransfer(pipe, std::span(payload).subspan(mode & 7));
    });
    if (!host.Start()) return;

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, host.Path().c_str(), host.Path().size() + 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        std::vector<uint8_t> bytes;
        if (mode & 0x02) EncodeHello(bytes, THelloMsg{});
        bytes.insert(bytes.end(), data, data + size);
        for (size_t at = 0; at < bytes.size();) {
            pollfd p{fd, POLLIN | POLLOUT, 0};
            if (::poll(&p, 1, kProtocolWaitMs) != 1) break;  // the device end takes nothing more
            if (p.revents & POLLIN) {  // take the answers, so that the device end never waits on us
                uint8_t scratch[4096];
                if (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) == 0) break;
            }
            if (!(p.revents & POLLOUT)) continue;
            const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EAGAIN) continue;
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        TScriptedDevice::Drain(fd);  // until the device end drops the connection
    }
    ::close(fd);
}

inline int FuzzProtocolInput(const uint8_t* data, size_t size) {
    const TDebugCapture quiet([](std::string_view) {});
    if (size < 1 || ProtocolDirectory().empty()) return 0;
    const uint8_t mode = data[0];
    if (mode & 1)
        FeedDeviceEnd(mode, data + 1, size - 1);
    else
        FeedHostEnd((mode & 2) != 0, data + 1, size - 1);
    return 0;
}

}  // namespace qv::fuzz
