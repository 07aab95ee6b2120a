// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The plugged sensors of one simulator, by name, whatever makes them present: plug, unplug, replug
/// and list, one pacing loop for all of them (SimPacer.h) and one request log. The socket host
/// (SimHost.h) and the emulated USB bed (SimUsbBed.h) are this registry over their transport.
///
/// Thread contract: thread-safe: every public operation may be called from any thread but the pacing
/// loop's and the transports' serving threads (the request handlers).

#include "sim/SimPacer.h"
#include "sim/SimTransport.h"

#include "qvsensor/core/ThreadAnnotations.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::sim {

class TSimRegistry {
public:
    /// The transport must outlive the registry.
    TSimRegistry(TSimTransport& transport, TSimOptions options);
    /// Unplugs every sensor and stops the pacing loop.
    ~TSimRegistry();
    TSimRegistry(const TSimRegistry&) = delete;
    TSimRegistry& operator=(const TSimRegistry&) = delete;

    const TSimOptions& Options() const { return fOptions; }

    /// Makes a sensor present. Fails (with a reason) for a name already plugged, or what the transport
    /// refuses. A serial that came from the name is moved on to the next free one when another sensor
    /// plugged has it, so that every sensor of one simulator has a serial of its own.
    bool Plug(const TSimSensorConfig& config, std::string& error) QV_EXCLUDES(fMutex);
    /// Removes a sensor: its device goes and every pending request of its host ends.
    bool Unplug(const std::string& name) QV_EXCLUDES(fMutex);
    /// Unplugs and plugs again in the same place: the sensor comes back with its firmware freshly powered.
    bool Replug(const std::string& name, std::string& error) QV_EXCLUDES(fMutex);
    void UnplugAll() QV_EXCLUDES(fMutex);

    std::vector<TSimHostedSensor> List() const QV_EXCLUDES(fMutex);
    /// The list entry of a sensor, or nothing.
    std::optional<TSimHostedSensor> Find(const std::string& name) const QV_EXCLUDES(fMutex);
    /// The sensor behind a name (its current power cycle), or null.
    std::shared_ptr<TSimSensor> Sensor(const std::string& name) const QV_EXCLUDES(fMutex);

private:
    bool PlugAt(TSimSensorConfig config, unsigned preferredPlace, std::string& error) QV_EXCLUDES(fMutex);
    std::shared_ptr<TSimSlot> Slot(const std::string& name) const QV_EXCLUDES(fMutex);

    TSimTransport& fTransport;
    const TSimOptions fOptions;
    const std::shared_ptr<TSimPacer> fPacer;
    mutable TMutex fMutex;
    std::map<std::string, std::shared_ptr<TSimSlot>> fSlots QV_GUARDED_BY(fMutex);
};

}  // namespace qv::sim
