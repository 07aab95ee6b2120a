// SPDX-License-Identifier: Apache-2.0
#include "sim/SimUsbBed.h"

#include "sim/SimUsbDescriptors.h"

#include <umockdev.h>

#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pty.h>
#include <set>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace qv::sim {

namespace {

using TClock = std::chrono::steady_clock;

constexpr unsigned kBus = 1;
constexpr unsigned kUsbMajor = 189;
constexpr size_t kRealTimeBacklog = 4096;  ///< payloads kept for a host that does not reap
constexpr size_t kMaxRateLowWater = 64;
constexpr auto kIdleWait = std::chrono::milliseconds(50);
constexpr auto kDrainWait = std::chrono::milliseconds(1000);
/// usbfs capabilities answered: zero packets, bulk continuation, no packet size limit.
constexpr uint32_t kCapabilities = 0x01 | 0x02 | 0x04;
constexpr int kSpeedFull = 2;  ///< USB_SPEED_FULL as USBDEVFS_GET_SPEED answers it
/// Longest root directory that leaves room for the ioctl socket path of a node (108 bytes).
constexpr size_t kMaxRootLength = 64;

uint64_t NameHash(const std::string& name) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char c : name) h = (h ^ c) * 0x100000001B3ull;
    return h;
}

unsigned long Request(unsigned long r) { return static_cast<unsigned int>(r); }

std::string Format(const char* format, unsigned a, unsigned b = 0) {
    char text[64];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

/// A reference to umockdev memory that is released once.
struct TDataRef {
    UMockdevIoctlData* Data = nullptr;
    TDataRef() = default;
    explicit TDataRef(UMockdevIoctlData* d) : Data(d) {}
    TDataRef(const TDataRef&) = delete;
    TDataRef& operator=(const TDataRef&) = delete;
    TDataRef(TDataRef&& o) noexcept : Data(std::exchange(o.Data, nullptr)) {}
    TDataRef& operator=(TDataRef&& o) noexcept {
        std::swap(Data, o.Data);
        return *this;
    }
    ~TDataRef() {
        if (Data) g_object_unref(Data);
    }
};

/// The pointer-sized argument of an ioctl, resolved to `len` bytes of the caller's memory.
TDataRef Resolve(UMockdevIoctlClient* client, size_t len) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* error = nullptr;
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, len, &error);
    if (error) g_error_free(error);
    return TDataRef(data);
}

unsigned long RawArgument(UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    unsigned long value = 0;
    std::memcpy(&value, arg->data, std::min<size_t>(sizeof value, static_cast<size_t>(arg->data_len)));
    return value;
}

void Complete(UMockdevIoctlClient* client, long result, int error = 0) {
    umockdev_ioctl_client_complete(client, result, error);
}

template <class T>
T Field(const UMockdevIoctlData* d, size_t offset) {
    T v{};
    std::memcpy(&v, d->data + offset, sizeof v);
    return v;
}

template <class T>
void SetField(UMockdevIoctlData* d, size_t offset, T v) {
    std::memcpy(d->data + offset, &v, sizeof v);
}

}  // namespace

/// What the whole bed shares: the testbed (its calls are serialised) and the options.
struct TSimUsbBedState {
    UMockdevTestbed* Testbed = nullptr;
    std::mutex TestbedMutex;
    TSimUsbBedOptions Options;
    unsigned NextDevnum = 2;  ///< 1 is the root hub's; under TestbedMutex
};

namespace {

/// One submitted URB, held until it is reaped.
struct TUrb {
    UMockdevIoctlClient* Owner = nullptr;
    unsigned long Address = 0;  ///< where the URB lives in the caller's memory (its identity)
    TDataRef Urb;
    TDataRef Buffer;
    uint8_t Type = 0;
    uint8_t Endpoint = 0;
    int Length = 0;
};

/// What one open file of the node holds.
struct TClient {
    std::map<unsigned long, std::shared_ptr<TUrb>> Pending;
    std::deque<std::shared_ptr<TUrb>> Done;
    bool Claimed = false;
    UMockdevIoctlClient* Reaper = nullptr;  ///< a blocking REAPURB waiting for a URB
    TDataRef ReaperArg;
};

}  // namespace

/// One power cycle of an emulated sensor on its port: the sysfs device, the node, the ioctl handler,
/// the sensor model and the thread that paces its stream. Lives on (as the handler's user data) after
/// it is unplugged, answering ENODEV, until umockdev lets the handler go.
class TSimUsbPresence : public std::enable_shared_from_this<TSimUsbPresence> {
public:
    TSimUsbPresence(std::shared_ptr<TSimUsbBedState> state, const TSimSensorConfig& config, unsigned port,
                    uint64_t seed)
        : fState(std::move(state)), fConfig(config), fPort(port),
          fSensor(std::make_shared<TSimSensor>(config, seed)) {
        if (fState->Options.Log) fSensor->OnLog(fState->Options.Log);
    }
    ~TSimUsbPresence() { CloseFds(); }

    bool Start(std::string& error);
    /// Unplugs: hangs the node up, fails what is pending, removes the device. Idempotent.
    void Remove();
    /// Joins the pacing thread (never from the pacing thread itself).
    void StopPacing();
    void StartPacing(std::function<void()> onDisconnect) {
        fOnDisconnect = std::move(onDisconnect);
        fThread = std::thread([this] { Pace(); });
    }

