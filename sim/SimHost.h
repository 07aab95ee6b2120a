// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The in-process hosting API of the simulator: simulated sensors made present on a device directory
/// (each a socket served by the library's device end), paced in real time or as fast as the host
/// reads, with their state open to the caller and their requests logged. `qvsim run` is this class
/// behind a command line; the host library's tests use it directly. It is the registry of
/// SimRegistry.h over the device directory's sockets.
///
/// Thread contract: thread-safe: every public operation may be called from any thread but a sensor's
/// request handlers. Each plugged sensor is served by its device host's thread; one pacing loop sends the
/// stream of every sensor; the sensor serialises them.

#include "sim/SimConfig.h"
#include "sim/SimRegistry.h"
#include "sim/SimSensor.h"

#include <memory>
#include <string>
#include <vector>

namespace qv::sim {

using TSimHostOptions = TSimOptions;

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
    bool Plug(const TSimSensorConfig& config, std::string& error) { return fRegistry.Plug(config, error); }
    /// Removes a sensor: its socket goes and every pending read ends with "device removed".
    bool Unplug(const std::string& name) { return fRegistry.Unplug(name); }
    /// Unplugs and plugs again: the sensor comes back with its firmware freshly powered up.
    bool Replug(const std::string& name, std::string& error) { return fRegistry.Replug(name, error); }
    /// Unplugs every sensor.
    void UnplugAll() { fRegistry.UnplugAll(); }

    std::vector<TSimHostedSensor> List() const { return fRegistry.List(); }
    /// The sensor behind a name (its current power cycle), or null.
    std::shared_ptr<TSimSensor> Sensor(const std::string& name) const { return fRegistry.Sensor(name); }
    /// The device path of a sensor, or empty.
    std::string DevicePath(const std::string& name) const;

private:
    std::string fDirectory;
    std::unique_ptr<TSimTransport> fTransport;
    TSimRegistry fRegistry;
};

}  // namespace qv::sim
