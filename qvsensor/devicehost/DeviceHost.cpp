// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/devicehost/DeviceHost.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "qvsensor/core/DebugOutput.h"
#include "qvsensor/transport/DeviceDirectory.h"
#include "qvsensor/core/Errors.h"
#include "qvsensor/transport/SocketIo.h"

namespace qv {
namespace {

// How long SendOrShutDown waits for the host to take one whole message before it gives up on the
// connection.
constexpr int SEND_TIMEOUT_MS = 5000;
// Bytes asked of recv per call, so a connection's In buffer grows by at most this much per
// receive.
constexpr size_t RECEIVE_CHUNK = 64 * 1024;
// The standard USB request code and descriptor type that ControlTransfer answers from the config's
// DeviceDescriptor itself, without calling the handler.
constexpr uint8_t GET_DESCRIPTOR = 6;
constexpr uint8_t DEVICE_DESCRIPTOR_TYPE = 1;

// Builds one completion frame for request id from status, count and data. Reserving room for the
// header, prefix and data first lets the encoder append without regrowing the vector.
std::vector<uint8_t> CompletionMessage(uint32_t id, uint32_t status, uint32_t count, std::span<const uint8_t> data) {
    std::vector<uint8_t> message;
    message.reserve(FRAME_HEADER_SIZE + COMPLETION_PREFIX_SIZE + data.size());
    EncodeCompletion(message, id, {status, count, data});
    return message;
}

/// Sends a whole message, or shuts the connection down when the host does not take it in time.
void SendOrShutDown(int fd, std::span<const uint8_t> message) {
    // Shutting down rather than closing leaves the descriptor with its TConnection. The host
    // thread then sees the connection end and drops it through DropConnection.
    if (!SendAll(fd, message.data(), message.size(), SEND_TIMEOUT_MS)) ::shutdown(fd, SHUT_RDWR);
}

/// Which binding may send a request. A well-formed request from the other one is refused with
/// ERROR_BAD_COMMAND, as a driver answers a request it does not know.
enum class TAllowed { Both, Driver, WinUsb };

/// A request whose body carries nothing the device reads (a cancel names its request by the frame's id).
struct TNoBody {};
// Always succeeds: a cancel finds its request by connection and frame id, so its body is never
// read.
TProtocolError DecodeNoBody(std::span<const uint8_t>, TNoBody&) { return TProtocolError::None; }

}  // namespace

// One host connection, shared through shared_ptr by fConnections, Run's snapshot, pending reads,
// stalls and outgoing messages. Its descriptor is closed only when the last of these lets go.
struct TDeviceHost::TConnection {
    explicit TConnection(int fd) : Fd(fd) {}
    ~TConnection() { ::close(Fd); }
    TConnection(const TConnection&) = delete;
    TConnection& operator=(const TConnection&) = delete;

    const int Fd;
    std::vector<uint8_t> In;  ///< received bytes not yet parsed; at most one frame plus one chunk
    bool HelloDone = false;   ///< host thread only
};

TDeviceHost::TDeviceHost(TDeviceHostConfig config) : fConfig(std::move(config)) {}

// Order matters here. Remove first unlinks the socket and shuts every connection. fStopping and
// Wake then make Run return at its next loop. Descriptors are closed only after the join, so the
// thread never polls a closed one, and clearing fConnections last releases the connections.
TDeviceHost::~TDeviceHost() {
    Remove();
    {
        TMutexLock lock(fMutex);
        fStopping = true;
    }
    Wake();
    if (fThread.joinable()) fThread.join();
    if (fListenFd >= 0) ::close(fListenFd);
    if (fWakeFd >= 0) ::close(fWakeFd);
    TMutexLock lock(fMutex);
    fHolder = nullptr;
    fConnections.clear();
}

// Each setter replaces its handler under fMutex. The request code copies the handler under the
// same lock and calls the copy unlocked, so a change applies from the next request on.
void TDeviceHost::OnIoControl(TIoControlHandler handler) {
    TMutexLock lock(fMutex);
    fOnIoControl = std::move(handler);
}
void TDeviceHost::OnControlTransfer(TControlTransferHandler handler) {
    TMutexLock lock(fMutex);
    fOnControlTransfer = std::move(handler);
}
void TDeviceHost::OnDemand(TDemandHandler handler) {
    TMutexLock lock(fMutex);
    fOnDemand = std::move(handler);
}
void TDeviceHost::OnProtocolError(TProtocolErrorHandler handler) {
    TMutexLock lock(fMutex);
    fOnProtocolError = std::move(handler);
}

bool TDeviceHost::Start() {
    // Every failure records its error for LastError and writes one debug line, so each check can
    // end with return fail(...).
    auto fail = [this](uint32_t error, const std::string& why) {
        fLastError = error;
        OutputDebugString("device host: " + why);
        return false;
    };
    // A joinable thread means Start has already succeeded once.
    if (fThread.joinable()) return fail(ERROR_INVALID_PARAMETER, "already started");
    // An empty name or one with a slash would not be a plain file name inside Directory.
    if (fConfig.Name.empty() || fConfig.Name.find('/') != std::string::npos)
        return fail(ERROR_INVALID_PARAMETER, "bad device name '" + fConfig.Name + "'");
    if (auto check = EnsureDeviceDirectory(fConfig.Directory); !check) return fail(check.Error, check.Message);
    TPathCheck check;
    const int directory = OpenDeviceDirectory(fConfig.Directory, check);
    if (directory < 0) return fail(check.Error, check.Message);
    // Everything below goes through the directory that was checked, whatever its path names meanwhile.
    struct TCloser {
        int Fd;
        ~TCloser() { ::close(Fd); }
    } closer{directory};
    // The absolute path becomes Path() and is what Remove unlinks. realpath allocates its result,
    // hence the free below.
    char* real = ::realpath(fConfig.Directory.c_str(), nullptr);
    if (real == nullptr) return fail(ERROR_FILE_NOT_FOUND, "cannot resolve " + fConfig.Directory);
    fPath = std::string(real) + "/" + fConfig.Name;
    std::free(real);

    // Fills a Unix-domain address. Returns false when the path plus its terminating zero does not
    // fit sun_path.
    const auto addressOf = [](const std::string& path, sockaddr_un& address) {
        address = {};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) return false;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        return true;
    };
    sockaddr_un address{};
    // Both the absolute path and the path through the directory descriptor must fit in sun_path.
    if (fPath.size() >= sizeof address.sun_path || !addressOf(PathThroughDirectory(directory, fConfig.Name), address))
        return fail(ERROR_INVALID_PARAMETER, "path too long: " + fPath);

