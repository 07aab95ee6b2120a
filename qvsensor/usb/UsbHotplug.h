// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// TUsbHotplug: arrivals and removals of USB sensors (UsbSensors.h), for the device notifier. A udev
/// monitor of USB devices is set up first, then the present sensors are read, so a sensor plugged in
/// meanwhile is not missed; every udev event makes it read the set again and report the difference,
/// removals first. A sensor is reported once per plug.
///
/// Thread contract: thread-bound: create, use and free on the thread that runs loop; Report runs there.

#include <functional>
#include <set>
#include <string>

#include "qvsensor/core/MessageLoop.h"

struct udev;
struct udev_monitor;

namespace qv {

class TUsbHotplug {
public:
    using TReport = std::function<void(bool arrival, const std::string& path)>;
    TUsbHotplug(TMessageLoop& loop, TReport report);
    ~TUsbHotplug();
    TUsbHotplug(const TUsbHotplug&) = delete;
    TUsbHotplug& operator=(const TUsbHotplug&) = delete;

    /// False when no monitor could be set up (arrivals are then seen only by FindDevices).
    bool Watching() const { return fWatch != 0; }
    /// Notes path as reported (by a scan of the caller's own).
    void MarkPresent(const std::string& path) { fPresent.insert(path); }

private:
    void OnEvent();
    void Rescan();

    TMessageLoop& fLoop;
    TReport fReport;
    udev* fUdev = nullptr;
    udev_monitor* fMonitor = nullptr;
    TLoopHandle fWatch = 0;
    std::set<std::string> fPresent;
};

}  // namespace qv
