// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/sensor/VendorRequest.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace qv {
namespace {

/// The scrambled form of a sequence of plain bytes, written out from the text-form rules: each byte is
/// written mixed with the running state, which then takes it in; the complement of the final state closes
/// the text.
std::string Scramble(const std::vector<uint8_t>& plain) {
    std::string text;
    unsigned state = 0;
    for (uint8_t b : plain) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", b ^ state);
        text += pair;
        state = ((state + b) & 0xFF) ^ VendorRequestTextMask;
    }
    char check[3];
    std::snprintf(check, sizeof check, "%02X", ~state & 0xFF);
    return text + check;
}

/// A record whose every field differs from the requests below, to see what a decode replaces.
TVendorRequest Filled() {
    const uint8_t junk[] = {9, 9, 9};
    TVendorRequest r(0xEE, 0xEEEE, 0xEEEE, 3, junk);
    r.bDirection = 0x7F;
    r.wWasRead = 77;
    return r;
}

void ExpectSame(const TVendorRequest& a, const TVendorRequest& b) {
    EXPECT_EQ(a.bDirection, b.bDirection);
    EXPECT_EQ(a.bRequest, b.bRequest);
    EXPECT_EQ(a.wValue, b.wValue);
    EXPECT_EQ(a.wIndex, b.wIndex);
    EXPECT_EQ(a.wLength, b.wLength);
    EXPECT_EQ(a.Buffer, b.Buffer);
}

