// SPDX-License-Identifier: Apache-2.0
// Simulated sensors hosted on a device directory and driven through the device protocol, as the host's
// transports drive them: I/O controls and the 0x88 read stream of a driver-bound sensor, control
// transfers and whole bulk payloads of a WinUSB-bound one, removal, faults and the control socket.
#include "SimTestUtil.h"

#include "sim/SimControl.h"
#include "sim/SimHost.h"

#include "qvsensor/transport/DeviceFile.h"
#include "qvsensor/core/Errors.h"
#include "qvsensor/usb/DeviceInterfaces.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace qv::sim::test {
namespace {

// Hosts simulated sensors as entries in a temporary directory and drives them through the same
// qvsensor transport calls that real devices get. The fixture owns the directory, the one TSimHost
// and every opened handle, and collects the host's log entries under a mutex. Tests open entries
// with OpenDevice and then send I/O controls with a request header, or setup packets on a
// WinUSB-bound sensor. They read pipes with overlapped reads and check stream framing, pacing,
// removal, injected faults and the control socket. The 10-second timeout is the default wait for
// every request here.
constexpr uint32_t kTimeoutMs = 10000;

// Gives each test a fresh directory and host, and holds all the state the tests share.
class SimHostFixture : public testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in place, so each test gets its own directory.
    void SetUp() override {
        char pattern[] = "/tmp/qvsim-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory = pattern;
    }
    // Handles are closed while the host still serves them, then the host is destroyed. Only after
    // that is the directory with its entries deleted.
    void TearDown() override {
        for (TDeviceHandle h : handles) CloseDevice(h);
        host.reset();
        std::filesystem::remove_all(directory);
    }
    // Each call replaces any earlier host. Tests that measure pacing pass false.
    TSimHost& Host(bool maxRate = true) {
        TSimHostOptions options;
        options.MaxRate = maxRate;
        // The host may call this from its own threads, so entries are appended under logMutex, and
        // tests read the log under the same lock.
        options.Log = [this](const TSimLogEntry& e) {
            std::lock_guard lock(logMutex);
            log.push_back(e);
        };
        host = std::make_unique<TSimHost>(directory, options);
        return *host;
    }
    // A failed open is reported but the handle is still returned and recorded, and TearDown closes
    // whatever was recorded.
    TDeviceHandle Open(const std::string& name) {
        const TDeviceHandle h = OpenDevice(host->DevicePath(name));
        EXPECT_NE(h, INVALID_DEVICE_HANDLE) << GetLastDeviceError();
        handles.push_back(h);
        return h;
    }
    /// A vendor request through the driver's request header.
    bool Vendor(TDeviceHandle h, uint8_t request, uint16_t value, uint16_t index, TBytes& answer, uint32_t in,
                uint32_t timeoutMs = kTimeoutMs) {
        TBytes header;
        AppendU16(header, request);
        AppendU16(header, value);
        AppendU16(header, index);
        AppendU16(header, 0);
        answer.assign(in, 0);
        uint32_t returned = 0;
        const bool ok = DeviceIoControl(h, 0x222000, header.data(), 8, in ? answer.data() : nullptr, in, &returned,
                                        timeoutMs);
        answer.resize(ok ? returned : 0);
        return ok;
    }
    /// Reads the driver stream in awkward piece sizes until `payloads` whole records have arrived.
    std::vector<TBytes> ReadRecords(TDeviceHandle h, size_t payloads) {
        std::vector<TBytes> out;
        TBytes stream;
        const uint32_t sizes[] = {777, 5, 10240, 64, 3001};
        for (size_t n = 0; out.size() < payloads; ++n) {
            TBytes buffer(sizes[n % 5]);
            TOverlapped overlapped;
            // The read is expected to report false, as an overlapped read still in flight does,
            // and the blocking wait below collects its result.
            EXPECT_FALSE(ReadDevice(h, DRIVER_STREAM_PIPE, buffer.data(), static_cast<uint32_t>(buffer.size()), overlapped));
            uint32_t got = 0;
            if (!GetOverlappedResult(h, overlapped, got, true)) {
                ADD_FAILURE() << "read failed with " << GetLastDeviceError();
                break;
            }
            stream.insert(stream.end(), buffer.begin(), buffer.begin() + got);
            // The size is tested against 5 first, so GetU32 never reads beyond the buffer.
            while (stream.size() >= 5 && stream.size() >= 5 + GetU32(&stream[1])) {
                EXPECT_EQ(stream[0], 0x88);
                const uint32_t len = GetU32(&stream[1]);
                out.emplace_back(stream.begin() + 5, stream.begin() + 5 + len);
                stream.erase(stream.begin(), stream.begin() + 5 + len);
            }
        }
        return out;
    }

