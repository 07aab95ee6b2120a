// SPDX-License-Identifier: Apache-2.0
#include "sim/SimConfig.h"

#include "sim/SimPlayback.h"

#include "tools/Suggest.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <functional>
#include <map>
#include <vector>

namespace qv::sim {

// Without an explicit protocol the major comes from the firmware, and below firmware 11 also from
// the hardware. Firmware 33 gives 18, 17 gives 17 and 12 gives 11. Firmware 10 gives 2 on hardware
// 1 and 10 on any other, and firmware 9 on hardware 1 gives 1.
uint16_t TSimSensorConfig::EffectiveProtocolMajor() const {
    if (ProtocolMajor) return *ProtocolMajor;
    const uint16_t fw = FirmwareVersion;
    if (fw >= 21) return 18;
    if (fw >= 15) return 17;
    if (HardwareVersion == 1) return fw >= 11 ? 11 : (fw == 10 ? 2 : 1);
    return fw >= 11 ? 11 : 10;
}

namespace {

// Every separator splits and empty parts are kept, so there is always one more part than
// separators. "" gives {""}, "a::b" gives {"a","","b"} and "a:" gives {"a",""}. Callers may
// therefore read parts[0] without a size check.
std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find(separator, start);
        const size_t stop = end == std::string_view::npos ? text.size() : end;
        parts.push_back(text.substr(start, stop - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

/// A number in decimal or with 0x in hexadecimal, within [0, max].
bool ParseNumber(std::string_view text, uint64_t max, uint64_t& value) {
    // Only "0x" followed by at least one character switches to base 16. "0x" alone stays decimal
    // and fails, because from_chars stops after the 0. Signs, spaces, trailing text and values
    // past uint64_t all fail, since the whole text must be consumed.
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty()) return false;
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    if (ec != std::errc{} || end != text.data() + text.size() || v > max) return false;
    value = v;
    return true;
}

template <class T>
bool ParseInto(std::string_view text, T& out) {
    uint64_t v = 0;
    // The limit is the all-ones value of T, so each target rejects what it cannot hold. For
    // uint8_t, 255 passes and 256 fails.
    if (!ParseNumber(text, static_cast<T>(~T{0}), v)) return false;
    out = static_cast<T>(v);
    return true;
}

// Needs at least one code. An empty text or empty part fails, repeated codes merge in the set, and
// codes inserted before a failing part stay in it.
bool ParseCodeList(std::string_view text, std::set<uint8_t>& codes) {
    for (std::string_view part : Split(text, ':')) {
        uint8_t code = 0;
        if (!ParseInto(part, code)) return false;
        codes.insert(code);
    }
    return true;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

/// A serial number as 16 hex digits (the bytes in the order sent), as the text users see ("ZT-01-12345":
/// model prefix and counter), or as its eight bytes in decimal joined by "-".
bool ParseSerial(std::string_view text, std::array<uint8_t, 8>& serial) {
    // The hex form is exactly 16 characters without a dash, read in pairs. "0011223344556677"
    // gives the bytes 0x00, 0x11, …, 0x77 in that order.
    if (text.size() == 16 && text.find('-') == std::string_view::npos) {
        std::array<uint8_t, 8> bytes{};
        for (size_t i = 0; i < 8; ++i) {
            const auto [end, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, bytes[i], 16);
            if (ec != std::errc{} || end != text.data() + 2 * i + 2) return false;
        }
        serial = bytes;
        return true;
    }
    static constexpr struct {
        const char* Prefix;
        uint8_t Family;
    } kFamilies[] = {{"ZT-K01-", 0x00}, {"ZT-01-", 0x01}, {"ZT-02-", 0x04}};
    // Prefixes are tried in table order, case-insensitively. Once one matches, its counter alone
    // decides: a bad counter fails without falling through to the dashed decimal form.
    for (const auto& family : kFamilies) {
        const std::string_view prefix = family.Prefix;
        if (text.size() <= prefix.size() || !EqualsIgnoringCase(text.substr(0, prefix.size()), prefix)) continue;
        const std::string_view digits = text.substr(prefix.size());
        uint16_t counter = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), counter, 10);
        if (ec != std::errc{} || end != digits.data() + digits.size()) return false;
        // For "ZT-01-12345", 12345 is 0x3039, giving bytes 0x39, 0x30, the family 0x01, then 0x57
        // and four zeros. A counter above 65535 fails as out of range.
        serial = {static_cast<uint8_t>(counter & 0xFF), static_cast<uint8_t>(counter >> 8), family.Family, 0x57, 0, 0, 0, 0};
        return true;
    }
    // The decimal form needs exactly eight dash-separated parts, each 0..255, for example
    // "1-2-3-4-5-6-7-8".
    const std::vector<std::string_view> parts = Split(text, '-');
    if (parts.size() != 8) return false;
    std::array<uint8_t, 8> bytes{};
    for (size_t i = 0; i < 8; ++i) {
        const auto [end, ec] = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), bytes[i], 10);
        if (parts[i].empty() || ec != std::errc{} || end != parts[i].data() + parts[i].size()) return false;
    }
    serial = bytes;
    return true;
}

