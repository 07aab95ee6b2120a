// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Emulated USB sensors: a umockdev testbed in which each simulated sensor is a USB device on bus 1
/// (a sysfs device `1-PORT` with its descriptors, a usbfs node /dev/bus/usb/001/DEV), whose usbfs
/// ioctls (control transfers, bulk and interrupt URBs, claims, resets) are answered from the same
/// firmware model and stream generator as the socket sensors. Programs see it through
/// libumockdev-preload: run them with PreloadEnvironment(), or link the preload library into them.
///
/// A usbfs node is a pty slave whose readiness for writing the emulation switches: ready while a
/// finished URB waits to be reaped, and hung up (POLLERR) when the device is unplugged, so that a
/// host polling the node neither spins nor misses the removal.
///
/// Thread contract: thread-safe: every public operation may be called from any thread. The ioctls are answered
/// on umockdev's worker thread; one pacing loop sends the stream of every sensor (SimRegistry.h).

#include "sim/SimConfig.h"
#include "sim/SimRegistry.h"
#include "sim/SimSensor.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qv::sim {

struct TSimUsbBedOptions : TSimOptions {
    /// Called each time a bulk IN URB has received a payload and is complete (for latency benchmarks);
    /// runs under the sensor's node lock on umockdev's or the pacing thread: it must only record.
    std::function<void()> PayloadCompleted;
};

/// What `List` shows of a plugged sensor: the device path `usb:1-PORT`, and while present its usbfs
/// node /dev/bus/usb/001/DEV and sysfs device /sys/devices/....
using TSimUsbHostedSensor = TSimHostedSensor;

struct TSimUsbBedState;

class TSimUsbBed {
public:
    /// Creates the testbed (and sets UMOCKDEV_DIR in this process). Check Ok().
    explicit TSimUsbBed(TSimUsbBedOptions options = {});
    /// Unplugs every sensor and removes the testbed.
    ~TSimUsbBed();
    TSimUsbBed(const TSimUsbBed&) = delete;
    TSimUsbBed& operator=(const TSimUsbBed&) = delete;

    bool Ok() const;
    const std::string& Error() const { return fError; }
    /// The testbed's root directory (the value of UMOCKDEV_DIR).
    std::string RootDir() const;
    /// The variables a program needs to run inside the testbed: UMOCKDEV_DIR and LD_PRELOAD (with
    /// the preload library put before what `currentPreload` already holds).
    std::vector<std::pair<std::string, std::string>> PreloadEnvironment(const char* currentPreload) const;

    /// Makes a sensor present on a free port (or the one its SPEC names). Fails for a name already
    /// plugged, a port taken, or a device the testbed cannot make.
    bool Plug(const TSimSensorConfig& config, std::string& error);
    /// Removes a sensor: its node hangs up, pending URBs and every later ioctl fail with ENODEV.
    bool Unplug(const std::string& name) { return fRegistry->Unplug(name); }
    /// Unplugs and plugs again: the sensor comes back on its port with fresh firmware and a new device number.
    bool Replug(const std::string& name, std::string& error) { return fRegistry->Replug(name, error); }
    void UnplugAll() { fRegistry->UnplugAll(); }

    std::vector<TSimUsbHostedSensor> List() const { return fRegistry->List(); }
    /// The sensor behind a name (its current power cycle), or null.
    std::shared_ptr<TSimSensor> Sensor(const std::string& name) const { return fRegistry->Sensor(name); }
    /// `usb:1-PORT` of a sensor, or empty.
    std::string DevicePath(const std::string& name) const;
    /// The usbfs node of a sensor while present, or empty.
    std::string DeviceNode(const std::string& name) const;

private:
    std::string fError;
    std::shared_ptr<TSimUsbBedState> fState;
    std::unique_ptr<TSimTransport> fTransport;
    std::unique_ptr<TSimRegistry> fRegistry;
};

/// The preload library's file name (found by the dynamic loader).
inline constexpr const char* kUmockdevPreload = "libumockdev-preload.so.0";

}  // namespace qv::sim