    std::string directory;
    std::unique_ptr<TSimHost> host;
    std::vector<TDeviceHandle> handles;
    std::mutex logMutex;
    std::vector<TSimLogEntry> log;
};

// A driver-bound sensor answers version I/O control 0x222204 with the word 0x220. It answers
// vendor requests through the header. Firmware 33 refuses 0xA5 with ERROR_GEN_FAILURE. A shutter
// of 150 set before start is echoed at byte 24 of every start payload.
TEST_F(SimHostFixture, DriverBoundSensorAnswersAndStreamsPictures) {
    std::string error;
    ASSERT_TRUE(Host().Plug(Config("name=qv0"), error)) << error;
    EXPECT_EQ(host->DevicePath("qv0"), directory + "/qv0");
    const TDeviceHandle h = Open("qv0");
    TDeviceBinding binding{};
    ASSERT_TRUE(GetDeviceBinding(h, binding));
    EXPECT_EQ(binding, TDeviceBinding::Driver);
    uint8_t version[2] = {};
    uint32_t returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, 0x222204, nullptr, 0, version, 2, &returned, kTimeoutMs));
    EXPECT_EQ(returned, 2u);
    EXPECT_EQ(GetU16(version), 0x220);
    TBytes answer;
    ASSERT_TRUE(Vendor(h, 0x40, 0, 0, answer, 8));
    EXPECT_EQ(answer, (TBytes{0x2A, 0x00, 0x04, 0x57, 0, 0, 0, 0}));
    EXPECT_FALSE(Vendor(h, 0xA5, 0, 0, answer, 2));  // firmware 33 does not know it
    EXPECT_EQ(GetLastDeviceError(), ERROR_GEN_FAILURE);
    ASSERT_TRUE(Vendor(h, 0x82, 150, 0, answer, 0));
    ASSERT_TRUE(Vendor(h, 0x80, 0, 0, answer, 0));
    // Two pictures of 103 payloads each. Each picture begins with a payload whose first byte is 0
    // and whose second byte is mode 3, followed by continuations numbered 1 and up, so record 103
    // starts the second picture.
    const std::vector<TBytes> records = ReadRecords(h, 2 * 103);
    EXPECT_EQ(records[0][0], 0);
    EXPECT_EQ(records[0][1], 3);
    EXPECT_EQ(GetU16(&records[0][24]), 150);
    EXPECT_EQ(records[1][0], 1);
    EXPECT_EQ(records[103][0], 0);
    // The log keeps request order; it starts with an I/O control entry, its second entry carries
    // code 0x40, and the refused 0xA5 sits third.
    std::lock_guard lock(logMutex);
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ(log[0].Kind, TSimLogEntry::TKind::IoControl);
    EXPECT_EQ(log[1].Code, 0x40u);
    EXPECT_EQ(log[2].Outcome, TSimOutcome::Refused);
}

