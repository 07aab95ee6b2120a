// SPDX-License-Identifier: Apache-2.0
// TUsbDevice and its reader against a driver-bound device host, through real sockets and threads. The
// test thread is the main thread: it runs the message loop while it waits for deliveries.

#include "qvsensor/usb/UsbDevice.h"

#include <filesystem>

#include "TransportFixture.h"
#include "qvsensor/core/Errors.h"
#include "qvsensor/core/MessageLoop.h"

namespace qv::test {
namespace {

struct TLifeCounts {
    int Inits = 0;
    int Dones = 0;
    bool OpenAtDone = true;
};

class TRecordingDevice : public TUsbDevice {
public:
    TRecordingDevice(TCreateKey key, TComponent* owner, std::string path, TLifeCounts* counts = nullptr)
        : TUsbDevice(key, owner, std::move(path)), fCounts(counts) {}

    void DataReceived(TDataBlock buffer, int32_t size) override {
        ASSERT_GT(size, 0);
        Received.insert(Received.end(), buffer.get(), buffer.get() + size);
        ++Deliveries;
        if (OnData) OnData();
    }
    /// With ReadLent, reads the loop reader's buffer in place, after OnLent has run inside the delivery.
    void DataLent(std::span<const uint8_t> data) override {
        if (!ReadLent) return TUsbDevice::DataLent(data);
        EXPECT_FALSE(InDelivery) << "a delivery nested in another";
        InDelivery = true;
        if (OnLent) OnLent();
        Received.insert(Received.end(), data.begin(), data.end());
        ++Deliveries;
        InDelivery = false;
    }
    void InitFields() override {
        TUsbDevice::InitFields();
        if (fCounts) ++fCounts->Inits;
    }
    void DoneFields() override {
        if (fCounts) {
            ++fCounts->Dones;
            fCounts->OpenAtDone = Opened();
        }
        TUsbDevice::DoneFields();
    }

    std::vector<uint8_t> Received;
    int Deliveries = 0;
    std::function<void()> OnData;
    bool ReadLent = false;
    bool InDelivery = false;
    std::function<void()> OnLent;

private:
    TLifeCounts* fCounts;
};

class UsbDeviceTest : public TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        StartHost();
        BeforeStart();
        ASSERT_TRUE(fHost->Start());
        fDevice = TComponent::Make<TRecordingDevice>(fHost->Path());
        fDevice->ReadInLoop(false);  // the worker-thread reader; the loop reader's tests ask for it
    }
    void TearDown() override {
        fDevice.reset();
        TransportTest::TearDown();
    }
    virtual void BeforeStart() {}
    /// Runs the main loop until the device has received count bytes.
    bool RunUntilReceived(size_t count) {
        return TMessageLoop::Current().RunUntil([&] { return fDevice->Received.size() >= count; }, SAFETY_MS);
    }
    static std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 0) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
        return v;
    }

    TOwned<TRecordingDevice> fDevice;
};

TEST_F(UsbDeviceTest, ReadsTheStreamInOrderWithEveryReader) {
    const struct {
        bool InLoop, Synchronous;
    } readers[] = {{true, true}, {false, true}, {false, false}};
    for (const auto [inLoop, synchronous] : readers) {
        SCOPED_TRACE(testing::Message() << "loop " << inLoop << ", synchronous " << synchronous);
        fDevice->ReadInLoop(inLoop);
        fDevice->SynchronizeThread(synchronous);
        fDevice->Received.clear();
        ASSERT_TRUE(fDevice->Open());
        const auto data = Bytes(50000, static_cast<uint8_t>(synchronous + 2 * inLoop));
        for (size_t at = 0; at < data.size(); at += 3001)
            fHost->Stream(std::span(data).subspan(at, std::min<size_t>(3001, data.size() - at)));
        ASSERT_TRUE(RunUntilReceived(data.size()));
        EXPECT_EQ(fDevice->Received, data);
        fDevice->Close();
    }
}

TEST_F(UsbDeviceTest, OpenTwiceKeepsTheFirstHandleAndReader) {
    ASSERT_TRUE(fDevice->Open());
    const TDeviceHandle handle = fDevice->Handle();
    TUsbReadThread* reader = fDevice->ReadThread();
    ASSERT_NE(reader, nullptr);
    EXPECT_FALSE(fDevice->Open());
    EXPECT_EQ(fDevice->LastError(), 0u);
    EXPECT_EQ(fDevice->Handle(), handle);
    EXPECT_EQ(fDevice->ReadThread(), reader);
    EXPECT_TRUE(fHost->WaitForConnections(1, SAFETY_MS));
}

