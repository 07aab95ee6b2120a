// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/sensor/OrlixSerials.h"

namespace qv {
namespace {

/// Model prefix of a scheme serial number by its family code (byte 2); null for an unknown family.
const char* ModelPrefix(uint8_t family) {
    switch (family) {
        case 0x00: return "ZT-K01-";
        case 0x01: return "ZT-01-";
        case 0x04: return "ZT-02-";
        default: return nullptr;
    }
}

bool IsSchemeNumber(const TSerialNum& s) {
    return s[3] == SerialSchemeMarker && s[4] == 0 && s[5] == 0 && s[6] == 0 && s[7] == 0;
}

}  // namespace

std::string SerialNumToStr(const TSerialNum& Serial) {
    if (IsSchemeNumber(Serial)) {
        const char* prefix = ModelPrefix(Serial[2]);
        if (prefix == nullptr) {
            return {};
        }
        const unsigned counter = Serial[0] | (unsigned{Serial[1]} << 8);
        return prefix + std::to_string(counter);
    }
    std::string text;
    for (size_t i = 0; i < Serial.size(); ++i) {
        if (i > 0) {
            text += '-';
        }
        text += std::to_string(Serial[i]);
    }
    return text;
}

}  // namespace qv
