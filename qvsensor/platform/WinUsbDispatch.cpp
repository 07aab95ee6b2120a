// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/platform/WinUsbDispatch.h"

#include "qvsensor/platform/LibUsbDevice.h"

namespace qv {
namespace {

const TWinUsbFunctionTable& For(WINUSB_INTERFACE_HANDLE handle) {
    const bool usb = handle <= static_cast<WINUSB_INTERFACE_HANDLE>(INT32_MAX) &&
                     IsUsbDeviceHandle(static_cast<TDeviceHandle>(handle));
    return usb ? *LibUsbWinUsbFunctions() : *DeviceFileWinUsbFunctions();
}

bool Initialize(TDeviceHandle DeviceHandle, WINUSB_INTERFACE_HANDLE* InterfaceHandle) {
    const TWinUsbFunctionTable& table =
        IsUsbDeviceHandle(DeviceHandle) ? *LibUsbWinUsbFunctions() : *DeviceFileWinUsbFunctions();
    return table.Initialize(DeviceHandle, InterfaceHandle);
}

bool Free(WINUSB_INTERFACE_HANDLE h) { return For(h).Free(h); }

bool GetDescriptor(WINUSB_INTERFACE_HANDLE h, uint8_t type, uint8_t index, uint16_t language, uint8_t* buffer,
                   uint32_t length, uint32_t* transferred) {
    return For(h).GetDescriptor(h, type, index, language, buffer, length, transferred);
}

bool ControlTransfer(WINUSB_INTERFACE_HANDLE h, WINUSB_SETUP_PACKET setup, uint8_t* buffer, uint32_t length,
                     uint32_t* transferred, TOverlapped* overlapped) {
    return For(h).ControlTransfer(h, setup, buffer, length, transferred, overlapped);
}

bool ReadPipe(WINUSB_INTERFACE_HANDLE h, uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* transferred,
              TOverlapped* overlapped) {
    return For(h).ReadPipe(h, pipe, buffer, length, transferred, overlapped);
}

// By the read, not the handle: a read may be collected after its interface was freed.
bool GetOverlappedResult(WINUSB_INTERFACE_HANDLE h, TOverlapped* overlapped, uint32_t* transferred, bool wait) {
    const bool usb = overlapped != nullptr && IsLibUsbOverlapped(*overlapped);
    const TWinUsbFunctionTable& table = usb ? *LibUsbWinUsbFunctions() : *DeviceFileWinUsbFunctions();
    return table.GetOverlappedResult(h, overlapped, transferred, wait);
}

bool AbortPipe(WINUSB_INTERFACE_HANDLE h, uint8_t pipe) { return For(h).AbortPipe(h, pipe); }

bool QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE h, uint8_t alt, USB_INTERFACE_DESCRIPTOR* descriptor) {
    return For(h).QueryInterfaceSettings(h, alt, descriptor);
}

bool QueryPipe(WINUSB_INTERFACE_HANDLE h, uint8_t alt, uint8_t index, WINUSB_PIPE_INFORMATION* info) {
    return For(h).QueryPipe(h, alt, index, info);
}

bool GetPipePolicy(WINUSB_INTERFACE_HANDLE h, uint8_t pipe, uint32_t type, uint32_t* length, void* value) {
    return For(h).GetPipePolicy(h, pipe, type, length, value);
}

bool ResetPipe(WINUSB_INTERFACE_HANDLE h, uint8_t pipe) { return For(h).ResetPipe(h, pipe); }

bool SetPipePolicy(WINUSB_INTERFACE_HANDLE h, uint8_t pipe, uint32_t type, uint32_t length, const void* value) {
    return For(h).SetPipePolicy(h, pipe, type, length, value);
}

const TWinUsbFunctionTable kTable{
    Initialize, Free,     GetDescriptor, ControlTransfer, ReadPipe,      GetOverlappedResult,
    AbortPipe,  QueryInterfaceSettings, QueryPipe, GetPipePolicy, ResetPipe, SetPipePolicy,
};

}  // namespace

const TWinUsbFunctionTable* WinUsbFunctionsByHandle() { return &kTable; }

}  // namespace qv
