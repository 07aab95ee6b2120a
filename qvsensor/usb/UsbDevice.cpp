#include "qvsensor/usb/UsbDevice.h"

#include "qvsensor/platform/Errors.h"

namespace qv {

TUsbDevice::TUsbDevice(TCreateKey key, TComponent* AOwner, std::string APath)
    : TComponent(key, AOwner), fDevicePath(std::move(APath)) {}

void TUsbDevice::AfterConstruction() { InitFields(); }

void TUsbDevice::BeforeDestruction() {
    Close();
    DoneFields();
}

void TUsbDevice::DataReceived(TDataBlock, int32_t) {}

void TUsbDevice::InitFields() {
    hDev = -1;
    fLastError = 0;
    fOverlapped = true;
    fPollReads = true;
}

void TUsbDevice::DoneFields() { Close(); }

// Opening a device path needs the transports, which are not built yet.
bool TUsbDevice::Open() {
    fLastError = 0;
    if (Opened()) return false;
    fLastError = ERROR_FILE_NOT_FOUND;
    return false;
}

void TUsbDevice::Close() {
    hDev = -1;
    fLastError = 0;
}

}  // namespace qv
