// SPDX-License-Identifier: Apache-2.0
// Opening a USB sensor by its port: the "usb:" paths, the device at the bus address sysfs gives, and the
// claim of its interface 0 that makes it the transport's.
#include "qvsensor/transport/LibUsbDevice.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "qvsensor/core/DebugOutput.h"
#include "qvsensor/core/Errors.h"
#include "qvsensor/transport/LibUsbInternal.h"

namespace qv {
namespace {

/// How often, and how far apart, a device is looked up in libusb's list before it counts as absent.
constexpr int OPEN_LOOKUPS = 50;
// Fifty lookups with 49 pauses of 20 ms between them give a device up to about a second to reach
// libusb's list before it counts as absent.
constexpr auto OPEN_LOOKUP_PAUSE = std::chrono::milliseconds(20);

// False when the file cannot be opened or does not begin with an unsigned number.
bool ReadNumber(const std::string& file, unsigned& value) {
    std::ifstream in(file);
    return static_cast<bool>(in >> value);
}

// Maps the errno from the access check on the device node: a missing node means file not found, a
// permission refusal means access denied, and anything else is a general failure.
uint32_t OpenError(int error) {
    switch (error) {
        case ENOENT:
        case ENODEV:
        case ENXIO: return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM: return ERROR_ACCESS_DENIED;
        default: return ERROR_GEN_FAILURE;
    }
}

/// Claims interface 0 of an opened device, detaching a kernel driver bound to it (re-attached when the
/// transport goes). False with the error; a claim that another program holds says so on the debug output.
bool Claim(libusb::TLibUsbDevice& device) {
    using libusb::SENSOR_INTERFACE;
    // Records whether this call detached a driver, so that a failed claim can put it back and the
    // transport can re-attach it when it closes.
    bool reattach = false;
    // Only a result of 1 (a driver is bound) leads to a detach. 0 and negative results go straight
    // to the claim.
    if (libusb_kernel_driver_active(device.Handle, SENSOR_INTERFACE) == 1) {
        if (int r = libusb_detach_kernel_driver(device.Handle, SENSOR_INTERFACE); r != 0) {
            OutputDebugString("usb: " + device.Path + ": cannot detach the kernel driver of interface 0: " +
                              libusb_error_name(r));
            return libusb::Fail(libusb::ErrorOfLibUsb(r));
        }
        reattach = true;
    }
    if (int r = libusb_claim_interface(device.Handle, SENSOR_INTERFACE); r != 0) {
        OutputDebugString("usb: " + device.Path + ": cannot claim interface 0: " + libusb_error_name(r) +
                          (r == LIBUSB_ERROR_BUSY ? " (another program uses the sensor)" : ""));
        if (reattach) libusb_attach_kernel_driver(device.Handle, SENSOR_INTERFACE);
        return libusb::Fail(libusb::ErrorOfLibUsb(r));
    }
    // Claimed and Reattach are guarded by TLibUsb's lock, and the transport's destructor reads
    // them under it.
    TMutexLock lock(libusb::TLibUsb::Instance().Mutex());
    device.Claimed = true;
    device.Reattach = reattach;
    return true;
}

}  // namespace

// For example, "1-2.3" passes. "1-2." fails because its trailing dot leaves digitBefore false, and
// "1-2..3", "1-.2" and "1-2-3" fail inside the loop.
bool IsUsbPortSysName(const std::string& name) {
    // BUS-PORT[.PORT...]: digits, one dash, then dot-separated digit groups.
    const size_t dash = name.find('-');
    // Rejects a name with no bus digits before the dash, no dash at all, or nothing after the
    // dash.
    if (dash == 0 || dash == std::string::npos || dash + 1 >= name.size()) return false;
    for (size_t i = 0; i < dash; ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    bool digitBefore = false;
    for (size_t i = dash + 1; i < name.size(); ++i) {
        const char c = name[i];
        if (c >= '0' && c <= '9') {
            digitBefore = true;
        } else if (c == '.' && digitBefore) {
            digitBefore = false;
        } else {
            return false;
        }
    }
    return digitBefore && name.size() <= 64;
}

// ReadPipe uses this sysfs check to tell a removed device from a pipe that does not exist.
bool UsbDevicePresent(const std::string& path) {
    const std::string name = UsbSysName(path);
    return !name.empty() && ::access(("/sys/bus/usb/devices/" + name).c_str(), F_OK) == 0;
}

bool IsUsbDevicePath(const std::string& path) { return !UsbSysName(path).empty(); }

// Returns the part after USB_PATH_PREFIX only when it is a well-formed port name, and empty
// otherwise.
std::string UsbSysName(const std::string& path) {
    const std::string prefix = USB_PATH_PREFIX;
    if (path.compare(0, prefix.size(), prefix) != 0) return {};
    std::string name = path.substr(prefix.size());
    return IsUsbPortSysName(name) ? name : std::string();
}

// Keeps looking only while the error is still NO_DEVICE. A failed list leaves it at NO_DEVICE and
// is retried, but any other libusb_open error ends the loop and is returned in error.
libusb_device_handle* OpenLibUsbDevice(libusb_context* context, unsigned bus, unsigned address, int& error) {
    // A device just plugged in may reach libusb's list a little after sysfs: look again for a while.
    error = LIBUSB_ERROR_NO_DEVICE;
    for (int attempt = 0; attempt < OPEN_LOOKUPS && error == LIBUSB_ERROR_NO_DEVICE; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(OPEN_LOOKUP_PAUSE);
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(context, &list);
        for (ssize_t i = 0; i < count; ++i) {
            if (libusb_get_bus_number(list[i]) != bus || libusb_get_device_address(list[i]) != address) continue;
            libusb_device_handle* handle = nullptr;
            error = libusb_open(list[i], &handle);
            if (error == 0) {
                libusb_free_device_list(list, 1);
                return handle;
            }
            break;
        }
        if (count >= 0) libusb_free_device_list(list, 1);
    }
    return nullptr;
}

std::unique_ptr<TDeviceTransport> OpenLibUsbTransport(const std::string& path) {
    const std::string name = UsbSysName(path);
    if (name.empty()) {
        SetLastDeviceError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    const std::string sysfs = "/sys/bus/usb/devices/" + name;
    unsigned bus = 0;
    unsigned address = 0;
    // sysfs's busnum and devnum are the bus number and address that libusb reports for the same
    // device.
    if (!ReadNumber(sysfs + "/busnum", bus) || !ReadNumber(sysfs + "/devnum", address)) {
        SetLastDeviceError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    char node[64];
    // For example, bus 1 and address 5 give "/dev/bus/usb/001/005".
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", bus, address);
    // Checks permissions before libusb is involved, so that the errno can be reported and mapped
    // with OpenError.
    if (::access(node, R_OK | W_OK) != 0) {
        const int error = errno;
        OutputDebugString("usb: cannot open " + std::string(node) + " (" + path + "): " + std::strerror(error) +
                          (error == EACCES ? "; run `qvtool doctor` to see why" : ""));
        SetLastDeviceError(OpenError(error));
        return nullptr;
    }
    libusb::TLibUsb& lib = libusb::TLibUsb::Instance();
    // Each successful Acquire needs exactly one Release. Every failure path below releases, and on
    // success the transport's destructor does.
    libusb_context* context = lib.Acquire();
    // Starts as LIBUSB_ERROR_OTHER, so a null context is reported as a general error rather than
    // as an absent device.
    int r = LIBUSB_ERROR_OTHER;
    libusb_device_handle* handle = context ? OpenLibUsbDevice(context, bus, address, r) : nullptr;
    if (handle == nullptr) {
        OutputDebugString("usb: " + path + ": libusb cannot open the device: " + libusb_error_name(r));
        if (context) lib.Release();
        SetLastDeviceError(r == LIBUSB_ERROR_NO_DEVICE ? ERROR_FILE_NOT_FOUND : libusb::ErrorOfLibUsb(r));
        return nullptr;
    }
    auto device = std::make_unique<libusb::TLibUsbDevice>();
    device->Handle = handle;
    device->Path = path;
    if (!Claim(*device)) {
        // The claim's error is saved and set again after the close and Release, so the caller sees
        // it.
        const uint32_t error = GetLastDeviceError();
        libusb_close(handle);
        lib.Release();
        SetLastDeviceError(error);
        return nullptr;
    }
    // The transport takes over the handle, the claim and the Acquire, and its destructor releases
    // all three.
    return libusb::MakeLibUsbTransport(std::move(device));
}

}  // namespace qv