// "18" sets 18.0 and "18.3" sets 18.3. "18." and ".3" fail because the empty side does not parse.
bool ParseProtocol(std::string_view text, TSimSensorConfig& c) {
    const auto dot = text.find('.');
    uint16_t major = 0;
    if (!ParseInto(text.substr(0, dot), major)) return false;
    c.ProtocolMajor = major;
    c.ProtocolMinor = 0;
    return dot == std::string_view::npos || ParseInto(text.substr(dot + 1), c.ProtocolMinor);
}

// "frame" disconnects at picture 1 and "frame:5" at picture 5. "request:0x21" stores the request
// code in DisconnectAfter. "request" alone fails because the empty count does not parse, and any
// other word fails.
bool ParseDisconnect(std::string_view text, TSimFaults& f) {
    const auto colon = text.find(':');
    const std::string_view where = text.substr(0, colon);
    const std::string_view count = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
    if (where == "frame") {
        f.DisconnectAt = TSimDisconnectAt::Frame;
        f.DisconnectAfter = 1;
        return count.empty() || ParseInto(count, f.DisconnectAfter);
    }
    if (where == "request") {
        uint8_t code = 0;
        if (!ParseInto(count, code)) return false;
        f.DisconnectAt = TSimDisconnectAt::Request;
        f.DisconnectAfter = code;
        return true;
    }
    return false;
}

/// A GUID in braces: {8-4-4-4-12 hexadecimal digits}.
bool ValidGuid(std::string_view v) {
    // There are 38 characters: braces, 32 hex digits and dashes exactly at positions 9, 14, 19 and
    // 24.
    if (v.size() != 38 || v.front() != '{' || v.back() != '}') return false;
    for (size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? v[i] != '-' : !std::isxdigit(static_cast<unsigned char>(v[i]))) return false;
    }
    return true;
}

// Name is matched exactly, case included. Help feeds SensorSpecHelp. Parse writes into the config
// and answers false to reject the value.
struct TKey {
    const char* Name;
    const char* Help;
    std::function<bool(std::string_view, TSimSensorConfig&)> Parse;
};

