// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// TDeviceHost: the device end of the device protocol (DeviceProtocol.h). It makes a device present by
/// creating its socket in a device directory, accepts the host's connections, answers the host's
/// requests through handlers the caller supplies, and moves data only against reads the host has
/// outstanding: driver-bound, a byte queue served in whatever sizes the reads ask; WinUSB-bound, whole
/// payloads per IN pipe, one per read. Remove() makes the device vanish at any moment: the socket file
/// disappears and every connection closes, so every pending host read ends with "device removed".
/// One connection at a time holds the device (the first whose hello succeeds, until it closes), as one
/// program at a time claims a USB interface; any other is refused at its hello with ERROR_BUSY.
///
/// Used by the tests of the transports and by the simulated sensor; it knows nothing of sensors.
///
/// Thread contract. The host runs one thread of its own (started by Start) that accepts, reads requests
/// and calls the handlers; handlers run on that thread, one at a time, without any lock of the host
/// held, and may call every function below except the destructor. Every other function may be called
/// from any thread (thread-safe). Data given to Stream/PipeTransfer is served at once when a read is waiting, on the
/// calling thread; completions of one device are sent in the order they were decided.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "qvsensor/transport/DeviceProtocol.h"
#include "qvsensor/core/ThreadAnnotations.h"

namespace qv {

struct TDeviceHostConfig {
    std::string Directory;  ///< created with mode 0700 when missing; refused when not safe
    std::string Name;       ///< the socket's file name in Directory
    TDeviceBinding Binding = TDeviceBinding::Driver;
    /// WinUSB-bound: the standard 18-byte device descriptor answered to GET_DESCRIPTOR(device), the
    /// interface descriptor of alternate setting 0 (bNumEndpoints is filled in from Pipes) and its pipes.
    std::vector<uint8_t> DeviceDescriptor;
    std::array<uint8_t, INTERFACE_DESCRIPTOR_SIZE> InterfaceDescriptor{9, 4, 0, 0, 0, 0xFF, 0, 0, 0};
    std::vector<TPipeInfo> Pipes;
};

struct TIoControlRequest {
    uint32_t Code = 0;
    std::vector<uint8_t> Input;
    uint32_t OutputSize = 0;
};

struct TControlRequest {
    TSetupPacket Setup;
    std::vector<uint8_t> Data;  ///< the host-to-device data stage
};

/// A handler's decision about one request.
struct TDeviceAnswer {
    enum class TKind : uint8_t { Answer, Stall };
    TKind Kind = TKind::Answer;
    uint32_t Status = 0;        ///< 0: success; otherwise the error the host sees
    std::vector<uint8_t> Data;  ///< device-to-host data; cut to what the host asked for
    /// Host-to-device bytes taken (control transfers with an OUT data stage); ALL_ACCEPTED takes them all.
    uint32_t Accepted = ALL_ACCEPTED;
    static constexpr uint32_t ALL_ACCEPTED = UINT32_MAX;

    static TDeviceAnswer Ok(std::vector<uint8_t> data = {}) {
        return {TKind::Answer, 0, std::move(data), ALL_ACCEPTED};
    }
    static TDeviceAnswer Written(uint32_t accepted) { return {TKind::Answer, 0, {}, accepted}; }
    static TDeviceAnswer Refuse(uint32_t status) { return {TKind::Answer, status, {}, 0}; }
    /// No answer at all: the request stays pending until the host cancels it or the device goes.
    static TDeviceAnswer Stall() { return {TKind::Stall, 0, {}, 0}; }
};

using TIoControlHandler = std::function<TDeviceAnswer(const TIoControlRequest&)>;
using TControlTransferHandler = std::function<TDeviceAnswer(const TControlRequest&)>;
/// A read is waiting on pipe (DRIVER_STREAM_PIPE for the driver stream) and nothing is queued for it.
using TDemandHandler = std::function<void(uint8_t pipe)>;
using TProtocolErrorHandler = std::function<void(const std::string& what)>;

class TDeviceHost {
public:
    explicit TDeviceHost(TDeviceHostConfig config);
    /// Removes the device and joins the thread. Not from a handler.
    ~TDeviceHost();
    TDeviceHost(const TDeviceHost&) = delete;
    TDeviceHost& operator=(const TDeviceHost&) = delete;

    // Set before Start (or from a handler); the defaults refuse every request with ERROR_GEN_FAILURE.
    void OnIoControl(TIoControlHandler handler);
    void OnControlTransfer(TControlTransferHandler handler);
    void OnDemand(TDemandHandler handler);
    void OnProtocolError(TProtocolErrorHandler handler);

    /// Checks or creates the directory, creates the socket (mode 0600) and starts serving. False with
    /// LastError (ERROR_ACCESS_DENIED, ERROR_FILE_NOT_FOUND, ...) and a line on the debug output.
    bool Start();
    uint32_t LastError() const { return fLastError; }
    /// The device path: the socket's absolute path.
    const std::string& Path() const { return fPath; }

    /// Driver-bound: appends bytes to the read stream.
    void Stream(std::span<const uint8_t> bytes);
    /// Driver-bound: the read that reaches this point of the stream ends with status and no data.
    /// Status 0 makes a read that completes with 0 bytes.
    void StreamError(uint32_t status);
    /// WinUSB-bound: one whole transfer on pipe (may be empty). A transfer longer than the read that
    /// takes it fails that read with ERROR_GEN_FAILURE (babble) and is dropped.
    void PipeTransfer(uint8_t pipe, std::span<const uint8_t> payload);
    /// WinUSB-bound: the read that takes this item ends with status.
    void PipeError(uint8_t pipe, uint32_t status);
    /// Unplugs: unlinks the socket and closes every connection. Idempotent; from any thread.
    void Remove();
    bool Removed() const;

