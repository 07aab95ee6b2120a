// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// How a sensor object turns aiming points into millimetres: with the centre, distance and lens distance
/// that the sensor itself gives (its flash record and calibration); the built-in values stand in only
/// where the sensor never told, and are then marked assumed. Recordings carry these values
/// (core/RecordFile.h), so that a replay computes the points the live host computed.
///
/// Only the host's sensor object is changed: nothing here sends a request.
///
/// Thread contract: everything here is thread-bound to the thread that owns the sensor object.

#include <optional>
#include <string>

#include "qvsensor/core/RecordFile.h"
#include "qvsensor/sensor/OrlixUsbQV.h"

namespace qv {

/// The built-in aiming of a sensor object that has read nothing: the default flash record's optical
/// centre and lens distance, and the default working distance; every value assumed.
TRecordAiming BuiltInAiming();

/// The aiming a sensor just opened gives: the optical centre and lens distance of its flash record, and
/// its calibrated distance when it has one (else the built-in distance, assumed).
TRecordAiming SensorAiming(const TOrlixUsbQVSensor& sensor);

/// The sensor's identity, flash record, accelerometer calibration, the aiming given and the settings in
/// force, as a recording's header carries them; StartTimeMs is left to the caller.
TRecordHeader SensorRecordHeader(const TOrlixUsbQVSensor& sensor, bool winUsb, const TRecordAiming& aiming);

/// Makes the sensor object compute its points with aiming: its lens distance, working distance (and so
/// the millimetres per pixel), the aiming centre and the filters. Sends nothing.
void ApplyAiming(TOrlixUsbQVSensor& sensor, const TRecordAiming& aiming);

/// What the user may give instead of a recording's values.
struct TAimingOverride {
    std::optional<double> CenterX;  ///< chip pixels (both or neither)
    std::optional<double> CenterY;
    std::optional<double> Distance;  ///< millimetres
};

/// The aiming a replay uses, and where its centre and its distance came from: "recording", "options"
/// (the user's) or "assumed" (the built-in values, or values the recording itself says were assumed).
struct TAimingChoice {
    TRecordAiming Aiming;
    std::string CenterFrom;
    std::string DistanceFrom;
};

/// A replay's aiming: the recording's when its header carries it (else what its flash record gives, else
/// the built-in values), with the user's values over it. header: null for a file without one.
TAimingChoice ReplayAiming(const TRecordHeader* header, const TAimingOverride& user);

/// Prepares a replay's sensor object: the recording's flash record (when it carries one) and aiming.
void PrepareReplaySensor(TOrlixUsbQVSensor& sensor, const TRecordHeader* header, const TRecordAiming& aiming);

}  // namespace qv
