// SPDX-License-Identifier: Apache-2.0
// The libusb context and its event thread, the reads in flight and their completions, and the mapping of
// libusb's errors to ours.
#include <thread>

#include "qvsensor/core/DebugOutput.h"
#include "qvsensor/core/Errors.h"
#include "qvsensor/transport/LibUsbInternal.h"

namespace qv::libusb {
namespace {

/// How often the event thread looks at its stop flag when libusb has nothing to say.
constexpr int EVENT_POLL_US = 200000;

// libusb runs this on the thread handling its events. user_data is the TTransfer that Submit
// attached to the transfer.
void LIBUSB_CALL OnTransferDone(libusb_transfer* transfer) {
    TLibUsb::Instance().Done(static_cast<TTransfer*>(transfer->user_data));
}

}  // namespace

// Maps libusb's call errors to the device error codes; any code not listed becomes
// ERROR_GEN_FAILURE.
uint32_t ErrorOfLibUsb(int error) {
    switch (error) {
        case LIBUSB_SUCCESS: return ERROR_SUCCESS;
        case LIBUSB_ERROR_NO_DEVICE: return ERROR_DEVICE_REMOVED;
        case LIBUSB_ERROR_NOT_FOUND: return ERROR_DEVICE_REMOVED;  // the interface went with the device
        case LIBUSB_ERROR_ACCESS: return ERROR_ACCESS_DENIED;
        case LIBUSB_ERROR_BUSY: return ERROR_BUSY;  // another program claimed the interface
        case LIBUSB_ERROR_TIMEOUT: return ERROR_SEM_TIMEOUT;
        case LIBUSB_ERROR_INVALID_PARAM: return ERROR_INVALID_PARAMETER;
        case LIBUSB_ERROR_NO_MEM: return ERROR_NOT_ENOUGH_MEMORY;
        case LIBUSB_ERROR_OVERFLOW: return ERROR_INSUFFICIENT_BUFFER;
        case LIBUSB_ERROR_PIPE:  // a stall
        default: return ERROR_GEN_FAILURE;
    }
}

// Maps a finished transfer's status. A cancel from AbortPipe or CancelOverlapped reaches the
// reader as ERROR_OPERATION_ABORTED.
uint32_t ErrorOfTransfer(libusb_transfer_status status) {
    switch (status) {
        case LIBUSB_TRANSFER_COMPLETED: return ERROR_SUCCESS;
        case LIBUSB_TRANSFER_CANCELLED: return ERROR_OPERATION_ABORTED;
        case LIBUSB_TRANSFER_NO_DEVICE: return ERROR_DEVICE_REMOVED;
        case LIBUSB_TRANSFER_TIMED_OUT: return ERROR_SEM_TIMEOUT;
        case LIBUSB_TRANSFER_OVERFLOW: return ERROR_INSUFFICIENT_BUFFER;
        case LIBUSB_TRANSFER_STALL:
        case LIBUSB_TRANSFER_ERROR:
        default: return ERROR_GEN_FAILURE;
    }
}

// Sets the last device error and answers false.
bool Fail(uint32_t code) {
    SetLastDeviceError(code);
    return false;
}

TLibUsb& TLibUsb::Instance() {
    static TLibUsb* instance = new TLibUsb;  // outlives every static TOverlapped
    return *instance;
}

// The context is created once and kept across releases. Only the event thread follows the user
// count: with two devices open, the first Acquire starts the thread and the second shares it.
libusb_context* TLibUsb::Acquire() {
    TMutexLock lock(fMutex);
    if (fContext == nullptr) {
        if (int r = libusb_init(&fContext); r != 0) {
            OutputDebugString(std::string("libusb: cannot initialise: ") + libusb_error_name(r));
            fContext = nullptr;
            return nullptr;
        }
    }
    // The count rises on every call; only the move from 0 to 1 starts a thread.
    if (fUsers++ == 0) {
        // Each event thread has its own stop flag: one that is still ending never sees a new start.
        fStop = std::make_shared<std::atomic<bool>>(false);
        fEvents = std::thread([this, stop = fStop] { HandleEvents(*stop); });
    }
    return fContext;
}

// The event thread is taken out under the lock but joined outside it, because its completions
// (Done) take the same mutex. The interrupt wakes libusb's event wait so the thread sees its stop
// flag without waiting out its poll.
void TLibUsb::Release() {
    std::thread events;
    {
        TMutexLock lock(fMutex);
        if (--fUsers > 0) return;
        fStop->store(true);
        events = std::move(fEvents);
    }
    libusb_interrupt_event_handler(fContext);
    if (events.joinable()) events.join();
}

bool TLibUsb::Submit(TLibUsbDevice& device, uint8_t pipe, uint8_t type, uint8_t* buffer, uint32_t size,
                     uint32_t timeoutMs, TOverlapped& o) {
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    if (transfer == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    // t links the libusb transfer back to the caller's TOverlapped, the device and the pipe; Done
    // and the cancel paths find the read through it.
    auto* t = new TTransfer{transfer, &o, &device, pipe};
    if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT)
        libusb_fill_interrupt_transfer(transfer, device.Handle, pipe, buffer, static_cast<int>(size), OnTransferDone,
                                       t, timeoutMs);
    else
        libusb_fill_bulk_transfer(transfer, device.Handle, pipe, buffer, static_cast<int>(size), OnTransferDone, t,
                                  timeoutMs);
    // The checks, the bookkeeping and the submit share one lock, so Done, which takes the same
    // mutex, only runs once t is in InFlight and fByOverlapped.
    TMutexLock lock(fMutex);
    uint32_t error = !device.Claimed ? ERROR_INVALID_HANDLE : 0;
    if (error == 0 && device.Gone) error = ERROR_DEVICE_REMOVED;
    if (error == 0) {
        Begin(o);
        device.InFlight.insert(t);
        fByOverlapped[&o] = t;
        const int r = libusb_submit_transfer(transfer);
        // The usual success answer: the read is on its way.
        if (r == 0) return Fail(ERROR_IO_PENDING);
        // The submit failed, so the bookkeeping is undone and o is completed and released with the
        // error, leaving nothing pending.
        device.InFlight.erase(t);
        fByOverlapped.erase(&o);
        Complete(o, ErrorOfLibUsb(r), 0);
        TOverlappedProvider::Release(o);
        error = ErrorOfLibUsb(r);
        if (r == LIBUSB_ERROR_NO_DEVICE) device.Gone = true;
    }
    // On every failing path, the transfer and t are freed here.
    libusb_free_transfer(transfer);
    delete t;
    return Fail(error);
}

void TLibUsb::Done(TTransfer* t) {
    libusb_transfer* transfer = t->Transfer;
    {
        TMutexLock lock(fMutex);
        const uint32_t status = ErrorOfTransfer(transfer->status);
        // A removal seen here marks the device, so later submits fail with ERROR_DEVICE_REMOVED.
        if (status == ERROR_DEVICE_REMOVED) t->Device->Gone = true;
        const uint32_t count = status == ERROR_SUCCESS ? static_cast<uint32_t>(transfer->actual_length) : 0;
        fByOverlapped.erase(t->Overlapped);
        t->Device->InFlight.erase(t);
        Complete(*t->Overlapped, status, count);
    }
    // Wakes the cancel paths waiting in WaitUntil. The transfer is freed after the lock is
    // dropped, since it is no longer in any set.
    fDrained.notify_all();
    libusb_free_transfer(transfer);
    delete t;
}

// Cancels the matching reads of the device (all of them when allPipes is set), then waits until
// Done has removed each one from InFlight.
void TLibUsb::CancelAndDrain(TLibUsbDevice& device, bool allPipes, uint8_t pipe) {
    TMutexLock lock(fMutex);
    auto matches = [&] {
        for (TTransfer* t : device.InFlight)
            if (allPipes || t->Pipe == pipe) return true;
        return false;
    };
    for (TTransfer* t : device.InFlight)
        if (allPipes || t->Pipe == pipe) libusb_cancel_transfer(t->Transfer);
    WaitUntil(lock, [&] { return !matches(); }, device.Path);
}

bool TLibUsb::OverlappedPending(const TOverlapped& o) {
    TMutexLock lock(fMutex);
    return ProviderOf(o) == this && IsPending(o);
}

// Answers false when o has no read in flight here.
bool TLibUsb::CancelOverlapped(TOverlapped& o) {
    TMutexLock lock(fMutex);
    auto it = fByOverlapped.find(&o);
    if (it == fByOverlapped.end()) return false;
    // The path is copied first, because Done deletes the TTransfer during the wait.
    const std::string path = it->second->Device->Path;
    libusb_cancel_transfer(it->second->Transfer);
    WaitUntil(lock, [&] { return !IsPending(o); }, path);
    return true;
}

// With wait set, it waits on o's event while the read is pending. Without wait, a pending read
// fails with ERROR_IO_INCOMPLETE. Once the result is collected, o is released.
bool TLibUsb::Result(TOverlapped& o, uint32_t& transferred, bool wait) {
    if (wait) {
        TDeviceEvent* events[] = {&o.Event()};
        while (OverlappedPending(o))
            if (WaitForEvents(events, INFINITE_TIMEOUT) == WAIT_FAILED_RESULT) return false;
    }
    TMutexLock lock(fMutex);
    // o must have been issued by this provider.
    if (ProviderOf(o) != this) return Fail(ERROR_INVALID_PARAMETER);
    if (IsPending(o)) return Fail(ERROR_IO_INCOMPLETE);
    transferred = Transferred(o);
    const uint32_t status = Status(o);
    TOverlappedProvider::Release(o);
    if (status != ERROR_SUCCESS) return Fail(status);
    return true;
}

// It waits in silence until DRAIN_REPORT_AFTER has passed. It then logs once and waits without
// limit, because a buffer must not be given back while a transfer may still write it.
template <class Predicate>
void TLibUsb::WaitUntil(TMutexLock& lock, Predicate done, const std::string& path) {
    const auto reportAt = std::chrono::steady_clock::now() + DRAIN_REPORT_AFTER;
    while (!done())
        if (!lock.WaitUntil(fDrained, reportAt)) break;
    if (done()) return;
    OutputDebugString("usb: " + path + ": reads are slow to end after a cancel; still waiting");
    while (!done()) lock.Wait(fDrained);
}

// Each pass waits at most 200000 µs, so a stop is seen within 0.2 s even without Release's
// interrupt.
void TLibUsb::HandleEvents(const std::atomic<bool>& stop) {
    while (!stop.load()) {
        timeval tv{0, EVENT_POLL_US};
        const int r = libusb_handle_events_timeout_completed(fContext, &tv, nullptr);
        if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED && r != LIBUSB_ERROR_TIMEOUT)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a failing poll must not spin
    }
}

}  // namespace qv::libusb

namespace qv {

libusb_context* AcquireLibUsb() { return libusb::TLibUsb::Instance().Acquire(); }
void ReleaseLibUsb() { libusb::TLibUsb::Instance().Release(); }

}  // namespace qv
