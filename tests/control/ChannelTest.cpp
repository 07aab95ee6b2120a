// SPDX-License-Identifier: Apache-2.0
// The common device's control channel over both transports: the forms of a vendor request, refusals
// of what cannot be sent, driver versions, descriptor, stub requests, the driver log, the driver
// read-stream walk, a stalled request that times out, and a device that vanishes mid-request.
#include <cstring>

#include "ControlFixture.h"
#include "qvsensor/core/Errors.h"
#include "qvsensor/sensor/VendorRequest.h"
#include "qvsensor/usb/WinUsb.h"

namespace qv::test {
namespace {

/// A device of the family with nothing of its own: the older transceiver, payloads collected.
class TPlainDevice : public TCommonOrlixUsbDevice {
public:
    using TCommonOrlixUsbDevice::TCommonOrlixUsbDevice;
    // Every identity query fails or comes back empty, so the tests see only what the common device
    // does on its own.
    bool GetSerialNum(PSerialNum) override { return false; }
    bool GetVersion(uint16_t&, uint16_t&) override { return false; }
    std::string DeveloperName() override { return {}; }
    TOrlixUsbTransceiver UsbTransceiver() override { return ORLIX_USB_D12; }
    // Each delivered payload is copied into Records, tagged 'D' for data and 'E' for event, so
    // DriverRecordWalk can compare the whole delivery in order.
    void DoData(const uint8_t* ABuffer, uint32_t ASize) override { Records.push_back({'D', {ABuffer, ABuffer + ASize}}); }
    void DoEvent(const uint8_t* ABuffer, uint32_t ASize) override { Records.push_back({'E', {ABuffer, ABuffer + ASize}}); }
    std::vector<std::pair<char, std::vector<uint8_t>>> Records;
};

class Channel : public ControlTest {
protected:
    // True when the suite runs over the driver transport; the tests branch on it wherever the two
    // transports log or answer differently.
    bool Driver() const { return GetParam() == TSimBinding::Driver; }
};

// With fw=33, request 0x44 answers four bytes, and the first of them equals the spec's fw value;
// wWasRead reports the count actually received.
TEST_P(Channel, VendorRequestRecordForms) {
    Open("fw=33");
    TVendorRequest read;
    read.bDirection = VendorRequestDirectionIn;
    read.bRequest = 0x44;
    read.wLength = 4;
    ASSERT_TRUE(S().VendorRequest(read));
    EXPECT_EQ(read.wWasRead, 4u);
    EXPECT_EQ(read.Buffer, (std::vector<uint8_t>{33, 0, 5, 0}));

    // A read of 0 bytes is still a read over WinUSB; the driver takes the direction from the buffers,
    // so there it has no data stage at all.
    TVendorRequest empty;
    empty.bDirection = VendorRequestDirectionIn;
    empty.bRequest = 0x96;
    ClearLog();
    S().VendorRequest(empty);
    // Out gives request type 0x40 and In gives 0xC0, so the same empty read is logged as a
    // host-to-device request over the driver and as a zero-length device-to-host request over
    // WinUSB.
    EXPECT_EQ(Sent(), (std::vector<TSent>{Driver() ? Out(0x96) : In(0x96, 0)}));
    EXPECT_EQ(empty.wWasRead, 0u);
    EXPECT_TRUE(empty.Buffer.empty());

    // The arguments are request, value, index, length and data, as the logged Out(0xB5, 0, 0, 6)
    // shows; LastData checks that the six bytes themselves reached the device.
    TVendorRequest write(0xB5, 0, 0, 6, "\x01\x02\x03\x04\x05\x06");
    ClearLog();
    ASSERT_TRUE(S().VendorRequest(write));
    EXPECT_EQ(Sent(), (std::vector<TSent>{Out(0xB5, 0, 0, 6)}));
    EXPECT_EQ(LastData(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));

    // A write with no data: only request, value and index are logged, with length 0.
    TVendorRequest none(0x85, 7, 8, 0, nullptr);
    ClearLog();
    ASSERT_TRUE(S().VendorRequest(none));
    EXPECT_EQ(Sent(), (std::vector<TSent>{Out(0x85, 7, 8)}));

    // A write that announces bytes it does not carry is refused before anything is sent.
    TVendorRequest hollow(0xB5, 0, 0, 0, nullptr);
    // The length is raised after construction so the request announces six bytes while its data
    // pointer stays null.
    hollow.wLength = 6;
    ClearLog();
    EXPECT_FALSE(S().VendorRequest(hollow));
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(S().LastError(), ERROR_INVALID_PARAMETER);
}

// short=0x45 makes the simulated device answer 0x45 with 3 of the 4 bytes asked for: the overload
// that reports wasRead succeeds with 3, and the overload without it fails.
TEST_P(Channel, ExactReadsFailOnShortAnswers) {
    Open("fw=33,short=0x45");
    uint8_t answer[4] = {};
    uint32_t wasRead = 0;
    EXPECT_TRUE(S().VendorRequestRead(answer, 4, 0x45, 0, 0, wasRead));
    EXPECT_EQ(wasRead, 3u);
    EXPECT_FALSE(S().VendorRequestRead(answer, 4, 0x45, 0, 0));
}

// 65536 is one more than a 16-bit length can hold, so every form is refused before anything
// reaches the device; the read also resets wasRead from 7 to 0.
TEST_P(Channel, DataStagesAbove65535BytesAreRefused) {
    Open("fw=33");
    std::vector<uint8_t> big(65536);
    EXPECT_FALSE(S().VendorRequestWrite(big.data(), 65536, 0xB5, 0, 0));
    uint32_t wasRead = 7;
    EXPECT_FALSE(S().VendorRequestRead(big.data(), 65536, 0x44, 0, 0, wasRead));
    EXPECT_EQ(wasRead, 0u);
    EXPECT_FALSE(S().DeviceControl(big.data(), nullptr, 65536, 0, 0xB5, 0, 0));
    EXPECT_TRUE(Log().empty());
}

// Over the driver, the version decides what Open asks for: with no driver version the value is
// 0x100 shown as "Early", the descriptor is fetched from 0x20A, and the log from 0x217. Over
// WinUSB no I/O control is sent, the version is 0 and the descriptor counts as valid.
TEST_P(Channel, DriverVersionDescriptorAndLog) {
    struct TCase {
        const char* Spec;
        uint16_t Version;
        const char* Text;
        bool Descriptor;
        bool LogAvailable;
    };
    const TCase cases[] = {
        {"driver=none", 0x100, "Early", false, false}, {"driver=0x206", 0x206, "0x206", false, false},
        {"driver=0x20A", 0x20A, "0x20A", true, false}, {"driver=0x216", 0x216, "0x216", true, false},
        {"driver=0x217", 0x217, "0x217", true, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Spec);
        Plug(c.Spec);
        // A fresh device per case, because EnableLogAfterOpen must be set before Open for Open to
        // send IOCTL_ENABLE_LOG once the log is available.
        auto device = TComponent::Make<TPlainDevice>(fHost->DevicePath("qv"));
        device->EnableLogAfterOpen(true);
        ClearLog();
        ASSERT_TRUE(device->Open());
        if (!Driver()) {
            EXPECT_EQ(device->DriverVersion(), 0);
            EXPECT_EQ(device->DriverVersionStr(), "WinUsb");
            EXPECT_FALSE(device->LogAvailable());
            EXPECT_TRUE(device->DeviceDescriptorValid());
            EXPECT_TRUE(IoControls().empty());
            uint32_t size = 0;
            EXPECT_FALSE(device->GetLogSize(size));
            EXPECT_FALSE(device->EnableLog());
            EXPECT_TRUE(IoControls().empty());
            continue;
        }
        EXPECT_EQ(device->DriverVersion(), c.Version);
        EXPECT_EQ(device->DriverVersionStr(), c.Text);
        EXPECT_EQ(device->DeviceDescriptorValid(), c.Descriptor);
        EXPECT_EQ(device->LogAvailable(), c.LogAvailable);
        // The expected I/O controls in the order Open sends them: the version first, then the
        // descriptor, then enabling the log.
        std::vector<uint32_t> expected = {IOCTL_GET_DRIVER_VERSION};
        if (c.Descriptor) expected.push_back(IOCTL_GET_DEVICE_DESCRIPTOR);
        if (c.LogAvailable) expected.push_back(IOCTL_ENABLE_LOG);
        EXPECT_EQ(IoControls(), expected);
        // The product id comes from the fetched descriptor, so it stays 0 when the driver is too
        // old to supply one.
        EXPECT_EQ(device->idProduct(), c.Descriptor ? 0x0051 : 0);
    }
}

// Each log call is a single I/O control, in call order; Start sits between them but adds no I/O
// control, since vendor requests through the driver are logged as control requests.
TEST_P(Channel, DriverLogRequests) {
    if (!Driver()) GTEST_SKIP() << "the driver log exists on the driver transport only";
    Open("driver=0x220");
    ASSERT_TRUE(S().EnableLog());
    ASSERT_TRUE(S().Start());
    uint32_t size = 0;
    ASSERT_TRUE(S().GetLogSize(size));
    EXPECT_GT(size, 0u);
    std::vector<uint8_t> text(size);
    uint32_t got = 0;
    ASSERT_TRUE(S().GetLog(text.data(), size, got));
    EXPECT_EQ(got, size);
    ASSERT_TRUE(S().ClearLog());
    ASSERT_TRUE(S().DisableLog());
    EXPECT_EQ(IoControls(), (std::vector<uint32_t>{IOCTL_ENABLE_LOG, IOCTL_GET_LOG_SIZE, IOCTL_GET_LOG, IOCTL_CLEAR_LOG,
                                                   IOCTL_DISABLE_LOG}));
    // 0x887 shifted left by two is 0x221C, and with the upper bits 0x220000 this gives 0x22221C,
    // so the raw function number below yields the same code.
    EXPECT_EQ(IOCTL_CLEAR_LOG, 0x22221Cu);
    ClearLog();
    ASSERT_TRUE(S().IoControl(0x887));  // a function number, coded like the others
    EXPECT_EQ(IoControls(), (std::vector<uint32_t>{IOCTL_CLEAR_LOG}));
    ClearLog();
    // The short form sends a write with no data; the long form with an output buffer of 4 bytes is
    // logged as In(0x44, 4), and its first byte is again the fw value 33.
    ASSERT_TRUE(S().DeviceControl(0x85, 3, 4));
    uint8_t answer[4] = {};
    ASSERT_TRUE(S().DeviceControl(nullptr, answer, 0, 4, 0x44, 0, 0));
    EXPECT_EQ(answer[0], 33);
    EXPECT_EQ(Sent(), (std::vector<TSent>{Out(0x85, 3, 4), In(0x44, 4)}));
}

// With hw=5 and fw=10 the stub check fails without sending anything; stub=2:4 gives 2 as the
// actual stub version and 4 as the update version.
TEST_P(Channel, StubRequests) {
    Open("hw=5,fw=10,stub=2:4");
    EXPECT_FALSE(S().CheckStubInfo());
    EXPECT_TRUE(Sent().empty());
    TOrlixStubVersion stub{};
    ASSERT_TRUE(S().GetStubVersion(&stub));
    EXPECT_EQ(stub.ActualStubVersion, 2);
    EXPECT_EQ(S().UpdateStubVersion(), 4);
    EXPECT_FALSE(S().HasUsb30CompatibilityIssue());  // the QV sensor's transceiver is not affected
    Open("hw=4,fw=10");
    EXPECT_TRUE(S().CheckStubInfo());
    // Open cleared the log, so this 0xFD request was sent by CheckStubInfo itself.
    EXPECT_EQ(Sent(), (std::vector<TSent>{Out(0xFD)}));
    Open("hw=5,fw=11");
    EXPECT_TRUE(S().CheckStubInfo());
    ClearLog();
    EXPECT_TRUE(S().SwitchToStub());
    EXPECT_EQ(Sent(), (std::vector<TSent>{Out(0xFF)}));

    // GetStubVersion accepts a null pointer and still refreshes what HasUsb30CompatibilityIssue
    // reports; each pair gives a stub spec and the outcome expected for the plain device.
    const std::pair<const char*, bool> usb30[] = {{"stub=2:2", true}, {"stub=0xFFFF:3", true}, {"stub=3:3", false}};
    for (auto [spec, issue] : usb30) {
        Plug(spec);
        auto device = TComponent::Make<TPlainDevice>(fHost->DevicePath("qv"));
        ASSERT_TRUE(device->Open());
        ASSERT_TRUE(device->GetStubVersion(nullptr));
        EXPECT_EQ(device->HasUsb30CompatibilityIssue(), issue) << spec;
    }
}

TEST_P(Channel, AStalledRequestTimesOutAndTheChannelGoesOn) {
    // Set before Open, because Reopen passes a nonzero timeout to the sensor object only before it
    // opens.
    fRequestTimeout = 200;
    Open("fw=33,stall=0x85");
    // Readjust sends request 0x85, which the device stalls: after 200 ms it fails with
    // ERROR_SEM_TIMEOUT, and the requests that follow still succeed.
    EXPECT_FALSE(S().Readjust());
    EXPECT_EQ(S().LastError(), ERROR_SEM_TIMEOUT);
    uint16_t w = 0;
    EXPECT_TRUE(S().GetShutterWidth(w));
    EXPECT_TRUE(S().Start());
    EXPECT_TRUE(S().Stop());
}

// The device disappears when request 0x85 arrives, so Start, which comes first, succeeds; after
// that every request fails and the held shutter width stays 32.
TEST_P(Channel, ADeviceRemovedMidRequest) {
    Open("fw=33,disconnect=request:0x85");
    EXPECT_TRUE(S().Start());
    EXPECT_FALSE(S().Readjust());
    uint16_t w = 0;
    EXPECT_FALSE(S().GetShutterWidth(w));
    EXPECT_EQ(S().ShutterWidth(), 32);
    EXPECT_FALSE(S().SetBlackLevel(10));
    EXPECT_TRUE(S().Started());  // only the answers of start and stop change it
    S().Close();
    EXPECT_FALSE(S().Opened());
}

// The last write in the loop is 100 + 49 = 149, and it is read back after a close and a reopen of
// the same object.
TEST_P(Channel, RequestsWhileTheSensorStreams) {
    Open("fw=33");
    ASSERT_TRUE(S().Start());
    for (int i = 0; i < 50; ++i) {
        uint16_t w = 0;
        ASSERT_TRUE(S().GetShutterWidth(w));
        ASSERT_TRUE(S().SetShutterWidth(static_cast<uint16_t>(100 + i)));
    }
    ASSERT_TRUE(S().Stop());
    S().Close();
    ASSERT_TRUE(S().Open());  // an object may be opened again
    uint16_t w = 0;
    ASSERT_TRUE(S().GetShutterWidth(w));
    EXPECT_EQ(w, 149);
}

// A line logged while logging is off is neither stored nor signalled; after Logging(true) the line
// is both stored and signalled once.
TEST_P(Channel, HostSideLog) {
    Open("");
    std::vector<std::string> lines;
    int fired = 0;
    S().LogStrings(&lines);
    S().OnLog([&](TObject*) { ++fired; });
    S().Log("off");
    S().Logging(true);
    S().Log("on");
    EXPECT_EQ(lines, std::vector<std::string>{"on"});
    EXPECT_EQ(fired, 1);
}

// The driver's read stream walked record by record: a data record, an event record, then an unknown
// tag ends the walk; a zero-length record is delivered; headers and lengths running past the buffer
// end it without a read beyond the buffer.
TEST(DriverRecordWalk, DeliversUpToTheFirstBadRecord) {
    // The device is never opened: the walk is driven by calling DataReceived directly.
    auto device = TComponent::Make<TPlainDevice>("/nonexistent");
    // Copies the bytes into an owned block, hands the block over and returns what the walk
    // delivered.
    auto feed = [&](std::vector<uint8_t> bytes) {
        device->Records.clear();
        auto block = std::make_unique<uint8_t[]>(bytes.size());
        std::memcpy(block.get(), bytes.data(), bytes.size());
        device->DataReceived(std::move(block), static_cast<int32_t>(bytes.size()));
        return device->Records;
    };
    using R = std::vector<std::pair<char, std::vector<uint8_t>>>;
    // Each record is a tag byte, a four-byte little-endian length and the payload: 0x44 gives data
    // {7, 8}, 0x88 gives event {9}, and tag 0x00 stops the walk before its payload 5.
    EXPECT_EQ(feed({0x44, 2, 0, 0, 0, 7, 8, 0x88, 1, 0, 0, 0, 9, 0x00, 1, 0, 0, 0, 5}),
              (R{{'D', {7, 8}}, {'E', {9}}}));
    EXPECT_EQ(feed({0x44, 0, 0, 0, 0, 0x88, 1, 0, 0, 0, 3}), (R{{'D', {}}, {'E', {3}}}));
    // After the data record only three bytes remain, fewer than the five-byte header.
    EXPECT_EQ(feed({0x44, 1, 0, 0, 0, 1, 0x88, 1, 0}), (R{{'D', {1}}}));              // header cut off
    EXPECT_EQ(feed({0x88, 2, 0, 0, 0, 1}), R{});                                      // payload cut off
    EXPECT_EQ(feed({0x88, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8}), R{});      // length wraps
    // 0xFFFFFFFB + 5 = 0x100000000, which is 0 in 32 bits, so a check on n + 5 alone would pass.
    EXPECT_EQ(feed({0x44, 0xFB, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9}), R{});   // n + 5 wraps
}

// Without an Open there is no handle: Start fails with ERROR_INVALID_HANDLE, the started flag
// stays false, and Close on an unopened object leaves the handle invalid.
TEST(ClosedDevice, RequestsFailWithoutAHandle) {
    auto sensor = TComponent::Make<TOrlixUsbQVSensor>("/nonexistent");
    EXPECT_FALSE(sensor->Start());
    EXPECT_EQ(sensor->LastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(sensor->Started());
    sensor->Close();
    EXPECT_EQ(sensor->WinUsbHandle(), INVALID_WINUSB_HANDLE);
}

// Runs every Channel test once per transport, named WinUsb or Driver.
QV_BOTH_TRANSPORTS(Channel);

}  // namespace
}  // namespace qv::test
