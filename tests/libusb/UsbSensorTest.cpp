// SPDX-License-Identifier: Apache-2.0
// The QV sensor over real USB: the library's libusb provider against emulated USB sensors hosted in this
// process (qvsim's testbed). The open sequence and settings as the request log saw them on the bus,
// pictures reaching the stream layer, a sensor pulled out while streaming, in a request and in the open,
// stalled, short and refused answers, hot-plug beside a streaming sensor, and a socket sensor beside a
// USB one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "../control/ControlFixture.h"
#include "qvsensor/core/DebugOutput.h"
#include "qvsensor/core/Errors.h"
#include "qvsensor/transport/LibUsbDevice.h"
#include "qvsensor/core/MessageLoop.h"
#include "qvsensor/usb/DeviceNotifier.h"
#include "qvsensor/usb/DeviceInterfaces.h"
#include "sim/SimUsbBed.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

constexpr int kBoundMs = 20000;  ///< no wait of these tests lasts longer

/// One testbed for the whole program: libusb keeps its view of the bus from its first use on, so the
/// bed is made before the library touches libusb and outlives every test; tests unplug what they plug.
class TBedEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // A usbfs node is a pty: a pulled-out sensor hangs it up, which must not end the test program.
        std::signal(SIGHUP, SIG_IGN);
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-usbs-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        Dir = pattern;
        // The device directory is ours: no socket sensor of another program is listed beside ours.
        ::setenv("QV_DEVICE_DIR", (Dir + "/dev").c_str(), 1);
        std::filesystem::create_directory(Dir + "/dev");
        std::filesystem::permissions(Dir + "/dev", std::filesystem::perms::owner_all);
        sim::TSimUsbBedOptions options;
        options.Log = [this](const sim::TSimLogEntry& e) {
            std::lock_guard lock(LogMutex);
            Log.push_back(e);
        };
        Bed = std::make_unique<sim::TSimUsbBed>(options);
        ASSERT_TRUE(Bed->Ok()) << Bed->Error();
    }
    void TearDown() override {
        Bed.reset();
        std::filesystem::remove_all(Dir);
    }

    std::string Dir;
    std::unique_ptr<sim::TSimUsbBed> Bed;
    std::mutex LogMutex;
    std::vector<sim::TSimLogEntry> Log;
};

TBedEnvironment* gBed = static_cast<TBedEnvironment*>(::testing::AddGlobalTestEnvironment(new TBedEnvironment));

class UsbSensor : public ::testing::Test {
public:
    void SetUp() override { ASSERT_TRUE(gBed->Bed && gBed->Bed->Ok()); }

    void TearDown() override {
        fSensors.clear();
        gBed->Bed->UnplugAll();
        ClearLog();
    }

    sim::TSimUsbBed& Bed() { return *gBed->Bed; }

    void Plug(const std::string& spec) {
        std::string error;
        auto config = sim::ParseSensorSpec(spec, error);
        ASSERT_TRUE(config) << error;
        ASSERT_TRUE(Bed().Plug(*config, error)) << error;
    }

    /// A sensor object on an emulated sensor, not yet opened; the test's to keep until TearDown.
    TOrlixUsbQVSensor& Make(const std::string& name, uint32_t requestTimeoutMs = 0) {
        fSensors.push_back(TComponent::Make<TOrlixUsbQVSensor>(Bed().DevicePath(name)));
        if (requestTimeoutMs) fSensors.back()->RequestTimeout(requestTimeoutMs);
        return *fSensors.back();
    }

    /// Plugs a sensor named "u" with spec and opens a sensor object on it; the log then starts empty.
    TOrlixUsbQVSensor& Open(const std::string& spec, uint32_t requestTimeoutMs = 0) {
        Plug("name=u" + (spec.empty() ? "" : "," + spec));
        TOrlixUsbQVSensor& s = Make("u", requestTimeoutMs);
        EXPECT_TRUE(s.Open()) << s.LastError();
        EXPECT_TRUE(s.IsWinUsb());
        ClearLog();
        return s;
    }

    void ClearLog() {
        std::lock_guard lock(gBed->LogMutex);
        gBed->Log.clear();
    }