    // A socket left behind by a device host that died is replaced; a live one is not.
    struct stat existing {};
    // AT_SYMLINK_NOFOLLOW means a symbolic link under the name fails the socket test instead of
    // being followed.
    if (::fstatat(directory, fConfig.Name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(existing.st_mode) || existing.st_uid != ::geteuid())
            return fail(ERROR_ACCESS_DENIED, fPath + " exists and is not our socket");
        // The probe connect succeeds only when some process is listening. A refused connect means
        // a socket left behind, which is then unlinked.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (probe >= 0) ::close(probe);
        if (live) return fail(ERROR_ACCESS_DENIED, fPath + " is served by another device");
        ::unlinkat(directory, fConfig.Name.c_str(), 0);
    }

    // The socket is made listening under a hidden name and then renamed into place, so that a host that
    // sees it arrive can always connect (hidden names are never devices).
    const std::string stagingName = "." + fConfig.Name + "." + std::to_string(::getpid()) + ".binding";
    // The pid in the staging name keeps two processes starting the same device from binding the
    // same staging file.
    const std::string staging = PathThroughDirectory(directory, stagingName);
    sockaddr_un stagingAddress{};
    if (!addressOf(staging, stagingAddress)) return fail(ERROR_INVALID_PARAMETER, "path too long: " + staging);
    ::unlinkat(directory, stagingName.c_str(), 0);

    // Nonblocking, so Accept never blocks the host thread.
    fListenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fListenFd < 0) return fail(ERROR_NOT_ENOUGH_MEMORY, "no socket");
    // The mode is set to 0600 and listen is called before the rename, so the device name appears
    // only once the socket accepts connections with its final mode. renameat replaces the name in
    // one step.
    if (::bind(fListenFd, reinterpret_cast<sockaddr*>(&stagingAddress), sizeof stagingAddress) != 0 ||
        ::fchmodat(directory, stagingName.c_str(), 0600, 0) != 0 || ::listen(fListenFd, 16) != 0 ||
        ::renameat(directory, stagingName.c_str(), directory, fConfig.Name.c_str()) != 0) {
        // errno is read before unlinkat and close, which may change it.
        const std::string why = fPath + ": " + std::strerror(errno);
        ::unlinkat(directory, stagingName.c_str(), 0);
        ::close(fListenFd);
        fListenFd = -1;
        return fail(ERROR_ACCESS_DENIED, why);
    }
    // Other threads interrupt Run's poll through this eventfd (Wake), and Run's read resets its
    // counter.
    fWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fWakeFd < 0) {
        ::unlink(fPath.c_str());
        return fail(ERROR_NOT_ENOUGH_MEMORY, "no eventfd");
    }
    // The thread starts last, once every descriptor it polls exists.
    fThread = std::thread([this] { Run(); });
    return true;
}

// A no-op before Start has made the eventfd. Writing 1 adds to the counter, which makes the
// descriptor readable and ends the poll. A failed write can be ignored, since it only fails when
// the counter is already nonzero.
void TDeviceHost::Wake() {
    if (fWakeFd < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fWakeFd, &one, sizeof one);
}

