// SPDX-License-Identifier: Apache-2.0
// What a USB device says of itself: shape, MS OS descriptors, ID lists, device paths. Byte builders
// make each case from its parts, so a case shows the one field it changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvsensor/transport/LibUsbDevice.h"
#include "qvsensor/transport/UsbDescriptors.h"

namespace qv {
namespace {

using TBytes = std::vector<uint8_t>;
// The GUID the MS OS tests expect reported; kOtherGuid differs from it.
const std::string kSensorGuid = "{6DD29847-8B42-4AB4-AB06-4B9BF751334C}";
const std::string kOtherGuid = "{11111111-2222-3333-4444-555555555555}";

void Put16(TBytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(TBytes& b, uint32_t v) {
    Put16(b, static_cast<uint16_t>(v));
    Put16(b, static_cast<uint16_t>(v >> 16));
}
// terminate is false for the MS OS 1.0 string, whose "MSFT100" carries no zero unit.
TBytes Utf16(const std::string& s, bool terminate) {
    TBytes b;
    for (char c : s) Put16(b, static_cast<uint8_t>(c));
    if (terminate) Put16(b, 0);
    return b;
}
void Append(TBytes& b, const TBytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// An 18-byte standard device descriptor, type 1: bcdUSB, class, subclass and protocol 0, max
// packet 64, vendor, product, bcdDevice 0x0100, string indices 1 to 3 and one configuration.
TBytes DeviceDescriptor(uint16_t vendor, uint16_t product, uint16_t bcdUsb = 0x0210) {
    TBytes b{18, 1};
    Put16(b, bcdUsb);
    b.insert(b.end(), {0, 0, 0, 64});
    Put16(b, vendor);
    Put16(b, product);
    Put16(b, 0x0100);
    b.insert(b.end(), {1, 2, 3, 1});
    return b;
}

// Address bit 7 set marks an IN endpoint; attributes 2 is bulk and 3 interrupt.
struct TEndpoint {
    uint8_t Address;
    uint8_t Attributes;
};

TBytes Interface(uint8_t number, uint8_t alt, uint8_t cls, const std::vector<TEndpoint>& endpoints) {
    // A 9-byte interface descriptor, type 4, whose endpoint count follows the list, then a 7-byte
    // endpoint descriptor (type 5, max packet 64, interval 1) for each endpoint: two endpoints
    // make 9 + 14 = 23 bytes.
    TBytes b{9, 4, number, alt, static_cast<uint8_t>(endpoints.size()), cls, 0, 0, 0};
    for (const auto& e : endpoints) {
        b.insert(b.end(), {7, 5, e.Address, e.Attributes});
        Put16(b, 64);
        b.push_back(1);
    }
    return b;
}

TBytes Configuration(const TBytes& interfaces) {
    TBytes b{9, 2};
    // wTotalLength counts its own 9 bytes plus what follows: one interface with two endpoints
    // gives 32.
    Put16(b, static_cast<uint16_t>(9 + interfaces.size()));
    // One interface, configuration value 1, no string, attributes 0x80 and max power 50, however
    // many interface descriptors follow.
    b.insert(b.end(), {1, 1, 0, 0x80, 50});
    Append(b, interfaces);
    return b;
}

const TEndpoint kBulkIn{0x81, 2};
const TEndpoint kInterruptIn{0x82, 3};
const TEndpoint kBulkOut{0x01, 2};

// The expected results define the shape: interface 0, alternate setting 0, class 0xFF, with
// exactly one bulk IN and one interrupt IN in either order; interfaces after it don't change it.
TEST(UsbShape, TableOfInterfaces) {
    struct TCase {
        const char* Name;
        TBytes Interfaces;
        bool Shape;
    };
    const TCase cases[] = {
        {"sensor", Interface(0, 0, 0xFF, {kBulkIn, kInterruptIn}), true},
        {"endpoints in either order", Interface(0, 0, 0xFF, {kInterruptIn, kBulkIn}), true},
        {"not vendor-specific", Interface(0, 0, 0x03, {kBulkIn, kInterruptIn}), false},
        {"a bulk OUT besides", Interface(0, 0, 0xFF, {kBulkIn, kInterruptIn, kBulkOut}), false},
        {"no interrupt IN", Interface(0, 0, 0xFF, {kBulkIn}), false},
        {"two bulk IN", Interface(0, 0, 0xFF, {kBulkIn, {0x83, 2}}), false},
        {"shape only on interface 1",
         [] {
             // Interface 0 is class 0x08, so the matching interface 1 is not counted.
             TBytes b = Interface(0, 0, 0x08, {kBulkIn});
             Append(b, Interface(1, 0, 0xFF, {kBulkIn, kInterruptIn}));
             return b;
         }(),
         false},
        {"shape only in alternate setting 1",
         [] {
             // Alternate setting 0 has no endpoints; a shape only in setting 1 is not counted.
             TBytes b = Interface(0, 0, 0xFF, {});
             Append(b, Interface(0, 1, 0xFF, {kBulkIn, kInterruptIn}));
             return b;
         }(),
         false},
        {"interface 1 after the sensor's",
         [] {
             TBytes b = Interface(0, 0, 0xFF, {kBulkIn, kInterruptIn});
             Append(b, Interface(1, 0, 0xFF, {kBulkOut}));
             return b;
         }(),
         true},
    };
    for (const auto& c : cases) {
        // Every case sits behind the same device descriptor, so vendor and product are checked
        // too.
        TBytes bytes = DeviceDescriptor(0x1234, 0x5678);
        Append(bytes, Configuration(c.Interfaces));
        const auto summary = SummarizeUsbDescriptors(bytes);
        ASSERT_TRUE(summary) << c.Name;
        EXPECT_EQ(summary->SensorShape, c.Shape) << c.Name << ": " << summary->ShapeWhy;
        EXPECT_EQ(summary->Vendor, 0x1234) << c.Name;
        EXPECT_EQ(summary->Product, 0x5678) << c.Name;
        // ShapeWhy is empty exactly when the shape matches, so every refusal carries a reason.
        EXPECT_EQ(summary->ShapeWhy.empty(), c.Shape) << c.Name;
    }
}

TEST(UsbShape, BrokenDescriptorsAreNeverReadPastTheirEnd) {
    // 18 + 9 + 9 + 14 = 50 bytes in all.
    TBytes whole = DeviceDescriptor(1, 2);
    Append(whole, Configuration(Interface(0, 0, 0xFF, {kBulkIn, kInterruptIn})));
    // Below 18 bytes the device descriptor is incomplete and no summary comes; from 18 on a
    // summary comes, but the cut falls inside the configuration and the shape is refused.
    for (size_t size = 0; size < whole.size(); ++size) {
        TBytes cut(whole.begin(), whole.begin() + static_cast<long>(size));
        const auto summary = SummarizeUsbDescriptors(cut);
        EXPECT_EQ(summary.has_value(), size >= 18) << size;
        if (summary) {
            EXPECT_FALSE(summary->SensorShape) << size;  // the last endpoint is missing
        }
    }
    TBytes zeroLength = DeviceDescriptor(1, 2);
    // A configuration header whose length byte is 0: the parser must not step zero bytes for ever,
    // and must still return the summary.
    zeroLength.insert(zeroLength.end(), {0, 2, 0, 0});  // a zero length must not loop for ever
    ASSERT_TRUE(SummarizeUsbDescriptors(zeroLength));
    // 18 bytes of the right length but type 2, so the type byte, not only the length, decides.
    EXPECT_FALSE(SummarizeUsbDescriptors(TBytes{18, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// The 28-byte platform capability, as the probe test builds it, with UUID, vendor code and set
// length as parameters.
TBytes PlatformCapability(const uint8_t (&uuid)[16], uint8_t vendorCode, uint16_t setLength) {
    TBytes b{28, 16, 5, 0};
    b.insert(b.end(), std::begin(uuid), std::end(uuid));
    Put32(b, 0x06030000);
    Put16(b, setLength);
    b.push_back(vendorCode);
    b.push_back(0);
    return b;
}

// totalAdjust shifts only the total length written, not the bytes: -28 on a 7-byte extension plus
// a 28-byte capability gives 5 + 35 - 28 = 12, so the capability lies past the declared end.
TBytes Bos(const std::vector<TBytes>& capabilities, int totalAdjust = 0) {
    TBytes body;
    for (const auto& c : capabilities) Append(body, c);
    TBytes b{5, 15};
    Put16(b, static_cast<uint16_t>(5 + body.size() + totalAdjust));
    b.push_back(static_cast<uint8_t>(capabilities.size()));
    Append(b, body);
    return b;
}

// The UUID FindMsOs20Capability is expected to recognize; kOtherUuid is any other.
constexpr uint8_t kMsOs20Uuid[16] = {0xDF, 0x60, 0xDD, 0xD8, 0x89, 0x45, 0xC7, 0x4C,
                                     0x9C, 0xD2, 0x65, 0x9D, 0x9E, 0x64, 0x8A, 0x9F};
constexpr uint8_t kOtherUuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// A 7-byte USB 2.0 extension capability (type 16, kind 2), put first so the scan has to step over
// it.
const TBytes kUsb20Extension{7, 16, 2, 2, 0, 0, 0};

TEST(MsOs20, CapabilityInTheBos) {
    struct TCase {
        const char* Name;
        TBytes Bos;
        bool Found;
    };
    const TCase cases[] = {
        {"after another capability", Bos({kUsb20Extension, PlatformCapability(kMsOs20Uuid, 0x21, 0x00A2)}), true},
        {"alone", Bos({PlatformCapability(kMsOs20Uuid, 0x21, 0x00A2)}), true},
        {"another platform's UUID", Bos({PlatformCapability(kOtherUuid, 0x21, 0x00A2)}), false},
        {"beyond the BOS total length", Bos({kUsb20Extension, PlatformCapability(kMsOs20Uuid, 0x21, 0x00A2)}, -28),
         false},
        {"capability cut short", [] {
             // Dropping 4 bytes leaves 24 of the capability's 28 while the header still claims 33.
             TBytes b = Bos({PlatformCapability(kMsOs20Uuid, 0x21, 0x00A2)});
             b.resize(b.size() - 4);
             return b;
         }(), false},
        {"not a BOS", TBytes{5, 2, 5, 0, 0}, false},
    };
    for (const auto& c : cases) {
        const auto capability = FindMsOs20Capability(c.Bos);
        EXPECT_EQ(capability.has_value(), c.Found) << c.Name;
        // Vendor code and set length read back as given to PlatformCapability, 0x21 and 0x00A2.
        if (capability && c.Found) {
            EXPECT_EQ(capability->VendorCode, 0x21) << c.Name;
            EXPECT_EQ(capability->SetLength, 0x00A2) << c.Name;
        }
    }
}

// Multi-string properties get data type 7 and a second zero unit ending the list; single strings
// get type 1.
TBytes RegistryProperty(const std::string& name, const std::string& value, bool multi) {
    const TBytes nameBytes = Utf16(name, true);
    TBytes data = Utf16(value, true);
    if (multi) Put16(data, 0);
    TBytes b;
    Put16(b, static_cast<uint16_t>(10 + nameBytes.size() + data.size()));
    Put16(b, 4);
    Put16(b, multi ? 7 : 1);
    Put16(b, static_cast<uint16_t>(nameBytes.size()));
    Append(b, nameBytes);
    Put16(b, static_cast<uint16_t>(data.size()));
    Append(b, data);
    return b;
}

// An 8-byte function subset header, type 2, naming the function's first interface, with a length
// of 8 plus its body.
TBytes FunctionSubset(uint8_t firstInterface, const TBytes& body) {
    TBytes b;
    Put16(b, 8);
    Put16(b, 2);
    b.push_back(firstInterface);
    b.push_back(0);
    Put16(b, static_cast<uint16_t>(8 + body.size()));
    Append(b, body);
    return b;
}

TBytes DescriptorSet(const TBytes& body) {
    TBytes b;
    Put16(b, 10);
    Put16(b, 0);
    Put32(b, 0x06030000);
    Put16(b, static_cast<uint16_t>(10 + body.size()));
    Append(b, body);
    return b;
}

// The expected lists show which GUIDs count: device-wide ones and those in a function subset for
// interface 0; a subset for interface 1 is skipped, and other property names give nothing.
TEST(MsOs20, InterfaceGuidsOfTheDescriptorSet) {
    struct TCase {
        const char* Name;
        TBytes Set;
        std::vector<std::string> Guids;
    };
    const TBytes ours = RegistryProperty("DeviceInterfaceGUIDs", kSensorGuid, true);
    const TBytes other = RegistryProperty("DeviceInterfaceGUIDs", kOtherGuid, true);
    const TCase cases[] = {
        {"device-wide, several strings", DescriptorSet(ours), {kSensorGuid}},
        {"single-string form", DescriptorSet(RegistryProperty("DeviceInterfaceGUID", kSensorGuid, false)), {kSensorGuid}},
        {"another property", DescriptorSet(RegistryProperty("Label", kSensorGuid, false)), {}},
        {"another GUID", DescriptorSet(other), {kOtherGuid}},
        {"function of interface 0", DescriptorSet(FunctionSubset(0, ours)), {kSensorGuid}},
        {"function of interface 1 only", DescriptorSet(FunctionSubset(1, ours)), {}},
        {"interface 1's, then interface 0's",
         [&] {
             TBytes body = FunctionSubset(1, ours);
             Append(body, FunctionSubset(0, other));
             return DescriptorSet(body);
         }(),
         {kOtherGuid}},
        {"property cut short", [&] {
             TBytes set = DescriptorSet(ours);
             // Cuts 6 bytes of the property's data while its lengths still claim them.
             set.resize(set.size() - 6);
             return set;
         }(), {}},
        {"data length past the property", [&] {
             TBytes p = ours;
             // Offset 8 skips wLength, wDescriptorType, wPropertyDataType and wPropertyNameLength,
             // then 42 name bytes, so 50 is wPropertyDataLength, whose low byte 0xFF turns 80 into
             // 255, past the property.
             const size_t dataLengthAt = 8 + Utf16("DeviceInterfaceGUIDs", true).size();
             p[dataLengthAt] = 0xFF;
             return DescriptorSet(p);
         }(), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(MsOs20InterfaceGuids(c.Set), c.Guids) << c.Name;
}

TEST(MsOs10, VendorCodeAndExtendedProperties) {
    TBytes string{18, 3};
    Append(string, Utf16("MSFT100", false));
    string.insert(string.end(), {0x42, 0});
    ASSERT_EQ(MsOs10VendorCode(string), std::optional<uint8_t>(0x42));
    TBytes wrong = string;
    // Byte 2 is the first character of "MSFT100"; with it changed the string must not be
    // recognized.
    wrong[2] = 'X';
    EXPECT_FALSE(MsOs10VendorCode(wrong));
    // The first 10 bytes stop inside "MSFT100", before the vendor code.
    EXPECT_FALSE(MsOs10VendorCode(TBytes(string.begin(), string.begin() + 10)));

    auto properties = [](const std::string& name, const std::string& value, int sizeAdjust) {
        const TBytes nameBytes = Utf16(name, true);
        const TBytes data = Utf16(value, true);
        TBytes p;
        // sizeAdjust changes only dwSize: -4 claims less than the section holds and 4000 more than
        // was sent; both must give no GUIDs.
        Put32(p, static_cast<uint32_t>(14 + nameBytes.size() + data.size() + sizeAdjust));
        Put32(p, 1);
        Put16(p, static_cast<uint16_t>(nameBytes.size()));
        Append(p, nameBytes);
        Put32(p, static_cast<uint32_t>(data.size()));
        Append(p, data);
        TBytes b;
        Put32(b, static_cast<uint32_t>(10 + p.size()));
        Put16(b, 0x0100);
        Put16(b, 5);
        Put16(b, 1);
        Append(b, p);
        return b;
    };
    EXPECT_EQ(MsOs10InterfaceGuids(properties("DeviceInterfaceGUID", kSensorGuid, 0)),
              std::vector<std::string>{kSensorGuid});
    EXPECT_TRUE(MsOs10InterfaceGuids(properties("Other", kSensorGuid, 0)).empty());
    EXPECT_TRUE(MsOs10InterfaceGuids(properties("DeviceInterfaceGUID", kSensorGuid, -4)).empty());
    EXPECT_TRUE(MsOs10InterfaceGuids(properties("DeviceInterfaceGUID", kSensorGuid, 4000)).empty());
}

TEST(UsbIds, GuidTextAndIdLists) {
    // Matching ignores letter case and the braces, and an empty text matches nothing.
    EXPECT_TRUE(SameGuidText("{6dd29847-8b42-4ab4-ab06-4b9bf751334c}", kSensorGuid));
    EXPECT_TRUE(SameGuidText("6DD29847-8B42-4AB4-AB06-4B9BF751334C", kSensorGuid));
    EXPECT_FALSE(SameGuidText(kOtherGuid, kSensorGuid));
    EXPECT_FALSE(SameGuidText("", kSensorGuid));

    // Lines count from 1 with the comment and blank line included, so "12345:1", with five hex
    // digits, is the fifth line and the first error, "zz:yy" the second; comments, trailing
    // comments and spaces are dropped and hex is read in either case.
    const TUsbIdList file = ParseUsbIdFile("# comment\n\n1234:abcd\n  FEDC:0001  # trailing comment\n12345:1\nzz:yy\n");
    EXPECT_EQ(file.Ids, (std::set<TUsbId>{{0x1234, 0xabcd}, {0xfedc, 0x0001}}));
    ASSERT_EQ(file.Errors.size(), 2u);
    EXPECT_NE(file.Errors[0].find("line 5"), std::string::npos) << file.Errors[0];

    // Items are split on commas; the empty item is skipped and "bad" is the one error.
    const TUsbIdList variable = ParseUsbIdVariable("1234:5678, abcd:ef01,,bad");
    EXPECT_EQ(variable.Ids, (std::set<TUsbId>{{0x1234, 0x5678}, {0xabcd, 0xef01}}));
    EXPECT_EQ(variable.Errors.size(), 1u);
    // The text form is lowercase, four zero-padded hex digits on each side.
    EXPECT_EQ(UsbIdText({0xABCD, 0x0001}), "abcd:0001");
}

TEST(UsbPaths, SysfsNames) {
    struct TCase {
        const char* Path;
        const char* Name;  // empty: not a USB device path
    };
    // Only a lowercase "usb:" followed by a bus number, a dash and dot-separated port numbers
    // gives a name; root hubs, interface suffixes, empty parts, "..", other prefixes and an empty
    // rest give none.
    const TCase cases[] = {
        {"usb:1-1", "1-1"},      {"usb:3-2.4.1", "3-2.4.1"}, {"usb:usb1", ""},    {"usb:1-1:1.0", ""},
        {"usb:1-", ""},          {"usb:-1", ""},             {"usb:1-1..2", ""},  {"usb:1-1.", ""},
        {"usb:../1-1", ""},      {"/tmp/qv/u1", ""},         {"USB:1-1", ""},     {"usb:", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UsbSysName(c.Path), c.Name) << c.Path;
        // IsUsbDevicePath is true exactly when UsbSysName gives a name.
        EXPECT_EQ(IsUsbDevicePath(c.Path), *c.Name != 0) << c.Path;
    }
}

}  // namespace
}  // namespace qv
