// SPDX-License-Identifier: Apache-2.0
#pragma once
/// A private device directory for one test: a fresh folder named by QV_DEVICE_DIR while the test
/// runs, where real Unix sockets stand for present devices.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "qvsensor/usb/UsbSensors.h"

namespace qv::testing_support {

class DeviceDirFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-devices-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        fDirectory = pattern;
        if (const char* old = std::getenv("QV_DEVICE_DIR")) fOldVariable = old;
        setenv("QV_DEVICE_DIR", fDirectory.c_str(), 1);
        // No USB device of the machine running the tests is seen: the USB discovery reads an empty folder.
        std::string usb = (std::filesystem::temp_directory_path() / "qv-usb-none-XXXXXX").string();
        ASSERT_NE(mkdtemp(usb.data()), nullptr);
        fUsbDevices = usb;
        UsbDevicesDirectory(fUsbDevices);
    }
    void TearDown() override {
        if (fOldVariable) setenv("QV_DEVICE_DIR", fOldVariable->c_str(), 1); else unsetenv("QV_DEVICE_DIR");
        for (auto& [name, fd] : fListening) close(fd);
        fListening.clear();
        std::filesystem::remove_all(fDirectory);
        UsbDevicesDirectory({});
        if (!fUsbDevices.empty()) std::filesystem::remove_all(fUsbDevices);
    }

    /// Binds a real Unix socket named name in the directory, listening (a socket nobody listens on is a
    /// dead device's leftover, no device), and answers its path.
    std::string AddDevice(const std::string& name) {
        std::string path = fDirectory + "/" + name;
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << path << ": " << std::strerror(errno);
        EXPECT_EQ(listen(fd, 4), 0);
        if (auto old = fListening.find(name); old != fListening.end()) close(old->second);
        fListening[name] = fd;
        return path;
    }

    /// The listening descriptor of a device added by AddDevice (-1 when none).
    int ListenerOf(const std::string& name) const {
        auto it = fListening.find(name);
        return it == fListening.end() ? -1 : it->second;
    }

    /// Leaves the socket file of name behind while nobody listens on it any more (a killed device).
    void KillDevice(const std::string& name) {
        if (auto it = fListening.find(name); it != fListening.end()) {
            close(it->second);
            fListening.erase(it);
        }
    }

    void RemoveDevice(const std::string& name) {
        EXPECT_EQ(unlink((fDirectory + "/" + name).c_str()), 0);
        KillDevice(name);
    }

    std::string fDirectory;
    std::string fUsbDevices;  ///< the empty folder the USB discovery reads instead of sysfs

private:
    std::optional<std::string> fOldVariable;
    std::map<std::string, int> fListening;
};

}  // namespace qv::testing_support
