// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/sensor/SensorNames.h"

#include <algorithm>
#include <cctype>

#include "qvsensor/sensor/OrlixSerials.h"

namespace qv {

namespace {

// The cast to unsigned char keeps bytes above 127 inside the range std::tolower accepts; the copy
// leaves the caller's text untouched.
std::string Lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

}  // namespace

bool IsDevicePathText(std::string_view text) {
    // substr(0, 4) of a shorter text is the whole text, so "usb" alone is not a path, while
    // "usb:1-2" is.
    return text.find('/') != std::string_view::npos || text.substr(0, 4) == "usb:";
}

bool DeviceNameMatches(std::string_view path, std::string_view text) {
    // An empty text never matches, and a path beginning "usb:" never has a name to compare.
    if (text.empty() || path.substr(0, 4) == "usb:") return false;
    const size_t slash = path.rfind('/');
    // With no slash the whole path is the name: "/run/qv/Lane3" gives "Lane3", which matches
    // "lane3".
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return Lower(name) == Lower(text);
}

std::string SerialHex(const TSerialNum& serial) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (const uint8_t byte : serial) {
        // High nibble first, so the byte 0x3C gives "3C", and the bytes come out in the order the
        // serial holds them.
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

bool SerialMatches(const TSerialNum& serial, std::string_view text) {
    const std::string wanted = Lower(text);
    if (wanted.empty()) return false;
    // Both sides are lower-cased, so "ab01..." and "AB01..." name the same serial in either form.
    return Lower(SerialNumToStr(serial)) == wanted || Lower(SerialHex(serial)) == wanted;
}

}  // namespace qv
