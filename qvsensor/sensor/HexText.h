// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Small hexadecimal text helpers.
///
/// Thread contract: thread-safe (pure functions).

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

/// The value of the leading hexadecimal digits of text (0-9, A-F, a-f, either case); reading stops at the
/// first other character, and a text that starts with none gives 0. More than eight digits keep the low
/// 32 bits.
int32_t HexToInt(std::string_view text);

/// Two upper-case hexadecimal digits of b, high nibble first.
std::string ByteToHex(uint8_t b);

}  // namespace qv
