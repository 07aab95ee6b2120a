// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Device files: the host end of the device protocol (DeviceProtocol.h). A device path names a socket in
/// the device directory; opening it connects, exchanges the hello and yields a handle. On the handle the
/// caller issues asynchronous reads (any number at once, each cancellable from any thread) and
/// synchronous requests bounded by a time-out (I/O control, control transfer, interface and pipe
/// queries, pipe policies, pipe reset).
///
/// Handles are small integers; INVALID_DEVICE_HANDLE (-1) is "no handle". A handle is closed exactly once
/// by CloseDevice; a closed or unknown handle fails with ERROR_INVALID_HANDLE (6).
///
/// Errors: every function answers false on failure and leaves the code in GetLastDeviceError() (per
/// thread, like the platform's last error). ERROR_DEVICE_REMOVED (1617) means the device is gone: its
/// socket closed, or it broke the protocol (a line on the debug output says how); every pending read then
/// ends with it, and so does everything issued later. ERROR_OPERATION_ABORTED (995) ends a cancelled
/// read. A request that runs out of time fails with ERROR_SEM_TIMEOUT (121) and has been cancelled: no
/// answer is written into the caller's storage afterwards.
///
/// Thread contract: thread-safe: every function may be called from any thread. One connection per handle, and no
/// thread of its own: whichever thread waits for one of the connection's reads or requests receives
/// what the device sent (one at a time), matches the answers to the requests by id and copies each
/// read's data into its caller's buffer under the connection's lock, so a cancel that has returned is
/// never followed by a write into that buffer. A removal is noticed by the next thread that waits.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "qvsensor/transport/DeviceProtocol.h"

namespace qv {

using TDeviceHandle = int;
inline constexpr TDeviceHandle INVALID_DEVICE_HANDLE = -1;
/// Wait without a time-out.
inline constexpr uint32_t INFINITE_TIMEOUT = UINT32_MAX;
/// WaitForEvents results besides the index of a signalled event.
inline constexpr int WAIT_TIMED_OUT = -1;
inline constexpr int WAIT_FAILED_RESULT = -2;

uint32_t GetLastDeviceError();
void SetLastDeviceError(uint32_t code);

class TDeviceConnection;
class TDeviceEvent;
int WaitForEvents(std::span<TDeviceEvent* const> events, uint32_t timeoutMs);

/// A waitable manual-reset event on an eventfd: Set makes it signalled until Reset. Thread-safe.
///
/// An event may name an owner that looks at Signalled() itself right after receiving (a loop reader): a
/// Set made on a thread inside that owner's TDeviceReceiver::Receive raises only the flag, and the
/// descriptor stays quiet, which spares a write and a read per completion. Every other Set writes the
/// descriptor too, so other waiters and a watch of it still wake.
class TDeviceEvent {
public:
    TDeviceEvent();
    ~TDeviceEvent();
    TDeviceEvent(const TDeviceEvent&) = delete;
    TDeviceEvent& operator=(const TDeviceEvent&) = delete;

    bool Valid() const { return fFd >= 0; }
    void Set();
    void Reset();
    bool IsSet() const;
    /// The signalled state without a system call: true once Set has run, until Reset.
    bool Signalled() const { return fSignalled.load(); }
    int Fd() const { return fFd; }
    /// Names the owner whose own receiving may set the event quietly (above); set before the event is
    /// first used by a transport. nullptr (the default): every Set writes the descriptor.
    void SetQuietOwner(const void* owner) { fQuietOwner = owner; }

private:
    friend class TDeviceConnection;
    friend class TOverlapped;
    friend int WaitForEvents(std::span<TDeviceEvent* const> events, uint32_t timeoutMs);
    int fFd = -1;
    std::atomic<bool> fSignalled{false};  ///< the state, so a waiter can look without a call
    std::atomic<bool> fCounted{false};    ///< the descriptor holds a count (a Set that was not quiet)
    const void* fQuietOwner = nullptr;
    /// The connection whose answers end the operation this event belongs to: a thread waiting on the
    /// event receives them itself. Set and cleared by the owner of the operation.
    TDeviceConnection* fPump = nullptr;
};

/// Waits until one of the events is signalled and answers the lowest signalled index, WAIT_TIMED_OUT
/// when timeoutMs passed, or WAIT_FAILED_RESULT (with the error in GetLastDeviceError) when the wait
/// itself failed. Does not reset the event. While it waits on the event of a read or request, the
/// calling thread also receives that device's answers (there is no receiving thread of its own).
int WaitForEvents(std::span<TDeviceEvent* const> events, uint32_t timeoutMs);

class TDeviceConnection;
class TOverlappedProvider;

/// One asynchronous read: where its data goes and how its end is learnt. Owned by the caller, which
/// keeps it and the buffer alive until the read has completed (GetOverlappedResult, or the event). The
/// destructor of a pending one cancels it first. Reusable once completed.
class TOverlapped {
public:
    TOverlapped() = default;
    ~TOverlapped();
    TOverlapped(const TOverlapped&) = delete;
    TOverlapped& operator=(const TOverlapped&) = delete;