// ---- the host thread -------------------------------------------------------------------------

void TDeviceHost::Run() {
    // Reused across iterations so the vectors keep their capacity.
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<TConnection>> polled;
    for (;;) {
        bool listening = false;
        {
            // State is copied under fMutex and polled without it. The shared_ptr copies keep every
            // polled connection alive even if another thread drops it meanwhile. Once the device
            // is removed, the listening socket is no longer polled.
            TMutexLock lock(fMutex);
            if (fStopping) return;
            listening = !fRemoved;
            polled = fConnections;
        }
        fds.clear();
        // Index 0 is always the wake descriptor, index 1 the listening socket while listening,
        // then the connections in the order of polled.
        fds.push_back({fWakeFd, POLLIN, 0});
        if (listening) fds.push_back({fListenFd, POLLIN, 0});
        for (auto& connection : polled) fds.push_back({connection->Fd, POLLIN, 0});
        // The timeout is infinite, so only Wake, a new connection or incoming bytes end the wait.
        // A signal restarts the loop; any other poll failure ends the thread.
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Draining the counter makes the eventfd unreadable again, so the next poll blocks.
        if (fds[0].revents) {
            uint64_t value = 0;
            [[maybe_unused]] ssize_t n = ::read(fWakeFd, &value, sizeof value);
        }
        // Where the connections start in fds. For example, while listening polled[0] sits at
        // fds[2]; otherwise it sits at fds[1].
        const size_t first = listening ? 2 : 1;
        if (listening && (fds[1].revents & POLLIN)) Accept();
        for (size_t i = 0; i < polled.size(); ++i) {
            // Any revents, including POLLHUP or POLLERR, leads to a recv, which reports the end as
            // 0 or as an error.
            if (fds[first + i].revents == 0) continue;
            // why is empty here, so a close by the host is not counted as a protocol error.
            if (!ReceiveFrom(polled[i])) DropConnection(polled[i], "");
        }
    }
}

// A connection arriving after Remove is closed at once, so nothing is served once the device is
// gone. fChanged wakes WaitForConnections.
void TDeviceHost::Accept() {
    const int fd = ::accept4(fListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    TMutexLock lock(fMutex);
    if (fRemoved) {
        ::close(fd);
        return;
    }
    fConnections.push_back(std::make_shared<TConnection>(fd));
    fChanged.notify_all();
}

/// Reads what is there and handles every whole message. False when the connection is to be dropped
/// (closed by the host, or a protocol error, which DropConnection has already reported).
bool TDeviceHost::ReceiveFrom(const std::shared_ptr<TConnection>& connection) {
    std::vector<uint8_t>& in = connection->In;
    if (fScratch.empty()) fScratch.resize(RECEIVE_CHUNK);  // once: a fresh chunk per receive would be cleared each time
    const ssize_t n = ::recv(connection->Fd, fScratch.data(), fScratch.size(), MSG_DONTWAIT);
    // poll reported the descriptor but no bytes are there, so the connection stays.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    // 0 is an orderly close by the host and a negative value any other failure; both drop the
    // connection.
    if (n <= 0) return false;
    in.insert(in.end(), fScratch.begin(), fScratch.begin() + n);
    size_t consumed = 0;
    std::string why;
    // ReadFrames parses whole frames from the front of in, accepting only host message types, and
    // sets consumed to the bytes of the complete frames. A partial frame stays for the next
    // receive.
    const bool ok = ReadFrames(std::span<const uint8_t>(in), consumed, why, IsHostMessage,
                               [&](const TFrameHeader& header, std::span<const uint8_t> body) {
                                   return HandleMessage(connection, header, body, why);
                               });
    if (!ok) {
        DropConnection(connection, why);
        return true;  // already dropped
    }
    // Only whole frames are removed. For example, 100 buffered bytes holding one 60-byte frame
    // leave 40 bytes at the front of in.
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(consumed));
    return true;
}