TEST(VendorRequestTest, ConstructionCopiesTheData) {
    const uint8_t data[] = {1, 2, 3};
    TVendorRequest r(0x45, 0x1234, 0x5678, 3, data);
    EXPECT_EQ(r.bDirection, 0);
    EXPECT_EQ(r.bRequest, 0x45);
    EXPECT_EQ(r.wValue, 0x1234);
    EXPECT_EQ(r.wIndex, 0x5678);
    EXPECT_EQ(r.wLength, 3);
    EXPECT_EQ(r.Buffer, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(r.wWasRead, 0u);
    EXPECT_TRUE(TVendorRequest().Buffer.empty());

    r.AddData(data, 2);
    EXPECT_EQ(r.wLength, 2);
    EXPECT_EQ(r.Buffer, (std::vector<uint8_t>{1, 2}));
    r.AddData(nullptr, 4);  // no source: zero bytes rather than a copy from nowhere
    EXPECT_EQ(r.Buffer, (std::vector<uint8_t>(4, 0)));
    r.AddData(nullptr, 0);
    EXPECT_EQ(r.wLength, 0);
    EXPECT_TRUE(r.Buffer.empty());
}

TEST(VendorRequestTest, TextLayout) {
    EXPECT_EQ(TVendorRequest().ToStr(0), "005A005A005A005A00A5");
    const uint8_t data[] = {1, 2, 3, 4};
    TVendorRequest r(0x45, 0x1234, 0x5678, 4, data);
    r.bDirection = 0x80;
    EXPECT_EQ(r.ToStr(0x37), Scramble({0x37, 0x80, 0x45, 0x34, 0x12, 0x78, 0x56, 4, 0, 1, 2, 3, 4}));
}

TEST(VendorRequestTest, TextsReadBackOnAnotherRecord) {
    std::mt19937 rng(7);
    std::vector<uint8_t> big(65535);
    for (uint8_t& b : big) b = static_cast<uint8_t>(rng());
    struct Case {
        uint8_t direction, request;
        uint16_t value, index, length;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0},          {0x80, 0x45, 0, 0, 4},        {0x80, 0xFF, 0xFFFF, 0xFFFF, 1},
        {0x01, 0x82, 0x00FF, 0xFF00, 255}, {0, 0x10, 0x8000, 1, 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        TVendorRequest r(c.request, c.value, c.index, c.length, big.data());
        r.bDirection = c.direction;
        for (int round = 0; round < 8; ++round) {
            const std::string text = r.ToStr();
            ASSERT_EQ(text.size(), 20u + 2u * c.length);
            EXPECT_NE(text.substr(0, 2), "FF");  // the random first byte is written as it is, never 255
            TVendorRequest back = Filled();
            ASSERT_TRUE(back.FromStr(text));
            ExpectSame(back, r);
            EXPECT_EQ(back.wWasRead, 77u);
        }
    }
}

TEST(VendorRequestTest, RandomFirstByteVaries) {
    TVendorRequest r(0x45, 0, 0, 0, nullptr);
    std::string first = r.ToStr();
    bool differs = false;
    for (int i = 0; i < 64 && !differs; ++i) differs = r.ToStr() != first;
    EXPECT_TRUE(differs);
}

TEST(VendorRequestTest, LetterCaseDoesNotMatter) {
    const uint8_t data[] = {0xAB, 0xCD, 0xEF};
    TVendorRequest r(0xBA, 0xFACE, 0xBEEF, 3, data);
    std::string text = r.ToStr(0xDE);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    TVendorRequest back;
    ASSERT_TRUE(back.FromStr(text));
    ExpectSame(back, r);
}

TEST(VendorRequestTest, MalformedTextsLeaveTheRecordAsItWas) {
    TVendorRequest r(0x45, 0x1234, 0x5678, 0, nullptr);
    const std::string good = r.ToStr(0x11);
    const std::string cases[] = {
        "",
        good.substr(0, 19),
        good + "0",
        good.substr(0, 18),
        good.substr(0, 18) + "00",  // wrong check pair
        // Header says three data bytes, two follow, check pair right: a length mismatch.
        Scramble({0x11, 0, 0x45, 0, 0, 0, 0, 3, 0, 1, 2}),
        // And four follow.
        Scramble({0x11, 0, 0x45, 0, 0, 0, 0, 3, 0, 1, 2, 3, 4}),
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        TVendorRequest back = Filled();
        EXPECT_FALSE(back.FromStr(text));
        ExpectSame(back, Filled());
        EXPECT_EQ(back.wWasRead, 77u);
    }
}

TEST(VendorRequestTest, ExtraPairsAfterAZeroLengthAreIgnored) {
    TVendorRequest back = Filled();
    ASSERT_TRUE(back.FromStr(Scramble({0x11, 0x80, 0x45, 0x34, 0x12, 0x78, 0x56, 0, 0, 1, 2, 3})));
    EXPECT_EQ(back.bDirection, 0x80);
    EXPECT_EQ(back.bRequest, 0x45);
    EXPECT_EQ(back.wValue, 0x1234);
    EXPECT_EQ(back.wIndex, 0x5678);
    EXPECT_EQ(back.wLength, 0);
    EXPECT_TRUE(back.Buffer.empty());
}

/// The running state forgets a change after about eight bytes (each step shifts the difference one bit
/// up), so the check pair reliably guards only the end of the text: any change to the last data pair or to
/// the check pair itself is caught. A change further back may decode as another request; whatever is
/// refused leaves the record alone.
TEST(VendorRequestTest, ChangedCharactersAtTheEndFailTheCheck) {
    const uint8_t data[] = {10, 20, 30, 40, 50, 60};
    TVendorRequest r(0x82, 0x0102, 0x0304, 6, data);
    const std::string good = r.ToStr(0x42);
    for (size_t i = 0; i < good.size(); ++i) {
        for (char c : std::string("0123456789ABCDEFGz ")) {
            if (std::toupper(static_cast<unsigned char>(c)) == good[i]) continue;
            SCOPED_TRACE(testing::Message() << "position " << i << " '" << c << "'");
            std::string text = good;
            text[i] = c;
            TVendorRequest back = Filled();
            const bool accepted = back.FromStr(text);
            if (i >= good.size() - 4) {
                EXPECT_FALSE(accepted);
            }
            if (!accepted) {
                ExpectSame(back, Filled());
            }
        }
    }
}

TEST(VendorRequestTest, InfoStr) {
    EXPECT_EQ(TVendorRequest().InfoStr(),
              "{bDirection = 0, bRequest = 0x0, wValue = 0x0, wIndex = 0x0, wLength = 0}");
    const uint8_t data[] = {1, 2, 3, 0xAB};
    TVendorRequest r(0x45, 0, 0, 4, data);
    r.bDirection = 0x80;
    EXPECT_EQ(r.InfoStr(),
              "{bDirection = 128, bRequest = 0x45, wValue = 0x0, wIndex = 0x0, wLength = 4 {01,02,03,AB}}");
    TVendorRequest w(0xAB, 0xBEEF, 0x1F, 0, nullptr);
    EXPECT_EQ(w.InfoStr(), "{bDirection = 0, bRequest = 0xAB, wValue = 0xBEEF, wIndex = 0x1F, wLength = 0}");
}

}  // namespace
}  // namespace qv
