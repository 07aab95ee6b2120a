// SPDX-License-Identifier: Apache-2.0
#include "JsonLines.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace qv::tool {

// Puts a comma before every key but the first, then the quoted key and a colon; each value writer
// calls it first, so keys come out in call order.
void TJsonLine::Key(std::string_view key) {
    if (!fFirst) fOut += ',';
    fFirst = false;
    AppendJsonString(fOut, key);
    fOut += ':';
}

TJsonLine& TJsonLine::Str(std::string_view key, std::string_view value) {
    Key(key);
    AppendJsonString(fOut, value);
    return *this;
}

TJsonLine& TJsonLine::Int(std::string_view key, int64_t value) {
    Key(key);
    char digits[24];
    // 24 characters hold any int64_t (INT64_MIN takes 20), so to_chars always succeeds here.
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    fOut.append(digits, end);
    return *this;
}

TJsonLine& TJsonLine::Num(std::string_view key, double value) {
    Key(key);
    AppendDouble(fOut, value);
    return *this;
}

TJsonLine& TJsonLine::Fixed(std::string_view key, double value, int decimals) {
    Key(key);
    if (!std::isfinite(value)) {
        fOut += "null";
        return *this;
    }
    char digits[64];
    int n = std::snprintf(digits, sizeof digits, "%.*f", decimals, value);
    // %f writes every integer digit, so a value such as 1e300 overflows the buffer and falls back
    // to the 17-digit form.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof digits) {
        AppendDouble(fOut, value);
        return *this;
    }
    // Zeros are dropped only after a point, so 100 with 0 decimals stays 100, while 2.5 with 2
    // decimals gives 2.50, then 2.5.
    if (std::strchr(digits, '.') != nullptr) {
        while (digits[n - 1] == '0') --n;
        if (digits[n - 1] == '.') --n;
    }
    if (n == 2 && digits[0] == '-' && digits[1] == '0') {  // -0.00001 rounds to -0
        digits[0] = '0';
        n = 1;
    }
    fOut.append(digits, static_cast<size_t>(n));
    return *this;
}

TJsonLine& TJsonLine::Bool(std::string_view key, bool value) {
    Key(key);
    fOut += value ? "true" : "false";
    return *this;
}

TJsonLine& TJsonLine::Hex(std::string_view key, const uint8_t* data, size_t size) {
    BeginString(key);
    AppendHex(fOut, data, size);
    EndString();
    return *this;
}

void TJsonLine::BeginString(std::string_view key) {
    Key(key);
    fOut += '"';
}

void AppendHex(std::string& out, const uint8_t* data, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const size_t start = out.size();
    // Grows the string once and fills it in place, high nibble first: byte 0xA5 gives a5.
    out.resize(start + 2 * size);
    char* p = out.data() + start;
    for (size_t i = 0; i < size; ++i) {
        *p++ = kDigits[data[i] >> 4];
        *p++ = kDigits[data[i] & 15];
    }
}

void AppendJsonString(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", u);
            out += escape;
        } else {
            out += c;
        }
    }
    out += '"';
}

void AppendDouble(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char digits[32];
    // 17 significant digits read back to the same double: 0.1 prints as 0.10000000000000001.
    const int n = std::snprintf(digits, sizeof digits, "%.17g", value);
    out.append(digits, static_cast<size_t>(n));
}

}  // namespace qv::tool
