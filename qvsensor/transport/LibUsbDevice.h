// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Real USB sensors through libusb-1.0, in the generic-driver role. A USB device path is "usb:" and the
/// device's sysfs name ("usb:1-1.4": bus 1, port 1, then port 4 of the hub there), stable while the
/// device stays in that port. OpenLibUsbTransport opens the device at the bus address sysfs gives,
/// through libusb's device list (its usbfs node is libusb's), claims interface 0 (detaching a kernel
/// driver bound to it, re-attached when the transport goes) and answers the device's transport object
/// (DeviceTransport.h). Its sources: LibUsbOpen.cpp (opening by port), LibUsbTransfers.cpp (the
/// transport: control transfers, reads, queries, policies), LibUsbEvents.cpp (the event thread and the
/// completions).
///
/// Reads are libusb asynchronous transfers straight into the caller's buffer. Control transfers are
/// synchronous and bounded by the control pipe's PIPE_TRANSFER_TIMEOUT policy (10000 ms until set).
///
/// Threads: one event thread, running while any USB device is open, handles libusb's events. A
/// completion only records its result and count in the TOverlapped and then sets its event: it never
/// calls the reader's owner. Delivery is the reader's business (docs/usb.md).
///
/// Removal: a device pulled out ends every read in flight and every later call with
/// ERROR_DEVICE_REMOVED (1617). AbortPipe and the transport's destructor cancel the reads they end and
/// wait for their completions before they return, so no buffer is written after it is given back.
///
/// Thread contract: thread-safe (the transport it answers is; see DeviceTransport.h).

#include <memory>
#include <string>

#include "qvsensor/transport/DeviceTransport.h"

struct libusb_context;
struct libusb_device_handle;

namespace qv {

inline constexpr char USB_PATH_PREFIX[] = "usb:";

/// True for a path of the form "usb:BUS-PORT[.PORT...]".
bool IsUsbDevicePath(const std::string& path);
/// The sysfs name of a USB device path ("1-1.4" of "usb:1-1.4"); empty when path is not one.
std::string UsbSysName(const std::string& path);
/// True for a sysfs name of a USB device behind a port ("1-1", "3-2.4.1"); root hubs are not.
bool IsUsbPortSysName(const std::string& name);

/// True while the USB device of path is in sysfs.
bool UsbDevicePresent(const std::string& path);

/// Opens the USB device of path and claims its interface 0. Null on failure, with ERROR_FILE_NOT_FOUND
/// (no such device), ERROR_ACCESS_DENIED (the node may not be opened: see `qvtool doctor`), ERROR_BUSY
/// (another program claimed the interface) or ERROR_GEN_FAILURE in GetLastDeviceError().
std::unique_ptr<TDeviceTransport> OpenLibUsbTransport(const std::string& path);

/// The process's libusb context, with its event thread running until the matching ReleaseLibUsb.
libusb_context* AcquireLibUsb();
void ReleaseLibUsb();
/// Opens the device at bus and address through libusb's device list; null with the libusb error.
libusb_device_handle* OpenLibUsbDevice(libusb_context* context, unsigned bus, unsigned address, int& error);

}  // namespace qv
