#include "SettingsTable.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

namespace qv::tool {
namespace {

using S = TOrlixUsbQVSensor;

const char* RangeOf(TSettingType type) {
    switch (type) {
        case TSettingType::Bool: return "0 or 1 (true/false, on/off)";
        case TSettingType::Byte: return "0 to 255";
        case TSettingType::Word: return "0 to 65535";
        case TSettingType::DWord: return "0 to 4294967295";
        case TSettingType::Mode: return "adjust, main[:X0,Y0], biathlon";
    }
    return "";
}

/// A setting whose getter fills a pointer and whose setter takes the value.
template <class T>
TSetting Plain(const char* name, TSettingType type, const char* request, const char* help, const char* getter,
               const char* setter, T (S::*cached)() const, bool (S::*get)(T*), bool (S::*set)(T)) {
    TSetting s{name, type, 1, RangeOf(type), request, help, getter, setter, {}, {}, {}, {}};
    s.Cached = [cached](const TToolSensor& sensor) { return TSettingValue{static_cast<uint32_t>((sensor.*cached)())}; };
    s.Get = [get](TToolSensor& sensor, TSettingValue& value) {
        T v{};
        if (!(sensor.*get)(&v)) return false;
        value = {static_cast<uint32_t>(v)};
        return true;
    };
    s.Set = [set](TToolSensor& sensor, const TSettingValue& value) {
        return (sensor.*set)(static_cast<T>(value.at(0)));
    };
    return s;
}

/// A flag whose getter only refreshes the cache.
TSetting RefreshedFlag(const char* name, const char* request, const char* help, const char* getter,
                       const char* setter, bool (S::*cached)() const, bool (S::*get)(), bool (S::*set)(bool)) {
    TSetting s{name, TSettingType::Bool, 1, RangeOf(TSettingType::Bool), request, help, getter, setter, {}, {}, {}, {}};
    s.Cached = [cached](const TToolSensor& sensor) { return TSettingValue{(sensor.*cached)() ? 1u : 0u}; };
    s.Get = [get, cached](TToolSensor& sensor, TSettingValue& value) {
        if (!(sensor.*get)()) return false;
        value = {(sensor.*cached)() ? 1u : 0u};
        return true;
    };
    s.Set = [set](TToolSensor& sensor, const TSettingValue& value) { return (sensor.*set)(value.at(0) != 0); };
    return s;
}

std::string CheckFrameSize(const TToolSensor& sensor, const TSettingValue& value) {
    const uint32_t v = value.at(0);
    if (v >= sensor.MinFrameSize() && v <= sensor.MaxFrameSize()) return {};
    return "frame sizes of this sensor (firmware " + std::to_string(sensor.VersionFW()) + ") are " +
           std::to_string(sensor.MinFrameSize()) + " to " + std::to_string(sensor.MaxFrameSize());
}

std::string CheckRowBin(const TToolSensor&, const TSettingValue& value) {
    const uint32_t v = value.at(0);
    return v == 1 || v == 2 || v == 4 ? std::string() : std::string("row binning is 1, 2 or 4");
}

/// The seven settings that a sensor reporting firmware 0xFFFF reads and writes as working parameters.
constexpr std::pair<const char*, const char*> kFFFFForms[] = {
    {"shutter-width", "0xBA index 33"}, {"analog-gain", "0xBA index 27"},   {"data-mode", "0xBA index 28"},
    {"auto-adjust-shutter", "0xBA index 29"}, {"vref-adc", "0xBA index 30"},
    {"adjust-shutter-if-target-lost", "0xBA index 31"}, {"adjust-shutter", "0xBA index 32"}};

std::vector<TSetting> MakeSettings() {
    std::vector<TSetting> t;
    t.push_back(Plain<uint8_t>("black-level", TSettingType::Byte, "0xBA index 1", "black level of the target detection",
                               "GetBlackLevel", "SetBlackLevel", &S::BlackLevel, &S::GetBlackLevel, &S::SetBlackLevel));
    t.push_back(Plain<uint8_t>("white-level", TSettingType::Byte, "0xBA index 2", "white level of the target detection",
                               "GetWhiteLevel", "SetWhiteLevel", &S::WhiteLevel, &S::GetWhiteLevel, &S::SetWhiteLevel));
    t.push_back(Plain<uint8_t>("row-bin", TSettingType::Byte, "0xBA index 3", "row binning: 1, 2 or 4", "GetRowBin",
                               "SetRowBin", &S::RowBin, &S::GetRowBin, &S::SetRowBin));
    t.back().Range = "1, 2 or 4";
    t.back().Check = CheckRowBin;
    {
        TSetting s{"shutter-width", TSettingType::Word, 1, RangeOf(TSettingType::Word),
                   "0x82", "shutter width of the image chip", "GetShutterWidth",
                   "SetShutterWidth", {}, {}, {}, {}};
        s.Cached = [](const TToolSensor& sensor) { return TSettingValue{sensor.ShutterWidth()}; };
        s.Get = [](TToolSensor& sensor, TSettingValue& value) {
            uint16_t w = 0;
            if (!sensor.GetShutterWidth(w)) return false;
            value = {w};
            return true;
        };
        s.Set = [](TToolSensor& sensor, const TSettingValue& value) {
            return sensor.SetShutterWidth(static_cast<uint16_t>(value.at(0)));
        };
        t.push_back(std::move(s));
    }
    t.push_back(Plain<uint16_t>("analog-gain", TSettingType::Word, "0x8B",
                                "analog gain of the image chip", "GetAnalogGain", "SetAnalogGain", &S::AnalogGain,
                                &S::GetAnalogGain, &S::SetAnalogGain));
    t.push_back(Plain<uint8_t>("data-mode", TSettingType::Byte, "0x84",
                               "data mode of the stream", "GetDataMode", "SetDataMode", &S::DataMode, &S::GetDataMode,
                               &S::SetDataMode));
    t.push_back(Plain<uint8_t>("auto-adjust-shutter", TSettingType::Byte, "0x92",
                               "automatic shutter adjustment", "GetAutoAdjustShutter", "SetAutoAdjustShutter",
                               &S::AutoAdjustShutter, &S::GetAutoAdjustShutter, &S::SetAutoAdjustShutter));
    t.push_back(Plain<uint8_t>("vref-adc", TSettingType::Byte, "0x9D",
                               "reference voltage of the image chip's converter", "GetMT9VrefADC", "SetMT9VrefADC",
                               &S::MT9VrefADC, &S::GetMT9VrefADC, &S::SetMT9VrefADC));
    t.push_back(Plain<bool>("adjust-shutter-if-target-lost", TSettingType::Bool,
                            "0x9E", "shutter adjustment while the target is lost",
                            "GetAdjustShutterIfTargetLost", "SetAdjustShutterIfTargetLost",
                            &S::AdjustShutterIfTargetLost, &S::GetAdjustShutterIfTargetLost,
                            &S::SetAdjustShutterIfTargetLost));
    t.push_back(Plain<bool>("adjust-shutter", TSettingType::Bool, "0x9F",
                            "shutter adjustment switch", "GetAdjustShutter", "SetAdjustShutter", &S::AdjustShutter,
                            &S::GetAdjustShutter, &S::SetAdjustShutter));
    t.push_back(Plain<uint8_t>("row-masks", TSettingType::Byte, "0xBA index 4", "use of row masks", "GetUseRowMasks",
                               "SetUseRowMasks", &S::UseRowMasks, &S::GetUseRowMasks, &S::SetUseRowMasks));
    t.push_back(Plain<uint8_t>("auto-adjust-analog-gain", TSettingType::Byte, "0xBA index 5",
                               "automatic analog gain", "GetAutoAdjustAnalogGain", "SetAutoAdjustAnalogGain",
                               &S::AutoAdjustAnalogGain, &S::GetAutoAdjustAnalogGain, &S::SetAutoAdjustAnalogGain));
    t.push_back(Plain<bool>("print-template", TSettingType::Bool, "0xBA index 8", "template printing",
                            "GetPrintTemplate", "SetPrintTemplate", &S::PrintTemplate, &S::GetPrintTemplate,
                            &S::SetPrintTemplate));
    t.push_back(Plain<uint16_t>("min-shutter-to-gain", TSettingType::Word, "0xBA index 9",
                                "shutter width below which the gain is adjusted", "GetMinShutterToGain",
                                "SetMinShutterToGain", &S::MinShutterToGain, &S::GetMinShutterToGain,
                                &S::SetMinShutterToGain));
    t.push_back(Plain<uint16_t>("max-shutter-to-gain", TSettingType::Word, "0xBA index 10",
                                "shutter width above which the gain is adjusted", "GetMaxShutterToGain",
                                "SetMaxShutterToGain", &S::MaxShutterToGain, &S::GetMaxShutterToGain,
                                &S::SetMaxShutterToGain));
    {
        TSetting s{"frame-size", TSettingType::Word, 1, "MinFrameSize to MaxFrameSize (40 or 64 to 80)",
                   "0xBA index 12", "square window: width and height at once (shows the width)", nullptr,
                   "SetFrameSize", {}, {}, {}, CheckFrameSize};
        s.Cached = [](const TToolSensor& sensor) { return TSettingValue{sensor.FrameSize()}; };
        s.Set = [](TToolSensor& sensor, const TSettingValue& value) {
            return sensor.SetFrameSize(static_cast<uint16_t>(value.at(0)));
        };
        t.push_back(std::move(s));
    }
    t.push_back(Plain<uint16_t>("frame-width", TSettingType::Word, "0xBA index 13", "width of the window, pixels",
                                "GetFrameWidth", "SetFrameWidth", &S::FrameWidth, &S::GetFrameWidth,
                                &S::SetFrameWidth));
    t.back().Range = "MinFrameSize to MaxFrameSize (40 or 64 to 80)";
    t.back().Check = CheckFrameSize;
    t.push_back(Plain<uint16_t>("frame-height", TSettingType::Word, "0xBA index 14", "height of the window, pixels",
                                "GetFrameHeight", "SetFrameHeight", &S::FrameHeight, &S::GetFrameHeight,
                                &S::SetFrameHeight));
    t.back().Range = "MinFrameSize to MaxFrameSize (40 or 64 to 80)";
    t.back().Check = CheckFrameSize;
    t.push_back(Plain<uint8_t>("shock-detection-mode", TSettingType::Byte, "0xBA index 15", "shot detection mode",
                               "GetShockDetectionMode", "SetShockDetectionMode", &S::ShockDetectionMode,
                               &S::GetShockDetectionMode, &S::SetShockDetectionMode));
    t.push_back(Plain<uint16_t>("acc-shock-edge-level", TSettingType::Word, "0xBA index 16",
                                "accelerometer shock edge level", "GetAccShockEdgeLevel", "SetAccShockEdgeLevel",
                                &S::AccShockEdgeLevel, &S::GetAccShockEdgeLevel, &S::SetAccShockEdgeLevel));
    t.push_back(Plain<uint8_t>("follow-in-adjust", TSettingType::Byte, "0xBA index 17", "follow in adjust mode",
                               "GetFollowInAdjust", "SetFollowInAdjust", &S::FollowInAdjust, &S::GetFollowInAdjust,
                               &S::SetFollowInAdjust));
    t.push_back(Plain<uint16_t>("biathlon-targets-distance", TSettingType::Word, "0xBA index 18",
                                "biathlon target spacing, pixels", "GetBiathlonTargetsDistancePix",
                                "SetBiathlonTargetsDistancePix", &S::BiathlonTargetsDistancePix,
                                &S::GetBiathlonTargetsDistancePix, &S::SetBiathlonTargetsDistancePix));
    t.push_back(Plain<uint8_t>("use-acc-calibration", TSettingType::Bool, "0xBA index 19",
                               "the sensor applies its accelerometer calibration", "GetUseAccCalibration",
                               "SetUseAccCalibration", nullptr, &S::GetUseAccCalibration, &S::SetUseAccCalibration));
    t.back().Cached = [](const TToolSensor& sensor) { return TSettingValue{sensor.UseAccCalibration() ? 1u : 0u}; };
    t.back().Get = [](TToolSensor& sensor, TSettingValue& value) {
        uint8_t b = 0;
        if (!sensor.GetUseAccCalibration(&b)) return false;
        value = {b != 0 ? 1u : 0u};
        return true;
    };
    {
        TSetting s{"timer-a-divider", TSettingType::Word, 1, RangeOf(TSettingType::Word), "0xBA index 20",
                   "timer A divider (not cached)", "GetTimerADivider", "SetTimerADivider", {}, {}, {}, {}};
        s.Get = [](TToolSensor& sensor, TSettingValue& value) {
            uint16_t v = 0;
            if (!sensor.GetTimerADivider(v)) return false;
            value = {v};
            return true;
        };
        s.Set = [](TToolSensor& sensor, const TSettingValue& value) {
            return sensor.SetTimerADivider(static_cast<uint16_t>(value.at(0)));
        };
        t.push_back(std::move(s));
    }
    t.push_back(Plain<uint16_t>("fps", TSettingType::Word, "0xBA index 21; below firmware 29 0x95 with the timer value",
                                "frame rate, per second", "GetFPS", "SetFPS", &S::FPS, &S::GetFPS, &S::SetFPS));
    t.push_back(RefreshedFlag("rowbin-switching-main", "0xBA index 22", "row-binning switching in main mode",
                              "GetEnableRowBinSwitchingInMainMode", "SetEnableRowBinSwitchingInMainMode",
                              &S::EnableRowBinSwitchingInMainMode, &S::GetEnableRowBinSwitchingInMainMode,
                              &S::SetEnableRowBinSwitchingInMainMode));
    t.push_back(RefreshedFlag("rowbin-switching-adjust", "0xBA index 23", "row-binning switching in adjust mode",
                              "GetEnableRowBinSwitchingInAdjustMode", "SetEnableRowBinSwitchingInAdjustMode",
                              &S::EnableRowBinSwitchingInAdjustMode, &S::GetEnableRowBinSwitchingInAdjustMode,
                              &S::SetEnableRowBinSwitchingInAdjustMode));
    t.push_back(Plain<uint16_t>("timer-value", TSettingType::Word, "0x95 / 0x96", "timer setting", "GetTimerValue",
                                "SetTimerValue", &S::TimerValue, &S::GetTimerValue, &S::SetTimerValue));
    t.push_back(Plain<uint16_t>("follow-zone-radius", TSettingType::Word, "0x9B / 0x9C", "follow-zone radius",
                                "GetFollowZoneRadius", "SetFollowZoneRadius", &S::FollowZoneRadius,
                                &S::GetFollowZoneRadius, &S::SetFollowZoneRadius));
    {
        TSetting s{"mic-levels", TSettingType::Word, 2, "LEVEL,EDGE, each 0 to 65535 (hardware 1)",
                   "0x87; reading 0x8F below firmware 4", "microphone level and edge level of the shot detection",
                   "ReadMicParams", "SetMicLevel", {}, {}, {}, {}};
        s.Cached = [](const TToolSensor& sensor) { return TSettingValue{sensor.MicLevel(), sensor.MicEdgeLevel()}; };
        s.Get = [](TToolSensor& sensor, TSettingValue& value) {
            if (!sensor.ReadMicParams()) return false;
            value = {sensor.MicLevel(), sensor.MicEdgeLevel()};
            return true;
        };
        s.Set = [](TToolSensor& sensor, const TSettingValue& value) {
            return sensor.SetMicLevel(static_cast<uint16_t>(value.at(0)), static_cast<uint16_t>(value.at(1)));
        };
        t.push_back(std::move(s));
    }
    {
        TSetting s{"clk-parameters", TSettingType::Word, 3, "BIN1,BIN2,BIN4, each 0 to 65535", "0xB5",
                   "clock parameters for row binning 1, 2 and 4", "GetCLKParameters", "SetCLKParameters",
                   {}, {}, {}, {}};
        s.Cached = [](const TToolSensor& sensor) {
            const TQVCLKParameters& p = sensor.CLKParameters();
            return TSettingValue{p.wCLKParametersBin1, p.wCLKParametersBin2, p.wCLKParametersBin4};
        };
        s.Get = [](TToolSensor& sensor, TSettingValue& value) {
            TQVCLKParameters p{};
            if (!sensor.GetCLKParameters(&p)) return false;
            value = {p.wCLKParametersBin1, p.wCLKParametersBin2, p.wCLKParametersBin4};
            return true;
        };
        s.Set = [](TToolSensor& sensor, const TSettingValue& value) {
            const TQVCLKParameters p{static_cast<uint16_t>(value.at(0)), static_cast<uint16_t>(value.at(1)),
                                     static_cast<uint16_t>(value.at(2))};
            return sensor.SetCLKParameters(&p);
        };
        t.push_back(std::move(s));
    }
    {
        TSetting s{"piezo-parameters", TSettingType::Word, 3, "LEVEL,DELTA,SAMPLES, each 0 to 65535", "0xBB",
                   "piezo shot detection: minimum level, minimum delta, edge detection samples",
                   "GetPiesoParameters", "SetPiesoParameters", {}, {}, {}, {}};
        s.Cached = [](const TToolSensor& sensor) {
            const TQVPiesoParameters& p = sensor.PiesoParameters();
            return TSettingValue{p.wMinPiesoLevel, p.wMinPiesoDelta0, p.wPiesoEdgeDetectionSamples};
        };
        s.Get = [](TToolSensor& sensor, TSettingValue& value) {
            TQVPiesoParameters p{};
            if (!sensor.GetPiesoParameters(&p)) return false;
            value = {p.wMinPiesoLevel, p.wMinPiesoDelta0, p.wPiesoEdgeDetectionSamples};
            return true;
        };
        s.Set = [](TToolSensor& sensor, const TSettingValue& value) {
            const TQVPiesoParameters p{static_cast<uint16_t>(value.at(0)), static_cast<uint16_t>(value.at(1)),
                                       static_cast<uint16_t>(value.at(2))};
            return sensor.SetPiesoParameters(&p);
        };
        t.push_back(std::move(s));
    }
    {
        TSetting s{"calibrated-distance", TSettingType::DWord, 1, "0 to 4294967295 (mm as 16.16; 0xFFFFFFFF: none)",
                   "0xA0 / 0xA1", "distance at which the optics were calibrated", "GetCalibratedDistance",
                   "SetCalibratedDistance", {}, {}, {}, {}};
        s.Cached = [](const TToolSensor& sensor) { return TSettingValue{sensor.CalibratedDistance()}; };
        s.Get = [](TToolSensor& sensor, TSettingValue& value) {
            uint32_t d = 0;
            if (!sensor.GetCalibratedDistance(d)) return false;
            value = {d};
            return true;
        };
        s.Set = [](TToolSensor& sensor, const TSettingValue& value) { return sensor.SetCalibratedDistance(value.at(0)); };
        t.push_back(std::move(s));
    }
    {
        TSetting s{"mode", TSettingType::Mode, 1, RangeOf(TSettingType::Mode), "0xB9 / 0xB8 / 0xBC",
                   "sensor mode: 1 adjust (pictures), 2 main (points), 3 biathlon adjust; main takes the window "
                   "position X0,Y0 (default: the optical centre)",
                   nullptr, "SetAdjustMode/SetMainMode/SetAdjustBiathlonMode", {}, {}, {}, {}};
        s.Cached = [](const TToolSensor& sensor) { return TSettingValue{sensor.Mode()}; };
        s.Set = [](TToolSensor& sensor, const TSettingValue& value) {
            switch (value.at(0)) {
                case 1: return sensor.SetAdjustMode();
                case 2:
                    return value.size() == 3 ? sensor.SetMainMode(static_cast<uint16_t>(value[1]),
                                                                   static_cast<uint16_t>(value[2]))
                                             : sensor.SetMainMode(sensor.MT9CenterX(), sensor.MT9CenterY());
                default: return sensor.SetAdjustBiathlonMode();
            }
        };
        t.push_back(std::move(s));
    }
    {
        TSetting s{"center-xy0", TSettingType::Word, 2, "X0,Y0, each 0 to 65535", "0x8C",
                   "window position on the image chip (mode and aiming centre stay)", nullptr, "SetCenterXY0",
                   {}, {}, {}, {}};
        s.Cached = [](const TToolSensor& sensor) {
            return TSettingValue{static_cast<uint32_t>(sensor.X0()), static_cast<uint32_t>(sensor.Y0())};
        };
        s.Set = [](TToolSensor& sensor, const TSettingValue& value) {
            return sensor.SetCenterXY0(static_cast<uint16_t>(value.at(0)), static_cast<uint16_t>(value.at(1)));
        };
        t.push_back(std::move(s));
    }
    for (const auto& [name, parameter] : kFFFFForms)
        for (TSetting& s : t)
            if (std::string_view(s.Name) == name) s.RequestAtFFFF = parameter;
    return t;
}

std::string Normalised(std::string_view name) {
    std::string n(name);
    for (char& c : n) c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n;
}

bool ParseNumber(std::string_view text, uint64_t max, uint32_t& value, std::string& error) {
    int base = 10;
    std::string_view digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
        error = "'" + std::string(text) + "' is not a number (decimal or 0x hexadecimal)";
        return false;
    }
    if (ec == std::errc::result_out_of_range || v > max) {
        error = std::string(text) + " is out of range";
        return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

bool ParseBool(std::string_view text, uint32_t& value, std::string& error) {
    const std::string t = Normalised(text);
    if (t == "1" || t == "true" || t == "on" || t == "yes") {
        value = 1;
        return true;
    }
    if (t == "0" || t == "false" || t == "off" || t == "no") {
        value = 0;
        return true;
    }
    error = "'" + std::string(text) + "' is not a Boolean (0, 1, true, false, on, off)";
    return false;
}

uint64_t MaxOf(TSettingType type) {
    switch (type) {
        case TSettingType::Byte: return 0xFF;
        case TSettingType::Word: return 0xFFFF;
        case TSettingType::DWord: return 0xFFFFFFFF;
        default: return 1;
    }
}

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

bool ParseMode(std::string_view text, TSettingValue& value, std::string& error) {
    const std::string t = Normalised(text);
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
        if (xy.size() == 2 && ParseNumber(xy[0], 0xFFFF, x, error) && ParseNumber(xy[1], 0xFFFF, y, error)) {
            value = {2, x, y};
            return true;
        }
        if (xy.size() != 2) error = "main takes the window position as main:X0,Y0";
        return false;
    }
    error = "'" + std::string(text) + "' is not a mode (adjust, main, main:X0,Y0, biathlon)";
    return false;
}

}  // namespace

const std::vector<TSetting>& Settings() {
    static const std::vector<TSetting> settings = MakeSettings();
    return settings;
}

const TSetting* FindSetting(std::string_view name) {
    const std::string wanted = Normalised(name);
    for (const TSetting& s : Settings())
        if (wanted == s.Name) return &s;
    return nullptr;
}

bool ParseSettingValue(const TSetting& setting, std::string_view text, TSettingValue& value, std::string& error) {
    if (setting.Type == TSettingType::Mode) return ParseMode(text, value, error);
    const std::vector<std::string_view> parts = SplitList(text);
    if (parts.size() != setting.Count) {
        error = std::string(setting.Name) + " takes " +
                (setting.Count == 1 ? std::string("one value") : std::to_string(setting.Count) + " values separated by commas") +
                " (" + setting.Range + ")";
        return false;
    }
    value.assign(parts.size(), 0);
    for (size_t i = 0; i < parts.size(); ++i) {
        const bool ok = setting.Type == TSettingType::Bool ? ParseBool(parts[i], value[i], error)
                                                            : ParseNumber(parts[i], MaxOf(setting.Type), value[i], error);
        if (!ok) {
            error = std::string(setting.Name) + ": " + error + " (" + setting.Range + ")";
            return false;
        }
    }
    return true;
}

std::string SettingValueText(const TSetting& setting, const TSettingValue& value) {
    if (setting.Type == TSettingType::Mode && !value.empty()) {
        static const char* const kNames[] = {"", "adjust", "main", "biathlon"};
        return value[0] <= 3 && value[0] > 0 ? std::string(kNames[value[0]]) : std::to_string(value[0]);
    }
    std::string text;
    for (size_t i = 0; i < value.size(); ++i) {
        if (i > 0) text += ',';
        text += setting.Type == TSettingType::Bool ? (value[i] != 0 ? "true" : "false") : std::to_string(value[i]);
    }
    return text;
}

nlohmann::ordered_json SettingValueJson(const TSetting& setting, const TSettingValue& value) {
    auto element = [&](uint32_t v) {
        return setting.Type == TSettingType::Bool ? nlohmann::ordered_json(v != 0) : nlohmann::ordered_json(v);
    };
    if (value.size() == 1 || setting.Type == TSettingType::Mode) return value.empty() ? nullptr : element(value[0]);
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (uint32_t v : value) array.push_back(element(v));
    return array;
}

std::string SettingRequest(const TSetting& setting, const TToolSensor& sensor) {
    constexpr uint16_t kWorkingParameterFirmware = 0xFFFF;
    return setting.RequestAtFFFF != nullptr && sensor.VersionFW() == kWorkingParameterFirmware ? setting.RequestAtFFFF
                                                                                                : setting.Request;
}

namespace {

const char* TypeName(const TSetting& s) {
    if (s.Count == 2) return "2 words";
    if (s.Count == 3) return "3 words";
    switch (s.Type) {
        case TSettingType::Bool: return "Boolean";
        case TSettingType::Byte: return "byte";
        case TSettingType::Word: return "word";
        case TSettingType::DWord: return "32-bit";
        case TSettingType::Mode: return "mode";
    }
    return "";
}

}  // namespace

std::string SettingsHelp() {
    std::string text = "Settings (NAME: meaning; type, range, request, getter / setter):\n";
    for (const TSetting& s : Settings()) {
        text += "  " + std::string(s.Name) + ": " + s.Help + "\n      " + TypeName(s) + ", " + s.Range + "; request " +
                s.Request +
                (s.RequestAtFFFF ? std::string(" (") + s.RequestAtFFFF + " on firmware 0xFFFF)" : std::string()) + "; " +
                (s.Getter ? s.Getter : "no getter (the cached value is shown)") + " / " +
                (s.Setter ? s.Setter : "read-only") + "\n";
    }
    return text;
}

}  // namespace qv::tool