bool TDeviceHost::HandleMessage(const std::shared_ptr<TConnection>& connection, const TFrameHeader& header,
                                std::span<const uint8_t> body, std::string& why) {
    const auto type = static_cast<TMessageType>(header.Type);
    if (type == TMessageType::Hello) {
        THelloMsg hello;
        TProtocolError error = DecodeHello(body, hello);
        // A second hello on the same connection counts as an unknown message type and drops it.
        if (error == TProtocolError::None && connection->HelloDone) error = TProtocolError::UnknownType;
        // The version ranges must overlap. A host minimum above the device's version, or a host
        // maximum below the device's minimum, leaves nothing to agree on.
        if (error == TProtocolError::None &&
            (hello.MinVersion > DEVICE_PROTOCOL_VERSION || hello.MaxVersion < DEVICE_PROTOCOL_MIN_VERSION))
            error = TProtocolError::BadVersion;
        if (error != TProtocolError::None) {
            why = ProtocolErrorText(error);
            return false;
        }
        // The highest version both sides speak: a host offering up to 5 against a device at 3 gets
        // 3.
        const uint16_t version = std::min(hello.MaxVersion, DEVICE_PROTOCOL_VERSION);
        // One connection at a time holds the device, as one program at a time claims a USB interface:
        // the first whose hello succeeds, until it closes. Another is refused before it can send a thing,
        // so it can neither take the holder's stream nor stop it.
        bool held = false;
        {
            TMutexLock lock(fMutex);
            // A non-null holder other than this connection makes this hello a refusal, counted in
            // fRefusals.
            held = fHolder != nullptr && fHolder != connection.get();
            if (!held) fHolder = connection.get();
            if (held) ++fRefusals;
        }
        std::vector<uint8_t> answer;
        // A host whose agreed version predates the refusal message gets no answer; the connection
        // is simply closed.
        if (!held)
            EncodeHelloAnswer(answer, {DEVICE_PROTOCOL_MAGIC, version, fConfig.Binding});
        else if (version >= DEVICE_PROTOCOL_REFUSAL_VERSION)
            EncodeHelloRefusal(answer, {DEVICE_PROTOCOL_MAGIC, ERROR_BUSY});
        if (!answer.empty()) {
            // fSendMutex keeps this frame from interleaving with a completion another thread is
            // sending.
            TMutexLock sendLock(fSendMutex);
            SendOrShutDown(connection->Fd, answer);
        }
        // Returning false makes ReceiveFrom drop the connection with why empty, so a refusal is
        // not counted as a protocol error.
        if (held) return false;  // dropped without a protocol error: why stays empty
        connection->HelloDone = true;
        return true;
    }
    if (!connection->HelloDone) {
        why = "request before hello";
        return false;
    }
    return HandleRequest(connection, header, body, why);
}

// ---- requests: one row per request type ------------------------------------------------------

/// The request table and its handlers. A nested class of TDeviceHost, so the handlers reach its state;
/// each gets the decoded message of its row.
struct TDeviceHost::TRequests {
    using TConnectionRef = const std::shared_ptr<TConnection>&;

    // With no handler set, every ioctl fails with ERROR_GEN_FAILURE. Otherwise the handler's data
    // is cut to OutputSize. Because maxAccepted is 0, a success without data reports count 0.
    static void IoControl(TDeviceHost& host, TConnectionRef connection, uint32_t id, TMessageType,
                          const TIoControlMsg& msg) {
        TIoControlHandler handler;
        {
            TMutexLock lock(host.fMutex);
            handler = host.fOnIoControl;
        }
        TIoControlRequest request{msg.Code, {msg.Input.begin(), msg.Input.end()}, msg.OutputSize};
        host.AnswerHandled(connection, id, handler ? handler(request) : TDeviceAnswer::Refuse(ERROR_GEN_FAILURE),
                           msg.OutputSize, 0);
    }

    // A read on a pipe this binding does not serve completes at once with ERROR_INVALID_PARAMETER
    // and is never queued.
    static void Read(TDeviceHost& host, TConnectionRef connection, uint32_t id, TMessageType, const TReadMsg& msg) {
        const bool valid = host.fConfig.Binding == TDeviceBinding::WinUsb ? host.IsInPipe(msg.Pipe)
                                                                           : msg.Pipe == DRIVER_STREAM_PIPE;
        if (!valid) return host.Answer(connection, id, ERROR_INVALID_PARAMETER, 0, {});
        bool serve = false;
        {
            TMutexLock lock(host.fMutex);
            // The read is queued in issue order. Serve runs when data is queued or a demand
            // handler exists, so an empty queue can still ask the caller for data.
            host.fReads.push_back({connection, id, msg.Pipe, msg.Size});
            auto queue = host.fQueues.find(msg.Pipe);
            serve = (queue != host.fQueues.end() && !queue->second.empty()) || host.fOnDemand;
        }
        // Wakes WaitForPendingReads.
        host.fChanged.notify_all();
        if (serve) host.Serve(msg.Pipe);
    }

    // fSendMutex is taken before the lookup. A Serve that has already taken this read holds that
    // lock until its completion is sent, so the host sees either that completion or the abort,
    // never both.
    static void Cancel(TDeviceHost& host, TConnectionRef connection, uint32_t id, TMessageType, const TNoBody&) {
        TMutexLock sendLock(host.fSendMutex);
        bool found = false;
        {
            TMutexLock lock(host.fMutex);
            auto read = std::find_if(host.fReads.begin(), host.fReads.end(), [&](const TPendingRead& r) {
                return r.Connection == connection && r.Id == id;
            });
            if (read != host.fReads.end()) {
                host.fReads.erase(read);
                found = true;
                host.fChanged.notify_all();
            }
            // A stalled request can be cancelled too, and is answered with the same
            // ERROR_OPERATION_ABORTED.
            auto stalled = std::find(host.fStalled.begin(), host.fStalled.end(), std::make_pair(connection, id));
            if (stalled != host.fStalled.end()) {
                host.fStalled.erase(stalled);
                found = true;
            }
        }
        // A cancel for an id that is neither pending nor stalled gets no answer at all.
        if (found) SendOrShutDown(connection->Fd, CompletionMessage(id, ERROR_OPERATION_ABORTED, 0, {}));
    }

