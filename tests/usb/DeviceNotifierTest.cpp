// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/usb/DeviceNotifier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include "DeviceDirFixture.h"
#include "qvsensor/transport/DeviceFile.h"
#include "qvsensor/core/Errors.h"
#include "qvsensor/core/MessageLoop.h"
#include "qvsensor/usb/DeviceInterfaces.h"

namespace qv {
namespace {

// Upper bound in milliseconds for each RunUntil wait, so a lost event fails the test instead of
// hanging it.
constexpr int kSafetyMs = 10000;
// A class no device belongs to, used to show registrations of other classes get no calls.
constexpr TGUID kOtherClass{0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

/// One handler call as a line: "<who> <insert|remove> <file name>".
struct TJournal {
    std::vector<std::string> lines;

    TDeviceNotifyObj Handler(const std::string& who, const std::string& what) {
        return [this, who, what](TObject*, const TGUID& guid, const std::string& name) {
            EXPECT_EQ(guid, GUID_DEVINTERFACE_QVSENSOR);
            // The part after the last '/' is kept. With no slash, rfind gives npos, npos + 1 wraps
            // to 0, and the whole name is kept.
            lines.push_back(who + " " + what + " " + name.substr(name.rfind('/') + 1));
        };
    }
};

// A global because PlainInsert is a plain function that cannot capture. SetUp clears it for each
// test.
std::vector<std::string> gPlainCalls;
// A plain function used as a handler, to show AddInterface takes a function pointer beside
// lambdas.
void PlainInsert(TObject*, const TGUID&, const std::string& name) {
    gPlainCalls.push_back("plain insert " + name.substr(name.rfind('/') + 1));
}

class DeviceNotifierTest : public testing_support::DeviceDirFixture {
protected:
    // The directory fixture is set up before the notifier is made.
    void SetUp() override {
        DeviceDirFixture::SetUp();
        fNotifier = TComponent::Make<TDeviceNotifier>();
        gPlainCalls.clear();
    }
    void TearDown() override {
        // The notifier is destroyed before the fixture's own teardown runs, so it is gone before
        // the directory is taken down.
        fNotifier.reset();
        DeviceDirFixture::TearDown();
    }

    /// Runs the loop until the journal holds count lines.
    bool RunUntilLines(size_t count) {
        // Returns false if kSafetyMs passes first; callers ASSERT on the result.
        return TMessageLoop::Current().RunUntil([&] { return fJournal.lines.size() >= count; }, kSafetyMs);
    }

    TJournal fJournal;
    TOwned<TDeviceNotifier> fNotifier;
};

// FindDevices goes through the registrations in order and gives each sensor-class record every
// present device, sorted by name. The dot-named control socket is skipped, and the other-class
// record gets nothing.
TEST_F(DeviceNotifierTest, FindDevicesReportsThePresentDevicesOncePerRegistration) {
    AddDevice("b");
    AddDevice("a");
    AddDevice(".qvsim-control");
    ASSERT_TRUE(fNotifier->AddInterface(GUID_DEVINTERFACE_QVSENSOR, fJournal.Handler("first", "insert"), nullptr));
    ASSERT_TRUE(fNotifier->AddInterface(GUID_DEVINTERFACE_QVSENSOR, fJournal.Handler("second", "insert"), nullptr));
    ASSERT_TRUE(fNotifier->AddInterface(kOtherClass, fJournal.Handler("other", "insert"), nullptr));
    // Successful registrations leave LastError at 0.
    EXPECT_EQ(fNotifier->LastError(), 0);
    fNotifier->FindDevices();
    EXPECT_EQ(fJournal.lines, (std::vector<std::string>{"first insert a", "first insert b", "second insert a",
                                                        "second insert b"}));
}

// Live arrivals and removals reach only the first record of the class: "second" never appears.
// Names that differ only in case arrive as two devices, and the path is passed on without case
// folding.
TEST_F(DeviceNotifierTest, ArrivalAndRemovalReachTheFirstRegistrationWithThePathAsItIs) {
    ASSERT_TRUE(fNotifier->AddInterface(GUID_DEVINTERFACE_QVSENSOR, fJournal.Handler("first", "insert"),
                                        fJournal.Handler("first", "remove")));
    ASSERT_TRUE(fNotifier->AddInterface(GUID_DEVINTERFACE_QVSENSOR, fJournal.Handler("second", "insert"),
                                        fJournal.Handler("second", "remove")));
    std::string reportedPath;
    // A default insert handler is set. Because the record has its own handlers, the default is
    // never called, as reportedPath staying empty shows.
    fNotifier->OnInsertDefault([&](TObject*, const TGUID&, const std::string& name) { reportedPath = name; });

    // Two devices whose names differ only in case are two devices.
    AddDevice("QV-Sensor");
    AddDevice("qv-sensor");
    ASSERT_TRUE(RunUntilLines(2));
    RemoveDevice("QV-Sensor");
    ASSERT_TRUE(RunUntilLines(3));
    EXPECT_EQ(fJournal.lines,
              (std::vector<std::string>{"first insert QV-Sensor", "first insert qv-sensor", "first remove QV-Sensor"}));
    EXPECT_TRUE(reportedPath.empty());  // the record's own handlers win over the default
}

// The removal event's path is the found path byte for byte. SameDevicePath also matches a
// lower-cased copy of it.
TEST_F(DeviceNotifierTest, ARemovalMatchesTheFoundPathWithoutRegardToCase) {
    std::string found;
    std::string removed;
    AddDevice("Sensor-7");
    ASSERT_TRUE(fNotifier->AddInterface(
        GUID_DEVINTERFACE_QVSENSOR, [&](TObject*, const TGUID&, const std::string& name) { found = name; },
        [&](TObject*, const TGUID&, const std::string& name) { removed = name; }));
    fNotifier->FindDevices();
    EXPECT_EQ(found, fDirectory + "/Sensor-7");
    RemoveDevice("Sensor-7");
    ASSERT_TRUE(TMessageLoop::Current().RunUntil([&] { return !removed.empty(); }, kSafetyMs));
    EXPECT_EQ(removed, found);
    std::string lowered = removed;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(SameDevicePath(lowered, found));
}

TEST_F(DeviceNotifierTest, ADeviceArrivingBeforeFindDevicesIsReportedOnce) {
    ASSERT_TRUE(fNotifier->AddInterface(GUID_DEVINTERFACE_QVSENSOR, fJournal.Handler("n", "insert"),
                                        fJournal.Handler("n", "remove")));
    // Its arrival event is queued before FindDevices reports the device, so that event must not
    // give a second line.
    AddDevice("early");  // its arrival event waits in the queue while FindDevices reports it
    fNotifier->FindDevices();
    AddDevice("late");   // events come in order: once "late" is in, "early"'s event has been handled
    ASSERT_TRUE(RunUntilLines(2));
    EXPECT_EQ(fJournal.lines, (std::vector<std::string>{"n insert early", "n insert late"}));
    // Sockets that are not devices (hidden, or plain files) come and go unreported.
    AddDevice(".qvsim-control");
    RemoveDevice(".qvsim-control");
    RemoveDevice("late");
    ASSERT_TRUE(RunUntilLines(3));
    EXPECT_EQ(fJournal.lines.back(), "n remove late");
}

// The handler throws on every call, and each throw is contained. The counts run: FindDevices
// reports "present" (1), then arrival 1 (2), then arrival 2 (3). The second FindDevices then
// reports all three present devices, ending at 6.
TEST_F(DeviceNotifierTest, AHandlerThatThrowsDoesNotBlockLaterEvents) {
    int calls = 0;
    ASSERT_TRUE(fNotifier->AddInterface(
        GUID_DEVINTERFACE_QVSENSOR,
        [&](TObject*, const TGUID&, const std::string&) {
            ++calls;
            throw std::runtime_error("handler");
        },
        nullptr));
    AddDevice("present");
    fNotifier->FindDevices();
    AddDevice("arrived-1");
    ASSERT_TRUE(TMessageLoop::Current().RunUntil([&] { return calls == 2; }, kSafetyMs));
    AddDevice("arrived-2");
    ASSERT_TRUE(TMessageLoop::Current().RunUntil([&] { return calls == 3; }, kSafetyMs));
    fNotifier->FindDevices();
    EXPECT_EQ(calls, 6);
}

// Per record: the first calls PlainInsert. The second has empty handlers and calls nobody, even
// though a default is set. The third, registered without handlers, copies the default at
// registration, so clearing the default afterwards leaves that copy in force.
TEST_F(DeviceNotifierTest, HandlersAreChosenRecordFirstThenPlainThenDefault) {
    TDeviceNotifyObj none;
    ASSERT_TRUE(fNotifier->AddInterface(GUID_DEVINTERFACE_QVSENSOR, &PlainInsert, nullptr));
    fNotifier->OnInsertDefault(fJournal.Handler("default", "insert"));
    // none is an empty handler object, which keeps the record empty instead of taking the default.
    ASSERT_TRUE(fNotifier->AddInterface(GUID_DEVINTERFACE_QVSENSOR, none, none));
    ASSERT_TRUE(fNotifier->AddInterface(GUID_DEVINTERFACE_QVSENSOR));  // copies the default now
    fNotifier->OnInsertDefault(nullptr);
    AddDevice("d");
    fNotifier->FindDevices();
    EXPECT_EQ(gPlainCalls, (std::vector<std::string>{"plain insert d"}));
    EXPECT_EQ(fJournal.lines, (std::vector<std::string>{"default insert d"}));  // the copy; the empty record calls nobody
}

// Each call registers 64 more other-class records while the handler runs. An event for this record
// that comes during its own handler ("during", pumped by ProcessPending) is dropped. That gives
// two calls ("first" and "after") and 1 + 2 × 64 = 129 records.
TEST_F(DeviceNotifierTest, AHandlerMayRegisterMoreWhileItsEventIsDroppedByTheGuard) {
    int calls = 0;
    ASSERT_TRUE(fNotifier->AddInterface(
        GUID_DEVINTERFACE_QVSENSOR,
        [&](TObject*, const TGUID&, const std::string&) {
            ++calls;
            // Storage grows while the notifier is inside this record's handler, so dispatch must
            // survive the records moving.
            for (int i = 0; i < 64; ++i) EXPECT_TRUE(fNotifier->AddInterface(kOtherClass));  // storage grows
            if (calls == 1) {
                AddDevice("during");  // queued at once by the kernel ...
                TMessageLoop::Current().ProcessPending();  // ... and dropped here: this record is busy
            }
        },
        nullptr));
    AddDevice("first");
    ASSERT_TRUE(TMessageLoop::Current().RunUntil([&] { return calls == 1; }, kSafetyMs));
    AddDevice("after");
    ASSERT_TRUE(TMessageLoop::Current().RunUntil([&] { return calls == 2; }, kSafetyMs));
    EXPECT_EQ(fNotifier->InterfaceCount(), 1 + 128);
}

// A 0777 directory makes AddInterface fail with ERROR_ACCESS_DENIED and keeps no record.
TEST_F(DeviceNotifierTest, AnUnsafeDirectoryIsRefused) {
    ASSERT_EQ(chmod(fDirectory.c_str(), 0777), 0);
    EXPECT_FALSE(fNotifier->AddInterface(GUID_DEVINTERFACE_QVSENSOR));
    EXPECT_EQ(fNotifier->LastError(), static_cast<int32_t>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(fNotifier->InterfaceCount(), 0);
}

// A missing directory is created with mode 0700 (owner only) and is watched at once: a later
// arrival is reported.
TEST_F(DeviceNotifierTest, AMissingDirectoryIsCreatedPrivate) {
    std::filesystem::remove(fDirectory);
    ASSERT_TRUE(fNotifier->AddInterface(GUID_DEVINTERFACE_QVSENSOR, fJournal.Handler("n", "insert"), nullptr));
    struct stat info {};
    ASSERT_EQ(stat(fDirectory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    AddDevice("new");
    ASSERT_TRUE(RunUntilLines(1));
}

// A device process killed mid-stream leaves its socket file behind: the end of the connection is the
// removal, and a later list does not show the leftover.
TEST_F(DeviceNotifierTest, ALostConnectionIsARemovalThoughTheSocketFileStays) {
    ASSERT_TRUE(fNotifier->AddInterface(GUID_DEVINTERFACE_QVSENSOR, fJournal.Handler("n", "insert"),
                                        fJournal.Handler("n", "remove")));
    const std::string path = AddDevice("killed");
    ASSERT_TRUE(RunUntilLines(1));
    const int listener = ListenerOf("killed");
    // Plays the device. Connections that close before sending 20 bytes are probes and are closed.
    // The first full 20-byte hello gets an encoded answer, and then the connection is closed.
    std::thread device([listener] {
        int fd = -1;
        for (uint8_t hello[20];;) {  // probes that checked the socket is served come first and say nothing
            fd = accept(listener, nullptr, nullptr);
            ASSERT_GE(fd, 0);
            // With MSG_WAITALL, recv returns 20 only once the whole hello came; a probe gives
            // fewer bytes or 0.
            if (recv(fd, hello, sizeof hello, MSG_WAITALL) == ssize_t(sizeof hello)) break;
            close(fd);
        }
        std::vector<uint8_t> answer;
        EncodeHelloAnswer(answer, {});
        ASSERT_EQ(send(fd, answer.data(), answer.size(), MSG_NOSIGNAL), ssize_t(answer.size()));
        close(fd);
    });
    // The device thread serves the connection this open makes; join then waits for the thread to
    // finish.
    const TDeviceHandle handle = OpenDevice(path);
    ASSERT_NE(handle, INVALID_DEVICE_HANDLE);
    device.join();
    // Ends the device's side while its socket file stays, as the exists check below confirms.
    KillDevice("killed");
    uint8_t buffer[8];
    TOverlapped read;
    // The read does not complete; waiting on it fails with ERROR_DEVICE_REMOVED, and the notifier
    // reports the removal.
    EXPECT_FALSE(ReadDevice(handle, DRIVER_STREAM_PIPE, buffer, sizeof buffer, read));
    uint32_t n = 0;
    EXPECT_FALSE(GetOverlappedResult(handle, read, n, true));
    EXPECT_EQ(GetLastDeviceError(), ERROR_DEVICE_REMOVED);
    ASSERT_TRUE(RunUntilLines(2));
    EXPECT_EQ(fJournal.lines.back(), "n remove killed");
    EXPECT_TRUE(std::filesystem::exists(path));
    // A fresh enumeration does not list the leftover file.
    EXPECT_EQ(TUsbDeviceEnumerator(GUID_DEVINTERFACE_QVSENSOR).Count(), 0);
    CloseDevice(handle);
    // A new device at the same path arrives as usual.
    RemoveDevice("killed");
    AddDevice("killed");
    ASSERT_TRUE(RunUntilLines(3));
    EXPECT_EQ(fJournal.lines.back(), "n insert killed");
}

TEST_F(DeviceNotifierTest, HotPlugOutlivesTheDirectoryGoingAway) {
    ASSERT_TRUE(fNotifier->AddInterface(GUID_DEVINTERFACE_QVSENSOR, fJournal.Handler("n", "insert"),
                                        fJournal.Handler("n", "remove")));
    AddDevice("moved-away");
    ASSERT_TRUE(RunUntilLines(1));
    // Renaming the directory away counts as the removal of its devices. The notifier then has a
    // directory at the old path again and watches it.
    std::filesystem::rename(fDirectory, fDirectory + "-old");
    ASSERT_TRUE(RunUntilLines(2));
    EXPECT_EQ(fJournal.lines.back(), "n remove moved-away");
    ASSERT_TRUE(std::filesystem::is_directory(fDirectory));
    AddDevice("in-new-directory");
    ASSERT_TRUE(RunUntilLines(3));
    EXPECT_EQ(fJournal.lines.back(), "n insert in-new-directory");
    std::filesystem::remove_all(fDirectory + "-old");

    KillDevice("in-new-directory");  // a bound socket would keep the directory's inode until it closes
    // Deleting the directory outright is also a removal, and a device added afterwards is still
    // reported.
    std::filesystem::remove_all(fDirectory);
    ASSERT_TRUE(RunUntilLines(4));
    EXPECT_EQ(fJournal.lines.back(), "n remove in-new-directory");
    AddDevice("after-removal");
    ASSERT_TRUE(RunUntilLines(5));
    EXPECT_EQ(fJournal.lines.back(), "n insert after-removal");
}

}  // namespace
}  // namespace qv
