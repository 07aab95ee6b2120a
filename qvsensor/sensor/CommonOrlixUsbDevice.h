// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// TCommonOrlixUsbDevice: what every sensor of the family shares: the choice of transport at open, one
/// vendor-request channel over either transport, the read path of each transport (payloads reach DoData
/// and DoEvent), the identity read at open, the stub requests and the driver log.
///
/// Transports. Open takes the transport object the device needs (transport/DeviceTransport.h): the maker's
/// driver stream, or the generic (WinUSB) driver's role over a device socket or libusb; every request goes
/// to that object, which sends it in its own form. Either way a control request is synchronous and bounded by RequestTimeout: one that
/// runs out of it is cancelled before the call returns, so nothing is written into the caller's storage
/// later. A data stage never exceeds 65535 bytes (its length travels in 16 bits); a longer one is refused.
///
/// Thread contract: thread-bound. Every operation, and every DoData/DoEvent delivery, runs on the
/// thread that owns the object (the main thread). Control requests may be issued while the readers have reads pending.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qvsensor/transport/DeviceTransport.h"
#include "qvsensor/usb/UsbDevice.h"

namespace qv {

class TVendorRequest;
class TWinUsbBulkPipeReader;
class TWinUsbLoopPipeReader;

/// Handler of one data (or event) payload; the payload is lent for the call.
using TUsbDataNotify = std::function<void(TObject* Sender, const uint8_t* ABuffer, uint32_t ABuferSize)>;
using TUsbEventNotify = TUsbDataNotify;

/// Stream protocol version; identical to the 4-byte answer of request 0x45.
struct TProtocolVersion {
    uint16_t VersionMajor = 0;
    uint16_t VersionMinor = 0;
};
using PProtocolVersion = TProtocolVersion*;

/// Stub versions; identical to the 4-byte answer of request 0xFE.
struct TOrlixStubVersion {
    uint16_t ActualStubVersion = 0;
    uint16_t UpdateStubVersion = 0;
};
using POrlixStubVersion = TOrlixStubVersion*;

enum class TOrlixUsbTransceiver : uint8_t { ORLIX_USB_D12 = 0, ORLIX_USB_MSP430X5XX = 1 };
inline constexpr TOrlixUsbTransceiver ORLIX_USB_D12 = TOrlixUsbTransceiver::ORLIX_USB_D12;
inline constexpr TOrlixUsbTransceiver ORLIX_USB_MSP430X5XX = TOrlixUsbTransceiver::ORLIX_USB_MSP430X5XX;

/// The serial number: 8 raw bytes as the device sends them.
using TSerialNum = std::array<uint8_t, 8>;
using PSerialNum = TSerialNum*;

/// The standard 18-byte USB device descriptor, as laid out on the wire (little-endian).
struct TUsbDeviceDescriptor {
    uint8_t bLength = 0;
    uint8_t bDescriptorType = 0;
    uint16_t bcdUSB = 0;
    uint8_t bDeviceClass = 0;
    uint8_t bDeviceSubClass = 0;
    uint8_t bDeviceProtocol = 0;
    uint8_t bMaxPacketSize0 = 0;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t bcdDevice = 0;
    uint8_t iManufacturer = 0;
    uint8_t iProduct = 0;
    uint8_t iSerialNumber = 0;
    uint8_t bNumConfigurations = 0;
};
using PUsbDeviceDescriptor = TUsbDeviceDescriptor*;

/// Record tags of the driver's read stream.
inline constexpr uint8_t DRIVER_RECORD_DATA = 0x44;
inline constexpr uint8_t DRIVER_RECORD_EVENT = 0x88;
/// Tag byte and 32-bit payload length in front of every driver record.
inline constexpr uint32_t DRIVER_RECORD_HEADER_SIZE = 5;

/// The driver's I/O control codes: device type 0x22 << 16, any access, function << 2, buffered.
constexpr uint32_t OrlixIoControlCode(uint32_t function) { return (0x22u << 16) | (0u << 14) | (function << 2) | 0u; }
inline constexpr uint32_t IOCTL_VENDOR_REQUEST = OrlixIoControlCode(0x800);
inline constexpr uint32_t IOCTL_GET_DRIVER_VERSION = OrlixIoControlCode(0x881);
inline constexpr uint32_t IOCTL_GET_DEVICE_DESCRIPTOR = OrlixIoControlCode(0x882);
inline constexpr uint32_t IOCTL_GET_LOG_SIZE = OrlixIoControlCode(0x885);
inline constexpr uint32_t IOCTL_GET_LOG = OrlixIoControlCode(0x886);
inline constexpr uint32_t IOCTL_CLEAR_LOG = OrlixIoControlCode(0x887);
inline constexpr uint32_t IOCTL_ENABLE_LOG = OrlixIoControlCode(0x888);
inline constexpr uint32_t IOCTL_DISABLE_LOG = OrlixIoControlCode(0x889);
static_assert(IOCTL_VENDOR_REQUEST == 0x222000);
static_assert(IOCTL_GET_LOG_SIZE == 0x222214);
static_assert(IOCTL_DISABLE_LOG == 0x222224);

/// Size of the header in front of a driver vendor request: code, wValue, wIndex, data length.
inline constexpr uint32_t VENDOR_REQUEST_HEADER_SIZE = 8;
/// Largest data stage: its length travels in 16 bits.
inline constexpr uint32_t MAX_DATA_STAGE = 0xFFFF;
/// Setup-packet request types of the vendor requests.
inline constexpr uint8_t VENDOR_REQUEST_TYPE_OUT = 0x40;
inline constexpr uint8_t VENDOR_REQUEST_TYPE_IN = 0xC0;
/// How long a control request may take before it is given up (and cancelled).
inline constexpr uint32_t DEFAULT_REQUEST_TIMEOUT_MS = 10000;
/// Driver versions from which the device descriptor and the driver log can be asked for.
inline constexpr uint16_t DRIVER_VERSION_DESCRIPTOR = 0x207;
inline constexpr uint16_t DRIVER_VERSION_LOG = 0x217;
/// What a driver that does not tell its version counts as.
inline constexpr uint16_t DRIVER_VERSION_EARLY = 0x100;

class TCommonOrlixUsbDevice : public TUsbDevice {
public:
    TCommonOrlixUsbDevice(TCreateKey key, TComponent* AOwner, std::string APath);
    ~TCommonOrlixUsbDevice() override;