// The table is built once, on first use, and its order is the order of the help text. Some parsers
// write the field before range-checking it (fps, port, picture, play). That is harmless because a
// rejected spec discards the whole config.
const std::vector<TKey>& Keys() {
    static const std::vector<TKey> keys = {
        {"name", "device name: the socket's file name in the directory (default qv0)",
         [](std::string_view v, TSimSensorConfig& c) {
             // The name is rejected when it is empty, starts with '.', contains '/' or is longer
             // than 64 characters.
             if (v.empty() || v.front() == '.' || v.find('/') != std::string_view::npos || v.size() > 64) return false;
             c.Name = std::string(v);
             return true;
         }},
        {"serial", "serial number: 16 hex digits (the 8 bytes in the order sent), or its text as qvtool list shows it, "
         "ZT-01-12345 or 1-2-3-4-5-6-7-8 (default: from the name, fixed from run to run; qv0 ZT-02-42, qv1 ZT-02-43, ...)",
         [](std::string_view v, TSimSensorConfig& c) { return ParseSerial(v, c.Serial); }},
        {"hw", "hardware version (default 5)",
         [](std::string_view v, TSimSensorConfig& c) { return ParseInto(v, c.HardwareVersion); }},
        {"fw", "firmware version, 0xFFFF for the working-parameter forms (default 33)",
         [](std::string_view v, TSimSensorConfig& c) { return ParseInto(v, c.FirmwareVersion); }},
        {"protocol", "stream protocol, major or major.minor (default: what the firmware speaks; 18 from firmware 21)",
         [](std::string_view v, TSimSensorConfig& c) { return ParseProtocol(v, c); }},
        {"binding", "driver or winusb (default driver)",
         [](std::string_view v, TSimSensorConfig& c) {
             // Only these two lowercase words are accepted.
             if (v == "driver") c.Binding = TSimBinding::Driver;
             else if (v == "winusb") c.Binding = TSimBinding::WinUsb;
             else return false;
             return true;
         }},
        {"driver", "driver version, or none for an early driver that cannot tell it (default 0x220)",
         [](std::string_view v, TSimSensorConfig& c) {
             // "none" empties the optional, and FormatSensorSpec writes it back as "none".
             if (v == "none") {
                 c.DriverVersion.reset();
                 return true;
             }
             uint16_t version = 0;
             if (!ParseInto(v, version)) return false;
             c.DriverVersion = version;
             return true;
         }},
        {"model", "model code in the flash record (default 0)",
         [](std::string_view v, TSimSensorConfig& c) { return ParseInto(v, c.Model); }},
        {"center", "optical centre of the flash record, chip pixels X:Y, where the scene's mark sits (default 376:240)",
         [](std::string_view v, TSimSensorConfig& c) {
             // Needs exactly two parts with X at most 751 and Y at most 479, as in "376:240".
             const auto parts = Split(v, ':');
             std::array<uint16_t, 2> centre{};
             if (parts.size() != 2 || !ParseInto(parts[0], centre[0]) || !ParseInto(parts[1], centre[1]) ||
                 centre[0] > 751 || centre[1] > 479)
                 return false;
             c.Center = centre;
             return true;
         }},
        {"fps", "factory frame rate, 1 to 1000 (default 100)",
         [](std::string_view v, TSimSensorConfig& c) { return ParseInto(v, c.Fps) && c.Fps >= 1 && c.Fps <= 1000; }},
        {"pid", "USB product id in the device descriptor (default 0x0051)",
         [](std::string_view v, TSimSensorConfig& c) { return ParseInto(v, c.ProductId); }},
        {"usbid", "USB vendor and product id VVVV:PPPP, hexadecimal (default F055:0051)",
         [](std::string_view v, TSimSensorConfig& c) {
             // Each side must be exactly four characters and gets "0x" prepended, so "F055:0051"
             // is read as hexadecimal. Both this key and pid set ProductId, and whichever comes
             // later in the spec wins.
             const auto parts = Split(v, ':');
             return parts.size() == 2 && parts[0].size() == 4 && parts[1].size() == 4 &&
                    ParseInto("0x" + std::string(parts[0]), c.VendorId) &&
                    ParseInto("0x" + std::string(parts[1]), c.ProductId);
         }},
        {"msos", "emulated USB: 1 to advertise the interface GUID in MS OS 2.0 descriptors, 0 for none (default 1)",
         [](std::string_view v, TSimSensorConfig& c) {
             // Only the exact texts "0" and "1" are accepted.
             if (v != "0" && v != "1") return false;
             c.MsOsDescriptors = v == "1";
             return true;
         }},
        {"guid", "emulated USB: the device-interface GUID advertised, {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}",
         [](std::string_view v, TSimSensorConfig& c) {
             // The GUID is stored with the letter case it was given in.
             if (!ValidGuid(v)) return false;
             c.InterfaceGuid = std::string(v);
             return true;
         }},
        {"port", "emulated USB: root-hub port 1 to 15 (default: the next free one)",
         [](std::string_view v, TSimSensorConfig& c) { return ParseInto(v, c.UsbPort) && c.UsbPort >= 1 && c.UsbPort <= 15; }},
        {"stub", "stub versions ACTUAL:UPDATE (default 3:3)",
         [](std::string_view v, TSimSensorConfig& c) {
             const auto parts = Split(v, ':');
             return parts.size() == 2 && ParseInto(parts[0], c.ActualStubVersion) &&
                    ParseInto(parts[1], c.UpdateStubVersion);
         }},
        {"picture", "packet id of adjust-mode pictures, 3 or 5 (default 3)",
         [](std::string_view v, TSimSensorConfig& c) {
             return ParseInto(v, c.PictureId) && (c.PictureId == 3 || c.PictureId == 5);
         }},
        {"fullframe", "every Nth picture is a full frame, id 6 (default 0: never)",
         [](std::string_view v, TSimSensorConfig& c) { return ParseInto(v, c.FullFrameEvery); }},
        {"errors", "every Nth packet is followed by an error packet, ids 0x80..0x83 in turn (default 0: never)",
         [](std::string_view v, TSimSensorConfig& c) { return ParseInto(v, c.ErrorPacketEvery); }},
        {"refuse", "fault: refuse these request codes, CODE[:CODE...]",
         [](std::string_view v, TSimSensorConfig& c) { return ParseCodeList(v, c.Faults.Refuse); }},
        {"short", "fault: answer these device-to-host requests one byte short, CODE[:CODE...]",
         [](std::string_view v, TSimSensorConfig& c) { return ParseCodeList(v, c.Faults.Short); }},
        {"stall", "fault: never answer these requests, CODE[:CODE...]",
         [](std::string_view v, TSimSensorConfig& c) { return ParseCodeList(v, c.Faults.Stall); }},
        {"garbage", "fault: garbage bytes before every Nth packet",
         [](std::string_view v, TSimSensorConfig& c) { return ParseInto(v, c.Faults.GarbageEvery); }},
        {"drop", "fault: every Nth picture loses one continuation payload",
         [](std::string_view v, TSimSensorConfig& c) { return ParseInto(v, c.Faults.DropEvery); }},
        {"reorder", "fault: every Nth picture has two continuation payloads swapped",
         [](std::string_view v, TSimSensorConfig& c) { return ParseInto(v, c.Faults.ReorderEvery); }},
        {"disconnect", "fault: frame[:N] disconnects in the middle of the Nth picture; request:CODE when that request arrives",
         [](std::string_view v, TSimSensorConfig& c) { return ParseDisconnect(v, c.Faults); }},
        {"play", "play the recording FILE (qvtool record) instead of the scene; its header gives the identity",
         [](std::string_view v, TSimSensorConfig& c) {
             // The path is stored before the check, so an empty value fails only through the
             // return.
             c.PlayFile = std::string(v);
             return !v.empty();
         }},
        {"mute", "fault: the stream goes silent after N packets, the sensor still started and answering (0: it never sends)",
         [](std::string_view v, TSimSensorConfig& c) {
             // MuteAfter is an optional, so an explicit 0 (never sends) stays distinct from the
             // key being absent.
             uint32_t n = 0;
             if (!ParseInto(v, n)) return false;
             c.Faults.MuteAfter = n;
             return true;
         }},
        {"replug", "fault: unplug every N ms and come back after the gap, N[:GAP] (default gap 200)",
         [](std::string_view v, TSimSensorConfig& c) {
             // "500" sets only the period and keeps the default gap. "500:50" sets both, and
             // "500:50:1" fails. parts[0] always exists because Split never returns an empty list.
             const auto parts = Split(v, ':');
             if (parts.size() > 2 || !ParseInto(parts[0], c.Faults.ReplugEveryMs)) return false;
             return parts.size() == 1 || ParseInto(parts[1], c.Faults.ReplugGapMs);
         }},
    };
    return keys;
}

