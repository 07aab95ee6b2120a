// SPDX-License-Identifier: Apache-2.0
// The transport object of a USB sensor: control transfers, pipe reads, interface and pipe queries and
// pipe policies over libusb, and the release of the interface when the device closes.
#include <algorithm>
#include <cstring>

#include "qvsensor/core/DebugOutput.h"
#include "qvsensor/core/Errors.h"
#include "qvsensor/transport/LibUsbDevice.h"
#include "qvsensor/transport/LibUsbInternal.h"

namespace qv::libusb {
namespace {

constexpr uint32_t MAXIMUM_TRANSFER_SIZE_POLICY = 8;
constexpr uint32_t RESET_PIPE_ON_RESUME_POLICY = 9;
constexpr uint32_t MAXIMUM_TRANSFER_SIZE = 1 << 20;

size_t PolicySize(uint32_t policy) {
    return policy == PIPE_TRANSFER_TIMEOUT || policy == MAXIMUM_TRANSFER_SIZE_POLICY ? 4 : 1;
}

/// Interface 0's alternate setting alt, from the device's configuration descriptor; null when absent.
/// config is freed by the caller.
const libusb_interface_descriptor* FindSetting(TLibUsbDevice& device, uint8_t alt, libusb_config_descriptor*& config) {
    config = nullptr;
    if (libusb_get_active_config_descriptor(libusb_get_device(device.Handle), &config) != 0 || config == nullptr)
        return nullptr;
    for (uint8_t i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        if (alt < interface.num_altsetting && interface.altsetting[alt].bInterfaceNumber == SENSOR_INTERFACE)
            return &interface.altsetting[alt];
    }
    return nullptr;
}

/// The transfer type of IN pipe, or -1 when interface 0 has no such endpoint.
int PipeType(TLibUsbDevice& device, uint8_t pipe) {
    libusb_config_descriptor* config = nullptr;
    int type = -1;
    if (const auto* setting = FindSetting(device, 0, config)) {
        for (uint8_t e = 0; e < setting->bNumEndpoints; ++e)
            if (setting->endpoint[e].bEndpointAddress == pipe) type = setting->endpoint[e].bmAttributes & 3;
    }
    if (config) libusb_free_config_descriptor(config);
    return type;
}

bool KnownPipe(TLibUsbDevice& device, uint8_t pipe) { return pipe == CONTROL_PIPE || PipeType(device, pipe) >= 0; }

/// One control transfer in flight. Shared by the caller and the transfer (the completion may still be
/// running when a caller that gave up has gone); the data stage lives here, never in the caller's buffer.
struct TControlCall {
    std::vector<uint8_t> Block;  ///< setup packet, then the data stage
    TDeviceEvent Done;
    // Guarded by the provider's lock.
    libusb_transfer* Transfer = nullptr;  ///< null once completed
    libusb_transfer_status Status = LIBUSB_TRANSFER_ERROR;
    int Actual = 0;
};

void LIBUSB_CALL OnControlDone(libusb_transfer* transfer) {
    auto* holder = static_cast<std::shared_ptr<TControlCall>*>(transfer->user_data);
    const std::shared_ptr<TControlCall> call = std::move(*holder);
    delete holder;
    {
        TMutexLock lock(TLibUsb::Instance().Mutex());
        call->Status = transfer->status;
        call->Actual = transfer->actual_length;
        call->Transfer = nullptr;
    }
    libusb_free_transfer(transfer);
    call->Done.Set();
}

/// A USB sensor's transport: its device, claimed at open and released, with its kernel driver
/// re-attached, when the object goes.
class TLibUsbTransport final : public TDeviceTransport {
public:
    TLibUsbTransport(TDeviceHandle handle, std::unique_ptr<TLibUsbDevice> device)
        : TDeviceTransport(TTransportKind::LibUsb, handle, device->Path), fDevice(std::move(device)) {}
    ~TLibUsbTransport() override;

