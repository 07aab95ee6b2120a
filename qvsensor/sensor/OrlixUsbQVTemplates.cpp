// SPDX-License-Identifier: Apache-2.0
// Target templates: the geometry of round targets and archery faces, the size of custom templates, and
// the upload of a template into the sensor's slots in chunks.
#include "qvsensor/sensor/OrlixUsbQVTemplates.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "qvsensor/sensor/OrlixUsbQV.h"
#include "qvsensor/sensor/OrlixUsbQVRequests.h"

namespace qv {
namespace {

constexpr double kPixelPitch = 0.006;  // millimetres per chip pixel
constexpr double kMaxLoadableSize = 64;  // a template must stay below this diameter to be matched

// The fixed pattern of a mark only a few pixels wide: four black points, then twenty white ones.
constexpr uint16_t kSmallPatternPoints = 24;
constexpr double kSmallPatternLimit = 1.3;   // black radius below it: fixed pattern
constexpr double kSmallPatternUsable = 0.7;  // black radius below it: fixed pattern, not valid
constexpr uint16_t kSmallPatternAllSize = 8;
constexpr uint16_t kSmallPatternBlackSize = 2;
constexpr int8_t kSmallPattern[kSmallPatternPoints][2] = {
    {0, 0},  {1, 0},   {0, 1},   {1, 1},                                                     // black
    {0, 4},  {1, 4},   {2, 4},   {3, 3},   {4, 2},   {4, 1},   {4, 0},   {4, -1},  {3, -2},  // white
    {2, -3}, {1, -3},  {0, -3},  {-1, -3}, {-2, -2}, {-3, -1}, {-3, 0},  {-3, 1},  {-3, 2},
    {-2, 3}, {-1, 4}};
constexpr int kSmallPatternBlack = 4;

constexpr uint16_t kPointsPerChunk = 21;  // 63 bytes: one chunk fits a 64-byte control packet
constexpr uint16_t kFirmwareWithoutTemplates = 7;
constexpr uint16_t kFirmwareWithSlotPerRowBin = 31;
constexpr uint8_t kSingleSlot = 0;
constexpr uint8_t kSlotRowBins[] = {1, 2, 4};  // from firmware 31 the slot number is the row binning

/// The targets of the numbered shooting events: sizes in millimetres, distances in metres. A round
/// target's size is its black mark; an archery face's size is the whole face.
struct TShootingEvent {
    uint8_t Event;
    bool Archery;
    double Size;
    double Distance;
    double BlackFactor;
    double WhiteFactor;
};
constexpr TShootingEvent kShootingEvents[] = {
    {1, false, 30.5, 10, 0.55, 1.9},  {2, false, 112.4, 50, 0.55, 1.9}, {3, false, 59.5, 10, 0.55, 1.9},
    {5, false, 200, 50, 0.55, 1.9},   {6, true, 1220, 63, 0, 0},         {7, true, 400, 18, 0, 0},
    {8, true, 800, 50, 0, 0},         {9, false, 914.4, 546, 0.55, 1.9}, {10, false, 500, 100, 0.55, 2.2},
};

constexpr int kRoundBlackPoints = 8;
constexpr int kRoundWhitePoints = 32;
constexpr uint16_t kRoundPoints = 1 + kRoundBlackPoints + kRoundWhitePoints;
constexpr int kArcheryRingPoints = 8;
constexpr uint16_t kArcheryPoints = 2 * kArcheryRingPoints;

/// v rounded to the nearest integer, halves to even, whatever the floating-point environment says.
double Nearest(double v) {
    const double r = std::round(v);  // halves away from zero
    if (std::fabs(r - v) == 0.5 && std::fmod(r, 2.0) != 0) return r - std::copysign(1.0, v);
    return r;
}

/// The low 8 bits of nearest(v), as a signed byte; a value that is not finite gives 0.
int8_t LowByteOfNearest(double v) {
    if (!std::isfinite(v)) return 0;
    double low = std::fmod(Nearest(v), 256.0);  // exact
    if (low < 0) low += 256.0;
    return static_cast<int8_t>(static_cast<uint8_t>(low));
}

/// 2 * nearest(r) + 1, unwrapped: the diameter of a ring of radius r in template pixels.
double Diameter(double r) { return 2 * Nearest(r) + 1; }

/// A diameter as the record holds it: saturated to 0..65535 rather than wrapped.
uint16_t StoredSize(double size) {
    if (!(size > 0)) return 0;
    if (size >= 65535) return 65535;
    return static_cast<uint16_t>(size);
}

/// Decided on the unwrapped diameter, so a huge one can never pass through 16-bit wrap-around.
uint8_t Loadable(double size) { return size >= 0 && size < kMaxLoadableSize ? 1 : 0; }

/// Count points at angles i * 2 * pi / Count on radius r, starting at item First.
void PutRing(TQVTemplate& T, int First, int Count, uint8_t Kind, double r) {
    for (int i = 0; i < Count; ++i) {
        const double angle = i * 2 * std::numbers::pi / Count;
        MakeTemplateItem(Kind, T.Items[First + i], std::cos(angle) * r, std::sin(angle) * r);
    }
}

void PutSmallPattern(TQVTemplate& T, double rb) {
    T.nPoints = kSmallPatternPoints;
    for (int i = 0; i < kSmallPatternPoints; ++i) {
        const uint8_t kind = i < kSmallPatternBlack ? kTemplateBlack : kTemplateWhite;
        MakeTemplateItem(kind, T.Items[i], kSmallPattern[i][0], kSmallPattern[i][1]);
    }
    T.AllSize = kSmallPatternAllSize;
    T.BlackSize = kSmallPatternBlackSize;
    T.bValid = rb >= kSmallPatternUsable ? 1 : 0;
}

/// One template per slot of the firmware, each built by Build for its row binning, then the working
/// distance. Nothing is sent when the geometry of a slot is not usable.
template <typename TBuild>
bool LoadIntoEverySlot(TOrlixUsbQVSensor& Sensor, double Distance, TBuild Build) {
    struct TSlot {
        uint8_t Index;
        uint8_t RowBin;
    };
    std::vector<TSlot> slots;
    if (Sensor.VersionFW() < kFirmwareWithSlotPerRowBin)
        slots.push_back({kSingleSlot, Sensor.RowBin()});
    else
        for (const uint8_t rowBin : kSlotRowBins) slots.push_back({rowBin, rowBin});
    for (const TSlot& slot : slots)
        if (TemplatePixelsPerMM(Sensor.LensDistance(), slot.RowBin, Distance) == 0) return false;
    for (const TSlot& slot : slots) {
        TQVTemplate t{};
        Build(t, slot.RowBin);
        if (!Sensor.SetTemplate(slot.Index, t)) return false;
    }
    Sensor.WorkingDistance(Distance * 1000);
    return true;
}

}  // namespace

void MakeTemplateItem(uint8_t Kind, TQVTemplateItem& Item, double X, double Y) {
    Item.x = LowByteOfNearest(X);
    Item.y = LowByteOfNearest(Y);
    Item.kind = Kind;
}

double TemplatePixelsPerMM(double LensDistance, uint8_t RowBin, double Distance) {
    const bool usable = std::isfinite(LensDistance) && LensDistance > 0 && std::isfinite(Distance) &&
                        Distance > 0 && RowBin != 0;
    if (!usable) return 0;
    const double k = 1 / (Distance * 1000 / LensDistance * kPixelPitch) / RowBin;
    return std::isfinite(k) && k > 0 ? k : 0;  // extreme ratios overflow or vanish
}

void BuildRoundTargetTemplate(TQVTemplate& T, double LensDistance, uint8_t ARowBin, double BlackSize,
                              double Distance, double BlackFactor, double WhiteFactor) {
    const double k = TemplatePixelsPerMM(LensDistance, ARowBin, Distance);
    if (k == 0) {
        T.nPoints = 0;
        return;
    }
    const double rb = BlackSize / 2 * BlackFactor * k;
    if (rb < kSmallPatternLimit) {
        PutSmallPattern(T, rb);
    } else {
        const double rw = BlackSize / 2 * WhiteFactor * k;
        const double allSize = Diameter(rw);
        T.BlackSize = StoredSize(Diameter(rb));
        T.nPoints = kRoundPoints;
        MakeTemplateItem(kTemplateBlack, T.Items[0], 0, 0);
        PutRing(T, 1, kRoundBlackPoints, kTemplateBlack, rb);
        PutRing(T, 1 + kRoundBlackPoints, kRoundWhitePoints, kTemplateWhite, rw);
        T.AllSize = StoredSize(allSize);
        T.bValid = Loadable(allSize);
    }
    T.bRotating = 0;
}

void BuildArcheryTemplate(TQVTemplate& T, double LensDistance, uint8_t ARowBin, double TargetSize,
                          double Distance) {
    const double k = TemplatePixelsPerMM(LensDistance, ARowBin, Distance);
    if (k == 0) {
        T.nPoints = 0;
        return;
    }
    T.nPoints = kArcheryPoints;
    const double r1 = (TargetSize / 2 - TargetSize / 10 - TargetSize / 20) * k;
    PutRing(T, 0, kArcheryRingPoints, kTemplateBlack, r1);
    T.BlackSize = StoredSize(Diameter(r1));
    const double r2 = (TargetSize / 2 - TargetSize / 20 + TargetSize / 40) * k;
    PutRing(T, kArcheryRingPoints, kArcheryRingPoints, kTemplateWhite, r2);
    const double allSize = Diameter(r2);
    T.AllSize = StoredSize(allSize);
    T.bRotating = 0;
    T.bValid = Loadable(allSize);
}

void CalculateTemplateSize(TQVTemplate& t) {
    t.AllSize = 0;
    t.BlackSize = 0;
    const int n = std::min(t.nPoints, TQVTemplate::kMaxPoints);
    if (t.bRotating != 0) {
        float m = 0;
        for (int i = 0; i < n; ++i) {
            const float x = t.Items[i].x;
            const float y = t.Items[i].y;
            m = std::max(m, std::sqrt(x * x + y * y));
        }
        t.AllSize = static_cast<uint16_t>(Diameter(m));
    } else {
        int m = 0;
        for (int i = 0; i < n; ++i) m = std::max({m, std::abs(int{t.Items[i].x}), std::abs(int{t.Items[i].y})});
        t.AllSize = static_cast<uint16_t>(2 * m + 1);
    }
}

// Commands of the sensor.

void TOrlixUsbQVSensor::BuildRoundTargetTemplate(TQVTemplate& T, uint8_t ARowBin, double BlackSize,
                                                 double Distance, double BlackFactor, double WhiteFactor) const {
    qv::BuildRoundTargetTemplate(T, fLensDistance, ARowBin, BlackSize, Distance, BlackFactor, WhiteFactor);
}

void TOrlixUsbQVSensor::BuildArcheryTemplate(TQVTemplate& T, uint8_t ARowBin, double TargetSize,
                                             double Distance) const {
    qv::BuildArcheryTemplate(T, fLensDistance, ARowBin, TargetSize, Distance);
}

bool TOrlixUsbQVSensor::SetRoundTargetTemplate(double BlackSize, double Distance, double BlackFactor,
                                               double WhiteFactor) {
    return LoadIntoEverySlot(*this, Distance, [&](TQVTemplate& t, uint8_t rowBin) {
        BuildRoundTargetTemplate(t, rowBin, BlackSize, Distance, BlackFactor, WhiteFactor);
    });
}

bool TOrlixUsbQVSensor::SetArcheryTemplate(double TargetSize, double Distance) {
    return LoadIntoEverySlot(*this, Distance, [&](TQVTemplate& t, uint8_t rowBin) {
        BuildArcheryTemplate(t, rowBin, TargetSize, Distance);
    });
}

bool TOrlixUsbQVSensor::SetTemplate(uint8_t Index, const TQVTemplate& t) {
    if (t.nPoints > TQVTemplate::kMaxPoints) return false;
    if (!InitCustomTemplate(Index, false)) return false;
    if (t.bValid == 0) return true;  // the slot stays open and empty
    if (!LoadCustomTemplate(Index, t)) return false;
    return FinalizeCustomTemplate(Index);
}

bool TOrlixUsbQVSensor::InitCustomTemplate(uint8_t Index, bool Rotate) {
    if (fVersionFW == kFirmwareWithoutTemplates) return false;
    return VendorRequest(kRequestInitTemplate, Rotate ? 1 : 0, Index);
}

bool TOrlixUsbQVSensor::LoadCustomTemplate(uint8_t Index, const TQVTemplate& t) {
    if (t.nPoints == 0 || t.nPoints > TQVTemplate::kMaxPoints) return false;
    uint8_t chunk[kPointsPerChunk * TQVTemplateItem::kWireSize];
    for (uint16_t first = 0; first < t.nPoints; first += kPointsPerChunk) {
        const uint16_t count = std::min<uint16_t>(kPointsPerChunk, t.nPoints - first);
        for (uint16_t i = 0; i < count; ++i) {
            const TQVTemplateItem& item = t.Items[first + i];
            chunk[3 * i] = static_cast<uint8_t>(item.x);
            chunk[3 * i + 1] = static_cast<uint8_t>(item.y);
            chunk[3 * i + 2] = item.kind;
        }
        if (!VendorRequestWrite(chunk, count * TQVTemplateItem::kWireSize, kRequestLoadTemplate, count, Index))
            return false;
    }
    return true;
}

bool TOrlixUsbQVSensor::FinalizeCustomTemplate(uint8_t Index) {
    return VendorRequest(kRequestFinalizeTemplate, 0, Index);
}

bool TOrlixUsbQVSensor::SetShootingEvent(uint8_t Event) {
    for (const TShootingEvent& e : kShootingEvents) {
        if (e.Event != Event) continue;
        if (e.Archery) return SetArcheryTemplate(e.Size, e.Distance);
        return SetRoundTargetTemplate(e.Size, e.Distance, e.BlackFactor, e.WhiteFactor);
    }
    return false;
}

}  // namespace qv