// These names feed DidYouMean when a key is unknown.
std::vector<std::string> KeyNames() {
    std::vector<std::string> names;
    for (const TKey& k : Keys()) names.emplace_back(k.Name);
    return names;
}

// The output is uppercase without leading zeros, such as 0x220 or 0x5. The 16-byte buffer holds
// the longest, "0xFFFFFFFF".
std::string Hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

// A set iterates in ascending order, so {0x21, 0x05} is written "0x5:0x21", which ParseCodeList
// reads back.
std::string CodeList(const std::set<uint8_t>& codes) {
    std::string text;
    for (uint8_t code : codes) {
        if (!text.empty()) text += ':';  // appended in place: a joined temporary trips GCC 12's -Wrestrict at -O3
        text += Hex(code);
    }
    return text;
}

}  // namespace

// Each byte becomes two uppercase hex digits in array order, 16 in all, which is the first form
// ParseSerial accepts. The digits buffer holds two characters and the terminator.
std::string SerialHex(const std::array<uint8_t, 8>& serial) {
    std::string text;
    char digits[3];
    for (uint8_t byte : serial) {
        std::snprintf(digits, sizeof digits, "%02X", byte);
        text += digits;
    }
    return text;
}

namespace {

constexpr uint8_t kDefaultFamily = 0x04;       ///< ZT-02
constexpr uint8_t kSerialSchemeMarker = 0x57;  ///< byte 3 of a serial of the maker's scheme
constexpr uint16_t kFirstNamedCounter = 42;    ///< qv0
// Names not of the qvN form map into 1000..65534. qv0 to qv957 reach only 42..999, so the two
// kinds never share a counter.
constexpr uint16_t kFirstHashedCounter = 1000;
constexpr uint16_t kLastCounter = 65534;

// The layout matches ParseSerial's prefixed form: counter low byte, high byte, family, marker,
// then four zeros.
std::array<uint8_t, 8> SchemeSerial(uint16_t counter) {
    return {static_cast<uint8_t>(counter & 0xFF), static_cast<uint8_t>(counter >> 8), kDefaultFamily,
            kSerialSchemeMarker, 0, 0, 0, 0};
}

}  // namespace

