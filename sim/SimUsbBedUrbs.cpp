// SPDX-License-Identifier: Apache-2.0
// The usbfs ioctls of an emulated sensor's node: URBs submitted, finished, reaped and discarded,
// synchronous control transfers, claims, and the small requests libusb makes while it opens a device.
#include "sim/SimUsbBedPresence.h"

#include <sys/ioctl.h>

#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <termios.h>

namespace qv::sim {

using namespace usbfs;

namespace {

/// usbfs capabilities answered: zero packets, bulk continuation, no packet size limit.
constexpr uint32_t kCapabilities = 0x01 | 0x02 | 0x04;
// Passed as the speed value itself, since USBDEVFS_GET_SPEED returns its answer as the ioctl's
// result and not through the argument.
constexpr int kSpeedFull = 2;  ///< USB_SPEED_FULL as USBDEVFS_GET_SPEED answers it

// Both the incoming request and every USBDEVFS_* constant go through this cast, so only the low 32
// bits are compared and any difference in the upper bits of the request value cannot break a
// match.
unsigned long Request(unsigned long r) { return static_cast<unsigned int>(r); }

/// The pointer-sized argument of an ioctl, resolved to `len` bytes of the caller's memory.
TDataRef Resolve(UMockdevIoctlClient* client, size_t len) {
    // On failure the GError is freed and the returned TDataRef holds a null Data; callers check
    // Data and answer EFAULT.
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* error = nullptr;
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, len, &error);
    if (error) g_error_free(error);
    return TDataRef(data);
}

// Copies the argument's own bytes (at most sizeof(unsigned long)), which is the caller's pointer
// value and not what it points to; SubmitUrb and DiscardUrb use it as the URB's identity.
unsigned long RawArgument(UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    unsigned long value = 0;
    std::memcpy(&value, arg->data, std::min<size_t>(sizeof value, static_cast<size_t>(arg->data_len)));
    return value;
}

// Copies through memcpy, so an offset taken with offsetof into a kernel struct can be read from
// the caller's byte buffer whatever its alignment.
template <class T>
T Field(const UMockdevIoctlData* d, size_t offset) {
    T v{};
    std::memcpy(&v, d->data + offset, sizeof v);
    return v;
}

// The write counterpart of Field: results go straight into the caller's resolved memory, for
// example status and actual_length of its usbdevfs_urb.
template <class T>
void SetField(UMockdevIoctlData* d, size_t offset, T v) {
    std::memcpy(d->data + offset, &v, sizeof v);
}

}  // namespace

// Flow on the pty node is turned on while some client has a completed URB waiting in Done, and
// turned off when none has. tcflow is called only when that state changes, and never after the
// device is gone or before a slave pty exists.
void TSimUsbPresence::UpdateGate() {
    bool ready = false;
    for (const auto& [client, c] : fClients) ready = ready || !c.Done.empty();
    if (ready == fReady || fGone || fSlave < 0) return;
    fReady = ready;
    tcflow(fSlave, ready ? TCOON : TCOOFF);
}

// A URB whose owner has already vanished is dropped silently. Otherwise it leaves Pending, and its
// status and byte count are written into the owner's usbdevfs_urb.
void TSimUsbPresence::Finish(const std::shared_ptr<TUrb>& urb, int status, int actual) {
    auto found = fClients.find(urb->Owner);
    if (found == fClients.end()) return;
    TClient& c = found->second;
    c.Pending.erase(urb->Address);
    SetField<int>(urb->Urb.Data, offsetof(usbdevfs_urb, status), status);
    SetField<int>(urb->Urb.Data, offsetof(usbdevfs_urb, actual_length), actual);
    // A client blocked in USBDEVFS_REAPURB gets the URB at once, with its address written into the
    // slot it passed. The URB then skips Done, so the gate does not change. std::exchange clears
    // Reaper before Complete, so that reap is answered only once.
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

// Pairs queued payloads with queued bulk-in URBs, oldest first, until one queue runs empty. Each
// payload is consumed even when it does not fit. For example, a 100-byte payload meeting a 64-byte
// URB copies 64 bytes and finishes with -EOVERFLOW and an actual length of 64.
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
        // Lets the sensor's state know the payload was handed over, after the URB has been
        // finished.
        if (fState->PayloadCompleted) fState->PayloadCompleted();
    }
}

gboolean TSimUsbPresence::Ioctl(UMockdevIoctlClient* client) {
    // Control transfers are split off here because the model's answer must be computed without
    // fMutex held.
    const unsigned long request = Request(umockdev_ioctl_client_get_request(client));
    {
        TMutexLock lock(fMutex);
        if (fGone) {
            // The lock is released before answering so Complete runs outside the device lock.
            lock.Unlock();
            Complete(client, -1, ENODEV);
            return TRUE;
        }
        // operator[] creates the client's record on its first ioctl, so every later request from
        // that file finds one.
        TClient& c = fClients[client];
        if (request != Request(USBDEVFS_CONTROL)) {
            // Dispatch and everything it calls run with fMutex held by this scope's lock.
            Dispatch(client, request, c);
            return TRUE;
        }
    }
    // The answer comes from the model outside the device lock: the sensor has its own.
    SyncControl(client);
    return TRUE;
}

