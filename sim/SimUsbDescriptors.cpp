// SPDX-License-Identifier: Apache-2.0
#include "sim/SimUsbDescriptors.h"

#include "sim/SimDriver.h"
#include "sim/SimWinUsb.h"

#include <string>

namespace qv::sim {

namespace {

constexpr uint16_t kUsb20 = 0x0200;
constexpr uint16_t kUsb21 = 0x0210;
constexpr uint32_t kWindowsVersion81 = 0x06030000;

/// The MS OS 2.0 platform capability UUID {D8DD60DF-4589-4CC7-9CD2-659D9E648A9F} as it is sent.
constexpr uint8_t kMsOsPlatformUuid[16] = {0xDF, 0x60, 0xDD, 0xD8, 0x89, 0x45, 0xC7, 0x4C,
                                           0x9C, 0xD2, 0x65, 0x9D, 0x9E, 0x64, 0x8A, 0x9F};

void AppendUtf16(TBytes& b, const std::string& text) {
    // Each byte of the text becomes one 16-bit unit.
    for (unsigned char c : text) AppendU16(b, c);
}

TBytes StringDescriptor(const std::string& text) {
    // bLength counts the two header bytes plus two bytes per character: "qvsim" gives 2 + 10 = 12.
    TBytes d{static_cast<uint8_t>(2 + 2 * text.size()), kDescriptorTypeString};
    AppendUtf16(d, text);
    return d;
}

}  // namespace

TBytes UsbDeviceDescriptor(const TSimSensorConfig& config) {
    TBytes d = DeviceDescriptor(config);
    // Offset 2 is bcdUSB; 2.1 is announced only when a BOS is offered.
    PutU16(d, 2, config.MsOsDescriptors ? kUsb21 : kUsb20);
    return d;
}

TBytes UsbConfigurationDescriptor() {
    // Uses a default configuration and asks for up to 0xFFFF bytes, so the full configuration
    // descriptor comes back untruncated.
    const TSimWinUsb winUsb{TSimSensorConfig{}};
    return winUsb.GetDescriptor(kDescriptorTypeConfiguration, 0, 0, 0xFFFF).Data;
}

std::optional<TBytes> UsbStringDescriptor(const TSimSensorConfig& config, uint8_t index) {
    switch (index) {
        case 0: return TBytes{4, kDescriptorTypeString, 0x09, 0x04};  // English (United States)
        case 1: return StringDescriptor(kUsbManufacturer);
        case 2: return StringDescriptor(kUsbProduct);
        case 3: return StringDescriptor(SerialHex(config.Serial));
        default: return std::nullopt;
    }
}

std::optional<TBytes> UsbBosDescriptor(const TSimSensorConfig& config) {
    if (!config.MsOsDescriptors) return std::nullopt;
    constexpr uint8_t kCapabilityLength = 28;
    TBytes d{5, kDescriptorTypeBos};
    // wTotalLength is the 5-byte BOS header plus the single 28-byte capability, which is 33.
    AppendU16(d, 5 + kCapabilityLength);
    d.push_back(1);  // one capability
    d.insert(d.end(), {kCapabilityLength, 0x10, 0x05, 0x00});  // device capability: platform
    d.insert(d.end(), std::begin(kMsOsPlatformUuid), std::end(kMsOsPlatformUuid));
    AppendU32(d, kWindowsVersion81);
    // The set is built here to take its size, so the length announced in the BOS always matches
    // what MsOsDescriptorSet returns.
    AppendU16(d, static_cast<uint16_t>(MsOsDescriptorSet(config).size()));
    d.push_back(kMsOsVendorCode);
    d.push_back(0);  // no alternate enumeration
    return d;
}

TBytes MsOsDescriptorSet(const TSimSensorConfig& config) {
    TBytes compatibleId;
    // This feature is 20 bytes: a 4-byte header, the 8-byte compatible id and 8 zero bytes of
    // sub-compatible id.
    AppendU16(compatibleId, 20);
    AppendU16(compatibleId, 0x0003);  // feature: compatible id
    for (char c : std::string("WINUSB\0\0", 8)) compatibleId.push_back(static_cast<uint8_t>(c));
    compatibleId.resize(20, 0);       // no sub-compatible id

    // The name keeps its terminating NUL (21 characters). The value ends with two NULs, closing
    // both the string and the multi-string list.
    const std::string name("DeviceInterfaceGUIDs\0", 21);
    const std::string value = config.InterfaceGuid + std::string("\0\0", 2);
    TBytes property;
    // The header is 10 bytes plus both strings in 16-bit units. For example, a 38-character GUID
    // gives a value of 40 characters and a total of 10 + 42 + 80 = 132.
    AppendU16(property, static_cast<uint16_t>(10 + 2 * name.size() + 2 * value.size()));
    AppendU16(property, 0x0004);  // feature: registry property
    AppendU16(property, 7);       // REG_MULTI_SZ
    AppendU16(property, static_cast<uint16_t>(2 * name.size()));
    AppendUtf16(property, name);
    AppendU16(property, static_cast<uint16_t>(2 * value.size()));
    AppendUtf16(property, value);

    TBytes set;
    AppendU16(set, 10);
    AppendU16(set, 0x0000);  // set header
    AppendU32(set, kWindowsVersion81);
    // The total is the 10-byte set header, the 20-byte compatible id and the property.
    AppendU16(set, static_cast<uint16_t>(10 + compatibleId.size() + property.size()));
    set.insert(set.end(), compatibleId.begin(), compatibleId.end());
    set.insert(set.end(), property.begin(), property.end());
    return set;
}

std::optional<TBytes> UsbDescriptor(const TSimSensorConfig& config, uint8_t type, uint8_t index) {
    switch (type) {
        // Device, configuration and BOS descriptors exist only at index 0; other indexes stall.
        case kDescriptorTypeDevice: return index == 0 ? std::optional(UsbDeviceDescriptor(config)) : std::nullopt;
        case kDescriptorTypeConfiguration:
            return index == 0 ? std::optional(UsbConfigurationDescriptor()) : std::nullopt;
        case kDescriptorTypeString: return UsbStringDescriptor(config, index);
        case kDescriptorTypeBos: return index == 0 ? UsbBosDescriptor(config) : std::nullopt;
        default: return std::nullopt;
    }
}

}  // namespace qv::sim
