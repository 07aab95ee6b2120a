// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The description of a target template on qvtool's command line: `event N`, `round BLACK_MM DISTANCE_M`
/// or `archery SIZE_MM DISTANCE_M`.
///
/// Thread contract: thread-safe (pure functions).

#include <string>
#include <vector>

namespace qv::tool {

/// One template command: a round target, an archery face, or a numbered shooting event's fixed one.
struct TTemplateDescription {
    bool Archery = false;
    double Size = 0;      ///< black mark or face diameter, millimetres
    double Distance = 0;  ///< metres
    double BlackFactor = 0.55;
    double WhiteFactor = 1.9;
    int Event = 0;        ///< 0: not an event
};

/// KIND ARGS... into a description; a round target takes the black and white factors given. False with the
/// reason (a misuse).
bool ParseTemplateDescription(const std::vector<std::string>& arguments, double blackFactor, double whiteFactor,
                       TTemplateDescription& target, std::string& error);

}  // namespace qv::tool
