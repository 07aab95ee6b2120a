// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Target templates of the QV sensor: the sample points around the target centre that the sensor matches
/// against its picture to find the target, each marked black (inside the aiming mark) or white (outside).
///
/// Geometry. One template pixel is one image-chip pixel (0.006 mm) times the template's row-binning factor
/// on both axes. From D metres with a lens distance L millimetres, a millimetre on the target is
/// k = 1 / (D * 1000 / L * 0.006) / rowbin template pixels. Geometry is usable only when L and D are
/// finite and above 0 and the row binning is not 0; otherwise the builders give an empty template.
///
/// The host keeps no template state: a template lives in the caller's record and, once loaded, in a slot
/// of the sensor (TOrlixUsbQVSensor::SetTemplate and friends).
///
/// Thread contract: thread-safe (pure functions over plain values).

#include <cstddef>
#include <cstdint>

namespace qv {

/// One template point, three bytes; also its layout on the wire.
struct TQVTemplateItem {
    int8_t x;      ///< offset from the target centre, template pixels
    int8_t y;
    uint8_t kind;  ///< kTemplateBlack or kTemplateWhite

    static constexpr size_t kWireSize = 3;
};
static_assert(sizeof(TQVTemplateItem) == TQVTemplateItem::kWireSize);
static_assert(offsetof(TQVTemplateItem, y) == 1);
static_assert(offsetof(TQVTemplateItem, kind) == 2);

inline constexpr uint8_t kTemplateWhite = 0;
inline constexpr uint8_t kTemplateBlack = 1;

/// A target template. Only the first nPoints items are used; the other fields stay on the host.
struct TQVTemplate {
    static constexpr uint16_t kMaxPoints = 64;

    TQVTemplateItem Items[kMaxPoints];
    uint16_t nPoints;   ///< 0 to kMaxPoints; a record claiming more is refused by every command
    uint8_t bValid;     ///< 1: the template may be loaded
    uint8_t bRotating;  ///< 1: matched at any rotation (the builders make 0)
    uint16_t AllSize;   ///< diameter of the whole template, template pixels: 2 * radius + 1 (8: small pattern)
    uint16_t BlackSize; ///< diameter of the black part: 2 * radius + 1 (2: small pattern; 0: not computed)
};
using PQVTemplate = TQVTemplate*;
static_assert(offsetof(TQVTemplate, nPoints) == 192);
static_assert(offsetof(TQVTemplate, bValid) == 194);
static_assert(offsetof(TQVTemplate, bRotating) == 195);
static_assert(offsetof(TQVTemplate, AllSize) == 196);
static_assert(offsetof(TQVTemplate, BlackSize) == 198);
static_assert(sizeof(TQVTemplate) == 200);

/// Item := (nearest(X), nearest(Y), Kind), nearest rounding halves to even; the low 8 bits of each
/// rounded value are stored (two's complement), and a value that is not a number stores 0.
void MakeTemplateItem(uint8_t Kind, TQVTemplateItem& Item, double X, double Y);

/// Template pixels per millimetre on the target, or 0 when the geometry is not usable (LensDistance or
/// Distance not finite or not above 0, RowBin 0, or a ratio so extreme that the scale itself is not
/// finite and above 0). Distance in metres, LensDistance in millimetres.
double TemplatePixelsPerMM(double LensDistance, uint8_t RowBin, double Distance);

/// Fills T for a circular black mark of diameter BlackSize millimetres seen from Distance metres: the
/// centre, 8 black points on BlackSize / 2 * BlackFactor and 32 white points on BlackSize / 2 *
/// WhiteFactor; a mark under 1.3 template pixels in radius gets a fixed pattern of 24 points instead.
/// Without usable geometry only nPoints changes (to 0).
void BuildRoundTargetTemplate(TQVTemplate& T, double LensDistance, uint8_t ARowBin, double BlackSize,
                              double Distance, double BlackFactor, double WhiteFactor);

/// Fills T for an archery face of diameter TargetSize millimetres seen from Distance metres: 8 black
/// points on 0.35 of the diameter and 8 white points on 0.475. Without usable geometry only nPoints
/// changes (to 0).
void BuildArcheryTemplate(TQVTemplate& T, double LensDistance, uint8_t ARowBin, double TargetSize,
                          double Distance);

/// Sets AllSize from the points of a custom template (and clears BlackSize): twice the largest distance
/// from the centre plus one, Euclidean when rotating, per axis otherwise. No points give 1. At most
/// kMaxPoints points are looked at.
void CalculateTemplateSize(TQVTemplate& t);

}  // namespace qv
