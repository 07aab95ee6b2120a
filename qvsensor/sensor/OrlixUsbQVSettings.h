// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The QV sensor's settings as one table. Each row holds what a user needs (name, type, unit, the range
/// the sensor accepts, what the setting does) and what the library needs (the request or working
/// parameter that carries it, its firmware and hardware gates, its cached field, and how it is read and
/// written). The sensor's named getters and setters, the reads of the open sequence and the tool's
/// get, set and info all go through these rows, so a new setting is one new row.
///
/// Thread contract: the table is immutable and thread-safe; reading and writing a setting is a request,
/// thread-bound to the sensor's owner thread like every other command of the sensor.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class TOrlixUsbQVSensor;

enum class TQVSettingType : uint8_t {
    Bool,   ///< 0 or 1; travels as 0 or 1, read as "not 0"
    Byte,   ///< travels zero-extended in 16 bits; read as the low byte
    Word,
    DWord,
    Mode,   ///< 1 adjust, 2 main (with the window position X0, Y0 as elements 2 and 3), 3 biathlon adjust
};

/// A value: one number per element (a record has two or three).
using TQVSettingValue = std::vector<uint32_t>;

/// What the cached value of a setting stands for: whether it says anything about this sensor. A
/// program shows a value as the sensor's only when QVSettingKnown answers true; otherwise the cache
/// holds the library's default (or a value the sensor refused), which is no answer of the sensor.
enum class TQVSettingState : uint8_t {
    Unknown,      ///< never read, set or seen since the open: the cache holds the library's default
    Read,         ///< read from the sensor (or implied by firmware that has no such setting)
    Written,      ///< set by this process, and the sensor accepted it
    Failed,       ///< the last read was sent and failed, and nothing was known before it
    Unavailable,  ///< this firmware or hardware cannot report it (nothing sent, or the firmware refused a
                  ///< read it is not expected to answer), and it was not set here
    Stale,        ///< the last read failed; the cache keeps what was read or set before it
    Default = Unknown,  ///< the former name of Unknown
};

/// True when the cached value came from the sensor: read, set by this process, or kept from before a
/// read that failed.
constexpr bool QVSettingKnown(TQVSettingState state) {
    return state == TQVSettingState::Read || state == TQVSettingState::Written || state == TQVSettingState::Stale;
}

/// How a row reaches the device when it has no functions of its own.
enum class TQVSettingPath : uint8_t {
    WorkingParameter,  ///< request 0xBA, index Parameter, 16-bit value
    Dedicated,         ///< ReadRequest (ReadSize bytes) and WriteRequest (value in wValue); on firmware
                       ///< 0xFFFF the working parameter Parameter instead
    Custom,            ///< the row's own functions (records, older-firmware rules, modes)
};

/// One setting. Ranges are per element; a row whose range depends on the sensor (frame sizes) or is a
/// set of values (row binning) says so in RangeText and is checked by QVSettingRangeError. Rows are
/// written with designated initialisers: a field left out has the value below.
struct TQVSetting {
    const char* Name = "";  ///< on the command line and in JSON: lower case with '-'
    TQVSettingType Type = TQVSettingType::Word;
    uint8_t Count = 1;      ///< elements of a value
    uint32_t Min = 0;
    uint32_t Max = 0;
    const char* Unit = "";  ///< "" when the value is a plain number, a code or a flag
    const char* Help = "";  ///< what it does, for users
    const char* RangeText = nullptr;  ///< when Min to Max is not the whole story, else nullptr
    TQVSettingPath Path = TQVSettingPath::WorkingParameter;
    uint8_t ReadRequest = 0;   ///< dedicated request that reads it (0: none)
    uint8_t ReadSize = 0;      ///< its answer's length
    uint8_t WriteRequest = 0;  ///< dedicated request that writes it (0: none)
    uint16_t Parameter = 0;    ///< working parameter (0: none)
    uint16_t GetFirmware = 0;  ///< lowest firmware that answers the read (0: any); older firmware may
                               ///< still be asked (the open sequence asks every firmware for some), and
                               ///< its refusal then means "not available", not a failure
    uint16_t SetFirmware = 0;  ///< lowest firmware that takes the write (0: any)
    const char* Getter = nullptr;  ///< the sensor's named getter, or nullptr (the cached value is all there is)
    const char* Setter = nullptr;  ///< the sensor's named setter, or nullptr (read-only)
    const char* Gates = "";        ///< the gates in words ("firmware 29 or later"), or "" for none
    bool ReadAtOpen = false;       ///< read by the open sequence (in table order)
    bool Cached = true;            ///< the library keeps a cached value of it
    /// What the library assumes before the sensor is read or set, per element (Count of them): the
    /// cache holds it after construction and after ResetToDefaults.
    std::array<uint32_t, 3> Default{};
    /// Where the default depends on the sensor, in words ("the optical centre of the flash record");
    /// Default is then what a sensor assumes before its flash record is read. Else nullptr.
    const char* DefaultNote = nullptr;