TEST_F(UsbDeviceTest, OpenCloseOpenStartsANewReader) {
    ASSERT_TRUE(fDevice->Open());
    ASSERT_TRUE(fHost->WaitForPendingReads(DRIVER_STREAM_PIPE, 1, SAFETY_MS));
    fDevice->Close();
    EXPECT_TRUE(fHost->WaitForConnections(0, SAFETY_MS));  // the read in flight went with the connection
    EXPECT_FALSE(fDevice->Opened());
    EXPECT_EQ(fDevice->Handle(), INVALID_DEVICE_HANDLE);
    EXPECT_EQ(fDevice->ReadThread(), nullptr);
    ASSERT_TRUE(fDevice->Open());
    ASSERT_NE(fDevice->ReadThread(), nullptr);
    fHost->Stream(Bytes(10));
    EXPECT_TRUE(RunUntilReceived(10));
}

TEST_F(UsbDeviceTest, OpenFailureLeavesTheErrorAndNoHandle) {
    auto missing = TComponent::Make<TRecordingDevice>(fDir + "/nothing");
    EXPECT_FALSE(missing->Open());
    EXPECT_EQ(missing->LastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(missing->Opened());
    missing->Close();  // never opened: only resets
    EXPECT_EQ(missing->LastError(), 0u);
}

TEST_F(UsbDeviceTest, WithoutPollReadsOnlyPollReads) {
    fDevice->PollReads(false);
    ASSERT_TRUE(fDevice->Open());
    EXPECT_EQ(fDevice->ReadThread(), nullptr);
    fHost->Stream(Bytes(20));
    EXPECT_EQ(fHost->PendingReads(DRIVER_STREAM_PIPE), 0u);
    EXPECT_EQ(fHost->Queued(DRIVER_STREAM_PIPE), 20u);  // nobody reads: nothing moves
    fDevice->Poll();
    EXPECT_EQ(fDevice->Received, Bytes(20));
}

TEST_F(UsbDeviceTest, EmptyCompletionsAndOtherErrorsAreReadPast) {
    ASSERT_TRUE(fDevice->Open());
    fHost->StreamError(0);                  // a read that completes with 0 bytes: nothing delivered
    fHost->StreamError(ERROR_GEN_FAILURE);  // any error but 6 and 1617: the next read follows
    fHost->Stream(Bytes(5));
    ASSERT_TRUE(RunUntilReceived(5));
    EXPECT_EQ(fDevice->Deliveries, 1);
    EXPECT_EQ(fDevice->ReadThread()->LastError(), 0u);
}

TEST_F(UsbDeviceTest, RemovalDuringAPendingReadEndsTheReader) {
    ASSERT_TRUE(fDevice->Open());
    ASSERT_TRUE(fHost->WaitForPendingReads(DRIVER_STREAM_PIPE, 1, SAFETY_MS));
    fHost->Remove();
    TUsbReadThread* reader = fDevice->ReadThread();
    reader->Wait();
    ASSERT_TRUE(reader->Finished());
    EXPECT_EQ(reader->LastError(), ERROR_DEVICE_REMOVED);
    EXPECT_TRUE(fDevice->Opened());  // the handle stays until Close
    fDevice->Close();
    EXPECT_FALSE(fDevice->Opened());
}

TEST_F(UsbDeviceTest, CloseWhileTheReaderWaitsInAHandOver) {
    ASSERT_TRUE(fDevice->Open());
    // The first delivery closes nothing but lets more data queue up behind the blocked reader.
    fDevice->OnData = [&] { fHost->Stream(Bytes(10, 1)); };
    fHost->Stream(Bytes(10));
    ASSERT_TRUE(RunUntilReceived(10));
    fDevice->OnData = nullptr;
    fDevice->Close();  // returns; at most the hand-over already waiting runs inside it
    EXPECT_LE(fDevice->Received.size(), 20u);
    EXPECT_FALSE(fDevice->Opened());
}

TEST_F(UsbDeviceTest, InitFieldsOnceAndDoneFieldsOnceAfterClose) {
    TLifeCounts counts;
    auto* device = TComponent::Create<TRecordingDevice>(nullptr, fHost->Path(), &counts);
    EXPECT_EQ(counts.Inits, 1);
    ASSERT_TRUE(device->Open());
    TComponent::Free(device);
    EXPECT_EQ(counts.Inits, 1);
    EXPECT_EQ(counts.Dones, 1);
    EXPECT_FALSE(counts.OpenAtDone);
    EXPECT_TRUE(fHost->WaitForConnections(0, SAFETY_MS));
}

TEST_F(UsbDeviceTest, ConstructsFromADeviceInfo) {
    const TUsbDeviceInfo info(TGUID{}, fHost->Path(), 0);
    auto device = TComponent::Make<TUsbDevice>(info);
    EXPECT_EQ(device->DevicePath(), fHost->Path());
    ASSERT_TRUE(device->Open());
    fHost->Stream(Bytes(3));  // the base releases what it gets
    device->Close();
}

// ---- the loop reader (the default) ---------------------------------------------------------

class LoopReaderTest : public UsbDeviceTest {
protected:
    void SetUp() override {
        UsbDeviceTest::SetUp();
        fDevice->ReadInLoop(true);
        fDevice->ReadLent = true;
    }
    void BeforeStart() override {
        fHost->OnIoControl([](const TIoControlRequest&) { return TDeviceAnswer{}; });
    }
    bool IoControl() {
        return DeviceIoControl(fDevice->Handle(), 0x222000, nullptr, 0, nullptr, 0, nullptr, SAFETY_MS);
    }
};

// A control request on the main thread receives the stream data that comes before its answer: the read
// completes then, but is delivered only from the loop, after the request (and after the delivery the
// request was made in), in stream order.
TEST_F(LoopReaderTest, AReadCompletedWhileARequestWaitsIsDeliveredAfterItInOrder) {
    ASSERT_TRUE(fDevice->Open());
    ASSERT_NE(fDevice->LoopReader(), nullptr);
    EXPECT_EQ(fDevice->ReadThread(), nullptr);
    ASSERT_TRUE(fHost->WaitForPendingReads(DRIVER_STREAM_PIPE, 1, SAFETY_MS));
    const auto first = Bytes(700, 1), second = Bytes(900, 2);
    fHost->Stream(first);
    ASSERT_TRUE(IoControl());
    EXPECT_EQ(fDevice->Deliveries, 0);
    bool asked = false;
    fDevice->OnLent = [&] {
        if (asked) return;
        asked = true;
        fHost->Stream(second);
        EXPECT_TRUE(IoControl());
    };
    ASSERT_TRUE(RunUntilReceived(first.size() + second.size()));
    auto expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(fDevice->Received, expected);
    EXPECT_EQ(fDevice->LoopReader()->LastError(), 0u);
}

// The delivery closes the device that is being removed: the lent buffer stays readable until it returns.
TEST_F(LoopReaderTest, RemovalAndCloseInsideADeliveryKeepTheLentBuffer) {
    ASSERT_TRUE(fDevice->Open());
    fDevice->OnLent = [&] {
        fHost->Remove();
        fDevice->Close();
    };
    const auto data = Bytes(3000, 3);
    fHost->Stream(data);
    ASSERT_TRUE(RunUntilReceived(data.size()));
    EXPECT_EQ(fDevice->Received, data);
    EXPECT_FALSE(fDevice->Opened());
    EXPECT_EQ(fDevice->LoopReader(), nullptr);
    EXPECT_EQ(fDevice->Deliveries, 1);
}

TEST_F(LoopReaderTest, ManySensorsRemovedAtOnceEndTheirReaders) {
    constexpr int kSensors = 8;
    std::vector<std::unique_ptr<TDeviceHost>> hosts;
    std::vector<TOwned<TRecordingDevice>> devices;
    for (int i = 0; i < kSensors; ++i) {
        TDeviceHostConfig config;
        config.Directory = fDir;
        config.Name = "many" + std::to_string(i);
        hosts.push_back(std::make_unique<TDeviceHost>(std::move(config)));
        ASSERT_TRUE(hosts.back()->Start());
        devices.push_back(TComponent::Make<TRecordingDevice>(hosts.back()->Path()));
        devices.back()->ReadLent = true;
        ASSERT_TRUE(devices.back()->Open());
        hosts.back()->Stream(Bytes(100, static_cast<uint8_t>(i)));
    }
    auto all = [&](auto predicate) {
        for (auto& device : devices)
            if (!predicate(*device)) return false;
        return true;
    };
    ASSERT_TRUE(TMessageLoop::Current().RunUntil([&] { return all([](auto& d) { return d.Received.size() == 100; }); },
                                                 SAFETY_MS));
    for (auto& host : hosts) host->Remove();
    ASSERT_TRUE(TMessageLoop::Current().RunUntil(
        [&] { return all([](auto& d) { return !d.LoopReader()->Running(); }); }, SAFETY_MS));
    for (int i = 0; i < kSensors; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(devices[i]->LoopReader()->LastError(), ERROR_DEVICE_REMOVED);
        EXPECT_EQ(devices[i]->Received, Bytes(100, static_cast<uint8_t>(i)));
        EXPECT_TRUE(devices[i]->Opened());  // the handle stays until Close, as with the thread
        devices[i]->Close();
    }
}

}  // namespace
}  // namespace qv::test
