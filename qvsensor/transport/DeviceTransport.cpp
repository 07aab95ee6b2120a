// SPDX-License-Identifier: Apache-2.0
// The transport object's common part (what a role that lacks a request answers, the vendor request in
// both forms) and the two socket transports over DeviceFile.h; the libusb one is in LibUsbTransfers.cpp.
#include "qvsensor/transport/DeviceTransport.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "qvsensor/core/Errors.h"
#include "qvsensor/transport/LibUsbDevice.h"
#include "qvsensor/core/LittleEndian.h"

namespace qv {
namespace {

// Records code as the last device error and answers false, so each failing path can end in one
// return statement.
bool Fail(uint32_t code) {
    SetLastDeviceError(code);
    return false;
}

/// A device socket bound to the maker's driver: I/O controls and the one read stream.
class TSocketStream : public TDeviceTransport {
public:
    // The handle comes from OpenDeviceTransport and is owned from here on: the destructor closes
    // it.
    TSocketStream(TTransportKind kind, TDeviceHandle handle, std::string path)
        : TDeviceTransport(kind, handle, std::move(path)) {}
    ~TSocketStream() override { CloseDevice(Handle()); }

    // Each call below passes straight to DeviceFile.h's function for this socket; pipe picks the
    // stream or IN pipe the read belongs to.
    bool ReadPipe(uint8_t pipe, uint8_t* buffer, uint32_t size, TOverlapped& o) override {
        return ReadDevice(Handle(), pipe, buffer, size, o);
    }
    bool GetOverlappedResult(TOverlapped& o, uint32_t& transferred, bool wait) override {
        return qv::GetOverlappedResult(Handle(), o, transferred, wait);
    }
    bool AbortPipe(uint8_t pipe) override { return CancelPipeReads(Handle(), pipe); }
    bool CancelIo() override { return CancelDeviceIo(Handle()); }
    uint32_t ConnectionError() override { return DeviceConnectionError(Handle()); }
    void FailOnTimeout(bool value) override { SetFailOnTimeout(Handle(), value); }
    bool IoControl(uint32_t code, const void* input, uint32_t inputSize, void* output, uint32_t outputSize,
                   uint32_t* returned, uint32_t timeoutMs) override {
        return DeviceIoControl(Handle(), code, input, inputSize, output, outputSize, returned, timeoutMs);
    }
    // The driver's form of a vendor request. The setup's direction chooses which side buffer
    // takes: the output of a device-to-host request, or the data behind the header of a
    // host-to-device one. For example, a host-to-device request with wLength 64 sends a 72-byte
    // input and reports 64 once the driver accepts it.
    bool VendorRequest(const TSetupPacket& setup, void* buffer, uint32_t& transferred, uint32_t timeoutMs) override {
        transferred = 0;
        if (setup.DeviceToHost())
            return DriverVendorRequest(setup.bRequest, setup.wValue, setup.wIndex, nullptr, 0, buffer, setup.wLength,
                                       &transferred, timeoutMs);
        if (!DriverVendorRequest(setup.bRequest, setup.wValue, setup.wIndex, buffer, setup.wLength, nullptr, 0,
                                 nullptr, timeoutMs))
            return false;
        transferred = setup.wLength;  // the driver takes a host-to-device data stage whole or fails
        return true;
    }
};

/// A device socket in the generic driver's role. The control pipe's time-out is kept here, as the
/// generic driver keeps it per interface.
class TSocketPipes final : public TSocketStream {
public:
    // The same socket calls as the driver stream, plus the generic driver's control transfers,
    // queries and pipe policies.
    TSocketPipes(TDeviceHandle handle, std::string path)
        : TSocketStream(TTransportKind::SocketPipes, handle, std::move(path)) {}