    /// Signalled when the read has completed (data, error or cancel); reset when the next read is issued.
    TDeviceEvent& Event() { return fEvent; }
    bool Pending() const;

private:
    friend class TDeviceConnection;
    friend class TOverlappedProvider;
    friend bool ReadDevice(TDeviceHandle, uint8_t, void*, uint32_t, TOverlapped&);
    friend bool GetOverlappedResult(TDeviceHandle, TOverlapped&, uint32_t&, bool);
    friend bool CancelRead(TOverlapped&);
    friend class TDeviceReceiver;
    void Detach() {
        fEvent.fPump = nullptr;
        fConnection.reset();
        fProvider = nullptr;
    }
    TDeviceEvent fEvent;
    std::shared_ptr<TDeviceConnection> fConnection;  ///< set while issued; released only by the owner's thread
    uint32_t fId = 0;
    uint8_t fPipe = 0;
    uint8_t* fBuffer = nullptr;
    uint32_t fSize = 0;
    // Written under the connection's lock.
    bool fPending = false;
    uint32_t fStatus = 0;
    uint32_t fTransferred = 0;
    TOverlappedProvider* fProvider = nullptr;  ///< set while issued by another transport (below)
};

// ---- reads completed by another transport ----------------------------------------------------

/// A transport other than the device sockets (the libusb provider) that issues and completes
/// TOverlapped records itself. It marks a record issued with Begin and completes it once with Complete
/// (result and count first, then the event), both under its own lock, which also guards Result.
/// Pending() and the destructor of a pending record ask the provider; the destructor cancels through
/// it, and CancelOverlapped returns only once the record has completed and its buffer is no longer
/// written. A completion only records and signals: it never calls the reader's owner.
class TOverlappedProvider {
public:
    virtual bool OverlappedPending(const TOverlapped& o) = 0;
    virtual bool CancelOverlapped(TOverlapped& o) = 0;

protected:
    ~TOverlappedProvider() = default;
    void Begin(TOverlapped& o) {
        o.Detach();
        o.fEvent.Reset();
        o.fProvider = this;
        o.fPending = true;
        o.fStatus = 0;
        o.fTransferred = 0;
    }
    static void Complete(TOverlapped& o, uint32_t status, uint32_t transferred) {
        o.fStatus = status;
        o.fTransferred = transferred;
        o.fPending = false;
        o.fEvent.Set();
    }
    static bool IsPending(const TOverlapped& o) { return o.fPending; }
    static uint32_t Status(const TOverlapped& o) { return o.fStatus; }
    static uint32_t Transferred(const TOverlapped& o) { return o.fTransferred; }
    static TOverlappedProvider* ProviderOf(const TOverlapped& o) { return o.fProvider; }
    static void Release(TOverlapped& o) { o.fProvider = nullptr; }
};

// ---- receiving in a message loop ------------------------------------------------------------------

/// The receiving side of the device file a read was issued on, for a thread that serves its reads from
/// its own message loop instead of waiting for them: watch Fd() for input and call Receive() when it is
/// readable. Receive completes the reads (and requests) that what has come answers, exactly as a waiting
/// thread would; it never delivers anything. Holding a receiver keeps the connection's descriptor open,
/// so a watch on it never sees a reused number. Owner thread of the reads.
class TDeviceReceiver {
public:
    TDeviceReceiver() = default;
    /// The receiver of the connection o is pending on; empty when o is not pending on a device file
    /// (a provider that completes its reads on a thread of its own needs none).
    static TDeviceReceiver Of(const TOverlapped& o);

