// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The generic-USB-driver function table and its first provider. The usb layer's LoadWinUsb binds the
/// table at run time, once per process, from the first provider whose table is complete. The provider
/// here drives WinUSB-bound devices of the device directory over the device protocol (DeviceFile.h);
/// a second one, backed by libusb for real sensors, can be added to the provider list without touching
/// the callers.
///
/// Semantics follow the generic driver: every function answers false on failure with the code in
/// GetLastDeviceError(); ReadPipe with an overlapped record answers false with ERROR_IO_PENDING once the
/// read is on its way; AbortPipe ends every read of the pipe (ERROR_OPERATION_ABORTED) before it returns;
/// control transfers are synchronous and bounded by the control pipe's PIPE_TRANSFER_TIMEOUT policy
/// (10000 ms until one is set). Thread-safe.

#include <cstddef>
#include <cstdint>

#include "qvsensor/platform/DeviceFile.h"

namespace qv {

/// The interface handle of an initialised device; all bits set means none.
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

/// The functions the system calls, in binding order. A provider fills every entry.
struct TWinUsbFunctionTable {
    bool (*Initialize)(TDeviceHandle DeviceHandle, WINUSB_INTERFACE_HANDLE* InterfaceHandle);
    bool (*Free)(WINUSB_INTERFACE_HANDLE InterfaceHandle);
    bool (*GetDescriptor)(WINUSB_INTERFACE_HANDLE InterfaceHandle, uint8_t DescriptorType, uint8_t Index,
                          uint16_t LanguageID, uint8_t* Buffer, uint32_t BufferLength, uint32_t* LengthTransferred);
    bool (*ControlTransfer)(WINUSB_INTERFACE_HANDLE InterfaceHandle, WINUSB_SETUP_PACKET SetupPacket, uint8_t* Buffer,
                            uint32_t BufferLength, uint32_t* LengthTransferred, TOverlapped* Overlapped);
    bool (*ReadPipe)(WINUSB_INTERFACE_HANDLE InterfaceHandle, uint8_t PipeID, uint8_t* Buffer, uint32_t BufferLength,
                     uint32_t* LengthTransferred, TOverlapped* Overlapped);
    bool (*GetOverlappedResult)(WINUSB_INTERFACE_HANDLE InterfaceHandle, TOverlapped* Overlapped,
                                uint32_t* NumberOfBytesTransferred, bool Wait);
    bool (*AbortPipe)(WINUSB_INTERFACE_HANDLE InterfaceHandle, uint8_t PipeID);
    bool (*QueryInterfaceSettings)(WINUSB_INTERFACE_HANDLE InterfaceHandle, uint8_t AlternateInterfaceNumber,
                                   USB_INTERFACE_DESCRIPTOR* UsbAltInterfaceDescriptor);
    bool (*QueryPipe)(WINUSB_INTERFACE_HANDLE InterfaceHandle, uint8_t AlternateInterfaceNumber, uint8_t PipeIndex,
                      WINUSB_PIPE_INFORMATION* PipeInformation);
    bool (*GetPipePolicy)(WINUSB_INTERFACE_HANDLE InterfaceHandle, uint8_t PipeID, uint32_t PolicyType,
                          uint32_t* ValueLength, void* Value);
    bool (*ResetPipe)(WINUSB_INTERFACE_HANDLE InterfaceHandle, uint8_t PipeID);
    bool (*SetPipePolicy)(WINUSB_INTERFACE_HANDLE InterfaceHandle, uint8_t PipeID, uint32_t PolicyType,
                          uint32_t ValueLength, const void* Value);
};

/// A provider's GetDescriptor: the standard GET_DESCRIPTOR request sent through its own ControlTransfer.
bool GetDescriptorByControlTransfer(decltype(TWinUsbFunctionTable::ControlTransfer) controlTransfer,
                                    WINUSB_INTERFACE_HANDLE InterfaceHandle, uint8_t DescriptorType, uint8_t Index,
                                    uint16_t LanguageID, uint8_t* Buffer, uint32_t BufferLength,
                                    uint32_t* LengthTransferred);

/// True when every entry of the table is filled.
bool WinUsbTableComplete(const TWinUsbFunctionTable& table);

/// The table over device files of the device directory.
const TWinUsbFunctionTable* DeviceFileWinUsbFunctions();

}  // namespace qv