// A WinUSB-bound sensor describes itself the USB way. Byte 4 of the interface descriptor gives 2
// endpoints. Pipe 0 is bulk (type 2) on IN endpoint 0x81, and pipe 1 is interrupt (type 3).
TEST_F(SimHostFixture, WinUsbBoundSensorSendsWholePayloadsOnItsBulkPipe) {
    std::string error;
    ASSERT_TRUE(Host().Plug(Config("name=w,binding=winusb"), error)) << error;
    const TDeviceHandle h = Open("w");
    uint8_t iface[INTERFACE_DESCRIPTOR_SIZE] = {};
    ASSERT_TRUE(DeviceQueryInterface(h, 0, iface, kTimeoutMs));
    EXPECT_EQ(iface[4], 2);
    TPipeInfo bulk, interrupt;
    ASSERT_TRUE(DeviceQueryPipe(h, 0, 0, bulk, kTimeoutMs));
    ASSERT_TRUE(DeviceQueryPipe(h, 0, 1, interrupt, kTimeoutMs));
    EXPECT_EQ(bulk.PipeType, 2);
    EXPECT_EQ(bulk.PipeId, 0x81);
    EXPECT_EQ(interrupt.PipeType, 3);
    uint8_t descriptor[18] = {};
    uint32_t moved = 0;
    // A standard GET_DESCRIPTOR for the 18-byte device descriptor, whose byte 1, the descriptor
    // type, must be 1.
    ASSERT_TRUE(DeviceControlTransfer(h, TSetupPacket{0x80, 6, 0x0100, 0, 18}, descriptor, &moved, kTimeoutMs));
    EXPECT_EQ(moved, 18u);
    EXPECT_EQ(descriptor[1], 1);
    {
        std::lock_guard lock(logMutex);
        ASSERT_EQ(log.size(), 1u);  // standard requests are logged too
        EXPECT_EQ(log[0].Code, 6u);
        EXPECT_STREQ(log[0].Direction(), "in");
    }
    uint8_t versions[4] = {};
    // A vendor IN transfer (0xC0) of 0x44, whose first word is firmware 33. The next one is a
    // vendor OUT (0x40) of six data bytes, followed by start.
    ASSERT_TRUE(DeviceControlTransfer(h, TSetupPacket{0xC0, 0x44, 0, 0, 4}, versions, &moved, kTimeoutMs));
    EXPECT_EQ(GetU16(versions), 33);
    uint8_t clk[6] = {1, 0, 2, 0, 3, 0};
    ASSERT_TRUE(DeviceControlTransfer(h, TSetupPacket{0x40, 0xB5, 0, 0, 6}, clk, &moved, kTimeoutMs));
    EXPECT_EQ(moved, 6u);
    ASSERT_TRUE(DeviceControlTransfer(h, TSetupPacket{0x40, 0x80, 0, 0, 0}, nullptr, &moved, kTimeoutMs));
    // Each bulk read returns one whole payload of at most 64 bytes, even though 512 are offered.
    for (int n = 0; n < 3; ++n) {
        uint8_t buffer[512];
        TOverlapped overlapped;
        ReadDevice(h, 0x81, buffer, sizeof buffer, overlapped);
        uint32_t got = 0;
        ASSERT_TRUE(GetOverlappedResult(h, overlapped, got, true)) << GetLastDeviceError();
        EXPECT_LE(got, 64u);
        EXPECT_EQ(buffer[0], n == 0 ? 0 : n);  // start payload, then continuations 1 and 2
    }
}

// Unplugging ends a read that is still pending with ERROR_DEVICE_REMOVED and deletes the entry. A
// second unplug of the same name fails.
TEST_F(SimHostFixture, UnplugEndsPendingReadsAndRemovesTheSocket) {
    std::string error;
    ASSERT_TRUE(Host().Plug(Config("name=gone"), error)) << error;
    const std::string path = host->DevicePath("gone");
    const TDeviceHandle h = Open("gone");
    uint8_t buffer[64];
    TOverlapped overlapped;
    ReadDevice(h, DRIVER_STREAM_PIPE, buffer, sizeof buffer, overlapped);
    ASSERT_TRUE(host->Unplug("gone"));
    uint32_t got = 0;
    EXPECT_FALSE(GetOverlappedResult(h, overlapped, got, true));
    EXPECT_EQ(GetLastDeviceError(), ERROR_DEVICE_REMOVED);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(host->Unplug("gone"));
}

// stall=0x44 leaves 0x44 unanswered until the 200 ms timeout gives ERROR_SEM_TIMEOUT. refuse=0x40
// fails at once with ERROR_GEN_FAILURE. Other requests still work after both.
TEST_F(SimHostFixture, StalledRequestTimesOutAndRefusedOneFails) {
    std::string error;
    ASSERT_TRUE(Host().Plug(Config("name=s,stall=0x44,refuse=0x40"), error)) << error;
    const TDeviceHandle h = Open("s");
    TBytes answer;
    EXPECT_FALSE(Vendor(h, 0x44, 0, 0, answer, 4, 200));
    EXPECT_EQ(GetLastDeviceError(), ERROR_SEM_TIMEOUT);
    EXPECT_FALSE(Vendor(h, 0x40, 0, 0, answer, 8));
    EXPECT_EQ(GetLastDeviceError(), ERROR_GEN_FAILURE);
    EXPECT_TRUE(Vendor(h, 0xFE, 0, 0, answer, 4));
}

