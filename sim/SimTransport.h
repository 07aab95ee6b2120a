// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// What a transport of simulated sensors provides to the registry and the pacing loop they share
/// (SimRegistry.h, SimPacer.h): a way to make a freshly powered sensor present (the device directory's
/// sockets, the emulated USB bus), and for each power cycle a place its stream goes.
///
/// Thread contract: a transport's MakePresent runs on the thread that plugs (under the registry's lock)
/// or on the pacing loop (a replug fault). A presence's Queued and Push run on the pacing loop; Remove
/// on the pacing loop or the thread that unplugs, never on the presence's own serving thread; Present
/// and Describe on any thread.

#include "sim/SimConfig.h"
#include "sim/SimSensor.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qv::sim {

/// How every sensor of a registry is run.
struct TSimOptions {
    uint64_t Seed = 1;     ///< scenes are deterministic for a seed (each sensor mixes in its name)
    bool MaxRate = false;  ///< send as fast as the host reads instead of at the configured rate
    TSimLogHandler Log;    ///< every request of every sensor, in the order received
};

/// What `list` shows of a plugged sensor.
struct TSimHostedSensor {
    TSimSensorConfig Config;
    std::string Path;     ///< the device path: a socket (empty while away), or `usb:1-PORT`
    std::string Node;     ///< emulated USB: the usbfs node /dev/bus/usb/001/DEV while present
    std::string SysPath;  ///< emulated USB: the sysfs device /sys/devices/... while present
    bool Present = false;
};

/// How far a presence lets its queue of stream items (bytes or whole transfers, as it counts them) grow.
struct TSimQueueLimits {
    /// Real time: a chunk is dropped while this many are queued, as the firmware's buffer would overflow.
    size_t RealTimeBacklog = 0;
    /// Full rate: the next chunk is made once no more than this many are queued.
    size_t MaxRateLowWater = 0;
};

/// One power cycle of a sensor made present by a transport.
class TSimPresence {
public:
    virtual ~TSimPresence() = default;
    virtual TSimQueueLimits Limits() const = 0;
    /// Stream items queued and not yet taken by the host.
    virtual size_t Queued() = 0;
    /// Sends the chunk's bytes (driver-bound) or payloads (WinUSB-bound and USB); may take them.
    virtual void Push(TSimStreamChunk& chunk) = 0;
    /// Makes the device vanish; every pending host request ends. Idempotent.
    virtual void Remove() = 0;
    /// Not removed (nor vanished by itself).
    virtual bool Present() = 0;
    /// Fills in the transport's fields of a list entry while present.
    virtual void Describe(TSimHostedSensor& entry) = 0;
};

/// Called by a presence on every request of the host (and, at full rate, on every read it waits for):
/// the pacing loop looks at that sensor again at once. Cheap; safe from any thread and after unplug.
using TSimActivity = std::function<void()>;

/// Makes sensors present.
class TSimTransport {
public:
    virtual ~TSimTransport() = default;
    /// Settles what the transport assigns to a new sensor (emulated USB: its port) among the places of
    /// those plugged, `preferred` when it is free (a replug keeps its place). False with why.
    virtual bool Admit(const TSimSensorConfig& config, unsigned preferred, const std::vector<unsigned>& taken,
                       unsigned& place, std::string& error) {
        (void)config, (void)preferred, (void)taken, (void)error;
        place = 0;
        return true;
    }
    /// Makes a freshly powered sensor present. Null with why.
    virtual std::shared_ptr<TSimPresence> MakePresent(const TSimSensorConfig& config, unsigned place,
                                                      const std::shared_ptr<TSimSensor>& sensor,
                                                      TSimActivity activity, std::string& error) = 0;
    /// The device path of a sensor while away (a socket has none then).
    virtual std::string AwayPath(const TSimSensorConfig& config, unsigned place) const {
        (void)config, (void)place;
        return {};
    }
};

}  // namespace qv::sim
