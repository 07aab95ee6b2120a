// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Device-interface enumeration: the paths of the present devices that expose an interface class.
///
/// Two kinds of device are present. A socket in the device directory (DeviceDirectory.h), whose device
/// path is the socket's absolute path: entries whose names begin with a dot are never devices (the
/// simulator keeps its control socket there), nor is anything that is not a socket, nor a socket that
/// nobody serves any more. And a USB device taken as a sensor (usb/UsbSensors.h), whose path is
/// "usb:" and its port. Sockets come first, numbered in byte order of their names, then USB sensors in
/// the order of their ports, so two enumerations of the same devices agree.
///
/// Which interface classes the devices expose is decided by DeviceDirectoryExposes; today every one is a
/// QV sensor. Any other class has no present devices.
///
/// Thread contract: thread-bound: none of these objects is shared; each may be used on any one thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qvsensor/core/Component.h"
#include "qvsensor/core/Guid.h"

namespace qv {

/// The device-interface class of the QV sensor: {6DD29847-8B42-4AB4-AB06-4B9BF751334C}.
inline constexpr TGUID GUID_DEVINTERFACE_QVSENSOR{
    0x6DD29847, 0x8B42, 0x4AB4, {0xAB, 0x06, 0x4B, 0x9B, 0xF7, 0x51, 0x33, 0x4C}};

/// True when the sockets of the device directory expose the interface class guid.
bool DeviceDirectoryExposes(const TGUID& guid);

/// The device directory as device paths begin: absolute, without a trailing slash.
std::string DeviceDirectoryForPaths();

/// True for a directory entry name that may be a device: not empty, not beginning with a dot, no slash.
bool IsDeviceEntryName(const std::string& name);

/// True when directory/name is a device now: a device entry name that is a socket (links are not
/// followed) that a device still serves (DeviceSocketDead).
bool IsDeviceSocket(const std::string& directory, const std::string& name);

/// Compares two device paths as the system has always compared them: without regard to ASCII case.
bool SameDevicePath(const std::string& a, const std::string& b);

/// The set of present devices of one interface class, read when it is created.
class TDeviceInterfaceClass : public TObject {
public:
    /// Reads the set. Status is 0 on success (also when no device or no device directory is present),
    /// ERROR_ACCESS_DENIED when the directory is refused (the reason goes to the debug output), or an
    /// errno-based code when the directory cannot be read. The object is always constructed.
    TDeviceInterfaceClass(const TGUID& guid, uint32_t& Status);
    ~TDeviceInterfaceClass() override = default;
    TDeviceInterfaceClass(const TDeviceInterfaceClass&) = delete;
    TDeviceInterfaceClass& operator=(const TDeviceInterfaceClass&) = delete;

    const TGUID& GUID() const { return m_Guid; }
    /// The device paths of the members, in member-index order.
    const std::vector<std::string>& InfoSet() const { return m_Members; }

private:
    std::vector<std::string> m_Members;
    TGUID m_Guid;
};

/// One member of a TDeviceInterfaceClass and its path.
class TDeviceInterface : public TObject {
public:
    /// Error is 0, or ERROR_NO_MORE_ITEMS (259) when Index is past the last member. Always constructed.
    TDeviceInterface(const TDeviceInterfaceClass& ClassObject, uint32_t Index, uint32_t& Error);
    ~TDeviceInterface() override = default;
    TDeviceInterface(const TDeviceInterface&) = delete;
    TDeviceInterface& operator=(const TDeviceInterface&) = delete;

    /// The member's path, or empty when it was not fetched.
    const std::string& DevicePath() const { return m_Path; }

private:
    const TDeviceInterfaceClass* m_Class;
    std::string m_Path;
};

/// One present device: the interface class enumerated, its path and its member index.
class TUsbDeviceInfo : public TObject {
public:
    TUsbDeviceInfo() = default;
    TUsbDeviceInfo(const TGUID& guid, std::string path, uint16_t index)
        : fGuid(guid), fPath(std::move(path)), fIndex(index) {}
    ~TUsbDeviceInfo() override = default;

    const std::string& Path() const { return fPath; }
    void Path(std::string value) { fPath = std::move(value); }
    uint16_t Index() const { return fIndex; }
    const TGUID& GUID() const { return fGuid; }
    void GUID(const TGUID& value) { fGuid = value; }

private:
    TGUID fGuid;
    std::string fPath;
    uint16_t fIndex = 0;
};

/// A snapshot of the present devices of one interface class, taken when it is created (or by
/// EnumDevices). It does not follow later arrivals and removals.
class TUsbDeviceEnumerator : public TObject {
public:
    explicit TUsbDeviceEnumerator(const TGUID& AGUID);
    ~TUsbDeviceEnumerator() override = default;
    TUsbDeviceEnumerator(const TUsbDeviceEnumerator&) = delete;
    TUsbDeviceEnumerator& operator=(const TUsbDeviceEnumerator&) = delete;

    /// Rebuilds the list; entries of the previous list are freed. True when the set could be read.
    bool EnumDevices();
    int32_t Count() const { return static_cast<int32_t>(fDevices.size()); }
    /// The entry at Index (owned by the enumerator, valid until the next EnumDevices), or null when
    /// Index is outside 0 to Count() - 1.
    const TUsbDeviceInfo* DeviceInfo(int32_t Index) const;
    const TGUID& GUID() const { return fGuid; }

private:
    TGUID fGuid;
    std::vector<std::unique_ptr<TUsbDeviceInfo>> fDevices;
};

}  // namespace qv
