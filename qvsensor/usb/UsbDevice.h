// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// TUsbDevice: the base of every sensor object. Holds a device path, opens it with the transport it
/// needs (transport/DeviceTransport.h: the driver stream or socket pipes of a device socket, or libusb for
/// a "usb:" path), owns that transport object while open, and, unless told otherwise, reads the driver
/// stream continuously and hands every filled buffer to DataReceived on the thread that started the
/// reader (the main thread). A transport in the generic driver's role has no driver stream: its pipes
/// are read by the sensor's pipe readers (usb/WinUsb.h).
///
/// Two readers do that. By default (ReadInLoop, with SynchronizeThread) a TLoopReader serves the one
/// read in flight from the main thread's message loop and lends its buffer to DataLent: no thread, no
/// hand-over, no copy. Asked for (ReadInLoop false, or SynchronizeThread false), a TUsbReadThread reads on
/// a worker thread and hands a fresh heap block to DataReceived, blocking until it has been processed
/// (SynchronizeThread) or queueing a copy. Either way data reaches the device in read order, on the main
/// thread, and a buffer is read into again only after the previous one has been processed.
///
/// Construction and destruction go through TComponent::Create/Free, so that InitFields runs once after
/// the whole object exists and Close then DoneFields run while it still exists (the overrides of the
/// most-derived class are reached in both).
///
/// Thread contract. Everything is thread-bound to the main thread (which runs the message loop) except
/// the reader's Execute. The reader reads only the handle it was given at start, and the device's
/// SynchronizeThread switch, which is atomic (a change takes effect at the next buffer).

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "qvsensor/core/Component.h"
#include "qvsensor/transport/DeviceFile.h"
#include "qvsensor/transport/DeviceTransport.h"
#include "qvsensor/core/OwnerThread.h"
#include "qvsensor/usb/WorkerThread.h"
#include "qvsensor/usb/LoopReader.h"
#include "qvsensor/usb/DeviceInterfaces.h"

namespace qv {

/// In debug builds, stops the program when a device's operation runs off the thread that owns it.
#define QV_ASSERT_DEVICE_THREAD()                                                                     \
    QV_ASSERT_OWNER_THREAD(fOwnerThread, "a device's operations and deliveries run on the thread that " \
                                         "made it, which runs its message loop (see its thread contract)")

/// A block of bytes read from a device. The receiver owns it.
using TDataBlock = std::unique_ptr<uint8_t[]>;

class TUsbReadThread;

class TUsbDevice : public TComponent {
public:
    TUsbDevice(TCreateKey key, TComponent* AOwner, std::string APath);
    TUsbDevice(TCreateKey key, TComponent* AOwner, const TUsbDeviceInfo& ADeviceInfo);

    /// A buffer of Size bytes (at least 1) read from the device; the receiver owns it. Main thread.
    /// The base only releases it.
    virtual void DataReceived(TDataBlock Buffer, int32_t Size);
    /// The bytes of one read (at least one), lent for the call: the reader issues the buffer again once
    /// this has returned. Main thread. The base copies them into a block for DataReceived, so a class that
    /// consumes only blocks works unchanged; a class that overrides this reads the bytes in place.
    virtual void DataLent(std::span<const uint8_t> Data);
    /// Sets the defaults and creates what the object owns. Overrides call the inherited one first.
    virtual void InitFields();
    /// Frees what InitFields created. Overrides free their own objects, then call the inherited one.
    virtual void DoneFields();
    /// Opens the device path. True when the device is open afterwards because of this call; false with
    /// LastError when it could not be opened, and false with LastError 0 when it was open already.
    virtual bool Open();
    /// Stops and frees the reader (a synchronous hand-over it is blocked in still runs; queued ones are
    /// dropped), then closes the handle. The object may be opened again.
    virtual void Close();

    bool Opened() const { return fTransport != nullptr; }
    /// Creates, stores and starts the reader of the driver stream (main thread): the loop reader, or the
    /// thread when asked for (see the file comment). Called by Open, or by a derived Open. Does nothing
    /// on a transport without a driver stream.
    void StartReaderThread();
    /// One read without a thread: blocks until the device sends something (or fails), then hands a
    /// non-empty result to DataReceived.
    void Poll();

