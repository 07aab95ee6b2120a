// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The transport of one open device: an object chosen when the device is opened and owned by whoever
/// opened it (the sensor's TUsbDevice). Three kinds exist:
///  - the driver stream: a device socket bound to the maker's driver; requests are I/O controls (a vendor
///    request is the driver's 8-byte header and its data) and the data comes as one read stream;
///  - socket pipes: a device socket in the generic (WinUSB) driver's role: control transfers, interface
///    and pipe queries, pipe policies, and reads of the IN pipes (DeviceFile.h carries them);
///  - libusb: a real USB sensor, in the generic driver's role (LibUsbDevice.h).
/// Every call of the object goes to its own device: nothing is looked up by handle number, nothing is
/// bound once per process.
///
/// Semantics follow the generic driver: every function answers false on failure with the code in
/// GetLastDeviceError(); ReadPipe answers false with ERROR_IO_PENDING once the read is on its way;
/// AbortPipe ends every read of the pipe (ERROR_OPERATION_ABORTED) before it returns; control transfers
/// are synchronous and bounded by the control pipe's PIPE_TRANSFER_TIMEOUT policy (10000 ms until one is
/// set; 0 means none). A request of the other role (an I/O control on a pipe transport that has none, a
/// control transfer on the driver stream) fails with ERROR_BAD_COMMAND.
///
/// Thread contract: thread-safe; any thread may issue reads and requests. The object itself is made,
/// and destroyed, on the thread that owns the device, once every read it issued has been collected
/// (destruction closes the device: reads still pending end first).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "qvsensor/transport/DeviceFile.h"

namespace qv {

/// The interface handle of the generic driver's design, kept for the pipe readers' diagnostics; all bits
/// set means none.
using WINUSB_INTERFACE_HANDLE = uintptr_t;
inline constexpr WINUSB_INTERFACE_HANDLE INVALID_WINUSB_HANDLE = ~static_cast<uintptr_t>(0);

using WINUSB_SETUP_PACKET = TSetupPacket;

/// The standard 9-byte interface descriptor, in wire order.
struct USB_INTERFACE_DESCRIPTOR {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bInterfaceNumber;
    uint8_t bAlternateSetting;
    uint8_t bNumEndpoints;
    uint8_t bInterfaceClass;
    uint8_t bInterfaceSubClass;
    uint8_t bInterfaceProtocol;
    uint8_t iInterface;
};
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == INTERFACE_DESCRIPTOR_SIZE);
static_assert(offsetof(USB_INTERFACE_DESCRIPTOR, bNumEndpoints) == 4);

enum USBD_PIPE_TYPE : uint8_t { UsbdPipeTypeControl = 0, UsbdPipeTypeIsochronous = 1, UsbdPipeTypeBulk = 2, UsbdPipeTypeInterrupt = 3 };

struct WINUSB_PIPE_INFORMATION {
    USBD_PIPE_TYPE PipeType;
    uint8_t PipeId;  ///< endpoint address; bit 7 set for IN pipes
    uint16_t MaximumPacketSize;
    uint8_t Interval;
};

// Pipe policy types.
inline constexpr uint32_t SHORT_PACKET_TERMINATE = 1;
inline constexpr uint32_t AUTO_CLEAR_STALL = 2;
inline constexpr uint32_t PIPE_TRANSFER_TIMEOUT = 3;
inline constexpr uint32_t IGNORE_SHORT_PACKETS = 4;
inline constexpr uint32_t ALLOW_PARTIAL_READS = 5;
inline constexpr uint32_t AUTO_FLUSH = 6;
inline constexpr uint32_t RAW_IO = 7;

/// The control pipe's time-out until a PIPE_TRANSFER_TIMEOUT policy is set.
inline constexpr uint32_t DEFAULT_CONTROL_TIMEOUT_MS = 10000;
inline constexpr uint8_t CONTROL_PIPE = 0;

/// The maker's driver's vendor request: this I/O control code, with an 8-byte header (code, wValue,
/// wIndex, data length, each 16-bit little-endian) and the host-to-device data as its input, and the
/// device-to-host data stage as its output.
inline constexpr uint32_t DRIVER_IOCTL_VENDOR_REQUEST = 0x222000;
inline constexpr uint32_t DRIVER_VENDOR_HEADER_SIZE = 8;

enum class TTransportKind : uint8_t {
    DriverStream,  ///< a device socket bound to the maker's driver
    SocketPipes,   ///< a device socket in the generic driver's role
    LibUsb,        ///< a real USB sensor through libusb
};

