// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/platform/WinUsbFunctions.h"

#include <cstring>
#include <unordered_map>

#include "qvsensor/platform/Errors.h"
#include "qvsensor/platform/ThreadAnnotations.h"

namespace qv {
namespace {

// The control-pipe time-out each interface starts with at Initialize. The interface and pipe
// queries, pipe-policy calls and ResetPipe always use this value; SetPipePolicy never changes it
// for them.
constexpr uint32_t DEFAULT_CONTROL_TIMEOUT_MS = 10000;
// SetPipePolicy copies a new PIPE_TRANSFER_TIMEOUT into the table only for this pipe.
constexpr uint8_t CONTROL_PIPE = 0;

/// Initialised interfaces and their control-pipe time-out. An interface handle is the value of the
/// device handle it was made from; it is valid from Initialize to Free.
struct TInterfaces {
    TMutex Mutex;
    // There is one entry per interface handle. Because a handle is its device handle's value,
    // initialising the same device twice leaves one entry, and a single Free removes it.
    std::unordered_map<WINUSB_INTERFACE_HANDLE, uint32_t> ControlTimeoutMs QV_GUARDED_BY(Mutex);
};

TInterfaces& Interfaces() {
    // A function-local static is built on the first call under the language's thread-safe
    // initialisation, so every provider function shares this one instance.
    static TInterfaces interfaces;
    return interfaces;
}

/// The device handle of an initialised interface, and its control time-out; false with
/// ERROR_INVALID_HANDLE otherwise.
bool Resolve(WINUSB_INTERFACE_HANDLE handle, TDeviceHandle& device, uint32_t* controlTimeoutMs = nullptr) {
    TInterfaces& interfaces = Interfaces();
    TMutexLock lock(interfaces.Mutex);
    auto it = interfaces.ControlTimeoutMs.find(handle);
    if (it == interfaces.ControlTimeoutMs.end()) {
        SetLastDeviceError(ERROR_INVALID_HANDLE);
        return false;
    }
    // Membership in the map is the whole check: the device handle is the interface handle cast
    // back.
    device = static_cast<TDeviceHandle>(handle);
    if (controlTimeoutMs) *controlTimeoutMs = it->second;
    return true;
}

// Accepts only a non-negative device handle bound to the generic driver. A failing
// GetDeviceBinding keeps its own error, and the interface handle given out has the device handle's
// value.
bool Initialize(TDeviceHandle DeviceHandle, WINUSB_INTERFACE_HANDLE* InterfaceHandle) {
    TDeviceBinding binding = TDeviceBinding::Driver;
    if (InterfaceHandle == nullptr || DeviceHandle < 0) {
        SetLastDeviceError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!GetDeviceBinding(DeviceHandle, binding)) return false;
    if (binding != TDeviceBinding::WinUsb) {
        SetLastDeviceError(ERROR_BAD_COMMAND);  // bound to the maker's driver
        return false;
    }
    const auto handle = static_cast<WINUSB_INTERFACE_HANDLE>(DeviceHandle);
    TInterfaces& interfaces = Interfaces();
    TMutexLock lock(interfaces.Mutex);
    // operator[] inserts or overwrites, so re-initialising an interface resets its time-out to
    // 10000 ms.
    interfaces.ControlTimeoutMs[handle] = DEFAULT_CONTROL_TIMEOUT_MS;
    *InterfaceHandle = handle;
    return true;
}

bool Free(WINUSB_INTERFACE_HANDLE InterfaceHandle) {
    TInterfaces& interfaces = Interfaces();
    TMutexLock lock(interfaces.Mutex);
    // erase returns how many entries went. Zero means the handle was never initialised or was
    // already freed, so a second Free fails.
    if (interfaces.ControlTimeoutMs.erase(InterfaceHandle) == 0) {
        SetLastDeviceError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

bool ControlTransfer(WINUSB_INTERFACE_HANDLE InterfaceHandle, WINUSB_SETUP_PACKET SetupPacket, uint8_t* Buffer,
                     uint32_t BufferLength, uint32_t* LengthTransferred, TOverlapped* Overlapped) {
    // The count is zeroed first, so every failure, including an unknown handle, leaves 0.
    if (LengthTransferred) *LengthTransferred = 0;
    TDeviceHandle device = INVALID_DEVICE_HANDLE;
    uint32_t timeoutMs = 0;
    // The time-out is copied under the lock, so a concurrent SetPipePolicy affects only later
    // transfers.
    if (!Resolve(InterfaceHandle, device, &timeoutMs)) return false;
    // Only the synchronous form is offered; the data stage must fit the caller's buffer.
    if (Overlapped != nullptr || BufferLength < SetupPacket.wLength) {
        SetLastDeviceError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // The data stage's size comes from SetupPacket.wLength, not from BufferLength.
    return DeviceControlTransfer(device, SetupPacket, Buffer, LengthTransferred, timeoutMs);
}

bool GetDescriptor(WINUSB_INTERFACE_HANDLE InterfaceHandle, uint8_t DescriptorType, uint8_t Index, uint16_t LanguageID,
                   uint8_t* Buffer, uint32_t BufferLength, uint32_t* LengthTransferred) {
    // Passing this provider's own ControlTransfer gives the descriptor request the same handle
    // check and control time-out.
    return GetDescriptorByControlTransfer(ControlTransfer, InterfaceHandle, DescriptorType, Index, LanguageID, Buffer,
                                          BufferLength, LengthTransferred);
}

bool ReadPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, uint8_t PipeID, uint8_t* Buffer, uint32_t BufferLength,
              uint32_t* LengthTransferred, TOverlapped* Overlapped) {
    TDeviceHandle device = INVALID_DEVICE_HANDLE;
    if (!Resolve(InterfaceHandle, device)) return false;
    // With the caller's record the read is only started. Its result is collected later through
    // GetOverlappedResult.
    if (Overlapped != nullptr) return ReadDevice(device, PipeID, Buffer, BufferLength, *Overlapped);
    TOverlapped local;
    // The wait below is reached only when starting the read on the local record answered
    // ERROR_IO_PENDING.
    if (ReadDevice(device, PipeID, Buffer, BufferLength, local) || GetLastDeviceError() != ERROR_IO_PENDING) return false;
    uint32_t transferred = 0;
    // The qv:: qualifier selects the device-level function, not this same-named wrapper. Wait=true
    // blocks until the read ends.
    const bool ok = qv::GetOverlappedResult(device, local, transferred, true);
    if (LengthTransferred) *LengthTransferred = transferred;
    return ok;
}

bool GetOverlappedResult(WINUSB_INTERFACE_HANDLE InterfaceHandle, TOverlapped* Overlapped,
                         uint32_t* NumberOfBytesTransferred, bool Wait) {
    TDeviceHandle device = INVALID_DEVICE_HANDLE;
    if (Overlapped == nullptr || NumberOfBytesTransferred == nullptr) {
        SetLastDeviceError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // A read outlives a freed interface only until it is waited for: that must still work.
    Resolve(InterfaceHandle, device);
    // When the interface is no longer registered, device stays INVALID_DEVICE_HANDLE and the call
    // still goes to the device layer with the caller's record.
    return qv::GetOverlappedResult(device, *Overlapped, *NumberOfBytesTransferred, Wait);
}

bool AbortPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, uint8_t PipeID) {
    TDeviceHandle device = INVALID_DEVICE_HANDLE;
    // Short-circuit: an unknown handle cancels nothing.
    return Resolve(InterfaceHandle, device) && CancelPipeReads(device, PipeID);
}

bool QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE InterfaceHandle, uint8_t AlternateInterfaceNumber,
                            USB_INTERFACE_DESCRIPTOR* UsbAltInterfaceDescriptor) {
    TDeviceHandle device = INVALID_DEVICE_HANDLE;
    if (!Resolve(InterfaceHandle, device)) return false;
    if (UsbAltInterfaceDescriptor == nullptr) {
        SetLastDeviceError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // The header's static_assert ties INTERFACE_DESCRIPTOR_SIZE to the struct's size, so the copy
    // below fills it exactly.
    uint8_t bytes[INTERFACE_DESCRIPTOR_SIZE];
    // This uses the fixed default, not the interface's control-pipe time-out.
    if (!DeviceQueryInterface(device, AlternateInterfaceNumber, bytes, DEFAULT_CONTROL_TIMEOUT_MS)) return false;
    std::memcpy(UsbAltInterfaceDescriptor, bytes, sizeof bytes);  // all single bytes: layout is wire order
    return true;
}

bool QueryPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, uint8_t AlternateInterfaceNumber, uint8_t PipeIndex,
               WINUSB_PIPE_INFORMATION* PipeInformation) {
    TDeviceHandle device = INVALID_DEVICE_HANDLE;
    if (!Resolve(InterfaceHandle, device)) return false;
    if (PipeInformation == nullptr) {
        SetLastDeviceError(ERROR_INVALID_PARAMETER);
        return false;
    }
    TPipeInfo info;
    if (!DeviceQueryPipe(device, AlternateInterfaceNumber, PipeIndex, info, DEFAULT_CONTROL_TIMEOUT_MS)) return false;
    // Pipe types above 3 have no USBD_PIPE_TYPE value. Such an answer counts as a device failure
    // instead of being cast to an out-of-range enum value.
    if (info.PipeType > UsbdPipeTypeInterrupt) {
        SetLastDeviceError(ERROR_GEN_FAILURE);
        return false;
    }
    *PipeInformation = {static_cast<USBD_PIPE_TYPE>(info.PipeType), info.PipeId, info.MaximumPacketSize, info.Interval};
    return true;
}

bool GetPipePolicy(WINUSB_INTERFACE_HANDLE InterfaceHandle, uint8_t PipeID, uint32_t PolicyType, uint32_t* ValueLength,
                   void* Value) {
    TDeviceHandle device = INVALID_DEVICE_HANDLE;
    if (!Resolve(InterfaceHandle, device)) return false;
    if (ValueLength == nullptr) {
        SetLastDeviceError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // The caller's length is passed by reference to the device layer.
    return DeviceGetPipePolicy(device, PipeID, PolicyType, Value, *ValueLength, DEFAULT_CONTROL_TIMEOUT_MS);
}

bool SetPipePolicy(WINUSB_INTERFACE_HANDLE InterfaceHandle, uint8_t PipeID, uint32_t PolicyType, uint32_t ValueLength,
                   const void* Value) {
    TDeviceHandle device = INVALID_DEVICE_HANDLE;
    if (!Resolve(InterfaceHandle, device)) return false;
    // The device is asked first. A refused policy leaves the stored control time-out as it was.
    if (!DeviceSetPipePolicy(device, PipeID, PolicyType, Value, ValueLength, DEFAULT_CONTROL_TIMEOUT_MS)) return false;
    // Only a 4-byte control-pipe time-out is copied into the table, because ControlTransfer takes
    // its time-out from there. Examples: 2500 is stored as 2500, and 0 becomes INFINITE_TIMEOUT.
    if (PipeID == CONTROL_PIPE && PolicyType == PIPE_TRANSFER_TIMEOUT && ValueLength == 4) {
        uint32_t ms = 0;
        // memcpy reads the value from an untyped pointer without any alignment requirement.
        std::memcpy(&ms, Value, 4);
        TInterfaces& interfaces = Interfaces();
        TMutexLock lock(interfaces.Mutex);
        // The entry is looked up again under the lock. If the interface was freed since Resolve,
        // nothing is stored and the call still answers true.
        if (auto it = interfaces.ControlTimeoutMs.find(InterfaceHandle); it != interfaces.ControlTimeoutMs.end())
            it->second = ms == 0 ? INFINITE_TIMEOUT : ms;  // 0: no time-out, as the generic driver has it
    }
    return true;
}

bool ResetPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, uint8_t PipeID) {
    TDeviceHandle device = INVALID_DEVICE_HANDLE;
    // Short-circuit: an unknown handle sends no reset.
    return Resolve(InterfaceHandle, device) && DeviceResetPipe(device, PipeID, DEFAULT_CONTROL_TIMEOUT_MS);
}

// This positional aggregate must follow TWinUsbFunctionTable's member order, in which ResetPipe
// comes before SetPipePolicy.
const TWinUsbFunctionTable kDeviceFileTable{
    Initialize, Free,     GetDescriptor, ControlTransfer, ReadPipe,      GetOverlappedResult,
    AbortPipe,  QueryInterfaceSettings, QueryPipe, GetPipePolicy, ResetPipe, SetPipePolicy,
};

}  // namespace

// wValue packs the descriptor type into the high byte and the index into the low byte; for
// example, type 2 with index 0 gives 0x0200. The request is device-to-host and sent synchronously
// with no overlapped record.
bool GetDescriptorByControlTransfer(decltype(TWinUsbFunctionTable::ControlTransfer) controlTransfer,
                                    WINUSB_INTERFACE_HANDLE InterfaceHandle, uint8_t DescriptorType, uint8_t Index,
                                    uint16_t LanguageID, uint8_t* Buffer, uint32_t BufferLength,
                                    uint32_t* LengthTransferred) {
    constexpr uint8_t GET_DESCRIPTOR = 6;
    constexpr uint8_t STANDARD_DEVICE_TO_HOST = 0x80;
    // wLength has 16 bits, so a 70000-byte buffer asks for 65535 bytes. BufferLength is passed on
    // unclamped, so the buffer-size check still passes.
    const auto length = static_cast<uint16_t>(std::min<uint32_t>(BufferLength, 0xFFFF));
    const WINUSB_SETUP_PACKET setup{STANDARD_DEVICE_TO_HOST, GET_DESCRIPTOR,
                                    static_cast<uint16_t>(DescriptorType << 8 | Index), LanguageID, length};
    return controlTransfer(InterfaceHandle, setup, Buffer, BufferLength, LengthTransferred, nullptr);
}

bool WinUsbTableComplete(const TWinUsbFunctionTable& table) {
    // A table is complete only when all twelve entries are non-null.
    return table.Initialize && table.Free && table.GetDescriptor && table.ControlTransfer && table.ReadPipe &&
           table.GetOverlappedResult && table.AbortPipe && table.QueryInterfaceSettings && table.QueryPipe &&
           table.GetPipePolicy && table.ResetPipe && table.SetPipePolicy;
}

// The returned pointer refers to a namespace-scope constant, so it stays valid for the whole
// program.
const TWinUsbFunctionTable* DeviceFileWinUsbFunctions() { return &kDeviceFileTable; }

}  // namespace qv