    /// Default as a value of Count elements.
    TQVSettingValue DefaultValue() const { return TQVSettingValue(Default.begin(), Default.begin() + Count); }
};

/// Every setting, the open sequence's reads first in their order.
const std::vector<TQVSetting>& QVSettings();
/// The setting of a name (any case, '_' taken as '-'), or null.
const TQVSetting* FindQVSetting(std::string_view name);
/// Up to three names nearest to a misspelt one, nearest first (empty when nothing is close).
std::vector<std::string> NearestQVSettingNames(std::string_view name);
/// The position of a setting in QVSettings(), found by its address or else its name; nullopt for a
/// setting that is not in the table (which no function of the table then runs).
std::optional<size_t> QVSettingIndex(const TQVSetting& setting);

/// The range in words, for this sensor when one is given ("1 to 1000", "40 to 80", "1, 2 or 4").
std::string QVSettingRangeText(const TQVSetting& setting, const TOrlixUsbQVSensor* sensor = nullptr);
/// The lowest value of a setting's first element that this sensor takes (frame sizes and older
/// firmware's rates raise the table's Min).
uint32_t QVSettingMinimum(const TQVSetting& setting, const TOrlixUsbQVSensor& sensor);
/// Empty when this sensor accepts the value, else why not (with the range it accepts).
std::string QVSettingRangeError(const TQVSetting& setting, const TOrlixUsbQVSensor& sensor,
                                const TQVSettingValue& value);
/// Which of a setting's requests a text names.
enum class TQVSettingAccess : uint8_t { Read, Write, Both };
/// The request(s) that carry the setting on this sensor, for messages ("0x82", "0xBA index 33").
std::string QVSettingRequestText(const TQVSetting& setting, const TOrlixUsbQVSensor* sensor = nullptr,
                                 TQVSettingAccess access = TQVSettingAccess::Both);

/// Parses a value of the setting's type as a user types it: numbers decimal or 0x hex, Booleans (0, 1,
/// true, false, on, off, yes, no), modes (adjust, main, main:X0,Y0, biathlon), lists with commas. The
/// range a sensor takes is checked later with QVSettingRangeError. False with the reason in error.
bool ParseQVSettingValue(const TQVSetting& setting, std::string_view text, TQVSettingValue& value, std::string& error);
/// A value in the form ParseQVSettingValue reads ("true", "12,3", "main").
std::string QVSettingValueText(const TQVSetting& setting, const TQVSettingValue& value);
/// The type in words: "Boolean", "byte", "word", "2 words", "32-bit", "mode".
const char* QVSettingTypeText(const TQVSetting& setting);

/// The name of a setting's state: "unknown", "read", "written", "failed", "unavailable", "stale".
const char* QVSettingStateName(TQVSettingState state);

}  // namespace qv