std::array<uint8_t, 8> DefaultSerial(std::string_view name) {
    // Accepts "qv" followed by decimal digits, with a leading zero only in "qv0" itself. "qv0"
    // gives 42 and "qv7" gives 49. "qv01", "qv958" and "qv-1" fall through to the hash.
    if (name.size() > 2 && name.substr(0, 2) == "qv" && (name[2] != '0' || name.size() == 3)) {
        unsigned n = 0;
        const auto [end, ec] = std::from_chars(name.data() + 2, name.data() + name.size(), n, 10);
        if (ec == std::errc{} && end == name.data() + name.size() && n < kFirstHashedCounter - kFirstNamedCounter)
            return SchemeSerial(static_cast<uint16_t>(kFirstNamedCounter + n));
    }
    // Each byte is XORed in and then multiplied modulo 2^32. The same name therefore gives the
    // same serial on every run, and the counter lands in 1000..65534.
    uint32_t h = 0x811C9DC5u;
    for (unsigned char c : name) h = (h ^ c) * 0x01000193u;
    return SchemeSerial(static_cast<uint16_t>(kFirstHashedCounter + h % (kLastCounter - kFirstHashedCounter + 1)));
}

std::array<uint8_t, 8> NextDefaultSerial(const std::array<uint8_t, 8>& serial) {
    // The counter is read little-endian from bytes 0 and 1. The next serial takes counter + 1,
    // while 65534 and anything below 42 restart at 42: 43 gives 44 and 65534 gives 42. The family
    // byte is always reset to the default.
    const uint16_t counter = static_cast<uint16_t>(serial[0] | serial[1] << 8);
    return SchemeSerial(counter >= kLastCounter || counter < kFirstNamedCounter ? kFirstNamedCounter
                                                                                  : static_cast<uint16_t>(counter + 1));
}

// Parsing stops at the first bad spec and reports it with the spec text. With no specs at all, one
// default sensor is returned.
std::optional<std::vector<TSimSensorConfig>> ParseSensorSpecs(const std::vector<std::string>& specs, std::string& error) {
    std::vector<TSimSensorConfig> configs;
    for (const std::string& spec : specs) {
        std::string why;
        auto config = ParseSensorSpec(spec, why);
        if (!config) {
            error = "--sensor " + spec + ": " + why;
            return std::nullopt;
        }
        configs.push_back(*config);
    }
    if (configs.empty()) configs.emplace_back();
    return configs;
}

std::optional<TSimSensorConfig> ParseSensorSpec(std::string_view spec, std::string& error) {
    TSimSensorConfig config;
    // An empty spec returns the default-constructed config at once, before the serial step below.
    if (spec.empty()) return config;
    std::set<std::string_view> seen;
    // Items are split at every comma, so ",," or a trailing comma yields an empty item that fails
    // as "expected key=value". The value starts after the first '=', so it may itself contain '='.
    for (std::string_view item : Split(spec, ',')) {
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            error = "expected key=value, got '" + std::string(item) + "'";
            return std::nullopt;
        }
        const std::string_view key = item.substr(0, eq);
        const std::string_view value = item.substr(eq + 1);
        const TKey* found = nullptr;
        for (const TKey& k : Keys())
            if (key == k.Name) found = &k;
        // Unknown keys are reported before duplicates, and duplicates before bad values. The views
        // in seen point into spec, which outlives the loop.
        if (!found) {
            error = "unknown key '" + std::string(key) + "'" + tool::DidYouMean(key, KeyNames());
            return std::nullopt;
        }
        if (!seen.insert(key).second) {
            error = "key '" + std::string(key) + "' given twice";
            return std::nullopt;
        }
        if (!found->Parse(value, config)) {
            error = "bad value for " + std::string(key) + ": '" + std::string(value) + "'";
            return std::nullopt;
        }
    }
    // This runs after the loop because name may appear anywhere in the spec. SerialFromName
    // records whether the serial came from the name.
    if (!seen.count("serial")) config.Serial = DefaultSerial(config.Name);
    config.SerialFromName = !seen.count("serial");
    // ApplyRecordingIdentity gets a predicate telling which keys were given explicitly. When it
    // answers false, the spec fails with the error it left.
    if (!config.PlayFile.empty() &&
        !ApplyRecordingIdentity(config, [&seen](std::string_view key) { return seen.count(key) > 0; }, error))
        return std::nullopt;
    return config;
}

