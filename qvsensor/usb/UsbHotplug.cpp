// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/usb/UsbHotplug.h"

#include <libudev.h>
#include <sys/epoll.h>

#include <vector>

#include "qvsensor/core/DebugOutput.h"
#include "qvsensor/usb/UsbSensors.h"

namespace qv {

// The monitor is set up before the present sensors are read, so a sensor plugged in between the
// two steps still raises an event. Each step runs only if the one before it succeeded; on any
// failure fWatch stays 0 and Watching() reports false.
TUsbHotplug::TUsbHotplug(TMessageLoop& loop, TReport report) : fLoop(loop), fReport(std::move(report)) {
    fUdev = udev_new();
    if (fUdev) fMonitor = udev_monitor_new_from_netlink(fUdev, "udev");
    if (fMonitor && udev_monitor_filter_add_match_subsystem_devtype(fMonitor, "usb", "usb_device") == 0 &&
        udev_monitor_enable_receiving(fMonitor) == 0) {
        // The callback captures this, so the watch must be removed before the object goes; the
        // destructor does that first.
        fWatch = fLoop.WatchFd(udev_monitor_get_fd(fMonitor), EPOLLIN, [this](uint32_t) { OnEvent(); });
    }
    if (fWatch == 0) OutputDebugString("usb: no udev monitor; USB sensors plugged in later are not noticed");
    // Sensors present at construction are recorded without being reported. Only later changes
    // reach fReport.
    for (const auto& path : UsbSensorPaths()) fPresent.insert(path);
}

// The watch is removed before the monitor is released, so OnEvent cannot run on a freed monitor.
// The monitor is unreferenced before its udev context.
TUsbHotplug::~TUsbHotplug() {
    if (fWatch != 0) fLoop.UnwatchFd(fWatch);
    if (fMonitor) udev_monitor_unref(fMonitor);
    if (fUdev) udev_unref(fUdev);
}

void TUsbHotplug::OnEvent() {
    // Drain what is queued, then look once: a burst of events costs one scan.
    while (udev_device* device = udev_monitor_receive_device(fMonitor)) udev_device_unref(device);
    Rescan();
}

// Reports the set difference, removals first. Example: fPresent {a, b} and now {b, c} report
// (false, a), then (true, c). fPresent is replaced before any report runs.
void TUsbHotplug::Rescan() {
    std::set<std::string> now;
    for (const auto& path : UsbSensorPaths()) now.insert(path);
    std::vector<std::string> gone;
    std::vector<std::string> came;
    for (const auto& path : fPresent)
        if (!now.contains(path)) gone.push_back(path);
    for (const auto& path : now)
        if (!fPresent.contains(path)) came.push_back(path);
    fPresent = std::move(now);
    for (const auto& path : gone) fReport(false, path);
    for (const auto& path : came) fReport(true, path);
}

}  // namespace qv
