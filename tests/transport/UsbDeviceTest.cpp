// TUsbDevice and its reader against a driver-bound device host, through real sockets and threads. The
// test thread is the main thread: it runs the message loop while it waits for deliveries.

#include "qvsensor/usb/UsbDevice.h"

#include <filesystem>

#include "TransportFixture.h"
#include "qvsensor/platform/Errors.h"
#include "qvsensor/platform/MessageLoop.h"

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

private:
    TLifeCounts* fCounts;
};

class UsbDeviceTest : public TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        StartHost();
        ASSERT_TRUE(fHost->Start());
        fDevice = TComponent::Make<TRecordingDevice>(fHost->Path());
    }
    void TearDown() override {
        fDevice.reset();
        TransportTest::TearDown();
    }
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

TEST_F(UsbDeviceTest, ReadsTheStreamInOrderInBothHandOverModes) {
    for (bool synchronous : {true, false}) {
        SCOPED_TRACE(synchronous);
        fDevice->SynchronizeThread(synchronous);
        fDevice->Received.clear();
        ASSERT_TRUE(fDevice->Open());
        const auto data = Bytes(50000, synchronous);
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

}  // namespace
}  // namespace qv::test
