// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/usb/UsbDevice.h"

#include <cstring>
#include <new>

#include "qvsensor/core/DebugOutput.h"
#include "qvsensor/core/Errors.h"

namespace qv {

// ---- TUsbDevice ------------------------------------------------------------------------------

TUsbDevice::TUsbDevice(TCreateKey key, TComponent* AOwner, std::string APath)
    : TComponent(key, AOwner), fDevicePath(std::move(APath)) {}

TUsbDevice::TUsbDevice(TCreateKey key, TComponent* AOwner, const TUsbDeviceInfo& ADeviceInfo)
    : TUsbDevice(key, AOwner, ADeviceInfo.Path()) {}

void TUsbDevice::AfterConstruction() { InitFields(); }

void TUsbDevice::BeforeDestruction() {
    Close();
    DoneFields();
}

void TUsbDevice::DataReceived(TDataBlock, int32_t) {}

void TUsbDevice::DataLent(std::span<const uint8_t> Data) {
    QV_ASSERT_DEVICE_THREAD();
    if (Data.empty()) return;
    TDataBlock block(new (std::nothrow) uint8_t[Data.size()]);
    if (!block) return;  // without memory the buffer's data is dropped, as on the thread's hand-over
    std::memcpy(block.get(), Data.data(), Data.size());
    DataReceived(std::move(block), static_cast<int32_t>(Data.size()));
}

void TUsbDevice::InitFields() {
    hDev = INVALID_DEVICE_HANDLE;
    fLastError = 0;
    fOverlapped = true;
    fThread.reset();
    fPollReads = true;
}

void TUsbDevice::DoneFields() { Close(); }

bool TUsbDevice::Open() {
    QV_ASSERT_DEVICE_THREAD();
    fLastError = 0;
    if (Opened()) return false;
    std::unique_ptr<TDeviceTransport> transport = OpenDeviceTransport(fDevicePath);
    if (!transport) {
        fLastError = GetLastDeviceError();
        return false;
    }
    hDev = transport->Handle();
    fTransport = std::move(transport);
    if (fPollReads && fStartThreadAfterOpen) StartReaderThread();
    return true;
}

// The reader is always stopped before the handle is closed, so it never uses a closed handle.
void TUsbDevice::Close() {
    QV_ASSERT_DEVICE_THREAD();
    if (fTransport) {
        if (fThread) {
            fThread->Stop();
            fThread.reset();
        }
        fLoopReader.reset();  // aborts its read and waits for it
        fTransport.reset();   // closes the device
    }
    hDev = INVALID_DEVICE_HANDLE;
    fLastError = 0;
}

// A second reader on the same handle would read the stream in turns with the first and leave it
// behind unstopped; there is only ever one.
void TUsbDevice::StartReaderThread() {
    QV_ASSERT_DEVICE_THREAD();
    if (fThread || fLoopReader || !Opened() || fTransport->HasPipes()) return;
    if (fReadInLoop && SynchronizeThread()) {
        StartLoopReader();
        return;
    }
    fThread = std::make_unique<TUsbReadThread>(this, *fTransport, static_cast<int32_t>(fBufferSize));
    fThread->Resume();
}

// The driver stream: one read of fBufferSize bytes in flight. 6 and 1617 (the device is gone) end the
// reader silently; any other error is recorded and the next read follows.
void TUsbDevice::StartLoopReader() {
    TDeviceTransport* transport = fTransport.get();
    TLoopReadPipe pipe;
    pipe.Issue = [transport](uint8_t* buffer, uint32_t size, TOverlapped& o, uint32_t&) {
        return transport->ReadPipe(DRIVER_STREAM_PIPE, buffer, size, o);
    };
    pipe.Result = [transport](TOverlapped& o, uint32_t& transferred, bool wait) {
        return transport->GetOverlappedResult(o, transferred, wait);
    };
    pipe.Abort = [transport] { transport->CancelIo(); };
    auto onError = [](uint32_t error) { return error != ERROR_INVALID_HANDLE && error != ERROR_DEVICE_REMOVED; };
    const uint32_t size = fBufferSize == 0 || fBufferSize > MAX_READ_SIZE ? 0 : fBufferSize;
    fLoopReader = std::make_unique<TLoopReader>(
        std::move(pipe), 1, size, [this](std::span<const uint8_t> data) { DataLent(data); }, onError);
    fLoopReader->Start();  // one that ends at once (the device went away) stays until Close, like the thread
}

void TUsbDevice::Poll() {
    QV_ASSERT_DEVICE_THREAD();
    if (!Opened() || fTransport->HasPipes() || fBufferSize == 0 || fBufferSize > MAX_READ_SIZE) return;
    TDataBlock block(new (std::nothrow) uint8_t[fBufferSize]);
    if (!block) return;
    TOverlapped o;
    fTransport->ReadPipe(DRIVER_STREAM_PIPE, block.get(), fBufferSize, o);
    if (GetLastDeviceError() != ERROR_IO_PENDING) return;
    uint32_t wasRead = 0;
    if (fTransport->GetOverlappedResult(o, wasRead, true) && wasRead > 0)
        DataReceived(std::move(block), static_cast<int32_t>(wasRead));
}

// ---- TUsbReadThread --------------------------------------------------------------------------

TUsbReadThread::TUsbReadThread(TUsbDevice* Device, TDeviceTransport& Transport, int32_t SingleBufferSize)
    : fDevice(Device), fTransport(Transport), fBufferSize(static_cast<uint32_t>(SingleBufferSize)) {}

// Close stops the reader before freeing it; a reader freed some other way still running would wait for
// its read forever while CThread's destructor joined it, so it is stopped here too (a no-op after Stop).
TUsbReadThread::~TUsbReadThread() { Stop(); }

void TUsbReadThread::Stop() {
    CThread::Stop();
    hStop.Set();
    Wait();
}

void TUsbReadThread::EndTest(bool& end) {
    const uint32_t error = fLastError.load();
    if (error == ERROR_INVALID_HANDLE || error == ERROR_DEVICE_REMOVED) end = true;
}

/// One pass: issue a read and wait for it. pending tells whether a read may still be in flight when
/// this returns; false from here means the loop is to be left.
bool TUsbReadThread::IssueAndWait(TOverlapped& o, bool& pending, bool& end) {
    fTransport.ReadPipe(DRIVER_STREAM_PIPE, fBuffer.get(), fBufferSize, o);
    const uint32_t issued = GetLastDeviceError();
    if (issued != ERROR_IO_PENDING) {
        fLastError = issued;
        EndTest(end);
        return true;
    }
    pending = true;
    if (Stopped()) return false;
    TDeviceEvent* events[] = {&o.Event(), &hStop};
    const int r = WaitForEvents(events, INFINITE_TIMEOUT);
    if (Stopped()) return false;
    if (r == 1) return false;  // the stop event
    if (r != 0) {
        // The wait itself failed: its descriptors are broken and would fail again at once. End the
        // loop; the read still in flight is cancelled and waited for on the way out.
        fLastError = GetLastDeviceError();
        OutputDebugString("device read thread: wait failed with error " + std::to_string(fLastError.load()));
        end = true;
        return false;
    }
    pending = false;
    uint32_t wasRead = 0;
    if (fTransport.GetOverlappedResult(o, wasRead, false)) {
        HandOver(wasRead);
    } else {
        fLastError = GetLastDeviceError();
        EndTest(end);
    }
    return true;
}

int32_t TUsbReadThread::Execute() {
    if (fBufferSize == 0 || fBufferSize > MAX_READ_SIZE) {
        fLastError = ERROR_INVALID_PARAMETER;  // would fail at every issue: never start
        return 0;
    }
    fBuffer.reset(new (std::nothrow) uint8_t[fBufferSize]);
    if (!fBuffer) {
        fLastError = ERROR_NOT_ENOUGH_MEMORY;
        return 0;
    }
    TOverlapped o;
    bool pending = false;
    bool end = false;
    while (!Stopped() && !end) {
        if (!IssueAndWait(o, pending, end)) break;
    }
    if (pending) {
        // Nothing writes into the buffer once the cancelled read has completed.
        fTransport.CancelIo();
        uint32_t ignored = 0;
        fTransport.GetOverlappedResult(o, ignored, true);
    }
    fBuffer.reset();
    return 0;
}

void TUsbReadThread::HandOver(uint32_t wasRead) {
    fLastError = 0;
    if (wasRead == 0) return;
    TUsbDevice* device = fDevice;
    const auto size = static_cast<int32_t>(wasRead);
    if (device->SynchronizeThread()) {
        // The copy is made on the main thread while this thread waits, so the buffer is stable.
        Synchronize(fBuffer.get(), size, [device](void* buffer, int32_t n) {
            TDataBlock block(new (std::nothrow) uint8_t[static_cast<size_t>(n)]);
            if (!block) return;
            std::memcpy(block.get(), buffer, static_cast<size_t>(n));
            device->DataReceived(std::move(block), n);
        });
        return;
    }
    TThreadBuffer block(new (std::nothrow) uint8_t[wasRead]);
    if (!block) return;
    std::memcpy(block.get(), fBuffer.get(), wasRead);
    Queue(std::move(block), size, [device](TThreadBuffer buffer, int32_t n) { device->DataReceived(std::move(buffer), n); });
}

}  // namespace qv
