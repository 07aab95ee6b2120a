// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/platform/LibUsbDevice.h"

#include <fcntl.h>
#include <libusb.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "qvsensor/platform/DebugOutput.h"
#include "qvsensor/platform/Errors.h"
#include "qvsensor/platform/ThreadAnnotations.h"

namespace qv {
namespace {

// Each Initialize restores this control-transfer time-out (10 s). It stays in force until
// SetPipePolicy sets PIPE_TRANSFER_TIMEOUT on pipe 0.
constexpr uint32_t DEFAULT_CONTROL_TIMEOUT_MS = 10000;
// Pipe ID 0 stands for the default control endpoint. KnownPipe accepts it without looking at any
// endpoint descriptor.
constexpr uint8_t CONTROL_PIPE = 0;
constexpr uint8_t SENSOR_INTERFACE = 0;
// The accepted policy types run from SHORT_PACKET_TERMINATE up to RESET_PIPE_ON_RESUME_POLICY.
// This one is read-only: SetPipePolicy refuses it and GetPipePolicy reports MAXIMUM_TRANSFER_SIZE
// for it.
constexpr uint32_t MAXIMUM_TRANSFER_SIZE_POLICY = 8;
constexpr uint32_t RESET_PIPE_ON_RESUME_POLICY = 9;
// 1 << 20 = 1,048,576 bytes. ReadPipe refuses larger buffers, and GetPipePolicy reports this value
// for the maximum-transfer-size policy.
constexpr uint32_t MAXIMUM_TRANSFER_SIZE = 1 << 20;
/// How often the event thread looks at its stop flag when libusb has nothing to say.
constexpr int EVENT_POLL_US = 200000;
/// A drain that takes longer than this is reported (and still waited for: the buffer is the caller's).
constexpr auto DRAIN_REPORT_AFTER = std::chrono::seconds(2);
/// How often, and how far apart, a device is looked up in libusb's list before it counts as absent.
constexpr int OPEN_LOOKUPS = 50;
// With 50 lookups there are at most 49 pauses, about 980 ms of sleeping plus the lookups
// themselves.
constexpr auto OPEN_LOOKUP_PAUSE = std::chrono::milliseconds(20);

// Maps a negative libusb return code onto the error codes callers read through the last device
// error. A stall and any unlisted code both become ERROR_GEN_FAILURE.
uint32_t ErrorOfLibUsb(int error) {
    switch (error) {
        case LIBUSB_SUCCESS: return ERROR_SUCCESS;
        case LIBUSB_ERROR_NO_DEVICE: return ERROR_DEVICE_REMOVED;
        case LIBUSB_ERROR_NOT_FOUND: return ERROR_DEVICE_REMOVED;  // the interface went with the device
        case LIBUSB_ERROR_ACCESS: return ERROR_ACCESS_DENIED;
        case LIBUSB_ERROR_BUSY: return ERROR_BUSY;  // another program has claimed the interface
        case LIBUSB_ERROR_TIMEOUT: return ERROR_SEM_TIMEOUT;
        case LIBUSB_ERROR_INVALID_PARAM: return ERROR_INVALID_PARAMETER;
        case LIBUSB_ERROR_NO_MEM: return ERROR_NOT_ENOUGH_MEMORY;
        case LIBUSB_ERROR_OVERFLOW: return ERROR_INSUFFICIENT_BUFFER;
        case LIBUSB_ERROR_PIPE:  // a stall
        default: return ERROR_GEN_FAILURE;
    }
}

// Maps the completion status of an asynchronous transfer. A cancelled read reports
// ERROR_OPERATION_ABORTED, which is how AbortPipe and CancelOverlapped show up to whoever waits on
// the read.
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

// Records code as the last device error and returns false, so failure paths read as return
// Fail(...). Submit also uses it for ERROR_IO_PENDING, which is not a failure.
bool Fail(uint32_t code) {
    SetLastDeviceError(code);
    return false;
}

// The time-out and maximum-transfer-size values are 4-byte integers; every other policy is one
// byte. SetPipePolicy requires ValueLength to match exactly, so a 1-byte PIPE_TRANSFER_TIMEOUT is
// refused.
size_t PolicySize(uint32_t policy) {
    return policy == PIPE_TRANSFER_TIMEOUT || policy == MAXIMUM_TRANSFER_SIZE_POLICY ? 4 : 1;
}

struct TUsbDevice;

/// One read in flight: its libusb transfer and the record it completes.
struct TTransfer {
    // Allocated in Submit and freed together with this record, either in Done or in Submit when
    // submission fails.
    libusb_transfer* Transfer = nullptr;
    // The caller's record. It is not owned here; Done completes it.
    TOverlapped* Overlapped = nullptr;
    // Done uses this to remove the record from the device's InFlight set and to mark the device
    // Gone.
    TUsbDevice* Device = nullptr;
    // The full endpoint address, so CancelAndDrain can pick out the reads of one pipe.
    uint8_t Pipe = 0;
};

/// One open USB device. Its libusb handle and descriptor are closed with the object, which the last
/// user frees; the handle table drops its reference at CloseDevice.
struct TUsbDevice {
    // A descriptor on /dev/null opened by OpenUsbDevice. Its number is the device handle and the
    // key in the provider's table; the destructor closes it.
    int Fd = -1;
    // When non-null, the object also holds one Acquire of the provider, which the destructor gives
    // back.
    libusb_device_handle* Handle = nullptr;
    std::string Path;
    // Guarded by the provider's lock.
    bool Closed = false;
    // Set once libusb reports the device missing. Later reads, control requests and pipe resets
    // fail with ERROR_DEVICE_REMOVED without reaching libusb.
    bool Gone = false;
    // True from a successful Initialize until ReleaseInterface. Resolve hands out only claimed
    // devices, so a freed interface handle stops working.
    bool Claimed = false;
    // Records that Initialize detached a kernel driver, so ReleaseInterface re-attaches it.
    bool Reattach = false;
    // INFINITE_TIMEOUT means no limit. ControlTransfer turns it into libusb's 0 when it submits.
    uint32_t ControlTimeoutMs = DEFAULT_CONTROL_TIMEOUT_MS;
    // Raw policy bytes as set, keyed by (pipe, policy type). Policy types that were never set fall
    // back to the defaults chosen in GetPipePolicy.
    std::map<std::pair<uint8_t, uint32_t>, std::vector<uint8_t>> Policies;
    // Reads submitted but not yet completed. CancelAndDrain waits until the matching ones have
    // left this set.
    std::set<TTransfer*> InFlight;