    // Slots of TUsbDevice.
    void DataReceived(TDataBlock Buffer, int32_t Size) override;
    void DataLent(std::span<const uint8_t> Data) override;
    void InitFields() override;
    bool Open() override;
    void Close() override;

    // Slots added here, in slot order.
    /// A data payload arrived (lent for the call). The base fires the data handler.
    virtual void DoData(const uint8_t* ABuffer, uint32_t ASize);
    /// An event payload arrived (lent for the call). The base fires the event handler.
    virtual void DoEvent(const uint8_t* ABuffer, uint32_t ASize);
    /// Called after the protocol major version has been stored. The base does nothing.
    virtual void SetupProtocol();
    virtual void DataPipeRead(TObject* Sender, TDataBlock Buffer, uint32_t BufferLength);
    virtual void EventPipeRead(TObject* Sender, TDataBlock Buffer, uint32_t BufferLength);
    /// The same for the loop readers, which lend their buffer for the call.
    virtual void DataPipeLent(TObject* Sender, std::span<const uint8_t> Data);
    virtual void EventPipeLent(TObject* Sender, std::span<const uint8_t> Data);
    virtual bool GetSerialNum(PSerialNum Serial) = 0;
    virtual bool GetVersion(uint16_t& HW, uint16_t& SF) = 0;
    virtual bool NeedToRecoverOptionsAfterUpdate();
    virtual std::string ModelDescription();
    virtual std::string ModelType();
    virtual bool GetProtocolVersion(PProtocolVersion AVersion);
    virtual std::string DeveloperName() = 0;
    virtual TOrlixUsbTransceiver UsbTransceiver() = 0;

