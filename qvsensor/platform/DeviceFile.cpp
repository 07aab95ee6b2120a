// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/platform/DeviceFile.h"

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

#include "qvsensor/platform/DebugOutput.h"
#include "qvsensor/platform/DeviceDirectory.h"
#include "qvsensor/platform/Errors.h"
#include "qvsensor/platform/LibUsbDevice.h"
#include "qvsensor/platform/SocketIo.h"
#include "qvsensor/platform/ThreadAnnotations.h"

namespace qv {
namespace {

thread_local uint32_t tLastDeviceError = 0;

/// How long the hello may take, and how long a send may block on a device that does not read.
constexpr int HANDSHAKE_TIMEOUT_MS = 5000;
constexpr int SEND_TIMEOUT_MS = 10000;
/// Cancelled requests whose answer has not come yet; a device that never answers cancels is failed.
constexpr size_t MAX_CANCELLED_IN_FLIGHT = 4096;
/// Lost sockets remembered at most.
constexpr size_t MAX_LOST_SOCKETS = 4096;

/// Set once by AbortDeviceWaits: every synchronous request, waiting or to come, ends at once.
TDeviceEvent gAbortWaits;

/// A socket file: device, inode and change time (an inode number is soon reused for a new socket).
using TSocketIdentity = std::tuple<dev_t, ino_t, int64_t>;

/// Sockets whose connection was lost (by device and inode, so a new socket at the same path is a new
/// device), and who wants to hear of a loss.
struct TLossRegistry {
    TMutex Mutex;
    std::set<TSocketIdentity> Lost QV_GUARDED_BY(Mutex);
    std::map<uint64_t, TDeviceLossHandler> Handlers QV_GUARDED_BY(Mutex);
    uint64_t NextCookie QV_GUARDED_BY(Mutex) = 1;
};

TLossRegistry& Losses() {
    static TLossRegistry registry;
    return registry;
}

bool SocketIdentity(const std::string& path, TSocketIdentity& identity) {
    struct stat info {};
    if (path.empty() || ::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
    identity = {info.st_dev, info.st_ino, int64_t{info.st_ctim.tv_sec} * 1000000000 + info.st_ctim.tv_nsec};
    return true;
}

/// Records the loss of the device at path (opened as the socket identity) and tells the handlers.
void ReportLoss(const std::string& path, TSocketIdentity identity) {
    TLossRegistry& registry = Losses();
    TMutexLock lock(registry.Mutex);
    // Bounded: a forgotten entry only lets a dead socket be probed again (nobody answers there).
    if (registry.Lost.size() >= MAX_LOST_SOCKETS) registry.Lost.clear();
    registry.Lost.insert(identity);
    for (auto& [cookie, handler] : registry.Handlers) {
        try {
            handler(path);
        } catch (...) {
        }
    }
}

uint32_t ConnectError(int error) {
    switch (error) {
        case ENOENT:
        case ECONNREFUSED:
        case ENOTDIR: return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM: return ERROR_ACCESS_DENIED;
        default: return ERROR_GEN_FAILURE;
    }
}

}  // namespace

uint32_t GetLastDeviceError() { return tLastDeviceError; }
void SetLastDeviceError(uint32_t code) { tLastDeviceError = code; }

// ---- events ----------------------------------------------------------------------------------

TDeviceEvent::TDeviceEvent() : fFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TDeviceEvent::~TDeviceEvent() {
    if (fFd >= 0) ::close(fFd);
}

// The descriptor is written before the flag is raised: whoever sees Signalled() may Reset and find the
// count there, so a stale count never keeps a watched descriptor readable.
void TDeviceEvent::Set() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fFd, &one, sizeof one);
    fSignalled = true;
}

// An event whose flag is down holds no count (Set raises the flag only after writing), so the read, one
// system call per issued read, is made only when there is something to take.
void TDeviceEvent::Reset() {
    if (!fSignalled.exchange(false)) return;
    uint64_t value = 0;
    [[maybe_unused]] ssize_t n = ::read(fFd, &value, sizeof value);
}

