// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Inside the emulated USB bed (SimUsbBed.h): one power cycle of a sensor on its port, as umockdev's
/// ioctl handler of its usbfs node. SimUsbBed.cpp makes it present and removes it; SimUsbBedUrbs.cpp
/// answers the node's ioctls (URBs, control transfers, claims).
///
/// Thread contract: the ioctls are answered on umockdev's worker thread; the pacing loop pushes the
/// stream (Push, Queued); Remove from the loop or the thread that unplugs. Everything the node's
/// clients share is guarded by the presence's mutex; the sensor model has its own lock and is asked
/// without the presence's held. The activity callback may be called with it held (it only wakes the
/// pacing loop, which never waits for this lock while it holds its own).

#include "sim/SimTransport.h"
#include "sim/SimUsbBed.h"

#include "qvsensor/core/ThreadAnnotations.h"

#include <umockdev.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace qv::sim {

/// What the whole bed shares: the testbed (its calls are serialised) and the options.
struct TSimUsbBedState {
    UMockdevTestbed* Testbed = nullptr;
    TMutex TestbedMutex;
    unsigned NextDevnum QV_GUARDED_BY(TestbedMutex) = 2;  ///< 1 is the root hub's
    /// Called each time a bulk IN URB has received a payload (for latency benchmarks).
    std::function<void()> PayloadCompleted;
};

namespace usbfs {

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

inline void Complete(UMockdevIoctlClient* client, long result, int error = 0) {
    umockdev_ioctl_client_complete(client, result, error);
}

}  // namespace usbfs

/// One power cycle of an emulated sensor on its port: the sysfs device, the node, the ioctl handler
/// and the sensor model. Lives on (as the handler's user data) after it is removed, answering ENODEV,
/// until umockdev lets the handler go.
class TSimUsbPresence : public TSimPresence, public std::enable_shared_from_this<TSimUsbPresence> {
public:
    TSimUsbPresence(std::shared_ptr<TSimUsbBedState> state, const TSimSensorConfig& config, unsigned port,
                    std::shared_ptr<TSimSensor> sensor, TSimActivity activity)
        : fState(std::move(state)), fConfig(config), fPort(port), fSensor(std::move(sensor)),
          fActivity(std::move(activity)) {}
    ~TSimUsbPresence() override { CloseFds(); }

    /// Makes the device present in the testbed. False with why (then Remove it).
    bool Start(std::string& error);

    TSimQueueLimits Limits() const override;
    size_t Queued() override QV_EXCLUDES(fMutex);
    void Push(TSimStreamChunk& chunk) override QV_EXCLUDES(fMutex);
    /// Unplugs: hangs the node up, fails what is pending, removes the device. Idempotent.
    void Remove() override QV_EXCLUDES(fMutex);
    bool Present() override QV_EXCLUDES(fMutex);
    void Describe(TSimHostedSensor& entry) override;

private:
    static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        return (*static_cast<std::shared_ptr<TSimUsbPresence>*>(self))->Ioctl(client);
    }
    static void OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        (*static_cast<std::shared_ptr<TSimUsbPresence>*>(self))->Vanished(client);
    }
    static void Release(gpointer self, GClosure*) { delete static_cast<std::shared_ptr<TSimUsbPresence>*>(self); }

    gboolean Ioctl(UMockdevIoctlClient* client) QV_EXCLUDES(fMutex);
    void Vanished(UMockdevIoctlClient* client) QV_EXCLUDES(fMutex);
    /// Ioctl's work for every request but a synchronous control transfer, which is answered unlocked.
    void Dispatch(UMockdevIoctlClient* client, unsigned long request, usbfs::TClient& c) QV_REQUIRES(fMutex);
    void SubmitUrb(UMockdevIoctlClient* client, usbfs::TClient& c) QV_REQUIRES(fMutex);
    void SubmitControlUrb(const std::shared_ptr<usbfs::TUrb>& urb, UMockdevIoctlClient* client, usbfs::TClient& c)
        QV_REQUIRES(fMutex);
    void ReapUrb(UMockdevIoctlClient* client, usbfs::TClient& c, bool wait) QV_REQUIRES(fMutex);
    void DiscardUrb(UMockdevIoctlClient* client, usbfs::TClient& c) QV_REQUIRES(fMutex);
    void SyncControl(UMockdevIoctlClient* client) QV_EXCLUDES(fMutex);
    void Claim(UMockdevIoctlClient* client, usbfs::TClient& c, unsigned interface, bool claim) QV_REQUIRES(fMutex);

    /// Answers a control transfer: standard requests and the OS descriptor set here, vendor requests
    /// by the sensor. The sensor's request log sees each one.
    TSimReply Control(const TSimControlRequest& request);
    TSimReply Standard(const TSimControlRequest& request);

    /// A URB is finished; it waits to be reaped (or goes to a waiting reaper).
    void Finish(const std::shared_ptr<usbfs::TUrb>& urb, int status, int actual) QV_REQUIRES(fMutex);
    /// Hands queued payloads to pending bulk IN URBs.
    void Deliver() QV_REQUIRES(fMutex);
    /// The node is ready for writing exactly while a finished URB waits.
    void UpdateGate() QV_REQUIRES(fMutex);
    void CloseFds();

    const std::shared_ptr<TSimUsbBedState> fState;
    const TSimSensorConfig fConfig;
    const unsigned fPort;
    const std::shared_ptr<TSimSensor> fSensor;
    const TSimActivity fActivity;
    // Set by Start before the node is attached, then only read.
    unsigned fDevnum = 0;
    std::string fNode;
    std::string fSysPath;
    UMockdevIoctlBase* fHandler = nullptr;
    int fSlave = -1;
    bool fAttached = false;
    bool fAdded = false;

    TMutex fMutex;
    int fMaster QV_GUARDED_BY(fMutex) = -1;
    std::map<UMockdevIoctlClient*, usbfs::TClient> fClients QV_GUARDED_BY(fMutex);
    std::deque<std::shared_ptr<usbfs::TUrb>> fBulkIn QV_GUARDED_BY(fMutex);  ///< pending bulk IN URBs, oldest first
    std::deque<TBytes> fPayloads QV_GUARDED_BY(fMutex);                      ///< stream payloads not yet taken
    bool fGone QV_GUARDED_BY(fMutex) = false;
    bool fReady QV_GUARDED_BY(fMutex) = false;
};

}  // namespace qv::sim