// Runs under fMutex. Every branch answers the client through Complete, except a blocking reap on
// an empty queue, which stays unanswered until Finish.
void TSimUsbPresence::Dispatch(UMockdevIoctlClient* client, unsigned long request, TClient& c) {
    if (request == Request(USBDEVFS_SUBMITURB)) {
        SubmitUrb(client, c);
    } else if (request == Request(USBDEVFS_REAPURBNDELAY) || request == Request(USBDEVFS_REAPURB)) {
        ReapUrb(client, c, request == Request(USBDEVFS_REAPURB));
    } else if (request == Request(USBDEVFS_DISCARDURB)) {
        DiscardUrb(client, c);
    } else if (request == Request(USBDEVFS_CLAIMINTERFACE) || request == Request(USBDEVFS_RELEASEINTERFACE)) {
        TDataRef arg = Resolve(client, sizeof(unsigned int));
        if (!arg.Data) return Complete(client, -1, EFAULT);
        Claim(client, c, Field<unsigned int>(arg.Data, 0), request == Request(USBDEVFS_CLAIMINTERFACE));
    } else if (request == Request(USBDEVFS_DISCONNECT_CLAIM)) {
        TDataRef arg = Resolve(client, sizeof(usbdevfs_disconnect_claim));
        if (!arg.Data) return Complete(client, -1, EFAULT);
        Claim(client, c, Field<unsigned int>(arg.Data, offsetof(usbdevfs_disconnect_claim, interface)), true);
    } else if (request == Request(USBDEVFS_GETDRIVER)) {
        // Also serves as the answer to the DISCONNECT sub-request below: no kernel driver is
        // bound, so there is nothing to detach.
        Complete(client, -1, ENODATA);  // no kernel driver is bound to the interface
    } else if (request == Request(USBDEVFS_IOCTL)) {
        TDataRef arg = Resolve(client, sizeof(usbdevfs_ioctl));
        if (!arg.Data) return Complete(client, -1, EFAULT);
        const int code = Field<int>(arg.Data, offsetof(usbdevfs_ioctl, ioctl_code));
        // Only DISCONNECT and CONNECT are understood inside USBDEVFS_IOCTL; any other wrapped code
        // answers ENOTTY.
        if (code == static_cast<int>(USBDEVFS_DISCONNECT)) Complete(client, -1, ENODATA);
        else if (code == static_cast<int>(USBDEVFS_CONNECT)) Complete(client, 0);
        else Complete(client, -1, ENOTTY);
    } else if (request == Request(USBDEVFS_GET_CAPABILITIES)) {
        TDataRef arg = Resolve(client, sizeof(uint32_t));
        if (!arg.Data) return Complete(client, -1, EFAULT);
        SetField<uint32_t>(arg.Data, 0, kCapabilities);
        Complete(client, 0);
    } else if (request == Request(USBDEVFS_GET_SPEED)) {
        Complete(client, kSpeedFull);
    } else if (request == Request(USBDEVFS_CONNECTINFO)) {
        TDataRef arg = Resolve(client, sizeof(usbdevfs_connectinfo));
        if (!arg.Data) return Complete(client, -1, EFAULT);
        SetField<unsigned int>(arg.Data, offsetof(usbdevfs_connectinfo, devnum), fDevnum);
        SetField<unsigned char>(arg.Data, offsetof(usbdevfs_connectinfo, slow), 0);
        Complete(client, 0);
    } else if (request == Request(USBDEVFS_SETCONFIGURATION)) {
        TDataRef arg = Resolve(client, sizeof(int));
        // An argument that cannot be read becomes -2, which falls outside the accepted values 1, 0
        // and -1, so the request is refused with EINVAL.
        const int value = arg.Data ? Field<int>(arg.Data, 0) : -2;
        Complete(client, value == 1 || value == -1 || value == 0 ? 0 : -1, EINVAL);
    } else if (request == Request(USBDEVFS_SETINTERFACE)) {
        TDataRef arg = Resolve(client, sizeof(usbdevfs_setinterface));
        // Offsets 0 and 4 are the interface and alternate setting; only interface 0 with alternate
        // setting 0 exists.
        const bool ok = arg.Data && Field<unsigned int>(arg.Data, 0) == 0 && Field<unsigned int>(arg.Data, 4) == 0;
        Complete(client, ok ? 0 : -1, EINVAL);
    } else if (request == Request(USBDEVFS_CLEAR_HALT) || request == Request(USBDEVFS_RESETEP)) {
        TDataRef arg = Resolve(client, sizeof(unsigned int));
        // An unreadable argument counts as endpoint 0 and is accepted. Otherwise only the two
        // control directions and the two IN pipes are known.
        const unsigned ep = arg.Data ? Field<unsigned int>(arg.Data, 0) : 0;
        const bool ok = ep == kBulkInPipe || ep == kInterruptInPipe || ep == 0 || ep == 0x80;
        Complete(client, ok ? 0 : -1, ENOENT);
    } else if (request == Request(USBDEVFS_RESET)) {
        Complete(client, 0);
    } else {
        Complete(client, -1, ENOTTY);
    }
}

