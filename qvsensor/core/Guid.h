// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// TGUID: a 16-byte globally unique identifier, as device-interface classes are named.
///
/// Thread contract: thread-bound (a plain value, no lock).

#include <cstdint>
#include <cstdio>
#include <string>

namespace qv {

struct TGUID {
    uint32_t D1 = 0;
    uint16_t D2 = 0;
    uint16_t D3 = 0;
    uint8_t D4[8] = {};

    friend bool operator==(const TGUID&, const TGUID&) = default;
};

static_assert(sizeof(TGUID) == 16, "a GUID is 16 bytes");

/// The registry form, "{6DD29847-8B42-4AB4-AB06-4B9BF751334C}".
inline std::string GUIDToString(const TGUID& guid) {
    char text[39];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.D1, guid.D2,
                  guid.D3, guid.D4[0], guid.D4[1], guid.D4[2], guid.D4[3], guid.D4[4], guid.D4[5], guid.D4[6],
                  guid.D4[7]);
    return text;
}

}  // namespace qv
