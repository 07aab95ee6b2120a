// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The entry of the text fuzz target: what users and files hand the library and qvtool as text. Setting
/// values (the tool's parser, then the library's range check), setting names, template descriptions,
/// the vendor request's text form and USB ID lists. Header-only, shared by the libFuzzer program and
/// the seed-replay test.
///
/// Input layout. Byte 0 modulo 5 picks the parser: 0 a setting value (byte 1 picks the setting), 1 a
/// setting name, 2 a template description (words split at spaces), 3 a vendor request text, 4 a USB ID
/// list (byte 1 bit 0: the environment form). The rest is the text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/StreamFuzzEntry.h"
#include "qvsensor/core/DebugOutput.h"
#include "qvsensor/transport/UsbDescriptors.h"
#include "qvsensor/sensor/OrlixUsbQVSettings.h"
#include "qvsensor/sensor/OrlixUsbQVTemplates.h"
#include "tools/SettingsTable.h"
#include "tools/TemplateDescription.h"

namespace qv::fuzz {

inline volatile uint64_t& TextSink() {
    static volatile uint64_t value = 0;
    return value;
}

/// A value the parser takes has the setting's element count; the range check and the text form take it.
inline void FeedSettingValue(uint8_t which, std::string_view text) {
    const auto& settings = QVSettings();
    const TQVSetting& setting = settings[which % settings.size()];
    TQVSettingValue value;
    std::string error;
    if (!ParseQVSettingValue(setting, text, value, error)) {
        if (error.empty()) std::abort();  // a refusal says why
        return;
    }
    if (setting.Type != TQVSettingType::Mode && value.size() != setting.Count) std::abort();
    static const auto sensor = TComponent::Make<TOrlixUsbQVSensor>("fuzz");
    TextSink() = QVSettingRangeError(setting, *sensor, value).size() + QVSettingValueText(setting, value).size();
}

inline void FeedSettingName(std::string_view text) {
    uint64_t sink = FindQVSetting(text) != nullptr;
    for (const std::string& name : NearestQVSettingNames(text)) sink += name.size();
    TextSink() = sink;
}

/// A description the parser takes builds its templates at every row binning.
inline void FeedTemplateText(std::string_view text) {
    std::vector<std::string> words;
    for (size_t at = 0; at <= text.size();) {
        const size_t space = std::min(text.find(' ', at), text.size());
        if (space > at) words.emplace_back(text.substr(at, space - at));
        at = space + 1;
    }
    tool::TTemplateDescription spec;
    std::string error;
    if (!tool::ParseTemplateDescription(words, 0.55, 1.9, spec, error)) return;
    uint64_t sink = 0;
    for (const uint8_t rowBin : {1, 2, 4}) {
        TQVTemplate t{};
        if (spec.Archery)
            BuildArcheryTemplate(t, 45.0, rowBin, spec.Size, spec.Distance);
        else
            BuildRoundTargetTemplate(t, 45.0, rowBin, spec.Size, spec.Distance, spec.BlackFactor, spec.WhiteFactor);
        if (t.nPoints > TQVTemplate::kMaxPoints) std::abort();
        sink += t.nPoints;
    }
    TextSink() = sink;
}

inline void FeedUsbIdList(bool variable, std::string_view text) {
    const TUsbIdList list = variable ? ParseUsbIdVariable(std::string(text)) : ParseUsbIdFile(std::string(text));
    uint64_t sink = list.Errors.size();
    for (const TUsbId& id : list.Ids) sink += UsbIdText(id).size();
    TextSink() = sink;
}

inline int FuzzTextInput(const uint8_t* data, size_t size) {
    const TDebugCapture quiet([](std::string_view) {});
    if (size < 2) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    switch (data[0] % 5) {
        case 0: FeedSettingValue(data[1], text); break;
        case 1: FeedSettingName(text); break;
        case 2: FeedTemplateText(text); break;
        case 3: FeedVendorRequestText(data + 2, size - 2); break;
        default: FeedUsbIdList((data[1] & 1) != 0, text); break;
    }
    return 0;
}

}  // namespace qv::fuzz
