// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// One pacing loop for every plugged sensor of a registry: a single thread produces each sensor's stream
/// at the sensor's own rate (or as fast as its host reads), applies the replug and disconnect faults,
/// and pushes the packets to the sensor's transport. Sensors whose next packet falls due within the same
/// millisecond are served in one wake-up, so the loop's cost grows with the packets sent, not with the
/// number of sensors (most of it is making the pictures: TSimScene::Render, the payloads and their copies).
///
/// Thread contract: TSimPacer's public operations are thread-safe, except on the loop's own thread;
/// Kick is reentrant (also from the loop's). A slot's PowerUp, PowerDown, Current and Describe may be called from any
/// thread; its pacing state belongs to the loop once the slot is added. The loop never holds its own
/// lock while it calls into a slot, a sensor or a transport, so their handlers may Kick.

#include "sim/SimTransport.h"

#include "qvsensor/core/ThreadAnnotations.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qv::sim {

class TSimPacer;

/// One named sensor across its power cycles (replugs): its configuration, the transport that makes it
/// present, the current power cycle's sensor and presence, and the pacing loop's state of it.
class TSimSlot : public std::enable_shared_from_this<TSimSlot> {
public:
    /// `place` is what the transport assigned (emulated USB: the port).
    TSimSlot(const TSimSensorConfig& config, unsigned place, TSimTransport& transport, const TSimOptions& options,
             std::weak_ptr<TSimPacer> pacer);
    TSimSlot(const TSimSlot&) = delete;
    TSimSlot& operator=(const TSimSlot&) = delete;

    const TSimSensorConfig& Config() const { return fConfig; }
    unsigned Place() const { return fPlace; }

    /// Powers a fresh sensor up (its firmware in factory state, its scene seeded by the name and the power
    /// cycle) and makes it present. False with why.
    bool PowerUp(std::string& error) QV_EXCLUDES(fMutex);
    /// Makes the current power cycle absent. Its sensor stays readable until the next power-up. Idempotent.
    void PowerDown() QV_EXCLUDES(fMutex);
    /// The sensor of the current (or last) power cycle, or null; and its presence while present, or null.
    void Current(std::shared_ptr<TSimSensor>& sensor, std::shared_ptr<TSimPresence>& presence) const
        QV_EXCLUDES(fMutex);
    std::shared_ptr<TSimSensor> Sensor() const QV_EXCLUDES(fMutex);
    TSimHostedSensor Describe() const QV_EXCLUDES(fMutex);

private:
    friend class TSimPacer;
    using TClock = std::chrono::steady_clock;

    /// What the loop keeps of a sensor between its visits; touched by the loop thread alone.
    struct TPace {
        TClock::time_point Wake;        ///< when the loop looks at the sensor next
        TClock::time_point Deadline;    ///< real time: when the next packet is due
        TClock::time_point NextReplug;  ///< replug fault: when the sensor goes away next
        TClock::time_point AwayUntil;   ///< replug fault: when it comes back
        TClock::time_point DrainUntil;  ///< disconnect fault: how long the host may still read
        bool Away = false;
        bool Draining = false;
        bool Gone = false;  ///< away for good: a disconnect fault struck, or a replug failed
    };

    const TSimSensorConfig fConfig;
    const unsigned fPlace;
    TSimTransport& fTransport;
    const TSimOptions fOptions;
    const std::weak_ptr<TSimPacer> fPacer;
    mutable TMutex fMutex;
    std::shared_ptr<TSimSensor> fSensor QV_GUARDED_BY(fMutex);
    std::shared_ptr<TSimPresence> fPresence QV_GUARDED_BY(fMutex);
    uint64_t fPowerCycles QV_GUARDED_BY(fMutex) = 0;
    TPace fPace;
};

class TSimPacer {
public:
    /// Starts the loop. `maxRate`: every sensor sends as fast as its host reads.
    explicit TSimPacer(bool maxRate);
    /// Stops the loop.
    ~TSimPacer();
    TSimPacer(const TSimPacer&) = delete;
    TSimPacer& operator=(const TSimPacer&) = delete;

    /// Paces a slot from now on (its replug period starts now).
    void Add(const std::shared_ptr<TSimSlot>& slot) QV_EXCLUDES(fMutex);
    /// Stops pacing a slot; once this returns, the loop no longer touches it.
    void Remove(const TSimSlot& slot) QV_EXCLUDES(fMutex);
    /// The loop looks at the slot again at once (a request came, or at full rate a read waits).
    void Kick(const TSimSlot& slot) QV_EXCLUDES(fMutex);
    /// Ends the loop and joins it; the slots still added are left as they are. Idempotent.
    void Stop() QV_EXCLUDES(fMutex);

private:
    using TClock = std::chrono::steady_clock;
    struct TEntry {
        std::shared_ptr<TSimSlot> Slot;
        bool Kicked = false;
    };

    void Run() QV_EXCLUDES(fMutex);
    /// One visit of the loop: what falls due for the sensor now. Answers when to look again.
    TClock::time_point Step(TSimSlot& slot, TClock::time_point now);
    /// The stream part of a visit.
    TClock::time_point Serve(TSimSlot& slot, TClock::time_point now);

    const bool fMaxRate;
    TMutex fMutex;
    std::condition_variable fChanged;
    std::vector<TEntry> fEntries QV_GUARDED_BY(fMutex);
    bool fServing QV_GUARDED_BY(fMutex) = false;  ///< the loop is visiting sensors it took from fEntries
    bool fStop QV_GUARDED_BY(fMutex) = false;
    std::thread fThread;
};

}  // namespace qv::sim
