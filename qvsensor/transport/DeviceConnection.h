// SPDX-License-Identifier: Apache-2.0
// Internal to the library: one device connection over its socket, shared by the device functions
// (DeviceFile.cpp) and the events and waits it completes (DeviceConnection.cpp).
//
// Thread contract: thread-safe, like the device functions over it (DeviceFile.h): whichever thread waits
// receives for the others, one at a time, under the connection's lock.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "qvsensor/transport/DeviceFile.h"
#include "qvsensor/transport/DeviceProtocol.h"
#include "qvsensor/transport/SocketIo.h"
#include "qvsensor/core/ThreadAnnotations.h"

namespace qv {

/// How long a send may block on a device that does not read.
inline constexpr int SEND_TIMEOUT_MS = 10000;

/// A socket file: device, inode and change time (an inode number is soon reused for a new socket).
using TSocketIdentity = std::tuple<dev_t, ino_t, int64_t>;

/// Records the loss of the device at path (opened as the socket identity) and tells the handlers.
void ReportLoss(const std::string& path, TSocketIdentity identity);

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
        uint32_t Id;
        TOverlapped* Overlapped;
        TCompletionBound Bound;
        bool Read;
    };
    /// The pending operation of id, or null. A connection has a few in flight (a read or sixteen, and
    /// a request), so a look through them is cheaper than a node made and freed per read.
    TOp* FindPendingLocked(uint32_t id) QV_REQUIRES(fMutex) {
        for (TOp& op : fPending)
            if (op.Id == id) return &op;
        return nullptr;
    }
    void ErasePendingLocked(TOp* op) QV_REQUIRES(fMutex) {
        *op = fPending.back();
        fPending.pop_back();
    }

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
    std::vector<TOp> fPending QV_GUARDED_BY(fMutex);  ///< in no order
    /// Cancelled here; the device still owes their answer.
    std::unordered_set<uint32_t> fCancelled QV_GUARDED_BY(fMutex);
    uint32_t fNextId QV_GUARDED_BY(fMutex) = 1;
    uint32_t fFailStatus QV_GUARDED_BY(fMutex) = 0;
    bool fClosing QV_GUARDED_BY(fMutex) = false;
    /// One message at a time on the socket, and a request is registered and sent in one step under it,
    /// so its cancel can never overtake it. Taken before fMutex, never inside it.
    TMutex fSendMutex QV_ACQUIRED_BEFORE(fMutex);
    /// The message being sent, kept so that a request (a read above all) allocates nothing.
    std::vector<uint8_t> fSendBuffer QV_GUARDED_BY(fSendMutex);
    std::atomic<bool> fReceiving{true};
    TMutex fRecvMutex QV_ACQUIRED_BEFORE(fMutex);  ///< one receiving thread at a time
    /// Received bytes [0, fInEnd): at most one partial message after parsing.
    std::vector<uint8_t> fIn QV_GUARDED_BY(fRecvMutex);
    size_t fInEnd QV_GUARDED_BY(fRecvMutex) = 0;
};

}  // namespace qv
