// SPDX-License-Identifier: Apache-2.0
// The device functions over socket connections: the handle table, opening with the hello, reads,
// requests and cancels by handle, aborting every wait, and lost connections. The connection itself and
// the events it completes are in DeviceConnection.cpp.
#include "qvsensor/transport/DeviceFile.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qvsensor/core/DebugOutput.h"
#include "qvsensor/transport/DeviceConnection.h"
#include "qvsensor/transport/DeviceDirectory.h"
#include "qvsensor/core/Errors.h"
#include "qvsensor/transport/SocketIo.h"
#include "qvsensor/core/ThreadAnnotations.h"

namespace qv {
namespace {

// Per thread, like errno. Each device function stores its failure code here, and
// GetLastDeviceError reads it on the same thread.
thread_local uint32_t tLastDeviceError = 0;

/// How long the hello may take.
constexpr int HANDSHAKE_TIMEOUT_MS = 5000;
/// Lost sockets remembered at most.
constexpr size_t MAX_LOST_SOCKETS = 4096;

/// Set once by AbortDeviceWaits: every synchronous request, waiting or to come, ends at once.
TDeviceEvent gAbortWaits;

/// Sockets whose connection was lost (by device and inode, so a new socket at the same path is a new
/// device), and who wants to hear of a loss.
struct TLossRegistry {
    // Guards both the lost set and the handlers. ReportLoss holds it while it calls every handler.
    TMutex Mutex;
    // std::set orders the tuples lexicographically, so the identities can be looked up without a
    // hash.
    std::set<TSocketIdentity> Lost QV_GUARDED_BY(Mutex);
    std::map<uint64_t, TDeviceLossHandler> Handlers QV_GUARDED_BY(Mutex);
    // Cookies start at 1 and only grow, so each AddDeviceLossHandler call gets a distinct key to
    // remove later.
    uint64_t NextCookie QV_GUARDED_BY(Mutex) = 1;
};

// A function-local static is built on first use, in a thread-safe way, so it does not depend on
// the order in which globals are initialised.
TLossRegistry& Losses() {
    static TLossRegistry registry;
    return registry;
}

// lstat does not follow a link, so only a real socket file at the path yields an identity. A
// missing file, a link or an empty path gives false and leaves identity unchanged.
bool SocketIdentity(const std::string& path, TSocketIdentity& identity) {
    struct stat info {};
    if (path.empty() || ::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
    // The change time is folded into nanoseconds: tv_sec 2 and tv_nsec 5 give 2000000005. A socket
    // that is recreated with a reused inode then usually differs in this field.
    identity = {info.st_dev, info.st_ino, int64_t{info.st_ctim.tv_sec} * 1000000000 + info.st_ctim.tv_nsec};
    return true;
}

// Maps a connect errno to the library's error codes. Any errno not listed becomes
// ERROR_GEN_FAILURE.
uint32_t ConnectError(int error) {
    switch (error) {
        case ENOENT:
        // ECONNREFUSED means a socket file exists but nothing listens on it, so it is reported
        // like an absent device.
        case ECONNREFUSED:
        case ENOTDIR: return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM: return ERROR_ACCESS_DENIED;
        default: return ERROR_GEN_FAILURE;
    }
}

}  // namespace

// Reads the calling thread's code only; another thread's failures never show here.
uint32_t GetLastDeviceError() { return tLastDeviceError; }
void SetLastDeviceError(uint32_t code) { tLastDeviceError = code; }

/// Records the loss of the device at path (opened as the socket identity) and tells the handlers.
void ReportLoss(const std::string& path, TSocketIdentity identity) {
    // Lookups in DeviceSocketDead take the same mutex, so they never see a half-updated set.
    TLossRegistry& registry = Losses();
    TMutexLock lock(registry.Mutex);
    // Bounded: a forgotten entry only lets a dead socket be probed again (nobody answers there).
    if (registry.Lost.size() >= MAX_LOST_SOCKETS) registry.Lost.clear();
    // Inserting the same identity twice leaves one entry.
    registry.Lost.insert(identity);
    for (auto& [cookie, handler] : registry.Handlers) {
        try {
            // Each handler gets the path; an exception from one is logged and the remaining
            // handlers still run.
            handler(path);
        } catch (...) {
            LogHandlerException("device loss of " + path, "loss handler");
        }
    }
}

// ---- handle table ----------------------------------------------------------------------------

namespace {

struct THandleTable {
    TMutex Mutex;
    // The key is the socket descriptor that OpenDevice returned as the handle. The shared_ptr
    // keeps the connection, and with it that descriptor number, alive while the entry exists.
    std::unordered_map<TDeviceHandle, std::shared_ptr<TDeviceConnection>> Connections QV_GUARDED_BY(Mutex);
};

THandleTable& Handles() {
    static THandleTable table;
    return table;
}

// The shared_ptr handed back keeps the connection alive for the whole call, even if CloseDevice
// removes it from the table in the meantime. An unknown handle sets ERROR_INVALID_HANDLE and gives
// null.
std::shared_ptr<TDeviceConnection> Lookup(TDeviceHandle handle) {
    THandleTable& table = Handles();
    TMutexLock lock(table.Mutex);
    auto it = table.Connections.find(handle);
    if (it == table.Connections.end()) {
        SetLastDeviceError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return it->second;
}

/// Waits until the socket has data, the deadline passes (false) or AbortDeviceWaits is called (false).
bool WaitHelloData(int fd, TSocketClock::time_point deadline) {
    // EINTR and a wake-up without useful events just loop again, and the remaining time is
    // recomputed from the fixed deadline each time.
    for (;;) {
        if (gAbortWaits.Signalled()) return false;
        // Rounding up keeps sub-millisecond remainders waiting: 400 microseconds left becomes a 1
        // ms poll instead of 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TSocketClock::now());
        if (left.count() <= 0) return false;
        pollfd fds[] = {{fd, POLLIN, 0}, {gAbortWaits.Fd(), POLLIN, 0}};
        const int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
        if (n < 0 && errno != EINTR) return false;
        // The abort event is tested before the socket, so an abort wins even when data has also
        // arrived.
        if (n > 0 && (fds[1].revents & POLLIN)) return false;
        // Any revents counts, including POLLHUP or POLLERR. The RecvAll that follows then fails
        // and reports ERROR_DEVICE_NOT_CONNECTED.
        if (n > 0 && fds[0].revents != 0) return true;
    }
}

/// The hello exchange on a fresh connection: 0 with the device's binding, the device's reason when it
/// refuses the connection (ERROR_BUSY: another connection holds it), ERROR_OPERATION_ABORTED once
/// AbortDeviceWaits was called, ERROR_DEVICE_NOT_CONNECTED for any other failure.
uint32_t Handshake(int fd, TDeviceBinding& binding) {
    // One deadline for the whole exchange: a device dripping its answer cannot stretch it.
    const auto deadline = TSocketClock::now() + std::chrono::milliseconds(HANDSHAKE_TIMEOUT_MS);
    // The hello is sent with empty contents ({}), and the send gets its own HANDSHAKE_TIMEOUT_MS
    // limit in addition to the shared deadline for the answer.
    std::vector<uint8_t> hello;
    EncodeHello(hello, {});
    if (!SendAll(fd, hello.data(), hello.size(), HANDSHAKE_TIMEOUT_MS)) return ERROR_DEVICE_NOT_CONNECTED;
    uint8_t headerBytes[FRAME_HEADER_SIZE];
    // A program that is ending (AbortDeviceWaits) does not wait out the hello of a silent device, and is
    // told that its wait was ended rather than that the device went away.
    if (!WaitHelloData(fd, deadline) || !RecvAll(fd, headerBytes, sizeof headerBytes, deadline))
        return gAbortWaits.Signalled() ? ERROR_OPERATION_ABORTED : ERROR_DEVICE_NOT_CONNECTED;
    TFrameHeader header;
    // A header that does not decode, or any other message type, ends the exchange. No later bytes
    // are read.
    if (DecodeFrameHeader(headerBytes, header) != TProtocolError::None) return ERROR_DEVICE_NOT_CONNECTED;
    const auto type = static_cast<TMessageType>(header.Type);
    if (type != TMessageType::HelloAnswer && type != TMessageType::HelloRefusal) return ERROR_DEVICE_NOT_CONNECTED;
    uint8_t body[8];
    // Both the answer and the refusal bodies must be exactly 8 bytes. Any other length is refused
    // before reading the body, so a large length never makes this read more.
    if (header.Length != sizeof body || !RecvAll(fd, body, sizeof body, deadline)) return ERROR_DEVICE_NOT_CONNECTED;
    if (type == TMessageType::HelloRefusal) {
        THelloRefusalMsg refusal;
        if (DecodeHelloRefusal(body, refusal) != TProtocolError::None) return ERROR_DEVICE_NOT_CONNECTED;
        // The refusal's own status is passed through to the caller unchanged, for example
        // ERROR_BUSY.
        return refusal.Status;
    }
    THelloAnswerMsg answer;
    // The device's version must lie in the inclusive range from DEVICE_PROTOCOL_MIN_VERSION to
    // DEVICE_PROTOCOL_VERSION.
    if (DecodeHelloAnswer(body, answer) != TProtocolError::None || answer.Version < DEVICE_PROTOCOL_MIN_VERSION ||
        answer.Version > DEVICE_PROTOCOL_VERSION)
        return ERROR_DEVICE_NOT_CONNECTED;
    binding = answer.Binding;
    return ERROR_SUCCESS;
}

// SO_PEERCRED gives the peer credentials the kernel recorded for the listening socket. The device
// side must run as the same effective user as this process.
bool PeerIsUs(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
    // When getsockopt fails, the return above gives false, so the peer is refused as well.
    return cred.uid == ::geteuid();
}

// An unknown handle fails in Lookup with ERROR_INVALID_HANDLE. Otherwise the connection's Transact
// sets the error.
bool Transact(TDeviceHandle handle, const TCompletionBound& bound, void* output, uint32_t outputSize,
              uint32_t& count, uint32_t timeoutMs, const std::function<void(std::vector<uint8_t>&, uint32_t)>& encode) {
    auto connection = Lookup(handle);
    return connection && connection->Transact(bound, output, outputSize, count, timeoutMs, encode);
}

}  // namespace

// Gives only the error code of CheckDeviceSocket; 0 means the path passed.
uint32_t CheckDevicePath(const std::string& path) { return CheckDeviceSocket(path).Error; }

// Steps in order: check the directory and socket, connect through the checked directory, require a
// peer with the same uid, then the hello. The handle it gives back is the connected socket's
// descriptor number.
TDeviceHandle OpenDevice(const std::string& path) {
    TPathCheck check;
    const int directory = OpenDeviceSocket(path, check);
    if (directory < 0) {
        SetLastDeviceError(check.Error);
        return INVALID_DEVICE_HANDLE;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The connection goes through the directory that was checked, not through its path again.
    const std::string reach = PathThroughDirectory(directory, path.substr(path.find_last_of('/') + 1));
    // The raw path and the /proc form must each fit sun_path with room for the terminating NUL.
    // For example, a 108-byte sun_path holds at most 107 characters.
    if (path.size() >= sizeof address.sun_path || reach.size() >= sizeof address.sun_path) {
        ::close(directory);
        SetLastDeviceError(ERROR_INVALID_PARAMETER);
        return INVALID_DEVICE_HANDLE;
    }
    // The copy length is size + 1 so the NUL is copied too. The length check just above keeps that
    // copy within sun_path.
    std::memcpy(address.sun_path, reach.c_str(), reach.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ::close(directory);
        SetLastDeviceError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_DEVICE_HANDLE;
    }
    // A blocking connect on a Unix stream socket.
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // errno is saved before close(directory), which could overwrite it.
    const int connectError = errno;
    ::close(directory);
    if (!connected) {
        SetLastDeviceError(ConnectError(connectError));
        ::close(fd);
        return INVALID_DEVICE_HANDLE;
    }
    // This start value is overwritten by a successful Handshake and is not used otherwise.
    TDeviceBinding binding = TDeviceBinding::Driver;
    // The peer is checked before any protocol byte is sent, so a socket run by another user gets
    // no hello.
    if (!PeerIsUs(fd)) {
        SetLastDeviceError(ERROR_ACCESS_DENIED);
        ::close(fd);
        return INVALID_DEVICE_HANDLE;
    }
    if (const uint32_t refused = Handshake(fd, binding); refused != ERROR_SUCCESS) {
        SetLastDeviceError(refused);
        ::close(fd);
        return INVALID_DEVICE_HANDLE;
    }
    TSocketIdentity identity{0, 0, 0};
    // The return value is ignored: when lstat fails, identity keeps its initial value for the
    // connection's loss report.
    SocketIdentity(path, identity);
    auto connection = std::make_shared<TDeviceConnection>(fd, binding, path, identity);
    THandleTable& table = Handles();
    TMutexLock lock(table.Mutex);
    // No entry can already use this number, because every connection in the table keeps its
    // descriptor open.
    table.Connections[fd] = std::move(connection);
    return fd;
}

// The entry is erased under the table lock, and the shutdown runs after the lock is released. Any
// thread that got the connection from Lookup earlier keeps it alive through its shared_ptr.
bool CloseDevice(TDeviceHandle handle) {
    std::shared_ptr<TDeviceConnection> connection;
    {
        THandleTable& table = Handles();
        TMutexLock lock(table.Mutex);
        auto it = table.Connections.find(handle);
        if (it == table.Connections.end()) {
            SetLastDeviceError(ERROR_INVALID_HANDLE);
            return false;
        }
        connection = std::move(it->second);
        table.Connections.erase(it);
    }
    // Only the socket is shut here. The descriptor is closed when the last shared_ptr goes away,
    // in the destructor.
    connection->Shutdown();
    return true;
}

bool GetDeviceBinding(TDeviceHandle handle, TDeviceBinding& binding) {
    auto connection = Lookup(handle);
    if (!connection) return false;
    binding = connection->Binding();
    return true;
}

// Follows an overlapped convention: it always returns false. When the read was issued, the last
// error is ERROR_IO_PENDING; otherwise it holds the parameter error or the one Issue set.
bool ReadDevice(TDeviceHandle handle, uint8_t pipe, void* buffer, uint32_t size, TOverlapped& overlapped) {
    auto connection = Lookup(handle);
    if (!connection) return false;
    // An overlapped that is still pending is refused, so a single TOverlapped never has two reads
    // in flight.
    if (buffer == nullptr || size == 0 || size > MAX_READ_SIZE || overlapped.Pending()) {
        SetLastDeviceError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Drops any tie to a previous connection before the buffer fields are filled for the new read.
    overlapped.Detach();
    overlapped.fBuffer = static_cast<uint8_t*>(buffer);
    overlapped.fSize = size;
    overlapped.fPipe = pipe;
    const TCompletionBound bound{size, size};
    // encode runs inside Issue with the id that Issue chose. The lambda captures pipe and size by
    // reference, which is fine because Issue returns before this frame ends.
    const bool issued = connection->Issue(overlapped, bound, true, [&](std::vector<uint8_t>& out, uint32_t id) {
        EncodeRead(out, id, {pipe, size});
    });
    if (issued) SetLastDeviceError(ERROR_IO_PENDING);
    return false;
}

// wait true blocks on the overlapped's event until it is no longer pending. wait false pumps once
// and then reports ERROR_IO_INCOMPLETE if the read is still unfinished.
bool GetOverlappedResult(TDeviceHandle, TOverlapped& overlapped, uint32_t& transferred, bool wait) {
    if (!overlapped.fConnection) {
        SetLastDeviceError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (wait) {
        TDeviceEvent* events[] = {&overlapped.Event()};
        // A wake-up while the overlapped is still pending just waits again. Only a failing
        // WaitForEvents ends the loop early.
        while (overlapped.Pending()) {
            if (WaitForEvents(events, INFINITE_TIMEOUT) == WAIT_FAILED_RESULT) return false;
        }
    }
    if (!wait && overlapped.Pending()) overlapped.fConnection->Pump();  // what has come may complete it
    uint32_t status = 0;
    {
        // fPending, fStatus and fTransferred are guarded by the connection's mutex, so they are
        // read together under it.
        TMutexLock lock(overlapped.fConnection->Mutex());
        if (overlapped.fPending) {
            SetLastDeviceError(ERROR_IO_INCOMPLETE);
            return false;
        }
        status = overlapped.fStatus;
        transferred = overlapped.fTransferred;
    }
    // Detach runs only once a result has been taken; the incomplete case above returns first and
    // keeps the tie.
    overlapped.Detach();
    if (status != 0) {
        SetLastDeviceError(status);
        return false;
    }
    return true;
}

// An overlapped that was never issued, or has already been detached, has no connection, and the
// call answers false.
bool CancelRead(TOverlapped& overlapped) {
    return overlapped.fConnection && overlapped.fConnection->Cancel(overlapped);
}

// Cancels the reads of every pipe; the pipe argument 0 is ignored when allPipes is true.
bool CancelDeviceIo(TDeviceHandle handle) {
    auto connection = Lookup(handle);
    if (!connection) return false;
    connection->CancelReads(true, 0);
    return true;
}

bool CancelPipeReads(TDeviceHandle handle, uint8_t pipe) {
    auto connection = Lookup(handle);
    if (!connection) return false;
    connection->CancelReads(false, pipe);
    return true;
}

// returned is zeroed first, so a failing call never leaves a stale count behind.
bool DeviceIoControl(TDeviceHandle handle, uint32_t code, const void* input, uint32_t inputSize, void* output,
                     uint32_t outputSize, uint32_t* returned, uint32_t timeoutMs) {
    if (returned) *returned = 0;
    // Rejects sizes above the protocol limits, and null pointers that come with a nonzero size. A
    // null pointer with size 0 is allowed.
    if (inputSize > MAX_IOCTL_INPUT || outputSize > MAX_IOCTL_OUTPUT || (inputSize && !input) ||
        (outputSize && !output)) {
        SetLastDeviceError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const std::span<const uint8_t> in(static_cast<const uint8_t*>(input), inputSize);
    uint32_t count = 0;
    const bool ok = Transact(handle, {outputSize, outputSize}, output, outputSize, count, timeoutMs,
                             [&](std::vector<uint8_t>& out, uint32_t id) {
                                 EncodeIoControl(out, id, {code, outputSize, in});
                             });
    if (ok && returned) *returned = count;
    return ok;
}

// transferred is zeroed first; buffer may be null only when wLength is 0.
bool DeviceControlTransfer(TDeviceHandle handle, const TSetupPacket& setup, void* buffer, uint32_t* transferred,
                           uint32_t timeoutMs) {
    if (transferred) *transferred = 0;
    if (setup.wLength > 0 && buffer == nullptr) {
        SetLastDeviceError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // The direction decides how buffer is used. Device-to-host receives up to wLength bytes into
    // it and sends no data. Host-to-device sends its wLength bytes and gives Transact no output
    // buffer.
    const bool in = setup.DeviceToHost();
    const std::span<const uint8_t> data =
        in ? std::span<const uint8_t>() : std::span<const uint8_t>(static_cast<const uint8_t*>(buffer), setup.wLength);
    const TCompletionBound bound{in ? setup.wLength : 0u, setup.wLength};
    uint32_t count = 0;
    const bool ok = Transact(handle, bound, in ? buffer : nullptr, in ? setup.wLength : 0, count, timeoutMs,
                             [&](std::vector<uint8_t>& out, uint32_t id) {
                                 EncodeControlTransfer(out, id, {setup, data});
                             });
    if (ok && transferred) *transferred = count;
    return ok;
}

// Fills all of descriptor; the same size is used for each of the three fields of the bound.
bool DeviceQueryInterface(TDeviceHandle handle, uint8_t alternateSetting,
                          uint8_t (&descriptor)[INTERFACE_DESCRIPTOR_SIZE], uint32_t timeoutMs) {
    uint32_t count = 0;
    const TCompletionBound bound{INTERFACE_DESCRIPTOR_SIZE, INTERFACE_DESCRIPTOR_SIZE, INTERFACE_DESCRIPTOR_SIZE};
    return Transact(handle, bound, descriptor, INTERFACE_DESCRIPTOR_SIZE, count, timeoutMs,
                    [&](std::vector<uint8_t>& out, uint32_t id) { EncodeQueryInterface(out, id, {alternateSetting}); });
}

// info is written only after a successful request. bytes is zeroed so a shorter answer still
// decodes from defined bytes.
bool DeviceQueryPipe(TDeviceHandle handle, uint8_t alternateSetting, uint8_t pipeIndex, TPipeInfo& info,
                     uint32_t timeoutMs) {
    uint8_t bytes[PIPE_INFO_SIZE]{};
    uint32_t count = 0;
    const TCompletionBound bound{PIPE_INFO_SIZE, PIPE_INFO_SIZE, PIPE_INFO_SIZE};
    if (!Transact(handle, bound, bytes, PIPE_INFO_SIZE, count, timeoutMs, [&](std::vector<uint8_t>& out, uint32_t id) {
            EncodeQueryPipe(out, id, {alternateSetting, pipeIndex});
        }))
        return false;
    info = DecodePipeInfo(bytes);
    return true;
}

// The value is sent with the request; nothing comes back, so the output is null and 0 bytes.
bool DeviceSetPipePolicy(TDeviceHandle handle, uint8_t pipe, uint32_t policyType, const void* value,
                         uint32_t valueLength, uint32_t timeoutMs) {
    if (valueLength > MAX_POLICY_VALUE || (valueLength && !value)) {
        SetLastDeviceError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(value), valueLength);
    uint32_t count = 0;
    return Transact(handle, {0, 0}, nullptr, 0, count, timeoutMs, [&](std::vector<uint8_t>& out, uint32_t id) {
        EncodeSetPipePolicy(out, id, {pipe, policyType, 0, bytes});
    });
}

bool DeviceGetPipePolicy(TDeviceHandle handle, uint8_t pipe, uint32_t policyType, void* value,
                         uint32_t& valueLength, uint32_t timeoutMs) {
    // The caller's room is capped at MAX_POLICY_VALUE, so a larger valueLength only asks for up to
    // the cap.
    const uint32_t room = std::min(valueLength, MAX_POLICY_VALUE);
    if (room && !value) {
        SetLastDeviceError(ERROR_INVALID_PARAMETER);
        return false;
    }
    uint32_t count = 0;
    if (!Transact(handle, {room, room}, value, room, count, timeoutMs, [&](std::vector<uint8_t>& out, uint32_t id) {
            EncodeGetPipePolicy(out, id, {pipe, policyType, room, {}});
        }))
        return false;
    // On success valueLength becomes the number of bytes the device returned. On failure it keeps
    // the caller's value.
    valueLength = count;
    return true;
}

// Carries only the pipe and expects no output bytes.
bool DeviceResetPipe(TDeviceHandle handle, uint8_t pipe, uint32_t timeoutMs) {
    uint32_t count = 0;
    return Transact(handle, {0, 0}, nullptr, 0, count, timeoutMs,
                    [&](std::vector<uint8_t>& out, uint32_t id) { EncodeResetPipe(out, id, {pipe}); });
}

}  // namespace qv

namespace qv {

// ---- opening, aborting and losses ------------------------------------------------------------

bool SetFailOnTimeout(TDeviceHandle handle, bool value) {
    // Sets the connection's flag atomically; later Transact calls on the handle read it.
    auto connection = Lookup(handle);
    if (!connection) return false;
    connection->FailOnTimeout(value);
    return true;
}

// 0 while the connection is alive, ERROR_INVALID_HANDLE for an unknown handle, and otherwise the
// status that failed the connection.
uint32_t DeviceConnectionError(TDeviceHandle handle) {
    auto connection = Lookup(handle);
    return connection ? connection->FailStatus() : ERROR_INVALID_HANDLE;
}

// gAbortWaits stays set, so every hello wait and synchronous request, now or later, ends at once.
void AbortDeviceWaits() { gAbortWaits.Set(); }
TDeviceEvent& DeviceWaitsAbortEvent() { return gAbortWaits; }

uint64_t AddDeviceLossHandler(TDeviceLossHandler handler) {
    TLossRegistry& registry = Losses();
    TMutexLock lock(registry.Mutex);
    // The cookie is taken and the handler stored under the same lock as ReportLoss, so a handler
    // added during a report is either fully in the map or not there yet.
    const uint64_t cookie = registry.NextCookie++;
    registry.Handlers.emplace(cookie, std::move(handler));
    return cookie;
}

// An unknown cookie is ignored. Removal takes the same lock as ReportLoss, so it waits for a
// report in progress to finish.
void RemoveDeviceLossHandler(uint64_t cookie) {
    TLossRegistry& registry = Losses();
    TMutexLock lock(registry.Mutex);
    registry.Handlers.erase(cookie);
}

// True only when the socket file is on record as lost, or when a connect to it is refused. Any
// other failure, including no socket at the path, answers false.
bool DeviceSocketDead(const std::string& path) {
    TSocketIdentity identity;
    if (!SocketIdentity(path, identity)) return false;
    {
        TLossRegistry& registry = Losses();
        TMutexLock lock(registry.Mutex);
        // A recorded loss answers at once, without touching the socket.
        if (registry.Lost.contains(identity)) return true;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path too long for sun_path cannot be probed and is treated as not dead.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking: a device too busy to take the connection now (EAGAIN) is alive. It sees a
    // connection that ends before the hello, which it drops quietly.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) return false;
    // Only ECONNREFUSED (no listener) counts as dead. EAGAIN from a full backlog, or a success,
    // means alive. errno is read before close so the check sees the connect's own error.
    const bool refused = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                         errno == ECONNREFUSED;
    ::close(probe);
    return refused;
}

}  // namespace qv
