// SPDX-License-Identifier: Apache-2.0
// `qvsim usb` from the outside: COMMAND runs inside the emulated environment (it sees the sensor's
// sysfs device), its exit status is qvsim's, plug works through the control socket meanwhile, and
// bad input gets the usage or failure codes.
#include <gtest/gtest.h>

#include "QvTestPrograms.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace qv::sim::test {
namespace {

TEST(SimUsbProgram, RunsTheCommandInsideAndEndsWithItsStatus) {
    char pattern[] = "/tmp/qvsim-usb-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string qvsim = QVSIM_PROGRAM;
    struct TCase {
        std::string Arguments;
        int Exit;
    };
    const TCase cases[] = {
        {"--sensor name=u1 -- sh -c 'test -e /sys/bus/usb/devices/1-1 && test -e /dev/bus/usb/001/002 && exit 7'", 7},
        {"--sensor name=u1 -- sh -c 'QV_DEVICE_DIR=" + dir + " " + qvsim +
             " plug name=u2,port=4 >/dev/null && test -e /sys/bus/usb/devices/1-4 && exit 5'",
         5},
        {"--sensor nme=x -- true", 2},
        {"--sensor name=u1 -- /nonexistent/program", 127},
    };
    for (const TCase& c : cases) {
        const std::string command = qvsim + " usb -D " + dir + " " + c.Arguments + " 2>/dev/null";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << command;
        EXPECT_EQ(WEXITSTATUS(status), c.Exit) << command;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::sim::test