    ~TUsbDevice();
};

// Declared here because Submit names it before TLibUsb is complete; it is defined after the class,
// since it calls Instance().
void LIBUSB_CALL OnTransferDone(libusb_transfer* transfer);

/// The provider: the libusb context, its event thread, the open devices and the reads in flight.
/// Lock order: never call into libusb in a way that handles events (synchronous transfers, close,
/// release) while holding fMutex, because completions take it on the event-handling thread.
class TLibUsb final : public TOverlappedProvider {
public:
    // Created on the heap and never deleted, so its mutex and context remain usable for callbacks
    // and device destructors that run while the process exits.
    static TLibUsb& Instance() {
        static TLibUsb* instance = new TLibUsb;  // outlives every static TOverlapped
        return *instance;
    }

    // Lets the free functions below lock while reading or writing TUsbDevice fields, which this
    // mutex guards.
    TMutex& Mutex() QV_RETURN_CAPABILITY(fMutex) { return fMutex; }

    // Counts users. The first call creates the context, which then stays for later Acquires. Each
    // rise of the count from 0 to 1 starts an event thread. Returns null when libusb_init fails,
    // and the count is then not raised. Each non-null result must be paired with one Release.
    libusb_context* Acquire() {
        TMutexLock lock(fMutex);
        if (fContext == nullptr) {
            if (int r = libusb_init(&fContext); r != 0) {
                OutputDebugString(std::string("libusb: cannot initialise: ") + libusb_error_name(r));
                fContext = nullptr;
                return nullptr;
            }
        }
        if (fUsers++ == 0) {
            // Each event thread has its own stop flag: one that is still ending never sees a new start.
            fStop = std::make_shared<std::atomic<bool>>(false);
            // The thread gets its own copy of the flag pointer, so replacing fStop at a later
            // start never affects a thread that is still ending.
            fEvents = std::thread([this, stop = fStop] { HandleEvents(*stop); });
        }
        return fContext;
    }

