// SPDX-License-Identifier: Apache-2.0
// The udev probe's questions against devices played by a table: one that answers its MS OS 2.0 or 1.0
// descriptors, one of another class, one that stalls everything, stops answering, answers short, or
// claims more than it sent. The probe must find the sensor where it is, and never hang, loop or read
// past what came. Then the rules the build made, as `qvtool doctor` reads them, and which rule it says
// applies to each kind of device.
#include <gtest/gtest.h>

#include <libusb.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "OsDescriptorProbe.h"
#include "QvTestPaths.h"
#include "UdevRules.h"

namespace qv {
namespace {

using TBytes = std::vector<uint8_t>;
// The interface GUID the probe has to find; kOtherGuid differs from it and plays a device of
// another class.
const std::string kSensorGuid = "{6DD29847-8B42-4AB4-AB06-4B9BF751334C}";
const std::string kOtherGuid = "{11111111-2222-3333-4444-555555555555}";
// The vendor request code each played device advertises, in the BOS capability and in the MS OS
// 1.0 string alike; Answering serves vendor requests only under this code, so the probe reaches
// the set or the properties only by taking the code from what the device sent.
constexpr uint8_t kVendorCode = 0x20;

// Little-endian, low byte first, as USB descriptors are: 0x0210 becomes 10 02.
void Put16(TBytes& b, uint16_t v) { b.insert(b.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); }
void Put32(TBytes& b, uint32_t v) {
    Put16(b, static_cast<uint16_t>(v));
    Put16(b, static_cast<uint16_t>(v >> 16));
}
// Widens each char to one 16-bit unit with a zero high byte and adds a zero unit, so it fits ASCII
// only: "AB" gives 41 00 42 00 00 00, six bytes.
TBytes Utf16(const std::string& s) {
    TBytes b;
    for (char c : s) Put16(b, static_cast<uint8_t>(c));
    Put16(b, 0);
    return b;
}
void Append(TBytes& b, const TBytes& more) { b.insert(b.end(), more.begin(), more.end()); }

/// An MS OS 2.0 descriptor set naming AGuid for the whole device.
TBytes MsOs20Set(const std::string& AGuid) {
    const TBytes name = Utf16("DeviceInterfaceGUIDs");
    TBytes data = Utf16(AGuid);
    // A second zero unit ends the list of strings, since the property is written with data type 7,
    // a multi-string.
    Put16(data, 0);
    TBytes property;
    // The property's wLength counts its five 16-bit fields (10 bytes) plus name and data: a
    // 42-byte name and 80-byte data give 132.
    Put16(property, static_cast<uint16_t>(10 + name.size() + data.size()));
    // Descriptor type 4 is the registry property; the 7 after it is its data type.
    Put16(property, 4);
    Put16(property, 7);
    Put16(property, static_cast<uint16_t>(name.size()));
    Append(property, name);
    Put16(property, static_cast<uint16_t>(data.size()));
    Append(property, data);
    TBytes set;
    // Set header: its own length 10, descriptor type 0, a version word, then the total length, 10
    // + 132 = 142 for the sensor's GUID.
    Put16(set, 10);
    Put16(set, 0);
    Put32(set, 0x06030000);
    Put16(set, static_cast<uint16_t>(10 + property.size()));
    Append(set, property);
    return set;
}

/// A BOS holding the MS OS 2.0 platform capability for a set of ASetLength bytes.
TBytes Bos(uint16_t ASetLength) {
    constexpr uint8_t uuid[16] = {0xDF, 0x60, 0xDD, 0xD8, 0x89, 0x45, 0xC7, 0x4C,
                                  0x9C, 0xD2, 0x65, 0x9D, 0x9E, 0x64, 0x8A, 0x9F};
    // Platform capability: length 28, device-capability type 16, platform kind 5 and a reserved
    // byte, then the 16-byte UUID, version, set length, vendor code and a zero alternate code, 4 +
    // 16 + 4 + 2 + 2 = 28 bytes.
    TBytes capability{28, 16, 5, 0};
    capability.insert(capability.end(), std::begin(uuid), std::end(uuid));
    Put32(capability, 0x06030000);
    // The probe learns here how many set bytes to ask for; TableOfDevices also builds BOSes
    // advertising 200 and 40, lengths that differ from any set it serves.
    Put16(capability, ASetLength);
    capability.insert(capability.end(), {kVendorCode, 0});
    // BOS header: length 5, type 15, total length 5 + 28 = 33, and one capability.
    TBytes b{5, 15};
    Put16(b, static_cast<uint16_t>(5 + capability.size()));
    b.push_back(1);
    Append(b, capability);
    return b;
}

TBytes MsOs10String() {
    // A string descriptor of 18 bytes, type 3: "MSFT100" as 14 bytes of UTF-16 with no terminator,
    // then the vendor code and a pad byte, 2 + 14 + 2 = 18.
    TBytes s{18, 3};
    for (char c : std::string("MSFT100")) Put16(s, static_cast<uint8_t>(c));
    s.insert(s.end(), {kVendorCode, 0});
    return s;
}

TBytes MsOs10Properties(const std::string& AGuid) {
    const TBytes name = Utf16("DeviceInterfaceGUID");
    const TBytes data = Utf16(AGuid);
    TBytes p;
    // dwSize counts the section's 4 + 4 + 2 + 4 = 14 bytes of fields plus name and data, 14 + 40 +
    // 78 = 132; data type 1 is a single string.
    Put32(p, static_cast<uint32_t>(14 + name.size() + data.size()));
    Put32(p, 1);
    Put16(p, static_cast<uint16_t>(name.size()));
    Append(p, name);
    Put32(p, static_cast<uint32_t>(data.size()));
    Append(p, data);
    TBytes b;
    // Header: dwLength 10 + 132 = 142, version 0x0100, index 5 for extended properties, one
    // property; index 5 is also what Answering checks on the 0xC1 request.
    Put32(b, static_cast<uint32_t>(10 + p.size()));
    Put16(b, 0x0100);
    Put16(b, 5);
    Put16(b, 1);
    Append(b, p);
    return b;
}

/// What a played device answers to one request: an error, or bytes (cut to the length asked) with a
/// count that may claim more than was sent.
struct TReply {
    // Not explicit, so a lambda can return {0, bytes} or {LIBUSB_ERROR_PIPE, {}}; ClaimExtra stays
    // zero unless a case raises it to over-claim.
    TReply(int AError, TBytes AData = {}) : Error(AError), Data(std::move(AData)) {}
    int Error;
    TBytes Data;
    int ClaimExtra = 0;
};
using TDevice = std::function<TReply(uint8_t AType, uint8_t ARequest, uint16_t AValue, uint16_t AIndex)>;

// GET_DESCRIPTOR's wValue holds the descriptor type in its high byte and the index in its low:
// type 15 index 0 for the BOS, type 3 (string) index 0xEE for the MS OS 1.0 string.
constexpr uint16_t kBos = 0x0F00, kMsOs10String = 0x03EE;

/// A device with the given descriptors; a request for anything else stalls.
TDevice Answering(TBytes ABos, TBytes ASet, TBytes AString, TBytes AProperties) {
    // Captures the byte vectors by value, so the device outlives its arguments; an empty vector
    // leaves that request unserved.
    return [=](uint8_t AType, uint8_t ARequest, uint16_t AValue, uint16_t AIndex) -> TReply {
        // 0x80 with request 6 is a standard device-to-host GET_DESCRIPTOR.
        if (AType == 0x80 && ARequest == 6 && AValue == kBos && !ABos.empty()) return {0, ABos};
        // 0xC0 is a vendor request to the device; index 7 asks for the MS OS 2.0 descriptor set.
        if (AType == 0xC0 && ARequest == kVendorCode && AIndex == 7 && !ASet.empty()) return {0, ASet};
        if (AType == 0x80 && ARequest == 6 && AValue == kMsOs10String && !AString.empty()) return {0, AString};
        // 0xC1 is a vendor request to an interface; index 5 asks for the MS OS 1.0 extended
        // properties.
        if (AType == 0xC1 && ARequest == kVendorCode && AIndex == 5 && !AProperties.empty()) return {0, AProperties};
        // Anything else stalls, as a device without that descriptor would.
        return {LIBUSB_ERROR_PIPE, {}};
    };
}

TUsbDeviceSummary Shaped(uint16_t AUsbVersion = 0x0210) {
    TUsbDeviceSummary summary;
    summary.UsbVersion = AUsbVersion;
    summary.StringCount = 3;
    summary.SensorShape = true;
    return summary;
}

probe::TProbeAnswer Ask(const TUsbDeviceSummary& ASummary, const TDevice& ADevice) {
    // Turns a TDevice into the transfer callback AskOsDescriptors takes: an error code passes
    // straight through as the result, otherwise the bytes go into AData and a count is returned.
    return probe::AskOsDescriptors(ASummary, [&](uint8_t AType, uint8_t ARequest, uint16_t AValue, uint16_t AIndex,
                                                 uint16_t ALength, std::vector<uint8_t>& AData) {
        TReply reply = ADevice(AType, ARequest, AValue, AIndex);
        if (reply.Error != 0) return reply.Error;
        // Cut to the length asked, as a real control transfer is: a request for the 5-byte BOS
        // header gets 5 of the 33 bytes.
        if (reply.Data.size() > ALength) reply.Data.resize(ALength);
        AData = reply.Data;
        // ClaimExtra inflates only the count, not AData, so a probe that trusted the count over
        // AData's size would read past the copied bytes.
        return static_cast<int>(reply.Data.size()) + reply.ClaimExtra;
    });
}

// Each case gives the answer expected, a phrase its reason must contain and a ceiling on
// transfers, so a probe that retries or loops fails even when its answer is right.
TEST(UdevProbe, TableOfDevices) {
    const TBytes ourSet = MsOs20Set(kSensorGuid);
    // The BOS advertises exactly the set's 142 bytes.
    const TBytes ourBos = Bos(static_cast<uint16_t>(ourSet.size()));
    const struct {
        const char* Name;
        TUsbDeviceSummary Summary;
        TDevice Device;
        bool Sensor;
        const char* Why;
        int MaxTransfers;
    } kCases[] = {
        {"MS OS 2.0 naming the sensor", Shaped(), Answering(ourBos, ourSet, {}, {}), true, "MS OS 2.0", 3},
        {"MS OS 2.0 naming another class", Shaped(), Answering(Bos(200), MsOs20Set(kOtherGuid), {}, {}), false,
         "another interface class", 3},
        {"MS OS 1.0 only, USB 2.0", Shaped(0x0200), Answering({}, {}, MsOs10String(), MsOs10Properties(kSensorGuid)),
         true, "MS OS 1.0", 3},
        {"2.0 of nothing, then 1.0", Shaped(), Answering(Bos(40), {}, MsOs10String(), MsOs10Properties(kSensorGuid)),
         true, "MS OS 1.0", 6},
        {"no OS descriptors: every request stalls", Shaped(), Answering({}, {}, {}, {}), false, "no MS OS", 2},
        {"not the sensor's shape: never asked", TUsbDeviceSummary{}, Answering(ourBos, ourSet, {}, {}), false,
         "not the sensor's shape", 0},
        {"stops answering: one time-out ends it", Shaped(),
         [](uint8_t, uint8_t, uint16_t, uint16_t) { return TReply{LIBUSB_ERROR_TIMEOUT, {}}; }, false,
         "stopped answering", 1},
        {"gone after the BOS", Shaped(),
         [&](uint8_t, uint8_t, uint16_t AValue, uint16_t) {
             // Serves the BOS, then reports the device gone for every later request; the reason
             // must name the libusb error.
             return AValue == kBos ? TReply{0, ourBos} : TReply{LIBUSB_ERROR_NO_DEVICE, {}};
         },
         false, "LIBUSB_ERROR_NO_DEVICE", 3},
        {"BOS header cut short", Shaped(),
         [&](uint8_t, uint8_t, uint16_t AValue, uint16_t) {
             // Only 3 bytes of the 5-byte BOS header, so its total length does not fully arrive.
             return AValue == kBos ? TReply{0, TBytes(ourBos.begin(), ourBos.begin() + 3)} : TReply{LIBUSB_ERROR_PIPE, {}};
         },
         false, "no MS OS", 2},
        {"set cut short in its property", Shaped(),
         Answering(ourBos, TBytes(ourSet.begin(), ourSet.end() - 7), {}, {}), false, "no MS OS", 4},
        {"counts beyond the bytes sent", Shaped(),
         [&](uint8_t AType, uint8_t ARequest, uint16_t AValue, uint16_t AIndex) {
             // The set cut to its first 20 bytes, the 10-byte header and 10 bytes of property,
             // while every successful reply, the BOS included, claims 4000 bytes more than it
             // holds.
             TReply reply = Answering(ourBos, TBytes(ourSet.begin(), ourSet.begin() + 20), {}, {})(AType, ARequest,
                                                                                                   AValue, AIndex);
             reply.ClaimExtra = 4000;
             return reply;
         },
         false, "no MS OS", 4},
        {"a BOS that says it is 64 KiB", Shaped(),
         [&](uint8_t AType, uint8_t ARequest, uint16_t AValue, uint16_t AIndex) {
             TReply reply = Answering(ourBos, ourSet, {}, {})(AType, ARequest, AValue, AIndex);
             // Bytes 2 and 3 are the BOS wTotalLength; 0xFFFF claims 65535 bytes while 33 come,
             // and the probe is still expected to find the sensor.
             if (AValue == kBos) reply.Data[2] = reply.Data[3] = 0xFF;
             return reply;
         },
         true, "MS OS 2.0", 3},
        {"1.0 properties that claim 4 GiB", Shaped(0x0200),
         [&](uint8_t AType, uint8_t ARequest, uint16_t AValue, uint16_t AIndex) {
             TReply reply = Answering({}, {}, MsOs10String(), MsOs10Properties(kSensorGuid))(AType, ARequest, AValue,
                                                                                               AIndex);
             // Byte 3 is the high byte of the little-endian dwLength, so 142 becomes 0xFF00008E,
             // near 4 GiB; only the 0xC1 properties reply is changed.
             if (AType == 0xC1) reply.Data[3] = 0xFF;
             return reply;
         },
         false, "no MS OS", 2},
    };
    for (const auto& c : kCases) {
        const probe::TProbeAnswer answer = Ask(c.Summary, c.Device);
        EXPECT_EQ(answer.Sensor, c.Sensor) << c.Name << ": " << answer.Why;
        EXPECT_NE(answer.Why.find(c.Why), std::string::npos) << c.Name << ": " << answer.Why;
        EXPECT_LE(answer.Transfers, c.MaxTransfers) << c.Name;
    }
}

TEST(UdevRules, TheBuiltRulesRunTheProbeAndTagWhatItFinds) {
    // QV_BINARY_DIR is the build tree, so this reads the rules file the build wrote.
    const udev::TUdevRules built = udev::ReadUdevRules(QV_BINARY_DIR "/70-qvsensor.rules");
    ASSERT_TRUE(built.Present);
    EXPECT_TRUE(built.Probe) << "not only comments, whatever the ID list holds";
    // No line here holds an IMPORT{program}, so Probe stays false; the expected Ids show the
    // commented line skipped, both ATTR and ATTRS forms read, hex taken in either case and leading
    // spaces allowed.
    const udev::TUdevRules parsed = udev::ParseUdevRules(
        "# ATTR{idVendor}==\"aaaa\", ATTR{idProduct}==\"bbbb\" commented out\n"
        "ATTR{idVendor}==\"F055\", ATTR{idProduct}==\"0051\", ENV{ID_QVSENSOR}=\"1\"\n"
        "  SUBSYSTEMS==\"usb\", ATTRS{idVendor}==\"1234\", ATTRS{idProduct}==\"abcd\", TAG+=\"uaccess\"\n");
    EXPECT_EQ(parsed.Ids, (std::set<usb_id>{{0xF055, 0x0051}, {0x1234, 0xABCD}}));
    EXPECT_FALSE(parsed.Probe);
}

TEST(UdevRules, WhichRuleAppliesToEachDevice) {
    auto device = [](usb_id AId, bool AShape, bool ATaken, bool AMayOpen, std::string AWhy) {
        usb_candidate c;
        c.id = AId;
        c.shape = AShape;
        c.taken = ATaken;
        c.may_open = AMayOpen;
        c.why = std::move(AWhy);
        return c;
    };
    const usb_id listed{0x1234, 0x5678}, local{0xAAAA, 0x0001}, other{0xF055, 0x0051};
    const std::string byDescriptors = "its MS OS 2.0 descriptors name the sensor's interface class";
    // A setup holds the package file's path and parsed rules, then the local file's: the package
    // rules run the probe and list "listed", the local rules list "local", and "other" is in
    // neither.
    udev::TUdevSetup withProbe{"/rules", udev::ParseUdevRules("x IMPORT{program}=\"/p/qvsensor-probe %S%p\"\n"
                                                                "ATTR{idVendor}==\"1234\", ATTR{idProduct}==\"5678\"\n"),
                               "/local", udev::ParseUdevRules("ATTR{idVendor}==\"aaaa\", ATTR{idProduct}==\"0001\"\n")};
    // The same probe line with the package ID list emptied.
    udev::TUdevSetup emptyList = withProbe;
    emptyList.Package.Ids.clear();
    // Only the package path is set; its rules stay default-constructed, which the expected text
    // reports as not installed.
    udev::TUdevSetup none;
    none.PackageFile = "/rules";
    const struct {
        const char* Name;
        // A reference: every case points at one of the three setups above, which outlive the loop.
        const udev::TUdevSetup& Setup;
        usb_candidate Device;
        udev::TUdevRule Rule;
        const char* Says;
    } kCases[] = {
        {"listed", withProbe, device(listed, false, true, true, "in the ID list"), udev::TUdevRule::IdList, "ID-list rule"},
        {"locally listed", withProbe, device(local, false, true, false, "in the ID list"), udev::TUdevRule::Local, "/local"},
        {"found by its descriptors", withProbe, device(other, true, true, true, byDescriptors),
         udev::TUdevRule::DescriptorProbe, "descriptor probe rule"},
        {"shaped, unreadable", withProbe, device(other, true, false, false, "may not be opened"),
         udev::TUdevRule::DescriptorProbe, "only the descriptor probe"},
        {"shaped, another class", withProbe, device(other, true, false, true, "another interface class"),
         udev::TUdevRule::None, "do not name the sensor's class"},
        {"listed only in /etc/qvsensor/usb-ids", emptyList, device(listed, false, true, false, "in the ID list"),
         udev::TUdevRule::None, "its ID list is empty"},
        {"no rules installed", none, device(other, true, true, true, byDescriptors), udev::TUdevRule::None,
         "not installed"},
    };
    for (const auto& c : kCases) {
        // Both the rule chosen and the text a user would see are checked, the text by a phrase it
        // must contain.
        const udev::TUdevRuleAnswer answer = udev::UdevRuleFor(c.Device, c.Setup);
        EXPECT_EQ(answer.Rule, c.Rule) << c.Name << ": " << answer.Text;
        EXPECT_NE(answer.Text.find(c.Says), std::string::npos) << c.Name << ": " << answer.Text;
    }
}

}  // namespace
}  // namespace qv
