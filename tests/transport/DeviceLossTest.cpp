// SPDX-License-Identifier: Apache-2.0
// Limits that hold for a whole message, and devices that are gone although their socket file stays:
// a killed device (nobody listens), a connection the device ended while reads were in flight.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "TransportFixture.h"
#include "qvsensor/transport/DeviceFile.h"
#include "qvsensor/core/Errors.h"

namespace qv::test {
namespace {

/// Accepts one connection at listener, reads the hello and hands the descriptor to chat.
template <class F>
std::thread Device(int listener, F chat) {
    return std::thread([listener, chat] {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        TFrameHeader header;
        std::vector<uint8_t> body;
        if (ReadMessage(fd, header, body)) chat(fd);
        ::close(fd);
    });
}

std::vector<uint8_t> HelloAnswer() {
    std::vector<uint8_t> answer;
    EncodeHelloAnswer(answer, {});
    return answer;
}

TEST_F(TransportTest, TheHelloHasOneDeadlineForItsWholeAnswer) {
    const std::string path = fDir + "/drip";
    const int listener = ListenAt(path);
    ASSERT_GE(listener, 0);
    std::atomic<bool> stop{false};
    // Each byte well within the limit, the whole answer far beyond it.
    std::thread device = Device(listener, [&](int fd) {
        for (uint8_t byte : HelloAnswer()) {
            if (stop) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            WriteBytes(fd, {byte});
        }
    });
    EXPECT_EQ(OpenDevice(path), INVALID_DEVICE_HANDLE);
    EXPECT_EQ(GetLastDeviceError(), ERROR_DEVICE_NOT_CONNECTED);
    stop = true;
    device.join();
    ::close(listener);
}

TEST_F(TransportTest, TheEndOfAConnectionWithReadsInFlightIsARemoval) {
    struct TCase {
        const char* Name;
        bool Reset;  ///< end with unread data in the device's socket (a reset) instead of a plain close
    };
    for (const TCase c : {TCase{"close", false}, TCase{"reset", true}}) {
        SCOPED_TRACE(c.Name);
        const std::string path = fDir + "/killed-" + c.Name;
        int listener = ListenAt(path);
        ASSERT_GE(listener, 0);
        std::thread device = Device(listener, [&](int fd) {
            WriteBytes(fd, HelloAnswer());
            TFrameHeader header;
            std::vector<uint8_t> body;
            ReadMessage(fd, header, body);  // the first read
            if (!c.Reset) ReadMessage(fd, header, body);
            // The process dies: every descriptor closes, the socket file stays.
        });
        std::vector<std::string> lost;
        const uint64_t cookie = AddDeviceLossHandler([&](const std::string& p) { lost.push_back(p); });
        const TDeviceHandle handle = OpenDevice(path);
        ASSERT_NE(handle, INVALID_DEVICE_HANDLE);
        uint8_t a[16], b[16];
        TOverlapped first, second;
        EXPECT_FALSE(ReadDevice(handle, DRIVER_STREAM_PIPE, a, sizeof a, first));
        EXPECT_FALSE(ReadDevice(handle, DRIVER_STREAM_PIPE, b, sizeof b, second));
        device.join();
        ::close(listener);
        uint32_t n = 0;
        for (TOverlapped* o : {&first, &second}) {
            EXPECT_FALSE(GetOverlappedResult(handle, *o, n, true));
            EXPECT_EQ(GetLastDeviceError(), ERROR_DEVICE_REMOVED);
        }
        RemoveDeviceLossHandler(cookie);
        EXPECT_EQ(lost, std::vector<std::string>{path});
        EXPECT_TRUE(std::filesystem::exists(path));
        EXPECT_TRUE(DeviceSocketDead(path));
        uint8_t out[4];
        EXPECT_FALSE(DeviceIoControl(handle, 1, nullptr, 0, out, sizeof out, nullptr, SAFETY_MS));
        EXPECT_EQ(GetLastDeviceError(), ERROR_DEVICE_REMOVED);
        CloseDevice(handle);
    }
}

TEST_F(TransportTest, ASocketIsDeadWhenNobodyServesItOrItsConnectionWasLost) {
    const std::string path = fDir + "/sensor";
    int listener = ListenAt(path);
    ASSERT_GE(listener, 0);
    EXPECT_FALSE(DeviceSocketDead(path));  // served
    ::close(listener);
    EXPECT_TRUE(DeviceSocketDead(path));  // left behind
    EXPECT_FALSE(DeviceSocketDead(fDir + "/absent"));
    std::ofstream(fDir + "/plain") << "x";
    EXPECT_FALSE(DeviceSocketDead(fDir + "/plain"));  // not a socket: not ours to judge

    // A connection to it is lost; a new device then makes a socket at the same path: that one lives.
    ::unlink(path.c_str());
    listener = ListenAt(path);
    std::thread device = Device(listener, [](int fd) { WriteBytes(fd, HelloAnswer()); });
    const TDeviceHandle handle = OpenDevice(path);
    ASSERT_NE(handle, INVALID_DEVICE_HANDLE);
    device.join();
    uint8_t out[4];
    EXPECT_FALSE(DeviceIoControl(handle, 1, nullptr, 0, out, sizeof out, nullptr, SAFETY_MS));
    EXPECT_EQ(GetLastDeviceError(), ERROR_DEVICE_REMOVED);
    EXPECT_TRUE(DeviceSocketDead(path));  // lost, although it still listens
    ::close(listener);
    ::unlink(path.c_str());
    listener = ListenAt(path);
    EXPECT_FALSE(DeviceSocketDead(path));
    ::close(listener);
    CloseDevice(handle);
}

TEST_F(TransportTest, FailOnTimeoutEndsTheConnectionWithTheTimeout) {
    StartHost();
    fHost->OnIoControl([](const TIoControlRequest& r) {
        return r.Code == 1 ? TDeviceAnswer::Stall() : TDeviceAnswer::Ok({7});
    });
    ASSERT_TRUE(fHost->Start());
    for (const bool failOnTimeout : {false, true}) {
        SCOPED_TRACE(failOnTimeout);
        const TDeviceHandle handle = OpenDevice(fHost->Path());
        ASSERT_NE(handle, INVALID_DEVICE_HANDLE);
        ASSERT_TRUE(SetFailOnTimeout(handle, failOnTimeout));
        uint8_t out[1]{};
        EXPECT_FALSE(DeviceIoControl(handle, 1, nullptr, 0, out, 1, nullptr, 100));
        EXPECT_EQ(GetLastDeviceError(), ERROR_SEM_TIMEOUT);
        const bool answered = DeviceIoControl(handle, 2, nullptr, 0, out, 1, nullptr, SAFETY_MS);
        EXPECT_EQ(answered, !failOnTimeout);
        if (failOnTimeout) {
            EXPECT_EQ(GetLastDeviceError(), ERROR_SEM_TIMEOUT);
        }
        EXPECT_EQ(DeviceConnectionError(handle), failOnTimeout ? ERROR_SEM_TIMEOUT : 0u);
        EXPECT_FALSE(DeviceSocketDead(fHost->Path()));  // a device that is slow is not gone
        CloseDevice(handle);
    }
    EXPECT_EQ(DeviceConnectionError(12345), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace qv::test