    // Properties.
    const TSerialNum& SerialNum() const { return fSerialNum; }
    bool SerialNumValid() const { return fSerialNumValid; }
    uint16_t VersionHW() const { return fVersionHW; }
    void VersionHW(uint16_t value) { fVersionHW = value; }
    uint16_t VersionFW() const { return fVersionFW; }
    void VersionFW(uint16_t value) { fVersionFW = value; }
    uint16_t DriverVersion() const { return fDriverVersion; }
    const std::string& DriverVersionStr() const { return fDriverVersionStr; }
    const TUsbDeviceDescriptor& DeviceDescriptor() const { return fDeviceDescriptor; }
    bool GetInfoAfterOpen() const { return fGetInfoAfterOpen; }
    void GetInfoAfterOpen(bool value) { fGetInfoAfterOpen = value; }
    bool Logging() const { return fLogging; }
    void Logging(bool value) { fLogging = value; }
    std::vector<std::string>* LogStrings() const { return fLog; }
    void LogStrings(std::vector<std::string>* value) { fLog = value; }
    const TNotifyEvent& OnLog() const { return fOnLog; }
    void OnLog(TNotifyEvent value) { fOnLog = std::move(value); }
    uint16_t ProtocolVersionMajor() const { return fProtocolVersionMajor; }
    uint16_t ProtocolVersionMinor() const { return fProtocolVersionMinor; }
    bool LogAvailable() const { return fLogAvailable; }
    bool EnableLogAfterOpen() const { return fEnableLogAfterOpen; }
    void EnableLogAfterOpen(bool value) { fEnableLogAfterOpen = value; }
    bool IsWinUsb() const { return fIsWinUsb; }
    uint16_t StubVersion() const { return fActualStubVersion; }
    uint16_t UpdateStubVersion() const { return fStubCodeVersion; }
    uint16_t idProduct() const { return fProductId; }

    /// The generic driver's interface while open in its role (the transport's handle), else
    /// INVALID_WINUSB_HANDLE.
    WINUSB_INTERFACE_HANDLE WinUsbHandle() const { return hWinUsb; }
    bool DeviceDescriptorValid() const { return fDeviceDescriptorValid; }
    /// Time-out of every control request in milliseconds (DEFAULT_REQUEST_TIMEOUT_MS). A request that runs
    /// out of it is cancelled and answers false. Takes effect for WinUSB at the next Open.
    uint32_t RequestTimeout() const { return fRequestTimeout; }
    void RequestTimeout(uint32_t value) { fRequestTimeout = value; }
    /// The pipe readers of the WinUSB transport (tests and diagnostics).
    size_t WinUsbReaderCount() const { return fWinUsbReaders.size() + fWinUsbLoopReaders.size(); }

    // Control channel. Each answers true when the device accepted the request. A data stage above
    // MAX_DATA_STAGE bytes is refused without sending anything.
    bool VendorRequest(uint8_t bRequest, uint16_t wValue, uint16_t wIndex);
    bool VendorRequestWrite(const void* Buffer, uint32_t ASize, uint8_t bRequest, uint16_t wValue, uint16_t wIndex);
    /// Reads up to ASize bytes; WasRead gets the count.
    bool VendorRequestRead(void* Buffer, uint32_t ASize, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                           uint32_t& WasRead);
    /// Reads exactly ASize bytes: a shorter answer is a failure.
    bool VendorRequestRead(void* Buffer, uint32_t ASize, uint8_t bRequest, uint16_t wValue, uint16_t wIndex);
    /// Sends the request the record describes; a read replaces vr.Buffer with wLength bytes.
    bool VendorRequest(TVendorRequest& vr);
    /// The driver form on either transport: OutBufferSize bytes behind the header, BufferIn as output.
    bool DeviceControl(const void* BufferOut, void* BufferIn, uint32_t OutBufferSize, uint32_t InBufferSize,
                       uint8_t bRequest, uint16_t wValue, uint16_t wIndex);
    bool DeviceControl(uint8_t bRequest, uint16_t wValue, uint16_t wIndex);
    /// Driver I/O control with function Code (0x800 to 0xFFF), coded like the driver's own requests
    /// (OrlixIoControlCode), with no output buffer.
    bool IoControl(uint32_t Code);
    bool IoControl(uint32_t Code, const void* InBuffer, uint32_t InBufSize);

