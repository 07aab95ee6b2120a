// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/sensor/VendorRequest.h"

#include <cstdio>
#include <cstring>
#include <random>

#include "qvsensor/sensor/HexText.h"

namespace qv {
namespace {

/// Characters of the text form without data: the random byte, eight header bytes and the check pair.
constexpr size_t HeaderTextLength = 20;

/// Running state of the scrambled form: each plain byte is written mixed with the state, then moves it.
class TScrambler {
public:
    // XOR with the same state undoes itself, so the reader unscrambles with Mix too; both sides
    // then Advance with the plain byte, which keeps their states in step.
    uint8_t Mix(uint8_t plain) const { return plain ^ fState; }
    // Example from state 0 with plain 0x10: the written byte is 0x10, and the state becomes (0 +
    // 0x10) ^ 0x5A = 0x4A.
    void Advance(uint8_t plain) { fState = static_cast<uint8_t>((fState + plain) ^ VendorRequestTextMask); }
    uint8_t State() const { return fState; }

private:
    uint8_t fState = 0;
};

class TTextWriter {
public:
    // Reserves the exact final length: 20 characters for the header and check pair, plus two per
    // data byte.
    explicit TTextWriter(size_t dataLength) { fText.reserve(HeaderTextLength + 2 * dataLength); }
    void Emit(uint8_t plain) {
        fText += ByteToHex(fScrambler.Mix(plain));
        fScrambler.Advance(plain);
    }
    void EmitWord(uint16_t w) {
        Emit(static_cast<uint8_t>(w & 0xFF));
        Emit(static_cast<uint8_t>(w >> 8));
    }
    std::string Finish() {
        // The check pair is the complement of the final state and is written without mixing;
        // FromStr compares against it.
        fText += ByteToHex(static_cast<uint8_t>(~fScrambler.State()));
        return std::move(fText);
    }

private:
    std::string fText;
    TScrambler fScrambler;
};

/// Reads the pairs of a text of even length; the last pair is the check pair and is taken as it is.
class TTextReader {
public:
    explicit TTextReader(std::string_view text) : fText(text) {}
    bool AtEnd() const { return fPos >= fText.size(); }
    // True when the pair at fPos is the last one in the text.
    bool AtCheckPair() const { return fPos + 2 >= fText.size(); }
    uint8_t Next() {
        const auto raw = static_cast<uint8_t>(HexToInt(fText.substr(fPos, 2)));
        const bool last = AtCheckPair();
        fPos += 2;
        // The check pair is returned raw and leaves the state alone, so State() afterwards is the
        // state after the last scrambled byte.
        if (last) {
            return raw;
        }
        const uint8_t plain = fScrambler.Mix(raw);
        fScrambler.Advance(plain);
        return plain;
    }
    uint16_t NextWord() {
        // The low byte is read into its own variable first because the order of two Next() calls
        // inside one expression is unspecified.
        const uint8_t low = Next();
        return static_cast<uint16_t>(low | (Next() << 8));
    }
    uint8_t State() const { return fScrambler.State(); }

private:
    std::string_view fText;
    size_t fPos = 0;
    TScrambler fScrambler;
};

uint8_t RandomFirstByte() {
    // Each thread has its own generator, seeded once from std::random_device; the range 0 to 254
    // is inclusive.
    static thread_local std::mt19937 generator{std::random_device{}()};
    return static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 254)(generator));
}

std::vector<uint8_t> CopyData(const void* data, uint16_t size) {
    // The vector starts zero-filled, so a null Data leaves size zero bytes.
    std::vector<uint8_t> bytes(size);
    if (data != nullptr && size > 0) {
        std::memcpy(bytes.data(), data, size);
    }
    return bytes;
}

std::string Format(const char* format, unsigned a, unsigned b, unsigned c, unsigned d, unsigned e) {
    char text[128];
    // snprintf cuts the result at 127 characters and always ends it with a terminator.
    std::snprintf(text, sizeof text, format, a, b, c, d, e);
    return text;
}

}  // namespace

TVendorRequest::TVendorRequest(uint8_t Req, uint16_t Value, uint16_t Index, uint16_t Len, const void* Data)
    : bRequest(Req), wValue(Value), wIndex(Index), wLength(Len), Buffer(CopyData(Data, Len)) {}

void TVendorRequest::AddData(const void* Data, uint16_t Size) {
    Buffer = CopyData(Data, Size);
    wLength = Size;
}

std::string TVendorRequest::ToStr() const { return ToStr(RandomFirstByte()); }

std::string TVendorRequest::ToStr(uint8_t FirstByte) const {
    TTextWriter writer(wLength);
    writer.Emit(FirstByte);
    writer.Emit(bDirection);
    writer.Emit(bRequest);
    writer.EmitWord(wValue);
    writer.EmitWord(wIndex);
    writer.EmitWord(wLength);
    // Exactly wLength data bytes are written even when Buffer is shorter; missing bytes are
    // written as 0.
    for (size_t i = 0; i < wLength; ++i) {
        writer.Emit(i < Buffer.size() ? Buffer[i] : 0);
    }
    return writer.Finish();
}

bool TVendorRequest::FromStr(std::string_view s) {
    // The shortest valid text is a header with no data; an odd length cannot be split into pairs.
    if (s.size() < HeaderTextLength || s.size() % 2 != 0) {
        return false;
    }
    // First pass: runs the state over every pair without touching the record, to compare the check
    // pair with the final state.
    TTextReader check(s);
    uint8_t checkPair = 0;
    while (!check.AtEnd()) {
        const bool last = check.AtCheckPair();
        const uint8_t value = check.Next();
        if (last) {
            checkPair = value;
        }
    }
    if (static_cast<uint8_t>(~checkPair) != check.State()) {
        return false;
    }

    // Decoding into a fresh record and moving it in only on success leaves *this unchanged on
    // every failure path.
    TVendorRequest decoded;
    TTextReader reader(s);
    // The first byte's value is discarded, but reading it still advances the state the later bytes
    // depend on.
    reader.Next();  // the random first byte
    decoded.bDirection = reader.Next();
    decoded.bRequest = reader.Next();
    decoded.wValue = reader.NextWord();
    decoded.wIndex = reader.NextWord();
    decoded.wLength = reader.NextWord();
    if (decoded.wLength > 0) {
        // For example, wLength 4 needs exactly 20 + 8 = 28 characters; with wLength 0 any extra
        // pairs are not checked here.
        if (s.size() != HeaderTextLength + 2 * size_t{decoded.wLength}) {
            return false;
        }
        decoded.Buffer.resize(decoded.wLength);
        for (uint8_t& b : decoded.Buffer) {
            b = reader.Next();
        }
    }
    // wWasRead is not part of the text, so the record keeps its own value.
    decoded.wWasRead = wWasRead;
    *this = std::move(decoded);
    return true;
}

std::string TVendorRequest::InfoStr() const {
    std::string text = Format("{bDirection = %u, bRequest = 0x%X, wValue = 0x%X, wIndex = 0x%X, wLength = %u",
                              bDirection, bRequest, wValue, wIndex, wLength);
    if (wLength > 0) {
        text += " {";
        for (size_t i = 0; i < wLength; ++i) {
            if (i > 0) {
                text += ',';
            }
            // Missing bytes print as 00, matching what ToStr would send for them.
            text += ByteToHex(i < Buffer.size() ? Buffer[i] : 0);
        }
        text += '}';
    }
    text += '}';
    return text;
}

}  // namespace qv
