// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Why a USB sensor is or is not seen: the USB devices that have the sensor's shape or that the sensor
/// ID lists name, each with what the library's discovery found of it and why it takes it as a sensor or
/// not, and the ID lists themselves. For diagnosis tools (`qvtool doctor`); a program that wants the
/// sensors lists them with context::sensors().
///
/// Thread contract: the structs are plain values (thread-bound: copy them freely, share a copy between
/// threads only to read it); the functions are thread-safe.

#include <qvsensor/export.h>

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

namespace qv {

/// The vendor and product ID of a USB device.
struct usb_id {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    /// By vendor, then product: the order in which the ID lists are given.
    friend auto operator<=>(const usb_id&, const usb_id&) = default;
};

/// A USB device behind a port that may be a sensor, as the discovery saw it.
struct usb_candidate {
    std::string path;     ///< its device path, "usb:1-1.4": what context::open() takes
    std::string node;     ///< its usbfs node, "/dev/bus/usb/001/004"
    usb_id id;            ///< from its device descriptor
    std::string product;  ///< the product string the kernel holds; empty when it has none
    /// Its interface 0 has the sensor's shape: vendor-specific, one bulk IN and one interrupt IN endpoint.
    bool shape = false;
    bool taken = false;     ///< the library takes it as a sensor (context::sensors() lists it)
    /// Why it is taken or not, in words ("its ID 1234:5678 is in the sensor ID list (/etc/qvsensor/usb-ids)",
    /// "its MS OS 2.0 descriptors name another interface class {...}", ...).
    std::string why;
    bool may_open = false;  ///< this user may open node for reading and writing
};

/// The sensor ID lists: the USB IDs the library takes as sensors whatever their descriptors say.
struct usb_id_lists {
    std::vector<std::string> files;   ///< the list files read, in the order read (missing ones are skipped)
    bool environment = false;         ///< the variable QV_USB_IDS is set; its IDs are among ids
    std::vector<usb_id> ids;          ///< every listed ID, ascending, each once
    std::vector<std::string> errors;  ///< the entries that are not IDs, each with its file and line
};

/// What diagnose_usb() found.
struct usb_diagnosis {
    /// The device directory in force for the socket sensors, absolute, as their device paths begin
    /// ($QV_DEVICE_DIR, else $XDG_RUNTIME_DIR/qv, else /tmp/qv-UID).
    std::string device_directory;
    usb_id_lists id_lists;
    /// The USB devices that have the sensor's shape or that the ID lists name, in the order of their
    /// device paths; the other USB devices are left out.
    std::vector<usb_candidate> devices;
};

/// Reads the ID lists and the USB devices from sysfs. A device that has the sensor's shape and that
/// this user may open is asked for its Microsoft OS descriptors (bounded control reads, as context::sensors()
/// asks them; the answer is remembered while the device stays plugged); nothing is sent to any other
/// device, and no device is opened for use. Thread-safe.
/// Fails with: nothing (a device whose descriptors cannot be read is left out; no USB: no devices).
QV_API usb_diagnosis diagnose_usb();

/// "vvvv:pppp" in lower-case hexadecimal, as the ID lists and udev rules write an ID. Thread-safe.
/// Fails with: nothing.
QV_API std::string usb_id_text(usb_id id);

}  // namespace qv
