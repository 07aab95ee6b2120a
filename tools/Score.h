// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The targets qvtool plot knows and what a shot on them scores: the ring sizes of the shooting events the
/// sensor has templates for (docs/scoring.md names the published rules they come from), the ring value
/// of a shot placed at a point, and the size of a group of shots.
///
/// Thread contract: thread-safe (pure functions of their arguments).

#include <cstddef>
#include <optional>
#include <vector>

namespace qv::tool {

/// The face the sensor's template was made for: a round target with its aiming mark (and rings where
/// their sizes are known), an archery face, or nothing known (a plain millimetre grid).
struct TFace {
    enum class TKind { None, Round, Archery };
    TKind Kind = TKind::None;
    double Diameter = 0;  ///< round: the black aiming mark; archery: the whole face (mm)
    double Ring10 = 0;    ///< diameter of the 10 ring (mm); 0 when the rings are not known
    double RingStep = 0;  ///< growth of the diameter from one ring to the next (mm)
    double Distance = 0;  ///< the shooting distance of the event (m)
    /// The diameter of the hole a shot makes (mm): a hole that touches a ring's line scores that ring.
    /// 0 scores the point itself (archery: arrows differ too much to assume one).
    double Calibre = 0;
    /// The event's results are given in tenths of a ring (decimal scoring).
    bool Decimal = false;

    /// The rings are known, so shots can be scored.
    bool Scored() const { return Ring10 > 0 && RingStep > 0; }
};

/// The face of shooting event N as qvtool template event N loads it; nothing for an unknown event.
std::optional<TFace> EventFace(int event);

/// What a shot scores on a face whose rings are known.
struct TScore {
    int Ring = 0;        ///< 10 to 1, 0 for a miss
    double Decimal = 0;  ///< 10.9 to 1.0 in tenths, 0 for a miss; meaningful where the face is Decimal
};

/// The score of a shot whose hole is centred at (x, y) mm from the target's centre. face.Scored() must hold.
/// A hole that touches a ring's outer line scores that ring; a decimal value falls by a tenth for each
/// tenth of a ring's width further out, is truncated (never rounded up) and is at most 10.9.
TScore ScoreAt(const TFace& face, double x, double y);

/// One shot's place (mm).
struct TPlace {
    double X = 0;
    double Y = 0;
};

/// The size of a group of shots (mm).
struct TGroup {
    size_t Shots = 0;
    double CenterX = 0;  ///< the mean of the shots' places
    double CenterY = 0;
    double ExtremeSpread = 0;  ///< the largest distance between two shots' centres
    double MeanRadius = 0;     ///< the mean distance of the shots from the group's centre
};

/// The group of the places; all zero for none.
TGroup GroupOf(const std::vector<TPlace>& places);

}  // namespace qv::tool