    /// The vendor requests on the bus since the last ClearLog, in order.
    std::vector<TSent> Sent() {
        std::lock_guard lock(gBed->LogMutex);
        std::vector<TSent> sent;
        for (const sim::TSimLogEntry& e : gBed->Log)
            if (e.Kind == sim::TSimLogEntry::TKind::Control && e.RequestType != 0x80)
                sent.push_back({e.RequestType, static_cast<uint8_t>(e.Code), e.Value, e.Index, e.Length});
        return sent;
    }

    static bool RunUntil(const std::function<bool()>& done) {
        return TMessageLoop::Current().RunUntil(done, kBoundMs);
    }

    std::vector<TOwned<TOrlixUsbQVSensor>> fSensors;
};

/// Pictures and packets a sensor object delivered into the stream layer.
struct TCounts {
    int Pictures = 0;
    int Packets = 0;
    void Attach(TOrlixUsbQVSensor& s) {
        s.OnImage([this](TObject*, PQVDataPacket, TBitmap*) { ++Pictures; });
        s.OnPacket([this](TObject*, PQVDataPacket) { ++Packets; });
    }
};

TEST_F(UsbSensor, OpensWithTheSensorsSequenceOverTheBus) {
    Plug("name=u,fw=33,hw=5");
    ClearLog();
    TOrlixUsbQVSensor& s = Make("u");
    ASSERT_TRUE(s.Open()) << s.LastError();
    const std::vector<TSent> expected = {
        In(0x40, 8),        In(0x44, 4),        In(0x45, 4),         In(0xA3, 26),        In(0xBA, 2, 0, 1),
        In(0xBA, 2, 0, 2),  In(0xBA, 2, 0, 3),  In(0x9C, 2),         In(0x96, 2),         In(0x9D, 1),
        In(0x84, 1),        In(0x8B, 2),        In(0x92, 1),         In(0x9E, 1),         In(0xB5, 6),
        In(0xBB, 6),        In(0xBA, 2, 0, 8),  In(0xBA, 2, 0, 5),   In(0xBA, 2, 0, 4),   In(0xBA, 2, 0, 9),
        In(0xBA, 2, 0, 10), In(0x9F, 1),        In(0xBA, 2, 0, 13),  In(0xBA, 2, 0, 15),  In(0xBA, 2, 0, 17),
        In(0xBA, 2, 0, 18), In(0xD4, 44),       In(0xBA, 2, 0, 19),  In(0xBA, 2, 0, 21)};
    EXPECT_EQ(Sent(), expected);
    EXPECT_TRUE(s.IsWinUsb());
    EXPECT_EQ(s.DriverVersionStr(), "WinUsb");
    EXPECT_EQ(s.WinUsbReaderCount(), 2u);
    EXPECT_EQ(s.VersionFW(), 33);
    EXPECT_EQ(s.VersionHW(), 5);
    EXPECT_TRUE(s.SerialNumValid());
    // The device descriptor came from the device itself (GET_DESCRIPTOR on the bus).
    EXPECT_TRUE(s.DeviceDescriptorValid());
    EXPECT_EQ(s.idProduct(), 0x0051);
    s.Close();
    EXPECT_EQ(s.WinUsbHandle(), INVALID_WINUSB_HANDLE);
    ASSERT_TRUE(s.Open()) << s.LastError();  // the interface was given back: it can be claimed again
}

/// A command, what it must put on the bus, and its result, against a sensor with the given SPEC.
struct TCommandCase {
    const char* Name;
    const char* Spec;
    std::function<bool(TOrlixUsbQVSensor&)> Call;
    std::vector<TSent> Sent;
    bool Result;
    uint32_t Error = 0;  ///< the sensor's LastError after a failure (0: not checked)
};

