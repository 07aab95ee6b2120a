// SPDX-License-Identifier: Apache-2.0
// The emulated USB bed: the testbed, the sensors' devices in it (sysfs device, usbfs node, ioctl
// handler) and the transport through which the registry plugs them. The node's ioctls are answered in
// SimUsbBedUrbs.cpp.
#include "sim/SimUsbBed.h"

#include "sim/SimUsbBedPresence.h"
#include "sim/SimUsbDescriptors.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace qv::sim {

namespace {

// Every path and number in this file assumes bus 1: the node is /dev/bus/usb/001/DEV and the minor
// is (kBus - 1) * 128 + devnum - 1.
constexpr unsigned kBus = 1;
// Reported as the major in the device's dev attribute and its MAJOR property, with the minor
// derived from the device number.
constexpr unsigned kUsbMajor = 189;
// Admit searches ports 1 to kPorts, so once every one of them is taken a further sensor without a
// port of its own is refused.
constexpr unsigned kPorts = 15;
constexpr size_t kRealTimeBacklog = 4096;  ///< payloads kept for a host that does not reap
// At full rate the pacing loop makes the next chunk once no more than this many payloads are still
// queued.
constexpr size_t kMaxRateLowWater = 64;
/// Longest root directory that leaves room for the ioctl socket path of a node (108 bytes).
constexpr size_t kMaxRootLength = 64;

// Formats one or two unsigned values into a 64-byte buffer; snprintf truncates longer output, and
// a format with one placeholder ignores b.
std::string Format(const char* format, unsigned a, unsigned b = 0) {
    char text[64];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

// Port 3 gives "usb:1-3"; AwayPath returns the same string, so a sensor keeps its device path
// while it is away.
std::string PortPath(unsigned port) { return "usb:1-" + std::to_string(port); }

/// Sensors as USB devices on the testbed's bus 1, a port each.
class TUsbTransport : public TSimTransport {
public:
    explicit TUsbTransport(std::shared_ptr<TSimUsbBedState> state) : fState(std::move(state)) {}

    // A port the config names is binding: if it is taken, Admit fails rather than moving it.
    // Otherwise the preferred port (a replug's old one) wins when free, then the lowest free port.
    // Example: taken {1, 2}, no config port, preferred 0: the loop skips 1 and 2 and settles on 3.
    bool Admit(const TSimSensorConfig& config, unsigned preferred, const std::vector<unsigned>& taken, unsigned& place,
               std::string& error) override {
        const auto free = [&taken](unsigned p) { return std::find(taken.begin(), taken.end(), p) == taken.end(); };
        place = config.UsbPort;
        if (place && !free(place)) {
            error = "port " + std::to_string(place) + " is taken";
            return false;
        }
        if (!place && preferred && free(preferred)) place = preferred;
        // The loop condition stops the search at the first free port, because place becomes
        // nonzero.
        for (unsigned p = 1; !place && p <= kPorts; ++p)
            if (free(p)) place = p;
        if (!place) {
            error = "every port of the emulated bus is taken";
            return false;
        }
        return true;
    }

    std::shared_ptr<TSimPresence> MakePresent(const TSimSensorConfig& config, unsigned place,
                                              const std::shared_ptr<TSimSensor>& sensor, TSimActivity activity,
                                              std::string& error) override {
        // make_shared is required: Start calls shared_from_this for the ioctl handler's user data.
        auto presence = std::make_shared<TSimUsbPresence>(fState, config, place, sensor, std::move(activity));
        // Start leaves behind whatever it made before failing; Remove undoes only the steps its
        // flags record, then the caller gets null and the error.
        if (!presence->Start(error)) {
            presence->Remove();
            return nullptr;
        }
        return presence;
    }

    std::string AwayPath(const TSimSensorConfig&, unsigned place) const override { return PortPath(place); }

private:
    const std::shared_ptr<TSimUsbBedState> fState;
};

}  // namespace

// Steps run in this order: the pty, the descriptors attribute, the node symlink, the attached
// ioctl handler, and finally the device added to the testbed. Any failure returns false with the
// earlier steps left in place for Remove.
bool TSimUsbPresence::Start(std::string& error) {
    // The node: a pty slave, not ready for writing until a URB is done.
    char slaveName[128] = {};
    int master = -1;
    if (openpty(&master, &fSlave, slaveName, nullptr, nullptr) != 0) {
        error = std::string("cannot make a usbfs node (openpty: ") + std::strerror(errno) + ")";
        return false;
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    {
        TMutexLock lock(fMutex);
        // The master is stored under fMutex because Remove and CloseFds read and close it under
        // that lock.
        fMaster = master;
    }
    fcntl(fSlave, F_SETFD, FD_CLOEXEC);
    termios raw{};
    if (tcgetattr(fSlave, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(fSlave, TCSANOW, &raw);
    }
    // Suspending output keeps the slave from polling writable until a finished URB switches the
    // gate.
    tcflow(fSlave, TCOOFF);

    // The testbed lock is held for the rest of Start, which serialises the testbed calls and the
    // device number counter.
    TMutexLock bedLock(fState->TestbedMutex);
    UMockdevTestbed* bed = fState->Testbed;
    fDevnum = fState->NextDevnum++;
    // Device numbers wrap from 127 back to 2 (1 is the root hub's), so a number repeats after 126
    // plugs.
    if (fState->NextDevnum > 127) fState->NextDevnum = 2;
    gchar* rootDir = umockdev_testbed_get_root_dir(bed);
    const std::string rootPath = rootDir;
    g_free(rootDir);
    const std::string name = "1-" + std::to_string(fPort);
    fSysPath = "/sys/devices/platform/qvsim-hcd.0/usb1/" + name;
    fNode = Format("/dev/bus/usb/%03u/%03u", kBus, fDevnum);

    // The descriptors attribute first: the device must be whole when its "add" event goes out.
    const TBytes device = UsbDeviceDescriptor(fConfig);
    const TBytes configuration = UsbConfigurationDescriptor();
    // Directory errors are ignored here; a failure shows up when the descriptors file cannot be
    // written.
    std::error_code ec;
    std::filesystem::create_directories(rootPath + fSysPath, ec);
    {
        std::ofstream out(rootPath + fSysPath + "/descriptors", std::ios::binary);
        out.write(reinterpret_cast<const char*>(device.data()), static_cast<std::streamsize>(device.size()));
        out.write(reinterpret_cast<const char*>(configuration.data()),
                  static_cast<std::streamsize>(configuration.size()));
        // The stream's failure state is sticky, so one check after both writes catches a failure
        // of either.
        if (!out) {
            error = "cannot write the descriptors of " + fConfig.Name + " into the testbed";
            return false;
        }
    }
    const std::string nodeFile = rootPath + fNode;
    std::filesystem::create_directories(std::filesystem::path(nodeFile).parent_path(), ec);
    // A node file left over from an earlier device with the same number would make symlink fail,
    // so it is removed first, ignoring any error.
    std::filesystem::remove(nodeFile, ec);
    if (symlink(slaveName, nodeFile.c_str()) != 0) {
        error = "cannot make the node " + fNode + ": " + std::strerror(errno);
        return false;
    }

    fHandler = umockdev_ioctl_base_new();
    // This heap shared_ptr keeps the presence alive as the handler's user data even after Remove.
    // Release deletes it when the handle-ioctl closure is freed; the client-vanished connection
    // uses the same pointer without a destroy function of its own.
    auto* self = new std::shared_ptr<TSimUsbPresence>(shared_from_this());
    g_signal_connect_data(fHandler, "handle-ioctl", G_CALLBACK(OnIoctl), self, Release, GConnectFlags{});
    g_signal_connect(fHandler, "client-vanished", G_CALLBACK(OnVanished), self);
    GError* gerror = nullptr;
    // On failure fHandler is still set, and Remove unrefs it.
    if (!umockdev_testbed_attach_ioctl(bed, fNode.c_str(), fHandler, &gerror)) {
        error = "cannot attach the usbfs emulation to " + fNode + (gerror ? std::string(": ") + gerror->message : "");
        if (gerror) g_error_free(gerror);
        return false;
    }
    fAttached = true;

    char hex[8];
    // Example: devnum 5 on bus 1 gives minor 4, so the dev attribute reads "189:4".
    const std::string minor = std::to_string((kBus - 1) * 128 + fDevnum - 1);
    // The list alternates attribute name and value. The version is 2.10 when MS OS descriptors are
    // on, else 2.00.
    std::vector<std::string> attributes = {
        "busnum", std::to_string(kBus), "devnum", std::to_string(fDevnum), "devpath", std::to_string(fPort),
        "speed", "12", "version", fConfig.MsOsDescriptors ? " 2.10" : " 2.00", "bConfigurationValue", "1",
        "bNumConfigurations", "1", "bNumInterfaces", " 1", "bDeviceClass", "ff", "bMaxPacketSize0", "64",
        "maxchild", "0", "removable", "removable", "manufacturer", kUsbManufacturer, "product", kUsbProduct,
        "serial", SerialHex(fConfig.Serial), "dev", std::to_string(kUsbMajor) + ":" + minor};
    // Each insert copies hex into a new string right away, so reusing the buffer for the next
    // field is harmless.
    std::snprintf(hex, sizeof hex, "%04x", fConfig.VendorId);
    attributes.insert(attributes.end(), {"idVendor", hex});
    std::snprintf(hex, sizeof hex, "%04x", fConfig.ProductId);
    attributes.insert(attributes.end(), {"idProduct", hex});
    std::snprintf(hex, sizeof hex, "%04x", fConfig.FirmwareVersion);
    attributes.insert(attributes.end(), {"bcdDevice", hex});
    char product[32];
    // Unpadded lowercase hex: vendor 0x0abc, product 0x12, firmware 0x100 give "abc/12/100".
    std::snprintf(product, sizeof product, "%x/%x/%x", fConfig.VendorId, fConfig.ProductId, fConfig.FirmwareVersion);
    const std::vector<std::string> properties = {
        "DEVNAME", fNode, "DEVTYPE", "usb_device", "DRIVER", "usb", "PRODUCT", product, "TYPE", "255/0/0",
        "BUSNUM", Format("%03u", kBus), "DEVNUM", Format("%03u", fDevnum), "MAJOR", std::to_string(kUsbMajor),
        "MINOR", minor};
    // umockdev takes null-terminated arrays of char pointers; these borrow the strings, which
    // outlive the call.
    std::vector<gchar*> a, p;
    for (const std::string& s : attributes) a.push_back(const_cast<gchar*>(s.c_str()));
    for (const std::string& s : properties) p.push_back(const_cast<gchar*>(s.c_str()));
    a.push_back(nullptr);
    p.push_back(nullptr);
    gchar* added = umockdev_testbed_add_devicev(bed, "usb", ("platform/qvsim-hcd.0/usb1/" + name).c_str(), nullptr,
                                                a.data(), p.data());
    if (!added) {
        error = "cannot add " + name + " to the testbed";
        return false;
    }
    // The returned sysfs path is only checked, then freed.
    g_free(added);
    fAdded = true;
    // A process outside the testbed announces the device itself (inside, adding did).
    if (!umockdev_in_mock_environment()) umockdev_testbed_uevent(bed, fSysPath.c_str(), "add");
    return true;
}

// Runs from the destructor; setting both descriptors to -1 prevents a second close, including of a
// master Remove already closed.
void TSimUsbPresence::CloseFds() {
    TMutexLock lock(fMutex);
    if (fMaster >= 0) close(fMaster);
    if (fSlave >= 0) close(fSlave);
    fMaster = fSlave = -1;
}

// Under fMutex, Remove marks the presence gone, takes out each waiting reaper, drops every URB and
// payload and hangs the node up. It completes the reapers with ENODEV only after that lock is
// released, then makes the testbed calls under the testbed lock. A second call returns at the
// fGone check.
void TSimUsbPresence::Remove() {
    std::vector<std::pair<UMockdevIoctlClient*, usbfs::TDataRef>> reapers;
    {
        TMutexLock lock(fMutex);
        if (fGone) return;
        fGone = true;
        for (auto& [client, c] : fClients) {
            // exchange clears Reaper so it cannot be completed twice; its argument reference moves
            // along and is released after the completion.
            if (c.Reaper) reapers.emplace_back(std::exchange(c.Reaper, nullptr), std::move(c.ReaperArg));
            c.Pending.clear();
            c.Done.clear();
        }
        fBulkIn.clear();
        fPayloads.clear();
        // Hang the node up: a host polling it sees POLLERR.
        if (fMaster >= 0) close(fMaster);
        fMaster = -1;
    }
    for (auto& [client, arg] : reapers) usbfs::Complete(client, -1, ENODEV);
    TMutexLock bedLock(fState->TestbedMutex);
    // The device is only announced and removed if adding it succeeded.
    if (!fSysPath.empty() && fAdded) {
        // umockdev 0.17 removes a device silently: announce it first, while its attributes exist.
        umockdev_testbed_uevent(fState->Testbed, fSysPath.c_str(), "remove");
        umockdev_testbed_remove_device(fState->Testbed, fSysPath.c_str());
    }
    if (fAttached) umockdev_testbed_detach_ioctl(fState->Testbed, fNode.c_str(), nullptr);
    fAttached = false;
    // The presence itself can outlive this, held by the shared_ptr the handler's closure owns.
    if (fHandler) g_object_unref(fHandler);
    fHandler = nullptr;
}

TSimQueueLimits TSimUsbPresence::Limits() const { return {kRealTimeBacklog, kMaxRateLowWater}; }

// Counts whole payloads, one per bulk transfer, not bytes.
size_t TSimUsbPresence::Queued() {
    TMutexLock lock(fMutex);
    return fPayloads.size();
}

void TSimUsbPresence::Push(TSimStreamChunk& chunk) {
    TMutexLock lock(fMutex);
    // A chunk pushed after removal is dropped without touching it; otherwise its payloads are
    // moved out, leaving the chunk's entries empty.
    if (fGone) return;
    for (TBytes& p : chunk.Payloads) fPayloads.push_back(std::move(p));
    // Deliver hands the queued payloads to the pending bulk IN URBs, oldest first.
    Deliver();
}

bool TSimUsbPresence::Present() {
    TMutexLock lock(fMutex);
    return !fGone;
}

// No lock: the node and sysfs paths are set in Start and only read afterwards.
void TSimUsbPresence::Describe(TSimHostedSensor& entry) {
    entry.Node = fNode;
    entry.SysPath = fSysPath;
}

// Only these requests are answered: a device GET_DESCRIPTOR, GET_STATUS for any recipient (two
// zero bytes), GET_CONFIGURATION (1) and GET_INTERFACE of interface 0 (alternate 0). Anything else
// returns the default-constructed reply.
TSimReply TSimUsbPresence::Standard(const TSimControlRequest& r) {
    constexpr uint8_t kGetStatus = 0, kClearFeature = 1, kSetFeature = 3, kGetDescriptor = 6, kGetConfiguration = 8,
                      kSetConfiguration = 9, kGetInterface = 10, kSetInterface = 11;
    TSimReply reply;
    const auto answer = [&](TBytes data) {
        // The answer is cut to the host's wLength: a descriptor asked with Length 8 returns its
        // first 8 bytes.
        if (data.size() > r.Length) data.resize(r.Length);
        reply.Outcome = TSimOutcome::Answered;
        reply.Transferred = static_cast<uint32_t>(data.size());
        reply.Data = std::move(data);
        return reply;
    };
    // The low five bits of bmRequestType give the recipient: 0 is the device, 1 an interface.
    const uint8_t recipient = r.RequestType & 0x1F;
    if (r.IsIn()) {
        if (r.Request == kGetDescriptor && recipient == 0) {
            // wValue's high byte is the descriptor type and its low byte the index; a descriptor
            // that does not exist yields the default reply.
            auto d = UsbDescriptor(fConfig, static_cast<uint8_t>(r.Value >> 8), static_cast<uint8_t>(r.Value));
            return d ? answer(*d) : reply;
        }
        if (r.Request == kGetStatus) return answer(TBytes{0, 0});
        if (r.Request == kGetConfiguration && recipient == 0) return answer(TBytes{1});
        if (r.Request == kGetInterface && recipient == 1 && r.Index == 0) return answer(TBytes{0});
        return reply;
    }
    // OUT requests accepted: SET_CONFIGURATION to 0 or 1, SET_INTERFACE for interface 0 alternate
    // 0, and every CLEAR_FEATURE and SET_FEATURE.
    const bool ok = (r.Request == kSetConfiguration && recipient == 0 && r.Value <= 1) ||
                    (r.Request == kSetInterface && recipient == 1 && r.Index == 0 && r.Value == 0) ||
                    r.Request == kClearFeature || r.Request == kSetFeature;
    if (ok) reply.Outcome = TSimOutcome::Answered;
    return reply;
}

TSimReply TSimUsbPresence::Control(const TSimControlRequest& r) {
    // Bits 5 and 6 give the type, 0 standard and 0x40 vendor; the OS descriptor request also needs
    // exactly 0xC0, a device-to-host vendor request to the device.
    const uint8_t type = r.RequestType & 0x60;
    if (type == 0x40 && r.RequestType == 0xC0 && r.Request == kMsOsVendorCode && r.Index == kMsOsDescriptorIndex &&
        fConfig.MsOsDescriptors) {
        TBytes set = MsOsDescriptorSet(fConfig);
        if (set.size() > r.Length) set.resize(r.Length);
        TSimReply reply{TSimOutcome::Answered, set, static_cast<uint32_t>(set.size())};
        fSensor->LogAnswered(r, reply);
        return reply;
    }
    // Every other vendor request goes to the firmware model, which logs it itself.
    if (type == 0x40) return fSensor->Control(r);  // vendor requests: the firmware (logged there)
    // Class and reserved types get the default reply, which is logged like a standard one.
    TSimReply reply = type == 0 ? Standard(r) : TSimReply{};
    fSensor->LogAnswered(r, reply);
    return reply;
}

TSimUsbBed::TSimUsbBed(TSimUsbBedOptions options) : fState(std::make_shared<TSimUsbBedState>()) {
    fState->PayloadCompleted = options.PayloadCompleted;
    fTransport = std::make_unique<TUsbTransport>(fState);
    fRegistry = std::make_unique<TSimRegistry>(*fTransport, static_cast<TSimOptions>(options));
    // The ioctl socket of a node lives under the root directory and its path must fit a socket
    // address: make the testbed under /tmp when TMPDIR is long.
    const char* tmp = std::getenv("TMPDIR");
    const std::string saved = tmp ? tmp : "";
    // 20 bytes are left for the testbed's own directory name: a 50-character TMPDIR gives 70 > 64,
    // so /tmp is used instead.
    if (tmp && std::strlen(tmp) + 20 > kMaxRootLength) setenv("TMPDIR", "/tmp", 1);
    fState->Testbed = umockdev_testbed_new();
    // TMPDIR is set back for the rest of the process; an unset TMPDIR was never changed.
    if (tmp) setenv("TMPDIR", saved.c_str(), 1);
    if (!fState->Testbed) {
        fError = "cannot create the umockdev testbed";
        return;
    }
    // The real root is checked as well, since even under /tmp it can exceed the limit.
    if (RootDir().size() > kMaxRootLength) fError = "the testbed directory " + RootDir() + " is too long";
}

TSimUsbBed::~TSimUsbBed() {
    // The registry goes first, so its sensors are unplugged while the testbed they live in still
    // exists.
    fRegistry.reset();
    if (fState->Testbed) g_object_unref(fState->Testbed);
}

bool TSimUsbBed::Ok() const { return fState->Testbed && fError.empty(); }

std::string TSimUsbBed::RootDir() const {
    if (!fState->Testbed) return {};
    gchar* dir = umockdev_testbed_get_root_dir(fState->Testbed);
    std::string root = dir ? dir : "";
    g_free(dir);
    return root;
}

std::vector<std::pair<std::string, std::string>> TSimUsbBed::PreloadEnvironment(const char* currentPreload) const {
    std::string preload = kUmockdevPreload;
    // A preload list that already names the library is kept as it stands; otherwise the library
    // goes first, and an empty or null list yields the library alone.
    if (currentPreload && std::strstr(currentPreload, "libumockdev-preload")) preload = currentPreload;
    else if (currentPreload && *currentPreload) preload += std::string(":") + currentPreload;
    return {{"UMOCKDEV_DIR", RootDir()}, {"LD_PRELOAD", preload}};
}

bool TSimUsbBed::Plug(const TSimSensorConfig& config, std::string& error) {
    if (!Ok()) {
        error = fError;
        return false;
    }
    // Emulated USB sensors carry whole payloads per bulk transfer.
    TSimSensorConfig usb = config;
    // Forcing the WinUSB binding makes the stream arrive as whole payloads, which Push queues one
    // per bulk transfer.
    usb.Binding = TSimBinding::WinUsb;
    return fRegistry->Plug(usb, error);
}

std::string TSimUsbBed::DevicePath(const std::string& name) const {
    // The path comes from the registry's list entry, so a name that is not plugged gives an empty
    // string.
    const auto entry = fRegistry->Find(name);
    return entry ? entry->Path : std::string();
}

std::string TSimUsbBed::DeviceNode(const std::string& name) const {
    const auto entry = fRegistry->Find(name);
    return entry ? entry->Node : std::string();
}

}  // namespace qv::sim
