// SPDX-License-Identifier: Apache-2.0
// The transport chosen at open and the pipe reader against a WinUSB-bound device host.

#include "qvsensor/usb/WinUsb.h"

#include <atomic>
#include <mutex>

#include "TransportFixture.h"
#include "qvsensor/core/DebugOutput.h"
#include "qvsensor/core/Errors.h"
#include "qvsensor/core/MessageLoop.h"

namespace qv::test {
namespace {

// Endpoint addresses of the two IN pipes the host is started with; StartReader maps BULK_IN to
// pipe index 0 and anything else to index 1, which matches the order of the endpoint list in
// OpenWinUsbDevice.
constexpr uint8_t BULK_IN = 0x81;
constexpr uint8_t INTERRUPT_IN = 0x82;

class WinUsbTest : public TransportTest {
protected:
    // The reader goes before the transport because it was built on a reference to *fTransport;
    // both go before the base's TearDown runs.
    void TearDown() override {
        fReader.reset();
        fTransport.reset();
        TransportTest::TearDown();
    }
    // Starts a WinUSB-bound host whose bulk pipe uses bulkPacket bytes per packet, then opens it;
    // fPayloads is cleared because the packet-size test rebuilds the fixture and calls this once
    // per size on the same object.
    void OpenWinUsbDevice(uint16_t bulkPacket = 64) {
        fPayloads.clear();
        StartHost(TDeviceBinding::WinUsb, {{2, BULK_IN, bulkPacket, 0}, {3, INTERRUPT_IN, 16, 1}});
        fHost->OnControlTransfer([](const TControlRequest& r) {
            // Requests with bRequest 0x99 are stalled and every other one gets the same four
            // bytes, which ControlSideThroughTheTransport reads back.
            if (r.Setup.bRequest == 0x99) return TDeviceAnswer::Stall();
            return TDeviceAnswer::Ok({0x12, 0x00, 0x21, 0x00});
        });
        ASSERT_TRUE(fHost->Start());
        fTransport = OpenDeviceTransport(fHost->Path());
        ASSERT_NE(fTransport, nullptr);
        ASSERT_EQ(fTransport->Kind(), TTransportKind::SocketPipes);
    }
    void StartReader(uint8_t pipe = BULK_IN, bool synchronous = true) {
        WINUSB_PIPE_INFORMATION info{};
        uint8_t index = pipe == BULK_IN ? 0 : 1;
        ASSERT_TRUE(fTransport->QueryPipe(0, index, &info));
        // The callback owns each buffer and copies exactly length bytes of it; synchronous picks
        // the reader's hand-over mode, and QueuedHandOverKeepsTheOrderAndZeroBytesDeliverNothing
        // passes false.
        fReader = std::make_unique<TWinUsbBulkPipeReader>(
            *fTransport, &info,
            [this](TObject*, std::unique_ptr<uint8_t[]> buffer, uint32_t length) {
                fPayloads.emplace_back(buffer.get(), buffer.get() + length);
            },
            synchronous);
        fReader->Resume();
        // Waiting until all NUMBER_OF_REQUESTS reads are pending means the transfers a test sends
        // afterwards have reads waiting for them.
        ASSERT_TRUE(fHost->WaitForPendingReads(pipe, TWinUsbBulkPipeReader::NUMBER_OF_REQUESTS, SAFETY_MS));
    }
    bool RunUntil(const std::function<bool()>& done) { return TMessageLoop::Current().RunUntil(done, SAFETY_MS); }

