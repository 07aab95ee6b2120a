// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/sensor/OrlixSerials.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(OrlixSerialsTest, RendersSchemeAndPlainNumbers) {
    struct Case {
        TSerialNum serial;
        const char* text;
    };
    // Each case pairs an eight-byte serial with its expected text. Rows whose byte 3 is 0x57 and
    // bytes 4–7 are zero take the scheme form: bytes 0–1 are a little-endian number (0x39, 0x30
    // gives 0x3039 = 12345) and byte 2 picks the family label. Byte 2 = 0x02 gives an empty
    // string. Any other pattern prints all eight bytes in decimal, joined by dashes.
    const Case cases[] = {
        {{0x39, 0x30, 0x01, 0x57, 0, 0, 0, 0}, "ZT-01-12345"},
        {{0x00, 0x00, 0x04, 0x57, 0, 0, 0, 0}, "ZT-02-0"},
        {{0xFF, 0xFF, 0x00, 0x57, 0, 0, 0, 0}, "ZT-K01-65535"},
        {{0x01, 0x00, 0x02, 0x57, 0, 0, 0, 0}, ""},  // unknown model family
        {{0x01, 0x00, 0x01, 0x57, 0x01, 0, 0, 0}, "1-0-1-87-1-0-0-0"},
        {{0x01, 0x00, 0x01, 0x57, 0, 0, 0, 0x80}, "1-0-1-87-0-0-0-128"},
        {{0x01, 0x00, 0x01, 0x56, 0, 0, 0, 0}, "1-0-1-86-0-0-0-0"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "255-255-255-255-255-255-255-255"},
        {{1, 2, 3, 4, 5, 6, 7, 8}, "1-2-3-4-5-6-7-8"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "0-0-0-0-0-0-0-0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SerialNumToStr(c.serial), c.text);
    }
}

}  // namespace
}  // namespace qv