    std::shared_ptr<TSimSensor> Sensor() const { return fSensor; }
    const std::string& Node() const { return fNode; }
    const std::string& SysPath() const { return fSysPath; }
    bool Gone() {
        std::lock_guard lock(fMutex);
        return fGone;
    }

private:
    static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        return (*static_cast<std::shared_ptr<TSimUsbPresence>*>(self))->Ioctl(client);
    }
    static void OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        (*static_cast<std::shared_ptr<TSimUsbPresence>*>(self))->Vanished(client);
    }
    static void Release(gpointer self, GClosure*) { delete static_cast<std::shared_ptr<TSimUsbPresence>*>(self); }

    gboolean Ioctl(UMockdevIoctlClient* client);
    void Vanished(UMockdevIoctlClient* client);
    void SubmitUrb(UMockdevIoctlClient* client, TClient& c);
    void ReapUrb(UMockdevIoctlClient* client, TClient& c, bool wait);
    void DiscardUrb(UMockdevIoctlClient* client, TClient& c);
    void SyncControl(UMockdevIoctlClient* client);
    void Claim(UMockdevIoctlClient* client, TClient& c, unsigned interface, bool claim);

    /// Answers a control transfer: standard requests and the OS descriptor set here, vendor requests
    /// by the sensor. The log sees each one.
    TSimReply Control(const TSimControlRequest& request);
    TSimReply Standard(const TSimControlRequest& request);
    void LogControl(const TSimControlRequest& request, const TSimReply& reply);

    /// Under fMutex: a URB is finished; it waits to be reaped (or goes to a waiting reaper).
    void Finish(const std::shared_ptr<TUrb>& urb, int status, int actual);
    /// Under fMutex: hands queued payloads to pending bulk IN URBs.
    void Deliver();
    /// Under fMutex: the node is ready for writing exactly while a finished URB waits.
    void UpdateGate();
    void Kick();
    bool WaitUntil(TClock::time_point deadline);
    void Pace();
    void CloseFds();

    std::shared_ptr<TSimUsbBedState> fState;
    const TSimSensorConfig fConfig;
    const unsigned fPort;
    std::shared_ptr<TSimSensor> fSensor;
    unsigned fDevnum = 0;
    std::string fNode;
    std::string fSysPath;
    UMockdevIoctlBase* fHandler = nullptr;
    int fMaster = -1;
    int fSlave = -1;

    std::mutex fMutex;  ///< guards everything below
    std::condition_variable fWake;
    std::map<UMockdevIoctlClient*, TClient> fClients;
    std::deque<std::shared_ptr<TUrb>> fBulkIn;  ///< pending bulk IN URBs, oldest first
    std::deque<TBytes> fPayloads;               ///< stream payloads not yet taken by a URB
    bool fGone = false;
    bool fReady = false;
    bool fStop = false;
    bool fKicked = false;
    bool fAttached = false;
    bool fAdded = false;
    std::function<void()> fOnDisconnect;
    std::thread fThread;
};

