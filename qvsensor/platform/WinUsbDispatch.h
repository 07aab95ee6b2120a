// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The generic-driver function table that LoadWinUsb binds by default: each call goes to the provider
/// that serves its handle, the libusb one for USB devices (LibUsbDevice.h) and the device-socket one
/// for sensors of the device directory (WinUsbFunctions.h). Neither provider knows of the other, and
/// callers need not know which one serves them. A read is collected by the provider that issued it.

#include "qvsensor/platform/WinUsbFunctions.h"

namespace qv {

const TWinUsbFunctionTable* WinUsbFunctionsByHandle();

}  // namespace qv
