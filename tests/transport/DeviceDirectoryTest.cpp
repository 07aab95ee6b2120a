// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/transport/DeviceDirectory.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "qvsensor/core/Errors.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

/// Sets or clears an environment variable for the lifetime of the object.
class TScopedEnv {
public:
    TScopedEnv(const char* name, const char* value) : fName(name) {
        if (const char* old = std::getenv(name)) fOld = old;
        if (value) setenv(name, value, 1); else unsetenv(name);
    }
    ~TScopedEnv() {
        if (fOld) setenv(fName, fOld->c_str(), 1); else unsetenv(fName);
    }
    TScopedEnv(const TScopedEnv&) = delete;
    TScopedEnv& operator=(const TScopedEnv&) = delete;

private:
    const char* fName;
    std::optional<std::string> fOld;
};

/// A fresh private folder under the system's temporary directory, removed afterwards.
class DeviceDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qv-dirtest-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        fRoot = pattern;
    }
    void TearDown() override { fs::remove_all(fRoot); }

    /// Binds a real Unix socket at path (the descriptor is closed, the socket file stays).
    static void MakeSocket(const std::string& path) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof(address.sun_path));
        path.copy(address.sun_path, path.size());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        close(fd);
    }

    std::string fRoot;
};

TEST(DeviceDirectoryPath, FollowsTheEnvironmentInOrder) {
    struct Case {
        const char* deviceDir;
        const char* runtimeDir;
        std::string expected;
    } cases[] = {
        {"/somewhere/devices", "/run/user/7", "/somewhere/devices"},
        {nullptr, "/run/user/7", "/run/user/7/qv"},
        {"", "/run/user/7", "/run/user/7/qv"},
        {nullptr, nullptr, "/tmp/qv-" + std::to_string(geteuid())},
        {nullptr, "", "/tmp/qv-" + std::to_string(geteuid())},
    };
    for (const auto& c : cases) {
        TScopedEnv device("QV_DEVICE_DIR", c.deviceDir);
        TScopedEnv runtime("XDG_RUNTIME_DIR", c.runtimeDir);
        EXPECT_EQ(DeviceDirectoryPath(), c.expected);
    }
}