bool TDeviceEvent::IsSet() const {
    pollfd p{fFd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// ---- the connection --------------------------------------------------------------------------

/// One open device: the socket, the requests in flight by id, and what was received but not yet
/// parsed. Answers are received by the threads that wait (Pump), one at a time.
/// States: alive (fFailStatus 0), failed (every pending and later request ends with fFailStatus),
/// closed (the socket is shut; the descriptor is closed with the object).
class TDeviceConnection : public std::enable_shared_from_this<TDeviceConnection> {
public:
    TDeviceConnection(int fd, TDeviceBinding binding, std::string path, TSocketIdentity identity)
        : fFd(fd), fBinding(binding), fPath(std::move(path)), fIdentity(identity) {}
    ~TDeviceConnection() {
        Shutdown();
        ::close(fFd);
    }
    /// Bytes asked of the socket at a time (a whole 10240-byte read and more).
    static constexpr size_t RECEIVE_CHUNK = 64 * 1024;
    TDeviceConnection(const TDeviceConnection&) = delete;
    TDeviceConnection& operator=(const TDeviceConnection&) = delete;

    TDeviceBinding Binding() const { return fBinding; }
    int Fd() const { return fFd; }
    /// False once the connection failed or was closed: nothing more will be received.
    bool Receiving() const { return fReceiving.load(); }
    /// Receives what the socket holds without blocking and completes the requests it answers.
    void Pump();

    /// Registers the operation and sends what encode writes; false with the error when it cannot.
    bool Issue(TOverlapped& o, const TCompletionBound& bound, bool isRead,
               const std::function<void(std::vector<uint8_t>&, uint32_t id)>& encode);
    bool Cancel(TOverlapped& o);
    /// A synchronous request: issues it, waits at most timeoutMs and cancels it when the time is up.
    bool Transact(const TCompletionBound& bound, void* output, uint32_t outputSize, uint32_t& count,
                  uint32_t timeoutMs, const std::function<void(std::vector<uint8_t>&, uint32_t)>& encode);
    void CancelReads(bool allPipes, uint8_t pipe);
    void Shutdown();
    void SendCancels(const std::vector<uint32_t>& ids);

    TMutex& Mutex() QV_RETURN_CAPABILITY(fMutex) { return fMutex; }
    void FailOnTimeout(bool value) { fFailOnTimeout = value; }
    /// 0 while alive; the error that ended the connection otherwise.
    uint32_t FailStatus() QV_EXCLUDES(fMutex) {
        TMutexLock lock(fMutex);
        return fFailStatus;
    }

private:
    struct TOp {
        TOverlapped* Overlapped;
        TCompletionBound Bound;
        bool Read;
    };

    /// Handles every whole message of fIn; false with why on a protocol error. fRecvMutex held.
    bool ParseReceived(std::string& why) QV_REQUIRES(fRecvMutex);
    bool Dispatch(const TFrameHeader& header, std::span<const uint8_t> body, std::string& why);
    void Fail(uint32_t status, const std::string& why);
    bool Closing();
    void CompleteLocked(TOverlapped& o, uint32_t status, uint32_t transferred) QV_REQUIRES(fMutex);
    bool SendLocked(const std::vector<uint8_t>& message) QV_REQUIRES(fSendMutex) {
        return SendAll(fFd, message.data(), message.size(), SEND_TIMEOUT_MS);
    }
    uint32_t NextIdLocked() QV_REQUIRES(fMutex);

    const int fFd;  ///< closed only by the destructor, so the number is never reused while we hold it
    const TDeviceBinding fBinding;
    const std::string fPath;                     ///< the device path, for the loss report
    const TSocketIdentity fIdentity;     ///< the socket file connected to
    std::atomic<bool> fFailOnTimeout{false};     ///< a request that runs out of time fails the connection
    /// Guards what it marks and the completion fields of every TOverlapped of this connection.
    TMutex fMutex;
    std::unordered_map<uint32_t, TOp> fPending QV_GUARDED_BY(fMutex);
    /// Cancelled here; the device still owes their answer.
    std::unordered_set<uint32_t> fCancelled QV_GUARDED_BY(fMutex);
    uint32_t fNextId QV_GUARDED_BY(fMutex) = 1;
    uint32_t fFailStatus QV_GUARDED_BY(fMutex) = 0;
    bool fClosing QV_GUARDED_BY(fMutex) = false;
    /// One message at a time on the socket, and a request is registered and sent in one step under it,
    /// so its cancel can never overtake it. Taken before fMutex, never inside it.
    TMutex fSendMutex QV_ACQUIRED_BEFORE(fMutex);
    std::atomic<bool> fReceiving{true};
    TMutex fRecvMutex QV_ACQUIRED_BEFORE(fMutex);  ///< one receiving thread at a time
    /// Received bytes [0, fInEnd): at most one partial message after parsing.
    std::vector<uint8_t> fIn QV_GUARDED_BY(fRecvMutex);
    size_t fInEnd QV_GUARDED_BY(fRecvMutex) = 0;
};

uint32_t TDeviceConnection::NextIdLocked() {
    for (;;) {
        const uint32_t id = fNextId++;
        if (id != 0 && !fPending.contains(id) && !fCancelled.contains(id)) return id;
    }
}

void TDeviceConnection::CompleteLocked(TOverlapped& o, uint32_t status, uint32_t transferred) {
    o.fStatus = status;
    o.fTransferred = transferred;
    o.fPending = false;
    o.fEvent.Set();
}

bool TDeviceConnection::Issue(TOverlapped& o, const TCompletionBound& bound, bool isRead,
                              const std::function<void(std::vector<uint8_t>&, uint32_t)>& encode) {
    o.fConnection = shared_from_this();
    o.fEvent.fPump = this;
    TMutexLock sendLock(fSendMutex);
    uint32_t id = 0;
    {
        TMutexLock lock(fMutex);
        if (fFailStatus != 0) {
            SetLastDeviceError(fFailStatus);
            o.Detach();
            return false;
        }
        id = NextIdLocked();
        o.fEvent.Reset();
        o.fId = id;
        o.fPending = true;
        o.fStatus = 0;
        o.fTransferred = 0;
        fPending.emplace(id, TOp{&o, bound, isRead});
    }
    std::vector<uint8_t> message;
    encode(message, id);
    const bool sent = SendLocked(message);
    sendLock.Unlock();
    if (!sent) Fail(ERROR_DEVICE_REMOVED, "sending to the device failed");
    return true;
}

bool TDeviceConnection::Cancel(TOverlapped& o) {
    uint32_t id = 0;
    {
        TMutexLock lock(fMutex);
        if (!o.fPending) return false;
        id = o.fId;
        fPending.erase(id);
        fCancelled.insert(id);
        CompleteLocked(o, ERROR_OPERATION_ABORTED, 0);
    }
    SendCancels({id});
    return true;
}

// The reads are ended under the lock in one step: once it is released, their owners may complete and
// free them, so nothing here touches them afterwards.
void TDeviceConnection::CancelReads(bool allPipes, uint8_t pipe) {
    std::vector<uint32_t> ids;
    {
        TMutexLock lock(fMutex);
        for (auto& [id, op] : fPending)
            if (op.Read && (allPipes || op.Overlapped->fPipe == pipe)) ids.push_back(id);
        for (uint32_t id : ids) {
            auto it = fPending.find(id);
            CompleteLocked(*it->second.Overlapped, ERROR_OPERATION_ABORTED, 0);
            fPending.erase(it);
            fCancelled.insert(id);
        }
    }
    if (!ids.empty()) SendCancels(ids);
}

void TDeviceConnection::SendCancels(const std::vector<uint32_t>& ids) {
    std::vector<uint8_t> message;
    for (uint32_t id : ids) EncodeCancel(message, id);
    bool overrun = false;
    {
        TMutexLock sendLock(fSendMutex);
        SendLocked(message);  // a device that is gone needs no cancel
        TMutexLock lock(fMutex);
        overrun = fCancelled.size() > MAX_CANCELLED_IN_FLIGHT;
    }
    if (overrun) Fail(ERROR_DEVICE_REMOVED, "the device does not answer cancelled requests");
}

void TDeviceConnection::Fail(uint32_t status, const std::string& why) {
    bool first = false;
    {
        TMutexLock lock(fMutex);
        first = fFailStatus == 0;
        if (first) fFailStatus = fClosing ? ERROR_OPERATION_ABORTED : status;
        fReceiving = false;
        for (auto& [id, op] : fPending) CompleteLocked(*op.Overlapped, fFailStatus, 0);
        fPending.clear();
        fCancelled.clear();
    }
    if (first && !why.empty()) OutputDebugString("device connection failed: " + why);
    ::shutdown(fFd, SHUT_RDWR);
    // The end of the connection (the device closed or reset it, or broke the protocol) is the device's
    // removal, even when its socket file stays behind (a device process that was killed).
    if (first && status == ERROR_DEVICE_REMOVED && !Closing()) ReportLoss(fPath, fIdentity);
}

bool TDeviceConnection::Closing() {
    TMutexLock lock(fMutex);
    return fClosing;
}

void TDeviceConnection::Pump() {
    TMutexLock recvLock(fRecvMutex);
    while (fReceiving) {
        if (fIn.size() - fInEnd < RECEIVE_CHUNK) fIn.resize(fInEnd + RECEIVE_CHUNK);
        const ssize_t n = ::recv(fFd, fIn.data() + fInEnd, fIn.size() - fInEnd, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) return Fail(ERROR_DEVICE_REMOVED, "");  // the device went away
        const bool drained = static_cast<size_t>(n) < fIn.size() - fInEnd;  // a short read took all there was
        fInEnd += static_cast<size_t>(n);
        std::string why;
        if (!ParseReceived(why)) return Fail(ERROR_DEVICE_REMOVED, why);
        if (drained) return;  // more that comes later wakes the next poll
    }
}

bool TDeviceConnection::ParseReceived(std::string& why) {
    size_t consumed = 0;
    const bool ok = ReadFrames(
        std::span<const uint8_t>(fIn.data(), fInEnd), consumed, why,
        [](TMessageType type) { return type == TMessageType::Completion; },
        [&](const TFrameHeader& header, std::span<const uint8_t> body) { return Dispatch(header, body, why); });
    if (!ok) return false;
    if (consumed > 0) {
        std::memmove(fIn.data(), fIn.data() + consumed, fInEnd - consumed);
        fInEnd -= consumed;
    }
    return true;
}

bool TDeviceConnection::Dispatch(const TFrameHeader& header, std::span<const uint8_t> body, std::string& why) {
    TCompletionMsg msg;
    TProtocolError error = DecodeCompletion(body, msg);
    TMutexLock lock(fMutex);
    auto it = fPending.find(header.Id);
    if (it == fPending.end()) {
        if (fCancelled.erase(header.Id) == 1) return true;  // the late answer of a cancelled request
        why = "answer to no request";
        return false;
    }
    if (error == TProtocolError::None) error = CheckCompletion(msg, it->second.Bound);
    if (error != TProtocolError::None) {
        why = ProtocolErrorText(error);
        return false;
    }
    TOverlapped& o = *it->second.Overlapped;
    if (!msg.Data.empty()) std::memcpy(o.fBuffer, msg.Data.data(), msg.Data.size());
    fPending.erase(it);
    CompleteLocked(o, msg.Status, msg.Count);
    return true;
}

void TDeviceConnection::Shutdown() {
    {
        TMutexLock lock(fMutex);
        fClosing = true;
    }
    Fail(ERROR_OPERATION_ABORTED, "");
}

bool TDeviceConnection::Transact(const TCompletionBound& bound, void* output, uint32_t outputSize, uint32_t& count,
                                 uint32_t timeoutMs,
                                 const std::function<void(std::vector<uint8_t>&, uint32_t)>& encode) {
    TOverlapped o;
    o.fBuffer = static_cast<uint8_t*>(output);
    o.fSize = outputSize;
    if (gAbortWaits.fSignalled.load()) {
        SetLastDeviceError(ERROR_OPERATION_ABORTED);
        return false;
    }
    if (!Issue(o, bound, false, encode)) return false;
    TDeviceEvent* events[] = {&o.Event(), &gAbortWaits};
    const int r = WaitForEvents(events, timeoutMs);
    if (r != 0 && Cancel(o)) {
        // Cancelled under the lock: the answer, if it ever comes, is dropped and never touches output.
        const uint32_t error = r == WAIT_TIMED_OUT ? ERROR_SEM_TIMEOUT
                               : r == 1            ? ERROR_OPERATION_ABORTED
                                                   : GetLastDeviceError();
        if (error == ERROR_SEM_TIMEOUT && fFailOnTimeout)
            Fail(ERROR_SEM_TIMEOUT, "a request ran out of time while the device was being opened");
        SetLastDeviceError(error);
        return false;
    }
    TMutexLock lock(fMutex);
    o.Detach();  // not the last reference: the caller holds one
    count = o.fTransferred;
    if (o.fStatus != 0) {
        SetLastDeviceError(o.fStatus);
        return false;
    }
    return true;
}

int WaitForEvents(std::span<TDeviceEvent* const> events, uint32_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<pollfd> fds;
    std::vector<TDeviceConnection*> pumps;
    for (;;) {
        fds.clear();
        pumps.clear();
        for (TDeviceEvent* event : events) fds.push_back({event->Fd(), POLLIN, 0});
        for (TDeviceEvent* event : events) {
            TDeviceConnection* pump = event->fPump;
            if (pump && pump->Receiving() && std::find(pumps.begin(), pumps.end(), pump) == pumps.end()) {
                pumps.push_back(pump);
                fds.push_back({pump->Fd(), POLLIN, 0});
            }
        }
        int timeout = -1;
        if (timeoutMs != INFINITE_TIMEOUT) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
        }
        const int n = ::poll(fds.data(), fds.size(), timeout);
        if (n < 0 && errno == EINTR) continue;  // a signal is not a reason to give up or to spin
        if (n < 0) {
            SetLastDeviceError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED_RESULT;
        }
        for (size_t i = 0; i < events.size(); ++i) {
            if (fds[i].revents & POLLIN) return static_cast<int>(i);
            if (fds[i].revents & (POLLNVAL | POLLERR)) {
                SetLastDeviceError(ERROR_INVALID_HANDLE);
                return WAIT_FAILED_RESULT;
            }
        }
        bool pumped = false;
        for (size_t j = 0; j < pumps.size(); ++j) {
            if (fds[events.size() + j].revents == 0) continue;
            pumps[j]->Pump();  // drains the socket, so the next poll does not see it again at once
            pumped = true;
        }
        if (!pumped && n == 0) return WAIT_TIMED_OUT;
        // What the pump completed is seen without another poll.
        for (size_t i = 0; pumped && i < events.size(); ++i)
            if (events[i]->fSignalled.load()) return static_cast<int>(i);
    }
}

// ---- overlapped ------------------------------------------------------------------------------

TOverlapped::~TOverlapped() {
    if (fProvider) fProvider->CancelOverlapped(*this);
    if (fConnection) fConnection->Cancel(*this);
}

bool TOverlapped::Pending() const {
    if (fProvider) return fProvider->OverlappedPending(*this);
    if (!fConnection) return false;
    TMutexLock lock(fConnection->Mutex());
    return fPending;
}

// ---- receiving in a message loop -------------------------------------------------------------

TDeviceReceiver TDeviceReceiver::Of(const TOverlapped& o) {
    TDeviceReceiver receiver;
    receiver.fConnection = o.fConnection;
    return receiver;
}

int TDeviceReceiver::Fd() const { return fConnection && fConnection->Receiving() ? fConnection->Fd() : -1; }

bool TDeviceReceiver::Receive() {
    if (!fConnection) return false;
    fConnection->Pump();
    return fConnection->Receiving();
}

// ---- handle table ----------------------------------------------------------------------------

namespace {

struct THandleTable {
    TMutex Mutex;
    std::unordered_map<TDeviceHandle, std::shared_ptr<TDeviceConnection>> Connections QV_GUARDED_BY(Mutex);
};

THandleTable& Handles() {
    static THandleTable table;
    return table;
}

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
    for (;;) {
        if (gAbortWaits.Signalled()) return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TSocketClock::now());
        if (left.count() <= 0) return false;
        pollfd fds[] = {{fd, POLLIN, 0}, {gAbortWaits.Fd(), POLLIN, 0}};
        const int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
        if (n < 0 && errno != EINTR) return false;
        if (n > 0 && (fds[1].revents & POLLIN)) return false;
        if (n > 0 && fds[0].revents != 0) return true;
    }
}

