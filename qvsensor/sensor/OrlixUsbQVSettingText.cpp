// SPDX-License-Identifier: Apache-2.0
// The settings' values as text: parsing what a user types, and printing a value back in the same form.
#include <algorithm>
#include <cctype>
#include <charconv>

#include "qvsensor/sensor/OrlixUsbQVSettings.h"

namespace qv {
namespace {

// Each byte is cast to unsigned char before std::tolower, because a negative char argument is
// undefined for it.
std::string Lower(std::string_view text) {
    std::string t(text);
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
}

// The largest value the setting's wire type holds; this is a width check only. A Word fps of 2000
// passes here, and QVSettingRangeError applies the table's 1000.
uint64_t MaxOf(TQVSettingType type) {
    switch (type) {
        case TQVSettingType::Byte: return 0xFF;
        case TQVSettingType::Word: return 0xFFFF;
        case TQVSettingType::DWord: return 0xFFFFFFFF;
        default: return 1;
    }
}

// The 0x prefix counts only when digits follow it. "0x" alone is parsed in base 10 and fails at
// the 'x'. Signs, spaces and trailing text are all rejected.
bool ParseNumber(std::string_view text, uint64_t max, uint32_t& value, std::string& error) {
    int base = 10;
    std::string_view digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    // Order matters. An all-digit number too large for 64 bits still ends at the text's end with
    // result_out_of_range, so it skips this branch and is reported as out of range. For example,
    // "300" for a byte gives "300 is out of range".
    if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
        error = "'" + std::string(text) + "' is not a whole number (decimal or 0x hexadecimal)";
        return false;
    }
    if (ec == std::errc::result_out_of_range || v > max) {
        error = std::string(text) + " is out of range";
        return false;
    }
    // The narrowing is exact, since max is at most 0xFFFFFFFF.
    value = static_cast<uint32_t>(v);
    return true;
}

// Case-insensitive, so "ON" and "Yes" also count.
bool ParseBool(std::string_view text, uint32_t& value, std::string& error) {
    const std::string t = Lower(text);
    if (t == "1" || t == "true" || t == "on" || t == "yes") {
        value = 1;
        return true;
    }
    if (t == "0" || t == "false" || t == "off" || t == "no") {
        value = 0;
        return true;
    }
    // Built by appending: GCC 12 at -O3 misreads "'" + std::string&& as an overlapping copy (-Wrestrict).
    error.assign(1, '\'');
    error.append(text);
    error += "' is not a Boolean (0, 1, true, false, on, off)";
    return false;
}

// Always returns at least one part. "" gives one empty part, "1,,2" gives three with an empty
// middle, and "5," ends in an empty part; ParseNumber then rejects the empty ones. Spaces around
// commas are kept, so "1, 2" fails.
std::vector<std::string_view> SplitList(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) return parts;
        start = comma + 1;
    }
}

// Each mode is accepted by name or number. "main:X0,Y0" gives three elements {2, X0, Y0}, the only
// length WriteSetting allows beyond Count. The text is lower-cased first, so "MAIN:0X10,5" also
// parses.
bool ParseMode(std::string_view text, TQVSettingValue& value, std::string& error) {
    const std::string t = Lower(text);
    if (t == "adjust" || t == "1") {
        value = {1};
        return true;
    }
    if (t == "biathlon" || t == "3") {
        value = {3};
        return true;
    }
    if (t == "main" || t == "2") {
        value = {2};
        return true;
    }
    if (t.rfind("main:", 0) == 0) {
        const std::vector<std::string_view> xy = SplitList(std::string_view(t).substr(5));
        uint32_t x = 0;
        uint32_t y = 0;
        // Each coordinate must fit 16 bits. On a bad number, ParseNumber's own message is kept.
        if (xy.size() == 2 && ParseNumber(xy[0], 0xFFFF, x, error) && ParseNumber(xy[1], 0xFFFF, y, error)) {
            value = {2, x, y};
            return true;
        }
        // A wrong count, as in "main:5" or "main:1,2,3", replaces that message with the form to
        // use.
        if (xy.size() != 2) error = "main takes the window position as main:X0,Y0";
        return false;
    }
    error = "'" + std::string(text) + "' is not a mode (adjust, main, main:X0,Y0, biathlon)";
    return false;
}

const char* TypeName(const TQVSetting& s) {
    switch (s.Type) {
        case TQVSettingType::Bool: return "Boolean";
        case TQVSettingType::Byte: return "byte";
        // Word rows have a Count of 1 to 3; any count other than 1 or 2 reads "3 words".
        case TQVSettingType::Word: return s.Count == 1 ? "word" : s.Count == 2 ? "2 words" : "3 words";
        case TQVSettingType::DWord: return "32-bit";
        case TQVSettingType::Mode: return "mode";
    }
    return "";
}

/// "frames per second, 1 to 1000": the unit first, since a range may end in a remark.
std::string UnitAndRange(const TQVSetting& s, const std::string& range) {
    return *s.Unit != '\0' ? std::string(s.Unit) + ", " + range : range;
}

}  // namespace

// Modes skip the count check. Other rows need exactly Count comma-separated parts: mic-levels
// given "16" fails with "mic-levels takes 2 values separated by commas (...)". The range shown has
// no sensor, so it is the table's text.
bool ParseQVSettingValue(const TQVSetting& setting, std::string_view text, TQVSettingValue& value, std::string& error) {
    if (setting.Type == TQVSettingType::Mode) return ParseMode(text, value, error);
    const std::vector<std::string_view> parts = SplitList(text);
    const std::string range = UnitAndRange(setting, QVSettingRangeText(setting));
    if (parts.size() != setting.Count) {
        error = std::string(setting.Name) + " takes " +
                (setting.Count == 1 ? std::string("one value") : std::to_string(setting.Count) + " values separated by commas") +
                " (" + range + ")";
        return false;
    }
    // Every element starts at zero and is then overwritten one by one.
    value.assign(parts.size(), 0);
    for (size_t i = 0; i < parts.size(); ++i) {
        const bool ok = setting.Type == TQVSettingType::Bool ? ParseBool(parts[i], value[i], error)
                                                             : ParseNumber(parts[i], MaxOf(setting.Type), value[i], error);
        if (!ok) {
            // Wraps the inner message. Example: fps "70000" gives "fps: 70000 is out of range (the
            // sensor takes frames per second, 1 to 1000 (16 to 1000 below firmware 29))".
            error = std::string(setting.Name) + ": " + error + " (the sensor takes " + range + ")";
            return false;
        }
    }
    return true;
}

const char* QVSettingTypeText(const TQVSetting& setting) { return TypeName(setting); }

std::string QVSettingValueText(const TQVSetting& setting, const TQVSettingValue& value) {
    // A mode prints only its name from element 0; main's window coordinates are not printed. A
    // code outside 1 to 3 prints as a number.
    if (setting.Type == TQVSettingType::Mode && !value.empty()) {
        static const char* const kNames[] = {"", "adjust", "main", "biathlon"};
        return value[0] <= 3 && value[0] > 0 ? std::string(kNames[value[0]]) : std::to_string(value[0]);
    }
    std::string text;
    // Other rows print as comma-separated elements with no spaces: Bool rows as true or false, all
    // others in decimal. This matches what ParseQVSettingValue splits.
    for (size_t i = 0; i < value.size(); ++i) {
        if (i > 0) text += ',';
        text += setting.Type == TQVSettingType::Bool ? (value[i] != 0 ? "true" : "false") : std::to_string(value[i]);
    }
    return text;
}

}  // namespace qv
