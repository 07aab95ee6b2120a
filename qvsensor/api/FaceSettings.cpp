// SPDX-License-Identifier: Apache-2.0
// The settings table through the face: rows as setting_spec, values as text, and the library's one
// did-you-mean.
#include <qvsensor/settings.h>

#include "qvsensor/api/FaceEngine.h"
#include "qvsensor/sensor/OrlixUsbQVRequests.h"
#include "qvsensor/support/NearestNames.h"

#include <cstdio>

namespace qv {
namespace {

setting_type TypeOf(TQVSettingType type) {
    switch (type) {
        case TQVSettingType::Bool: return setting_type::boolean;
        case TQVSettingType::Byte: return setting_type::byte;
        case TQVSettingType::Word: return setting_type::word;
        case TQVSettingType::DWord: return setting_type::dword;
        case TQVSettingType::Mode: return setting_type::mode;
    }
    // Reached only for a value outside the five enumerators, which then shows as word.
    return setting_type::word;
}

/// Ranges whose values are a set are listed when the span is this small.
constexpr uint32_t kMaxListedSpan = 255;

/// The values a row takes on this sensor when the range check takes only some of those from minimum to
/// its maximum (row binning's 1, 2 or 4); empty when it takes them all.
std::vector<uint32_t> TakenValues(const TQVSetting& s, const TOrlixUsbQVSensor& sensor, uint32_t minimum) {
    // A list is built only for rows with RangeText whose span from minimum to Max is at most 255,
    // so no more than 256 values are probed. Each probe is Count copies of one value.
    if (s.RangeText == nullptr || s.Max < minimum || s.Max - minimum > kMaxListedSpan) return {};
    std::vector<uint32_t> taken;
    for (uint32_t v = minimum; v <= s.Max; ++v)
        if (QVSettingRangeError(s, sensor, TQVSettingValue(s.Count, v)).empty()) taken.push_back(v);
    // Example: with minimum 1, Max 4 and a range check that passes only 1, 2 and 4, three values
    // pass out of four, so {1,2,4} is returned. Had all four passed, the list would be empty.
    return taken.size() == s.Max - minimum + 1 ? std::vector<uint32_t>{} : taken;
}

std::string Hex2(uint32_t value) {
    char text[16];
    // Prints at least two uppercase hex digits. A full 32-bit value, "0x" plus 8 digits, still
    // fits the 16 bytes.
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value));
    return text;
}

/// A template travels as an opening request, its chunks and a closing one.
std::string TemplateRequests() {
    return "requests " + Hex2(kRequestInitTemplate) + ", " + Hex2(kRequestLoadTemplate) + ", " +
           Hex2(kRequestFinalizeTemplate);
}

}  // namespace

// Reset to defaults travels as the stop request carrying a value, and is the only command with a
// non-zero third field. The three template commands share one request text. A value outside the
// enum gives an empty spec.
command_spec command_info(sensor_command command) {
    switch (command) {
        case sensor_command::start: return {"Start", "request " + Hex2(kRequestStart), 0};
        case sensor_command::stop: return {"Stop", "request " + Hex2(kRequestStop), 0};
        case sensor_command::reset_settings:
            return {"ResetToDefaults", "request " + Hex2(kRequestStop) + ", value " + Hex2(kResetToDefaultsValue),
                    kFirmwareResetToDefaults};
        case sensor_command::load_template: return {"SetRoundTargetTemplate", TemplateRequests(), 0};
        case sensor_command::load_archery_template: return {"SetArcheryTemplate", TemplateRequests(), 0};
        case sensor_command::load_shooting_event: return {"SetShootingEvent", TemplateRequests(), 0};
    }
    return {};
}

