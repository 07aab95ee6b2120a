// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// How qvtool turns aiming points into millimetres: with the centre, distance and lens distance that the
/// sensor itself gives (its flash record and calibration), as the preview does, unless the user says
/// otherwise; the library's built-in values stand in only where the sensor never told, and are then
/// said to be assumed. Recordings carry these values (RecordFile.h), so that a replay computes the points
/// the live host computed.
///
/// Only the host's sensor object is changed: nothing here sends a request, so a command that only reads
/// leaves the sensor's mode and window as they were.
///
/// Thread contract: thread-bound to the thread that owns the sensor object.

#include <optional>
#include <string>

#include "RecordFormat.h"
#include "qvsensor/sensor/OrlixUsbQV.h"
#include "qvsensor/sensor/OrlixUsbQVAiming.h"

namespace qv::tool {

/// What of aiming is assumed, for a note ("the aiming centre 501,240 and the distance 50 m (lens 45 mm)");
/// empty when nothing is.
std::string AssumedText(const TRecordAiming& aiming, bool centreAssumed, bool distanceAssumed);

/// "X,Y" as two finite numbers within the image chip's reach.
bool ParseCenterText(const std::string& text, double& x, double& y);

}  // namespace qv::tool