    // Observation, for tests and the simulator.
    size_t PendingReads(uint8_t pipe) const;
    /// Waits until exactly count reads are pending on pipe; false after timeoutMs.
    bool WaitForPendingReads(uint8_t pipe, size_t count, uint32_t timeoutMs) const;
    size_t Connections() const;
    bool WaitForConnections(size_t count, uint32_t timeoutMs) const;
    /// Bytes or transfers queued and not yet read.
    size_t Queued(uint8_t pipe) const;
    uint32_t ProtocolErrors() const;
    /// The value last set for a pipe policy (empty when never set).
    std::vector<uint8_t> PipePolicy(uint8_t pipe, uint32_t policyType) const;
    uint32_t PipeResets(uint8_t pipe) const;
    /// Requests stalled and not yet cancelled.
    size_t StalledRequests() const;
    /// A connection holds the device.
    bool Held() const;
    /// Connections refused at their hello because another held the device.
    uint32_t Refusals() const;

private:
    struct TConnection;
    /// The request table and its handlers (DeviceHost.cpp).
    struct TRequests;
    struct TPendingRead {
        std::shared_ptr<TConnection> Connection;
        uint32_t Id;
        uint8_t Pipe;
        uint32_t Size;
    };
    /// One queued item of a stream or pipe: bytes, or a marker that ends one read with Status.
    struct TQueueItem {
        std::vector<uint8_t> Bytes;
        size_t Offset = 0;  ///< driver stream: bytes of Bytes already served
        bool Marker = false;
        uint32_t Status = 0;
    };
    struct TOutgoing {
        std::shared_ptr<TConnection> Connection;
        std::vector<uint8_t> Message;
    };

    void Run();
    void Accept();
    bool ReceiveFrom(const std::shared_ptr<TConnection>& connection);
    bool HandleMessage(const std::shared_ptr<TConnection>& connection, const TFrameHeader& header,
                       std::span<const uint8_t> body, std::string& why);
    bool HandleRequest(const std::shared_ptr<TConnection>& connection, const TFrameHeader& header,
                       std::span<const uint8_t> body, std::string& why);
    void AnswerHandled(const std::shared_ptr<TConnection>& connection, uint32_t id, TDeviceAnswer answer,
                       uint32_t maxData, uint32_t maxAccepted);
    void Answer(const std::shared_ptr<TConnection>& connection, uint32_t id, uint32_t status, uint32_t count,
                std::span<const uint8_t> data);
    void Serve(uint8_t pipe);
    /// Picks the completions that the queued data allows for pipe; fMutex held.
    void CollectLocked(uint8_t pipe, std::vector<TOutgoing>& out, bool& demand) QV_REQUIRES(fMutex);
    /// The reads pending on pipe; fMutex held.
    size_t CountReadsLocked(uint8_t pipe) const QV_REQUIRES(fMutex);
    void SendAll(std::vector<TOutgoing>& out);
    void DropConnection(const std::shared_ptr<TConnection>& connection, const std::string& why);
    bool IsInPipe(uint8_t pipe) const;
    void Wake();

    const TDeviceHostConfig fConfig;
    std::string fPath;
    uint32_t fLastError = 0;
    int fListenFd = -1;
    int fWakeFd = -1;
    std::thread fThread;
    std::vector<uint8_t> fScratch;  ///< host thread: where a receive lands before it joins a connection's bytes

    mutable TMutex fMutex;
    mutable std::condition_variable fChanged;
    bool fRemoved QV_GUARDED_BY(fMutex) = false;
    bool fStopping QV_GUARDED_BY(fMutex) = false;
    std::vector<std::shared_ptr<TConnection>> fConnections QV_GUARDED_BY(fMutex);
    std::deque<TPendingRead> fReads QV_GUARDED_BY(fMutex);  ///< in issue order, all pipes
    std::map<uint8_t, std::deque<TQueueItem>> fQueues QV_GUARDED_BY(fMutex);
    std::map<std::pair<uint8_t, uint32_t>, std::vector<uint8_t>> fPolicies QV_GUARDED_BY(fMutex);
    std::map<uint8_t, uint32_t> fResets QV_GUARDED_BY(fMutex);
    std::vector<std::pair<std::shared_ptr<TConnection>, uint32_t>> fStalled QV_GUARDED_BY(fMutex);
    uint32_t fProtocolErrors QV_GUARDED_BY(fMutex) = 0;
    /// The connection that holds the device; only compared, never used to reach it (cleared when it drops).
    const TConnection* fHolder QV_GUARDED_BY(fMutex) = nullptr;
    uint32_t fRefusals QV_GUARDED_BY(fMutex) = 0;
    TIoControlHandler fOnIoControl QV_GUARDED_BY(fMutex);
    TControlTransferHandler fOnControlTransfer QV_GUARDED_BY(fMutex);
    TDemandHandler fOnDemand QV_GUARDED_BY(fMutex);
    TProtocolErrorHandler fOnProtocolError QV_GUARDED_BY(fMutex);

    /// Sending is serialised device-wide so that the completions of a pipe reach the host in the order
    /// they were decided. Taken before fMutex is released by Serve; never while calling a handler.
    TMutex fSendMutex QV_ACQUIRED_BEFORE(fMutex);
};

}  // namespace qv
