// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// TBrokerLink: qvbridge's one MQTT 5 connection (libmosquitto), run by a network thread of its own.
///
/// The thread connects, and reconnects with a doubling back-off (0.5 s to 30 s) when the broker is
/// away or refuses, saying so on standard error each time. While connected it takes messages from the
/// TOutQueue and publishes them, keeping at most a window of QoS 1 messages unacknowledged, so that
/// what waits for the broker waits in the bounded queue. Messages libmosquitto holds unacknowledged
/// when a connection drops are sent again once it is back. The last will marks the lane offline.
///
/// A message that finds the link idle (connected, nothing queued, room in the window, the network
/// thread not busy with the client) is published at once by the thread that has it (PublishNow(): the
/// sensors' event thread), which costs no hand-over and no wake-up of the network thread. The network
/// thread reads the broker's acknowledgements in bulk: it watches the socket only while the window (no
/// wider than the broker's receive maximum) is half full or nothing is in flight, and otherwise looks
/// every few milliseconds, so a stream of QoS 1 messages does not wake it once per acknowledgement.
///
/// Every use of the libmosquitto client (and the window) is under fClientMutex, so that the client is
/// never used by two threads at once (which TLS would not bear); libmosquitto's callbacks run inside
/// those calls, under it.
///
/// Thread contract: Start() and Stop() are thread-bound to the owner thread; Wake(), PublishNow(),
/// Connected() and Stats() are thread-safe. The handlers given at construction run on the network thread, the
/// pump handler with the client held.

#include "OutQueue.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace qv::bridge {

/// How to reach the broker.
struct TBrokerOptions {
    std::string Host = "localhost";
    int Port = 1883;
    int KeepAliveSeconds = 30;
    std::string ClientId;
    std::string Username;
    std::string Password;  ///< never logged
    std::string CaFile, CaPath, CertFile, KeyFile;
    std::string WillTopic;        ///< retained "offline" message the broker sends when the bridge is lost
    std::string WillPayload;
    std::string OnlinePayload;    ///< published retained on WillTopic at each connection
    std::string OfflinePayload;   ///< published retained on WillTopic at a clean stop
    std::vector<std::string> Subscriptions;  ///< topic filters of the commands (QoS 1)
};

/// A command that came in: its topic, payload and MQTT 5 correlation data.
struct TIncoming {
    std::string Topic;
    std::string Payload;
    std::string CorrelationData;
};

/// Counters of the link.
struct TLinkStats {
    bool Connected = false;
    std::uint64_t Connections = 0;       ///< successful connections so far
    std::uint64_t RefusedPublishes = 0;  ///< messages the broker acknowledged with a failure (ACL)
    std::uint64_t Published = 0;
};

class TBrokerLink {
public:
    using TIncomingHandler = std::function<void(TIncoming)>;
    using TConnectedHandler = std::function<void()>;

    TBrokerLink(TBrokerOptions options, TOutQueue& queue, TIncomingHandler incoming, TConnectedHandler connected);
    ~TBrokerLink();
    TBrokerLink(const TBrokerLink&) = delete;
    TBrokerLink& operator=(const TBrokerLink&) = delete;

    /// Sets the client up (TLS, credentials, the will) and starts the network thread. Answers false
    /// with a reason when the options cannot be used (a missing CA file, ...).
    bool Start(std::string& error);
    /// Sends what the queue holds (for up to drainMs while connected), marks the lane offline,
    /// disconnects and ends the thread.
    void Stop(int drainMs);

    /// What the network thread runs before it takes messages from the queue (the open point batches
    /// join it there). Before Start().
    void OnPump(std::function<void()> pump) { fPumpHandler = std::move(pump); }

    /// Wakes the network thread: the queue has news.
    void Wake();
    /// When the link is idle (see above), holds the client, lets make() fill a message and publishes it
    /// on this thread; make() answers false when it has nothing after all. Answers false, without
    /// calling make(), when the link is not idle: the message then waits for the network thread. Never
    /// waits for the network thread.
    bool PublishNow(const std::function<bool(TOutMessage&)>& make);
    bool Connected() const noexcept { return fConnected.load(std::memory_order_relaxed); }
    TLinkStats Stats() const;

private:
    void Run();
    /// Waits for the socket or a wake-up for at most timeoutMs; reads and writes what is ready.
    /// Answers false when the connection is lost.
    bool Service(int timeoutMs);
    void Pump();
    /// Under fClientMutex. False when it went back to the queue (the connection is going).
    bool Publish(const TOutMessage& message);
    void WaitBackOff(double seconds);

    static void OnConnect(mosquitto*, void* self, int rc, int flags, const mosquitto_property* props);
    static void OnDisconnect(mosquitto*, void* self, int rc, const mosquitto_property* props);
    static void OnPublish(mosquitto*, void* self, int mid, int reason, const mosquitto_property* props);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* message, const mosquitto_property* props);

    TBrokerOptions fOptions;
    TOutQueue& fQueue;
    TIncomingHandler fIncoming;
    TConnectedHandler fConnectedHandler;
    std::function<void()> fPumpHandler;
    mosquitto* fClient = nullptr;
    bool fLibraryReady = false;  ///< mosquitto_lib_init() was called
    int fWakeFd = -1;
    std::thread fThread;
    std::atomic<bool> fStopping{false};
    std::atomic<int> fDrainMs{0};
    std::atomic<bool> fWakePending{false};  ///< a wake-up is written and not yet taken
    std::atomic<bool> fConnected{false};
    std::atomic<std::uint64_t> fConnections{0};
    std::atomic<std::uint64_t> fRefused{0};
    std::atomic<std::uint64_t> fPublished{0};
    // Network thread only (and the callbacks, under fClientMutex).
    std::mutex fClientMutex;  ///< guards fClient's use and fInflight (see above)
    std::vector<int> fInflight;  ///< message ids of QoS 1 messages not yet acknowledged
    std::size_t fWindow = 256;   ///< at most this many in fInflight: the broker's receive maximum
    std::atomic<bool> fSocketUp{false};
    std::chrono::steady_clock::time_point fLastMisc{};
    bool fEverConnected = false;
    int fOfflineMid = -1;         ///< under fClientMutex
    bool fOfflineAcked = false;   ///< under fClientMutex
};

}  // namespace qv::bridge
