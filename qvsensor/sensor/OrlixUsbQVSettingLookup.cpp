// SPDX-License-Identifier: Apache-2.0
// The settings table as users of the library see it: the rows' public part, lookup by name with the
// product's did-you-mean, and the texts of ranges, requests and states.
#include <cctype>

#include "qvsensor/sensor/OrlixUsbQVRequests.h"
#include "qvsensor/sensor/OrlixUsbQVSettingRows.h"
#include "qvsensor/support/NearestNames.h"

namespace qv {
namespace {

// QVSettingRequestText compares a sensor's firmware number with this value. On that firmware, any
// row that has a Parameter is shown by its working-parameter index instead of its dedicated
// request.
constexpr uint16_t kFirmwareWorkingParametersOnly = 0xFFFF;

/// A setting's name as the table spells it: lower case, words joined by '-'.
std::string Normalised(std::string_view name) {
    // Works byte by byte: each '_' becomes '-' and everything else is lower-cased, so "Row_Bin"
    // and "ROW-BIN" both become "row-bin". Spaces and other characters stay as they are.
    std::string n(name);
    for (char& c : n) c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n;
}

// Prints exactly two upper-case hex digits of the low byte after "0x". For example, 186 becomes
// "0xBA".
std::string Hex(uint32_t v) {
    static const char kDigits[] = "0123456789ABCDEF";
    return std::string("0x") + kDigits[(v >> 4) & 15] + kDigits[v & 15];
}

}  // namespace

// The table for users of the library.

const std::vector<TQVSetting>& QVSettings() {
    // Built once, on the first call, by copying each row's Info in row order. A setting's position
    // in this vector is therefore its TQVSettingRowId. C++ initialises a function-local static
    // only once, even with concurrent first calls.
    static const std::vector<TQVSetting> settings = [] {
        std::vector<TQVSetting> all;
        for (size_t i = 0; i < kSettingRowCount; ++i) all.push_back(TOrlixUsbQVSensor::kSettingRows[i].Info);
        return all;
    }();
    return settings;
}

// A reference into the vector itself is located by its address. Any other TQVSetting, such as a
// caller's copy of a row, is matched by name.
std::optional<size_t> QVSettingIndex(const TQVSetting& setting) {
    const std::vector<TQVSetting>& all = QVSettings();
    if (&setting >= all.data() && &setting < all.data() + all.size()) return static_cast<size_t>(&setting - all.data());
    for (size_t i = 0; i < all.size(); ++i)
        if (setting.Name != nullptr && std::string_view(all[i].Name) == setting.Name) return i;
    // Neither the address nor the name matched, including the case of a null Name.
    return std::nullopt;
}

// Matches exactly after normalising, so only the separator and letter case may differ. The pointer
// refers into the static vector and stays valid for the life of the program.
const TQVSetting* FindQVSetting(std::string_view name) {
    const std::string wanted = Normalised(name);
    for (const TQVSetting& s : QVSettings())
        if (wanted == s.Name) return &s;
    return nullptr;
}

std::vector<std::string> NearestQVSettingNames(std::string_view name) {
    // The table's names as strings, built once for NearestNames.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (const TQVSetting& s : QVSettings()) all.emplace_back(s.Name);
        return all;
    }();
    // Another spelling of a name ("row_bin") is that name.
    if (const TQVSetting* s = FindQVSetting(name)) return {s->Name};
    // Only reached when no row has the normalised name.
    return NearestNames(Normalised(name), names);
}

namespace {

/// The lowest value of element 0 that this sensor takes, where it depends on the firmware.
uint32_t MinFor(const TQVSetting& setting, const TOrlixUsbQVSensor& sensor) {
    // Only element 0 gets a firmware-dependent floor. Every frame-* row (frame-width,
    // frame-height, frame-size) asks the sensor's MinFrameSize. Below firmware 29, fps drops to
    // kMinFPSOld (16). Other rows use the table's Min.
    const std::string_view name = setting.Name;
    if (name.rfind("frame-", 0) == 0) return sensor.MinFrameSize();
    if (name == "fps" && sensor.VersionFW() < kFirmwareFPS) return kMinFPSOld;
    return setting.Min;
}

// Span(16, 1000) gives "16 to 1000".
std::string Span(uint32_t min, uint32_t max) { return std::to_string(min) + " to " + std::to_string(max); }

}  // namespace

// Public form of MinFor, for callers that check element 0 themselves.
uint32_t QVSettingMinimum(const TQVSetting& setting, const TOrlixUsbQVSensor& sensor) { return MinFor(setting, sensor); }

