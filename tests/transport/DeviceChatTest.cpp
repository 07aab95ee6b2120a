// SPDX-License-Identifier: Apache-2.0
// Device chats through real sockets: the device file (host end) against the device host (device end),
// and each of them against a raw peer that sends what a hostile or broken partner might.

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "TransportFixture.h"
#include "qvsensor/transport/DeviceFile.h"
#include "qvsensor/core/Errors.h"

namespace qv::test {
namespace {

// Fixture for chats with a device host started through the base fixture. It keeps the one handle a
// test opened so TearDown can close it before the base fixture tears down its own state, even when
// an assertion ends the test early.
class DeviceChatTest : public TransportTest {
protected:
    void TearDown() override {
        if (fHandle != INVALID_DEVICE_HANDLE) CloseDevice(fHandle);
        TransportTest::TearDown();
    }
    // The handle is stored in fHandle so TearDown closes it; it is also answered so the caller can
    // check it with ASSERT_NE.
    TDeviceHandle OpenHost() {
        fHandle = OpenDevice(fHost->Path());
        return fHandle;
    }
    /// Issues a read and answers the error of the issue (ERROR_IO_PENDING when it went out).
    uint32_t Issue(TOverlapped& o, uint8_t* buffer, uint32_t size, uint8_t pipe = DRIVER_STREAM_PIPE) {
        // A read issued on an overlapped handle never finishes inside ReadDevice, so a false
        // result is expected in every case. The last error tells whether it went out
        // (ERROR_IO_PENDING) or failed at once, as ERROR_DEVICE_REMOVED does after a removal.
        EXPECT_FALSE(ReadDevice(fHandle, pipe, buffer, size, o));
        return GetLastDeviceError();
    }
    /// Waits for a read; answers its error (0 on success) and its byte count.
    std::pair<uint32_t, uint32_t> Finish(TOverlapped& o) {
        uint32_t transferred = 0;
        // With the last argument true the call blocks until the read ends. The error is fetched at
        // once, before any other call can overwrite it. The byte count is answered even on
        // failure.
        const bool ok = GetOverlappedResult(fHandle, o, transferred, true);
        return {ok ? 0u : GetLastDeviceError(), transferred};
    }

