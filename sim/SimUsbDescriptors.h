// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// What an emulated USB sensor shows on the bus besides its vendor requests: the device descriptor
/// (USB 2.1 when it has a BOS), the configuration, string descriptors, and the BOS with an MS OS 2.0
/// platform capability whose descriptor set advertises the sensor's device-interface GUID and binds
/// it to the generic USB driver. Pure functions of the sensor's configuration.
///
/// Thread contract: thread-safe (pure functions).

#include "sim/SimConfig.h"
#include "sim/SimWire.h"

#include <cstdint>
#include <optional>

namespace qv::sim {

inline constexpr uint8_t kDescriptorTypeDevice = 1;
inline constexpr uint8_t kDescriptorTypeConfiguration = 2;
inline constexpr uint8_t kDescriptorTypeString = 3;
inline constexpr uint8_t kDescriptorTypeBos = 15;

/// Vendor request code of the MS OS 2.0 descriptor set (announced in the BOS; no firmware request
/// uses it) and the wIndex that asks for the set.
inline constexpr uint8_t kMsOsVendorCode = 0x20;
inline constexpr uint16_t kMsOsDescriptorIndex = 7;

/// Strings of the device: 1 manufacturer, 2 product, 3 serial number.
inline constexpr const char* kUsbManufacturer = "qvsim";
inline constexpr const char* kUsbProduct = "QV sensor (emulated)";

/// The 18-byte device descriptor: the sensor's, announcing USB 2.1 when it carries a BOS.
TBytes UsbDeviceDescriptor(const TSimSensorConfig& config);
/// The configuration descriptor with its interface and two endpoints.
TBytes UsbConfigurationDescriptor();
/// String descriptor `index` (0: the language list), or nothing for an index the device lacks.
std::optional<TBytes> UsbStringDescriptor(const TSimSensorConfig& config, uint8_t index);
/// The BOS with the MS OS 2.0 platform capability; nothing when the sensor has no OS descriptors.
std::optional<TBytes> UsbBosDescriptor(const TSimSensorConfig& config);
/// The MS OS 2.0 descriptor set: compatible id and the DeviceInterfaceGUIDs registry property.
TBytes MsOsDescriptorSet(const TSimSensorConfig& config);

/// A descriptor by type and index as GET_DESCRIPTOR answers it (not yet cut to wLength), or nothing
/// when the device has no such descriptor (the request stalls).
std::optional<TBytes> UsbDescriptor(const TSimSensorConfig& config, uint8_t type, uint8_t index);

}  // namespace qv::sim
