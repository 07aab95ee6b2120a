// SPDX-License-Identifier: Apache-2.0
// One device connection over its socket, the events its requests complete, and the waits on them.
#include "qvsensor/transport/DeviceConnection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "qvsensor/core/DebugOutput.h"
#include "qvsensor/core/Errors.h"

namespace qv {
namespace {

/// Cancelled requests whose answer has not come yet; a device that never answers cancels is failed.
constexpr size_t MAX_CANCELLED_IN_FLIGHT = 4096;

}  // namespace

// ---- events ----------------------------------------------------------------------------------

namespace {
/// The owner whose TDeviceReceiver::Receive this thread is in, if any.
thread_local const void* tQuietOwner = nullptr;
}  // namespace

TDeviceEvent::TDeviceEvent() : fFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TDeviceEvent::~TDeviceEvent() {
    if (fFd >= 0) ::close(fFd);
}

// The descriptor is written before the flag is raised: whoever sees Signalled() may Reset and find the
// count there, so a stale count never keeps a watched descriptor readable. A quiet Set happens only on
// the owner's thread inside its own receive, and the owner looks at the flag when that returns.
void TDeviceEvent::Set() {
    if (fQuietOwner != nullptr && fQuietOwner == tQuietOwner) {
        fSignalled = true;
        return;
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fFd, &one, sizeof one);
    fCounted = true;
    fSignalled = true;
}

// An event whose flag is down holds no count (Set raises the flag only after writing), and neither does
// one set quietly, so the read is made only when there is something to take.
void TDeviceEvent::Reset() {
    if (!fSignalled.exchange(false)) return;
    if (!fCounted.exchange(false)) return;
    uint64_t value = 0;
    [[maybe_unused]] ssize_t n = ::read(fFd, &value, sizeof value);
}

bool TDeviceEvent::IsSet() const {
    if (fSignalled.load()) return true;
    pollfd p{fFd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}


uint32_t TDeviceConnection::NextIdLocked() {
    for (;;) {
        const uint32_t id = fNextId++;
        if (id != 0 && FindPendingLocked(id) == nullptr && !fCancelled.contains(id)) return id;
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
        fPending.push_back(TOp{id, &o, bound, isRead});
    }
    fSendBuffer.clear();
    encode(fSendBuffer, id);
    const bool sent = SendLocked(fSendBuffer);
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
        if (TOp* op = FindPendingLocked(id)) ErasePendingLocked(op);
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
        for (const TOp& op : fPending)
            if (op.Read && (allPipes || op.Overlapped->fPipe == pipe)) ids.push_back(op.Id);
        for (uint32_t id : ids) {
            TOp* op = FindPendingLocked(id);
            CompleteLocked(*op->Overlapped, ERROR_OPERATION_ABORTED, 0);
            ErasePendingLocked(op);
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
        for (const TOp& op : fPending) CompleteLocked(*op.Overlapped, fFailStatus, 0);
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
    TOp* op = FindPendingLocked(header.Id);
    if (op == nullptr) {
        if (fCancelled.erase(header.Id) == 1) return true;  // the late answer of a cancelled request
        why = "answer to no request";
        return false;
    }
    if (error == TProtocolError::None) error = CheckCompletion(msg, op->Bound);
    if (error != TProtocolError::None) {
        why = ProtocolErrorText(error);
        return false;
    }
    TOverlapped& o = *op->Overlapped;
    if (!msg.Data.empty()) std::memcpy(o.fBuffer, msg.Data.data(), msg.Data.size());
    ErasePendingLocked(op);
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
    if (DeviceWaitsAbortEvent().fSignalled.load()) {
        SetLastDeviceError(ERROR_OPERATION_ABORTED);
        return false;
    }
    if (!Issue(o, bound, false, encode)) return false;
    TDeviceEvent* events[] = {&o.Event(), &DeviceWaitsAbortEvent()};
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
        // An event set quietly has no count on its descriptor: its flag tells.
        for (size_t i = 0; i < events.size(); ++i)
            if (events[i]->fSignalled.load()) return static_cast<int>(i);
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
        // What the pump completed is seen by the look at the flags, without another poll.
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

bool TDeviceReceiver::Receive(const void* quietOwner) {
    if (!fConnection) return false;
    const void* const outer = tQuietOwner;
    tQuietOwner = quietOwner;
    fConnection->Pump();
    tQuietOwner = outer;
    return fConnection->Receiving();
}

}  // namespace qv
