// SPDX-License-Identifier: Apache-2.0
// The settings table through the face: rows as setting_spec, values as text, and the library's one
// did-you-mean.
#include <qvsensor/settings.h>

#include "qvsensor/api/FaceEngine.h"
#include "qvsensor/support/NearestNames.h"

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
    return setting_type::word;
}

}  // namespace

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
    return spec;
}

result<const TQVSetting*> FindFaceSetting(std::string_view name) {
    if (const TQVSetting* s = FindQVSetting(name)) return s;
    std::string detail = "no setting named '" + std::string(name) + "'";
    const std::vector<std::string> near = NearestQVSettingNames(name);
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
    const TQVSetting* s = FindQVSetting(spec.name);
    if (s == nullptr) return error{errc::not_found, "no setting named '" + spec.name + "'"};
    TQVSettingValue value;
    std::string why;
    if (!ParseQVSettingValue(*s, text, value, why)) return error{errc::invalid_argument, why};
    return value;
}

std::string setting_value_text(const setting_spec& spec, const std::vector<std::uint32_t>& value) {
    if (const TQVSetting* s = FindQVSetting(spec.name)) return QVSettingValueText(*s, value);
    std::string text;
    for (size_t i = 0; i < value.size(); ++i) text += (i > 0 ? "," : "") + std::to_string(value[i]);
    return text;
}

std::vector<std::string> nearest_names(std::string_view typed, const std::vector<std::string>& candidates,
                                       std::size_t limit) {
    return NearestNames(typed, candidates, limit);
}

}  // namespace qv