TEST_F(UsbSensor, SettingsGoOverTheBusAsVendorRequests) {
    using S = TOrlixUsbQVSensor;
    const TCommandCase cases[] = {
        {"ShutterWidth", "fw=33", [](S& s) { return s.SetShutterWidth(100) && s.ShutterWidth() == 100; }, {Out(0x82, 100)}, true},
        {"WhiteLevel", "fw=33", [](S& s) { return s.SetWhiteLevel(250) && s.WhiteLevel() == 250; }, {Out(0xBA, 250, 2)}, true},
        {"CLKParameters", "fw=33", [](S& s) { TQVCLKParameters p{1, 2, 3}; return s.SetCLKParameters(&p); }, {Out(0xB5, 0, 0, 6)}, true},
        {"ModeEx", "fw=15", [](S& s) { return s.SetModeEx(2, 2, 400, 200, 64, 4) && s.FrameHeight() == 64; }, {Out(0xBC, 4, 0, 8)}, true},
        {"GatedByFirmware", "fw=10", [](S& s) { return s.SetFrameWidth(64); }, {}, false},
        {"ReadBack", "fw=33", [](S& s) { uint16_t w = 0; return s.GetShutterWidth(w) && w == 32; }, {In(0x82, 2)}, true},
        {"Refused", "fw=33,refuse=0x82", [](S& s) { return s.SetShutterWidth(100); }, {Out(0x82, 100)}, false, ERROR_GEN_FAILURE},
        {"RefusedKeepsTheCache", "fw=33,refuse=0x82", [](S& s) { s.SetShutterWidth(100); return s.ShutterWidth() == 32; }, {Out(0x82, 100)}, true},
        {"ShortAnswer", "fw=33,short=0x82", [](S& s) { uint16_t w = 7; return s.GetShutterWidth(w) || w != 7; }, {In(0x82, 2)}, false},
        {"StartAndStop", "fw=33", [](S& s) { return s.Start() && s.Started() && s.Stop() && !s.Started(); }, {Out(0x80), Out(0x81)}, true},
    };
    for (const TCommandCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TOrlixUsbQVSensor& s = Open(c.Spec);
        EXPECT_EQ(c.Call(s), c.Result);
        EXPECT_EQ(Sent(), c.Sent);
        if (c.Error) {
            EXPECT_EQ(s.LastError(), c.Error);
        }
        fSensors.clear();
        Bed().UnplugAll();
    }
}

TEST_F(UsbSensor, AShortAnswerIsTakenForWhatItIs) {
    TOrlixUsbQVSensor& s = Open("fw=33,short=0x45");
    uint8_t answer[4] = {};
    uint32_t wasRead = 0;
    EXPECT_TRUE(s.VendorRequestRead(answer, 4, 0x45, 0, 0, wasRead));
    EXPECT_EQ(wasRead, 3u);
    EXPECT_FALSE(s.VendorRequestRead(answer, 4, 0x45, 0, 0));
    EXPECT_EQ(s.LastError(), ERROR_INVALID_DATA);  // said as short, not a stale error of an earlier request
}

TEST_F(UsbSensor, AStalledRequestEndsAtItsTimeOutAndTheChannelGoesOn) {
    TOrlixUsbQVSensor& s = Open("fw=33,stall=0x85", 300);
    const auto begin = TClock::now();
    EXPECT_FALSE(s.Readjust());
    EXPECT_EQ(s.LastError(), ERROR_SEM_TIMEOUT);
    EXPECT_LT(TClock::now() - begin, 5s);  // bounded by the sensor's request time-out, not the default 10 s
    uint16_t w = 0;
    EXPECT_TRUE(s.GetShutterWidth(w));
    EXPECT_TRUE(s.Start());
    EXPECT_TRUE(s.Stop());
}

TEST_F(UsbSensor, PicturesReachTheStreamLayer) {
    TOrlixUsbQVSensor& s = Open("fw=33");
    TCounts counts;
    counts.Attach(s);
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(RunUntil([&] { return counts.Pictures >= 3; })) << counts.Pictures << " pictures";
    EXPECT_GE(counts.Packets, counts.Pictures);
    // A request while the bulk reads are in flight: their completions wait for the loop.
    uint16_t w = 0;
    EXPECT_TRUE(s.GetShutterWidth(w));
    ASSERT_TRUE(s.Stop());
    s.Close();
}

TEST_F(UsbSensor, ASecondOpenerOfAClaimedSensorIsToldItIsBusyAndAsksNothing) {
    TOrlixUsbQVSensor& first = Open("fw=33");
    TCounts counts;
    counts.Attach(first);
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(RunUntil([&] { return counts.Pictures >= 1; }));
    ClearLog();
    TOrlixUsbQVSensor& second = Make("u");
    EXPECT_FALSE(second.Open());
    EXPECT_EQ(second.LastError(), ERROR_BUSY);
    EXPECT_FALSE(second.Opened());
    EXPECT_EQ(second.VersionFW(), 0);  // nothing made up
    EXPECT_TRUE(Sent().empty());        // and nothing asked of the sensor
    EXPECT_FALSE(second.Stop());        // a stop of the refused opener goes nowhere
    const int before = counts.Pictures;
    ASSERT_TRUE(RunUntil([&] { return counts.Pictures >= before + 2; })) << "the holder's stream ended";
    ASSERT_TRUE(first.Stop());
    first.Close();
    EXPECT_TRUE(second.Open()) << second.LastError();  // free again
}