    // Identity and service. Null pointers only refresh the cached fields.
    bool GetDriverVersion(uint16_t* Version);
    bool GetDeviceDescriptor(PUsbDeviceDescriptor DeviceDescriptor);
    bool GetStubVersion(POrlixStubVersion Version);
    bool CheckStubInfo();
    bool SwitchToStub();
    bool HasUsb30CompatibilityIssue();

    // Driver log (driver transport only; false under WinUSB).
    bool GetLogSize(uint32_t& size);
    bool GetLog(void* Buffer, uint32_t BufferSize, uint32_t& LogSize);
    bool ClearLog();
    bool EnableLog();
    bool DisableLog();

    /// Appends a line to the host-side log while Logging is on.
    void Log(const std::string& s);

protected:
    /// Ends an open: true while the connection still works, else closes the device and answers false
    /// with the error that ended the connection. A derived Open that reads more at open sets
    /// fOpenReadsFollow around the inherited Open and calls EndOpen after its own reads.
    bool EndOpen();
    /// True once a request of the open ended with ERROR_OPERATION_ABORTED (AbortDeviceWaits: the program
    /// is ending); the open sends nothing more and fails with that error.
    bool OpenAborted() const;
    bool fOpenReadsFollow = false;

    TUsbDataNotify fOnData;
    TUsbEventNotify fOnEvent;
    std::vector<std::string>* fLog = nullptr;  ///< not owned
    TNotifyEvent fOnLog;
    bool fLogging = false;
    bool fIsWinUsb = false;
    WINUSB_INTERFACE_HANDLE hWinUsb = INVALID_WINUSB_HANDLE;
    std::vector<std::unique_ptr<TWinUsbBulkPipeReader>> fWinUsbReaders;  ///< asked-for worker threads
    std::vector<std::unique_ptr<TWinUsbLoopPipeReader>> fWinUsbLoopReaders;  ///< the default: the main loop

    uint16_t fDriverVersion = 0;
    std::string fDriverVersionStr;
    TSerialNum fSerialNum{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    bool fSerialNumValid = false;
    uint16_t fVersionHW = 0;
    uint16_t fVersionFW = 0;
    bool fGetInfoAfterOpen = true;
    TUsbDeviceDescriptor fDeviceDescriptor{};
    bool fDeviceDescriptorValid = false;
    uint16_t fProtocolVersionMajor = 0;
    uint16_t fProtocolVersionMinor = 0;
    bool fLogAvailable = false;
    bool fEnableLogAfterOpen = false;
    uint16_t fActualStubVersion = 0;
    uint16_t fStubCodeVersion = 0;
    uint16_t fProductId = 0;
    uint32_t fRequestTimeout = DEFAULT_REQUEST_TIMEOUT_MS;

private:
    void StartWinUsbReaders();
    void FreeWinUsb();
    /// The open device's transport; null with LastError ERROR_INVALID_HANDLE when closed.
    TDeviceTransport* OpenTransport();
    /// A vendor request through the transport, in its form; Transferred gets the data stage's bytes.
    bool SendVendorRequest(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, void* Buffer,
                           uint32_t ASize, uint32_t& Transferred);
    bool DriverVendorRequest(uint8_t bRequest, uint16_t wValue, uint16_t wIndex, const void* Data, uint32_t DataSize,
                             void* Output, uint32_t OutputSize, uint32_t* Returned);
};

}  // namespace qv
