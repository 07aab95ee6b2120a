#include "qvsensor/sensor/CommonOrlixUsbDevice.h"

namespace qv {
namespace {

uint32_t ReadLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

TCommonOrlixUsbDevice::TCommonOrlixUsbDevice(TCreateKey key, TComponent* AOwner, std::string APath)
    : TUsbDevice(key, AOwner, std::move(APath)) {}

void TCommonOrlixUsbDevice::InitFields() {
    TUsbDevice::InitFields();
    fOnData = nullptr;
    fOnEvent = nullptr;
    fLog = nullptr;
    fOnLog = nullptr;
    fLogging = false;
    fIsWinUsb = false;
    fDriverVersion = 0;
    fDriverVersionStr.clear();
    fSerialNum.fill(0xFF);
    fSerialNumValid = false;
    fVersionHW = 0;
    fVersionFW = 0;
    fGetInfoAfterOpen = true;
    fDeviceDescriptor = {};
    fDeviceDescriptorValid = false;
    fProtocolVersionMajor = 0;
    fProtocolVersionMinor = 0;
    fLogAvailable = false;
    fEnableLogAfterOpen = false;
    fActualStubVersion = 0;
    fStubCodeVersion = 0;
    fProductId = 0;
}

// The driver's read stream: records of a tag, a 32-bit length and the payload, back to back. A record
// whose header or payload would run past the buffer ends the walk undelivered, as does an unknown tag.
void TCommonOrlixUsbDevice::DataReceived(TDataBlock Buffer, int32_t Size) {
    if (!Buffer || Size <= 0) return;
    const uint8_t* data = Buffer.get();
    const uint64_t size = static_cast<uint32_t>(Size);
    uint64_t offset = 0;
    while (size - offset >= DRIVER_RECORD_HEADER_SIZE) {
        const uint8_t tag = data[offset];
        const uint64_t length = ReadLE32(data + offset + 1);
        if (tag != DRIVER_RECORD_DATA && tag != DRIVER_RECORD_EVENT) break;
        if (length > size - offset - DRIVER_RECORD_HEADER_SIZE) break;
        const uint8_t* payload = data + offset + DRIVER_RECORD_HEADER_SIZE;
        if (tag == DRIVER_RECORD_DATA)
            DoData(payload, static_cast<uint32_t>(length));
        else
            DoEvent(payload, static_cast<uint32_t>(length));
        offset += DRIVER_RECORD_HEADER_SIZE + length;
    }
}

// Choosing and opening a transport comes with the transports; until then a sensor cannot be opened.
bool TCommonOrlixUsbDevice::Open() {
    fStartThreadAfterOpen = false;
    return TUsbDevice::Open();
}

void TCommonOrlixUsbDevice::Close() { TUsbDevice::Close(); }

void TCommonOrlixUsbDevice::DoData(const uint8_t* ABuffer, uint32_t ASize) {
    if (fOnData) fOnData(this, ABuffer, ASize);
}

void TCommonOrlixUsbDevice::DoEvent(const uint8_t* ABuffer, uint32_t ASize) {
    if (fOnEvent) fOnEvent(this, ABuffer, ASize);
}

void TCommonOrlixUsbDevice::SetupProtocol() {}

void TCommonOrlixUsbDevice::DataPipeRead(TObject*, TDataBlock Buffer, uint32_t BufferLength) {
    DoData(Buffer.get(), BufferLength);
}

void TCommonOrlixUsbDevice::EventPipeRead(TObject*, TDataBlock Buffer, uint32_t BufferLength) {
    DoEvent(Buffer.get(), BufferLength);
}

bool TCommonOrlixUsbDevice::NeedToRecoverOptionsAfterUpdate() { return true; }

std::string TCommonOrlixUsbDevice::ModelDescription() { return "Orlix USB device"; }

std::string TCommonOrlixUsbDevice::ModelType() { return {}; }

// The control channel comes with the transports.
bool TCommonOrlixUsbDevice::GetProtocolVersion(PProtocolVersion) { return false; }

void TCommonOrlixUsbDevice::Log(const std::string& s) {
    if (!fLogging) return;
    if (fLog != nullptr) fLog->push_back(s);
    if (fOnLog) fOnLog(this);
}

}  // namespace qv
