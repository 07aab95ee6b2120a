// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// TBridge: the sensors of this machine, served to the broker through a TOutQueue. Built on the public
/// face of the library alone (qvsensor/qvsensor.h).
///
/// Each sensor lends its frames to a callback on the library's event thread, which gathers points
/// into the sensor's open batch (closed when it would span 10 ms, or when it is sent), and shots and
/// due pictures straight into the queue. When the link is idle the callback sends the open batch at
/// once itself (a batch of one point, mostly); otherwise it wakes the network thread, which takes the
/// open batches at its next turn. A frame that brings nothing to send wakes nobody. Hot-plug events and commands are
/// handled on the control thread (the program's main thread, RunControl()), the only one that opens,
/// starts, stops, sets and closes sensors.
///
/// Thread contract: Start(), RunControl(), Tick() and Stop() are thread-bound to the control thread, and
/// OnPublishNow() before Start(); FlushBatches() to the network thread; OnCommand() and OnConnected()
/// are thread-safe.

#include "OutQueue.h"

#include <qvsensor/qvsensor.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv::bridge {

struct TIncoming;
struct TLinkStats;
struct TPointSample;

/// What the bridge serves and how.
struct TBridgeOptions {
    std::string Lane;
    std::string Root = "qvsensor";
    std::vector<std::string> Sensors;  ///< names, paths or serials; empty: every sensor
    double PictureRate = 5;            ///< pictures per second per sensor; 0: none
    std::map<std::string, double> PictureRates;  ///< per sensor (serial or name, any case)
    bool AllowCommands = false;
    std::string DeviceDir;  ///< of the socket sensors; empty: the library's default
};

/// The root and lane's topic prefix: "ROOT/LANE/".
std::string LanePrefix(const TBridgeOptions& options);
/// A sensor's serial made fit for a topic level ('/', '+', '#' and controls become '_').
std::string TopicLevel(const std::string& text);

class TBridge {
public:
    /// wake: called after messages were queued (it wakes the network thread); connected: whether the
    /// broker is there now (pictures are sent only then); link: its counters, for stats.
    TBridge(TBridgeOptions options, TOutQueue& queue, std::function<void()> wake, std::function<TLinkStats()> link);
    ~TBridge();
    TBridge(const TBridge&) = delete;
    TBridge& operator=(const TBridge&) = delete;

    /// Publishes a message at once on the calling thread when the link is idle, with the message the
    /// function fills (TBrokerLink::PublishNow()); false when the link is not idle.
    using TPublishNow = std::function<bool(const std::function<bool(TOutMessage&)>&)>;
    /// Lets the event thread send point batches itself when the link is idle. Before Start().
    void OnPublishNow(TPublishNow publishNow) { fPublishNow = std::move(publishNow); }

    /// Makes the library's context, opens the sensors present (or named) and starts their streams,
    /// and watches for sensors arriving and leaving. False with a reason when the context fails.
    bool Start(std::string& error);
    /// Runs what the event and network threads handed over (hot-plug, commands). Answers the
    /// descriptor that becomes readable when there is work.
    void RunControl();
    int ControlFd() const noexcept { return fControlFd; }
    /// Once a second: every sensor's stats, and another try of the busy sensors that are due.
    void Tick();
    /// Marks every sensor gone (retained), stops and closes them.
    void Stop();

    /// Moves every sensor's open point batch into the queue.
    void FlushBatches();
    /// A command from the broker; answered on the sensor's reply topic.
    void OnCommand(TIncoming command);
    /// The broker (re)connected: the retained info and state of every sensor again (a broker that
    /// restarted without persistence has lost them).
    void OnConnected();

private:
    struct TServed;
    struct TControlItem {
        enum { Arrived, Removed, Command } Kind = Arrived;
        std::string Path;
        std::string Topic, Payload, CorrelationData;
    };

    void Post(TControlItem item);
    void Open(const std::string& nameOrPath, bool named);
    void Remove(const std::string& path);
    /// A sensor another program holds: tried again later (from Tick()), its state "busy" meanwhile.
    void Busy(const std::string& nameOrPath, bool named, const std::string& why);
    /// No more tries of nameOrPath (served as servedKey, or gone, or failed for good).
    void EndRetry(const std::string& nameOrPath, const std::string& servedKey);
    void RetryBusy();
    static std::string StateJson(const std::string& serial, const std::string& path, const std::string& state,
                                 const std::string& reason, double retrySeconds = 0);
    void HandleCommand(const TControlItem& item);
    void Reply(const std::string& base, const std::string& command, const std::string& correlation,
               const std::string& error, const std::string& serial);
    void PublishInfo(TServed& s);
    void PublishState(TServed& s, const std::string& state, const std::string& reason = {});
    void OnFrame(TServed& s, const qv::frame& f);
    void PushBatch(TServed& s, std::vector<TPointSample>& batch);
    /// The points message of a batch.
    static void FillBatch(const TServed& s, const std::vector<TPointSample>& batch, TOutMessage& m);
    double RateFor(const std::string& serial, const std::string& path) const;
    bool Wanted(const std::string& path, const std::string& serial) const;

    TBridgeOptions fOptions;
    TOutQueue& fQueue;
    std::function<void()> fWake;
    std::function<TLinkStats()> fLink;
    TPublishNow fPublishNow;
    std::string fPrefix;
    std::optional<qv::context> fContext;
    qv::subscription fHotplug;
    int fControlFd = -1;

    /// A busy sensor waiting for its next try. Control thread only.
    struct TRetry {
        bool Named = false;
        double BackOff = 0;  ///< seconds
        std::chrono::steady_clock::time_point Next;
        std::string Key;  ///< the topic level its "busy" state went out under; empty when none
    };
    std::map<std::string, TRetry> fRetries;  ///< by the name or path it is opened by

    std::mutex fControlMutex;
    std::deque<TControlItem> fControl;

    std::mutex fSensorsMutex;  ///< guards fSensors (the list; each sensor guards its own state)
    std::vector<std::shared_ptr<TServed>> fSensors;
    std::atomic<std::uint64_t> fPicturesSkipped{0};
    std::chrono::steady_clock::time_point fLastTick;
};

}  // namespace qv::bridge