// Reads until the first error, and counts as an error a read that fails outright with anything
// other than ERROR_IO_PENDING. The bytes gathered before removal must lie strictly between the two
// bounds below, and the host then lists the sensor as not present.
TEST_F(SimHostFixture, DisconnectInTheMiddleOfAFrameRemovesTheDevice) {
    std::string error;
    ASSERT_TRUE(Host().Plug(Config("name=d,disconnect=frame:1"), error)) << error;
    const TDeviceHandle h = Open("d");
    TBytes answer;
    ASSERT_TRUE(Vendor(h, 0x80, 0, 0, answer, 0));
    TBytes stream;
    uint32_t status = 0;
    while (status == 0) {
        TBytes buffer(10240);
        TOverlapped overlapped;
        uint32_t got = 0;
        if (!ReadDevice(h, DRIVER_STREAM_PIPE, buffer.data(), 10240, overlapped) &&
            GetLastDeviceError() != ERROR_IO_PENDING)
            status = GetLastDeviceError();  // gone before the read could be issued
        else if (GetOverlappedResult(h, overlapped, got, true))
            stream.insert(stream.end(), buffer.begin(), buffer.begin() + got);
        else
            status = GetLastDeviceError();
    }
    EXPECT_EQ(status, ERROR_DEVICE_REMOVED);
    EXPECT_GT(stream.size(), 55u);
    EXPECT_LT(stream.size(), 55u + 6400u);  // half a picture came before the device went
    EXPECT_EQ(host->List().at(0).Present, false);
}

// Replugging gives fresh firmware, so the shutter of 999 is back at its factory 32 and the entry
// exists again.
TEST_F(SimHostFixture, ReplugComesBackWithFreshFirmware) {
    std::string error;
    ASSERT_TRUE(Host().Plug(Config("name=r"), error)) << error;
    host->Sensor("r")->Control(Write(0x82, 999));
    ASSERT_TRUE(host->Replug("r", error)) << error;
    EXPECT_EQ(host->Sensor("r")->With([](TSimFirmware& f, TSimScene&) { return f.Settings().ShutterWidth; }), 32);
    EXPECT_TRUE(std::filesystem::exists(host->DevicePath("r")));
}

// With replug= the sensor unplugs on its own, ending the pending read, then comes back. The open
// is retried for up to 10 seconds until the entry reappears.
TEST_F(SimHostFixture, ReplugSwitchUnplugsAndComesBack) {
    std::string error;
    ASSERT_TRUE(Host().Plug(Config("name=p,replug=100:50"), error)) << error;
    const TDeviceHandle h = Open("p");
    uint8_t buffer[64];
    TOverlapped overlapped;
    ReadDevice(h, DRIVER_STREAM_PIPE, buffer, sizeof buffer, overlapped);
    uint32_t got = 0;
    EXPECT_FALSE(GetOverlappedResult(h, overlapped, got, true));
    EXPECT_EQ(GetLastDeviceError(), ERROR_DEVICE_REMOVED);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    TDeviceHandle again = INVALID_DEVICE_HANDLE;
    while (again == INVALID_DEVICE_HANDLE && std::chrono::steady_clock::now() < until) {
        again = OpenDevice(directory + "/p");
        if (again == INVALID_DEVICE_HANDLE) std::this_thread::yield();
    }
    ASSERT_NE(again, INVALID_DEVICE_HANDLE);
    handles.push_back(again);
    TBytes answer;
    EXPECT_TRUE(Vendor(again, 0x40, 0, 0, answer, 8));
}