// Interface 0 is the only one. A claim fails with EBUSY when another file already holds it. A
// release succeeds for the holder, and also for a non-holder when nobody else holds it.
void TSimUsbPresence::Claim(UMockdevIoctlClient* client, TClient& c, unsigned interface, bool claim) {
    if (interface != 0) return Complete(client, -1, ENOENT);
    if (claim) {
        for (const auto& [other, o] : fClients)
            if (other != client && o.Claimed) return Complete(client, -1, EBUSY);
        c.Claimed = true;
    } else {
        // Releasing an interface another file holds is refused as claiming it would be.
        for (const auto& [other, o] : fClients)
            if (!c.Claimed && other != client && o.Claimed) return Complete(client, -1, EBUSY);
        c.Claimed = false;
    }
    Complete(client, 0);
}

// Reads the caller's usbdevfs_urb, validates it, and records it as pending under the caller's own
// pointer value, which is how a later discard or reap refers to it.
void TSimUsbPresence::SubmitUrb(UMockdevIoctlClient* client, TClient& c) {
    auto urb = std::make_shared<TUrb>();
    urb->Owner = client;
    urb->Address = RawArgument(client);
    urb->Urb = Resolve(client, sizeof(usbdevfs_urb));
    if (!urb->Urb.Data) return Complete(client, -1, EFAULT);
    urb->Type = Field<uint8_t>(urb->Urb.Data, offsetof(usbdevfs_urb, type));
    urb->Endpoint = Field<uint8_t>(urb->Urb.Data, offsetof(usbdevfs_urb, endpoint));
    urb->Length = Field<int>(urb->Urb.Data, offsetof(usbdevfs_urb, buffer_length));
    // A zero-length URB is allowed and gets no buffer, so Buffer.Data stays null; Deliver and
    // SubmitControlUrb both rely on this.
    if (urb->Length < 0) return Complete(client, -1, EINVAL);
    if (urb->Length > 0) {
        GError* error = nullptr;
        urb->Buffer = TDataRef(umockdev_ioctl_data_resolve(urb->Urb.Data, offsetof(usbdevfs_urb, buffer),
                                                           static_cast<size_t>(urb->Length), &error));
        if (error) g_error_free(error);
        if (!urb->Buffer.Data) return Complete(client, -1, EFAULT);
    }
    // A second submit of a URB that is still pending is refused with EBUSY, because the address
    // would collide in Pending.
    if (c.Pending.count(urb->Address)) return Complete(client, -1, EBUSY);
    if (urb->Type == USBDEVFS_URB_TYPE_CONTROL) return SubmitControlUrb(urb, client, c);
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
    // Submission is answered first, so the submit ioctl has returned before Deliver can finish the
    // URB and hand it to a waiting reaper.
    Complete(client, 0);
    // The interrupt pipe stays idle: its URBs wait until they are discarded.
    if (urb->Endpoint == kBulkInPipe) {
        fBulkIn.push_back(urb);
        Deliver();
        fActivity();
    }
}