// Bool rows always read "0 or 1". Row-bin and modes keep the table's text, since their values are
// no span. With a sensor, the span starts at that sensor's floor, so fps on firmware 28 reads "16
// to 1000". Without a sensor, the table's RangeText names both firmware cases.
std::string QVSettingRangeText(const TQVSetting& setting, const TOrlixUsbQVSensor* sensor) {
    if (setting.Type == TQVSettingType::Bool) return "0 or 1";
    if (std::string_view(setting.Name) == "row-bin" || setting.Type == TQVSettingType::Mode) return setting.RangeText;
    if (sensor != nullptr) return Span(MinFor(setting, *sensor), setting.Max);
    return setting.RangeText != nullptr ? setting.RangeText : Span(setting.Min, setting.Max);
}

std::string QVSettingRangeError(const TQVSetting& setting, const TOrlixUsbQVSensor& sensor,
                                const TQVSettingValue& value) {
    // For a mode only element 0 is checked, against 1 to 3. The window coordinates of {2, X, Y}
    // are not checked here.
    if (setting.Type == TQVSettingType::Mode) return value.empty() || value[0] < 1 || value[0] > 3 ? "not a mode" : "";
    // The unit follows the range text, as in "16 to 1000 frames per second".
    const std::string unit = *setting.Unit != '\0' ? std::string(" ") + setting.Unit : std::string();
    for (size_t i = 0; i < value.size(); ++i) {
        const uint32_t v = value[i];
        // Later elements, such as mic-levels' edge level, use the table's Min.
        const uint32_t min = i == 0 ? MinFor(setting, sensor) : setting.Min;
        const bool rowBin = std::string_view(setting.Name) == "row-bin";
        // Row-bin accepts only 1, 2 and 4. A plain Min/Max test would also let 3 through.
        if (rowBin ? (v == 1 || v == 2 || v == 4) : (v >= min && v <= setting.Max)) continue;
        std::string why = std::to_string(v) + " is out of range: this sensor takes " + QVSettingRangeText(setting, &sensor) + unit;
        // Names the firmware only when this sensor's floor differs from the table's. Example: fps
        // 8 on firmware 28 gives "8 is out of range: this sensor takes 16 to 1000 frames per
        // second (firmware 28)".
        if (MinFor(setting, sensor) != setting.Min)
            why += " (firmware " + std::to_string(sensor.VersionFW()) + ")";
        // Only the first element out of range is reported.
        return why;
    }
    // An empty string means every element is in range; an empty value also gives it.
    return {};
}

std::string QVSettingRequestText(const TQVSetting& setting, const TOrlixUsbQVSensor* sensor, TQVSettingAccess access) {
    const bool ffff = sensor != nullptr && sensor->VersionFW() == kFirmwareWorkingParametersOnly;
    // Rows with a working-parameter path, and Custom rows with a Parameter (use-acc-calibration,
    // frame-size), always show as "0xBA index N". On firmware 0xFFFF, dedicated rows with a
    // Parameter do too: analog-gain reads "0xBA index 27" instead of "0x8B".
    if (setting.Path == TQVSettingPath::WorkingParameter || (setting.Path == TQVSettingPath::Custom && setting.Parameter != 0) ||
        (ffff && setting.Parameter != 0))
        return Hex(kRequestWorkingParameter) + " index " + std::to_string(setting.Parameter);
    // An access of Write hides the read request, and an access of Read hides the write request.
    const std::string read = setting.ReadRequest != 0 && access != TQVSettingAccess::Write ? Hex(setting.ReadRequest) : "";
    const std::string write = setting.WriteRequest != 0 && access != TQVSettingAccess::Read ? Hex(setting.WriteRequest) : "";
    // A request used both ways shows once, as analog-gain's "0x8B". Follow-zone-radius shows the
    // write first: "0x9B / 0x9C". A row with neither request gives an empty string.
    if (read.empty() || read == write) return write.empty() ? read : write;
    if (write.empty()) return read;
    return write + " / " + read;
}

const char* QVSettingStateName(TQVSettingState state) {
    switch (state) {
        case TQVSettingState::Unknown: return "unknown";
        case TQVSettingState::Read: return "read";
        case TQVSettingState::Written: return "written";
        case TQVSettingState::Failed: return "failed";
        case TQVSettingState::Unavailable: return "unavailable";
        case TQVSettingState::Stale: return "stale";
    }
    // Reached only for a value outside the enumerators.
    return "unknown";
}

}  // namespace qv