/// Where a sensor is pulled out: each ends as a removal (1617), never a hang.
struct TUnplugCase {
    const char* Name;
    const char* Spec;
    std::function<void(UsbSensor&, TOrlixUsbQVSensor&)> Run;
};

TEST_F(UsbSensor, APulledOutSensorEndsAsARemoval) {
    const TUnplugCase cases[] = {
        {"WhileStreaming", "fw=33",
         [](UsbSensor& t, TOrlixUsbQVSensor& s) {
             ASSERT_TRUE(s.Open()) << s.LastError();
             TCounts counts;
             counts.Attach(s);
             ASSERT_TRUE(s.Start());
             ASSERT_TRUE(t.RunUntil([&] { return counts.Pictures >= 1; }));
             std::vector<std::string> lines;
             TDebugCapture capture([&](std::string_view line) { lines.emplace_back(line); });
             ASSERT_TRUE(t.Bed().Unplug("u"));
             EXPECT_TRUE(t.RunUntil([&] { return !UsbDevicePresent(s.DevicePath()); }));
             // The readers end; later requests fail with the removal error.
             uint16_t w = 0;
             EXPECT_TRUE(t.RunUntil([&] { return !s.GetShutterWidth(w) && s.LastError() == ERROR_DEVICE_REMOVED; }));
             const int before = counts.Pictures;
             TMessageLoop::Current().RunUntil([] { return false; }, 300);
             EXPECT_EQ(counts.Pictures, before);
             // The readers end on the removal error, not on a string of "bad parameter" reissues.
             for (const std::string& line : lines) {
                 EXPECT_EQ(line.find("Error 87"), std::string::npos) << line;
                 EXPECT_EQ(line.find("last 87"), std::string::npos) << line;
             }
         }},
        {"InARequest", "fw=33,disconnect=request:0x85",
         [](UsbSensor&, TOrlixUsbQVSensor& s) {
             ASSERT_TRUE(s.Open()) << s.LastError();
             EXPECT_FALSE(s.Readjust());
             EXPECT_EQ(s.LastError(), ERROR_DEVICE_REMOVED);
             uint16_t w = 0;
             EXPECT_FALSE(s.GetShutterWidth(w));
             EXPECT_EQ(s.LastError(), ERROR_DEVICE_REMOVED);
         }},
        {"InTheOpen", "fw=33,disconnect=request:0x9C",
         [](UsbSensor&, TOrlixUsbQVSensor& s) {
             EXPECT_FALSE(s.Open());
             EXPECT_EQ(s.LastError(), ERROR_DEVICE_REMOVED);
         }},
    };
    for (const TUnplugCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Plug(std::string("name=u,") + c.Spec);
        TOrlixUsbQVSensor& s = Make("u");
        const auto begin = TClock::now();
        c.Run(*this, s);
        s.Close();
        EXPECT_FALSE(s.Opened());
        EXPECT_LT(TClock::now() - begin, std::chrono::milliseconds(kBoundMs));
        fSensors.clear();
        Bed().UnplugAll();
    }
}

TEST_F(UsbSensor, ASecondSensorComesAndGoesWhileOneStreams) {
    TOrlixUsbQVSensor& s = Open("port=1");
    std::vector<std::string> arrived;
    std::vector<std::string> removed;
    auto notifier = TComponent::Make<TDeviceNotifier>();
    ASSERT_TRUE(notifier->AddInterface(
        GUID_DEVINTERFACE_QVSENSOR, [&](TObject*, const TGUID&, const std::string& path) { arrived.push_back(path); },
        [&](TObject*, const TGUID&, const std::string& path) { removed.push_back(path); }));
    notifier->FindDevices();
    EXPECT_EQ(arrived, std::vector<std::string>{"usb:1-1"});
    TCounts counts;
    counts.Attach(s);
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(RunUntil([&] { return counts.Pictures >= 1; }));

    Plug("name=v,port=2");
    ASSERT_TRUE(RunUntil([&] { return arrived.size() == 2; }));
    EXPECT_EQ(arrived.back(), "usb:1-2");
    TOrlixUsbQVSensor& second = Make("v");
    ASSERT_TRUE(second.Open()) << second.LastError();
    const int before = counts.Pictures;
    ASSERT_TRUE(RunUntil([&] { return counts.Pictures > before; }));  // the first one streams on

    second.Close();
    ASSERT_TRUE(Bed().Unplug("v"));
    ASSERT_TRUE(RunUntil([&] { return !removed.empty(); }));
    EXPECT_EQ(removed, std::vector<std::string>{"usb:1-2"});
    const int after = counts.Pictures;
    ASSERT_TRUE(RunUntil([&] { return counts.Pictures > after; }));
    EXPECT_TRUE(s.Stop());
}

