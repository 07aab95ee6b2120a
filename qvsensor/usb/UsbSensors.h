// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Which USB devices are QV sensors. A device is taken when
///   (a) its VID:PID is in the sensor ID list: the list shipped with the package (QV_USB_IDS_FILE),
///       /etc/qvsensor/usb-ids, and the QV_USB_IDS variable ("VVVV:PPPP[,...]"); or
///   (b) its Microsoft OS descriptors (the 2.0 descriptor set found through the BOS platform capability,
///       else the 1.0 extended properties) name the sensor's device-interface class.
/// (b) is asked only of devices whose interface 0 has the sensor's shape (vendor-specific, one bulk IN
/// and one interrupt IN endpoint, read from sysfs without talking to the device) and that this user may
/// open; nothing else is ever sent to a device that is not taken. The answer of (b) is remembered per
/// device (sysfs name, bus and address) while it stays plugged.
///
/// The devices are read from sysfs (/sys/bus/usb/devices); their device paths are "usb:" and their
/// sysfs names (LibUsbDevice.h). Thread-safe.

#include <string>
#include <vector>

#include "qvsensor/transport/UsbDescriptors.h"

namespace qv {

/// One USB device behind a port, as the discovery saw it.
struct TUsbCandidate {
    std::string Path;   ///< "usb:1-1.4"
    std::string Node;   ///< its usbfs node, "/dev/bus/usb/001/004"
    TUsbId Id{};
    std::string Product;  ///< the product string sysfs holds, if any
    bool Shape = false;
    bool MayOpen = false;  ///< this user may open the node for reading and writing
    bool Taken = false;    ///< a QV sensor
    /// Why it is taken or not, in words ("in the ID list /etc/qvsensor/usb-ids", "its MS OS 2.0
    /// descriptors name another interface class {...}", ...).
    std::string Why;
};

/// Where the ID lists come from, and what they hold; Errors names the file and line of bad entries.
struct TUsbIdSources {
    std::vector<std::string> Files;  ///< the list files read (missing ones are skipped)
    TUsbIdList Ids;
    /// The list each ID came from (first wins), for the diagnosis.
    std::vector<std::pair<TUsbId, std::string>> Origins;
};
TUsbIdSources LoadUsbIds();

/// Every USB device behind a port with what was found of it; shapedOnly leaves out devices without the
/// sensor's shape that the ID list does not name.
std::vector<TUsbCandidate> ScanUsbDevices(bool shapedOnly);
/// The device paths of the USB sensors present, sorted.
std::vector<std::string> UsbSensorPaths();
/// Where the USB devices are read from: /sys/bus/usb/devices, unless a test points the discovery at a
/// directory of its own so that it sees only the devices it makes (empty restores the default).
void UsbDevicesDirectory(std::string directory);
/// Forgets the remembered answers (tests).
void ForgetUsbProbes();

}  // namespace qv