    bool ReadPipe(uint8_t pipe, uint8_t* buffer, uint32_t size, TOverlapped& o) override;
    bool GetOverlappedResult(TOverlapped& o, uint32_t& transferred, bool wait) override {
        // A read outlives a freed interface only until it is waited for: no interface lookup here.
        return TLibUsb::Instance().Result(o, transferred, wait);
    }
    bool AbortPipe(uint8_t pipe) override {
        TLibUsb::Instance().CancelAndDrain(*fDevice, false, pipe);
        return true;
    }
    bool CancelIo() override {
        TLibUsb::Instance().CancelAndDrain(*fDevice, true, 0);
        return true;
    }
    uint32_t ConnectionError() override { return Gone() ? ERROR_DEVICE_REMOVED : 0; }
    bool ControlTransfer(const TSetupPacket& setup, uint8_t* buffer, uint32_t length, uint32_t* transferred) override;
    bool QueryInterfaceSettings(uint8_t alternateSetting, USB_INTERFACE_DESCRIPTOR* descriptor) override;
    bool QueryPipe(uint8_t alternateSetting, uint8_t pipeIndex, WINUSB_PIPE_INFORMATION* info) override;
    bool GetPipePolicy(uint8_t pipe, uint32_t policyType, uint32_t* valueLength, void* value) override;
    bool SetPipePolicy(uint8_t pipe, uint32_t policyType, uint32_t valueLength, const void* value) override;
    bool ResetPipe(uint8_t pipe) override;

private:
    bool Gone() {
        TMutexLock lock(TLibUsb::Instance().Mutex());
        return fDevice->Gone;
    }
    void MarkGone(int libusbError) {
        if (libusbError != LIBUSB_ERROR_NO_DEVICE) return;
        TMutexLock lock(TLibUsb::Instance().Mutex());
        fDevice->Gone = true;
    }