// Only one control server may run per directory. Plugging a duplicate name or an unparsable spec
// is answered with Ok false. The list line for a starts with its name, "present" and its path, and
// it includes the spec.
TEST_F(SimHostFixture, ControlSocketPlugsListsAndUnplugs) {
    TSimHost& h = Host();
    TSimControlServer server(h);
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    TSimControlServer second(h);
    EXPECT_FALSE(second.Start(error));  // one qvsim per directory
    TSimControlAnswer answer;
    ASSERT_TRUE(SendControlCommand(directory, "plug name=a,fw=20", answer, error)) << error;
    EXPECT_TRUE(answer.Ok) << answer.Error;
    ASSERT_TRUE(SendControlCommand(directory, "plug name=a", answer, error));
    EXPECT_FALSE(answer.Ok);
    ASSERT_TRUE(SendControlCommand(directory, "plug nonsense", answer, error));
    EXPECT_FALSE(answer.Ok);
    ASSERT_TRUE(SendControlCommand(directory, "list", answer, error));
    EXPECT_TRUE(answer.Ok);
    EXPECT_EQ(answer.Output.rfind("a present " + directory + "/a ", 0), 0u) << answer.Output;
    EXPECT_NE(answer.Output.find("fw=20"), std::string::npos);
    // the control endpoint is hidden: the host's enumeration lists the sensor alone
    const char* previous = std::getenv("QV_DEVICE_DIR");
    const std::string saved = previous ? previous : "";
    ::setenv("QV_DEVICE_DIR", directory.c_str(), 1);
    uint32_t status = 1;
    const TDeviceInterfaceClass present(GUID_DEVINTERFACE_QVSENSOR, status);
    if (previous) ::setenv("QV_DEVICE_DIR", saved.c_str(), 1);
    else ::unsetenv("QV_DEVICE_DIR");
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(present.InfoSet(), std::vector<std::string>{directory + "/a"});
    // The control socket file exists in the directory even though enumeration left it out.
    EXPECT_TRUE(std::filesystem::exists(directory + "/" + kControlSocketName));
    ASSERT_TRUE(SendControlCommand(directory, "unplug a", answer, error));
    EXPECT_TRUE(answer.Ok);
    // A second unplug of the same name is answered with Ok false, and after Stop no command can be
    // sent at all.
    ASSERT_TRUE(SendControlCommand(directory, "unplug a", answer, error));
    EXPECT_FALSE(answer.Ok);
    server.Stop();
    EXPECT_FALSE(SendControlCommand(directory, "list", answer, error));
}

// One pacing loop sends the stream of every sensor: each keeps its own rate (never faster than it) and
// its own mode while the others stream beside it.
TEST_F(SimHostFixture, SensorsOnOnePacingLoopKeepTheirOwnRateAndMode) {
    // A case with 0 packets is plugged but never started, so it stays idle beside the others.
    struct TCase {
        const char* Spec;
        bool Main;          ///< main mode: point packets, one payload each; else pictures
        size_t Packets;     ///< points or pictures to read
        double Rate;        ///< of those per second
    };
    const TCase cases[] = {
        {"name=p0,fps=1000", true, 100, 1000}, {"name=p1,fps=200", true, 40, 200},
        {"name=p2,fps=100", true, 20, 100},    {"name=a0,fps=400", false, 10, 100},
        {"name=a1,fps=200", false, 5, 50},     {"name=a2,fps=400,binding=winusb", false, 0, 0},
    };
    // Picture cases must read Packets times this many payloads.
    constexpr size_t kPayloadsPerPicture = 103;  // the factory frame: a start and 102 continuations
    TSimHost& h = Host(false);
    std::string error;
    for (const TCase& c : cases) ASSERT_TRUE(h.Plug(Config(c.Spec), error)) << error;
    std::vector<TDeviceHandle> opened;
    // All sensors are opened before any reader starts, so opened has its final size while the
    // threads read from it.
    for (const TCase& c : cases) opened.push_back(Open(Config(c.Spec).Name));
    std::vector<double> seconds(std::size(cases));
    std::vector<std::vector<TBytes>> starts(std::size(cases));
    std::vector<std::thread> readers;
    for (size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].Packets == 0) continue;  // plugged and idle beside the others
        // Each thread captures i by value and writes only element i of seconds and starts. Both
        // were sized before the threads began, so neither reallocates and no lock is needed.
        readers.emplace_back([&, i] {
            const TCase& c = cases[i];
            TBytes answer;
            if (c.Main) {
                // 0xB8 switches to main mode before start, so the stream carries point packets.
                EXPECT_TRUE(Vendor(opened[i], 0xB8, 376, 240, answer, 0));
            }
            const auto start = std::chrono::steady_clock::now();
            EXPECT_TRUE(Vendor(opened[i], 0x80, 0, 0, answer, 0));
            const auto records = ReadRecords(opened[i], c.Main ? c.Packets : c.Packets * kPayloadsPerPicture);
            seconds[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // Only start payloads are kept: more than one byte, with a first byte of 0.
            for (const TBytes& r : records)
                if (r.size() > 1 && r[0] == 0) starts[i].push_back(r);
        });
    }
    for (std::thread& t : readers) t.join();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const TCase& c = cases[i];
        if (c.Packets == 0) continue;
        // A read may bring a few packets beyond those asked for.
        ASSERT_GE(starts[i].size(), c.Packets) << c.Spec;
        // Byte 1 of a start payload is the mode, 2 for main and 3 for pictures.
        for (const TBytes& start : starts[i]) EXPECT_EQ(start[1], c.Main ? 2 : 3) << c.Spec;
        // The first packet goes at once; the rest at the sensor's own rate (half of it, for a loaded machine).
        EXPECT_GE(seconds[i], 0.5 * static_cast<double>(c.Packets - 1) / c.Rate) << c.Spec;
    }
}