// Entered with fMutex held by Ioctl's scope lock. The buffer holds the 8-byte setup packet
// followed by the data stage.
void TSimUsbPresence::SubmitControlUrb(const std::shared_ptr<TUrb>& urb, UMockdevIoctlClient* client, TClient& c) {
    // A length of at least 8 also means SubmitUrb resolved a buffer, so reading the setup bytes is
    // covered.
    if (urb->Endpoint != 0 || urb->Length < 8) return Complete(client, -1, EINVAL);
    const uint8_t* setup = urb->Buffer.Data->data;
    TSimControlRequest r;
    r.RequestType = setup[0];
    r.Request = setup[1];
    r.Value = GetU16(setup + 2);
    r.Index = GetU16(setup + 4);
    r.Length = GetU16(setup + 6);
    // The data stage must fit after the setup. For example, a 72-byte buffer allows a wLength of
    // up to 64; a wLength of 65 is refused with EINVAL.
    if (r.Length > urb->Length - 8) return Complete(client, -1, EINVAL);
    if (!r.IsIn()) r.Data.assign(setup + 8, setup + 8 + r.Length);
    c.Pending[urb->Address] = urb;
    Complete(client, 0);
    // The answer comes from the model outside the device lock: the sensor has its own.
    fMutex.Unlock();
    const TSimReply reply = Control(r);
    fMutex.Lock();
    auto owner = fClients.find(client);
    // While unlocked, the device may have gone, the client may have closed, or the URB may have
    // been discarded; in any of those cases the reply is dropped.
    if (fGone || owner == fClients.end() || !owner->second.Pending.count(urb->Address)) return;
    switch (reply.Outcome) {
        case TSimOutcome::Stalled: break;  // never answered: the host times out and discards it
        case TSimOutcome::Refused: Finish(urb, -EPIPE, 0); break;
        default: {
            int actual = static_cast<int>(reply.Transferred);
            // IN data goes after the setup bytes and is capped at wLength. For example, an 18-byte
            // reply to a wLength of 64 gives an actual length of 18. OUT requests report the
            // model's Transferred count instead.
            if (r.IsIn()) {
                const size_t n = std::min<size_t>(reply.Data.size(), r.Length);
                std::memcpy(urb->Buffer.Data->data + 8, reply.Data.data(), n);
                actual = static_cast<int>(n);
            }
            Finish(urb, 0, actual);
        }
    }
    fActivity();
}

// The argument is the caller's pointer-sized slot that receives the address of a finished URB.
void TSimUsbPresence::ReapUrb(UMockdevIoctlClient* client, TClient& c, bool wait) {
    TDataRef arg = Resolve(client, sizeof(void*));
    if (!arg.Data) return Complete(client, -1, EFAULT);
    if (c.Done.empty()) {
        if (!wait) return Complete(client, -1, EAGAIN);
        // Only one blocking reaper per client can wait at a time. The waiting ioctl is parked with
        // its argument and is answered later by Finish.
        if (c.Reaper) return Complete(client, -1, EBUSY);
        c.Reaper = client;
        c.ReaperArg = std::move(arg);
        return;
    }
    std::shared_ptr<TUrb> urb = c.Done.front();
    c.Done.pop_front();
    // Taking a URB out of Done may leave no client with completed URBs, so the gate is
    // re-evaluated.
    UpdateGate();
    umockdev_ioctl_data_set_ptr(arg.Data, 0, urb->Urb.Data);
    Complete(client, 0);
}

// Looks up the URB by the same pointer value that SubmitUrb recorded; an unknown or already
// finished URB gets EINVAL.
void TSimUsbPresence::DiscardUrb(UMockdevIoctlClient* client, TClient& c) {
    const unsigned long address = RawArgument(client);
    auto found = c.Pending.find(address);
    if (found == c.Pending.end()) return Complete(client, -1, EINVAL);
    std::shared_ptr<TUrb> urb = found->second;
    // Taken out of the bulk queue so that Deliver can no longer fill it. An interrupt or control
    // URB is simply not found there.
    fBulkIn.erase(std::remove(fBulkIn.begin(), fBulkIn.end(), urb), fBulkIn.end());
    Complete(client, 0);
    // The discard ioctl is answered first; the URB then finishes with -ECONNRESET and becomes
    // reapable like any other.
    Finish(urb, -ECONNRESET, 0);
}

// Runs without fMutex. The struct's data field points to wLength bytes in the caller's memory,
// which supply OUT data or receive IN data.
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
    fActivity();
    switch (reply.Outcome) {
        // A synchronous request that gets no answer times out; the wait is not spent here.
        case TSimOutcome::Stalled: return Complete(client, -1, ETIMEDOUT);
        case TSimOutcome::Refused: return Complete(client, -1, EPIPE);
        default:
            // On success the ioctl result is the number of bytes moved. For an IN request that is
            // the reply capped at wLength: a 4-byte reply to a wLength of 2 copies and returns 2.
            if (!r.IsIn()) return Complete(client, static_cast<long>(reply.Transferred));
            const size_t n = std::min<size_t>(reply.Data.size(), r.Length);
            if (n) std::memcpy(data.Data->data, reply.Data.data(), n);
            Complete(client, static_cast<long>(n));
    }
}

// Called when a client's file goes away. Its pending bulk URBs leave the queue so that no payload
// is spent on them. Erasing its record drops its claim, its Done queue and any parked reaper,
// after which the gate is re-evaluated.
void TSimUsbPresence::Vanished(UMockdevIoctlClient* client) {
    TMutexLock lock(fMutex);
    auto found = fClients.find(client);
    if (found == fClients.end()) return;
    for (const auto& [address, urb] : found->second.Pending)
        fBulkIn.erase(std::remove(fBulkIn.begin(), fBulkIn.end(), urb), fBulkIn.end());
    fClients.erase(found);
    UpdateGate();
}

}  // namespace qv::sim
