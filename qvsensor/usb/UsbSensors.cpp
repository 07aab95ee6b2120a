// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/usb/UsbSensors.h"

#include <dirent.h>
#include <fcntl.h>
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "qvsensor/core/DebugOutput.h"
#include "qvsensor/transport/LibUsbDevice.h"
#include "qvsensor/core/ThreadAnnotations.h"
#include "qvsensor/usb/DeviceInterfaces.h"

#ifndef QV_USB_IDS_FILE
// The packaged ID list; a build can set it to another path.
#define QV_USB_IDS_FILE "/usr/share/qvsensor/usb-ids"
#endif

namespace qv {
namespace {

constexpr char SYSFS_USB_DEVICES[] = "/sys/bus/usb/devices";

// The sysfs directory the scan reads. It is shared process-wide, and its mutex lets tests repoint
// it while another thread scans.
struct TDevicesDirectory {
    TMutex Mutex;
    std::string Path QV_GUARDED_BY(Mutex) = SYSFS_USB_DEVICES;
};

TDevicesDirectory& DevicesDirectory() {
    static TDevicesDirectory directory;
    return directory;
}

// Returns a copy taken under the lock, so a scan keeps one directory throughout even if
// UsbDevicesDirectory changes it meanwhile.
std::string CurrentUsbDevicesDirectory() {
    TDevicesDirectory& d = DevicesDirectory();
    TMutexLock lock(d.Mutex);
    return d.Path;
}
constexpr char SYSTEM_ID_FILE[] = "/etc/qvsensor/usb-ids";
constexpr unsigned PROBE_TIMEOUT_MS = 1000;
// USB standard values: request 6 is GET_DESCRIPTOR. The descriptor values carry the type in the
// high byte and the index in the low byte (BOS type 0x0F; string type 3 at index 0xEE). The
// request types are device-to-host standard (0x80), vendor to device (0xC0) and vendor to
// interface (0xC1).
constexpr uint8_t GET_DESCRIPTOR = 6;
constexpr uint16_t BOS = 0x0F00;
constexpr uint16_t MS_OS_10_STRING = 0x03EE;
constexpr uint16_t MS_OS_20_DESCRIPTOR_INDEX = 7;
constexpr uint16_t MS_OS_10_EXTENDED_PROPERTIES = 5;
constexpr uint8_t STANDARD_IN = 0x80;
constexpr uint8_t VENDOR_IN = 0xC0;
constexpr uint8_t VENDOR_INTERFACE_IN = 0xC1;

// Reads the whole file as bytes. It returns false only when the file cannot be opened; an empty
// file gives true with empty text.
bool ReadFile(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Reads a sysfs attribute and strips its trailing line ends. An unreadable file gives an empty
// string.
std::string ReadLine(const std::string& path) {
    std::string text;
    if (!ReadFile(path, text)) return {};
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::string SensorGuidText() { return GUIDToString(GUID_DEVINTERFACE_QVSENSOR); }

/// What the OS descriptors said: taken or not, and why.
struct TProbeAnswer {
    bool Taken = false;
    std::string Why;
};

/// Remembered answers, by sysfs name and bus address (a new address means a new plug).
struct TProbeCache {
    TMutex Mutex;
    std::map<std::string, TProbeAnswer> Answers QV_GUARDED_BY(Mutex);
};

// Never destroyed, so the cache stays reachable for the whole life of the process.
TProbeCache& Cache() {
    static TProbeCache* cache = new TProbeCache;
    return *cache;
}

// Reads up to length bytes. data is cut to the bytes actually received, and is empty on a failure
// (negative r). The raw result is returned so callers can compare it with the length they
// expected.
int ControlIn(libusb_device_handle* h, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
              std::vector<uint8_t>& data, uint16_t length) {
    data.assign(length, 0);
    const int r = libusb_control_transfer(h, type, request, value, index, data.data(), length, PROBE_TIMEOUT_MS);
    data.resize(r > 0 ? static_cast<size_t>(r) : 0);
    return r;
}

// Any GUID equal to the sensor's takes the device; otherwise the first GUID is named in the
// refusal. An empty Why means the descriptors named no class, and the caller keeps its default
// answer.
TProbeAnswer Judge(const std::vector<std::string>& guids, const char* source) {
    const std::string ours = SensorGuidText();
    for (const auto& g : guids)
        if (SameGuidText(g, ours)) return {true, std::string("its ") + source + " descriptors name the sensor's interface class"};
    if (!guids.empty())
        return {false, std::string("its ") + source + " descriptors name another interface class " + guids.front()};
    return {false, ""};
}

/// Asks the device's MS OS descriptors. Only ever called for a shaped device this user may open.
TProbeAnswer AskOsDescriptors(unsigned bus, unsigned address, const TUsbDeviceSummary& summary) {
    // The libusb context is acquired here and released on every path where it was obtained.
    libusb_context* context = AcquireLibUsb();
    int error = 0;
    libusb_device_handle* h = context ? OpenLibUsbDevice(context, bus, address, error) : nullptr;
    if (!h) {
        if (context) ReleaseLibUsb();
        return {false, std::string("libusb cannot open it: ") + libusb_error_name(error)};
    }
    TProbeAnswer answer{false, "it has no MS OS descriptors naming an interface class"};
    std::vector<uint8_t> data;
    bool decided = false;
    // BOS exists only from bcdUSB 2.01. The 5-byte header is read first, and wTotalLength sits at
    // bytes 2–3, little-endian: bytes 0x21 0x00 give 33, so the whole 33-byte descriptor is read
    // again.
    if (summary.UsbVersion >= 0x0201 &&
        ControlIn(h, STANDARD_IN, GET_DESCRIPTOR, BOS, 0, data, 5) == 5) {
        const uint16_t total = static_cast<uint16_t>(data[2] | data[3] << 8);
        if (total > 5) ControlIn(h, STANDARD_IN, GET_DESCRIPTOR, BOS, 0, data, total);
        // If the full read fails, data is empty or short, and FindMsOs20Capability judges whatever
        // arrived.
        if (auto capability = FindMsOs20Capability(data); capability && capability->SetLength > 0) {
            ControlIn(h, VENDOR_IN, capability->VendorCode, 0,
                      MS_OS_20_DESCRIPTOR_INDEX, data, capability->SetLength);
            // Only an informative 2.0 answer settles the matter; otherwise the 1.0 descriptors are
            // tried.
            TProbeAnswer judged = Judge(MsOs20InterfaceGuids(data), "MS OS 2.0");
            if (!judged.Why.empty()) {
                answer = judged;
                decided = true;
            }
        }
    }
    // The 1.0 signature is string descriptor 0xEE, so a device with no strings is not asked. Fewer
    // than 18 bytes ends the probe.
    if (!decided && summary.StringCount > 0 &&
        ControlIn(h, STANDARD_IN, GET_DESCRIPTOR, MS_OS_10_STRING, 0, data, 18) >= 18) {
        if (auto vendorCode = MsOs10VendorCode(data)) {
            const uint8_t type = VENDOR_INTERFACE_IN;
            // The first 10 bytes are the header, whose first four hold dwLength, little-endian. A
            // length between 11 and 0xFFFF, the largest a 16-bit wLength can request, is read
            // again in full.
            if (ControlIn(h, type, *vendorCode, 0, MS_OS_10_EXTENDED_PROPERTIES, data, 10) == 10) {
                const uint32_t total = data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
                if (total > 10 && total <= 0xFFFF)
                    ControlIn(h, type, *vendorCode, 0, MS_OS_10_EXTENDED_PROPERTIES, data, static_cast<uint16_t>(total));
                TProbeAnswer judged = Judge(MsOs10InterfaceGuids(data), "MS OS 1.0");
                // As with 2.0, an answer that names no class leaves the default reason.
                if (!judged.Why.empty()) answer = judged;
            }
        }
    }
    libusb_close(h);
    ReleaseLibUsb();
    return answer;
}

// An ID's origin is the first list that named it; a repeat in a later list adds nothing. Parse
// errors are prefixed with their origin.
void AddIds(TUsbIdSources& sources, const TUsbIdList& list, const std::string& origin) {
    for (const auto& id : list.Ids) {
        if (sources.Ids.Ids.insert(id).second) sources.Origins.emplace_back(id, origin);
    }
    for (const auto& error : list.Errors) sources.Ids.Errors.push_back(origin + ": " + error);
}

std::string OriginOf(const TUsbIdSources& sources, const TUsbId& id) {
    for (const auto& [known, origin] : sources.Origins)
        if (known == id) return origin;
    return {};
}

}  // namespace

// The packaged file is read first, then the system file, then QV_USB_IDS, so an ID in several
// lists is credited to the earliest. Missing files are skipped without error.
TUsbIdSources LoadUsbIds() {
    TUsbIdSources sources;
    for (const char* file : {QV_USB_IDS_FILE, SYSTEM_ID_FILE}) {
        std::string text;
        if (!ReadFile(file, text)) continue;
        sources.Files.push_back(file);
        AddIds(sources, ParseUsbIdFile(text), file);
    }
    if (const char* variable = std::getenv("QV_USB_IDS"); variable && *variable)
        AddIds(sources, ParseUsbIdVariable(variable), "QV_USB_IDS");
    return sources;
}

// An unreadable directory gives an empty list.
std::vector<TUsbCandidate> ScanUsbDevices(bool shapedOnly) {
    std::vector<TUsbCandidate> found;
    const std::string devices = CurrentUsbDevicesDirectory();
    DIR* listing = ::opendir(devices.c_str());
    if (!listing) return found;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(listing))
        if (IsUsbPortSysName(entry->d_name)) names.emplace_back(entry->d_name);
    ::closedir(listing);
    // Sorted by sysfs name, so results come in a stable order; UsbSensorPaths relies on this for
    // its sorted paths.
    std::sort(names.begin(), names.end());

    // The lists are loaded on every scan, so edits take effect without a restart.
    const TUsbIdSources ids = LoadUsbIds();
    std::set<std::string> plugged;  // keys of the devices present, to forget the answers of the others
    for (const std::string& name : names) {
        const std::string sysfs = devices + "/" + name;
        std::string raw;
        // Devices whose descriptors cannot be read or summarized are left out entirely, even when
        // shapedOnly is false.
        if (!ReadFile(sysfs + "/descriptors", raw)) continue;
        const auto summary =
            SummarizeUsbDescriptors(std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
        if (!summary) continue;
        TUsbCandidate c;
        c.Path = USB_PATH_PREFIX + name;
        c.Id = {summary->Vendor, summary->Product};
        c.Shape = summary->SensorShape;
        c.Product = ReadLine(sysfs + "/product");
        const std::string bus = ReadLine(sysfs + "/busnum");
        const std::string address = ReadLine(sysfs + "/devnum");
        char node[64];
        // Builds the usbfs node from busnum and devnum: bus "1" and device "4" give
        // /dev/bus/usb/001/004. A missing attribute reads as 0.
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", std::atoi(bus.c_str()), std::atoi(address.c_str()));
        c.Node = node;
        c.MayOpen = ::access(node, R_OK | W_OK) == 0;
        const std::string origin = OriginOf(ids, c.Id);
        // Checks run in order: ID list, then shape, then permission, then the probe. Only a device
        // that passes all but the list is ever sent requests.
        if (!origin.empty()) {
            c.Taken = true;
            c.Why = "its ID " + UsbIdText(c.Id) + " is in the sensor ID list (" + origin + ")";
        } else if (!c.Shape) {
            if (shapedOnly) continue;
            c.Why = "not in the ID list, and " + summary->ShapeWhy;
        } else if (!c.MayOpen) {
            c.Why = "not in the ID list, and it may not be opened, so its OS descriptors cannot be read";
        } else {
            // The key includes bus and address, as in "1-1.4@1/4". A re-plug gets a new address
            // and therefore a new probe.
            const std::string key = name + "@" + bus + "/" + address;
            plugged.insert(key);
            TProbeCache& cache = Cache();
            TMutexLock lock(cache.Mutex);
            auto it = cache.Answers.find(key);
            if (it == cache.Answers.end()) {
                // The lock is released during the probe, which does USB I/O with a one-second
                // timeout per transfer. Two threads may then probe the same key; emplace keeps the
                // answer inserted first.
                lock.Unlock();
                TProbeAnswer answer = AskOsDescriptors(static_cast<unsigned>(std::atoi(bus.c_str())),
                                                       static_cast<unsigned>(std::atoi(address.c_str())), *summary);
                lock.Lock();
                it = cache.Answers.emplace(key, std::move(answer)).first;
            }
            c.Taken = it->second.Taken;
            c.Why = c.Taken ? it->second.Why : "not in the ID list, and " + it->second.Why;
        }
        found.push_back(std::move(c));
    }
    // Drops the answers of devices not probed on this scan, including unplugged ones. This keeps
    // the cache bounded by the devices present.
    TProbeCache& cache = Cache();
    TMutexLock lock(cache.Mutex);
    std::erase_if(cache.Answers, [&](const auto& entry) { return !plugged.contains(entry.first); });
    return found;
}

// shapedOnly is true because unshaped, unlisted devices are never taken.
std::vector<std::string> UsbSensorPaths() {
    std::vector<std::string> paths;
    for (const auto& c : ScanUsbDevices(true))
        if (c.Taken) paths.push_back(c.Path);
    return paths;
}

void ForgetUsbProbes() {
    TProbeCache& cache = Cache();
    TMutexLock lock(cache.Mutex);
    cache.Answers.clear();
}

// Passing an empty string restores the sysfs default.
void UsbDevicesDirectory(std::string directory) {
    TDevicesDirectory& d = DevicesDirectory();
    TMutexLock lock(d.Mutex);
    d.Path = directory.empty() ? std::string(SYSFS_USB_DEVICES) : std::move(directory);
}

}  // namespace qv
