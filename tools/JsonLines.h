// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// A small writer of JSON Lines objects with exactly the number forms qvtool promises: integers as
/// integers, doubles with 17 significant digits (so they read back to the same double), NaN and the
/// infinities as null. Keys come out in the order they are added.
///
/// Thread contract: thread-bound to the main thread.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace qv::tool {

class TJsonLine {
public:
    explicit TJsonLine(std::string& out) : fOut(out) { fOut += '{'; }
    TJsonLine(const TJsonLine&) = delete;
    TJsonLine& operator=(const TJsonLine&) = delete;
    /// Closes the object and the line.
    ~TJsonLine() { fOut += "}\n"; }

    TJsonLine& Str(std::string_view key, std::string_view value);
    TJsonLine& Int(std::string_view key, int64_t value);
    TJsonLine& Num(std::string_view key, double value);
    /// A double with this many decimals at most (trailing zeros dropped), for figures whose last
    /// digits mean nothing (times, millimetres); null when it is not finite.
    TJsonLine& Fixed(std::string_view key, double value, int decimals);
    TJsonLine& Bool(std::string_view key, bool value);
    /// Lower-case hexadecimal digits of the bytes, as a string value.
    TJsonLine& Hex(std::string_view key, const uint8_t* data, size_t size);
    /// Starts a string value and lets the caller append hex digits row by row (see AppendHex).
    void BeginString(std::string_view key);
    void EndString() { fOut += '"'; }

private:
    void Key(std::string_view key);

    std::string& fOut;
    bool fFirst = true;
};

/// Appends the lower-case hexadecimal digits of the bytes.
void AppendHex(std::string& out, const uint8_t* data, size_t size);
/// Appends a JSON string literal (quotes included), escaping what JSON requires.
void AppendJsonString(std::string& out, std::string_view text);
/// Appends a double as %.17g, or null when it is not finite.
void AppendDouble(std::string& out, double value);

}  // namespace qv::tool
