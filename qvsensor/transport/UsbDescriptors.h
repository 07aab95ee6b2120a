// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Reading what a USB device says of itself, without talking to it twice: the sensor's shape in its
/// configuration descriptors, the Microsoft OS descriptors that may name its device-interface class
/// (2.0 descriptor set found through the BOS platform capability; 1.0 extended properties as the older
/// form), and the sensor ID lists ("VVVV:PPPP" entries). Pure functions over bytes and text: every
/// length is checked against what was received before it is used.
///
/// Thread contract: thread-safe (pure functions).

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qv {

/// A vendor and product ID pair.
using TUsbId = std::pair<uint16_t, uint16_t>;

/// What the device and configuration descriptors tell (the raw bytes of sysfs "descriptors" or of
/// the usbfs node: the device descriptor, then the configuration descriptors).
struct TUsbDeviceSummary {
    uint16_t Vendor = 0;
    uint16_t Product = 0;
    uint16_t UsbVersion = 0;  ///< bcdUSB: 0x0201 and later may have a BOS descriptor
    uint8_t StringCount = 0;  ///< iManufacturer, iProduct or iSerialNumber set: string descriptors exist
    /// Interface 0, alternate setting 0 is vendor-specific with exactly one bulk IN and one interrupt
    /// IN endpoint.
    bool SensorShape = false;
    /// Why it lacks the shape, in words, when it does.
    std::string ShapeWhy;
};

/// Nullopt when the bytes do not begin with a whole device descriptor.
std::optional<TUsbDeviceSummary> SummarizeUsbDescriptors(std::span<const uint8_t> bytes);

/// The MS OS 2.0 platform capability of a BOS descriptor.
struct TMsOs20Capability {
    uint8_t VendorCode = 0;
    uint16_t SetLength = 0;
};
std::optional<TMsOs20Capability> FindMsOs20Capability(std::span<const uint8_t> bos);

/// The device-interface GUIDs an MS OS 2.0 descriptor set gives the device or the function that
/// starts at interface 0, as written (braces and case kept).
std::vector<std::string> MsOs20InterfaceGuids(std::span<const uint8_t> set);

/// The vendor code of an MS OS 1.0 string descriptor (string 0xEE, "MSFT100"); nullopt when it is not one.
std::optional<uint8_t> MsOs10VendorCode(std::span<const uint8_t> string);
/// The device-interface GUIDs of an MS OS 1.0 extended properties descriptor.
std::vector<std::string> MsOs10InterfaceGuids(std::span<const uint8_t> properties);

/// True when text names guid ("{XXXXXXXX-...}" with or without braces, any case).
bool SameGuidText(const std::string& text, const std::string& guid);

/// One ID list: the entries, and a line per entry that could not be read ("line 3: ...").
struct TUsbIdList {
    std::set<TUsbId> Ids;
    std::vector<std::string> Errors;
};
/// A list file: one "VVVV:PPPP" (hexadecimal) per line; '#' starts a comment; blank lines are skipped.
TUsbIdList ParseUsbIdFile(const std::string& text);
/// The environment form: "VVVV:PPPP[,VVVV:PPPP...]".
TUsbIdList ParseUsbIdVariable(const std::string& text);
/// "VVVV:PPPP" in lower-case hexadecimal.
std::string UsbIdText(const TUsbId& id);

}  // namespace qv
