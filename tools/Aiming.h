// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// How qvtool tells where its millimetres come from: the centre, distance and lens distance that the
/// sensor itself gives (its flash record and calibration), as the preview uses them, unless the user
/// says otherwise; the library's built-in values stand in only where the sensor never told, and are
/// then said to be assumed. Recordings carry these values, so that a replay computes the points the
/// live host computed.
///
/// Thread contract: everything here is thread-safe (plain functions of their arguments).

#include <qvsensor/types.h>

#include <string>

namespace qv::tool {

/// The optics a note names: the aiming centre on the image chip, and the distances in millimetres.
struct TAimingFigures {
    double CenterX = 0;
    double CenterY = 0;
    double WorkingDistance = 0;  ///< mm
    double LensDistance = 0;     ///< mm
};

/// What of aiming is assumed, for a note ("the aiming centre 501,240 (chip pixels) and the distance
/// 50 m (lens distance 45 mm)"); empty when nothing is.
std::string AssumedText(const TAimingFigures& aiming, bool centreAssumed, bool distanceAssumed);
/// The same for the optics an open sensor has in force (a value is assumed where the sensor did not
/// tell it).
std::string AssumedText(const qv::sensor_calibration& calibration);

/// "X,Y" as two finite numbers within the image chip's reach.
bool ParseCenterText(const std::string& text, double& x, double& y);

}  // namespace qv::tool