    // Bounded by the control pipe's time-out kept in fControlTimeoutMs, not by a caller's value.
    // For example, wLength 64 with a 32-byte buffer fails with ERROR_INVALID_PARAMETER before
    // anything reaches the socket.
    bool ControlTransfer(const TSetupPacket& setup, uint8_t* buffer, uint32_t length, uint32_t* transferred) override {
        if (transferred) *transferred = 0;
        // The data stage must fit the caller's buffer.
        if (length < setup.wLength) return Fail(ERROR_INVALID_PARAMETER);
        return DeviceControlTransfer(Handle(), setup, buffer, transferred, fControlTimeoutMs.load());
    }
    bool QueryInterfaceSettings(uint8_t alternateSetting, USB_INTERFACE_DESCRIPTOR* descriptor) override {
        if (descriptor == nullptr) return Fail(ERROR_INVALID_PARAMETER);
        // The socket answers the raw 9-byte descriptor, copied whole into the caller's struct.
        uint8_t bytes[INTERFACE_DESCRIPTOR_SIZE];
        if (!DeviceQueryInterface(Handle(), alternateSetting, bytes, DEFAULT_CONTROL_TIMEOUT_MS)) return false;
        std::memcpy(descriptor, bytes, sizeof bytes);  // all single bytes: layout is wire order
        return true;
    }
    bool QueryPipe(uint8_t alternateSetting, uint8_t pipeIndex, WINUSB_PIPE_INFORMATION* information) override {
        if (information == nullptr) return Fail(ERROR_INVALID_PARAMETER);
        TPipeInfo info;
        if (!DeviceQueryPipe(Handle(), alternateSetting, pipeIndex, info, DEFAULT_CONTROL_TIMEOUT_MS)) return false;
        // USBD_PIPE_TYPE has only the values 0 to 3, so any larger type from the socket is refused
        // rather than cast.
        if (info.PipeType > UsbdPipeTypeInterrupt) return Fail(ERROR_GEN_FAILURE);
        *information = {static_cast<USBD_PIPE_TYPE>(info.PipeType), info.PipeId, info.MaximumPacketSize, info.Interval};
        return true;
    }
    bool GetPipePolicy(uint8_t pipe, uint32_t policyType, uint32_t* valueLength, void* value) override {
        // valueLength is dereferenced below, so null is refused here.
        if (valueLength == nullptr) return Fail(ERROR_INVALID_PARAMETER);
        return DeviceGetPipePolicy(Handle(), pipe, policyType, value, *valueLength, DEFAULT_CONTROL_TIMEOUT_MS);
    }
    // The socket applies the policy first; local state changes only once it has succeeded.
    bool SetPipePolicy(uint8_t pipe, uint32_t policyType, uint32_t valueLength, const void* value) override {
        if (!DeviceSetPipePolicy(Handle(), pipe, policyType, value, valueLength, DEFAULT_CONTROL_TIMEOUT_MS))
            return false;
        // Only a 4-byte PIPE_TRANSFER_TIMEOUT on pipe 0 is mirrored, since ControlTransfer reads
        // the time-out from here. For example, 2500 gives 2500 ms, and 0 gives INFINITE_TIMEOUT.
        if (pipe == CONTROL_PIPE && policyType == PIPE_TRANSFER_TIMEOUT && valueLength == 4) {
            uint32_t ms = 0;
            std::memcpy(&ms, value, 4);
            fControlTimeoutMs = ms == 0 ? INFINITE_TIMEOUT : ms;  // 0: no time-out, as the generic driver has it
        }
        return true;
    }
    bool ResetPipe(uint8_t pipe) override { return DeviceResetPipe(Handle(), pipe, DEFAULT_CONTROL_TIMEOUT_MS); }
    // Skips TSocketStream's driver form and goes back to the base, so a vendor request here is a
    // control transfer.
    bool VendorRequest(const TSetupPacket& setup, void* buffer, uint32_t& transferred, uint32_t timeoutMs) override {
        return TDeviceTransport::VendorRequest(setup, buffer, transferred, timeoutMs);
    }

private:
    // Atomic because any thread may set the policy while another thread issues control transfers.
    std::atomic<uint32_t> fControlTimeoutMs{DEFAULT_CONTROL_TIMEOUT_MS};
};

}  // namespace

// The answer of a transport without the maker's driver. The returned count is zeroed so the caller
// never reads a stale value.
bool TDeviceTransport::IoControl(uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t* returned, uint32_t) {
    if (returned) *returned = 0;
    return Fail(ERROR_BAD_COMMAND);
}

// The answer of a transport without the generic driver's role, such as the driver stream.
bool TDeviceTransport::ControlTransfer(const TSetupPacket&, uint8_t*, uint32_t, uint32_t* transferred) {
    if (transferred) *transferred = 0;
    return Fail(ERROR_BAD_COMMAND);
}

bool TDeviceTransport::QueryInterfaceSettings(uint8_t, USB_INTERFACE_DESCRIPTOR*) { return Fail(ERROR_BAD_COMMAND); }
bool TDeviceTransport::QueryPipe(uint8_t, uint8_t, WINUSB_PIPE_INFORMATION*) { return Fail(ERROR_BAD_COMMAND); }
bool TDeviceTransport::GetPipePolicy(uint8_t, uint32_t, uint32_t*, void*) { return Fail(ERROR_BAD_COMMAND); }
bool TDeviceTransport::SetPipePolicy(uint8_t, uint32_t, uint32_t, const void*) { return Fail(ERROR_BAD_COMMAND); }
bool TDeviceTransport::ResetPipe(uint8_t) { return Fail(ERROR_BAD_COMMAND); }

// For example, type 2 and index 0 give wValue 0x0200.
bool TDeviceTransport::GetDescriptor(uint8_t type, uint8_t index, uint16_t language, uint8_t* buffer, uint32_t length,
                                     uint32_t* transferred) {
    constexpr uint8_t GET_DESCRIPTOR = 6;
    constexpr uint8_t STANDARD_DEVICE_TO_HOST = 0x80;
    // wLength is 16 bits wide, so a 70000-byte buffer asks for 65535. The full length still goes
    // to ControlTransfer, which keeps TSocketPipes' length check satisfied.
    const auto wLength = static_cast<uint16_t>(std::min<uint32_t>(length, 0xFFFF));
    const TSetupPacket setup{STANDARD_DEVICE_TO_HOST, GET_DESCRIPTOR, static_cast<uint16_t>(type << 8 | index),
                             language, wLength};
    return ControlTransfer(setup, buffer, length, transferred);
}

// The 8-byte header and the data behind it go out as one input buffer.
bool TDeviceTransport::DriverVendorRequest(uint8_t bRequest, uint16_t wValue, uint16_t wIndex, const void* data,
                                           uint32_t dataSize, void* output, uint32_t outputSize, uint32_t* returned,
                                           uint32_t timeoutMs) {
    if (returned) *returned = 0;
    // The header's data length field is 16 bits wide, and a non-empty data stage needs a source.
    if (dataSize > 0xFFFF || (dataSize > 0 && data == nullptr)) return Fail(ERROR_INVALID_PARAMETER);
    // For example, 16 data bytes give a 24-byte input with the data at offset 8. bRequest is
    // widened to a 16-bit field.
    std::vector<uint8_t> input(DRIVER_VENDOR_HEADER_SIZE + dataSize);
    le::PutU16(input.data(), bRequest);
    le::PutU16(input.data() + 2, wValue);
    le::PutU16(input.data() + 4, wIndex);
    le::PutU16(input.data() + 6, static_cast<uint16_t>(dataSize));
    if (dataSize > 0) std::memcpy(input.data() + DRIVER_VENDOR_HEADER_SIZE, data, dataSize);
    // Goes through the virtual IoControl, so it fails with ERROR_BAD_COMMAND on any transport that
    // keeps the base one.
    return IoControl(DRIVER_IOCTL_VENDOR_REQUEST, input.data(), static_cast<uint32_t>(input.size()), output,
                     outputSize, returned, timeoutMs);
}

// timeoutMs is not used here: the control transfer is bounded by the transport's own control-pipe
// time-out. The buffer is taken to hold wLength bytes.
bool TDeviceTransport::VendorRequest(const TSetupPacket& setup, void* buffer, uint32_t& transferred, uint32_t) {
    transferred = 0;
    return ControlTransfer(setup, static_cast<uint8_t*>(buffer), setup.wLength, &transferred);
}

std::unique_ptr<TDeviceTransport> OpenDeviceTransport(const std::string& path) {
    // Paths starting with "usb:" never open a socket.
    if (IsUsbDevicePath(path)) return OpenLibUsbTransport(path);
    const TDeviceHandle handle = OpenDevice(path);
    if (handle == INVALID_DEVICE_HANDLE) return nullptr;
    // Driver is the default, so if GetDeviceBinding fails, the socket is treated as the driver
    // stream.
    TDeviceBinding binding = TDeviceBinding::Driver;
    GetDeviceBinding(handle, binding);
    // From here on, the returned transport owns the handle.
    if (binding == TDeviceBinding::WinUsb) return std::make_unique<TSocketPipes>(handle, path);
    return std::make_unique<TSocketStream>(TTransportKind::DriverStream, handle, path);
}

}  // namespace qv