/// The hello exchange on a fresh connection; answers the device's binding.
bool Handshake(int fd, TDeviceBinding& binding) {
    // One deadline for the whole exchange: a device dripping its answer cannot stretch it.
    const auto deadline = TSocketClock::now() + std::chrono::milliseconds(HANDSHAKE_TIMEOUT_MS);
    std::vector<uint8_t> hello;
    EncodeHello(hello, {});
    if (!SendAll(fd, hello.data(), hello.size(), HANDSHAKE_TIMEOUT_MS)) return false;
    uint8_t headerBytes[FRAME_HEADER_SIZE];
    // A program that is ending (AbortDeviceWaits) does not wait out the hello of a silent device.
    if (!WaitHelloData(fd, deadline) || !RecvAll(fd, headerBytes, sizeof headerBytes, deadline)) return false;
    TFrameHeader header;
    if (DecodeFrameHeader(headerBytes, header) != TProtocolError::None ||
        static_cast<TMessageType>(header.Type) != TMessageType::HelloAnswer)
        return false;
    uint8_t body[8];
    if (header.Length != sizeof body || !RecvAll(fd, body, sizeof body, deadline)) return false;
    THelloAnswerMsg answer;
    if (DecodeHelloAnswer(body, answer) != TProtocolError::None || answer.Version != DEVICE_PROTOCOL_VERSION)
        return false;
    binding = answer.Binding;
    return true;
}

