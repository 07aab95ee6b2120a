// SPDX-License-Identifier: Apache-2.0
// The descriptors an emulated USB sensor shows: BOS with the MS OS 2.0 platform capability, and the
// descriptor set that carries the interface GUID, parsed back field by field as a host reads them.
#include "sim/SimUsbDescriptors.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::sim::test {
namespace {

std::string Utf16ToAscii(const uint8_t* p, size_t bytes) {
    std::string s;
    for (size_t i = 0; i + 1 < bytes; i += 2) s += static_cast<char>(p[i]);
    return s;
}

TEST(SimUsbDescriptors, BosAnnouncesTheDescriptorSetItsVendorRequestAnswers) {
    TSimSensorConfig config;
    const auto bos = UsbBosDescriptor(config);
    ASSERT_TRUE(bos);
    ASSERT_EQ(bos->size(), 33u);
    EXPECT_EQ(GetU16(bos->data() + 2), bos->size());
    EXPECT_EQ((*bos)[4], 1);                               // one capability
    EXPECT_EQ((*bos)[7], 0x05);                            // platform
    EXPECT_EQ((*bos)[9], 0xDF);                            // the MS OS 2.0 UUID starts
    const TBytes set = MsOsDescriptorSet(config);
    EXPECT_EQ(GetU16(bos->data() + 29), set.size());
    EXPECT_EQ((*bos)[31], kMsOsVendorCode);
    EXPECT_EQ(GetU16(UsbDeviceDescriptor(config).data() + 2), 0x0210);
}

TEST(SimUsbDescriptors, DescriptorSetCarriesTheConfiguredGuid) {
    for (const char* guid : {"{6DD29847-8B42-4AB4-AB06-4B9BF751334C}", "{00112233-4455-6677-8899-AABBCCDDEEFF}"}) {
        TSimSensorConfig config;
        config.InterfaceGuid = guid;
        const TBytes set = MsOsDescriptorSet(config);
        ASSERT_EQ(GetU16(set.data() + 8), set.size());
        // Walk the features: compatible id, then the registry property.
        size_t at = 10;
        ASSERT_EQ(GetU16(set.data() + at + 2), 3);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(set.data() + at + 4)), "WINUSB");
        at += GetU16(set.data() + at);
        ASSERT_EQ(GetU16(set.data() + at + 2), 4);
        EXPECT_EQ(GetU16(set.data() + at + 4), 7);
        const size_t nameLength = GetU16(set.data() + at + 6);
        EXPECT_EQ(Utf16ToAscii(set.data() + at + 8, nameLength), std::string("DeviceInterfaceGUIDs\0", 21));
        const size_t dataAt = at + 8 + nameLength;
        const size_t dataLength = GetU16(set.data() + dataAt);
        EXPECT_EQ(Utf16ToAscii(set.data() + dataAt + 2, dataLength), std::string(guid) + std::string("\0\0", 2));
        EXPECT_EQ(dataAt + 2 + dataLength, set.size());
    }
}

TEST(SimUsbDescriptors, WithoutOsDescriptorsThereIsNoBos) {
    TSimSensorConfig config;
    config.MsOsDescriptors = false;
    EXPECT_FALSE(UsbBosDescriptor(config));
    EXPECT_FALSE(UsbDescriptor(config, kDescriptorTypeBos, 0));
    EXPECT_EQ(GetU16(UsbDeviceDescriptor(config).data() + 2), 0x0200);
    EXPECT_FALSE(UsbDescriptor(config, kDescriptorTypeString, 4));
    EXPECT_EQ(UsbDescriptor(config, kDescriptorTypeConfiguration, 0)->size(), 32u);
}

}  // namespace
}  // namespace qv::sim::test
