// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/sensor/HexText.h"

namespace qv {
namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";

/// Value of one hexadecimal digit, or -1 for any other character.
int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

int32_t HexToInt(std::string_view text) {
    uint32_t value = 0;
    for (char c : text) {
        const int digit = DigitValue(c);
        if (digit < 0) {
            break;
        }
        value = (value << 4) | static_cast<uint32_t>(digit);
    }
    return static_cast<int32_t>(value);
}

std::string ByteToHex(uint8_t b) { return {HexDigits[b >> 4], HexDigits[b & 0x0F]}; }

}  // namespace qv