// Name, serial, hw, fw, binding, driver, model, fps, pid, stub and picture are always written; the
// other keys only when set or off their default. The serial is written as 16 hex digits, so
// reading this text back gives an explicit serial and SerialFromName false.
std::string FormatSensorSpec(const TSimSensorConfig& c) {
    std::string s = "name=" + c.Name + ",serial=" + SerialHex(c.Serial) + ",hw=" + std::to_string(c.HardwareVersion) +
                    ",fw=" + std::to_string(c.FirmwareVersion);
    // The protocol is written only when given explicitly, and always as major.minor.
    if (c.ProtocolMajor)
        s += ",protocol=" + std::to_string(*c.ProtocolMajor) + "." + std::to_string(c.ProtocolMinor);
    s += std::string(",binding=") + (c.Binding == TSimBinding::Driver ? "driver" : "winusb");
    s += ",driver=" + (c.DriverVersion ? Hex(*c.DriverVersion) : std::string("none"));
    if (c.Center) s += ",center=" + std::to_string((*c.Center)[0]) + ":" + std::to_string((*c.Center)[1]);
    s += ",model=" + std::to_string(c.Model) + ",fps=" + std::to_string(c.Fps) + ",pid=" + Hex(c.ProductId);
    s += ",stub=" + std::to_string(c.ActualStubVersion) + ":" + std::to_string(c.UpdateStubVersion);
    s += ",picture=" + std::to_string(c.PictureId);
    if (c.FullFrameEvery) s += ",fullframe=" + std::to_string(c.FullFrameEvery);
    if (c.ErrorPacketEvery) s += ",errors=" + std::to_string(c.ErrorPacketEvery);
    const TSimFaults& f = c.Faults;
    if (!f.Refuse.empty()) s += ",refuse=" + CodeList(f.Refuse);
    if (!f.Short.empty()) s += ",short=" + CodeList(f.Short);
    if (!f.Stall.empty()) s += ",stall=" + CodeList(f.Stall);
    if (f.GarbageEvery) s += ",garbage=" + std::to_string(f.GarbageEvery);
    if (f.DropEvery) s += ",drop=" + std::to_string(f.DropEvery);
    if (f.ReorderEvery) s += ",reorder=" + std::to_string(f.ReorderEvery);
    if (f.DisconnectAt == TSimDisconnectAt::Frame) s += ",disconnect=frame:" + std::to_string(f.DisconnectAfter);
    // The request code is written in hex, which ParseDisconnect reads through ParseInto.
    if (f.DisconnectAt == TSimDisconnectAt::Request) s += ",disconnect=request:" + Hex(f.DisconnectAfter);
    if (f.MuteAfter) s += ",mute=" + std::to_string(*f.MuteAfter);
    if (f.ReplugEveryMs)
        s += ",replug=" + std::to_string(f.ReplugEveryMs) + ":" + std::to_string(f.ReplugGapMs);
    // usbid is written only when the vendor differs from the default, since pid already carries
    // the product id.
    if (c.VendorId != TSimSensorConfig{}.VendorId) {
        char id[16];
        std::snprintf(id, sizeof id, "%04X:%04X", c.VendorId, c.ProductId);
        s += std::string(",usbid=") + id;
    }
    if (!c.MsOsDescriptors) s += ",msos=0";
    if (c.InterfaceGuid != TSimSensorConfig{}.InterfaceGuid) s += ",guid=" + c.InterfaceGuid;
    if (c.UsbPort) s += ",port=" + std::to_string(c.UsbPort);
    if (!c.PlayFile.empty()) s += ",play=" + c.PlayFile;
    return s;
}

std::string SensorSpecHelp() {
    std::string text =
        "SPEC is a comma-separated list of key=value; numbers are decimal or 0x-hexadecimal.\n"
        "Without keys the sensor is a healthy current one (firmware 33, protocol 18, driver-bound).\nKeys:\n";
    // Keys are listed in table order, one per line.
    for (const TKey& k : Keys()) text += "  " + std::string(k.Name) + "=  " + k.Help + "\n";
    return text;
}

}  // namespace qv::sim