// With a null sensor, readable and writable depend only on whether the row has a Getter or Setter,
// and min and values stay as in the table. With a sensor, firmware gates apply too. For non-mode
// rows the minimum is replaced by the sensor's own, and the taken values are probed from that
// minimum.
setting_spec SettingSpecOf(const TQVSetting& s, const TOrlixUsbQVSensor* sensor) {
    setting_spec spec;
    spec.name = s.Name;
    spec.type = TypeOf(s.Type);
    spec.unit = s.Unit;
    spec.min = s.Min;
    spec.max = s.Max;
    spec.step = 1;
    spec.default_value = s.DefaultValue();
    spec.count = s.Count;
    spec.help = s.Help;
    spec.range = QVSettingRangeText(s, sensor);
    spec.readable = s.Getter != nullptr && (sensor == nullptr || sensor->SettingReadable(s));
    spec.writable = s.Setter != nullptr && (sensor == nullptr || sensor->SettingWritable(s));
    spec.read_operation = s.Getter != nullptr ? s.Getter : "";
    spec.write_operation = s.Setter != nullptr ? s.Setter : "";
    spec.read_request = QVSettingRequestText(s, sensor, TQVSettingAccess::Read);
    spec.write_request = QVSettingRequestText(s, sensor, TQVSettingAccess::Write);
    spec.request = QVSettingRequestText(s, sensor);
    // This is set only for rows on the dedicated path that have a non-zero Parameter.
    if (s.Path == TQVSettingPath::Dedicated && s.Parameter != 0)
        spec.firmware_ffff_request = "0xBA index " + std::to_string(s.Parameter);
    spec.gates = s.Gates;
    spec.type_text = QVSettingTypeText(s);
    spec.read_at_open = s.ReadAtOpen;
    spec.kept = s.Cached;
    if (sensor != nullptr && s.Type != TQVSettingType::Mode) {
        spec.min = QVSettingMinimum(s, *sensor);
        spec.values = TakenValues(s, *sensor, spec.min);
    }
    return spec;
}

result<const TQVSetting*> FindFaceSetting(std::string_view name) {
    if (const TQVSetting* s = FindQVSetting(name)) return s;
    std::string detail = "no setting named '" + std::string(name) + "'";
    const std::vector<std::string> near = NearestQVSettingNames(name);
    // Example: for near = {a, b, c} this builds "; did you mean a, b or c". For a single name it
    // builds "; did you mean a". The "?" is added after.
    for (size_t i = 0; i < near.size(); ++i)
        detail += (i == 0 ? "; did you mean " : i + 1 == near.size() ? " or " : ", ") + near[i];
    if (!near.empty()) detail += "?";
    return error{errc::not_found, detail};
}

std::vector<setting_spec> setting_table() {
    std::vector<setting_spec> all;
    for (const TQVSetting& s : QVSettings()) all.push_back(SettingSpecOf(s, nullptr));
    return all;
}

result<setting_spec> find_setting(std::string_view name) {
    result<const TQVSetting*> found = FindFaceSetting(name);
    if (!found) return found.error();
    return SettingSpecOf(**found, nullptr);
}

result<std::vector<std::uint32_t>> parse_setting_value(const setting_spec& spec, std::string_view text) {
    // The spec is matched to its row by name alone, so a spec whose name is not in the table gets
    // not_found.
    const TQVSetting* s = FindQVSetting(spec.name);
    if (s == nullptr) return error{errc::not_found, "no setting named '" + spec.name + "'"};
    TQVSettingValue value;
    std::string why;
    if (!ParseQVSettingValue(*s, text, value, why)) return error{errc::invalid_argument, why};
    return value;
}

std::string setting_value_text(const setting_spec& spec, const std::vector<std::uint32_t>& value) {
    if (const TQVSetting* s = FindQVSetting(spec.name)) return QVSettingValueText(*s, value);
    // For an unknown name the numbers are joined by commas with no spaces: {1, 2} gives "1,2".
    std::string text;
    for (size_t i = 0; i < value.size(); ++i) text += (i > 0 ? "," : "") + std::to_string(value[i]);
    return text;
}

std::vector<std::string> nearest_names(std::string_view typed, const std::vector<std::string>& candidates,
                                       std::size_t limit) {
    return NearestNames(typed, candidates, limit);
}

}  // namespace qv