class TDeviceTransport {
public:
    virtual ~TDeviceTransport() = default;
    TDeviceTransport(const TDeviceTransport&) = delete;
    TDeviceTransport& operator=(const TDeviceTransport&) = delete;

    TTransportKind Kind() const { return fKind; }
    /// True for the generic driver's role (control transfers and pipes), false for the driver stream.
    bool HasPipes() const { return fKind != TTransportKind::DriverStream; }
    /// The device handle: a device socket's handle of DeviceFile.h, or for libusb a number of its own
    /// that no descriptor has (it names the device in diagnostics; nothing is looked up by it).
    TDeviceHandle Handle() const { return fHandle; }
    const std::string& Path() const { return fPath; }

    // ---- both roles ----
    /// Issues a read of up to size bytes on pipe (DRIVER_STREAM_PIPE for the driver stream); false with
    /// ERROR_IO_PENDING once issued. o must not be pending.
    virtual bool ReadPipe(uint8_t pipe, uint8_t* buffer, uint32_t size, TOverlapped& o) = 0;
    /// The result of a read this transport issued (as DeviceFile.h's GetOverlappedResult).
    virtual bool GetOverlappedResult(TOverlapped& o, uint32_t& transferred, bool wait) = 0;
    /// Ends every read of pipe, or of every pipe (CancelIo), and returns once each has completed.
    virtual bool AbortPipe(uint8_t pipe) = 0;
    virtual bool CancelIo() = 0;
    /// 0 while the device answers; else the error that ended the connection (ERROR_DEVICE_REMOVED, or
    /// ERROR_SEM_TIMEOUT as FailOnTimeout says).
    virtual uint32_t ConnectionError() = 0;
    /// While set (during a sensor's open), a socket request that runs out of time fails the connection:
    /// later requests end at once (DeviceFile.h's SetFailOnTimeout). USB requests are each bounded alone.
    virtual void FailOnTimeout(bool) {}

    /// A vendor request in this transport's own form: a control transfer of the generic driver, or the
    /// driver's I/O control (bounded by timeoutMs; the generic driver's by its control pipe's policy).
    /// transferred: the data stage's bytes moved (a write the driver took counts whole).
    /// The base sends a control transfer; the driver stream overrides it.
    virtual bool VendorRequest(const TSetupPacket& setup, void* buffer, uint32_t& transferred, uint32_t timeoutMs);
    /// The driver's form of a vendor request on any transport (the device decides whether it knows it).
    bool DriverVendorRequest(uint8_t bRequest, uint16_t wValue, uint16_t wIndex, const void* data, uint32_t dataSize,
                             void* output, uint32_t outputSize, uint32_t* returned, uint32_t timeoutMs);

    // ---- the maker's driver ----
    virtual bool IoControl(uint32_t code, const void* input, uint32_t inputSize, void* output, uint32_t outputSize,
                           uint32_t* returned, uint32_t timeoutMs);

    // ---- the generic driver's role ----
    virtual bool ControlTransfer(const TSetupPacket& setup, uint8_t* buffer, uint32_t length, uint32_t* transferred);
    /// The standard GET_DESCRIPTOR request through ControlTransfer.
    bool GetDescriptor(uint8_t type, uint8_t index, uint16_t language, uint8_t* buffer, uint32_t length,
                       uint32_t* transferred);
    virtual bool QueryInterfaceSettings(uint8_t alternateSetting, USB_INTERFACE_DESCRIPTOR* descriptor);
    virtual bool QueryPipe(uint8_t alternateSetting, uint8_t pipeIndex, WINUSB_PIPE_INFORMATION* info);
    virtual bool GetPipePolicy(uint8_t pipe, uint32_t policyType, uint32_t* valueLength, void* value);
    virtual bool SetPipePolicy(uint8_t pipe, uint32_t policyType, uint32_t valueLength, const void* value);
    virtual bool ResetPipe(uint8_t pipe);

protected:
    TDeviceTransport(TTransportKind kind, TDeviceHandle handle, std::string path)
        : fKind(kind), fHandle(handle), fPath(std::move(path)) {}

private:
    const TTransportKind fKind;
    const TDeviceHandle fHandle;
    const std::string fPath;
};

/// Opens the device at path with the transport it needs: a "usb:" path through libusb (claiming its
/// interface 0), a device socket by the binding its hello announces. Null on failure, with the reason in
/// GetLastDeviceError() (ERROR_BUSY: another program holds the sensor).
std::unique_ptr<TDeviceTransport> OpenDeviceTransport(const std::string& path);

}  // namespace qv