    // The last user sets the stop flag and takes the thread out under the lock, but joins it
    // outside. The thread runs completions that take fMutex, so joining while holding it could
    // block both. The interrupt wakes a blocked libusb_handle_events call, so the thread sees the
    // flag without waiting out EVENT_POLL_US. The context is kept for the next Acquire.
    void Release() {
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

    // Keyed by the device's descriptor number, which no other open descriptor shares while the
    // device is open.
    void Add(const std::shared_ptr<TUsbDevice>& device) {
        TMutexLock lock(fMutex);
        fDevices[device->Fd] = device;
    }

    // Returns a shared reference, so the device object stays alive for the caller even if
    // CloseUsbDevice removes it from the table meanwhile.
    std::shared_ptr<TUsbDevice> Find(TDeviceHandle handle) {
        TMutexLock lock(fMutex);
        auto it = fDevices.find(handle);
        return it == fDevices.end() ? nullptr : it->second;
    }

    // Removes the entry and sets Closed in one locked step. Later Finds fail and Submit refuses,
    // and the object is freed when the returned reference and any others drop.
    std::shared_ptr<TUsbDevice> Take(TDeviceHandle handle) {
        TMutexLock lock(fMutex);
        auto it = fDevices.find(handle);
        if (it == fDevices.end()) return nullptr;
        auto device = std::move(it->second);
        fDevices.erase(it);
        device->Closed = true;
        return device;
    }

    /// Marks o issued by this provider and submits its transfer; false with the error when it failed.
    bool Submit(TUsbDevice& device, uint8_t pipe, uint8_t type, uint8_t* buffer, uint32_t size,
                uint32_t timeoutMs, TOverlapped& o) {
        // The transfer is allocated and filled before the lock is taken; only the checks and the
        // submission happen under it. Because Done takes fMutex, a completion cannot run before
        // InFlight and fByOverlapped record the transfer.
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        if (transfer == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
        auto* t = new TTransfer{transfer, &o, &device, pipe};
        // ReadPipe passes only bulk or interrupt types, so every other value is filled as bulk.
        if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT)
            libusb_fill_interrupt_transfer(transfer, device.Handle, pipe, buffer, static_cast<int>(size),
                                           OnTransferDone, t, timeoutMs);
        else
            libusb_fill_bulk_transfer(transfer, device.Handle, pipe, buffer, static_cast<int>(size), OnTransferDone,
                                      t, timeoutMs);
        TMutexLock lock(fMutex);
        // Checked in order: a closed or unclaimed device gives ERROR_INVALID_HANDLE, and only then
        // does a gone device give ERROR_DEVICE_REMOVED.
        uint32_t error = device.Closed || !device.Claimed ? ERROR_INVALID_HANDLE : 0;
        if (error == 0 && device.Gone) error = ERROR_DEVICE_REMOVED;
        if (error == 0) {
            // Marks o pending and owned by this provider before libusb can complete it.
            Begin(o);
            device.InFlight.insert(t);
            fByOverlapped[&o] = t;
            const int r = libusb_submit_transfer(transfer);
            // A started read follows the overlapped convention: false, with ERROR_IO_PENDING as
            // the last error.
            if (r == 0) return Fail(ERROR_IO_PENDING);
            // The submission failed, so the bookkeeping is undone, and o is completed with the
            // error and released so it is not left pending.
            device.InFlight.erase(t);
            fByOverlapped.erase(&o);
            Complete(o, ErrorOfLibUsb(r), 0);
            TOverlappedProvider::Release(o);
            error = ErrorOfLibUsb(r);
            if (r == LIBUSB_ERROR_NO_DEVICE) device.Gone = true;
        }
        // Reached both when the checks refuse the read and when submission fails; in both cases
        // libusb never queued the transfer.
        libusb_free_transfer(transfer);
        delete t;
        return Fail(error);
    }

    /// Runs on whichever thread handles libusb's events. Records, signals, frees: nothing else.
    void Done(TTransfer* t) {
        // Runs on the event thread. It records the status and count, wakes every drain waiter,
        // then frees the transfer and its record.
        libusb_transfer* transfer = t->Transfer;
        {
            TMutexLock lock(fMutex);
            const uint32_t status = ErrorOfTransfer(transfer->status);
            if (status == ERROR_DEVICE_REMOVED) t->Device->Gone = true;
            // A count is reported only on success. A cancelled read that had already received 512
            // bytes reports 0.
            const uint32_t count = status == ERROR_SUCCESS ? static_cast<uint32_t>(transfer->actual_length) : 0;
            fByOverlapped.erase(t->Overlapped);
            t->Device->InFlight.erase(t);
            Complete(*t->Overlapped, status, count);
        }
        // Notified after the lock is released, so waiters in WaitUntil can take it at once and
        // recheck their condition.
        fDrained.notify_all();
        libusb_free_transfer(transfer);
        delete t;
    }

    /// Cancels the reads of device that match and waits until each has completed. allPipes: every pipe.
    void CancelAndDrain(TUsbDevice& device, bool allPipes, uint8_t pipe) {
        // Cancels every matching read under the lock. Each completion then reaches Done on the
        // event thread and leaves InFlight, while WaitUntil releases the lock as it waits. A read
        // that finishes on its own before its cancel takes effect leaves InFlight the same way.
        TMutexLock lock(fMutex);
        // Rescans the set on each check, because Done shrinks it while this thread waits.
        auto matches = [&] {
            for (TTransfer* t : device.InFlight)
                if (allPipes || t->Pipe == pipe) return true;
            return false;
        };
        for (TTransfer* t : device.InFlight)
            if (allPipes || t->Pipe == pipe) libusb_cancel_transfer(t->Transfer);
        WaitUntil(lock, [&] { return !matches(); }, device.Path);
    }

    // True only for a record that this provider issued and that has not yet completed.
    bool OverlappedPending(const TOverlapped& o) override {
        TMutexLock lock(fMutex);
        return ProviderOf(o) == this && IsPending(o);
    }

    // Returns false when o is not a read in flight here: never submitted, or already completed.
    // Otherwise it cancels the read and returns only after Done has completed it.
    bool CancelOverlapped(TOverlapped& o) override {
        TMutexLock lock(fMutex);
        auto it = fByOverlapped.find(&o);
        if (it == fByOverlapped.end()) return false;
        const std::string path = it->second->Device->Path;
        libusb_cancel_transfer(it->second->Transfer);
        WaitUntil(lock, [&] { return !IsPending(o); }, path);
        return true;
    }

    /// The result of o; false with ERROR_IO_INCOMPLETE while it is pending (after waiting, with wait).
    bool Result(TOverlapped& o, uint32_t& transferred, bool wait) {
        // The event may be set while o still counts as pending, so the loop rechecks after each
        // wake-up. A failed wait ends the call at once.
        if (wait) {
            TDeviceEvent* events[] = {&o.Event()};
            while (OverlappedPending(o))
                if (WaitForEvents(events, INFINITE_TIMEOUT) == WAIT_FAILED_RESULT) return false;
        }
        TMutexLock lock(fMutex);
        if (ProviderOf(o) != this) return Fail(ERROR_INVALID_PARAMETER);
        if (IsPending(o)) return Fail(ERROR_IO_INCOMPLETE);
        transferred = Transferred(o);
        const uint32_t status = Status(o);
        // o is released before its status is reported, so a failed read also leaves the record
        // ready for reuse.
        TOverlappedProvider::Release(o);
        if (status != ERROR_SUCCESS) return Fail(status);
        return true;
    }

    bool Owns(const TOverlapped& o) {
        TMutexLock lock(fMutex);
        return ProviderOf(o) == this;
    }

private:
    // Private, so only Instance creates the provider.
    TLibUsb() = default;

    template <class Predicate>
    void WaitUntil(TMutexLock& lock, Predicate done, const std::string& path) QV_REQUIRES(fMutex) {
        const auto reportAt = std::chrono::steady_clock::now() + DRAIN_REPORT_AFTER;
        while (!done())
            if (!lock.WaitUntil(fDrained, reportAt)) break;
        if (done()) return;
        OutputDebugString("usb: " + path + ": reads are slow to end after a cancel; still waiting");
        while (!done()) lock.Wait(fDrained);
    }

    // Completions for reads and control requests both run here. The 200 ms poll bounds how late
    // the stop flag is noticed. Interrupted and time-out results are routine and do not pause the
    // loop.
    void HandleEvents(const std::atomic<bool>& stop) {
        while (!stop.load()) {
            timeval tv{0, EVENT_POLL_US};
            const int r = libusb_handle_events_timeout_completed(fContext, &tv, nullptr);
            if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED && r != LIBUSB_ERROR_TIMEOUT)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a failing poll must not spin
        }
    }

