// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The in-process hosting API of the simulator: simulated sensors made present on a device directory
/// (each a socket served by the platform's device host), paced in real time or as fast as the host
/// reads, with their state open to the caller and their requests logged. `qvsim run` is this class
/// behind a command line; the host library's tests use it directly.
///
/// Thread contract: every public operation may be called from any thread. Each plugged sensor has a
/// pacing thread of its own and is served by its device host's thread; the sensor serialises them.

#include "sim/SimConfig.h"
#include "sim/SimSensor.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qv::sim {

struct TSimHostOptions {
    uint64_t Seed = 1;          ///< scenes are deterministic for a seed (each sensor mixes in its name)
    bool MaxRate = false;       ///< send as fast as the host reads instead of at the configured rate
    TSimLogHandler Log;         ///< every request of every sensor, in the order received
};

/// What `list` shows of a plugged sensor.
struct TSimHostedSensor {
    TSimSensorConfig Config;
    std::string Path;   ///< the device path (socket), empty while away
    bool Present = false;
};

class TSimDevice;

class TSimHost {
public:
    explicit TSimHost(std::string directory, TSimHostOptions options = {});
    /// Unplugs every sensor.
    ~TSimHost();
    TSimHost(const TSimHost&) = delete;
    TSimHost& operator=(const TSimHost&) = delete;

    const std::string& Directory() const { return fDirectory; }

    /// Makes a sensor present. Fails (with a reason) for a name already plugged or a socket that cannot
    /// be made.
    bool Plug(const TSimSensorConfig& config, std::string& error);
    /// Removes a sensor: its socket goes and every pending read ends with "device removed".
    bool Unplug(const std::string& name);
    /// Unplugs and plugs again: the sensor comes back with its firmware freshly powered up.
    bool Replug(const std::string& name, std::string& error);
    /// Unplugs every sensor.
    void UnplugAll();

    std::vector<TSimHostedSensor> List() const;
    /// The sensor behind a name (its current power cycle), or null.
    std::shared_ptr<TSimSensor> Sensor(const std::string& name) const;
    /// The device path of a sensor, or empty.
    std::string DevicePath(const std::string& name) const;

private:
    std::string fDirectory;
    TSimHostOptions fOptions;
    mutable std::mutex fMutex;
    std::map<std::string, std::unique_ptr<TSimDevice>> fDevices;
};

}  // namespace qv::sim