    static void ControlTransfer(TDeviceHost& host, TConnectionRef connection, uint32_t id, TMessageType,
                                const TControlTransferMsg& msg) {
        const TSetupPacket& setup = msg.Setup;
        // The direction in the setup packet sets the bounds. Device-to-host, wLength caps the data
        // returned; host-to-device, it caps the byte count the answer may report as taken.
        const uint32_t maxData = setup.DeviceToHost() ? setup.wLength : 0;
        const uint32_t maxAccepted = setup.DeviceToHost() ? 0 : setup.wLength;
        // A standard device-to-host GET_DESCRIPTOR for the device descriptor is answered from the
        // config when one is set, cut to wLength. For example, wLength 8 returns the first 8 of
        // the 18 bytes.
        if (setup.bmRequestType == 0x80 && setup.bRequest == GET_DESCRIPTOR &&
            (setup.wValue >> 8) == DEVICE_DESCRIPTOR_TYPE && !host.fConfig.DeviceDescriptor.empty())
            return host.AnswerHandled(connection, id, TDeviceAnswer::Ok(host.fConfig.DeviceDescriptor), maxData,
                                      maxAccepted);
        TControlTransferHandler handler;
        {
            TMutexLock lock(host.fMutex);
            handler = host.fOnControlTransfer;
        }
        TControlRequest request{setup, {msg.Data.begin(), msg.Data.end()}};
        host.AnswerHandled(connection, id, handler ? handler(request) : TDeviceAnswer::Refuse(ERROR_GEN_FAILURE),
                           maxData, maxAccepted);
    }

    static void QueryInterface(TDeviceHost& host, TConnectionRef connection, uint32_t id, TMessageType,
                               const TQueryInterfaceMsg& msg) {
        // Only alternate setting 0 exists.
        if (msg.AlternateSetting != 0) return host.Answer(connection, id, ERROR_NO_MORE_ITEMS, 0, {});
        auto descriptor = host.fConfig.InterfaceDescriptor;
        // Byte 4 of the interface descriptor, bNumEndpoints, is filled in from the number of
        // pipes, capped at 255 so it fits a byte.
        descriptor[4] = static_cast<uint8_t>(std::min<size_t>(host.fConfig.Pipes.size(), 255));
        host.Answer(connection, id, 0, INTERFACE_DESCRIPTOR_SIZE, descriptor);
    }

    static void QueryPipe(TDeviceHost& host, TConnectionRef connection, uint32_t id, TMessageType,
                          const TQueryPipeMsg& msg) {
        // An unknown alternate setting and a pipe index past the end both answer
        // ERROR_NO_MORE_ITEMS, as at the end of an enumeration.
        if (msg.AlternateSetting != 0 || msg.PipeIndex >= host.fConfig.Pipes.size())
            return host.Answer(connection, id, ERROR_NO_MORE_ITEMS, 0, {});
        uint8_t info[PIPE_INFO_SIZE];
        EncodePipeInfo(host.fConfig.Pipes[msg.PipeIndex], info);
        host.Answer(connection, id, 0, PIPE_INFO_SIZE, info);
    }

    // Set and Get share this handler and are told apart by type. Set replaces the value stored for
    // the pipe and policy type. Get returns it cut to MaxLength, so a 4-byte value with MaxLength
    // 1 gives one byte; a policy never set gives ERROR_INVALID_PARAMETER.
    static void PipePolicy(TDeviceHost& host, TConnectionRef connection, uint32_t id, TMessageType type,
                           const TPipePolicyMsg& msg) {
        std::vector<uint8_t> value;
        bool known = true;
        {
            TMutexLock lock(host.fMutex);
            const auto key = std::make_pair(msg.Pipe, msg.PolicyType);
            if (type == TMessageType::SetPipePolicy) {
                host.fPolicies[key].assign(msg.Value.begin(), msg.Value.end());
            } else if (auto it = host.fPolicies.find(key); it != host.fPolicies.end()) {
                value = it->second;
                value.resize(std::min<size_t>(value.size(), msg.MaxLength));
            } else {
                known = false;
            }
        }
        if (known)
            host.Answer(connection, id, 0, static_cast<uint32_t>(value.size()), value);
        else
            host.Answer(connection, id, ERROR_INVALID_PARAMETER, 0, {});
    }