bool PeerIsUs(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
    return cred.uid == ::geteuid();
}

bool Transact(TDeviceHandle handle, const TCompletionBound& bound, void* output, uint32_t outputSize,
              uint32_t& count, uint32_t timeoutMs, const std::function<void(std::vector<uint8_t>&, uint32_t)>& encode) {
    auto connection = Lookup(handle);
    return connection && connection->Transact(bound, output, outputSize, count, timeoutMs, encode);
}

}  // namespace

uint32_t CheckDevicePath(const std::string& path) { return CheckDeviceSocket(path).Error; }

TDeviceHandle OpenDevice(const std::string& path) {
    if (IsUsbDevicePath(path)) return OpenUsbDevice(path);  // a USB sensor: libusb serves it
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
    if (path.size() >= sizeof address.sun_path || reach.size() >= sizeof address.sun_path) {
        ::close(directory);
        SetLastDeviceError(ERROR_INVALID_PARAMETER);
        return INVALID_DEVICE_HANDLE;
    }
    std::memcpy(address.sun_path, reach.c_str(), reach.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ::close(directory);
        SetLastDeviceError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_DEVICE_HANDLE;
    }
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const int connectError = errno;
    ::close(directory);
    if (!connected) {
        SetLastDeviceError(ConnectError(connectError));
        ::close(fd);
        return INVALID_DEVICE_HANDLE;
    }
    TDeviceBinding binding = TDeviceBinding::Driver;
    if (!PeerIsUs(fd)) {
        SetLastDeviceError(ERROR_ACCESS_DENIED);
        ::close(fd);
        return INVALID_DEVICE_HANDLE;
    }
    if (!Handshake(fd, binding)) {
        SetLastDeviceError(ERROR_DEVICE_NOT_CONNECTED);
        ::close(fd);
        return INVALID_DEVICE_HANDLE;
    }
    TSocketIdentity identity{0, 0, 0};
    SocketIdentity(path, identity);
    auto connection = std::make_shared<TDeviceConnection>(fd, binding, path, identity);
    THandleTable& table = Handles();
    TMutexLock lock(table.Mutex);
    table.Connections[fd] = std::move(connection);
    return fd;
}