    const std::unique_ptr<TLibUsbDevice> fDevice;
};

// Ends the reads, gives interface 0 back and re-attaches its kernel driver (safe on a gone device), then
// closes the handle.
TLibUsbTransport::~TLibUsbTransport() {
    TLibUsb& lib = TLibUsb::Instance();
    lib.CancelAndDrain(*fDevice, true, 0);
    bool claimed = false;
    bool reattach = false;
    {
        TMutexLock lock(lib.Mutex());
        claimed = fDevice->Claimed;
        reattach = fDevice->Reattach;
        fDevice->Claimed = false;
    }
    if (claimed) {
        libusb_release_interface(fDevice->Handle, SENSOR_INTERFACE);
        if (reattach) libusb_attach_kernel_driver(fDevice->Handle, SENSOR_INTERFACE);
    }
    libusb_close(fDevice->Handle);
    lib.Release();
}

// Asynchronous underneath, so that a program that is ending (AbortDeviceWaits) does not wait out a
// device that does not answer: the transfer is cancelled and the call ends with ERROR_OPERATION_ABORTED.
// The event thread completes it; the caller's buffer is written only here, after completion.
bool TLibUsbTransport::ControlTransfer(const TSetupPacket& setup, uint8_t* buffer, uint32_t length,
                                       uint32_t* transferred) {
    if (transferred) *transferred = 0;
    if (length < setup.wLength || (setup.wLength > 0 && !buffer)) return Fail(ERROR_INVALID_PARAMETER);
    TDeviceEvent& abort = DeviceWaitsAbortEvent();
    if (abort.Signalled()) return Fail(ERROR_OPERATION_ABORTED);
    const bool in = (setup.bmRequestType & LIBUSB_ENDPOINT_IN) != 0;
    auto call = std::make_shared<TControlCall>();
    if (!call->Done.Valid()) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    call->Block.resize(LIBUSB_CONTROL_SETUP_SIZE + setup.wLength);
    libusb_fill_control_setup(call->Block.data(), setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex,
                              setup.wLength);
    if (!in && setup.wLength > 0) std::memcpy(call->Block.data() + LIBUSB_CONTROL_SETUP_SIZE, buffer, setup.wLength);
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    if (transfer == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    TLibUsb& lib = TLibUsb::Instance();
    {
        TMutexLock lock(lib.Mutex());
        if (fDevice->Gone) {
            libusb_free_transfer(transfer);
            return Fail(ERROR_DEVICE_REMOVED);
        }
        const uint32_t timeoutMs = fDevice->ControlTimeoutMs;
        libusb_fill_control_transfer(transfer, fDevice->Handle, call->Block.data(), OnControlDone,
                                     new std::shared_ptr<TControlCall>(call),
                                     timeoutMs == INFINITE_TIMEOUT ? 0 : timeoutMs);
        call->Transfer = transfer;
        if (const int r = libusb_submit_transfer(transfer); r != 0) {
            delete static_cast<std::shared_ptr<TControlCall>*>(transfer->user_data);
            libusb_free_transfer(transfer);
            if (r == LIBUSB_ERROR_NO_DEVICE) fDevice->Gone = true;
            return Fail(ErrorOfLibUsb(r));
        }
    }
    TDeviceEvent* events[] = {&call->Done, &abort};
    if (WaitForEvents(events, INFINITE_TIMEOUT) != 0) {
        {
            TMutexLock lock(lib.Mutex());
            if (call->Transfer) libusb_cancel_transfer(call->Transfer);
        }
        // A cancel ends the transfer at once (the device is not asked); the handle must not close under it.
        TDeviceEvent* done[] = {&call->Done};
        if (WaitForEvents(done, static_cast<uint32_t>(DRAIN_REPORT_AFTER.count() * 1000)) != 0) {
            OutputDebugString("usb: " + Path() + ": a cancelled control request is slow to end; still waiting");
            WaitForEvents(done, INFINITE_TIMEOUT);
        }
    }
    libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
    int actual = 0;
    {
        TMutexLock lock(lib.Mutex());
        status = call->Status;
        actual = std::clamp(call->Actual, 0, static_cast<int>(setup.wLength));
        if (status == LIBUSB_TRANSFER_NO_DEVICE) fDevice->Gone = true;
    }
    if (status == LIBUSB_TRANSFER_CANCELLED) return Fail(ERROR_OPERATION_ABORTED);
    if (status != LIBUSB_TRANSFER_COMPLETED) return Fail(ErrorOfTransfer(status));
    if (in && actual > 0) std::memcpy(buffer, call->Block.data() + LIBUSB_CONTROL_SETUP_SIZE, actual);
    if (transferred) *transferred = static_cast<uint32_t>(actual);
    return true;
}

bool TLibUsbTransport::ReadPipe(uint8_t pipe, uint8_t* buffer, uint32_t size, TOverlapped& o) {
    // A device that is gone has no descriptors to look the pipe up in: say removed, not a bad pipe.
    if (Gone()) return Fail(ERROR_DEVICE_REMOVED);
    const int type = PipeType(*fDevice, pipe);
    if (type < 0 && !UsbDevicePresent(Path())) {
        MarkGone(LIBUSB_ERROR_NO_DEVICE);
        return Fail(ERROR_DEVICE_REMOVED);
    }
    if (buffer == nullptr || size == 0 || size > MAXIMUM_TRANSFER_SIZE || !(pipe & 0x80) ||
        (type != LIBUSB_TRANSFER_TYPE_BULK && type != LIBUSB_TRANSFER_TYPE_INTERRUPT))
        return Fail(ERROR_INVALID_PARAMETER);
    if (o.Pending()) return Fail(ERROR_INVALID_PARAMETER);
    uint32_t timeoutMs = 0;
    {
        TMutexLock lock(TLibUsb::Instance().Mutex());
        auto it = fDevice->Policies.find({pipe, PIPE_TRANSFER_TIMEOUT});
        if (it != fDevice->Policies.end()) std::memcpy(&timeoutMs, it->second.data(), 4);
    }
    return TLibUsb::Instance().Submit(*fDevice, pipe, static_cast<uint8_t>(type), buffer, size, timeoutMs, o);
}

bool TLibUsbTransport::QueryInterfaceSettings(uint8_t alternateSetting, USB_INTERFACE_DESCRIPTOR* descriptor) {
    if (descriptor == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    libusb_config_descriptor* config = nullptr;
    const auto* s = FindSetting(*fDevice, alternateSetting, config);
    if (s) {
        *descriptor = {s->bLength,          s->bDescriptorType, s->bInterfaceNumber,
                       s->bAlternateSetting, s->bNumEndpoints,   s->bInterfaceClass,
                       s->bInterfaceSubClass, s->bInterfaceProtocol, s->iInterface};
    }
    if (config) libusb_free_config_descriptor(config);
    return s ? true : Fail(ERROR_NO_MORE_ITEMS);
}

bool TLibUsbTransport::QueryPipe(uint8_t alternateSetting, uint8_t pipeIndex, WINUSB_PIPE_INFORMATION* info) {
    if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    libusb_config_descriptor* config = nullptr;
    const auto* s = FindSetting(*fDevice, alternateSetting, config);
    const bool found = s && pipeIndex < s->bNumEndpoints;
    if (found) {
        const libusb_endpoint_descriptor& e = s->endpoint[pipeIndex];
        *info = {static_cast<USBD_PIPE_TYPE>(e.bmAttributes & 3), e.bEndpointAddress, e.wMaxPacketSize, e.bInterval};
    }
    if (config) libusb_free_config_descriptor(config);
    return found ? true : Fail(ERROR_NO_MORE_ITEMS);
}

bool TLibUsbTransport::GetPipePolicy(uint8_t pipe, uint32_t policyType, uint32_t* valueLength, void* value) {
    if (valueLength == nullptr || !KnownPipe(*fDevice, pipe) || policyType < SHORT_PACKET_TERMINATE ||
        policyType > RESET_PIPE_ON_RESUME_POLICY)
        return Fail(ERROR_INVALID_PARAMETER);
    std::vector<uint8_t> bytes(PolicySize(policyType), 0);
    {
        TMutexLock lock(TLibUsb::Instance().Mutex());
        auto it = fDevice->Policies.find({pipe, policyType});
        if (it != fDevice->Policies.end()) {
            bytes = it->second;
        } else if (policyType == MAXIMUM_TRANSFER_SIZE_POLICY) {
            std::memcpy(bytes.data(), &MAXIMUM_TRANSFER_SIZE, 4);
        } else if (policyType == PIPE_TRANSFER_TIMEOUT && pipe == CONTROL_PIPE) {
            const uint32_t ms = fDevice->ControlTimeoutMs == INFINITE_TIMEOUT ? 0 : fDevice->ControlTimeoutMs;
            std::memcpy(bytes.data(), &ms, 4);
        } else if (policyType == ALLOW_PARTIAL_READS) {
            bytes[0] = 1;
        }
    }
    if (*valueLength < bytes.size()) return Fail(ERROR_INSUFFICIENT_BUFFER);
    if (value == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::memcpy(value, bytes.data(), bytes.size());
    *valueLength = static_cast<uint32_t>(bytes.size());
    return true;
}

bool TLibUsbTransport::SetPipePolicy(uint8_t pipe, uint32_t policyType, uint32_t valueLength, const void* value) {
    if (value == nullptr || !KnownPipe(*fDevice, pipe) || policyType < SHORT_PACKET_TERMINATE ||
        policyType > RESET_PIPE_ON_RESUME_POLICY || policyType == MAXIMUM_TRANSFER_SIZE_POLICY ||
        valueLength != PolicySize(policyType))
        return Fail(ERROR_INVALID_PARAMETER);
    const auto* bytes = static_cast<const uint8_t*>(value);
    TMutexLock lock(TLibUsb::Instance().Mutex());
    fDevice->Policies[{pipe, policyType}].assign(bytes, bytes + valueLength);
    if (pipe == CONTROL_PIPE && policyType == PIPE_TRANSFER_TIMEOUT) {
        uint32_t ms = 0;
        std::memcpy(&ms, value, 4);
        fDevice->ControlTimeoutMs = ms == 0 ? INFINITE_TIMEOUT : ms;  // 0: no time-out, as the generic driver has it
    }
    return true;
}

bool TLibUsbTransport::ResetPipe(uint8_t pipe) {
    if (!KnownPipe(*fDevice, pipe)) return Fail(ERROR_INVALID_PARAMETER);
    if (Gone()) return Fail(ERROR_DEVICE_REMOVED);
    if (pipe == CONTROL_PIPE) return true;
    if (int r = libusb_clear_halt(fDevice->Handle, pipe); r != 0) {
        MarkGone(r);
        return Fail(ErrorOfLibUsb(r));
    }
    return true;
}

/// USB transports are numbered from here: above every descriptor number Linux can give (its nr_open
/// ceiling is 2^30), so a USB device's handle is never taken for a socket's.
constexpr TDeviceHandle FIRST_USB_HANDLE = 1 << 30;
std::atomic<TDeviceHandle> gNextUsbHandle{FIRST_USB_HANDLE};

}  // namespace

std::unique_ptr<TDeviceTransport> MakeLibUsbTransport(std::unique_ptr<TLibUsbDevice> device) {
    TDeviceHandle handle = gNextUsbHandle.fetch_add(1);
    if (handle < FIRST_USB_HANDLE) {  // wrapped after two thousand million opens: start again
        gNextUsbHandle = FIRST_USB_HANDLE + 1;
        handle = FIRST_USB_HANDLE;
    }
    return std::make_unique<TLibUsbTransport>(handle, std::move(device));
}

}  // namespace qv::libusb