    /// The code of the last failed operation (core/Errors.h; ErrorName and ErrorMessage give its
    /// text). Error and LastError are two names of one value, both kept from the original API.
    uint32_t Error() const { return fLastError; }
    uint32_t LastError() const { return fLastError; }
    bool PollReads() const { return fPollReads; }
    void PollReads(bool value) { fPollReads = value; }
    const std::string& DevicePath() const { return fDevicePath; }
    bool SynchronizeThread() const { return fSynchronizeThread.load(); }
    void SynchronizeThread(bool value) { fSynchronizeThread = value; }
    /// The device handle (the transport's); INVALID_DEVICE_HANDLE (-1) when closed.
    TDeviceHandle Handle() const { return hDev; }
    /// The open device's transport, chosen at Open; null when closed.
    TDeviceTransport* Transport() const { return fTransport.get(); }
    /// Read from the main thread's loop (true, the default) or from a worker thread (false). Takes effect
    /// at the next StartReaderThread.
    bool ReadInLoop() const { return fReadInLoop; }
    void ReadInLoop(bool value) { fReadInLoop = value; }
    /// The running thread reader, or null (tests and diagnostics).
    TUsbReadThread* ReadThread() const { return fThread.get(); }
    /// The loop reader, or null (tests and diagnostics).
    TLoopReader* LoopReader() const { return fLoopReader.get(); }

protected:
    void AfterConstruction() override;
    void StartLoopReader();
    void BeforeDestruction() override;

    /// The thread that made the device: every operation and delivery runs on it (debug builds check).
    const TOwnerThread fOwnerThread;
    std::string fDevicePath;
    uint32_t fLastError = 0;
    bool fOverlapped = true;  ///< device files are always asynchronous here; kept for derived classes
    std::unique_ptr<TUsbReadThread> fThread;
    std::unique_ptr<TLoopReader> fLoopReader;
    bool fReadInLoop = true;
    std::atomic<bool> fSynchronizeThread{true};
    TDeviceHandle hDev = INVALID_DEVICE_HANDLE;
    std::unique_ptr<TDeviceTransport> fTransport;  ///< set from Open to Close
    bool fPollReads = true;
    uint32_t fBufferSize = 10240;
    std::string fThreadName;
    bool fStartThreadAfterOpen = true;
};

/// The reader of a driver-bound device: one read of fBufferSize bytes in flight at a time.
///
/// Loop: issue a read, wait for it or for the stop event, hand the bytes over, repeat. Errors 6 and
/// 1617 (the device is gone) end the loop silently; any other read error is recorded and the next read
/// follows. A wait that fails (the events themselves broke, which no retry heals) ends the loop too:
/// the read in flight is cancelled and waited for first, so no second read is ever issued while one may
/// be in flight, and the loop neither spins nor hangs. On the way out the read in flight, if any, is
/// cancelled and waited for before the buffer is released.
class TUsbReadThread : public CThread {
public:
    /// Thread-bound to the constructing thread; the thread starts suspended. Reads through Transport,
    /// which outlives it.
    TUsbReadThread(TUsbDevice* Device, TDeviceTransport& Transport, int32_t SingleBufferSize);
    /// Stops the thread if it still runs (the device's Close has normally done so). Thread-bound to the
    /// constructing thread.
    ~TUsbReadThread() override;

    int32_t Execute() override;
    /// Sets the stop flag, wakes the reader and waits until it has ended (serving its blocked hand-over).
    void Stop();
    /// The last error the loop saw; 0 after each delivered read. Thread-safe.
    uint32_t LastError() const { return fLastError.load(); }

private:
    bool IssueAndWait(TOverlapped& o, bool& pending, bool& end);
    void HandOver(uint32_t wasRead);
    void EndTest(bool& end);

    TUsbDevice* const fDevice;
    TDeviceTransport& fTransport;
    std::unique_ptr<uint8_t[]> fBuffer;
    const uint32_t fBufferSize;
    TDeviceEvent hStop;
    std::atomic<uint32_t> fLastError{0};
};

}  // namespace qv
