// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/sensor/HexText.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace qv {
namespace {

TEST(HexTextTest, HexToIntReadsLeadingDigits) {
    struct Case {
        const char* text;
        int32_t value;
    };
    // Reading stops at the first character that is not a hex digit, so "1G" gives 1, while a
    // leading space, sign or 0x gives 0; eight digits fill 32 bits, so FFFFFFFF is -1.
    const Case cases[] = {
        {"", 0},          {"0", 0},           {"FF", 255},         {"ff", 255},       {"fF", 255},
        {"7e", 0x7E},     {"1G", 1},          {"G1", 0},           {" 1", 0},         {"-1", 0},
        {"0x10", 0},      {"AbCdEf", 0xABCDEF}, {"12345678", 0x12345678}, {"FFFFFFFF", -1},
        {"123456789", 0x23456789},  // more than eight digits keep the low 32 bits
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HexToInt(c.text), c.value) << '"' << c.text << '"';
    }
}

TEST(HexTextTest, ByteToHexGivesTwoUpperCaseDigits) {
    for (int b = 0; b < 256; ++b) {
        char expected[3];
        // %02X gives two upper-case digits with a leading zero, so 10 gives "0A".
        std::snprintf(expected, sizeof expected, "%02X", b);
        EXPECT_EQ(ByteToHex(static_cast<uint8_t>(b)), expected);
        // Reading the two digits back must return the same byte for all 256 values.
        EXPECT_EQ(HexToInt(ByteToHex(static_cast<uint8_t>(b))), b);
    }
}

}  // namespace
}  // namespace qv
