// SPDX-License-Identifier: Apache-2.0
#include "Score.h"

#include <algorithm>
#include <cmath>

namespace qv::tool {

std::optional<TFace> EventFace(int event) {
    using K = TFace::TKind;
    // Diameters in mm: the aiming mark (or face), the 10 ring, the step from ring to ring; the
    // distance in m; the calibre in mm; decimal scoring.
    switch (event) {
        case 1: return TFace{K::Round, 30.5, 0.5, 5, 10, 4.5, true};       // 10 m air rifle
        case 2: return TFace{K::Round, 112.4, 10.4, 16, 50, 5.6, true};    // 50 m rifle
        case 3: return TFace{K::Round, 59.5, 11.5, 16, 10, 4.5, false};    // 10 m air pistol
        case 5: return TFace{K::Round, 200, 50, 50, 50, 5.6, false};       // 50 m pistol
        case 6: return TFace{K::Archery, 1220, 122, 122, 63, 0, false};    // 122 cm face
        case 7: return TFace{K::Archery, 400, 40, 40, 18, 0, false};       // 40 cm face
        case 8: return TFace{K::Archery, 800, 80, 80, 50, 0, false};       // 80 cm face
        case 9: return TFace{K::Round, 914.4, 0, 0, 546, 0, false};        // aiming mark only
        case 10: return TFace{K::Round, 500, 0, 0, 100, 0, false};         // aiming mark only
        default: return std::nullopt;
    }
}

TScore ScoreAt(const TFace& face, double x, double y) {
    // A shot this close to a line counts as touching it: the points arrive as single-precision numbers.
    constexpr double kTouch = 1e-6;
    const double width = face.RingStep / 2;
    // On the 10 ring's line when the hole's edge touches it; one ring for each ring width outward.
    const double value = 10 + (face.Ring10 / 2 + face.Calibre / 2 - std::hypot(x, y)) / width;
    TScore score;
    if (!std::isfinite(value) || value < 1 - kTouch) return score;
    score.Ring = value >= 10 - kTouch ? 10 : static_cast<int>(std::floor(value + kTouch));
    score.Decimal = std::min(10.9, std::floor(value * 10 + kTouch * 10) / 10);
    return score;
}

TGroup GroupOf(const std::vector<TPlace>& places) {
    TGroup group;
    group.Shots = places.size();
    if (places.empty()) return group;
    for (const TPlace& p : places) {
        group.CenterX += p.X;
        group.CenterY += p.Y;
    }
    group.CenterX /= static_cast<double>(places.size());
    group.CenterY /= static_cast<double>(places.size());
    for (size_t i = 0; i < places.size(); ++i) {
        group.MeanRadius += std::hypot(places[i].X - group.CenterX, places[i].Y - group.CenterY);
        for (size_t j = i + 1; j < places.size(); ++j)
            group.ExtremeSpread =
                std::max(group.ExtremeSpread, std::hypot(places[i].X - places[j].X, places[i].Y - places[j].Y));
    }
    group.MeanRadius /= static_cast<double>(places.size());
    return group;
}

}  // namespace qv::tool