bool CloseDevice(TDeviceHandle handle) {
    if (IsUsbDeviceHandle(handle)) return CloseUsbDevice(handle);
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
    connection->Shutdown();
    return true;
}

bool GetDeviceBinding(TDeviceHandle handle, TDeviceBinding& binding) {
    if (IsUsbDeviceHandle(handle)) {
        binding = TDeviceBinding::WinUsb;  // every USB sensor is reached through the generic driver's role
        return true;
    }
    auto connection = Lookup(handle);
    if (!connection) return false;
    binding = connection->Binding();
    return true;
}

bool ReadDevice(TDeviceHandle handle, uint8_t pipe, void* buffer, uint32_t size, TOverlapped& overlapped) {
    auto connection = Lookup(handle);
    if (!connection) return false;
    if (buffer == nullptr || size == 0 || size > MAX_READ_SIZE || overlapped.Pending()) {
        SetLastDeviceError(ERROR_INVALID_PARAMETER);
        return false;
    }
    overlapped.Detach();
    overlapped.fBuffer = static_cast<uint8_t*>(buffer);
    overlapped.fSize = size;
    overlapped.fPipe = pipe;
    const TCompletionBound bound{size, size};
    const bool issued = connection->Issue(overlapped, bound, true, [&](std::vector<uint8_t>& out, uint32_t id) {
        EncodeRead(out, id, {pipe, size});
    });
    if (issued) SetLastDeviceError(ERROR_IO_PENDING);
    return false;
}