bool TSimUsbPresence::Start(std::string& error) {
    // The node: a pty slave, not ready for writing until a URB is done.
    char slaveName[128] = {};
    if (openpty(&fMaster, &fSlave, slaveName, nullptr, nullptr) != 0) {
        error = std::string("cannot make a usbfs node (openpty: ") + std::strerror(errno) + ")";
        return false;
    }
    fcntl(fMaster, F_SETFD, FD_CLOEXEC);
    fcntl(fSlave, F_SETFD, FD_CLOEXEC);
    termios raw{};
    if (tcgetattr(fSlave, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(fSlave, TCSANOW, &raw);
    }
    tcflow(fSlave, TCOOFF);

    std::lock_guard bedLock(fState->TestbedMutex);
    UMockdevTestbed* bed = fState->Testbed;
    fDevnum = fState->NextDevnum++;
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
    std::error_code ec;
    std::filesystem::create_directories(rootPath + fSysPath, ec);
    {
        std::ofstream out(rootPath + fSysPath + "/descriptors", std::ios::binary);
        out.write(reinterpret_cast<const char*>(device.data()), static_cast<std::streamsize>(device.size()));
        out.write(reinterpret_cast<const char*>(configuration.data()),
                  static_cast<std::streamsize>(configuration.size()));
        if (!out) {
            error = "cannot write the descriptors of " + fConfig.Name + " into the testbed";
            return false;
        }
    }
    const std::string nodeFile = rootPath + fNode;
    std::filesystem::create_directories(std::filesystem::path(nodeFile).parent_path(), ec);
    std::filesystem::remove(nodeFile, ec);
    if (symlink(slaveName, nodeFile.c_str()) != 0) {
        error = "cannot make the node " + fNode + ": " + std::strerror(errno);
        return false;
    }

    fHandler = umockdev_ioctl_base_new();
    auto* self = new std::shared_ptr<TSimUsbPresence>(shared_from_this());
    g_signal_connect_data(fHandler, "handle-ioctl", G_CALLBACK(OnIoctl), self, Release, GConnectFlags{});
    g_signal_connect(fHandler, "client-vanished", G_CALLBACK(OnVanished), self);
    GError* gerror = nullptr;
    if (!umockdev_testbed_attach_ioctl(bed, fNode.c_str(), fHandler, &gerror)) {
        error = "cannot attach the usbfs emulation to " + fNode + (gerror ? std::string(": ") + gerror->message : "");
        if (gerror) g_error_free(gerror);
        return false;
    }
    fAttached = true;

    char hex[8];
    const std::string minor = std::to_string((kBus - 1) * 128 + fDevnum - 1);
    std::vector<std::string> attributes = {
        "busnum", std::to_string(kBus), "devnum", std::to_string(fDevnum), "devpath", std::to_string(fPort),
        "speed", "12", "version", fConfig.MsOsDescriptors ? " 2.10" : " 2.00", "bConfigurationValue", "1",
        "bNumConfigurations", "1", "bNumInterfaces", " 1", "bDeviceClass", "ff", "bMaxPacketSize0", "64",
        "maxchild", "0", "removable", "removable", "manufacturer", kUsbManufacturer, "product", kUsbProduct,
        "serial", SerialHex(fConfig.Serial), "dev", std::to_string(kUsbMajor) + ":" + minor};
    std::snprintf(hex, sizeof hex, "%04x", fConfig.VendorId);
    attributes.insert(attributes.end(), {"idVendor", hex});
    std::snprintf(hex, sizeof hex, "%04x", fConfig.ProductId);
    attributes.insert(attributes.end(), {"idProduct", hex});
    std::snprintf(hex, sizeof hex, "%04x", fConfig.FirmwareVersion);
    attributes.insert(attributes.end(), {"bcdDevice", hex});
    char product[32];
    std::snprintf(product, sizeof product, "%x/%x/%x", fConfig.VendorId, fConfig.ProductId, fConfig.FirmwareVersion);
    const std::vector<std::string> properties = {
        "DEVNAME", fNode, "DEVTYPE", "usb_device", "DRIVER", "usb", "PRODUCT", product, "TYPE", "255/0/0",
        "BUSNUM", Format("%03u", kBus), "DEVNUM", Format("%03u", fDevnum), "MAJOR", std::to_string(kUsbMajor),
        "MINOR", minor};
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
    g_free(added);
    fAdded = true;
    // A process outside the testbed announces the device itself (inside, adding did).
    if (!umockdev_in_mock_environment()) umockdev_testbed_uevent(bed, fSysPath.c_str(), "add");
    return true;
}

void TSimUsbPresence::CloseFds() {
    if (fMaster >= 0) close(fMaster);
    if (fSlave >= 0) close(fSlave);
    fMaster = fSlave = -1;
}

void TSimUsbPresence::Remove() {
    std::vector<std::pair<UMockdevIoctlClient*, TDataRef>> reapers;
    {
        std::lock_guard lock(fMutex);
        if (fGone) return;
        fGone = true;
        for (auto& [client, c] : fClients) {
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
    fWake.notify_all();
    for (auto& [client, arg] : reapers) Complete(client, -1, ENODEV);
    std::lock_guard bedLock(fState->TestbedMutex);
    if (!fSysPath.empty() && fAdded) {
        // umockdev 0.17 removes a device silently: announce it first, while its attributes exist.
        umockdev_testbed_uevent(fState->Testbed, fSysPath.c_str(), "remove");
        umockdev_testbed_remove_device(fState->Testbed, fSysPath.c_str());
    }
    if (fAttached) umockdev_testbed_detach_ioctl(fState->Testbed, fNode.c_str(), nullptr);
    fAttached = false;
    if (fHandler) g_object_unref(fHandler);
    fHandler = nullptr;
}

void TSimUsbPresence::StopPacing() {
    {
        std::lock_guard lock(fMutex);
        fStop = true;
    }
    fWake.notify_all();
    if (fThread.joinable()) fThread.join();
}

void TSimUsbPresence::UpdateGate() {
    bool ready = false;
    for (const auto& [client, c] : fClients) ready = ready || !c.Done.empty();
    if (ready == fReady || fGone || fSlave < 0) return;
    fReady = ready;
    tcflow(fSlave, ready ? TCOON : TCOOFF);
}

void TSimUsbPresence::Finish(const std::shared_ptr<TUrb>& urb, int status, int actual) {
    auto found = fClients.find(urb->Owner);
    if (found == fClients.end()) return;
    TClient& c = found->second;
    c.Pending.erase(urb->Address);
    SetField<int>(urb->Urb.Data, offsetof(usbdevfs_urb, status), status);
    SetField<int>(urb->Urb.Data, offsetof(usbdevfs_urb, actual_length), actual);
    if (c.Reaper) {
        UMockdevIoctlClient* reaper = std::exchange(c.Reaper, nullptr);
        TDataRef arg = std::move(c.ReaperArg);
        umockdev_ioctl_data_set_ptr(arg.Data, 0, urb->Urb.Data);
        Complete(reaper, 0);
        return;
    }
    c.Done.push_back(urb);
    UpdateGate();
}

void TSimUsbPresence::Deliver() {
    while (!fPayloads.empty() && !fBulkIn.empty()) {
        std::shared_ptr<TUrb> urb = fBulkIn.front();
        fBulkIn.pop_front();
        const TBytes& payload = fPayloads.front();
        const size_t room = static_cast<size_t>(std::max(urb->Length, 0));
        const size_t n = std::min(room, payload.size());
        if (n > 0 && urb->Buffer.Data) std::memcpy(urb->Buffer.Data->data, payload.data(), n);
        Finish(urb, payload.size() > room ? -EOVERFLOW : 0, static_cast<int>(n));
        fPayloads.pop_front();
        if (fState->Options.PayloadCompleted) fState->Options.PayloadCompleted();
    }
}

gboolean TSimUsbPresence::Ioctl(UMockdevIoctlClient* client) {
    const unsigned long request = Request(umockdev_ioctl_client_get_request(client));
    std::unique_lock lock(fMutex);
    if (fGone) {
        lock.unlock();
        Complete(client, -1, ENODEV);
        return TRUE;
    }
    TClient& c = fClients[client];
    if (request == Request(USBDEVFS_SUBMITURB)) {
        SubmitUrb(client, c);
    } else if (request == Request(USBDEVFS_REAPURBNDELAY) || request == Request(USBDEVFS_REAPURB)) {
        ReapUrb(client, c, request == Request(USBDEVFS_REAPURB));
    } else if (request == Request(USBDEVFS_DISCARDURB)) {
        DiscardUrb(client, c);
    } else if (request == Request(USBDEVFS_CONTROL)) {
        lock.unlock();
        SyncControl(client);
    } else if (request == Request(USBDEVFS_CLAIMINTERFACE) || request == Request(USBDEVFS_RELEASEINTERFACE)) {
        TDataRef arg = Resolve(client, sizeof(unsigned int));
        if (!arg.Data) return Complete(client, -1, EFAULT), TRUE;
        Claim(client, c, Field<unsigned int>(arg.Data, 0), request == Request(USBDEVFS_CLAIMINTERFACE));
    } else if (request == Request(USBDEVFS_DISCONNECT_CLAIM)) {
        TDataRef arg = Resolve(client, sizeof(usbdevfs_disconnect_claim));
        if (!arg.Data) return Complete(client, -1, EFAULT), TRUE;
        Claim(client, c, Field<unsigned int>(arg.Data, offsetof(usbdevfs_disconnect_claim, interface)), true);
    } else if (request == Request(USBDEVFS_GETDRIVER)) {
        Complete(client, -1, ENODATA);  // no kernel driver is bound to the interface
    } else if (request == Request(USBDEVFS_IOCTL)) {
        TDataRef arg = Resolve(client, sizeof(usbdevfs_ioctl));
        if (!arg.Data) return Complete(client, -1, EFAULT), TRUE;
        const int code = Field<int>(arg.Data, offsetof(usbdevfs_ioctl, ioctl_code));
        if (code == static_cast<int>(USBDEVFS_DISCONNECT)) Complete(client, -1, ENODATA);
        else if (code == static_cast<int>(USBDEVFS_CONNECT)) Complete(client, 0);
        else Complete(client, -1, ENOTTY);
    } else if (request == Request(USBDEVFS_GET_CAPABILITIES)) {
        TDataRef arg = Resolve(client, sizeof(uint32_t));
        if (!arg.Data) return Complete(client, -1, EFAULT), TRUE;
        SetField<uint32_t>(arg.Data, 0, kCapabilities);
        Complete(client, 0);
    } else if (request == Request(USBDEVFS_GET_SPEED)) {
        Complete(client, kSpeedFull);
    } else if (request == Request(USBDEVFS_CONNECTINFO)) {
        TDataRef arg = Resolve(client, sizeof(usbdevfs_connectinfo));
        if (!arg.Data) return Complete(client, -1, EFAULT), TRUE;
        SetField<unsigned int>(arg.Data, offsetof(usbdevfs_connectinfo, devnum), fDevnum);
        SetField<unsigned char>(arg.Data, offsetof(usbdevfs_connectinfo, slow), 0);
        Complete(client, 0);
    } else if (request == Request(USBDEVFS_SETCONFIGURATION)) {
        TDataRef arg = Resolve(client, sizeof(int));
        const int value = arg.Data ? Field<int>(arg.Data, 0) : -2;
        Complete(client, value == 1 || value == -1 || value == 0 ? 0 : -1, EINVAL);
    } else if (request == Request(USBDEVFS_SETINTERFACE)) {
        TDataRef arg = Resolve(client, sizeof(usbdevfs_setinterface));
        const bool ok = arg.Data && Field<unsigned int>(arg.Data, 0) == 0 && Field<unsigned int>(arg.Data, 4) == 0;
        Complete(client, ok ? 0 : -1, EINVAL);
    } else if (request == Request(USBDEVFS_CLEAR_HALT) || request == Request(USBDEVFS_RESETEP)) {
        TDataRef arg = Resolve(client, sizeof(unsigned int));
        const unsigned ep = arg.Data ? Field<unsigned int>(arg.Data, 0) : 0;
        const bool ok = ep == kBulkInPipe || ep == kInterruptInPipe || ep == 0 || ep == 0x80;
        Complete(client, ok ? 0 : -1, ENOENT);
    } else if (request == Request(USBDEVFS_RESET)) {
        Complete(client, 0);
    } else {
        Complete(client, -1, ENOTTY);
    }
    return TRUE;
}

void TSimUsbPresence::Claim(UMockdevIoctlClient* client, TClient& c, unsigned interface, bool claim) {
    if (interface != 0) return Complete(client, -1, ENOENT);
    if (claim) {
        for (const auto& [other, o] : fClients)
            if (other != client && o.Claimed) return Complete(client, -1, EBUSY);
        c.Claimed = true;
    } else {
        if (!c.Claimed) {
        // As usbfs does: a transfer on an unclaimed interface claims it, unless another file holds it.
        for (const auto& [other, o] : fClients)
            if (other != client && o.Claimed) return Complete(client, -1, EBUSY);
        c.Claimed = true;
    }
        c.Claimed = false;
    }
    Complete(client, 0);
}

void TSimUsbPresence::SubmitUrb(UMockdevIoctlClient* client, TClient& c) {
    auto urb = std::make_shared<TUrb>();
    urb->Owner = client;
    urb->Address = RawArgument(client);
    urb->Urb = Resolve(client, sizeof(usbdevfs_urb));
    if (!urb->Urb.Data) return Complete(client, -1, EFAULT);
    urb->Type = Field<uint8_t>(urb->Urb.Data, offsetof(usbdevfs_urb, type));
    urb->Endpoint = Field<uint8_t>(urb->Urb.Data, offsetof(usbdevfs_urb, endpoint));
    urb->Length = Field<int>(urb->Urb.Data, offsetof(usbdevfs_urb, buffer_length));
    if (urb->Length < 0) return Complete(client, -1, EINVAL);
    if (urb->Length > 0) {
        GError* error = nullptr;
        urb->Buffer = TDataRef(umockdev_ioctl_data_resolve(urb->Urb.Data, offsetof(usbdevfs_urb, buffer),
                                                           static_cast<size_t>(urb->Length), &error));
        if (error) g_error_free(error);
        if (!urb->Buffer.Data) return Complete(client, -1, EFAULT);
    }
    if (c.Pending.count(urb->Address)) return Complete(client, -1, EBUSY);

    if (urb->Type == USBDEVFS_URB_TYPE_CONTROL) {
        if (urb->Endpoint != 0 || urb->Length < 8) return Complete(client, -1, EINVAL);
        const uint8_t* setup = urb->Buffer.Data->data;
        TSimControlRequest r;
        r.RequestType = setup[0];
        r.Request = setup[1];
        r.Value = GetU16(setup + 2);
        r.Index = GetU16(setup + 4);
        r.Length = GetU16(setup + 6);
        if (r.Length > urb->Length - 8) return Complete(client, -1, EINVAL);
        if (!r.IsIn()) r.Data.assign(setup + 8, setup + 8 + r.Length);
        c.Pending[urb->Address] = urb;
        Complete(client, 0);
        // The answer comes from the model outside the device lock: the sensor has its own.
        fMutex.unlock();
        const TSimReply reply = Control(r);
        fMutex.lock();
        if (fGone || !fClients.count(client) || !fClients[client].Pending.count(urb->Address)) return;
        switch (reply.Outcome) {
            case TSimOutcome::Stalled: break;  // never answered: the host times out and discards it
            case TSimOutcome::Refused: Finish(urb, -EPIPE, 0); break;
            default: {
                int actual = static_cast<int>(reply.Transferred);
                if (r.IsIn()) {
                    const size_t n = std::min<size_t>(reply.Data.size(), r.Length);
                    std::memcpy(urb->Buffer.Data->data + 8, reply.Data.data(), n);
                    actual = static_cast<int>(n);
                }
                Finish(urb, 0, actual);
            }
        }
        Kick();
        return;
    }
    if (urb->Type != USBDEVFS_URB_TYPE_BULK && urb->Type != USBDEVFS_URB_TYPE_INTERRUPT)
        return Complete(client, -1, EINVAL);
    if (urb->Endpoint != kBulkInPipe && urb->Endpoint != kInterruptInPipe) return Complete(client, -1, ENOENT);
    if (!c.Claimed) {
        // As usbfs does: a transfer on an unclaimed interface claims it, unless another file holds it.
        for (const auto& [other, o] : fClients)
            if (other != client && o.Claimed) return Complete(client, -1, EBUSY);
        c.Claimed = true;
    }
    c.Pending[urb->Address] = urb;
    Complete(client, 0);
    // The interrupt pipe stays idle: its URBs wait until they are discarded.
    if (urb->Endpoint == kBulkInPipe) {
        fBulkIn.push_back(urb);
        Deliver();
        Kick();
    }
}

void TSimUsbPresence::ReapUrb(UMockdevIoctlClient* client, TClient& c, bool wait) {
    TDataRef arg = Resolve(client, sizeof(void*));
    if (!arg.Data) return Complete(client, -1, EFAULT);
    if (c.Done.empty()) {
        if (!wait) return Complete(client, -1, EAGAIN);
        if (c.Reaper) return Complete(client, -1, EBUSY);
        c.Reaper = client;
        c.ReaperArg = std::move(arg);
        return;
    }
    std::shared_ptr<TUrb> urb = c.Done.front();
    c.Done.pop_front();
    UpdateGate();
    umockdev_ioctl_data_set_ptr(arg.Data, 0, urb->Urb.Data);
    Complete(client, 0);
}

void TSimUsbPresence::DiscardUrb(UMockdevIoctlClient* client, TClient& c) {
    const unsigned long address = RawArgument(client);
    auto found = c.Pending.find(address);
    if (found == c.Pending.end()) return Complete(client, -1, EINVAL);
    std::shared_ptr<TUrb> urb = found->second;
    fBulkIn.erase(std::remove(fBulkIn.begin(), fBulkIn.end(), urb), fBulkIn.end());
    Complete(client, 0);
    Finish(urb, -ECONNRESET, 0);
}

void TSimUsbPresence::SyncControl(UMockdevIoctlClient* client) {
    TDataRef arg = Resolve(client, sizeof(usbdevfs_ctrltransfer));
    if (!arg.Data) return Complete(client, -1, EFAULT);
    TSimControlRequest r;
    r.RequestType = Field<uint8_t>(arg.Data, offsetof(usbdevfs_ctrltransfer, bRequestType));
    r.Request = Field<uint8_t>(arg.Data, offsetof(usbdevfs_ctrltransfer, bRequest));
    r.Value = Field<uint16_t>(arg.Data, offsetof(usbdevfs_ctrltransfer, wValue));
    r.Index = Field<uint16_t>(arg.Data, offsetof(usbdevfs_ctrltransfer, wIndex));
    r.Length = Field<uint16_t>(arg.Data, offsetof(usbdevfs_ctrltransfer, wLength));
    TDataRef data;
    if (r.Length > 0) {
        GError* error = nullptr;
        data = TDataRef(umockdev_ioctl_data_resolve(arg.Data, offsetof(usbdevfs_ctrltransfer, data), r.Length, &error));
        if (error) g_error_free(error);
        if (!data.Data) return Complete(client, -1, EFAULT);
        if (!r.IsIn()) r.Data.assign(data.Data->data, data.Data->data + r.Length);
    }
    const TSimReply reply = Control(r);
    Kick();
    switch (reply.Outcome) {
        // A synchronous request that gets no answer times out; the wait is not spent here.
        case TSimOutcome::Stalled: return Complete(client, -1, ETIMEDOUT);
        case TSimOutcome::Refused: return Complete(client, -1, EPIPE);
        default:
            if (!r.IsIn()) return Complete(client, static_cast<long>(reply.Transferred));
            const size_t n = std::min<size_t>(reply.Data.size(), r.Length);
            if (n) std::memcpy(data.Data->data, reply.Data.data(), n);
            Complete(client, static_cast<long>(n));
    }
}

void TSimUsbPresence::Vanished(UMockdevIoctlClient* client) {
    std::lock_guard lock(fMutex);
    auto found = fClients.find(client);
    if (found == fClients.end()) return;
    for (const auto& [address, urb] : found->second.Pending)
        fBulkIn.erase(std::remove(fBulkIn.begin(), fBulkIn.end(), urb), fBulkIn.end());
    fClients.erase(found);
    UpdateGate();
}

void TSimUsbPresence::LogControl(const TSimControlRequest& request, const TSimReply& reply) {
    if (!fState->Options.Log) return;
    TSimLogEntry e;
    e.Kind = TSimLogEntry::TKind::Control;
    e.Device = fConfig.Name;
    e.Code = request.Request;
    e.Value = request.Value;
    e.Index = request.Index;
    e.RequestType = request.RequestType;
    e.Length = request.Length;
    e.Data = request.IsIn() ? reply.Data : request.Data;
    e.Outcome = reply.Outcome;
    fState->Options.Log(e);
}

TSimReply TSimUsbPresence::Standard(const TSimControlRequest& r) {
    constexpr uint8_t kGetStatus = 0, kClearFeature = 1, kSetFeature = 3, kGetDescriptor = 6, kGetConfiguration = 8,
                      kSetConfiguration = 9, kGetInterface = 10, kSetInterface = 11;
    TSimReply reply;
    const auto answer = [&](TBytes data) {
        if (data.size() > r.Length) data.resize(r.Length);
        reply.Outcome = TSimOutcome::Answered;
        reply.Transferred = static_cast<uint32_t>(data.size());
        reply.Data = std::move(data);
        return reply;
    };
    const uint8_t recipient = r.RequestType & 0x1F;
    if (r.IsIn()) {
        if (r.Request == kGetDescriptor && recipient == 0) {
            auto d = UsbDescriptor(fConfig, static_cast<uint8_t>(r.Value >> 8), static_cast<uint8_t>(r.Value));
            return d ? answer(*d) : reply;
        }
        if (r.Request == kGetStatus) return answer(TBytes{0, 0});
        if (r.Request == kGetConfiguration && recipient == 0) return answer(TBytes{1});
        if (r.Request == kGetInterface && recipient == 1 && r.Index == 0) return answer(TBytes{0});
        return reply;
    }
    const bool ok = (r.Request == kSetConfiguration && recipient == 0 && r.Value <= 1) ||
                    (r.Request == kSetInterface && recipient == 1 && r.Index == 0 && r.Value == 0) ||
                    r.Request == kClearFeature || r.Request == kSetFeature;
    if (ok) reply.Outcome = TSimOutcome::Answered;
    return reply;
}

TSimReply TSimUsbPresence::Control(const TSimControlRequest& r) {
    const uint8_t type = r.RequestType & 0x60;
    if (type == 0x40 && r.RequestType == 0xC0 && r.Request == kMsOsVendorCode && r.Index == kMsOsDescriptorIndex &&
        fConfig.MsOsDescriptors) {
        TBytes set = MsOsDescriptorSet(fConfig);
        if (set.size() > r.Length) set.resize(r.Length);
        TSimReply reply{TSimOutcome::Answered, set, static_cast<uint32_t>(set.size())};
        LogControl(r, reply);
        return reply;
    }
    if (type == 0x40) return fSensor->Control(r);  // vendor requests: the firmware (logged there)
    TSimReply reply = type == 0 ? Standard(r) : TSimReply{};
    LogControl(r, reply);
    return reply;
}

void TSimUsbPresence::Kick() {
    fKicked = true;
    fWake.notify_all();
}

bool TSimUsbPresence::WaitUntil(TClock::time_point deadline) {
    std::unique_lock lock(fMutex);
    fWake.wait_until(lock, deadline, [this] { return fStop || fKicked || fGone; });
    fKicked = false;
    return !fStop && !fGone;
}

void TSimUsbPresence::Pace() {
    auto deadline = TClock::now();
    while (true) {
        const auto now = TClock::now();
        {
            std::lock_guard lock(fMutex);
            if (fStop || fGone) return;
        }
        if (fSensor->DisconnectPending()) {
            // Let the host take what was sent, then drop off the bus for good.
            const auto until = now + kDrainWait;
            while (TClock::now() < until) {
                {
                    std::lock_guard lock(fMutex);
                    if (fPayloads.empty()) break;
                }
                if (!WaitUntil(std::min(until, TClock::now() + std::chrono::milliseconds(5)))) break;
            }
            if (fOnDisconnect) fOnDisconnect();
            return;
        }
        if (!fSensor->Streaming()) {
            deadline = now;
            if (!WaitUntil(now + kIdleWait)) return;
            continue;
        }
        if (fState->Options.MaxRate) {
            {
                std::lock_guard lock(fMutex);
                if (fPayloads.size() > kMaxRateLowWater) {
                    fKicked = false;
                } else {
                    TSimStreamChunk chunk = fSensor->NextStream();
                    for (TBytes& p : chunk.Payloads) fPayloads.push_back(std::move(p));
                    Deliver();
                    continue;
                }
            }
            if (!WaitUntil(now + kIdleWait)) return;
            continue;
        }
        if (now < deadline) {
            if (!WaitUntil(deadline)) return;
            continue;
        }
        TSimStreamChunk chunk = fSensor->NextStream();
        {
            std::lock_guard lock(fMutex);
            if (fPayloads.size() < kRealTimeBacklog || chunk.Disconnect)
                for (TBytes& p : chunk.Payloads) fPayloads.push_back(std::move(p));
            Deliver();
        }
        deadline += std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(chunk.Duration));
        if (deadline < now - std::chrono::seconds(1)) deadline = now;  // fell far behind: do not race to catch up
    }
}

/// A named sensor on its port across power cycles (replugs).
class TSimUsbSlot {
public:
    TSimUsbSlot(std::shared_ptr<TSimUsbBedState> state, const TSimSensorConfig& config, unsigned port)
        : fState(std::move(state)), fConfig(config), fPort(port) {
        // Emulated USB sensors carry whole payloads per bulk transfer.
        fConfig.Binding = TSimBinding::WinUsb;
    }
    ~TSimUsbSlot() { Stop(); }

    bool Start(std::string& error) {
        if (!Present(error)) return false;
        if (fConfig.Faults.ReplugEveryMs) fReplugThread = std::thread([this] { Replugging(); });
        return true;
    }

    void Stop() {
        {
            std::lock_guard lock(fMutex);
            fStop = true;
        }
        fWake.notify_all();
        if (fReplugThread.joinable()) fReplugThread.join();
        Absent();
    }

    unsigned Port() const { return fPort; }

    TSimUsbHostedSensor Describe() {
        std::lock_guard lock(fMutex);
        TSimUsbHostedSensor s;
        s.Config = fConfig;
        s.Path = "usb:1-" + std::to_string(fPort);
        if (fPresence && !fPresence->Gone()) {
            s.Present = true;
            s.Node = fPresence->Node();
            s.SysPath = fPresence->SysPath();
        }
        return s;
    }

    std::shared_ptr<TSimSensor> Sensor() {
        std::lock_guard lock(fMutex);
        return fPresence ? fPresence->Sensor() : nullptr;
    }

private:
    bool Present(std::string& error) {
        auto presence = std::make_shared<TSimUsbPresence>(
            fState, fConfig, fPort, fState->Options.Seed ^ NameHash(fConfig.Name) ^ fPowerCycles);
        if (!presence->Start(error)) {
            presence->Remove();
            return false;
        }
        std::weak_ptr<TSimUsbPresence> weak = presence;
        presence->StartPacing([weak] {
            if (auto p = weak.lock()) p->Remove();
        });
        std::lock_guard lock(fMutex);
        fPresence = std::move(presence);
        ++fPowerCycles;
        return true;
    }

    void Absent() {
        std::shared_ptr<TSimUsbPresence> presence;
        {
            std::lock_guard lock(fMutex);
            presence = std::move(fPresence);
        }
        if (!presence) return;
        presence->StopPacing();
        presence->Remove();
    }

    void Replugging() {
        const auto every = std::chrono::milliseconds(fConfig.Faults.ReplugEveryMs);
        const auto gap = std::chrono::milliseconds(fConfig.Faults.ReplugGapMs);
        while (true) {
            std::unique_lock lock(fMutex);
            if (fWake.wait_for(lock, every, [this] { return fStop; })) return;
            lock.unlock();
            Absent();
            lock.lock();
            if (fWake.wait_for(lock, gap, [this] { return fStop; })) return;
            lock.unlock();
            std::string error;
            if (!Present(error)) return;
        }
    }

    std::shared_ptr<TSimUsbBedState> fState;
    TSimSensorConfig fConfig;
    const unsigned fPort;
    std::mutex fMutex;
    std::condition_variable fWake;
    std::shared_ptr<TSimUsbPresence> fPresence;
    uint64_t fPowerCycles = 0;
    bool fStop = false;
    std::thread fReplugThread;
};

TSimUsbBed::TSimUsbBed(TSimUsbBedOptions options) : fState(std::make_shared<TSimUsbBedState>()) {
    fState->Options = std::move(options);
    // The ioctl socket of a node lives under the root directory and its path must fit a socket
    // address: make the testbed under /tmp when TMPDIR is long.
    const char* tmp = std::getenv("TMPDIR");
    const std::string saved = tmp ? tmp : "";
    if (tmp && std::strlen(tmp) + 20 > kMaxRootLength) setenv("TMPDIR", "/tmp", 1);
    fState->Testbed = umockdev_testbed_new();
    if (tmp) setenv("TMPDIR", saved.c_str(), 1);
    if (!fState->Testbed) {
        fError = "cannot create the umockdev testbed";
        return;
    }
    if (RootDir().size() > kMaxRootLength) fError = "the testbed directory " + RootDir() + " is too long";
}

TSimUsbBed::~TSimUsbBed() {
    UnplugAll();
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
    if (currentPreload && std::strstr(currentPreload, "libumockdev-preload")) preload = currentPreload;
    else if (currentPreload && *currentPreload) preload += std::string(":") + currentPreload;
    return {{"UMOCKDEV_DIR", RootDir()}, {"LD_PRELOAD", preload}};
}

bool TSimUsbBed::Plug(const TSimSensorConfig& config, std::string& error) {
    if (!Ok()) {
        error = fError;
        return false;
    }
    std::lock_guard lock(fMutex);
    if (fSlots.count(config.Name)) {
        error = "a sensor named " + config.Name + " is already plugged";
        return false;
    }
    std::set<unsigned> taken;
    for (const auto& [name, slot] : fSlots) taken.insert(slot->Port());
    unsigned port = config.UsbPort;
    if (port && taken.count(port)) {
        error = "port " + std::to_string(port) + " is taken";
        return false;
    }
    for (unsigned p = 1; !port && p <= 15; ++p)
        if (!taken.count(p)) port = p;
    if (!port) {
        error = "every port of the emulated bus is taken";
        return false;
    }
    auto slot = std::make_unique<TSimUsbSlot>(fState, config, port);
    if (!slot->Start(error)) return false;
    fSlots.emplace(config.Name, std::move(slot));
    return true;
}

bool TSimUsbBed::Unplug(const std::string& name) {
    std::unique_ptr<TSimUsbSlot> slot;
    {
        std::lock_guard lock(fMutex);
        auto found = fSlots.find(name);
        if (found == fSlots.end()) return false;
        slot = std::move(found->second);
        fSlots.erase(found);
    }
    slot->Stop();
    return true;
}

bool TSimUsbBed::Replug(const std::string& name, std::string& error) {
    TSimSensorConfig config;
    {
        std::lock_guard lock(fMutex);
        auto found = fSlots.find(name);
        if (found == fSlots.end()) {
            error = "no sensor named " + name;
            return false;
        }
        config = found->second->Describe().Config;
        config.UsbPort = static_cast<uint8_t>(found->second->Port());
    }
    Unplug(name);
    return Plug(config, error);
}

void TSimUsbBed::UnplugAll() {
    std::map<std::string, std::unique_ptr<TSimUsbSlot>> slots;
    {
        std::lock_guard lock(fMutex);
        slots.swap(fSlots);
    }
    for (auto& [name, slot] : slots) slot->Stop();
}

std::vector<TSimUsbHostedSensor> TSimUsbBed::List() const {
    std::lock_guard lock(fMutex);
    std::vector<TSimUsbHostedSensor> list;
    for (const auto& [name, slot] : fSlots) list.push_back(slot->Describe());
    return list;
}

std::shared_ptr<TSimSensor> TSimUsbBed::Sensor(const std::string& name) const {
    std::lock_guard lock(fMutex);
    auto found = fSlots.find(name);
    return found == fSlots.end() ? nullptr : found->second->Sensor();
}

std::string TSimUsbBed::DevicePath(const std::string& name) const {
    std::lock_guard lock(fMutex);
    auto found = fSlots.find(name);
    return found == fSlots.end() ? std::string() : found->second->Describe().Path;
}

std::string TSimUsbBed::DeviceNode(const std::string& name) const {
    std::lock_guard lock(fMutex);
    auto found = fSlots.find(name);
    return found == fSlots.end() ? std::string() : found->second->Describe().Node;
}

}  // namespace qv::sim
