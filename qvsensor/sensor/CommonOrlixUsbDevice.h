#pragma once
/// @file
/// TCommonOrlixUsbDevice: what every sensor of the family shares: the choice of transport at open, one
/// vendor-request channel over either transport, the read path of each transport (payloads reach DoData
/// and DoEvent), the identity read at open, the stub requests and the driver log.
///
/// Thread contract: every operation, and every DoData/DoEvent delivery, runs on the thread that owns the
/// object (the main thread). Control requests are synchronous.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qvsensor/usb/UsbDevice.h"

namespace qv {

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

class TCommonOrlixUsbDevice : public TUsbDevice {
public:
    TCommonOrlixUsbDevice(TCreateKey key, TComponent* AOwner, std::string APath);

    // Slots of TUsbDevice.
    void DataReceived(TDataBlock Buffer, int32_t Size) override;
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

    /// Appends a line to the host-side log while Logging is on.
    void Log(const std::string& s);

protected:
    TUsbDataNotify fOnData;
    TUsbEventNotify fOnEvent;
    std::vector<std::string>* fLog = nullptr;  ///< not owned
    TNotifyEvent fOnLog;
    bool fLogging = false;
    bool fIsWinUsb = false;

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
};

}  // namespace qv