// Serials that come from the names differ; one that another sensor already has moves on to the next.
TEST_F(SimHostFixture, DefaultSerialsOfOneSimulatorDiffer) {
    TSimHost& h = Host();
    std::string error;
    // taken already holds the default serial of late, so late moves on to the next default serial.
    // qv1 keeps its own. After a replug, late still avoids the collision.
    ASSERT_TRUE(h.Plug(Config("name=taken,serial=" + SerialHex(DefaultSerial("late"))), error)) << error;
    ASSERT_TRUE(h.Plug(Config("name=late"), error)) << error;
    ASSERT_TRUE(h.Plug(Config("name=qv1"), error)) << error;
    EXPECT_EQ(h.Sensor("late")->Config().Serial, NextDefaultSerial(DefaultSerial("late")));
    EXPECT_EQ(h.Sensor("qv1")->Config().Serial, DefaultSerial("qv1"));
    ASSERT_TRUE(h.Replug("late", error)) << error;
    EXPECT_EQ(h.Sensor("late")->Config().Serial, NextDefaultSerial(DefaultSerial("late")));
}

// Without the maximum rate the host paces the stream. In main mode, record 99 is a point packet
// whose second byte is mode 2.
TEST_F(SimHostFixture, RealTimePaceFollowsTheRate) {
    std::string error;
    ASSERT_TRUE(Host(false).Plug(Config("name=t,fps=1000"), error)) << error;
    const TDeviceHandle h = Open("t");
    TBytes answer;
    ASSERT_TRUE(Vendor(h, 0xB8, 376, 240, answer, 0));  // main mode: point packets
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Vendor(h, 0x80, 0, 0, answer, 0));
    const std::vector<TBytes> records = ReadRecords(h, 100);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 0.05);  // 100 points at 1000 per second take about 0.1 s, not an instant
    EXPECT_EQ(records[99][1], 2);
}

}  // namespace
}  // namespace qv::sim::test

namespace qv::sim::test {
namespace {

// A client that sends its command line one byte at a time keeps nobody else waiting, and a recording that
// cannot be played (a directory, a missing file) is refused to the client that named it while the
// simulator goes on serving.
TEST_F(SimHostFixture, ControlSocketServesOthersBesideASlowClientAndRefusesBadRecordings) {
    TSimHost& h = Host();
    TSimControlServer server(h);
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;

    // The memcpy includes the terminating zero, so the path must fit in sun_path.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = directory + "/" + kControlSocketName;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int slow = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(slow, 0);
    ASSERT_EQ(::connect(slow, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    std::atomic<bool> stop{false};
    // Sends "list" one byte per second and never finishes the command. The stop flag is checked
    // every 50 ms, so join returns quickly. MSG_NOSIGNAL keeps a closed socket from raising
    // SIGPIPE.
    std::thread dripper([&] {
        const char* text = "list";
        for (int i = 0; !stop; i = (i + 1) % 4) {
            ::send(slow, text + i, 1, MSG_NOSIGNAL);
            for (int k = 0; k < 20 && !stop; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    TSimControlAnswer answer;
    struct TCase {
        std::string line;
        bool ok;
    } cases[] = {
        {"plug name=a,play=" + directory, false},
        {"plug name=b,play=" + directory + "/missing.qvr", false},
        {"plug name=c", true},
        {"list", true},
    };
    // Each command is sent while the slow client is still connected. A play= that names a
    // directory or a missing file is refused, and then plug and list succeed.
    for (const TCase& c : cases) {
        ASSERT_TRUE(SendControlCommand(directory, c.line, answer, error)) << c.line << ": " << error;
        EXPECT_EQ(answer.Ok, c.ok) << c.line << ": " << answer.Error;
    }
    // answer still holds the list reply here: c was plugged, and the refused a was not.
    EXPECT_NE(answer.Output.find("c present"), std::string::npos) << answer.Output;
    EXPECT_EQ(answer.Output.find("a present"), std::string::npos) << answer.Output;
    stop = true;
    dripper.join();
    ::close(slow);
}

}  // namespace
}  // namespace qv::sim::test