    static void ResetPipe(TDeviceHost& host, TConnectionRef connection, uint32_t id, TMessageType,
                          const TResetPipeMsg& msg) {
        {
            TMutexLock lock(host.fMutex);
            // Only the count for PipeResets changes; queued data and pending reads on the pipe
            // stay as they are.
            ++host.fResets[msg.Pipe];
        }
        host.Answer(connection, id, 0, 0, {});
    }

    template <class TMsg>
    using TDecoder = TProtocolError (*)(std::span<const uint8_t>, TMsg&);
    template <class TMsg>
    using THandler = void (*)(TDeviceHost&, TConnectionRef, uint32_t id, TMessageType, const TMsg&);
    using TRun = TProtocolError (*)(TDeviceHost&, TConnectionRef, uint32_t id, TMessageType,
                                    std::span<const uint8_t> body, bool allowed);

    /// Decodes the body; a well-formed request is then refused when its binding may not send it, else
    /// handled. A body that does not decode is the decoder's protocol error (the connection is dropped).
    template <class TMsg, TDecoder<TMsg> Decode, THandler<TMsg> Handle>
    static TProtocolError Run(TDeviceHost& host, TConnectionRef connection, uint32_t id, TMessageType type,
                              std::span<const uint8_t> body, bool allowed) {
        TMsg msg;
        if (const TProtocolError error = Decode(body, msg); error != TProtocolError::None) return error;
        // Decoding comes before the permission check, so a malformed body drops the connection
        // even when its binding may not send that type.
        if (allowed)
            Handle(host, connection, id, type, msg);
        else
            host.Answer(connection, id, ERROR_BAD_COMMAND, 0, {});
        return TProtocolError::None;
    }

    struct TRow {
        TMessageType Type;
        TAllowed Allowed;
        TRun Run;
    };

    /// The row of a request type, or null for a type that is no request.
    static const TRow* Find(TMessageType type);
};

const TDeviceHost::TRequests::TRow* TDeviceHost::TRequests::Find(TMessageType type) {
    using R = TRequests;
    // Each Run instantiation binds one decoder to one handler at compile time. Set and Get pipe
    // policy share a handler but use different decoders.
    static constexpr TRow kRows[] = {
        {TMessageType::IoControl, TAllowed::Driver, Run<TIoControlMsg, DecodeIoControl, R::IoControl>},
        {TMessageType::Read, TAllowed::Both, Run<TReadMsg, DecodeRead, R::Read>},
        {TMessageType::Cancel, TAllowed::Both, Run<TNoBody, DecodeNoBody, R::Cancel>},
        {TMessageType::ControlTransfer, TAllowed::WinUsb,
         Run<TControlTransferMsg, DecodeControlTransfer, R::ControlTransfer>},
        {TMessageType::QueryInterface, TAllowed::WinUsb,
         Run<TQueryInterfaceMsg, DecodeQueryInterface, R::QueryInterface>},
        {TMessageType::QueryPipe, TAllowed::WinUsb, Run<TQueryPipeMsg, DecodeQueryPipe, R::QueryPipe>},
        {TMessageType::SetPipePolicy, TAllowed::WinUsb, Run<TPipePolicyMsg, DecodeSetPipePolicy, R::PipePolicy>},
        {TMessageType::GetPipePolicy, TAllowed::WinUsb, Run<TPipePolicyMsg, DecodeGetPipePolicy, R::PipePolicy>},
        {TMessageType::ResetPipe, TAllowed::WinUsb, Run<TResetPipeMsg, DecodeResetPipe, R::ResetPipe>},
    };
    // Linear search over nine rows; the first match wins.
    for (const TRow& row : kRows)
        if (row.Type == type) return &row;
    return nullptr;
}

bool TDeviceHost::HandleRequest(const std::shared_ptr<TConnection>& connection, const TFrameHeader& header,
                                std::span<const uint8_t> body, std::string& why) {
    const auto type = static_cast<TMessageType>(header.Type);
    const TRequests::TRow* row = TRequests::Find(type);
    // A type with no row stays UnknownType, which drops the connection.
    TProtocolError error = TProtocolError::UnknownType;
    if (row != nullptr) {
        const bool winUsb = fConfig.Binding == TDeviceBinding::WinUsb;
        // Both is always allowed. WinUsb rows need a WinUSB binding. Driver rows give (false ==
        // winUsb), which holds only when driver-bound.
        const bool allowed = row->Allowed == TAllowed::Both || (row->Allowed == TAllowed::WinUsb) == winUsb;
        error = row->Run(*this, connection, header.Id, type, body, allowed);
    }
    if (error != TProtocolError::None) {
        why = ProtocolErrorText(error);
        return false;
    }
    return true;
}

