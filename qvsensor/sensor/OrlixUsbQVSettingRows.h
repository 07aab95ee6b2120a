// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Inside the settings table: the row layout with its cached field and row functions, and the rows'
/// positions, shared by the table (OrlixUsbQVSettings.cpp), its lookups (OrlixUsbQVSettingLookup.cpp) and
/// the named methods (OrlixUsbQVParams.cpp).
/// Not for users of the library.
///
/// Thread contract: thread-safe (immutable rows); the row functions run on the sensor's owner thread.

#include "qvsensor/sensor/OrlixUsbQV.h"

namespace qv {

/// The first firmware that keeps its frame rate as a rate. Older firmware paces frames with a 1 MHz timer
/// and takes only the rates whose period fits 16 bits: kMinFPSOld and up.
inline constexpr uint16_t kFirmwareFPS = 29;
inline constexpr uint32_t kMinFPSOld = 16;

/// Positions of the rows in QVSettings(): the open sequence's reads first, in its order.
enum TQVSettingRowId : size_t {
    kRowBlackLevel,
    kRowWhiteLevel,
    kRowRowBin,
    kRowFollowZoneRadius,
    kRowMicLevels,
    kRowTimerValue,
    kRowMT9VrefADC,
    kRowDataMode,
    kRowAnalogGain,
    kRowAutoAdjustShutter,
    kRowAdjustShutterIfTargetLost,
    kRowCLKParameters,
    kRowPiesoParameters,
    kRowPrintTemplate,
    kRowAutoAdjustAnalogGain,
    kRowUseRowMasks,
    kRowMinShutterToGain,
    kRowMaxShutterToGain,
    kRowAdjustShutter,
    kRowFrameWidth,
    kRowShockDetectionMode,
    kRowFollowInAdjust,
    kRowBiathlonTargetsDistancePix,
    kRowUseAccCalibration,
    kRowFPS,
    // Not read at open.
    kRowShutterWidth,
    kRowFrameHeight,
    kRowFrameSize,
    kRowAccShockEdgeLevel,
    kRowTimerADivider,
    kRowRowBinSwitchingMain,
    kRowRowBinSwitchingAdjust,
    kRowCalibratedDistance,
    kRowMode,
    kRowCenterXY0,
    kSettingRowCount
};

/// When a successful write reaches the cache.
enum class TQVCacheRule : uint8_t {
    OnSuccess,  ///< once the sensor took it
    Always,     ///< before the request, whatever its outcome
    Never,      ///< only a read fills the cache
};

struct TOrlixUsbQVSensor::TSettingRow {
    using S = TOrlixUsbQVSensor;
    /// The cached field of a one-element setting: at most one of the three is set.
    struct TField {
        uint8_t S::*Byte = nullptr;
        uint16_t S::*Word = nullptr;
        bool S::*Flag = nullptr;
    };

    TQVSetting Info;
    TField Field{};
    TQVCacheRule OnWrite = TQVCacheRule::OnSuccess;
    /// Row functions where the path is Custom (null: the generic way of the path).
    bool (*Read)(S&, TQVSettingValue&) = nullptr;          ///< fills the cache as the named getter does
    bool (*Write)(S&, const TQVSettingValue&) = nullptr;   ///< caches as the named setter does
    TQVSettingValue (*Cache)(const S&) = nullptr;
    bool (*Readable)(const S&) = nullptr;                 ///< gate of the read (null: GetFirmware)
    bool (*Writable)(const S&) = nullptr;                 ///< gate of the write (null: SetFirmware)
    bool (*BeforeOpenRead)(S&) = nullptr;                 ///< what the open sequence reads just before it
    /// Puts the row's default into a cache that is no single field (null: Field takes Default[0]; a row
    /// with neither keeps its cache, as the flash record's calibrated distance does).
    void (*Reset)(S&, const TQVSettingValue&) = nullptr;
};

}  // namespace qv