    // INVALID_DEVICE_HANDLE means nothing is open. A test that closes the handle itself must set
    // this back, or TearDown would close it a second time.
    TDeviceHandle fHandle = INVALID_DEVICE_HANDLE;
};

TEST_F(DeviceChatTest, OpenAnnouncesTheBindingAndRefusesWhatIsNotADevice) {
    StartHost(TDeviceBinding::WinUsb);
    ASSERT_TRUE(fHost->Start());
    // Only the permission bits are compared, so the socket must be readable and writable by its
    // owner alone.
    EXPECT_EQ(std::filesystem::status(fHost->Path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_NE(OpenHost(), INVALID_DEVICE_HANDLE);
    // This starts as Driver, the opposite of what is expected, so the check proves that
    // GetDeviceBinding wrote WinUsb.
    TDeviceBinding binding = TDeviceBinding::Driver;
    ASSERT_TRUE(GetDeviceBinding(fHandle, binding));
    EXPECT_EQ(binding, TDeviceBinding::WinUsb);

    EXPECT_EQ(OpenDevice(fDir + "/absent"), INVALID_DEVICE_HANDLE);
    EXPECT_EQ(GetLastDeviceError(), ERROR_FILE_NOT_FOUND);
    ::chmod(fDir.c_str(), 0777);  // a directory others can write may hold anyone's socket
    // The same socket opened fine above, and only its folder's mode changed. ERROR_ACCESS_DENIED
    // comes back rather than the ERROR_BUSY a second opener otherwise gets, so the folder check
    // comes before any connection.
    EXPECT_EQ(OpenDevice(fHost->Path()), INVALID_DEVICE_HANDLE);
    EXPECT_EQ(GetLastDeviceError(), ERROR_ACCESS_DENIED);
    ::chmod(fDir.c_str(), 0700);
    // The value 12345 was never answered by OpenDevice in this test, so closing it must fail
    // without touching the open handle.
    EXPECT_FALSE(CloseDevice(12345));
    EXPECT_EQ(GetLastDeviceError(), ERROR_INVALID_HANDLE);
}

TEST_F(DeviceChatTest, IoControlAnswersRefusalsShortAnswersAndTimeouts) {
    StartHost();
    // The counter is atomic because the handler bumps it while the test thread reads it at the
    // bounds check further down.
    std::atomic<int> calls{0};
    fHost->OnIoControl([&](const TIoControlRequest& r) {
        ++calls;
        switch (r.Code) {
            // These bytes arrive little-endian: out[0] = 0x17 and out[1] << 8 = 0x200, which OR to
            // the 0x217 checked below.
            case 1: return TDeviceAnswer::Ok({0x17, 0x02});
            case 2: return TDeviceAnswer::Ok({1, 2, 3});  // short of the 4 asked
            case 3: return TDeviceAnswer::Ok(std::vector<uint8_t>(100, 7));  // more than asked: cut
            case 4: return TDeviceAnswer::Stall();
            case 5: return TDeviceAnswer::Ok(r.Input);
            default: return TDeviceAnswer::Refuse(ERROR_BAD_COMMAND);
        }
    });
    ASSERT_TRUE(fHost->Start());
    ASSERT_NE(OpenHost(), INVALID_DEVICE_HANDLE);

    uint8_t out[4]{};
    // Set to 99 so that each check proves DeviceIoControl wrote the true count.
    uint32_t returned = 99;
    ASSERT_TRUE(DeviceIoControl(fHandle, 1, nullptr, 0, out, 2, &returned, SAFETY_MS));
    EXPECT_EQ(returned, 2u);
    EXPECT_EQ(out[0] | out[1] << 8, 0x217);
    ASSERT_TRUE(DeviceIoControl(fHandle, 2, nullptr, 0, out, 4, &returned, SAFETY_MS));
    EXPECT_EQ(returned, 3u);
    // The handler answers 100 bytes, but only the 4 asked for land in out, and returned says 4.
    ASSERT_TRUE(DeviceIoControl(fHandle, 3, nullptr, 0, out, 4, &returned, SAFETY_MS));
    EXPECT_EQ(returned, 4u);
    // Case 5 echoes its input. Of these 10 bytes only the first 4 fit the output, so returned is 4
    // and out[0] is 0x80.
    const uint8_t header[10] = {0x80, 0, 1, 0, 2, 0, 2, 0, 0xAA, 0xBB};
    ASSERT_TRUE(DeviceIoControl(fHandle, 5, header, sizeof header, out, 4, &returned, SAFETY_MS));
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(out[0], 0x80);
    // Code 9 reaches the handler's default branch. The refusal's code comes back as the last error
    // of a false result.
    EXPECT_FALSE(DeviceIoControl(fHandle, 9, nullptr, 0, nullptr, 0, &returned, SAFETY_MS));
    EXPECT_EQ(GetLastDeviceError(), ERROR_BAD_COMMAND);

    // A stalled request gives up after its time-out and is cancelled at the device.
    uint8_t late[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // Only 20 ms are allowed, because the handler never answers code 4. The 0xEE fill proves that
    // nothing is written into the buffer after the time-out.
    EXPECT_FALSE(DeviceIoControl(fHandle, 4, nullptr, 0, late, 4, &returned, 20));
    EXPECT_EQ(GetLastDeviceError(), ERROR_SEM_TIMEOUT);
    EXPECT_EQ(late[0], 0xEE);
    // The connection is still in order afterwards: the cancel's answer was matched and dropped.
    ASSERT_TRUE(DeviceIoControl(fHandle, 1, nullptr, 0, out, 2, &returned, SAFETY_MS));
    // After the cancel, the host holds no stalled request.
    EXPECT_EQ(fHost->StalledRequests(), 0u);

    // Bounds are checked before anything is sent.
    std::vector<uint8_t> huge(MAX_IOCTL_INPUT + 1);
    // The count is taken just before the oversized call. It must not change, so the call failing
    // with ERROR_INVALID_PARAMETER never reached the handler.
    const int before = calls;
    EXPECT_FALSE(DeviceIoControl(fHandle, 5, huge.data(), static_cast<uint32_t>(huge.size()), nullptr, 0, nullptr, 100));
    EXPECT_EQ(GetLastDeviceError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(calls, before);
}

// The driver stream has no message edges. Bytes queued in the device are cut to each read's size,
// and a read waits until bytes or a marker arrive.
TEST_F(DeviceChatTest, TheDriverStreamSplitsAnywhereAndMovesOnlyAgainstReads) {
    StartHost();
    ASSERT_TRUE(fHost->Start());
    ASSERT_NE(OpenHost(), INVALID_DEVICE_HANDLE);
    std::vector<uint8_t> bytes(25);
    // Bytes 0 to 24, so any loss or reordering shows in the final compare.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    fHost->Stream(bytes);  // nothing is read yet: it waits in the device
    EXPECT_EQ(fHost->Queued(DRIVER_STREAM_PIPE), 25u);

    std::vector<uint8_t> got;
    uint8_t buffer[10];
    TOverlapped o;
    // Reading 25 queued bytes through a 10-byte buffer gives 10, 10 and then the remaining 5.
    for (uint32_t expected : {10u, 10u, 5u}) {
        ASSERT_EQ(Issue(o, buffer, sizeof buffer), ERROR_IO_PENDING);
        const auto [error, n] = Finish(o);
        ASSERT_EQ(error, 0u);
        ASSERT_EQ(n, expected);
        got.insert(got.end(), buffer, buffer + n);
    }
    EXPECT_EQ(got, bytes);

    // A read issued first is served when the bytes come; a marker gives a 0-byte completion, an error.
    ASSERT_EQ(Issue(o, buffer, sizeof buffer), ERROR_IO_PENDING);
    // Waiting until the host sees the read makes the non-blocking check below report
    // ERROR_IO_INCOMPLETE, rather than racing the read's arrival.
    ASSERT_TRUE(fHost->WaitForPendingReads(DRIVER_STREAM_PIPE, 1, SAFETY_MS));
    uint32_t n = 0;
    EXPECT_FALSE(GetOverlappedResult(fHandle, o, n, false));
    EXPECT_EQ(GetLastDeviceError(), ERROR_IO_INCOMPLETE);
    // A zero marker ends the pending read with success and 0 bytes. The error marker that follows
    // waits in the device and fails the next read issued.
    fHost->StreamError(0);
    fHost->StreamError(ERROR_GEN_FAILURE);
    EXPECT_EQ(Finish(o), std::make_pair(0u, 0u));
    ASSERT_EQ(Issue(o, buffer, sizeof buffer), ERROR_IO_PENDING);
    EXPECT_EQ(Finish(o).first, ERROR_GEN_FAILURE);
}

TEST_F(DeviceChatTest, CancelEndsAReadAtOnceAndTheDeviceForgetsIt) {
    StartHost();
    ASSERT_TRUE(fHost->Start());
    ASSERT_NE(OpenHost(), INVALID_DEVICE_HANDLE);
    uint8_t buffer[8];
    TOverlapped a, b;
    // Two reads go into the two halves of one buffer; both must be pending at the device before
    // the cancel.
    ASSERT_EQ(Issue(a, buffer, 4), ERROR_IO_PENDING);
    ASSERT_EQ(Issue(b, buffer + 4, 4), ERROR_IO_PENDING);
    ASSERT_TRUE(fHost->WaitForPendingReads(DRIVER_STREAM_PIPE, 2, SAFETY_MS));
    // From another thread, as a stopping owner does.
    std::thread([&] { EXPECT_TRUE(CancelDeviceIo(fHandle)); }).join();
    EXPECT_EQ(Finish(a).first, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(Finish(b).first, ERROR_OPERATION_ABORTED);
    // Waiting for zero pending reads at the host shows that the cancel reached the device, not
    // only the local side.
    ASSERT_TRUE(fHost->WaitForPendingReads(DRIVER_STREAM_PIPE, 0, SAFETY_MS));
    EXPECT_EQ(fHost->PendingReads(DRIVER_STREAM_PIPE), 0u);
    // Data sent now waits for the next read instead of landing in the cancelled buffers.
    const uint8_t data[3] = {1, 2, 3};
    // With nothing pending, the 3 bytes stay queued and the next read of 8 gets exactly those 3.
    fHost->Stream(data);
    ASSERT_EQ(Issue(a, buffer, 8), ERROR_IO_PENDING);
    EXPECT_EQ(Finish(a), std::make_pair(0u, 3u));
}

TEST_F(DeviceChatTest, RemovalEndsPendingReadsAndLaterRequestsWithDeviceRemoved) {
    StartHost();
    // Every I/O control stalls, so the thread's request stays open until the removal ends it.
    fHost->OnIoControl([](const TIoControlRequest&) { return TDeviceAnswer::Stall(); });
    ASSERT_TRUE(fHost->Start());
    ASSERT_NE(OpenHost(), INVALID_DEVICE_HANDLE);
    uint8_t buffer[16];
    TOverlapped o;
    ASSERT_EQ(Issue(o, buffer, sizeof buffer), ERROR_IO_PENDING);
    ASSERT_TRUE(fHost->WaitForPendingReads(DRIVER_STREAM_PIPE, 1, SAFETY_MS));
    // This thread blocks in a request that only the removal can end. The loop below waits until
    // the host holds it before removing.
    std::thread stalled([&] {
        EXPECT_FALSE(DeviceIoControl(fHandle, 1, nullptr, 0, nullptr, 0, nullptr, SAFETY_MS));
        EXPECT_EQ(GetLastDeviceError(), ERROR_DEVICE_REMOVED);
    });
    while (fHost->StalledRequests() == 0) std::this_thread::yield();
    // Removal must end both the pending read and the stalled request with ERROR_DEVICE_REMOVED,
    // and delete the socket file.
    fHost->Remove();
    stalled.join();
    EXPECT_EQ(Finish(o).first, ERROR_DEVICE_REMOVED);
    EXPECT_FALSE(std::filesystem::exists(fHost->Path()));
    // After removal a read fails while being issued, so Issue answers ERROR_DEVICE_REMOVED instead
    // of ERROR_IO_PENDING.
    EXPECT_EQ(Issue(o, buffer, sizeof buffer), ERROR_DEVICE_REMOVED);
    EXPECT_FALSE(DeviceIoControl(fHandle, 1, nullptr, 0, nullptr, 0, nullptr, SAFETY_MS));
    EXPECT_EQ(GetLastDeviceError(), ERROR_DEVICE_REMOVED);
    // The socket file is gone, so a new open fails as for any absent path.
    EXPECT_EQ(OpenDevice(fHost->Path()), INVALID_DEVICE_HANDLE);
    EXPECT_EQ(GetLastDeviceError(), ERROR_FILE_NOT_FOUND);
}

// Each request is answered only by the binding that has it; the other one refuses it, even when a
// handler is set, and the connection stays usable.
TEST_F(DeviceChatTest, ARequestOfTheOtherBindingIsRefusedWithBadCommand) {
    // One request kind, the binding that lacks it, and a sender that answers the request's result.
    struct TCase {
        const char* name;
        TDeviceBinding binding;  // the binding that does not have the request
        std::function<bool(TDeviceHandle)> send;
    };
    const TSetupPacket setup{0xC0, 0x82, 0, 0, 4};
    const uint32_t one = 1;
    const std::vector<TCase> cases = {
        {"I/O control", TDeviceBinding::WinUsb,
         [](TDeviceHandle h) { return DeviceIoControl(h, 1, nullptr, 0, nullptr, 0, nullptr, SAFETY_MS); }},
        {"control transfer", TDeviceBinding::Driver,
         [&](TDeviceHandle h) {
             uint8_t data[4];
             return DeviceControlTransfer(h, setup, data, nullptr, SAFETY_MS);
         }},
        {"interface query", TDeviceBinding::Driver,
         [](TDeviceHandle h) {
             uint8_t descriptor[INTERFACE_DESCRIPTOR_SIZE];
             return DeviceQueryInterface(h, 0, descriptor, SAFETY_MS);
         }},
        {"pipe query", TDeviceBinding::Driver,
         [](TDeviceHandle h) {
             TPipeInfo info;
             return DeviceQueryPipe(h, 0, 0, info, SAFETY_MS);
         }},
        {"set pipe policy", TDeviceBinding::Driver,
         [&](TDeviceHandle h) { return DeviceSetPipePolicy(h, 0x81, 3, &one, sizeof one, SAFETY_MS); }},
        {"get pipe policy", TDeviceBinding::Driver,
         [](TDeviceHandle h) {
             uint8_t value[4];
             uint32_t length = sizeof value;
             return DeviceGetPipePolicy(h, 0x81, 3, value, length, SAFETY_MS);
         }},
        {"pipe reset", TDeviceBinding::Driver, [](TDeviceHandle h) { return DeviceResetPipe(h, 0x81, SAFETY_MS); }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round starts a fresh host with pipe 0x81, so a pipe request names a pipe that
        // exists. The refusal then comes from the binding and not from an unknown pipe.
        StartHost(c.binding, {{2, 0x81, 64, 0}});
        // Both handlers would succeed, so a refusal cannot come from them.
        fHost->OnIoControl([](const TIoControlRequest&) { return TDeviceAnswer::Ok(); });
        fHost->OnControlTransfer([](const TControlRequest&) { return TDeviceAnswer::Ok({1, 2, 3, 4}); });
        ASSERT_TRUE(fHost->Start());
        ASSERT_NE(OpenHost(), INVALID_DEVICE_HANDLE);
        EXPECT_FALSE(c.send(fHandle));
        EXPECT_EQ(GetLastDeviceError(), ERROR_BAD_COMMAND);
        // A refusal is an ordinary answer, so the host counts no protocol error.
        EXPECT_EQ(fHost->ProtocolErrors(), 0u);
        EXPECT_EQ(fHost->PipePolicy(0x81, 3).size(), 0u);  // a refused request changes nothing
        EXPECT_EQ(fHost->PipeResets(0x81), 0u);
        // The handle and the host are dropped at the end of each round so the next StartHost
        // begins clean and TearDown finds nothing to close twice.
        CloseDevice(fHandle);
        fHandle = INVALID_DEVICE_HANDLE;
        fHost.reset();
    }
}

TEST_F(DeviceChatTest, WinUsbRequestsAndWholePayloadsPerPipe) {
    // Two pipes: 0x81 with 64-byte packets, and 0x82 with 16-byte packets at index 1.
    StartHost(TDeviceBinding::WinUsb, {{2, 0x81, 64, 0}, {3, 0x82, 16, 1}});
    fHost->OnControlTransfer([](const TControlRequest& r) {
        // Device-to-host transfers get 4 bytes starting 0x21. Host-to-device transfers succeed
        // only with a 2-byte data stage.
        if (r.Setup.DeviceToHost()) return TDeviceAnswer::Ok({0x21, 0, 0, 0});
        return r.Data.size() == 2 ? TDeviceAnswer::Ok() : TDeviceAnswer::Refuse(ERROR_GEN_FAILURE);
    });
    ASSERT_TRUE(fHost->Start());
    ASSERT_NE(OpenHost(), INVALID_DEVICE_HANDLE);

    uint8_t descriptor[INTERFACE_DESCRIPTOR_SIZE]{};
    ASSERT_TRUE(DeviceQueryInterface(fHandle, 0, descriptor, SAFETY_MS));
    // By the USB interface descriptor layout, byte 4 is the endpoint count: the two pipes given to
    // StartHost.
    EXPECT_EQ(descriptor[4], 2);
    EXPECT_FALSE(DeviceQueryInterface(fHandle, 1, descriptor, SAFETY_MS));
    TPipeInfo info;
    ASSERT_TRUE(DeviceQueryPipe(fHandle, 0, 1, info, SAFETY_MS));
    EXPECT_EQ(info.PipeId, 0x82);
    EXPECT_EQ(info.MaximumPacketSize, 16);
    // Index 2 is past the two pipes; running off the end answers ERROR_NO_MORE_ITEMS.
    EXPECT_FALSE(DeviceQueryPipe(fHandle, 0, 2, info, SAFETY_MS));
    EXPECT_EQ(GetLastDeviceError(), ERROR_NO_MORE_ITEMS);

    const uint32_t one = 1;
    // The host keeps the policy as the raw bytes sent: the four bytes of one as they lie in
    // memory.
    ASSERT_TRUE(DeviceSetPipePolicy(fHandle, 0x81, 7, &one, 4, SAFETY_MS));
    EXPECT_EQ(fHost->PipePolicy(0x81, 7), std::vector<uint8_t>({1, 0, 0, 0}));
    uint32_t value = 0, length = 4;
    // length goes in as the space in value and can come back shorter.
    ASSERT_TRUE(DeviceGetPipePolicy(fHandle, 0x81, 7, &value, length, SAFETY_MS));
    EXPECT_EQ(value, 1u);
    ASSERT_TRUE(DeviceResetPipe(fHandle, 0x81, SAFETY_MS));
    EXPECT_EQ(fHost->PipeResets(0x81), 1u);

    uint8_t in[4]{};
    uint32_t transferred = 0;
    ASSERT_TRUE(DeviceControlTransfer(fHandle, {0xC0, 0x45, 0, 0, 4}, in, &transferred, SAFETY_MS));
    EXPECT_EQ(transferred, 4u);
    EXPECT_EQ(in[0], 0x21);
    uint8_t outData[2] = {5, 6};
    // Two data bytes match the handler's rule for host-to-device transfers, so this succeeds with
    // 2 transferred.
    ASSERT_TRUE(DeviceControlTransfer(fHandle, {0x40, 0x82, 0, 0, 2}, outData, &transferred, SAFETY_MS));
    EXPECT_EQ(transferred, 2u);

    // Each transfer is one payload; one longer than the read fails that read; reads of an unknown pipe fail.
    uint8_t buffer[64];
    TOverlapped o;
    // Three payloads queue in order: 10 bytes, 70 bytes (more than a 64-byte read holds) and an
    // empty one.
    fHost->PipeTransfer(0x81, std::vector<uint8_t>(10, 1));
    fHost->PipeTransfer(0x81, std::vector<uint8_t>(70, 2));
    fHost->PipeTransfer(0x81, {});
    ASSERT_EQ(Issue(o, buffer, 64, 0x81), ERROR_IO_PENDING);
    // A WinUsb read gets one payload whole: 10 bytes, even though 64 were asked for.
    EXPECT_EQ(Finish(o), std::make_pair(0u, 10u));
    ASSERT_EQ(Issue(o, buffer, 64, 0x81), ERROR_IO_PENDING);
    // The 70-byte payload does not fit, so the read fails with ERROR_GEN_FAILURE.
    EXPECT_EQ(Finish(o).first, ERROR_GEN_FAILURE);
    ASSERT_EQ(Issue(o, buffer, 64, 0x81), ERROR_IO_PENDING);
    // The empty payload completes a read with success and 0 bytes.
    EXPECT_EQ(Finish(o), std::make_pair(0u, 0u));
    // Pipe 0x01 was never configured. The read still goes out and fails only at completion.
    ASSERT_EQ(Issue(o, buffer, 64, 0x01), ERROR_IO_PENDING);
    EXPECT_EQ(Finish(o).first, ERROR_INVALID_PARAMETER);

    // Aborting one pipe leaves the other's reads alone.
    TOverlapped event;
    uint8_t eventBuffer[16];
    ASSERT_EQ(Issue(o, buffer, 64, 0x81), ERROR_IO_PENDING);
    ASSERT_EQ(Issue(event, eventBuffer, 16, 0x82), ERROR_IO_PENDING);
    // Only reads of pipe 0x81 are aborted. The read on 0x82 stays pending and is served by the
    // 1-byte transfer below.
    ASSERT_TRUE(CancelPipeReads(fHandle, 0x81));
    EXPECT_EQ(Finish(o).first, ERROR_OPERATION_ABORTED);
    fHost->PipeTransfer(0x82, std::vector<uint8_t>{9});
    EXPECT_EQ(Finish(event), std::make_pair(0u, 1u));
}

// ---- a hostile device ---------------------------------------------------------------------------

/// A device that answers the hello properly and then sends the bytes a case gives in answer to the
/// first request it receives.
struct THostileDeviceCase {
    // Also the test's name suffix, through the name generator of the instantiation below.
    const char* Name;
    // Gets the frame id of the host's read, so a case can answer that read or deliberately miss
    // it.
    std::function<std::vector<uint8_t>(uint32_t readId)> Answer;
};

class HostileDeviceTest : public TransportTest, public ::testing::WithParamInterface<THostileDeviceCase> {};

// A raw device gives a well-formed hello answer and then the case's bytes. Every case must end the
// read with ERROR_DEVICE_REMOVED, write no byte past the read's 8, and report the device lost
// exactly once.
TEST_P(HostileDeviceTest, FailsTheDeviceNeverOverflows) {
    const std::string path = fDir + "/hostile";
    // A bare listening socket stands in for the device, so the test itself decides every byte
    // sent.
    const int listener = ListenAt(path);
    ASSERT_GE(listener, 0);
    std::thread device([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        TFrameHeader header;
        std::vector<uint8_t> body;
        ASSERT_TRUE(ReadMessage(fd, header, body));
        std::vector<uint8_t> hello;
        // The empty braces give a default hello answer, which the open must accept.
        EncodeHelloAnswer(hello, {});
        WriteBytes(fd, hello);
        ASSERT_TRUE(ReadMessage(fd, header, body));  // the read
        WriteBytes(fd, GetParam().Answer(header.Id));
        ::shutdown(fd, SHUT_WR);  // a truncated message ends with the device going away
        // The thread waits until the host closes its end before closing its own.
        PeerClosed(fd);           // the host drops us
        ::close(fd);
    });
    // Filled only by the loss handler; it is read only after the handler is removed.
    std::vector<std::string> lost;  // written under the registry's lock, read after the read ended
    const uint64_t cookie = AddDeviceLossHandler([&](const std::string& p) { lost.push_back(p); });
    const TDeviceHandle handle = OpenDevice(path);
    ASSERT_NE(handle, INVALID_DEVICE_HANDLE);
    // The connection is still healthy right after the open.
    EXPECT_FALSE(DeviceSocketDead(path));
    // The read asks for 8 bytes of a 32-byte guard filled with 0xCC; bytes 8 to 31 must come back
    // untouched.
    uint8_t guard[32];
    std::memset(guard, 0xCC, sizeof guard);
    TOverlapped o;
    EXPECT_FALSE(ReadDevice(handle, DRIVER_STREAM_PIPE, guard, 8, o));
    uint32_t n = 0;
    EXPECT_FALSE(GetOverlappedResult(handle, o, n, true));
    EXPECT_EQ(GetLastDeviceError(), ERROR_DEVICE_REMOVED);
    for (size_t i = 8; i < sizeof guard; ++i) ASSERT_EQ(guard[i], 0xCC);  // nothing past the buffer
    // A broken connection is the device's removal, although its socket still listens.
    RemoveDeviceLossHandler(cookie);
    EXPECT_EQ(lost, std::vector<std::string>{path});
    EXPECT_TRUE(DeviceSocketDead(path));
    EXPECT_EQ(DeviceConnectionError(handle), ERROR_DEVICE_REMOVED);
    // Closed before the join, so the device thread's wait for the host to hang up can end.
    CloseDevice(handle);
    device.join();
    ::close(listener);
}

// Three hello replies, each wrong in one way, must each fail the open with
// ERROR_DEVICE_NOT_CONNECTED.
TEST_F(TransportTest, AHelloAnswerThatIsNotOneFailsTheOpen) {
    const std::string path = fDir + "/liar";
    const int listener = ListenAt(path);
    ASSERT_GE(listener, 0);
    const auto answerOf = [](TDeviceBinding binding, uint16_t version) {
        std::vector<uint8_t> answer;
        EncodeHelloAnswer(answer, {DEVICE_PROTOCOL_MAGIC, version, binding});
        return answer;
    };
    std::vector<uint8_t> refusalWithoutReason;
    // A refusal whose reason is 0.
    EncodeHelloRefusal(refusalWithoutReason, {DEVICE_PROTOCOL_MAGIC, 0});
    // The answers are a version above the one offered, a binding value of 7 that is not one of the
    // known bindings, and the reason-less refusal.
    const std::vector<uint8_t> answers[] = {
        answerOf(TDeviceBinding::Driver, DEVICE_PROTOCOL_VERSION + 1),  // a version we never offered
        answerOf(static_cast<TDeviceBinding>(7), DEVICE_PROTOCOL_VERSION),
        refusalWithoutReason,
    };
    for (const std::vector<uint8_t>& bytes : answers) {
        // One accept per attempt. The thread holds bytes by reference, which stays valid because
        // the join comes before the next loop turn.
        std::thread device([&] {
            const int fd = ::accept(listener, nullptr, nullptr);
            TFrameHeader header;
            std::vector<uint8_t> body;
            ReadMessage(fd, header, body);
            WriteBytes(fd, bytes);
            PeerClosed(fd);
            ::close(fd);
        });
        EXPECT_EQ(OpenDevice(path), INVALID_DEVICE_HANDLE);
        EXPECT_EQ(GetLastDeviceError(), ERROR_DEVICE_NOT_CONNECTED);
        device.join();
    }
    ::close(listener);
}

// The device is held by one connection at a time. A later opener of the current version is told
// ERROR_BUSY, a first-version host just sees its connection close, and the holder is never
// disturbed.
TEST_F(DeviceChatTest, OneConnectionHoldsTheDeviceAndAnotherIsRefusedAsBusy) {
    StartHost();
    fHost->OnIoControl([](const TIoControlRequest&) { return TDeviceAnswer::Ok({1}); });
    ASSERT_TRUE(fHost->Start());
    ASSERT_NE(OpenHost(), INVALID_DEVICE_HANDLE);
    EXPECT_TRUE(fHost->Held());
    uint8_t buffer[16] = {};
    TOverlapped o;
    // The holder's read is pending at the device before the second opener tries, so any
    // disturbance would show.
    ASSERT_EQ(Issue(o, buffer, sizeof buffer), ERROR_IO_PENDING);
    ASSERT_TRUE(fHost->WaitForPendingReads(DRIVER_STREAM_PIPE, 1, SAFETY_MS));

    // A second opener is told why, and nothing of it reaches the device: the holder's read stays.
    EXPECT_EQ(OpenDevice(fHost->Path()), INVALID_DEVICE_HANDLE);
    EXPECT_EQ(GetLastDeviceError(), ERROR_BUSY);
    // The refusal is counted as a refusal and not as a protocol error.
    EXPECT_EQ(fHost->Refusals(), 1u);
    EXPECT_EQ(fHost->ProtocolErrors(), 0u);

    // A host of the first version is not told (it would not understand): its connection just ends.
    const int old = ConnectTo(fHost->Path());
    ASSERT_GE(old, 0);
    std::vector<uint8_t> hello;
    // A hello offering versions 1 to 1 only.
    EncodeHello(hello, {DEVICE_PROTOCOL_MAGIC, 1, 1});
    WriteBytes(old, hello);
    EXPECT_TRUE(PeerClosed(old));
    ::close(old);
    // One connection remains, the holder's, once the old host's connection is gone.
    EXPECT_TRUE(fHost->WaitForConnections(1, SAFETY_MS));
    EXPECT_EQ(fHost->PendingReads(DRIVER_STREAM_PIPE), 1u);
    const uint8_t bytes[] = {1, 2, 3};
    // The holder's read, pending all along, is served by these 3 bytes.
    fHost->Stream(bytes);
    EXPECT_EQ(Finish(o), std::make_pair(0u, 3u));
    EXPECT_EQ(DeviceConnectionError(fHandle), 0u);

    // Once the holder closes, the next opener holds it; a first-version host is served too.
    CloseDevice(fHandle);
    fHandle = INVALID_DEVICE_HANDLE;
    // Waiting for zero connections ensures the close has reached the host before the next opener
    // tries.
    ASSERT_TRUE(fHost->WaitForConnections(0, SAFETY_MS));
    EXPECT_FALSE(fHost->Held());
    const int first = ConnectTo(fHost->Path());
    ASSERT_GE(first, 0);
    WriteBytes(first, hello);
    TFrameHeader header;
    std::vector<uint8_t> body;
    // The first-version host now holds the device and gets a hello answer for version 1.
    ASSERT_TRUE(ReadMessage(first, header, body));
    THelloAnswerMsg answer;
    ASSERT_EQ(static_cast<TMessageType>(header.Type), TMessageType::HelloAnswer);
    ASSERT_EQ(DecodeHelloAnswer(body, answer), TProtocolError::None);
    EXPECT_EQ(answer.Version, 1);
    // While it holds the device, a current opener is still refused as busy.
    EXPECT_EQ(OpenDevice(fHost->Path()), INVALID_DEVICE_HANDLE);
    EXPECT_EQ(GetLastDeviceError(), ERROR_BUSY);
    ::close(first);
    ASSERT_TRUE(fHost->WaitForConnections(0, SAFETY_MS));
    // After the first-version host leaves, the device can be opened again; TearDown closes this
    // handle.
    ASSERT_NE(OpenHost(), INVALID_DEVICE_HANDLE);
}

// Encodes a completion frame whose status, count and data are set freely, so count and data can
// disagree.
std::vector<uint8_t> Completion(uint32_t id, uint32_t status, uint32_t count, std::vector<uint8_t> data) {
    std::vector<uint8_t> out;
    EncodeCompletion(out, id, {status, count, data});
    return out;
}

// Only a frame header is sent, with every field chosen freely, including reserved, and no body
// even when length is nonzero.
std::vector<uint8_t> RawHeader(uint16_t type, uint16_t reserved, uint32_t id, uint32_t length) {
    std::vector<uint8_t> out(FRAME_HEADER_SIZE);
    EncodeFrameHeader({type, reserved, id, length}, out.data());
    return out;
}

// Each case breaks the protocol in one way: too much data, a wrong or missing count, data with an
// error, an unknown id (id + 1000), a length beyond MAX_BODY_SIZE or equal to the largest 32-bit
// value, an unknown type, a request from the device, a reserved field set, or a completion cut to
// 15 bytes before the device closes.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileDeviceTest,
    ::testing::Values(
        THostileDeviceCase{"MoreDataThanAsked", [](uint32_t id) { return Completion(id, 0, 20, std::vector<uint8_t>(20, 1)); }},
        THostileDeviceCase{"CountDisagrees", [](uint32_t id) { return Completion(id, 0, 7, std::vector<uint8_t>(3, 1)); }},
        THostileDeviceCase{"CountWithoutData", [](uint32_t id) { return Completion(id, 0, 5, {}); }},
        THostileDeviceCase{"ErrorWithData", [](uint32_t id) { return Completion(id, 31, 2, {1, 2}); }},
        THostileDeviceCase{"AnswerToNoRequest", [](uint32_t id) { return Completion(id + 1000, 0, 1, {1}); }},
        THostileDeviceCase{"OversizedLength", [](uint32_t id) { return RawHeader(0x82, 0, id, MAX_BODY_SIZE + 1); }},
        THostileDeviceCase{"LengthWrapsAround", [](uint32_t id) { return RawHeader(0x82, 0, id, 0xFFFFFFFF); }},
        THostileDeviceCase{"UnknownType", [](uint32_t id) { return RawHeader(0x99, 0, id, 0); }},
        THostileDeviceCase{"ARequestFromTheDevice", [](uint32_t id) { return RawHeader(0x03, 0, id, 8); }},
        THostileDeviceCase{"ReservedSet", [](uint32_t id) { return RawHeader(0x82, 1, id, 8); }},
        THostileDeviceCase{"TruncatedThenGone", [](uint32_t id) { auto m = Completion(id, 0, 4, {1, 2, 3, 4}); m.resize(15); return m; }}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---- a hostile host ---------------------------------------------------------------------------

struct THostileHostCase {
    // Also the test's name suffix.
    const char* Name;
    std::vector<uint8_t> Bytes;  ///< sent after a proper hello
    // When set, Bytes goes out as the very first message, with no hello before it.
    bool SkipHello = false;
};

class HostileHostTest : public TransportTest, public ::testing::WithParamInterface<THostileHostCase> {};

// Each case of bad host bytes must make the device host close that connection and count exactly
// one protocol error. A proper host can then still open the device and get an I/O control
// answered.
TEST_P(HostileHostTest, DropsTheConnectionAndKeepsServing) {
    StartHost();
    fHost->OnIoControl([](const TIoControlRequest&) { return TDeviceAnswer::Ok({1}); });
    ASSERT_TRUE(fHost->Start());
    const int fd = ConnectTo(fHost->Path());
    ASSERT_GE(fd, 0);
    if (!GetParam().SkipHello) {
        std::vector<uint8_t> hello;
        EncodeHello(hello, {});
        WriteBytes(fd, hello);
        TFrameHeader header;
        std::vector<uint8_t> body;
        // The hello answer is read first, so the bad bytes arrive after the handshake has ended.
        ASSERT_TRUE(ReadMessage(fd, header, body));
    }
    WriteBytes(fd, GetParam().Bytes);
    EXPECT_TRUE(PeerClosed(fd));
    ::close(fd);
    EXPECT_EQ(fHost->ProtocolErrors(), 1u);
    // The device itself lives on for a well-behaved host.
    const TDeviceHandle handle = OpenDevice(fHost->Path());
    ASSERT_NE(handle, INVALID_DEVICE_HANDLE);
    uint8_t out = 0;
    EXPECT_TRUE(DeviceIoControl(handle, 1, nullptr, 0, &out, 1, nullptr, SAFETY_MS));
    CloseDevice(handle);
}

// A hello with the given magic and its lowest and highest offered versions.
std::vector<uint8_t> Hello(uint32_t magic, uint16_t min, uint16_t max) {
    std::vector<uint8_t> out;
    EncodeHello(out, {magic, min, max});
    return out;
}

// A driver-stream-style read request with frame id 5.
std::vector<uint8_t> ReadOf(uint8_t pipe, uint32_t size) {
    std::vector<uint8_t> out;
    EncodeRead(out, 5, {pipe, size});
    return out;
}

// Host-side violations: a request before the hello, a wrong magic, no shared version, a second
// hello, reads of 0 or of MAX_READ_SIZE + 1 bytes, a body one byte past 8 + MAX_IOCTL_INPUT, a
// completion sent by the host, and a control transfer whose data stage disagrees with its setup.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileHostTest,
    ::testing::Values(
        THostileHostCase{"RequestBeforeHello", ReadOf(0, 10), true},
        THostileHostCase{"WrongMagic", Hello(0x12345678, 1, 1), true},
        THostileHostCase{"NoCommonVersion", Hello(DEVICE_PROTOCOL_MAGIC, DEVICE_PROTOCOL_VERSION + 1, 9), true},
        THostileHostCase{"SecondHello", Hello(DEVICE_PROTOCOL_MAGIC, 1, 1)},
        THostileHostCase{"ReadOfZero", ReadOf(0, 0)},
        THostileHostCase{"ReadTooLarge", ReadOf(0, MAX_READ_SIZE + 1)},
        THostileHostCase{"OversizedIoControl", RawHeader(0x02, 0, 1, 8 + MAX_IOCTL_INPUT + 1)},
        THostileHostCase{"CompletionFromTheHost", RawHeader(0x82, 0, 1, 8)},
        THostileHostCase{"ControlDataStageDisagrees", [] {
            std::vector<uint8_t> out;
            const uint8_t data[3] = {1, 2, 3};
            // The setup's last field is 5 while only 3 data bytes follow.
            EncodeControlTransfer(out, 1, {{0x40, 1, 0, 0, 5}, data});
            return out;
        }()}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace qv::test
