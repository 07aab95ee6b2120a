// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// TVendorRequest: one vendor control request with its data, and its two text forms.
///
/// Thread contract: thread-bound (a plain value, no lock); the free functions are thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

/// Mask mixed into the running state of the scrambled text form after every byte.
inline constexpr uint8_t VendorRequestTextMask = 0x5A;
/// Bit of bDirection that marks a device-to-host (read) request.
inline constexpr uint8_t VendorRequestDirectionIn = 0x80;

/// A self-contained vendor control request: direction, code, value, index, length and data.
///
/// Buffer holds the data: the bytes to send for a host-to-device request, or what the device returned for
/// a read request (wLength bytes asked for, wWasRead of them returned). Every operation here leaves
/// Buffer exactly wLength bytes long (empty for 0); a caller that writes wLength directly makes them
/// disagree until it fills Buffer again.
///
/// Text forms. ToStr gives a scrambled, self-checking line of upper-case hexadecimal pairs: a random
/// first byte, then bDirection, bRequest, wValue, wIndex, wLength (low bytes first) and the data, each
/// mixed with a running state, and a check pair at the end; FromStr reads it back. InfoStr is a readable
/// one-line description.
///
/// The record owns its data: it can be moved but not copied.
class TVendorRequest {
public:
    TVendorRequest() = default;
    /// A host-to-device request (bDirection 0) with Len bytes copied from Data. A null Data gives Len
    /// zero bytes.
    TVendorRequest(uint8_t Req, uint16_t Value, uint16_t Index, uint16_t Len, const void* Data);
    TVendorRequest(const TVendorRequest&) = delete;
    TVendorRequest& operator=(const TVendorRequest&) = delete;
    TVendorRequest(TVendorRequest&&) noexcept = default;
    TVendorRequest& operator=(TVendorRequest&&) noexcept = default;

    /// Replaces the data with Size bytes copied from Data (zero bytes when Data is null); wLength := Size.
    void AddData(const void* Data, uint16_t Size);

    /// The scrambled text form, 20 + 2 wLength characters, with a random first byte (0 to 254), so the
    /// same request reads differently on most calls. Data bytes missing from Buffer are written as 0.
    std::string ToStr() const;
    /// The same with the given first byte, for reproducible texts.
    std::string ToStr(uint8_t FirstByte) const;
    /// Reads a scrambled text form. On success every field but wWasRead is replaced; on failure (a text
    /// shorter than 20 characters, of odd length, failing its check pair, or whose length disagrees with
    /// its decoded wLength) the record is left exactly as it was. A text that decodes wLength 0 may carry
    /// further pairs: the check covers them and they are ignored.
    bool FromStr(std::string_view s);
    /// "{bDirection = 128, bRequest = 0x45, wValue = 0x0, wIndex = 0x0, wLength = 4 {01,02,03,04}}"
    std::string InfoStr() const;

    uint8_t bDirection = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
    std::vector<uint8_t> Buffer;
    uint32_t wWasRead = 0;
};

}  // namespace qv