    explicit operator bool() const { return fConnection != nullptr; }
    /// The descriptor to watch; -1 once nothing more will be received (the device failed or was closed).
    int Fd() const;
    /// Receives what has come, without blocking. False once nothing more will be received. Events
    /// whose quiet owner is quietOwner (not null) and that this completes raise only their flag.
    bool Receive(const void* quietOwner = nullptr);

private:
    std::shared_ptr<TDeviceConnection> fConnection;
};

/// Checks that path may be opened: a socket owned by this user in a directory that is ours and that
/// no one else can write. Answers 0 or the error (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED).
uint32_t CheckDevicePath(const std::string& path);

/// Connects to the device at path and exchanges the hello. INVALID_DEVICE_HANDLE on failure; ERROR_BUSY
/// when another connection (of this or another program) holds the device, as a claimed USB interface is.
TDeviceHandle OpenDevice(const std::string& path);
/// Closes the handle: pending reads end with ERROR_OPERATION_ABORTED; the handle becomes invalid.
bool CloseDevice(TDeviceHandle handle);
/// The binding the device announced in its hello.
bool GetDeviceBinding(TDeviceHandle handle, TDeviceBinding& binding);

/// Issues a read of up to size bytes (1 to MAX_READ_SIZE) on pipe (DRIVER_STREAM_PIPE for the driver
/// stream). Answers false with ERROR_IO_PENDING when issued; any other error means nothing was issued.
/// overlapped must not be pending.
bool ReadDevice(TDeviceHandle handle, uint8_t pipe, void* buffer, uint32_t size, TOverlapped& overlapped);
/// The result of a read: true with the bytes moved, or false with its error; ERROR_IO_INCOMPLETE when
/// it is still pending and wait is false. With wait, blocks until it has completed.
bool GetOverlappedResult(TDeviceHandle handle, TOverlapped& overlapped, uint32_t& transferred, bool wait);
/// Cancels one read: when this returns the read has completed (ERROR_OPERATION_ABORTED unless its data
/// came first) and its buffer is no longer written. False when it was not pending.
bool CancelRead(TOverlapped& overlapped);
/// Cancels every pending read of the handle (CancelIo), or of one pipe (an aborted pipe).
bool CancelDeviceIo(TDeviceHandle handle);
bool CancelPipeReads(TDeviceHandle handle, uint8_t pipe);

/// I/O control request; returned gets the output bytes written (may be null).
bool DeviceIoControl(TDeviceHandle handle, uint32_t code, const void* input, uint32_t inputSize, void* output,
                     uint32_t outputSize, uint32_t* returned, uint32_t timeoutMs);
/// Control transfer with its data stage: buffer holds wLength bytes to send (host to device) or room for
/// wLength bytes to receive; transferred gets the bytes moved (may be null).
bool DeviceControlTransfer(TDeviceHandle handle, const TSetupPacket& setup, void* buffer, uint32_t* transferred,
                           uint32_t timeoutMs);
/// The 9-byte standard interface descriptor of an alternate setting.
bool DeviceQueryInterface(TDeviceHandle handle, uint8_t alternateSetting, uint8_t (&descriptor)[INTERFACE_DESCRIPTOR_SIZE],
                          uint32_t timeoutMs);
bool DeviceQueryPipe(TDeviceHandle handle, uint8_t alternateSetting, uint8_t pipeIndex, TPipeInfo& info,
                     uint32_t timeoutMs);
bool DeviceSetPipePolicy(TDeviceHandle handle, uint8_t pipe, uint32_t policyType, const void* value,
                         uint32_t valueLength, uint32_t timeoutMs);
/// valueLength: room in value on entry, bytes written on success.
bool DeviceGetPipePolicy(TDeviceHandle handle, uint8_t pipe, uint32_t policyType, void* value,
                         uint32_t& valueLength, uint32_t timeoutMs);
bool DeviceResetPipe(TDeviceHandle handle, uint8_t pipe, uint32_t timeoutMs);

// ---- opening, aborting and device losses ----------------------------------------------------

/// While set on a handle (during a sensor's open), a synchronous request that runs out of time fails
/// the whole connection with ERROR_SEM_TIMEOUT: every later request of the handle ends at once with it
/// instead of waiting its own full time on a device that has stopped answering.
bool SetFailOnTimeout(TDeviceHandle handle, bool value);
/// 0 while the connection works; otherwise the error that ended it (ERROR_DEVICE_REMOVED when the
/// device closed it or broke the protocol, ERROR_SEM_TIMEOUT as SetFailOnTimeout says),
/// ERROR_INVALID_HANDLE for a handle that is not open.
uint32_t DeviceConnectionError(TDeviceHandle handle);

/// For a program that is ending (a signal handler may call it: it only writes to an eventfd): every
/// synchronous request waiting now ends at once with ERROR_OPERATION_ABORTED, and so does every later
/// one. Reads are not touched.
void AbortDeviceWaits();
/// The event AbortDeviceWaits sets, for the waits of other transports (wait on it; never reset it).
TDeviceEvent& DeviceWaitsAbortEvent();

/// Told the device path of a connection that ended without a close of ours (the device closed or
/// reset it, or broke the protocol): the device is gone, even when its socket file stays behind. Runs
/// on the thread that noticed the end, under the registry's lock: it must only record or post.
using TDeviceLossHandler = std::function<void(const std::string& path)>;
/// Answers a cookie for RemoveDeviceLossHandler, which waits for a call in progress to end.
uint64_t AddDeviceLossHandler(TDeviceLossHandler handler);
void RemoveDeviceLossHandler(uint64_t cookie);
/// True when the socket at path is left behind by a device that is gone: a connection of this process
/// to that very socket file (not a new one made at the same path since) ended as a loss, or nothing
/// accepts connections on it any more. False for a live socket and for a path that is no socket.
bool DeviceSocketDead(const std::string& path);

}  // namespace qv
