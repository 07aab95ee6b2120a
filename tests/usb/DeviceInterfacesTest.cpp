// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/usb/DeviceInterfaces.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DeviceDirFixture.h"
#include "qvsensor/core/DebugOutput.h"
#include "qvsensor/core/Errors.h"

namespace qv {
namespace {

// A second interface class with no devices under it, so tests can show that class equality and the
// enumerator tell classes apart.
constexpr TGUID kOtherClass{0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

class DeviceInterfacesTest : public testing_support::DeviceDirFixture {
protected:
    // Copies every device path in enumerator order (indices 0 to Count()-1), so a test can compare
    // the whole list in one expectation.
    static std::vector<std::string> Paths(const TUsbDeviceEnumerator& devices) {
        std::vector<std::string> paths;
        for (int32_t i = 0; i < devices.Count(); ++i) paths.push_back(devices.DeviceInfo(i)->Path());
        return paths;
    }
};

TEST(Guid, SensorClassHasItsRegistryForm) {
    // The registry form is upper-case hex in braces. The inequality with kOtherClass checks that
    // operator== compares the whole value.
    EXPECT_EQ(GUIDToString(GUID_DEVINTERFACE_QVSENSOR), "{6DD29847-8B42-4AB4-AB06-4B9BF751334C}");
    EXPECT_FALSE(GUID_DEVINTERFACE_QVSENSOR == kOtherClass);
}

// An empty directory and a missing one both give zero devices. DeviceInfo with an index past the
// end answers nullptr.
TEST_F(DeviceInterfacesTest, NoDevicesAndNoDirectoryGiveAnEmptyList) {
    TUsbDeviceEnumerator present(GUID_DEVINTERFACE_QVSENSOR);
    EXPECT_EQ(present.Count(), 0);
    EXPECT_EQ(present.DeviceInfo(0), nullptr);

    std::filesystem::remove(fDirectory);
    TUsbDeviceEnumerator absent(GUID_DEVINTERFACE_QVSENSOR);
    EXPECT_EQ(absent.Count(), 0);
    // Puts the directory back as the fixture made it, so later steps find it.
    std::filesystem::create_directory(fDirectory);
}

// Only socket entries count: the plain file, the sub-directory, the symlink to a socket and the
// dot-named control socket are all left out. Sorting is byte-wise, so "QV-B" comes before "qv-a",
// because upper-case ASCII letters sort below lower-case ones.
TEST_F(DeviceInterfacesTest, ListsSocketsOnlySortedWithIndexAndClass) {
    AddDevice("qv-c");
    AddDevice("qv-a");
    AddDevice("QV-B");
    AddDevice(".qvsim-control");
    std::ofstream(fDirectory + "/notes.txt") << "not a device";
    std::filesystem::create_directory(fDirectory + "/folder");
    // The link points at a real socket and is still not listed.
    std::filesystem::create_symlink(fDirectory + "/qv-a", fDirectory + "/link-to-a");

    TUsbDeviceEnumerator devices(GUID_DEVINTERFACE_QVSENSOR);
    ASSERT_EQ(devices.Count(), 3);
    EXPECT_EQ(Paths(devices),
              (std::vector<std::string>{fDirectory + "/QV-B", fDirectory + "/qv-a", fDirectory + "/qv-c"}));
    for (int32_t i = 0; i < 3; ++i) {
        // Each entry's Index is its position in the sorted list, and it carries the class it was
        // enumerated for.
        EXPECT_EQ(devices.DeviceInfo(i)->Index(), i);
        EXPECT_EQ(devices.DeviceInfo(i)->GUID(), GUID_DEVINTERFACE_QVSENSOR);
    }
    // Negative and past-the-end indices both give nullptr.
    for (int32_t outside : {-1, 3, 1000}) EXPECT_EQ(devices.DeviceInfo(outside), nullptr) << outside;

    // The same sockets give nothing under another class.
    TUsbDeviceEnumerator other(kOtherClass);
    EXPECT_EQ(other.Count(), 0);
}

// EnumDevices re-reads the directory and replaces the list rather than adding to it, so "one" is
// gone and only "two" remains.
TEST_F(DeviceInterfacesTest, EnumDevicesReplacesTheList) {
    AddDevice("one");
    TUsbDeviceEnumerator devices(GUID_DEVINTERFACE_QVSENSOR);
    ASSERT_EQ(devices.Count(), 1);
    AddDevice("two");
    RemoveDevice("one");
    EXPECT_TRUE(devices.EnumDevices());
    EXPECT_EQ(Paths(devices), (std::vector<std::string>{fDirectory + "/two"}));
}

// A directory with mode 0777 is refused everywhere. The class set reports ERROR_ACCESS_DENIED with
// an empty info set, EnumDevices returns false, and the first debug line gives the reason.
TEST_F(DeviceInterfacesTest, AnUnsafeDirectoryListsNothingAndSaysWhy) {
    AddDevice("planted");
    ASSERT_EQ(chmod(fDirectory.c_str(), 0777), 0);
    std::vector<std::string> lines;
    // The lambda keeps every debug line written while the capture object lives.
    TDebugCapture capture([&](std::string_view line) { lines.emplace_back(line); });
    uint32_t status = 0;
    TDeviceInterfaceClass set(GUID_DEVINTERFACE_QVSENSOR, status);
    EXPECT_EQ(status, ERROR_ACCESS_DENIED);
    EXPECT_TRUE(set.InfoSet().empty());
    TUsbDeviceEnumerator devices(GUID_DEVINTERFACE_QVSENSOR);
    EXPECT_FALSE(devices.EnumDevices());
    EXPECT_EQ(devices.Count(), 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("writable by group or others"), std::string::npos) << lines.front();
}

TEST_F(DeviceInterfacesTest, MembersPastTheLastAnswerNoMoreItems) {
    AddDevice("only");
    // Starting at 1 proves the constructor writes ERROR_SUCCESS rather than leaving the value
    // untouched.
    uint32_t status = 1;
    TDeviceInterfaceClass set(GUID_DEVINTERFACE_QVSENSOR, status);
    ASSERT_EQ(status, ERROR_SUCCESS);
    uint32_t error = 1;
    TDeviceInterface first(set, 0, error);
    EXPECT_EQ(error, ERROR_SUCCESS);
    EXPECT_EQ(first.DevicePath(), fDirectory + "/only");
    // Member 1 of a one-entry set sets ERROR_NO_MORE_ITEMS and gives an empty path.
    TDeviceInterface past(set, 1, error);
    EXPECT_EQ(error, ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(past.DevicePath(), "");
}

// Only ASCII case is ignored. Different content or length ("sensor-1" against "sensor-10") never
// matches, and two empty paths do.
TEST(DevicePaths, CompareWithoutRegardToAsciiCase) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"/run/qv/Sensor-1", "/run/qv/sensor-1", true},
        {"/run/qv/SENSOR-1", "/run/qv/sensor-1", true},
        {"/run/qv/sensor-1", "/run/qv/sensor-2", false},
        {"/run/qv/sensor-1", "/run/qv/sensor-10", false},
        {"", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(SameDevicePath(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace qv
