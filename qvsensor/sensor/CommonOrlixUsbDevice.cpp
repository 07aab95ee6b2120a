// SPDX-License-Identifier: Apache-2.0
// The common sensor device: fields, open and close with the choice of transport, the read paths of
// both transports and the host-side log. The control channel is in CommonOrlixUsbDeviceControl.cpp.
#include "qvsensor/sensor/CommonOrlixUsbDevice.h"

#include "qvsensor/core/Errors.h"
#include "qvsensor/core/LittleEndian.h"
#include "qvsensor/usb/WinUsb.h"

namespace qv {
namespace {

constexpr uint8_t kPipeDirectionIn = 0x80;

}  // namespace

TCommonOrlixUsbDevice::TCommonOrlixUsbDevice(TCreateKey key, TComponent* AOwner, std::string APath)
    : TUsbDevice(key, AOwner, std::move(APath)) {}

TCommonOrlixUsbDevice::~TCommonOrlixUsbDevice() = default;

void TCommonOrlixUsbDevice::InitFields() {
    TUsbDevice::InitFields();
    fOnData = nullptr;
    fOnEvent = nullptr;
    fLog = nullptr;
    fOnLog = nullptr;
    fLogging = false;
    fIsWinUsb = false;
    hWinUsb = INVALID_WINUSB_HANDLE;
    fWinUsbReaders.clear();
    fWinUsbLoopReaders.clear();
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
    DataLent(std::span<const uint8_t>(Buffer.get(), static_cast<size_t>(Size)));
}

void TCommonOrlixUsbDevice::DataLent(std::span<const uint8_t> Data) {
    QV_ASSERT_DEVICE_THREAD();
    const uint8_t* data = Data.data();
    const uint64_t size = Data.size();
    uint64_t offset = 0;
    while (size - offset >= DRIVER_RECORD_HEADER_SIZE) {
        const uint8_t tag = data[offset];
        const uint64_t length = le::U32(data + offset + 1);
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

// The transport is known only once the device is open, so the inherited open must not start the
// driver's reader by itself. A refused identity read does not decide the answer; a device that lets
// a request run out of time or whose connection fails does (EndOpen).
bool TCommonOrlixUsbDevice::Open() {
    QV_ASSERT_DEVICE_THREAD();
    fStartThreadAfterOpen = false;
    if (!TUsbDevice::Open()) return false;
    // A sensor that another program holds is that program's: its open has failed above with ERROR_BUSY,
    // before anything was asked of it.
    fTransport->FailOnTimeout(true);
    fIsWinUsb = fTransport->HasPipes();
    hWinUsb = fIsWinUsb ? static_cast<WINUSB_INTERFACE_HANDLE>(hDev) : INVALID_WINUSB_HANDLE;
    if (fIsWinUsb) {
        const uint32_t timeout = fRequestTimeout;
        fTransport->SetPipePolicy(CONTROL_PIPE, PIPE_TRANSFER_TIMEOUT, sizeof timeout, &timeout);
        StartWinUsbReaders();
    } else if (fPollReads) {
        StartReaderThread();
    }
    if (fGetInfoAfterOpen) {
        // The open stops at a request that was aborted (the program is ending): nothing more is sent.
        GetDriverVersion(nullptr);
        if (!OpenAborted()) GetDeviceDescriptor(nullptr);
        if (!OpenAborted() && fLogAvailable && fEnableLogAfterOpen) EnableLog();
        if (!OpenAborted()) GetSerialNum(nullptr);
        if (!OpenAborted() && !GetVersion(fVersionHW, fVersionFW)) {
            if (fVersionHW == 0) fVersionHW = 1;
            if (fVersionFW == 0) fVersionFW = 1;
        }
        if (!OpenAborted()) GetProtocolVersion(nullptr);
    }
    return fOpenReadsFollow || EndOpen();
}

bool TCommonOrlixUsbDevice::OpenAborted() const { return fLastError == ERROR_OPERATION_ABORTED; }

// The one rule of a truthful open: after the open's requests the connection must still work. A device
// that let one of them run out of time has failed it (the rest then ended at once instead of each
// waiting its own time), and one that closed it or broke the protocol is gone; either way the values
// read are not the device's, so the open fails with that error.
bool TCommonOrlixUsbDevice::EndOpen() {
    uint32_t error = fTransport ? fTransport->ConnectionError() : ERROR_INVALID_HANDLE;
    if (error == 0 && OpenAborted()) error = ERROR_OPERATION_ABORTED;
    if (fTransport) fTransport->FailOnTimeout(false);
    if (error == 0) return true;
    Close();
    fLastError = error;
    return false;
}

// One reader per IN pipe of interface 0, in pipe-index order: bulk pipes carry data, interrupt pipes
// events. They read from the main loop unless a worker thread is asked for (see TUsbDevice).
void TCommonOrlixUsbDevice::StartWinUsbReaders() {
    USB_INTERFACE_DESCRIPTOR descriptor{};
    if (!fTransport->QueryInterfaceSettings(0, &descriptor)) return;
    const bool inLoop = ReadInLoop() && SynchronizeThread();
    for (uint8_t i = 0; i < descriptor.bNumEndpoints; ++i) {
        WINUSB_PIPE_INFORMATION info{};
        if (!fTransport->QueryPipe(0, i, &info)) continue;
        if ((info.PipeId & kPipeDirectionIn) == 0) continue;
        const bool data = info.PipeType == UsbdPipeTypeBulk;
        if (!data && info.PipeType != UsbdPipeTypeInterrupt) continue;
        if (inLoop) {
            auto reader = std::make_unique<TWinUsbLoopPipeReader>(
                *fTransport, &info, [this, data](TObject* Sender, std::span<const uint8_t> bytes) {
                    if (data)
                        DataPipeLent(Sender, bytes);
                    else
                        EventPipeLent(Sender, bytes);
                });
            TWinUsbLoopPipeReader* started = reader.get();
            fWinUsbLoopReaders.push_back(std::move(reader));
            started->Start();
            continue;
        }
        TWinUsbPipeReadDataEvent handler;
        if (data)
            handler = [this](TObject* Sender, TDataBlock Buffer, uint32_t Length) {
                DataPipeRead(Sender, std::move(Buffer), Length);
            };
        else
            handler = [this](TObject* Sender, TDataBlock Buffer, uint32_t Length) {
                EventPipeRead(Sender, std::move(Buffer), Length);
            };
        auto reader = std::make_unique<TWinUsbBulkPipeReader>(*fTransport, &info, std::move(handler), SynchronizeThread());
        TWinUsbBulkPipeReader* started = reader.get();
        fWinUsbReaders.push_back(std::move(reader));
        started->Resume();
    }
}

void TCommonOrlixUsbDevice::FreeWinUsb() {
    fWinUsbLoopReaders.clear();  // each reader stops and drains its pipe before it goes
    fWinUsbReaders.clear();
    hWinUsb = INVALID_WINUSB_HANDLE;  // the transport goes with the device's Close
}

void TCommonOrlixUsbDevice::Close() {
    QV_ASSERT_DEVICE_THREAD();
    FreeWinUsb();
    TUsbDevice::Close();
}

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

void TCommonOrlixUsbDevice::DataPipeLent(TObject*, std::span<const uint8_t> Data) {
    DoData(Data.data(), static_cast<uint32_t>(Data.size()));
}

void TCommonOrlixUsbDevice::EventPipeLent(TObject*, std::span<const uint8_t> Data) {
    DoEvent(Data.data(), static_cast<uint32_t>(Data.size()));
}

bool TCommonOrlixUsbDevice::NeedToRecoverOptionsAfterUpdate() { return true; }

std::string TCommonOrlixUsbDevice::ModelDescription() { return "Orlix USB device"; }

std::string TCommonOrlixUsbDevice::ModelType() { return {}; }

void TCommonOrlixUsbDevice::Log(const std::string& s) {
    if (!fLogging) return;
    if (fLog != nullptr) fLog->push_back(s);
    if (fOnLog) fOnLog(this);
}

}  // namespace qv