bool GetOverlappedResult(TDeviceHandle, TOverlapped& overlapped, uint32_t& transferred, bool wait) {
    if (!overlapped.fConnection) {
        SetLastDeviceError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (wait) {
        TDeviceEvent* events[] = {&overlapped.Event()};
        while (overlapped.Pending()) {
            if (WaitForEvents(events, INFINITE_TIMEOUT) == WAIT_FAILED_RESULT) return false;
        }
    }
    if (!wait && overlapped.Pending()) overlapped.fConnection->Pump();  // what has come may complete it
    uint32_t status = 0;
    {
        TMutexLock lock(overlapped.fConnection->Mutex());
        if (overlapped.fPending) {
            SetLastDeviceError(ERROR_IO_INCOMPLETE);
            return false;
        }
        status = overlapped.fStatus;
        transferred = overlapped.fTransferred;
    }
    overlapped.Detach();
    if (status != 0) {
        SetLastDeviceError(status);
        return false;
    }
    return true;
}

bool CancelRead(TOverlapped& overlapped) {
    return overlapped.fConnection && overlapped.fConnection->Cancel(overlapped);
}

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

bool DeviceIoControl(TDeviceHandle handle, uint32_t code, const void* input, uint32_t inputSize, void* output,
                     uint32_t outputSize, uint32_t* returned, uint32_t timeoutMs) {
    if (returned) *returned = 0;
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

bool DeviceControlTransfer(TDeviceHandle handle, const TSetupPacket& setup, void* buffer, uint32_t* transferred,
                           uint32_t timeoutMs) {
    if (transferred) *transferred = 0;
    if (setup.wLength > 0 && buffer == nullptr) {
        SetLastDeviceError(ERROR_INVALID_PARAMETER);
        return false;
    }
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

bool DeviceQueryInterface(TDeviceHandle handle, uint8_t alternateSetting,
                          uint8_t (&descriptor)[INTERFACE_DESCRIPTOR_SIZE], uint32_t timeoutMs) {
    uint32_t count = 0;
    const TCompletionBound bound{INTERFACE_DESCRIPTOR_SIZE, INTERFACE_DESCRIPTOR_SIZE, INTERFACE_DESCRIPTOR_SIZE};
    return Transact(handle, bound, descriptor, INTERFACE_DESCRIPTOR_SIZE, count, timeoutMs,
                    [&](std::vector<uint8_t>& out, uint32_t id) { EncodeQueryInterface(out, id, {alternateSetting}); });
}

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
    valueLength = count;
    return true;
}

bool DeviceResetPipe(TDeviceHandle handle, uint8_t pipe, uint32_t timeoutMs) {
    uint32_t count = 0;
    return Transact(handle, {0, 0}, nullptr, 0, count, timeoutMs,
                    [&](std::vector<uint8_t>& out, uint32_t id) { EncodeResetPipe(out, id, {pipe}); });
}

}  // namespace qv

namespace qv {

// ---- opening, aborting and losses ------------------------------------------------------------

bool SetFailOnTimeout(TDeviceHandle handle, bool value) {
    auto connection = Lookup(handle);
    if (!connection) return false;
    connection->FailOnTimeout(value);
    return true;
}

uint32_t DeviceConnectionError(TDeviceHandle handle) {
    if (IsUsbDeviceHandle(handle)) return UsbDeviceConnectionError(handle);
    auto connection = Lookup(handle);
    return connection ? connection->FailStatus() : ERROR_INVALID_HANDLE;
}

void AbortDeviceWaits() { gAbortWaits.Set(); }
TDeviceEvent& DeviceWaitsAbortEvent() { return gAbortWaits; }

uint64_t AddDeviceLossHandler(TDeviceLossHandler handler) {
    TLossRegistry& registry = Losses();
    TMutexLock lock(registry.Mutex);
    const uint64_t cookie = registry.NextCookie++;
    registry.Handlers.emplace(cookie, std::move(handler));
    return cookie;
}

void RemoveDeviceLossHandler(uint64_t cookie) {
    TLossRegistry& registry = Losses();
    TMutexLock lock(registry.Mutex);
    registry.Handlers.erase(cookie);
}

bool DeviceSocketDead(const std::string& path) {
    TSocketIdentity identity;
    if (!SocketIdentity(path, identity)) return false;
    {
        TLossRegistry& registry = Losses();
        TMutexLock lock(registry.Mutex);
        if (registry.Lost.contains(identity)) return true;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking: a device too busy to take the connection now (EAGAIN) is alive. It sees a
    // connection that ends before the hello, which it drops quietly.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) return false;
    const bool refused = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                         errno == ECONNREFUSED;
    ::close(probe);
    return refused;
}

}  // namespace qv