    TMutex fMutex;
    // Notified by Done after each read completes; CancelAndDrain and CancelOverlapped wait on it.
    std::condition_variable fDrained;
    libusb_context* fContext = nullptr;  ///< made under fMutex, then read without it until the process ends
    int fUsers QV_GUARDED_BY(fMutex) = 0;
    // Shared with the running thread's lambda; replaced at each start from zero users.
    std::shared_ptr<std::atomic<bool>> fStop QV_GUARDED_BY(fMutex);
    std::thread fEvents QV_GUARDED_BY(fMutex);
    // The table's reference to each open device, keyed by its handle.
    std::unordered_map<TDeviceHandle, std::shared_ptr<TUsbDevice>> fDevices QV_GUARDED_BY(fMutex);
    // Lets CancelOverlapped find the libusb transfer behind a caller's record.
    std::unordered_map<const TOverlapped*, TTransfer*> fByOverlapped QV_GUARDED_BY(fMutex);
};

// user_data is the TTransfer that Submit attached to the transfer.
void LIBUSB_CALL OnTransferDone(libusb_transfer* transfer) {
    TLibUsb::Instance().Done(static_cast<TTransfer*>(transfer->user_data));
}

// The libusb handle is closed before Release, which may stop the event thread when this is the
// last user. A non-null Handle means OpenUsbDevice's Acquire succeeded.
TUsbDevice::~TUsbDevice() {
    if (Handle) libusb_close(Handle);
    if (Fd >= 0) ::close(Fd);
    if (Handle) TLibUsb::Instance().Release();
}

/// The device of an initialised interface; false with ERROR_INVALID_HANDLE otherwise.
std::shared_ptr<TUsbDevice> Resolve(WINUSB_INTERFACE_HANDLE handle) {
    // An interface handle carries the device handle's number. Values above INT32_MAX cannot be
    // descriptor numbers, so they are refused before the narrowing cast.
    if (handle > static_cast<WINUSB_INTERFACE_HANDLE>(INT32_MAX)) {
        SetLastDeviceError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto device = TLibUsb::Instance().Find(static_cast<TDeviceHandle>(handle));
    bool claimed = false;
    if (device) {
        TMutexLock lock(TLibUsb::Instance().Mutex());
        claimed = device->Claimed;
    }
    if (!claimed) {
        SetLastDeviceError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return device;
}

// Reads the flag under the provider's lock, because completions set it from the event thread.
bool Gone(TUsbDevice& device) {
    TMutexLock lock(TLibUsb::Instance().Mutex());
    return device.Gone;
}

// Only a no-device error marks the device gone. Errors such as busy or access denied leave it
// usable.
void MarkGone(TUsbDevice& device, int libusbError) {
    if (libusbError != LIBUSB_ERROR_NO_DEVICE) return;
    TMutexLock lock(TLibUsb::Instance().Mutex());
    device.Gone = true;
}

/// Interface 0's alternate setting alt, from the device's configuration descriptor; null when absent.
/// config is freed by the caller.
const libusb_interface_descriptor* FindSetting(TUsbDevice& device, uint8_t alt, libusb_config_descriptor*& config) {
    // alt indexes each interface's altsetting array rather than matching bAlternateSetting. Any
    // interface whose entry at that index reports interface number 0 matches. On every path,
    // config is either null or a descriptor the caller must free.
    config = nullptr;
    if (libusb_get_active_config_descriptor(libusb_get_device(device.Handle), &config) != 0 || config == nullptr)
        return nullptr;
    for (uint8_t i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        if (alt < interface.num_altsetting && interface.altsetting[alt].bInterfaceNumber == SENSOR_INTERFACE)
            return &interface.altsetting[alt];
    }
    return nullptr;
}

/// The transfer type of IN pipe, or -1 when interface 0 has no such endpoint.
int PipeType(TUsbDevice& device, uint8_t pipe) {
    // Looks only at alternate setting 0. The address is compared with its direction bit, so 0x81
    // and 0x01 are different pipes. bmAttributes & 3 is the USB transfer type (2 bulk, 3
    // interrupt), and the last matching endpoint wins.
    libusb_config_descriptor* config = nullptr;
    int type = -1;
    if (const auto* setting = FindSetting(device, 0, config)) {
        for (uint8_t e = 0; e < setting->bNumEndpoints; ++e)
            if (setting->endpoint[e].bEndpointAddress == pipe) type = setting->endpoint[e].bmAttributes & 3;
    }
    if (config) libusb_free_config_descriptor(config);
    return type;
}

// ---- the function table -----------------------------------------------------------------------

bool Initialize(TDeviceHandle DeviceHandle, WINUSB_INTERFACE_HANDLE* InterfaceHandle) {
    // The interface handle returned is the device handle's own number. A successful claim also
    // resets the control time-out and clears all policies, so an Initialize after Free starts from
    // the defaults.
    if (InterfaceHandle == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    auto device = TLibUsb::Instance().Find(DeviceHandle);
    if (!device) return Fail(ERROR_INVALID_HANDLE);
    bool reattach = false;
    // Only a result of 1 (driver bound) leads to a detach; 0 and errors skip it.
    if (libusb_kernel_driver_active(device->Handle, SENSOR_INTERFACE) == 1) {
        if (int r = libusb_detach_kernel_driver(device->Handle, SENSOR_INTERFACE); r != 0) {
            OutputDebugString("usb: " + device->Path + ": cannot detach the kernel driver of interface 0: " +
                              libusb_error_name(r));
            MarkGone(*device, r);
            return Fail(ErrorOfLibUsb(r));
        }
        reattach = true;
    }
    if (int r = libusb_claim_interface(device->Handle, SENSOR_INTERFACE); r != 0) {
        OutputDebugString("usb: " + device->Path + ": cannot claim interface 0: " + libusb_error_name(r) +
                          (r == LIBUSB_ERROR_BUSY ? " (another program uses the sensor)" : ""));
        // Gives back the driver that this call detached, so a failed claim leaves the interface as
        // it was found.
        if (reattach) libusb_attach_kernel_driver(device->Handle, SENSOR_INTERFACE);
        MarkGone(*device, r);
        return Fail(ErrorOfLibUsb(r));
    }
    // Written under the lock because Resolve, Submit and ControlTransfer read these fields under
    // it.
    TMutexLock lock(TLibUsb::Instance().Mutex());
    device->Claimed = true;
    device->Reattach = reattach;
    device->ControlTimeoutMs = DEFAULT_CONTROL_TIMEOUT_MS;
    device->Policies.clear();
    *InterfaceHandle = static_cast<WINUSB_INTERFACE_HANDLE>(DeviceHandle);
    return true;
}

/// Ends the reads, gives interface 0 back and re-attaches its kernel driver. Safe on a gone device.
void ReleaseInterface(TUsbDevice& device) {
    // Drains every read first, so none is in flight when the interface goes back. A second call
    // finds Claimed false and returns. The release and re-attach run outside the lock, following
    // the class's lock order, and their results are ignored.
    TLibUsb& lib = TLibUsb::Instance();
    lib.CancelAndDrain(device, true, 0);
    bool reattach = false;
    {
        TMutexLock lock(lib.Mutex());
        if (!device.Claimed) return;
        device.Claimed = false;
        reattach = device.Reattach;
    }
    libusb_release_interface(device.Handle, SENSOR_INTERFACE);
    if (reattach) libusb_attach_kernel_driver(device.Handle, SENSOR_INTERFACE);
}

// Only gives the interface back; the device stays open and Initialize can claim it again.
bool Free(WINUSB_INTERFACE_HANDLE InterfaceHandle) {
    auto device = Resolve(InterfaceHandle);
    if (!device) return false;
    ReleaseInterface(*device);
    return true;
}

/// One control transfer in flight. Shared by the caller and the transfer (the completion may still be
/// running when a caller that gave up has gone); the data stage lives here, never in the caller's buffer.
struct TControlCall {
    // The first LIBUSB_CONTROL_SETUP_SIZE bytes hold the setup packet, then wLength bytes of data.
    // With wLength 18 the block is 26 bytes.
    std::vector<uint8_t> Block;  ///< setup packet, then the data stage
    // Set by OnControlDone after the fields below are final.
    TDeviceEvent Done;
    // Guarded by the provider's lock.
    libusb_transfer* Transfer = nullptr;  ///< null once completed
    libusb_transfer_status Status = LIBUSB_TRANSFER_ERROR;
    // Bytes moved in the data stage, not counting the setup packet.
    int Actual = 0;
};

// user_data is a heap-allocated shared_ptr. Moving it out keeps the call alive to the end of this
// function even when the caller has already gone. The event is set last, so a woken caller reads
// settled fields.
void LIBUSB_CALL OnControlDone(libusb_transfer* transfer) {
    auto* holder = static_cast<std::shared_ptr<TControlCall>*>(transfer->user_data);
    const std::shared_ptr<TControlCall> call = std::move(*holder);
    delete holder;
    {
        TMutexLock lock(TLibUsb::Instance().Mutex());
        call->Status = transfer->status;
        call->Actual = transfer->actual_length;
        call->Transfer = nullptr;
    }
    libusb_free_transfer(transfer);
    call->Done.Set();
}

// Asynchronous underneath, so that a program that is ending (AbortDeviceWaits) does not wait out a
// device that does not answer: the transfer is cancelled and the call ends with ERROR_OPERATION_ABORTED.
// The provider's event thread completes it; the caller's buffer is written only here, after completion.
bool ControlTransfer(WINUSB_INTERFACE_HANDLE InterfaceHandle, WINUSB_SETUP_PACKET SetupPacket, uint8_t* Buffer,
                     uint32_t BufferLength, uint32_t* LengthTransferred, TOverlapped* Overlapped) {
    // Cleared first so every failure path reports 0 bytes.
    if (LengthTransferred) *LengthTransferred = 0;
    auto device = Resolve(InterfaceHandle);
    if (!device) return false;
    // Overlapped control requests are refused, and the buffer must hold wLength bytes whenever
    // there is a data stage.
    if (Overlapped != nullptr || BufferLength < SetupPacket.wLength || (SetupPacket.wLength > 0 && !Buffer))
        return Fail(ERROR_INVALID_PARAMETER);
    TDeviceEvent& abort = DeviceWaitsAbortEvent();
    // A program that is already ending gets no new request.
    if (abort.Signalled()) return Fail(ERROR_OPERATION_ABORTED);
    const bool in = (SetupPacket.bmRequestType & LIBUSB_ENDPOINT_IN) != 0;
    auto call = std::make_shared<TControlCall>();
    // The completion event could not be created.
    if (!call->Done.Valid()) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    call->Block.resize(LIBUSB_CONTROL_SETUP_SIZE + SetupPacket.wLength);
    libusb_fill_control_setup(call->Block.data(), SetupPacket.bmRequestType, SetupPacket.bRequest, SetupPacket.wValue,
                              SetupPacket.wIndex, SetupPacket.wLength);
    // OUT data is copied in before submission. IN data reaches Buffer only after completion, so a
    // cancelled request never writes to it.
    if (!in && SetupPacket.wLength > 0)
        std::memcpy(call->Block.data() + LIBUSB_CONTROL_SETUP_SIZE, Buffer, SetupPacket.wLength);
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    if (transfer == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    TLibUsb& lib = TLibUsb::Instance();
    {
        TMutexLock lock(lib.Mutex());
        // Checked under the same lock as the submission, so removal recorded by a completion is
        // seen here.
        if (device->Gone) {
            libusb_free_transfer(transfer);
            return Fail(ERROR_DEVICE_REMOVED);
        }
        const uint32_t timeoutMs = device->ControlTimeoutMs;
        // The new shared_ptr gives the transfer its own reference to the call. INFINITE_TIMEOUT
        // becomes 0, which libusb treats as no limit.
        libusb_fill_control_transfer(transfer, device->Handle, call->Block.data(), OnControlDone,
                                     new std::shared_ptr<TControlCall>(call),
                                     timeoutMs == INFINITE_TIMEOUT ? 0 : timeoutMs);
        call->Transfer = transfer;
        // The callback will never run, so its shared_ptr holder and the transfer are freed here.
        if (const int r = libusb_submit_transfer(transfer); r != 0) {
            delete static_cast<std::shared_ptr<TControlCall>*>(transfer->user_data);
            libusb_free_transfer(transfer);
            if (r == LIBUSB_ERROR_NO_DEVICE) device->Gone = true;
            return Fail(ErrorOfLibUsb(r));
        }
    }
    // A result of 0 means Done was set; any other result (abort, or a failed wait) leads to a
    // cancel.
    TDeviceEvent* events[] = {&call->Done, &abort};
    if (WaitForEvents(events, INFINITE_TIMEOUT) != 0) {
        {
            TMutexLock lock(lib.Mutex());
            // Transfer is null once OnControlDone has run; both sides touch it only under this
            // lock.
            if (call->Transfer) libusb_cancel_transfer(call->Transfer);
        }
        // A cancel ends the transfer at once (the device is not asked); the handle must not close under it.
        TDeviceEvent* done[] = {&call->Done};
        // DRAIN_REPORT_AFTER.count() * 1000 = 2 * 1000 = 2000 ms before the slow end is reported.
        if (WaitForEvents(done, static_cast<uint32_t>(DRAIN_REPORT_AFTER.count() * 1000)) != 0) {
            OutputDebugString("usb: " + device->Path + ": a cancelled control request is slow to end; still waiting");
            WaitForEvents(done, INFINITE_TIMEOUT);
        }
    }
    libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
    int actual = 0;
    {
        TMutexLock lock(lib.Mutex());
        status = call->Status;
        // Limits the count to 0..wLength, so the copy into Buffer never goes past what the caller
        // declared. Example: wLength 18 gives at most 18.
        actual = std::clamp(call->Actual, 0, static_cast<int>(SetupPacket.wLength));
        if (status == LIBUSB_TRANSFER_NO_DEVICE) device->Gone = true;
    }
    // If the request completed before the cancel reached it, the status is COMPLETED and the call
    // succeeds even though the abort was signalled.
    if (status == LIBUSB_TRANSFER_CANCELLED) return Fail(ERROR_OPERATION_ABORTED);
    if (status != LIBUSB_TRANSFER_COMPLETED) return Fail(ErrorOfTransfer(status));
    if (in && actual > 0) std::memcpy(Buffer, call->Block.data() + LIBUSB_CONTROL_SETUP_SIZE, actual);
    if (LengthTransferred) *LengthTransferred = static_cast<uint32_t>(actual);
    return true;
}

bool GetDescriptor(WINUSB_INTERFACE_HANDLE InterfaceHandle, uint8_t DescriptorType, uint8_t Index, uint16_t LanguageID,
                   uint8_t* Buffer, uint32_t BufferLength, uint32_t* LengthTransferred) {
    // Passes this file's ControlTransfer to the shared helper, so descriptor reads use the same
    // control path, time-out and abort handling.
    return GetDescriptorByControlTransfer(ControlTransfer, InterfaceHandle, DescriptorType, Index, LanguageID, Buffer,
                                          BufferLength, LengthTransferred);
}

bool ReadPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, uint8_t PipeID, uint8_t* Buffer, uint32_t BufferLength,
              uint32_t* LengthTransferred, TOverlapped* Overlapped) {
    if (LengthTransferred) *LengthTransferred = 0;
    auto device = Resolve(InterfaceHandle);
    if (!device) return false;
    // A device that is gone has no descriptors to look the pipe up in: say removed, not a bad pipe.
    if (Gone(*device)) return Fail(ERROR_DEVICE_REMOVED);
    // A pipe type of -1 can also mean the descriptors were unreadable because the device left. The
    // sysfs check tells removal apart from a wrong pipe ID.
    const int type = PipeType(*device, PipeID);
    if (type < 0 && !UsbDevicePresent(device->Path)) {
        MarkGone(*device, LIBUSB_ERROR_NO_DEVICE);
        return Fail(ERROR_DEVICE_REMOVED);
    }
    // The pipe must be an IN endpoint (bit 0x80) of type bulk or interrupt, and the buffer must
    // hold 1 to 1,048,576 bytes. A pipe missing from a present device fails here.
    if (Buffer == nullptr || BufferLength == 0 || BufferLength > MAXIMUM_TRANSFER_SIZE || !(PipeID & 0x80) ||
        (type != LIBUSB_TRANSFER_TYPE_BULK && type != LIBUSB_TRANSFER_TYPE_INTERRUPT))
        return Fail(ERROR_INVALID_PARAMETER);
    // A record that is still pending cannot start a second read.
    if (Overlapped != nullptr && Overlapped->Pending()) return Fail(ERROR_INVALID_PARAMETER);
    uint32_t timeoutMs = 0;
    {
        TMutexLock lock(TLibUsb::Instance().Mutex());
        // Only a PIPE_TRANSFER_TIMEOUT set on this pipe applies; without one the time-out stays 0,
        // which libusb treats as no limit.
        auto it = device->Policies.find({PipeID, PIPE_TRANSFER_TIMEOUT});
        if (it != device->Policies.end()) std::memcpy(&timeoutMs, it->second.data(), 4);
    }
    TLibUsb& lib = TLibUsb::Instance();
    // The overlapped form returns Submit's result as is: a started read returns false with
    // ERROR_IO_PENDING.
    if (Overlapped != nullptr)
        return lib.Submit(*device, PipeID, static_cast<uint8_t>(type), Buffer, BufferLength, timeoutMs, *Overlapped);
    // The synchronous form uses a local record. Submit reports a started read as false with
    // ERROR_IO_PENDING, so any other error ends the call here.
    TOverlapped local;
    if (lib.Submit(*device, PipeID, static_cast<uint8_t>(type), Buffer, BufferLength, timeoutMs, local) ||
        GetLastDeviceError() != ERROR_IO_PENDING)
        return false;
    uint32_t transferred = 0;
    // Waits for completion and releases the local record before it goes out of scope.
    const bool ok = lib.Result(local, transferred, true);
    if (LengthTransferred) *LengthTransferred = transferred;
    return ok;
}

bool GetOverlappedResult(WINUSB_INTERFACE_HANDLE, TOverlapped* Overlapped, uint32_t* NumberOfBytesTransferred,
                         bool Wait) {
    // The interface handle is ignored; the record alone identifies the read.
    if (Overlapped == nullptr || NumberOfBytesTransferred == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    // A read outlives a freed interface only until it is waited for: no interface lookup here.
    return TLibUsb::Instance().Result(*Overlapped, *NumberOfBytesTransferred, Wait);
}

bool AbortPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, uint8_t PipeID) {
    auto device = Resolve(InterfaceHandle);
    if (!device) return false;
    // Cancels and waits for the reads of one pipe, which then complete with
    // ERROR_OPERATION_ABORTED. The interface stays claimed.
    TLibUsb::Instance().CancelAndDrain(*device, false, PipeID);
    return true;
}

// A missing alternate setting gives ERROR_NO_MORE_ITEMS, so callers can step through alternate
// indices until that error.
bool QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE InterfaceHandle, uint8_t AlternateInterfaceNumber,
                            USB_INTERFACE_DESCRIPTOR* UsbAltInterfaceDescriptor) {
    auto device = Resolve(InterfaceHandle);
    if (!device) return false;
    if (UsbAltInterfaceDescriptor == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    libusb_config_descriptor* config = nullptr;
    const auto* s = FindSetting(*device, AlternateInterfaceNumber, config);
    if (s) {
        *UsbAltInterfaceDescriptor = {s->bLength,          s->bDescriptorType,    s->bInterfaceNumber,
                                      s->bAlternateSetting, s->bNumEndpoints,      s->bInterfaceClass,
                                      s->bInterfaceSubClass, s->bInterfaceProtocol, s->iInterface};
    }
    if (config) libusb_free_config_descriptor(config);
    return s ? true : Fail(ERROR_NO_MORE_ITEMS);
}

// PipeIndex indexes the endpoints of the chosen alternate setting. The pipe type is bmAttributes &
// 3; an index past the last endpoint gives ERROR_NO_MORE_ITEMS.
bool QueryPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, uint8_t AlternateInterfaceNumber, uint8_t PipeIndex,
               WINUSB_PIPE_INFORMATION* PipeInformation) {
    auto device = Resolve(InterfaceHandle);
    if (!device) return false;
    if (PipeInformation == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    libusb_config_descriptor* config = nullptr;
    const auto* s = FindSetting(*device, AlternateInterfaceNumber, config);
    const bool found = s && PipeIndex < s->bNumEndpoints;
    if (found) {
        const libusb_endpoint_descriptor& e = s->endpoint[PipeIndex];
        *PipeInformation = {static_cast<USBD_PIPE_TYPE>(e.bmAttributes & 3), e.bEndpointAddress, e.wMaxPacketSize,
                            e.bInterval};
    }
    if (config) libusb_free_config_descriptor(config);
    return found ? true : Fail(ERROR_NO_MORE_ITEMS);
}

// True for the control pipe and for any endpoint address in alternate setting 0.
bool KnownPipe(TUsbDevice& device, uint8_t pipe) { return pipe == CONTROL_PIPE || PipeType(device, pipe) >= 0; }

bool GetPipePolicy(WINUSB_INTERFACE_HANDLE InterfaceHandle, uint8_t PipeID, uint32_t PolicyType, uint32_t* ValueLength,
                   void* Value) {
    auto device = Resolve(InterfaceHandle);
    if (!device) return false;
    // Both validations share one error: a pipe not in alternate setting 0 and a policy type
    // outside the accepted range.
    if (ValueLength == nullptr || !KnownPipe(*device, PipeID) || PolicyType < SHORT_PACKET_TERMINATE ||
        PolicyType > RESET_PIPE_ON_RESUME_POLICY)
        return Fail(ERROR_INVALID_PARAMETER);
    // The default is zeroes, sized per PolicySize. A stored value comes first, and only unset
    // types get the special defaults below.
    std::vector<uint8_t> value(PolicySize(PolicyType), 0);
    {
        TMutexLock lock(TLibUsb::Instance().Mutex());
        auto it = device->Policies.find({PipeID, PolicyType});
        if (it != device->Policies.end()) {
            value = it->second;
        } else if (PolicyType == MAXIMUM_TRANSFER_SIZE_POLICY) {
            std::memcpy(value.data(), &MAXIMUM_TRANSFER_SIZE, 4);
        } else if (PolicyType == PIPE_TRANSFER_TIMEOUT && PipeID == CONTROL_PIPE) {
            // Reports the live control time-out, with no limit shown as 0. When nothing was set,
            // that is 10000.
            const uint32_t ms = device->ControlTimeoutMs == INFINITE_TIMEOUT ? 0 : device->ControlTimeoutMs;
            std::memcpy(value.data(), &ms, 4);
        } else if (PolicyType == ALLOW_PARTIAL_READS) {
            value[0] = 1;
        }
    }
    // The size is checked before Value, and *ValueLength changes only on success.
    if (*ValueLength < value.size()) return Fail(ERROR_INSUFFICIENT_BUFFER);
    if (Value == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::memcpy(Value, value.data(), value.size());
    *ValueLength = static_cast<uint32_t>(value.size());
    return true;
}

// Stores the raw bytes for later GetPipePolicy calls. Only PIPE_TRANSFER_TIMEOUT has an effect in
// this file: on pipe 0 through ControlTimeoutMs, and on an IN pipe through ReadPipe's lookup of
// Policies.
bool SetPipePolicy(WINUSB_INTERFACE_HANDLE InterfaceHandle, uint8_t PipeID, uint32_t PolicyType, uint32_t ValueLength,
                   const void* Value) {
    auto device = Resolve(InterfaceHandle);
    if (!device) return false;
    if (Value == nullptr || !KnownPipe(*device, PipeID) || PolicyType < SHORT_PACKET_TERMINATE ||
        PolicyType > RESET_PIPE_ON_RESUME_POLICY || PolicyType == MAXIMUM_TRANSFER_SIZE_POLICY ||
        ValueLength != PolicySize(PolicyType))
        return Fail(ERROR_INVALID_PARAMETER);
    const auto* bytes = static_cast<const uint8_t*>(Value);
    TMutexLock lock(TLibUsb::Instance().Mutex());
    device->Policies[{PipeID, PolicyType}].assign(bytes, bytes + ValueLength);
    if (PipeID == CONTROL_PIPE && PolicyType == PIPE_TRANSFER_TIMEOUT) {
        uint32_t ms = 0;
        std::memcpy(&ms, Value, 4);
        device->ControlTimeoutMs = ms == 0 ? INFINITE_TIMEOUT : ms;  // 0: no time-out, as the generic driver has it
    }
    return true;
}

// The control pipe needs nothing and succeeds. For another pipe the halt is cleared outside the
// provider's lock, following the class's lock order.
bool ResetPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, uint8_t PipeID) {
    auto device = Resolve(InterfaceHandle);
    if (!device) return false;
    if (!KnownPipe(*device, PipeID)) return Fail(ERROR_INVALID_PARAMETER);
    if (Gone(*device)) return Fail(ERROR_DEVICE_REMOVED);
    if (PipeID == CONTROL_PIPE) return true;
    if (int r = libusb_clear_halt(device->Handle, PipeID); r != 0) {
        MarkGone(*device, r);
        return Fail(ErrorOfLibUsb(r));
    }
    return true;
}

// Positional aggregate initialisation: the order must match TWinUsbFunctionTable's members, where
// ResetPipe comes before SetPipePolicy.
const TWinUsbFunctionTable kLibUsbTable{
    Initialize, Free,     GetDescriptor, ControlTransfer, ReadPipe,      GetOverlappedResult,
    AbortPipe,  QueryInterfaceSettings, QueryPipe, GetPipePolicy, ResetPipe, SetPipePolicy,
};

// Parses one unsigned decimal number. It fails when the file is missing or does not start with a
// number.
bool ReadNumber(const std::string& file, unsigned& value) {
    std::ifstream in(file);
    return static_cast<bool>(in >> value);
}

// Maps the errno from the device-node access check onto the codes OpenUsbDevice reports.
uint32_t OpenError(int error) {
    switch (error) {
        case ENOENT:
        case ENODEV:
        case ENXIO: return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM: return ERROR_ACCESS_DENIED;
        default: return ERROR_GEN_FAILURE;
    }
}

}  // namespace

bool IsUsbPortSysName(const std::string& name) {
    // BUS-PORT[.PORT...]: digits, one dash, then dot-separated digit groups.
    const size_t dash = name.find('-');
    // Examples: "1-2.3" passes; "1-", "-2", "1-.2" and "1-2." all fail. So does an interface entry
    // such as "1-2:1.0", because of the colon.
    if (dash == 0 || dash == std::string::npos || dash + 1 >= name.size()) return false;
    for (size_t i = 0; i < dash; ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    bool digitBefore = false;
    for (size_t i = dash + 1; i < name.size(); ++i) {
        const char c = name[i];
        if (c >= '0' && c <= '9') {
            digitBefore = true;
        } else if (c == '.' && digitBefore) {
            digitBefore = false;
        } else {
            return false;
        }
    }
    // Must end on a digit and be at most 64 characters.
    return digitBefore && name.size() <= 64;
}

bool UsbDevicePresent(const std::string& path) {
    // Present means the port's sysfs entry exists; an unrecognised path counts as absent.
    const std::string name = UsbSysName(path);
    return !name.empty() && ::access(("/sys/bus/usb/devices/" + name).c_str(), F_OK) == 0;
}

bool IsUsbDevicePath(const std::string& path) { return !UsbSysName(path).empty(); }

std::string UsbSysName(const std::string& path) {
    const std::string prefix = USB_PATH_PREFIX;
    // Anything not starting with USB_PATH_PREFIX, or whose remainder is not a port name, gives an
    // empty name.
    if (path.compare(0, prefix.size(), prefix) != 0) return {};
    std::string name = path.substr(prefix.size());
    return IsUsbPortSysName(name) ? name : std::string();
}

libusb_device_handle* OpenLibUsbDevice(libusb_context* context, unsigned bus, unsigned address, int& error) {
    // A device just plugged in may reach libusb's list a little after sysfs: look again for a while.
    error = LIBUSB_ERROR_NO_DEVICE;
    // Only LIBUSB_ERROR_NO_DEVICE keeps the loop going. After 50 lookups without the device it
    // returns null with that error.
    for (int attempt = 0; attempt < OPEN_LOOKUPS && error == LIBUSB_ERROR_NO_DEVICE; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(OPEN_LOOKUP_PAUSE);
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(context, &list);
        for (ssize_t i = 0; i < count; ++i) {
            if (libusb_get_bus_number(list[i]) != bus || libusb_get_device_address(list[i]) != address) continue;
            libusb_device_handle* handle = nullptr;
            error = libusb_open(list[i], &handle);
            if (error == 0) {
                libusb_free_device_list(list, 1);
                return handle;
            }
            // The device is listed but could not be opened. error is no longer NO_DEVICE, so the
            // outer loop ends too and the caller sees the real error.
            break;
        }
        // A negative count means no list was returned, so there is nothing to free and error stays
        // NO_DEVICE for another try.
        if (count >= 0) libusb_free_device_list(list, 1);
    }
    return nullptr;
}

// Resolves the port name through sysfs to a bus and address, checks the device node, opens libusb
// on it, and returns a /dev/null descriptor number as the handle.
TDeviceHandle OpenUsbDevice(const std::string& path) {
    const std::string name = UsbSysName(path);
    if (name.empty()) {
        SetLastDeviceError(ERROR_FILE_NOT_FOUND);
        return INVALID_DEVICE_HANDLE;
    }
    const std::string sysfs = "/sys/bus/usb/devices/" + name;
    unsigned bus = 0;
    unsigned address = 0;
    if (!ReadNumber(sysfs + "/busnum", bus) || !ReadNumber(sysfs + "/devnum", address)) {
        SetLastDeviceError(ERROR_FILE_NOT_FOUND);
        return INVALID_DEVICE_HANDLE;
    }
    char node[64];
    // Bus 1, address 7 gives /dev/bus/usb/001/007. Even two 10-digit values give 34 characters,
    // within the 64-byte buffer.
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", bus, address);
    // Checked before libusb is involved, so a permission problem gets a clear message and
    // ERROR_ACCESS_DENIED.
    if (::access(node, R_OK | W_OK) != 0) {
        const int error = errno;
        OutputDebugString("usb: cannot open " + std::string(node) + " (" + path + "): " + std::strerror(error) +
                          (error == EACCES ? "; run `qvtool doctor` to see why" : ""));
        SetLastDeviceError(OpenError(error));
        return INVALID_DEVICE_HANDLE;
    }
    // The handle is a descriptor number of our own, so it never equals a device socket's handle.
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetLastDeviceError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_DEVICE_HANDLE;
    }
    TLibUsb& lib = TLibUsb::Instance();
    libusb_context* context = lib.Acquire();
    // Stays LIBUSB_ERROR_OTHER when no context could be made, so that case reports
    // ERROR_GEN_FAILURE.
    int r = LIBUSB_ERROR_OTHER;
    libusb_device_handle* handle = context ? OpenLibUsbDevice(context, bus, address, r) : nullptr;
    if (handle == nullptr) {
        OutputDebugString("usb: " + path + ": libusb cannot open the device: " + libusb_error_name(r));
        // Undoes this call's Acquire only when it succeeded.
        if (context) lib.Release();
        ::close(fd);
        // A device that never appeared in libusb's list reads as not found.
        SetLastDeviceError(r == LIBUSB_ERROR_NO_DEVICE ? ERROR_FILE_NOT_FOUND : ErrorOfLibUsb(r));
        return INVALID_DEVICE_HANDLE;
    }
    // From here the destructor undoes the descriptor, the libusb handle and the Acquire.
    auto device = std::make_shared<TUsbDevice>();
    device->Fd = fd;
    device->Handle = handle;
    device->Path = path;
    lib.Add(device);
    return fd;
}

// Each call raises the provider's user count and must be paired with ReleaseLibUsb.
libusb_context* AcquireLibUsb() { return TLibUsb::Instance().Acquire(); }
void ReleaseLibUsb() { TLibUsb::Instance().Release(); }

// True only while the handle is in the table, so false after CloseUsbDevice.
bool IsUsbDeviceHandle(TDeviceHandle handle) { return TLibUsb::Instance().Find(handle) != nullptr; }

uint32_t UsbDeviceConnectionError(TDeviceHandle handle) {
    const std::shared_ptr<TUsbDevice> device = TLibUsb::Instance().Find(handle);
    if (!device) return ERROR_INVALID_HANDLE;
    // 0 for an open device that libusb has not reported missing.
    return Gone(*device) ? ERROR_DEVICE_REMOVED : 0;
}

// Take comes first, so no new lookup finds the handle while ReleaseInterface drains reads and
// gives back the interface.
bool CloseUsbDevice(TDeviceHandle handle) {
    auto device = TLibUsb::Instance().Take(handle);
    if (!device) return Fail(ERROR_INVALID_HANDLE);
    ReleaseInterface(*device);
    return true;  // the handle itself closes with the last reference
}

// The table has static storage, so the pointer stays valid for the whole program.
const TWinUsbFunctionTable* LibUsbWinUsbFunctions() { return &kLibUsbTable; }

// True only for a record that a read through this provider has marked and not yet released.
bool IsLibUsbOverlapped(const TOverlapped& overlapped) { return TLibUsb::Instance().Owns(overlapped); }

}  // namespace qv