    std::unique_ptr<TDeviceTransport> fTransport;
    std::unique_ptr<TWinUsbBulkPipeReader> fReader;
    std::vector<std::vector<uint8_t>> fPayloads;
};

// ---- the transport chosen at open ------------------------------------------------------------

// A driver-bound socket gets the driver stream, which has no pipes: its generic-driver requests are
// refused without a word to the device, and its I/O controls go through.
TEST_F(WinUsbTest, ADriverBoundSocketGetsTheDriverStream) {
    StartHost(TDeviceBinding::Driver);
    std::atomic<int> ioControls{0};
    fHost->OnIoControl([&](const TIoControlRequest&) {
        ++ioControls;
        return TDeviceAnswer::Ok({});
    });
    ASSERT_TRUE(fHost->Start());
    fTransport = OpenDeviceTransport(fHost->Path());
    ASSERT_NE(fTransport, nullptr);
    EXPECT_EQ(fTransport->Kind(), TTransportKind::DriverStream);
    EXPECT_FALSE(fTransport->HasPipes());
    // Neither ResetPipe nor ControlTransfer reaches the device: both fail with ERROR_BAD_COMMAND
    // and the I/O control counter stays at 0, while VendorRequest goes out as exactly one I/O
    // control.
    EXPECT_FALSE(fTransport->ResetPipe(BULK_IN));
    EXPECT_EQ(GetLastDeviceError(), ERROR_BAD_COMMAND);
    uint32_t transferred = 0;
    EXPECT_FALSE(fTransport->ControlTransfer({0xC0, 0x45, 0, 0, 0}, nullptr, 0, &transferred));
    EXPECT_EQ(GetLastDeviceError(), ERROR_BAD_COMMAND);
    EXPECT_EQ(ioControls.load(), 0);
    EXPECT_TRUE(fTransport->VendorRequest({0x40, 0x30, 1, 2, 0}, nullptr, transferred, SAFETY_MS));
    EXPECT_EQ(ioControls.load(), 1);
}

TEST_F(WinUsbTest, ControlSideThroughTheTransport) {
    OpenWinUsbDevice();
    USB_INTERFACE_DESCRIPTOR interface{};
    ASSERT_TRUE(fTransport->QueryInterfaceSettings(0, &interface));
    EXPECT_EQ(interface.bNumEndpoints, 2);
    WINUSB_PIPE_INFORMATION pipe{};
    ASSERT_TRUE(fTransport->QueryPipe(0, 1, &pipe));
    EXPECT_EQ(pipe.PipeType, UsbdPipeTypeInterrupt);
    EXPECT_EQ(pipe.PipeId, INTERRUPT_IN);

    uint8_t answer[4]{};
    uint32_t transferred = 0;
    // A four-byte IN request gets the handler's four-byte reply, whose third byte is 0x21.
    ASSERT_TRUE(fTransport->ControlTransfer({0xC0, 0x45, 0, 0, 4}, answer, 4, &transferred));
    EXPECT_EQ(transferred, 4u);
    EXPECT_EQ(answer[2], 0x21);

    // The control pipe's time-out bounds a request the device never answers.
    const uint32_t timeout = 30;
    // Pipe 0 is the control pipe; the policy value is a four-byte uint32_t, and it is read back
    // unchanged below.
    ASSERT_TRUE(fTransport->SetPipePolicy(0, PIPE_TRANSFER_TIMEOUT, 4, &timeout));
    EXPECT_FALSE(fTransport->ControlTransfer({0x40, 0x99, 0, 0, 0}, nullptr, 0, &transferred));
    EXPECT_EQ(GetLastDeviceError(), ERROR_SEM_TIMEOUT);
    uint32_t value = 0, length = 4;
    ASSERT_TRUE(fTransport->GetPipePolicy(0, PIPE_TRANSFER_TIMEOUT, &length, &value));
    EXPECT_EQ(value, timeout);
}

// ---- the pipe reader -------------------------------------------------------------------------

TEST_F(WinUsbTest, SixteenRequestsOfOnePacketAndDeliveryInPipeOrder) {
    for (uint16_t packet : {64, 512}) {
        SCOPED_TRACE(packet);
        // TearDown and SetUp rebuild the fixture so each packet size starts with its own host,
        // transport and reader.
        TearDown();
        SetUp();
        OpenWinUsbDevice(packet);
        StartReader();
        EXPECT_EQ(fReader->MaxPacketSize(), packet);
        // Starting the reader sets RAW_IO and AUTO_CLEAR_STALL on the bulk pipe, each to a
        // four-byte value whose first byte is 1, and resets the pipe once.
        EXPECT_EQ(fHost->PipePolicy(BULK_IN, RAW_IO), std::vector<uint8_t>({1, 0, 0, 0}));
        EXPECT_EQ(fHost->PipePolicy(BULK_IN, AUTO_CLEAR_STALL), std::vector<uint8_t>({1, 0, 0, 0}));
        EXPECT_EQ(fHost->PipeResets(BULK_IN), 1u);
        // Sizes run 1 + i % packet: with 64-byte packets, i = 63 sends 64 bytes and i = 64 wraps
        // to 1 byte; with 512 they run 1 to 100. Each transfer must come back as its own payload,
        // in send order.
        for (uint8_t i = 0; i < 100; ++i) fHost->PipeTransfer(BULK_IN, std::vector<uint8_t>(1 + i % packet, i));
        ASSERT_TRUE(RunUntil([&] { return fPayloads.size() == 100; }));
        for (uint8_t i = 0; i < 100; ++i) EXPECT_EQ(fPayloads[i], std::vector<uint8_t>(1 + i % packet, i));
    }
}

TEST_F(WinUsbTest, QueuedHandOverKeepsTheOrderAndZeroBytesDeliverNothing) {
    OpenWinUsbDevice();
    StartReader(INTERRUPT_IN, false);
    // The leading empty transfer delivers nothing, so payload k holds the value k for k from 1 to
    // 40.
    fHost->PipeTransfer(INTERRUPT_IN, {});
    for (uint8_t i = 1; i <= 40; ++i) fHost->PipeTransfer(INTERRUPT_IN, std::vector<uint8_t>(3, i));
    ASSERT_TRUE(RunUntil([&] { return fPayloads.size() == 40; }));
    for (uint8_t i = 1; i <= 40; ++i) EXPECT_EQ(fPayloads[i - 1u][0], i);
    // After 41 completions the reader is back to 16 reads pending, so each completed read was
    // issued again.
    EXPECT_TRUE(fHost->WaitForPendingReads(INTERRUPT_IN, 16, SAFETY_MS));
}

// One row per injected read error: Ends says whether the reader stops with that error as its
// LastError or goes on to deliver the next transfer.
struct TReadErrorCase {
    uint32_t Error;
    bool Ends;
    const char* DebugLine;  ///< the line expected on the debug output, or empty for none
};

class PipeReadErrorTest : public WinUsbTest, public ::testing::WithParamInterface<TReadErrorCase> {};

TEST_P(PipeReadErrorTest, FollowsTheErrorTable) {
    // lines is touched only under linesMutex, both in the capture callback and in the final check.
    std::mutex linesMutex;
    std::vector<std::string> lines;
    TDebugCapture capture([&](std::string_view line) {
        std::lock_guard lock(linesMutex);
        lines.emplace_back(line);
    });
    OpenWinUsbDevice();
    StartReader();
    // The error takes the next read; the one-byte transfer after it is what a reader that goes on
    // must deliver.
    fHost->PipeError(BULK_IN, GetParam().Error);
    fHost->PipeTransfer(BULK_IN, std::vector<uint8_t>{7});
    if (GetParam().Ends) {
        fReader->Wait();  // serves the reader's hand-overs until it has ended
        ASSERT_TRUE(fReader->Finished());
        EXPECT_EQ(fReader->LastError(), GetParam().Error);
        EXPECT_TRUE(fPayloads.empty());
    } else {
        ASSERT_TRUE(RunUntil([&] { return fPayloads.size() == 1; }));
        EXPECT_FALSE(fReader->Finished());
    }
    // The reader is destroyed before lines is read, so the check covers everything it wrote while
    // it ran.
    fReader.reset();
    std::lock_guard lock(linesMutex);
    if (*GetParam().DebugLine)
        EXPECT_EQ(lines, std::vector<std::string>{GetParam().DebugLine});
    else
        EXPECT_TRUE(lines.empty());
    if (GetParam().Error == ERROR_GEN_FAILURE) {
        EXPECT_EQ(fHost->PipeResets(BULK_IN), 2u);  // at the start, then once for the error
    }
}

// Five errors end the reader; ERROR_GEN_FAILURE and ERROR_DEVICE_NOT_CONNECTED do not, and only
// the latter writes a debug line. Each case is named by its error number.
INSTANTIATE_TEST_SUITE_P(Table, PipeReadErrorTest,
                         ::testing::Values(TReadErrorCase{ERROR_FILE_NOT_FOUND, true, ""},
                                           TReadErrorCase{ERROR_INVALID_HANDLE, true, ""},
                                           TReadErrorCase{ERROR_BAD_COMMAND, true, ""},
                                           TReadErrorCase{ERROR_OPERATION_ABORTED, true, ""},
                                           TReadErrorCase{ERROR_DEVICE_REMOVED, true, ""},
                                           TReadErrorCase{ERROR_GEN_FAILURE, false, ""},
                                           TReadErrorCase{ERROR_DEVICE_NOT_CONNECTED, false, "Error 1167"}),
                         [](const auto& info) { return std::to_string(info.param.Error); });

TEST_F(WinUsbTest, AnUnlistedErrorAtEveryReadEndsTheReaderAfterABoundedRun) {
    std::atomic<int> lines{0};
    TDebugCapture capture([&](std::string_view) { ++lines; });
    OpenWinUsbDevice();
    StartReader();
    // Every read fails with an error that, by the table, does not end the reader by itself; the
    // run must still stop after a bounded count of repeats.
    for (int i = 0; i < 100; ++i) fHost->PipeError(BULK_IN, ERROR_DEVICE_NOT_CONNECTED);
    fReader->Wait();  // serves the reader's hand-overs until it has ended
        ASSERT_TRUE(fReader->Finished());
    // The expected count is MAX_REPEATED_READ_ERRORS + 1, so with a limit of 10 it would be 11
    // lines, not 100.
    EXPECT_EQ(lines.load(), static_cast<int>(TWinUsbBulkPipeReader::MAX_REPEATED_READ_ERRORS) + 1);
}

TEST_F(WinUsbTest, StopWithSixteenReadsInFlightEndsPromptlyAndDeliversNothingMore) {
    OpenWinUsbDevice();
    StartReader();
    EXPECT_EQ(fHost->PendingReads(BULK_IN), 16u);
    // Stop returns with the reader finished while all 16 reads were pending, and those reads are
    // cancelled on the device.
    fReader->Stop();
    EXPECT_TRUE(fReader->Finished());
    EXPECT_TRUE(fHost->WaitForPendingReads(BULK_IN, 0, SAFETY_MS));  // the cancels reached the device
    // A transfer sent after Stop must stay queued at the host; ProcessPending runs whatever is
    // left on the loop, so a late delivery would show up in fPayloads.
    fHost->PipeTransfer(BULK_IN, std::vector<uint8_t>{1});
    TMessageLoop::Current().ProcessPending();
    EXPECT_TRUE(fPayloads.empty());
    EXPECT_EQ(fHost->Queued(BULK_IN), 1u);  // the device kept it: no read took it
}

TEST_F(WinUsbTest, RemovalEndsTheReader) {
    OpenWinUsbDevice();
    StartReader();
    fHost->Remove();
    fReader->Wait();  // serves the reader's hand-overs until it has ended
        ASSERT_TRUE(fReader->Finished());
    EXPECT_EQ(fReader->LastError(), ERROR_DEVICE_REMOVED);
}

// Two loop readers share the device's connection: the loop receives for it once, so each reader's data
// is often received by the other one's pass and must still wake its own reader.
TEST_F(WinUsbTest, TwoLoopReadersOnOneConnectionEachGetTheirPipeInOrder) {
    OpenWinUsbDevice();
    std::vector<std::vector<uint8_t>> bulk, interrupt;
    // readers is declared after bulk and interrupt, so it is destroyed first and no callback
    // writes into a vector that is gone.
    std::vector<std::unique_ptr<TWinUsbLoopPipeReader>> readers;
    for (uint8_t index : {0, 1}) {
        WINUSB_PIPE_INFORMATION info{};
        ASSERT_TRUE(fTransport->QueryPipe(0, index, &info));
        auto& into = index == 0 ? bulk : interrupt;
        readers.push_back(std::make_unique<TWinUsbLoopPipeReader>(
            *fTransport, &info,
            [&into](TObject*, std::span<const uint8_t> data) { into.emplace_back(data.begin(), data.end()); }));
        ASSERT_TRUE(readers.back()->Start());
    }
    ASSERT_TRUE(fHost->WaitForPendingReads(BULK_IN, TWinUsbLoopPipeReader::NUMBER_OF_REQUESTS, SAFETY_MS));
    ASSERT_TRUE(fHost->WaitForPendingReads(INTERRUPT_IN, TWinUsbLoopPipeReader::NUMBER_OF_REQUESTS, SAFETY_MS));
    constexpr uint8_t kEach = 60;
    for (uint8_t i = 0; i < kEach; ++i) {
        // Each round feeds both pipes in alternating order: for i = 3 the interrupt pipe gets
        // {3,3} and then bulk gets {3,3,3}; for i = 4 bulk gets {4,4} and then interrupt gets
        // {4,4,4}.
        fHost->PipeTransfer(i % 3 == 0 ? INTERRUPT_IN : BULK_IN, std::vector<uint8_t>(2, i));
        fHost->PipeTransfer(i % 3 == 0 ? BULK_IN : INTERRUPT_IN, std::vector<uint8_t>(3, i));
    }
    ASSERT_TRUE(RunUntil([&] { return bulk.size() == kEach && interrupt.size() == kEach; }));
    for (uint8_t i = 0; i < kEach; ++i) {
        EXPECT_EQ(bulk[i], std::vector<uint8_t>(i % 3 == 0 ? 3 : 2, i));
        EXPECT_EQ(interrupt[i], std::vector<uint8_t>(i % 3 == 0 ? 2 : 3, i));
    }
    for (auto& reader : readers) reader->Stop();
    EXPECT_TRUE(fHost->WaitForPendingReads(BULK_IN, 0, SAFETY_MS));
    EXPECT_TRUE(fHost->WaitForPendingReads(INTERRUPT_IN, 0, SAFETY_MS));
}

}  // namespace
}  // namespace qv::test