// Each open sensor has its own transport, chosen by its path and binding: a driver-bound socket, a
// WinUSB-bound socket and a USB sensor side by side, each request reaching its own device.
TEST_F(UsbSensor, SocketSensorsAndAUsbSensorInOneProcess) {
    sim::TSimHost host(gBed->Dir + "/dev");
    std::string error;
    for (const char* spec : {"name=s1,binding=winusb", "name=s0"}) {
        auto config = sim::ParseSensorSpec(spec, error);
        ASSERT_TRUE(config) << error;
        ASSERT_TRUE(host.Plug(*config, error)) << error;
    }
    Plug("name=u,port=1");

    TUsbDeviceEnumerator enumerator(GUID_DEVINTERFACE_QVSENSOR);
    ASSERT_TRUE(enumerator.EnumDevices());
    std::vector<std::string> paths;
    for (int32_t i = 0; i < enumerator.Count(); ++i) paths.push_back(enumerator.DeviceInfo(i)->Path());
    EXPECT_EQ(paths, (std::vector<std::string>{host.DevicePath("s0"), host.DevicePath("s1"), "usb:1-1"}));

    fSensors.push_back(TComponent::Make<TOrlixUsbQVSensor>(host.DevicePath("s0")));
    TOrlixUsbQVSensor& driver = *fSensors.back();
    fSensors.push_back(TComponent::Make<TOrlixUsbQVSensor>(host.DevicePath("s1")));
    TOrlixUsbQVSensor& socket = *fSensors.back();
    TOrlixUsbQVSensor& usb = Make("u");
    ASSERT_TRUE(driver.Open()) << driver.LastError();
    ASSERT_TRUE(socket.Open()) << socket.LastError();
    ASSERT_TRUE(usb.Open()) << usb.LastError();
    ASSERT_TRUE(driver.Transport() && socket.Transport() && usb.Transport());
    EXPECT_EQ(driver.Transport()->Kind(), TTransportKind::DriverStream);
    EXPECT_EQ(socket.Transport()->Kind(), TTransportKind::SocketPipes);
    EXPECT_EQ(usb.Transport()->Kind(), TTransportKind::LibUsb);
    EXPECT_NE(usb.Handle(), socket.Handle());
    EXPECT_NE(usb.Handle(), driver.Handle());
    // Each setting lands on its own sensor, whatever the others' transports.
    ASSERT_TRUE(driver.SetShutterWidth(101));
    ASSERT_TRUE(socket.SetShutterWidth(102));
    ASSERT_TRUE(usb.SetShutterWidth(103));
    uint16_t width[3] = {};
    ASSERT_TRUE(driver.GetShutterWidth(width[0]));
    ASSERT_TRUE(socket.GetShutterWidth(width[1]));
    ASSERT_TRUE(usb.GetShutterWidth(width[2]));
    EXPECT_EQ(width[0], 101);
    EXPECT_EQ(width[1], 102);
    EXPECT_EQ(width[2], 103);
    driver.Close();
    TCounts fromSocket;
    TCounts fromUsb;
    fromSocket.Attach(socket);
    fromUsb.Attach(usb);
    ASSERT_TRUE(socket.Start());
    ASSERT_TRUE(usb.Start());
    EXPECT_TRUE(RunUntil([&] { return fromSocket.Pictures >= 2 && fromUsb.Pictures >= 2; }))
        << fromSocket.Pictures << " from the socket sensor, " << fromUsb.Pictures << " from the USB sensor";
    socket.Close();
    usb.Close();
    fSensors.clear();
}

}  // namespace
}  // namespace qv::test
