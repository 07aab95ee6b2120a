// SPDX-License-Identifier: Apache-2.0
// The control channel of the common sensor device over both transports, the identity and stub
// requests, and the driver log.
//
// Driver form: an I/O control request whose input is an 8-byte header (code, wValue, wIndex, data
// length) followed by the host-to-device data; an output buffer asks for a device-to-host data stage.
// WinUSB form: a standard setup packet through the generic driver's control transfer. The device's
// transport object (chosen at open) knows its form. Every request of either form is bounded by the
// request time-out; the device-file layer cancels one that runs out of
// time before answering, so nothing is written into the caller's storage afterwards.
#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

#include "qvsensor/core/Errors.h"
#include "qvsensor/core/LittleEndian.h"
#include "qvsensor/sensor/CommonOrlixUsbDevice.h"
#include "qvsensor/sensor/VendorRequest.h"
#include "qvsensor/sensor/OrlixUsbQVRequests.h"

namespace qv {
namespace {

constexpr uint32_t kDescriptorTypeDevice = 1;
constexpr uint32_t kDeviceDescriptorSize = 18;
constexpr uint32_t kLogSizeAnswer = 8;
constexpr uint16_t kStubInfoHardware = 5;
constexpr uint16_t kStubInfoFirmwareOnHardware5 = 11;
constexpr uint16_t kStubInfoFirmware = 10;
constexpr uint16_t kStubVersionNone = 0xFFFF;
constexpr uint16_t kStubVersionUsb30Safe = 3;
// Functions of the driver's log switches (IoControl codes them).
constexpr uint32_t kFunctionClearLog = 0x887;
constexpr uint32_t kFunctionEnableLog = 0x888;
constexpr uint32_t kFunctionDisableLog = 0x889;
static_assert(OrlixIoControlCode(kFunctionClearLog) == IOCTL_CLEAR_LOG);
static_assert(OrlixIoControlCode(kFunctionEnableLog) == IOCTL_ENABLE_LOG);
static_assert(OrlixIoControlCode(kFunctionDisableLog) == IOCTL_DISABLE_LOG);
static_assert(IOCTL_VENDOR_REQUEST == DRIVER_IOCTL_VENDOR_REQUEST);
static_assert(VENDOR_REQUEST_HEADER_SIZE == DRIVER_VENDOR_HEADER_SIZE);

TUsbDeviceDescriptor ParseDeviceDescriptor(const uint8_t* p) {
    TUsbDeviceDescriptor d;
    d.bLength = p[0];
    d.bDescriptorType = p[1];
    d.bcdUSB = le::U16(p + 2);
    d.bDeviceClass = p[4];
    d.bDeviceSubClass = p[5];
    d.bDeviceProtocol = p[6];
    d.bMaxPacketSize0 = p[7];
    d.idVendor = le::U16(p + 8);
    d.idProduct = le::U16(p + 10);
    d.bcdDevice = le::U16(p + 12);
    d.iManufacturer = p[14];
    d.iProduct = p[15];
    d.iSerialNumber = p[16];
    d.bNumConfigurations = p[17];
    return d;
}

}  // namespace

// The driver's form of a vendor request, on whichever transport the device has: the transport adds the
// 8-byte header.
bool TCommonOrlixUsbDevice::DriverVendorRequest(uint8_t bRequest, uint16_t wValue, uint16_t wIndex, const void* Data,
                                                uint32_t DataSize, void* Output, uint32_t OutputSize,
                                                uint32_t* Returned) {
    // Must run on the device thread, the same rule as the other request paths in this file.
    QV_ASSERT_DEVICE_THREAD();
    // Zeroing first means every early failure below reports no bytes returned.
    if (Returned != nullptr) *Returned = 0;
    // Both data stages are checked against MAX_DATA_STAGE, and a non-zero size needs a buffer,
    // before the transport is touched. A zero size with a null pointer is accepted, so a request
    // with no data stage passes.
    if (DataSize > MAX_DATA_STAGE || OutputSize > MAX_DATA_STAGE || (DataSize > 0 && Data == nullptr) ||
        (OutputSize > 0 && Output == nullptr)) {
        fLastError = ERROR_INVALID_PARAMETER;
        return false;
    }
    // When the device has no transport, OpenTransport has already set ERROR_INVALID_HANDLE, so the
    // plain return keeps that error.
    TDeviceTransport* transport = OpenTransport();
    if (transport == nullptr) return false;
    uint32_t returned = 0;
    bool ok = false;
    // An allocation failure inside the transport call is turned into ERROR_NOT_ENOUGH_MEMORY
    // instead of leaving this method as an exception.
    try {
        ok = transport->DriverVendorRequest(bRequest, wValue, wIndex, Data, DataSize, Output, OutputSize, &returned,
                                            fRequestTimeout);
    } catch (const std::bad_alloc&) {
        fLastError = ERROR_NOT_ENOUGH_MEMORY;
        return false;
    }
    // The count is handed on only for a request that succeeded; a failure leaves the zero set at
    // the top.
    if (Returned != nullptr) *Returned = ok ? returned : 0;
    if (!ok) fLastError = GetLastDeviceError();
    return ok;
}

// Opens nothing: it gives the transport chosen at open, or null with ERROR_INVALID_HANDLE when
// there is none, and leaves fLastError alone otherwise.
TDeviceTransport* TCommonOrlixUsbDevice::OpenTransport() {
    if (fTransport == nullptr) fLastError = ERROR_INVALID_HANDLE;
    return fTransport.get();
}

// One path for every transport: the transport object sends the request in its own form (a control
// transfer, or the driver's I/O control).
bool TCommonOrlixUsbDevice::SendVendorRequest(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                                              uint16_t wIndex, void* Buffer, uint32_t ASize, uint32_t& Transferred) {
    QV_ASSERT_DEVICE_THREAD();
    // Zeroed first so that a caller reading Transferred after any failure sees no bytes moved.
    Transferred = 0;
    if (ASize > MAX_DATA_STAGE || (ASize > 0 && Buffer == nullptr)) {
        fLastError = ERROR_INVALID_PARAMETER;
        return false;
    }
    TDeviceTransport* transport = OpenTransport();
    if (transport == nullptr) return false;
    // wLength is the data-stage size, and the direction bit of bmRequestType decides whether the
    // transport fills Buffer or sends it.
    const TSetupPacket setup{bmRequestType, bRequest, wValue, wIndex, static_cast<uint16_t>(ASize)};
    bool ok = false;
    try {
        ok = transport->VendorRequest(setup, Buffer, Transferred, fRequestTimeout);
    } catch (const std::bad_alloc&) {
        fLastError = ERROR_NOT_ENOUGH_MEMORY;
        return false;
    }
    if (!ok) fLastError = GetLastDeviceError();
    return ok;
}

// A host-to-device request with no data stage, which is why the buffer is null and the size is 0.
bool TCommonOrlixUsbDevice::VendorRequest(uint8_t bRequest, uint16_t wValue, uint16_t wIndex) {
    uint32_t transferred = 0;
    return SendVendorRequest(VENDOR_REQUEST_TYPE_OUT, bRequest, wValue, wIndex, nullptr, 0, transferred);
}

bool TCommonOrlixUsbDevice::VendorRequestWrite(const void* Buffer, uint32_t ASize, uint8_t bRequest, uint16_t wValue,
                                               uint16_t wIndex) {
    uint32_t transferred = 0;
    // No transport writes into a host-to-device buffer.
    if (!SendVendorRequest(VENDOR_REQUEST_TYPE_OUT, bRequest, wValue, wIndex, const_cast<void*>(Buffer), ASize,
                           transferred))
        return false;
    // A partial write counts as a failure with its own error: asking for 64 bytes and moving 60
    // returns false with ERROR_INVALID_DATA.
    if (transferred == ASize) return true;
    fLastError = ERROR_INVALID_DATA;
    return false;
}

bool TCommonOrlixUsbDevice::VendorRequestRead(void* Buffer, uint32_t ASize, uint8_t bRequest, uint16_t wValue,
                                              uint16_t wIndex, uint32_t& WasRead) {
    // A short answer still returns true here; WasRead tells how many bytes actually came.
    return SendVendorRequest(VENDOR_REQUEST_TYPE_IN, bRequest, wValue, wIndex, Buffer, ASize, WasRead);
}

bool TCommonOrlixUsbDevice::VendorRequestRead(void* Buffer, uint32_t ASize, uint8_t bRequest, uint16_t wValue,
                                              uint16_t wIndex) {
    uint32_t wasRead = 0;
    // This overload demands the full ASize bytes, on top of what the overload with WasRead checks.
    if (!VendorRequestRead(Buffer, ASize, bRequest, wValue, wIndex, wasRead)) return false;
    if (wasRead == ASize) return true;
    fLastError = ERROR_INVALID_DATA;  // a short answer is a failure of its own, not the last one seen
    return false;
}

// A read always gets fresh storage of wLength bytes; a write must bring the bytes it announces.
bool TCommonOrlixUsbDevice::VendorRequest(TVendorRequest& vr) {
    // A read resets Buffer to wLength zero bytes, so bytes past wWasRead stay zero. It uses the
    // overload with WasRead, so a short answer still returns true with a smaller wWasRead.
    if ((vr.bDirection & VendorRequestDirectionIn) != 0) {
        vr.Buffer.assign(vr.wLength, 0);
        uint32_t wasRead = 0;
        const bool ok = VendorRequestRead(vr.Buffer.data(), vr.wLength, vr.bRequest, vr.wValue, vr.wIndex, wasRead);
        vr.wWasRead = wasRead;
        return ok;
    }
    // A write with data needs Buffer to hold at least wLength bytes. Any bytes beyond wLength are
    // not sent.
    if (vr.wLength > 0) {
        if (vr.Buffer.size() < vr.wLength) {
            fLastError = ERROR_INVALID_PARAMETER;
            return false;
        }
        return VendorRequestWrite(vr.Buffer.data(), vr.wLength, vr.bRequest, vr.wValue, vr.wIndex);
    }
    // A write with wLength 0 sends a request with no data stage, whatever Buffer holds.
    return VendorRequest(vr.bRequest, vr.wValue, vr.wIndex);
}

// BufferOut is the host-to-device data and BufferIn receives the device-to-host stage. The count
// of returned bytes is discarded.
bool TCommonOrlixUsbDevice::DeviceControl(const void* BufferOut, void* BufferIn, uint32_t OutBufferSize,
                                          uint32_t InBufferSize, uint8_t bRequest, uint16_t wValue, uint16_t wIndex) {
    return DriverVendorRequest(bRequest, wValue, wIndex, BufferOut, OutBufferSize, BufferIn, InBufferSize, nullptr);
}

bool TCommonOrlixUsbDevice::DeviceControl(uint8_t bRequest, uint16_t wValue, uint16_t wIndex) {
    return DeviceControl(nullptr, nullptr, 0, 0, bRequest, wValue, wIndex);
}

bool TCommonOrlixUsbDevice::IoControl(uint32_t Code) { return IoControl(Code, nullptr, 0); }

// Code is a function number that OrlixIoControlCode turns into the control code, as the
// static_asserts above pin down. InBuffer and InBufSize go to the transport unchecked, and no
// output is asked for.
bool TCommonOrlixUsbDevice::IoControl(uint32_t Code, const void* InBuffer, uint32_t InBufSize) {
    QV_ASSERT_DEVICE_THREAD();
    TDeviceTransport* transport = OpenTransport();
    if (transport == nullptr) return false;
    const bool ok = transport->IoControl(OrlixIoControlCode(Code), InBuffer, InBufSize, nullptr, 0, nullptr,
                                         fRequestTimeout);
    if (!ok) fLastError = GetLastDeviceError();
    return ok;
}

bool TCommonOrlixUsbDevice::GetDriverVersion(uint16_t* Version) {
    // Under the generic driver there is no driver version to ask for. The state is set to show
    // that (no log, version 0), but the call still reports false.
    if (fIsWinUsb) {
        if (Version != nullptr) *Version = 0;
        fLogAvailable = false;
        fDriverVersion = 0;
        fDriverVersionStr = "WinUsb";
        return false;
    }
    // The version is a 2-byte little-endian answer and must arrive in full to count.
    uint8_t answer[2] = {};
    uint32_t returned = 0;
    // This uses fTransport directly rather than OpenTransport, so a missing transport sets no
    // error and ends in the "Early" branch below.
    if (fTransport &&
        fTransport->IoControl(IOCTL_GET_DRIVER_VERSION, nullptr, 0, answer, sizeof answer, &returned,
                              fRequestTimeout) &&
        returned == sizeof answer) {
        const uint16_t version = le::U16(answer);
        if (Version != nullptr) *Version = version;
        fDriverVersion = version;
        char text[16];
        // For example, version 0x0105 becomes the text "0x105".
        std::snprintf(text, sizeof text, "0x%X", version);
        fDriverVersionStr = text;
        // The log requests further down are gated by fLogAvailable set here.
        fLogAvailable = version >= DRIVER_VERSION_LOG;
        return true;
    }
    // A driver too old to tell its version.
    if (Version != nullptr) *Version = DRIVER_VERSION_EARLY;
    fDriverVersion = DRIVER_VERSION_EARLY;
    fDriverVersionStr = "Early";
    fLogAvailable = false;
    return false;
}

bool TCommonOrlixUsbDevice::GetDeviceDescriptor(PUsbDeviceDescriptor DeviceDescriptor) {
    uint8_t answer[kDeviceDescriptorSize] = {};
    uint32_t returned = 0;
    // This relies on GetDriverVersion having set fDriverVersion first. A maker's driver older than
    // DRIVER_VERSION_DESCRIPTOR is refused without a request and without setting fLastError.
    if (!fIsWinUsb && fDriverVersion < DRIVER_VERSION_DESCRIPTOR) {
        fDeviceDescriptorValid = false;
        return false;
    }
    TDeviceTransport* transport = OpenTransport();
    if (transport == nullptr) return false;
    // The generic driver asks the device itself; the maker's driver answers from what it read at plug-in.
    const bool ok = fIsWinUsb ? transport->GetDescriptor(kDescriptorTypeDevice, 0, 0, answer, sizeof answer, &returned)
                              : transport->IoControl(IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, answer, sizeof answer,
                                                     &returned, fRequestTimeout);
    if (!ok) fLastError = GetLastDeviceError();
    // A request that succeeded but returned other than 18 bytes fails with ERROR_INVALID_DATA, so
    // the parser never reads a short answer.
    if (ok && returned != kDeviceDescriptorSize) fLastError = ERROR_INVALID_DATA;
    if (!ok || returned != kDeviceDescriptorSize) return false;
    // The parsed descriptor and its product id are cached, and the cache is marked valid only
    // after a full answer.
    fDeviceDescriptor = ParseDeviceDescriptor(answer);
    fProductId = fDeviceDescriptor.idProduct;
    fDeviceDescriptorValid = true;
    if (DeviceDescriptor != nullptr) *DeviceDescriptor = fDeviceDescriptor;
    return true;
}

bool TCommonOrlixUsbDevice::GetProtocolVersion(PProtocolVersion AVersion) {
    uint8_t answer[4];
    // The answer is two little-endian 16-bit values, major then minor. SetupProtocol runs only
    // after a full answer, and an override (as in the QV sensor) picks its packet handling from
    // the major version.
    if (!VendorRequestRead(answer, sizeof answer, kRequestProtocolVersion, 0, 0)) return false;
    fProtocolVersionMajor = le::U16(answer);
    fProtocolVersionMinor = le::U16(answer + 2);
    if (AVersion != nullptr) *AVersion = {fProtocolVersionMajor, fProtocolVersionMinor};
    SetupProtocol();
    return true;
}

bool TCommonOrlixUsbDevice::GetStubVersion(POrlixStubVersion Version) {
    uint8_t answer[4];
    if (!VendorRequestRead(answer, sizeof answer, kRequestStubVersion, 0, 0)) return false;
    // The same layout as the protocol answer: the actual stub version in bytes 0 to 1 and the stub
    // code version in bytes 2 to 3.
    fActualStubVersion = le::U16(answer);
    fStubCodeVersion = le::U16(answer + 2);
    if (Version != nullptr) *Version = {fActualStubVersion, fStubCodeVersion};
    return true;
}

bool TCommonOrlixUsbDevice::CheckStubInfo() {
    // With hardware 5 and firmware 10, the gate is 11 and the call returns false without sending
    // anything or setting fLastError. With hardware 4 and firmware 10, the gate is 10 and the
    // request is sent.
    const uint16_t gate = fVersionHW == kStubInfoHardware ? kStubInfoFirmwareOnHardware5 : kStubInfoFirmware;
    if (fVersionFW < gate) return false;
    return VendorRequest(kRequestCheckStubInfo, 0, 0);
}

bool TCommonOrlixUsbDevice::SwitchToStub() { return VendorRequest(kRequestSwitchToStub, 0, 0); }

// True only for a D12 transceiver whose stub is absent (0xFFFF) or older than 3. 0xFFFF is named
// on its own because it is not below 3. The stub checks come first, so UsbTransceiver is asked
// only when they hold.
bool TCommonOrlixUsbDevice::HasUsb30CompatibilityIssue() {
    return (fActualStubVersion == kStubVersionNone || fActualStubVersion < kStubVersionUsb30Safe) &&
           UsbTransceiver() == ORLIX_USB_D12;
}

bool TCommonOrlixUsbDevice::GetLogSize(uint32_t& size) {
    // The log exists only through the maker's driver; under the generic driver this returns false
    // without touching fLastError.
    if (fIsWinUsb) return false;
    uint8_t answer[kLogSizeAnswer] = {};
    uint32_t returned = 0;
    TDeviceTransport* transport = OpenTransport();
    if (transport == nullptr) return false;
    if (!transport->IoControl(IOCTL_GET_LOG_SIZE, nullptr, 0, answer, sizeof answer, &returned, fRequestTimeout)) {
        fLastError = GetLastDeviceError();
        return false;
    }
    // Bytes 0 to 1 are the low half and bytes 2 to 3 the high half. For example, 00 10 01 00 gives
    // 0x1000 | 0x0001 << 16 = 0x11000. The returned count is not checked, so a short answer leaves
    // zeros from the initialiser.
    size = static_cast<uint32_t>(le::U16(answer)) | static_cast<uint32_t>(le::U16(answer + 2)) << 16;
    return true;
}

bool TCommonOrlixUsbDevice::GetLog(void* Buffer, uint32_t BufferSize, uint32_t& LogSize) {
    if (fIsWinUsb) return false;
    uint32_t returned = 0;
    TDeviceTransport* transport = OpenTransport();
    if (transport == nullptr) return false;
    // Buffer and BufferSize go to the transport unchecked. LogSize is set even when the request
    // fails.
    const bool ok = transport->IoControl(IOCTL_GET_LOG, nullptr, 0, Buffer, BufferSize, &returned, fRequestTimeout);
    LogSize = returned;
    if (!ok) fLastError = GetLastDeviceError();
    return ok;
}

// The && stops before IoControl under the generic driver, so these return false with no request
// and no error set.
bool TCommonOrlixUsbDevice::ClearLog() { return !fIsWinUsb && IoControl(kFunctionClearLog); }
bool TCommonOrlixUsbDevice::EnableLog() { return !fIsWinUsb && IoControl(kFunctionEnableLog); }
bool TCommonOrlixUsbDevice::DisableLog() { return !fIsWinUsb && IoControl(kFunctionDisableLog); }

}  // namespace qv
