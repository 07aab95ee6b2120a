// SPDX-License-Identifier: Apache-2.0
#include "Aiming.h"

#include <cmath>
#include <cstdio>

namespace qv::tool {
namespace {

// "%g" keeps at most six significant digits and drops trailing zeros: 501 gives "501", 45.0 gives
// "45". 32 chars hold any double in this form.
std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

}  // namespace

// Each part appears only when assumed, and the two are joined by " and ". The working distance is
// in mm and is shown in metres, so 50000 becomes "50 m". With nothing assumed the result is empty.
std::string AssumedText(const TAimingFigures& a, bool centreAssumed, bool distanceAssumed) {
    std::string text;
    if (centreAssumed) text = "the aiming centre " + Number(a.CenterX) + "," + Number(a.CenterY) + " (chip pixels)";
    if (distanceAssumed)
        text += (text.empty() ? "" : " and ") + std::string("the distance ") + Number(a.WorkingDistance / 1000) +
                " m (lens distance " + Number(a.LensDistance) + " mm)";
    return text;
}

// Only centre_x decides whether the centre counts as assumed, and only working_distance decides
// for the distance. centre_y and the lens distance follow them.
std::string AssumedText(const qv::sensor_calibration& c) {
    const TAimingFigures figures{c.centre_x_px.value, c.centre_y_px.value, c.working_distance_mm.value,
                                 c.lens_distance_mm.value};
    return AssumedText(figures, !c.centre_x_px.from_sensor, !c.working_distance_mm.from_sensor);
}

// Splits at the first comma, and each side must be used up by stod. "1,2x" and "1,2,3" both fail.
// Values beyond 65535 in magnitude, inf and nan are refused, and stod's exceptions on text without
// digits become false. x and y may already be written when false is returned.
bool ParseCenterText(const std::string& text, double& x, double& y) {
    const size_t comma = text.find(',');
    if (comma == std::string::npos) return false;
    try {
        size_t usedX = 0, usedY = 0;
        const std::string xs = text.substr(0, comma), ys = text.substr(comma + 1);
        x = std::stod(xs, &usedX);
        y = std::stod(ys, &usedY);
        return usedX == xs.size() && usedY == ys.size() && std::isfinite(x) && std::isfinite(y) &&
               std::abs(x) <= 65535 && std::abs(y) <= 65535;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace qv::tool
