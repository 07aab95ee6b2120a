// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/transport/UsbDescriptors.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

namespace qv {
namespace {

constexpr uint8_t DEVICE_DESCRIPTOR = 1;
constexpr uint8_t CONFIGURATION_DESCRIPTOR = 2;
constexpr uint8_t INTERFACE_DESCRIPTOR = 4;
constexpr uint8_t ENDPOINT_DESCRIPTOR = 5;
constexpr uint8_t BOS_DESCRIPTOR = 15;
constexpr uint8_t DEVICE_CAPABILITY = 16;
constexpr uint8_t PLATFORM_CAPABILITY = 5;
constexpr size_t DEVICE_DESCRIPTOR_SIZE = 18;
constexpr uint8_t VENDOR_SPECIFIC_CLASS = 0xFF;
constexpr uint8_t BULK = 2;
constexpr uint8_t INTERRUPT = 3;

/// The MS OS 2.0 platform capability's UUID {D8DD60DF-4589-4CC7-9CD2-659D9E648A9F}, in wire order.
constexpr uint8_t MS_OS_20_UUID[16] = {0xDF, 0x60, 0xDD, 0xD8, 0x89, 0x45, 0xC7, 0x4C,
                                       0x9C, 0xD2, 0x65, 0x9D, 0x9E, 0x64, 0x8A, 0x9F};
constexpr uint16_t MS_OS_20_FUNCTION_SUBSET = 2;
constexpr uint16_t MS_OS_20_REGISTRY_PROPERTY = 4;

// Little-endian; callers must keep at + 1 inside the span, as span indexing is unchecked.
uint16_t U16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t U32(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

/// UTF-16LE text as ASCII (anything else becomes '?'), each NUL ending one string.
std::vector<std::string> Utf16Strings(std::span<const uint8_t> bytes) {
    // It starts with one empty string, so the text before the first NUL has a place; a trailing
    // odd byte is ignored.
    std::vector<std::string> strings(1);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const uint16_t c = U16(bytes, i);
        if (c == 0)
            strings.emplace_back();
        else
            strings.back() += c < 0x80 ? static_cast<char>(c) : '?';
    }
    // Empty pieces are dropped: "A", NUL, NUL, "B", NUL gives {"A", "B"}, and a trailing
    // terminator adds nothing.
    std::vector<std::string> result;
    for (auto& s : strings)
        if (!s.empty()) result.push_back(std::move(s));
    return result;
}

bool IsInterfaceGuidName(std::span<const uint8_t> name) {
    const auto strings = Utf16Strings(name);
    // The name must come out as exactly one string, so a NUL-terminated name matches but two names
    // joined by a NUL do not.
    return strings.size() == 1 && (strings[0] == "DeviceInterfaceGUIDs" || strings[0] == "DeviceInterfaceGUID");
}

bool ParseHex16(const std::string& text, uint16_t& value) {
    // Exactly four hex digits: "04d8" is read as 0x04D8, while "4d8" and "0x04" are refused. Four
    // digits cannot overflow 16 bits.
    if (text.size() != 4) return false;
    unsigned v = 0;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
    }
    value = static_cast<uint16_t>(v);
    return true;
}

std::string Trim(const std::string& s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

bool ParseEntry(const std::string& entry, TUsbId& id) {
    // The split is at the first colon, so a second colon leaves a product part that fails
    // ParseHex16.
    const size_t colon = entry.find(':');
    return colon != std::string::npos && ParseHex16(entry.substr(0, colon), id.first) &&
           ParseHex16(entry.substr(colon + 1), id.second);
}

}  // namespace

std::optional<TUsbDeviceSummary> SummarizeUsbDescriptors(std::span<const uint8_t> bytes) {
    // bytes[0] is the descriptor's own length; the walk below starts there, so a longer device
    // descriptor is skipped whole.
    if (bytes.size() < DEVICE_DESCRIPTOR_SIZE || bytes[0] < DEVICE_DESCRIPTOR_SIZE || bytes[1] != DEVICE_DESCRIPTOR)
        return std::nullopt;
    TUsbDeviceSummary summary;
    summary.UsbVersion = U16(bytes, 2);
    summary.Vendor = U16(bytes, 8);
    summary.Product = U16(bytes, 10);
    // Counts the nonzero string indexes among the three bytes, giving 0 to 3.
    summary.StringCount = static_cast<uint8_t>((bytes[14] != 0) + (bytes[15] != 0) + (bytes[16] != 0));
    // Walk the first configuration: interface 0 alternate 0 and the endpoints that follow it.
    bool inConfiguration = false;
    bool inSensorInterface = false;
    bool found = false;
    uint8_t interfaceClass = 0;
    int bulkIn = 0;
    int interruptIn = 0;
    int others = 0;
    // Each descriptor begins with its length and type, so two bytes must remain before one is
    // read.
    for (size_t at = bytes[0]; at + 2 <= bytes.size();) {
        const uint8_t length = bytes[at];
        const uint8_t type = bytes[at + 1];
        // A length under 2 would not advance the walk (0 would loop forever).
        if (length < 2 || at + length > bytes.size()) break;  // a truncated or broken descriptor ends the walk
        if (type == CONFIGURATION_DESCRIPTOR) {
            if (inConfiguration) break;  // only the first configuration is used
            inConfiguration = true;
        } else if (type == INTERFACE_DESCRIPTOR && length >= 9) {
            // Any other interface or alternate setting turns counting off, so its endpoints are
            // not added to interface 0's.
            inSensorInterface = bytes[at + 2] == 0 && bytes[at + 3] == 0;
            if (inSensorInterface) {
                found = true;
                interfaceClass = bytes[at + 5];
            }
        } else if (type == ENDPOINT_DESCRIPTOR && length >= 7 && inSensorInterface) {
            // Bit 7 of the endpoint address marks IN; the low two attribute bits give the transfer
            // type.
            const bool in = (bytes[at + 2] & 0x80) != 0;
            const uint8_t kind = bytes[at + 3] & 3;
            if (in && kind == BULK)
                ++bulkIn;
            else if (in && kind == INTERRUPT)
                ++interruptIn;
            else
                ++others;
        }
        at += length;
    }
    // Checks run in order and the first failure is reported: a vendor-specific interface 0 with
    // two bulk IN endpoints gets the endpoint message.
    if (!found)
        summary.ShapeWhy = "no interface 0";
    else if (interfaceClass != VENDOR_SPECIFIC_CLASS)
        summary.ShapeWhy = "interface 0 is not vendor-specific";
    else if (bulkIn != 1 || interruptIn != 1 || others != 0)
        summary.ShapeWhy = "interface 0 has not exactly one bulk IN and one interrupt IN endpoint";
    else
        summary.SensorShape = true;
    return summary;
}

std::optional<TMsOs20Capability> FindMsOs20Capability(std::span<const uint8_t> bos) {
    if (bos.size() < 5 || bos[0] < 5 || bos[1] != BOS_DESCRIPTOR) return std::nullopt;
    // The declared total length is clamped to what arrived, so a header that claims more never
    // reads past the span.
    const size_t total = std::min<size_t>(U16(bos, 2), bos.size());
    for (size_t at = bos[0]; at + 3 <= total;) {
        const uint8_t length = bos[at];
        if (length < 3 || at + length > total) break;
        // Platform capability: header (4), UUID (16), then for MS OS 2.0 the Windows version (4), the
        // set's length (2), the vendor code (1) and the alternate enumeration code (1).
        if (bos[at + 1] == DEVICE_CAPABILITY && bos[at + 2] == PLATFORM_CAPABILITY && length >= 28 &&
            std::equal(std::begin(MS_OS_20_UUID), std::end(MS_OS_20_UUID), bos.begin() + static_cast<long>(at + 4)))
            return TMsOs20Capability{bos[at + 26], U16(bos, at + 24)};
        at += length;
    }
    return std::nullopt;
}

std::vector<std::string> MsOs20InterfaceGuids(std::span<const uint8_t> set) {
    std::vector<std::string> guids;
    size_t functionEnd = 0;     // end of the function subset being walked; 0 outside one
    bool functionOfOurs = true;  // properties outside any function subset belong to the device
    for (size_t at = 0; at + 4 <= set.size();) {
        // MS OS 2.0 descriptors begin with a 16-bit length and a 16-bit type, both little-endian.
        const uint16_t length = U16(set, at);
        const uint16_t type = U16(set, at + 2);
        if (length < 4 || at + length > set.size()) break;
        // Once the walk passes the end of a function subset, properties belong to the device
        // again.
        if (functionEnd != 0 && at >= functionEnd) {
            functionEnd = 0;
            functionOfOurs = true;
        }
        if (type == MS_OS_20_FUNCTION_SUBSET && length >= 8) {
            functionOfOurs = set[at + 4] == 0;  // bFirstInterface
            // The subset's own 16-bit total length at offset 6 marks where its properties end.
            functionEnd = at + U16(set, at + 6);
        } else if (type == MS_OS_20_REGISTRY_PROPERTY && length >= 10 && functionOfOurs) {
            const uint16_t nameLength = U16(set, at + 6);
            // The property's name length is at offset 6, the name at 8, and a 16-bit data length
            // after the name. For example, at 10 with nameLength 42 reads the data length at 60
            // and the data at 62.
            const size_t dataAt = at + 8 + nameLength + 2;
            if (dataAt <= at + length) {
                const uint16_t dataLength = U16(set, at + 8 + nameLength);
                // Both the name and the data must lie inside this descriptor before either is
                // read.
                if (dataAt + dataLength <= at + length && IsInterfaceGuidName(set.subspan(at + 8, nameLength)))
                    for (auto& s : Utf16Strings(set.subspan(dataAt, dataLength))) guids.push_back(s);
            }
        }
        at += length;
    }
    return guids;
}

std::optional<uint8_t> MsOs10VendorCode(std::span<const uint8_t> string) {
    if (string.size() < 18 || string[0] < 18 || string[1] != 3) return std::nullopt;
    // The 14 bytes after the two-byte header hold seven UTF-16 units; the vendor code is the byte
    // right after them.
    const auto text = Utf16Strings(string.subspan(2, 14));
    if (text.size() != 1 || text[0] != "MSFT100") return std::nullopt;
    return string[16];
}

std::vector<std::string> MsOs10InterfaceGuids(std::span<const uint8_t> properties) {
    std::vector<std::string> guids;
    if (properties.size() < 10 || U16(properties, 6) != 5) return guids;  // wIndex 5: extended properties
    // The header is a 32-bit length, a 16-bit version, a 16-bit index and a 16-bit count: 10
    // bytes, so properties start at 10.
    const size_t total = std::min<size_t>(U32(properties, 0), properties.size());
    const uint16_t count = U16(properties, 8);
    size_t at = 10;
    for (uint16_t i = 0; i < count && at + 14 <= total; ++i) {
        const uint32_t size = U32(properties, at);
        // Written as total - at, not at + size, so a huge size cannot wrap; at never exceeds total
        // here.
        if (size < 14 || size > total - at) break;
        const uint16_t nameLength = U16(properties, at + 8);
        // Each property has a 32-bit size, a 32-bit data type, a 16-bit name length, the name,
        // then a 32-bit data length.
        if (10 + static_cast<size_t>(nameLength) + 4 > size) break;
        const uint32_t dataLength = U32(properties, at + 10 + nameLength);
        // For example, size 100 and nameLength 40 pass the check above (54 <= 100) and allow at
        // most 46 bytes of data here.
        if (14 + static_cast<size_t>(nameLength) + dataLength > size) break;
        if (IsInterfaceGuidName(properties.subspan(at + 10, nameLength)))
            for (auto& s : Utf16Strings(properties.subspan(at + 14 + nameLength, dataLength))) guids.push_back(s);
        at += size;
    }
    return guids;
}

bool SameGuidText(const std::string& text, const std::string& guid) {
    auto bare = [](const std::string& s) {
        std::string t = Trim(s);
        // Only one enclosing pair of braces is removed, and only when both are present.
        if (t.size() >= 2 && t.front() == '{' && t.back() == '}') t = t.substr(1, t.size() - 2);
        for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return t;
    };
    // An empty or blank text never matches, even a blank guid.
    return !bare(text).empty() && bare(text) == bare(guid);
}

TUsbIdList ParseUsbIdFile(const std::string& text) {
    TUsbIdList list;
    std::istringstream in(text);
    std::string line;
    // Every line is counted, blank and comment lines included, so error numbers match the file's
    // lines.
    for (int number = 1; std::getline(in, line); ++number) {
        if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        line = Trim(line);
        if (line.empty()) continue;
        TUsbId id;
        if (ParseEntry(line, id))
            list.Ids.insert(id);
        else
            list.Errors.push_back("line " + std::to_string(number) + ": \"" + line + "\" is not VVVV:PPPP");
    }
    return list;
}

TUsbIdList ParseUsbIdVariable(const std::string& text) {
    TUsbIdList list;
    std::istringstream in(text);
    std::string entry;
    // Empty entries, as in "a,,b" or after a trailing comma, are skipped rather than reported.
    while (std::getline(in, entry, ',')) {
        entry = Trim(entry);
        if (entry.empty()) continue;
        TUsbId id;
        if (ParseEntry(entry, id))
            list.Ids.insert(id);
        else
            list.Errors.push_back("\"" + entry + "\" is not VVVV:PPPP");
    }
    return list;
}

std::string UsbIdText(const TUsbId& id) {
    // Nine characters and the NUL: each 16-bit value prints as exactly four hex digits.
    char text[10];
    std::snprintf(text, sizeof text, "%04x:%04x", id.first, id.second);
    return text;
}

}  // namespace qv
