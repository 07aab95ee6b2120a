// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/usb/DeviceInterfaces.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>

#include "qvsensor/core/DebugOutput.h"
#include "qvsensor/transport/DeviceDirectory.h"
#include "qvsensor/transport/DeviceFile.h"
#include "qvsensor/core/Errors.h"
#include "qvsensor/usb/UsbSensors.h"

namespace qv {
namespace {

/// Member indexes are 16-bit: a set never holds more.
constexpr size_t kMaxMembers = std::numeric_limits<uint16_t>::max() + size_t{1};

// Only ASCII letters are folded, without the locale; every other byte is compared as it is.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

/// The sorted device paths of directory; Status as TDeviceInterfaceClass documents.
std::vector<std::string> ReadDeviceSockets(const std::string& directory, uint32_t& Status) {
    std::vector<std::string> paths;
    TPathCheck check;
    const int checked = OpenDeviceDirectory(directory, check);
    // The path-check error code is compared directly, so a missing directory gives an empty set
    // with Status left at success.
    if (check.Error == ERROR_FILE_NOT_FOUND) return paths;  // no directory: no devices yet
    if (!check) {
        OutputDebugString(check.Message);
        Status = check.Error;
        return paths;
    }
    // On success fdopendir owns the descriptor and closedir closes it; on failure it stays with
    // the caller, hence the close below.
    DIR* listing = fdopendir(checked);  // the listing is of the directory that was checked
    if (!listing) {
        ::close(checked);
        Status = ERROR_ACCESS_DENIED;
        return paths;
    }
    while (dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (IsDeviceSocket(directory, name)) paths.push_back(directory + "/" + name);
    }
    closedir(listing);
    // Sorting by bytes gives each socket the same member index in every enumeration of the same
    // directory.
    std::sort(paths.begin(), paths.end());
    // Member indexes run from 0 to 65535, so any socket past the 65536th is dropped.
    if (paths.size() > kMaxMembers) paths.resize(kMaxMembers);
    return paths;
}

}  // namespace

bool DeviceDirectoryExposes(const TGUID& guid) { return guid == GUID_DEVINTERFACE_QVSENSOR; }

std::string DeviceDirectoryForPaths() {
    std::error_code error;
    // The error-code form does not throw; lexically_normal resolves "." and ".." in the text
    // alone.
    std::filesystem::path directory = std::filesystem::absolute(DeviceDirectoryPath(), error);
    std::string text = directory.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

bool IsDeviceEntryName(const std::string& name) {
    // With no slash, directory + "/" + name always names an entry directly inside the directory.
    return !name.empty() && name.front() != '.' && name.find('/') == std::string::npos;
}

bool IsDeviceSocket(const std::string& directory, const std::string& name) {
    if (!IsDeviceEntryName(name)) return false;
    struct stat info {};
    const std::string path = directory + "/" + name;
    // A socket left behind by a device that died (killed, say) is no device.
    return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && !DeviceSocketDead(path);
}

bool SameDevicePath(const std::string& a, const std::string& b) {
    // The four-iterator form makes paths of different lengths unequal.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

TDeviceInterfaceClass::TDeviceInterfaceClass(const TGUID& guid, uint32_t& Status) : m_Guid(guid) {
    Status = ERROR_SUCCESS;
    // Other classes end here with success and no members.
    if (!DeviceDirectoryExposes(guid)) return;
    m_Members = ReadDeviceSockets(DeviceDirectoryForPaths(), Status);
    // USB paths are appended without a cap; EnumDevices takes at most kMaxMembers.
    for (auto& path : UsbSensorPaths()) m_Members.push_back(std::move(path));  // USB sensors after the sockets
}

TDeviceInterface::TDeviceInterface(const TDeviceInterfaceClass& ClassObject, uint32_t Index, uint32_t& Error)
    : m_Class(&ClassObject) {
    const auto& members = m_Class->InfoSet();
    // When Index is past the end, m_Path stays empty.
    if (Index >= members.size()) {
        Error = ERROR_NO_MORE_ITEMS;
        return;
    }
    m_Path = members[Index];
    Error = ERROR_SUCCESS;
}

TUsbDeviceEnumerator::TUsbDeviceEnumerator(const TGUID& AGUID) : fGuid(AGUID) { EnumDevices(); }

bool TUsbDeviceEnumerator::EnumDevices() {
    fDevices.clear();
    uint32_t status = ERROR_SUCCESS;
    TDeviceInterfaceClass set(fGuid, status);
    // On failure fDevices stays empty, since it was cleared above.
    if (status != ERROR_SUCCESS) return false;
    for (uint32_t index = 0; index < kMaxMembers; ++index) {
        uint32_t error = ERROR_SUCCESS;
        TDeviceInterface member(set, index, error);
        if (error != ERROR_SUCCESS) break;
        // The loop bound keeps index at or below 65535, so the cast to uint16_t loses nothing.
        fDevices.push_back(std::make_unique<TUsbDeviceInfo>(fGuid, member.DevicePath(), static_cast<uint16_t>(index)));
    }
    return true;
}

const TUsbDeviceInfo* TUsbDeviceEnumerator::DeviceInfo(int32_t Index) const {
    // Count() is the list size cast to int32_t.
    if (Index < 0 || Index >= Count()) return nullptr;
    return fDevices[static_cast<size_t>(Index)].get();
}

}  // namespace qv