TEST_F(DeviceDirectoryTest, EnsureCreatesAPrivateDirectoryAndAcceptsItAgain) {
    std::string directory = fRoot + "/qv";
    ASSERT_TRUE(EnsureDeviceDirectory(directory)) << EnsureDeviceDirectory(directory).Message;
    struct stat info {};
    ASSERT_EQ(stat(directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(EnsureDeviceDirectory(directory));
}

TEST_F(DeviceDirectoryTest, RefusesDirectoriesOthersCouldTamperWith) {
    struct Case {
        mode_t mode;
        bool accepted;
    } cases[] = {{0700, true}, {0755, true}, {0770, false}, {0702, false}, {0777, false}, {01777, false}};
    for (const auto& c : cases) {
        ASSERT_EQ(chmod(fRoot.c_str(), c.mode), 0);
        TPathCheck check = EnsureDeviceDirectory(fRoot);
        EXPECT_EQ(bool(check), c.accepted) << std::oct << c.mode;
        if (!c.accepted) {
            EXPECT_EQ(check.Error, ERROR_ACCESS_DENIED);
            EXPECT_NE(check.Message.find(fRoot), std::string::npos) << check.Message;
            EXPECT_NE(check.Message.find("writable"), std::string::npos) << check.Message;
        }
    }
    // A refused mode is reported, never repaired behind the user's back.
    struct stat info {};
    ASSERT_EQ(stat(fRoot.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 01777u);
}

TEST_F(DeviceDirectoryTest, RefusesADirectoryOfAnotherUser) {
    if (geteuid() != 0) {
        // Without the right to give a folder away, the root folder stands in for a foreign one.
        TPathCheck check = CheckDeviceDirectory("/");
        EXPECT_EQ(check.Error, ERROR_ACCESS_DENIED);
        return;
    }
    ASSERT_EQ(chown(fRoot.c_str(), kNobody, kNobody), 0);
    TPathCheck check = EnsureDeviceDirectory(fRoot);
    EXPECT_EQ(check.Error, ERROR_ACCESS_DENIED);
    EXPECT_NE(check.Message.find("owned by user 65534"), std::string::npos) << check.Message;
}

TEST_F(DeviceDirectoryTest, RefusesWhatIsNotAUsableDirectory) {
    std::ofstream(fRoot + "/file") << "x";
    EXPECT_EQ(EnsureDeviceDirectory(fRoot + "/file").Error, ERROR_ACCESS_DENIED);
    EXPECT_EQ(EnsureDeviceDirectory(fRoot + "/missing/qv").Error, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(CheckDeviceDirectory(fRoot + "/missing").Error, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(EnsureDeviceDirectory("").Error, ERROR_FILE_NOT_FOUND);
}

TEST_F(DeviceDirectoryTest, AcceptsOnlyOurOwnSocketsInASafeDirectory) {
    ASSERT_EQ(chmod(fRoot.c_str(), 0700), 0);
    std::string socketPath = fRoot + "/sensor-1";
    MakeSocket(socketPath);
    std::ofstream(fRoot + "/plain") << "x";
    fs::create_symlink(socketPath, fRoot + "/link");

    EXPECT_TRUE(CheckDeviceSocket(socketPath)) << CheckDeviceSocket(socketPath).Message;
    EXPECT_EQ(CheckDeviceSocket(fRoot + "/plain").Error, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(CheckDeviceSocket(fRoot + "/link").Error, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(CheckDeviceSocket(fRoot + "/gone").Error, ERROR_FILE_NOT_FOUND);

    ASSERT_EQ(chmod(fRoot.c_str(), 0777), 0);
    EXPECT_EQ(CheckDeviceSocket(socketPath).Error, ERROR_ACCESS_DENIED);
    ASSERT_EQ(chmod(fRoot.c_str(), 0700), 0);

    if (geteuid() == 0) {
        ASSERT_EQ(lchown(socketPath.c_str(), kNobody, kNobody), 0);
        TPathCheck foreign = CheckDeviceSocket(socketPath);
        EXPECT_EQ(foreign.Error, ERROR_ACCESS_DENIED);
        EXPECT_NE(foreign.Message.find(socketPath), std::string::npos) << foreign.Message;
    }
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A link planted where the device directory is looked for (a shared sticky folder) must not lead us
// into a directory of ours elsewhere, not even one that passes every other rule; neither may a
// socket be reached through a link to its directory.
TEST_F(DeviceDirectoryTest, RefusesADirectoryThatIsASymbolicLink) {
    const std::string real = fRoot + "/real";
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    MakeSocket(real + "/sensor");
    fs::create_directory_symlink(real, fRoot + "/qv");
    const struct {
        const char* Name;
        TPathCheck Check;
    } cases[] = {
        {"check", CheckDeviceDirectory(fRoot + "/qv")},
        {"ensure", EnsureDeviceDirectory(fRoot + "/qv")},
        {"socket", CheckDeviceSocket(fRoot + "/qv/sensor")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(c.Check.Error, ERROR_ACCESS_DENIED);
        EXPECT_NE(c.Check.Message.find("symbolic link"), std::string::npos) << c.Check.Message;
    }
    EXPECT_TRUE(CheckDeviceDirectory(real));  // the directory itself, named as it is, is fine
    EXPECT_TRUE(CheckDeviceSocket(real + "/sensor"));
    fs::create_symlink(fRoot + "/absent", fRoot + "/dangling");
    EXPECT_EQ(EnsureDeviceDirectory(fRoot + "/dangling").Error, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(fs::exists(fRoot + "/absent"));  // nothing was made through the link
}

}  // namespace
}  // namespace qv