void TDeviceHost::AnswerHandled(const std::shared_ptr<TConnection>& connection, uint32_t id, TDeviceAnswer answer,
                                uint32_t maxData, uint32_t maxAccepted) {
    // A stall records the request without answering. It stays until Cancel, Remove or the
    // connection dropping removes it.
    if (answer.Kind == TDeviceAnswer::TKind::Stall) {
        TMutexLock lock(fMutex);
        fStalled.emplace_back(connection, id);
        return;
    }
    // A nonzero status is answered without data, whatever Data holds.
    if (answer.Status != 0) {
        Answer(connection, id, answer.Status, 0, {});
        return;
    }
    // A handler cannot make the device send more than the host asked for.
    if (answer.Data.size() > maxData) answer.Data.resize(maxData);
    // When data may be returned or is present, count is the data size. Otherwise it is the
    // accepted count capped at maxAccepted: an OUT transfer of wLength 8 answered Ok reports
    // min(ALL_ACCEPTED, 8) = 8, and Written(3) reports 3.
    const uint32_t count = maxData > 0 || !answer.Data.empty() ? static_cast<uint32_t>(answer.Data.size())
                                                                : std::min(answer.Accepted, maxAccepted);
    Answer(connection, id, 0, count, answer.Data);
}

void TDeviceHost::Answer(const std::shared_ptr<TConnection>& connection, uint32_t id, uint32_t status, uint32_t count,
                         std::span<const uint8_t> data) {
    // The message is built before locking, so fSendMutex is held only for the send.
    const auto message = CompletionMessage(id, status, count, data);
    TMutexLock sendLock(fSendMutex);
    SendOrShutDown(connection->Fd, message);
}

void TDeviceHost::DropConnection(const std::shared_ptr<TConnection>& connection, const std::string& why) {
    TProtocolErrorHandler onError;
    {
        TMutexLock lock(fMutex);
        // An already dropped connection returns here, so a second drop of the same connection does
        // nothing. Dropping frees the device for another hello and discards the connection's
        // pending reads and stalls without answers.
        auto it = std::find(fConnections.begin(), fConnections.end(), connection);
        if (it == fConnections.end()) return;
        fConnections.erase(it);
        if (fHolder == connection.get()) fHolder = nullptr;  // the device is free for the next opener
        std::erase_if(fReads, [&](const TPendingRead& r) { return r.Connection == connection; });
        std::erase_if(fStalled, [&](const auto& s) { return s.first == connection; });
        if (!why.empty()) {
            ++fProtocolErrors;
            onError = fOnProtocolError;
        }
        fChanged.notify_all();
    }
    ::shutdown(connection->Fd, SHUT_RDWR);
    // The handler is copied under fMutex and called after it is released, since handlers run
    // without host locks.
    if (why.empty()) return;
    OutputDebugString("device host " + fConfig.Name + ": host broke the protocol: " + why);
    if (onError) onError(why);
}

bool TDeviceHost::IsInPipe(uint8_t pipe) const {
    // Bit 0x80 of a USB endpoint address marks the IN direction, and the pipe must also be one of
    // the configured pipes.
    return (pipe & 0x80) != 0 &&
           std::any_of(fConfig.Pipes.begin(), fConfig.Pipes.end(), [&](const TPipeInfo& p) { return p.PipeId == pipe; });
}

// ---- data ------------------------------------------------------------------------------------

void TDeviceHost::CollectLocked(uint8_t pipe, std::vector<TOutgoing>& out, bool& demand) {
    // operator[] creates an empty queue for a pipe that has none yet.
    std::deque<TQueueItem>& queue = fQueues[pipe];
    const bool driver = fConfig.Binding == TDeviceBinding::Driver;
    // Reads are served in issue order, skipping other pipes. The first read on this pipe that
    // finds the queue empty stops collection and sets demand, so later reads wait behind it.
    for (auto read = fReads.begin(); read != fReads.end();) {
        if (read->Pipe != pipe) {
            ++read;
            continue;
        }
        if (queue.empty()) {
            demand = true;
            break;
        }
        std::vector<uint8_t> message;
        TQueueItem& front = queue.front();
        // A marker ends exactly one read with its status and no data.
        if (front.Marker) {
            message = CompletionMessage(read->Id, front.Status, 0, {});
            queue.pop_front();
        } else if (!driver) {
            if (front.Bytes.size() > read->Size)
                message = CompletionMessage(read->Id, ERROR_GEN_FAILURE, 0, {});
            else
                message = CompletionMessage(read->Id, 0, static_cast<uint32_t>(front.Bytes.size()), front.Bytes);
            queue.pop_front();
        } else {
            // The driver stream splits anywhere: take up to the read's size, stopping at a marker.
            size_t available = 0;
            // Counts bytes up to the first marker, stopping once there are enough for the read.
            // For items of 10 and 20 bytes and a read of 15, available reaches 30 and length
            // becomes 15.
            for (const TQueueItem& item : queue) {
                if (item.Marker || available >= read->Size) break;
                available += item.Bytes.size() - item.Offset;
            }
            const auto length = static_cast<uint32_t>(std::min<size_t>(available, read->Size));
            // The prefix already carries length, so exactly length bytes must follow.
            EncodeCompletionPrefix(message, read->Id, 0, length, length);
            message.reserve(message.size() + length);
            uint32_t left = length;
            // In the same example, all 10 bytes of the first item are taken and it is popped, then
            // 5 of the second, whose Offset becomes 5.
            while (left > 0) {
                TQueueItem& item = queue.front();
                const size_t take = std::min<size_t>(left, item.Bytes.size() - item.Offset);
                const auto begin = item.Bytes.begin() + static_cast<std::ptrdiff_t>(item.Offset);
                message.insert(message.end(), begin, begin + static_cast<std::ptrdiff_t>(take));
                item.Offset += take;
                left -= static_cast<uint32_t>(take);
                if (item.Offset == item.Bytes.size()) queue.pop_front();
            }
        }
        out.push_back({read->Connection, std::move(message)});
        read = fReads.erase(read);
    }
    // Wakes anyone waiting on pending read counts or queue sizes.
    if (!out.empty()) fChanged.notify_all();
}

void TDeviceHost::SendAll(std::vector<TOutgoing>& out) {
    for (TOutgoing& item : out) SendOrShutDown(item.Connection->Fd, item.Message);
}

// fSendMutex is taken before fMutex and held across collecting and sending, so completions leave
// in the order CollectLocked decided them even when several threads serve at once.
void TDeviceHost::Serve(uint8_t pipe) {
    std::vector<TOutgoing> out;
    bool demand = false;
    TDemandHandler onDemand;
    {
        TMutexLock sendLock(fSendMutex);
        {
            TMutexLock lock(fMutex);
            if (fRemoved) return;
            CollectLocked(pipe, out, demand);
            if (demand) onDemand = fOnDemand;
        }
        SendAll(out);
    }
    // The demand handler runs with no host lock held, so it may call Stream or PipeTransfer, which
    // serve again.
    if (onDemand) onDemand(pipe);
}

void TDeviceHost::Stream(std::span<const uint8_t> bytes) {
    // The bytes are copied into a new queue item, and Serve then sends whatever waiting reads can
    // now take.
    if (bytes.empty()) return;
    {
        TMutexLock lock(fMutex);
        if (fRemoved) return;
        fQueues[DRIVER_STREAM_PIPE].push_back({{bytes.begin(), bytes.end()}, 0, false, 0});
    }
    Serve(DRIVER_STREAM_PIPE);
}

void TDeviceHost::StreamError(uint32_t status) {
    {
        TMutexLock lock(fMutex);
        if (fRemoved) return;
        // A marker with empty Bytes. CollectLocked's driver path stops counting at it, so it ends
        // the read after the bytes ahead of it.
        fQueues[DRIVER_STREAM_PIPE].push_back({{}, 0, true, status});
    }
    Serve(DRIVER_STREAM_PIPE);
}

void TDeviceHost::PipeTransfer(uint8_t pipe, std::span<const uint8_t> payload) {
    {
        TMutexLock lock(fMutex);
        if (fRemoved) return;
        // Unlike Stream, an empty payload is queued here, so a read can complete with 0 bytes.
        fQueues[pipe].push_back({{payload.begin(), payload.end()}, 0, false, 0});
    }
    Serve(pipe);
}

void TDeviceHost::PipeError(uint8_t pipe, uint32_t status) {
    {
        TMutexLock lock(fMutex);
        if (fRemoved) return;
        fQueues[pipe].push_back({{}, 0, true, status});
    }
    Serve(pipe);
}

void TDeviceHost::Remove() {
    std::vector<std::shared_ptr<TConnection>> connections;
    {
        TMutexLock lock(fMutex);
        // Checked and set under fMutex, so only the first call does the work. Pending reads,
        // stalls and queues are discarded without completions; the host learns of the end from the
        // shutdown.
        if (fRemoved) return;
        fRemoved = true;
        // The socket file goes first so no new host finds the device; a connection that still
        // arrives is closed by Accept.
        if (!fPath.empty()) ::unlink(fPath.c_str());
        connections = fConnections;
        fReads.clear();
        fStalled.clear();
        fQueues.clear();
        fChanged.notify_all();
    }
    // The host sees the connection end: every read it has pending fails with "device removed".
    for (auto& connection : connections) ::shutdown(connection->Fd, SHUT_RDWR);
    // Wakes Run, so it polls again without the listening socket.
    Wake();
}

bool TDeviceHost::Removed() const {
    TMutexLock lock(fMutex);
    return fRemoved;
}

}  // namespace qv
