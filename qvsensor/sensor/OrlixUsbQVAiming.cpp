// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/sensor/OrlixUsbQVAiming.h"

#include <cmath>
#include <iterator>

#include "qvsensor/sensor/OrlixUsbQVSettings.h"

namespace qv {
namespace {

/// The settings a recording notes, by the names of the library's settings table (index: which value of
/// the setting).
struct TNotedSetting {
    // Cast to uint16_t when the entry is pushed into the header's settings list.
    TRecordSettingId Id;
    // Looked up with FindQVSetting; a name the table lacks skips the entry.
    const char* Name;
    // Element of the setting's cached value; X0 and Y0 both read "center-xy0" and take elements 0
    // and 1.
    size_t Index;
};
// The entries of h.Settings follow this order; of the nine, only those the table and cache can
// serve appear.
constexpr TNotedSetting kNotedSettings[] = {
    {TRecordSettingId::Mode, "mode", 0},          {TRecordSettingId::RowBin, "row-bin", 0},
    {TRecordSettingId::X0, "center-xy0", 0},      {TRecordSettingId::Y0, "center-xy0", 1},
    {TRecordSettingId::FrameWidth, "frame-width", 0}, {TRecordSettingId::FrameHeight, "frame-height", 0},
    {TRecordSettingId::Fps, "fps", 0},            {TRecordSettingId::ShutterWidth, "shutter-width", 0},
    {TRecordSettingId::AnalogGain, "analog-gain", 0},
};

// A value read from the sensor counts as Sensor, one the host wrote as Set, and any other state as
// Assumed.
TRecordSource SourceOfState(TQVSettingState state) {
    switch (state) {
        case TQVSettingState::Read: return TRecordSource::Sensor;
        case TQVSettingState::Written: return TRecordSource::Set;
        default: return TRecordSource::Assumed;
    }
}

// Rejects NaN, infinities, zero, negatives and anything above 1e9; a lens distance of 45 passes, 0
// fails.
bool UsableLength(double v) { return std::isfinite(v) && v > 0 && v <= 1e9; }

/// A distance of a flash record (16.16 millimetres) when the sensor was calibrated.
std::optional<double> CalibratedDistance(uint32_t raw) {
    // Zero and the never-calibrated mark both mean no calibration; otherwise 16.16 fixed point, so
    // raw 3276800 / 65536 gives 50.0 mm.
    if (raw == 0 || raw == TRecordFlash::kNeverCalibrated) return std::nullopt;
    return static_cast<double>(raw) / 65536;
}

}  // namespace

// Reads the defaults from a throwaway sensor object made with an empty path; the source fields
// keep whatever TRecordAiming starts with.
TRecordAiming BuiltInAiming() {
    const TOwned<TOrlixUsbQVSensor> fresh = TComponent::Make<TOrlixUsbQVSensor>(std::string());
    TRecordAiming a;
    a.CenterX = fresh->MT9CenterX();
    a.CenterY = fresh->MT9CenterY();
    a.WorkingDistance = fresh->WorkingDistance();
    a.LensDistance = fresh->LensDistance();
    a.XYFilter = fresh->EnableXYFilter();
    a.AngleFilter = fresh->EnableAngleFilter();
    return a;
}

TRecordAiming SensorAiming(const TOrlixUsbQVSensor& sensor) {
    // Starting from the built-in values means any part the sensor does not back stays built-in.
    TRecordAiming a = BuiltInAiming();
    if (sensor.FlashParamsKnown()) {
        a.CenterX = sensor.MT9CenterX();
        a.CenterY = sensor.MT9CenterY();
        a.CenterSource = TRecordSource::Sensor;
    }
    // The millimetres per pixel need the lens distance of the record as well as the distance: a record
    // whose lens distance is unusable leaves both to the built-in values.
    const double lens = sensor.LensDistance();
    const std::optional<double> distance = CalibratedDistance(sensor.CalibratedDistance());
    // All four tests must hold together: for example, a lens distance of 45 with a raw distance of
    // 0 gives no distance, so lens and working distance both stay built-in.
    if (sensor.FlashParamsKnown() && UsableLength(lens) && distance && UsableLength(*distance)) {
        a.LensDistance = lens;
        a.WorkingDistance = *distance;
        a.DistanceSource = TRecordSource::Sensor;
    }
    // The filters come from the sensor object whether or not its flash record is known.
    a.XYFilter = sensor.EnableXYFilter();
    a.AngleFilter = sensor.EnableAngleFilter();
    return a;
}

TRecordHeader SensorRecordHeader(const TOrlixUsbQVSensor& s, bool winUsb, const TRecordAiming& aiming) {
    TRecordHeader h;
    h.Transport = winUsb ? TRecordTransport::WinUsb : TRecordTransport::Driver;
    h.ProtocolMajor = s.ProtocolVersionMajor();
    h.ProtocolMinor = s.ProtocolVersionMinor();
    h.FirmwareVersion = s.VersionFW();
    h.HardwareVersion = s.VersionHW();
    // h.Serial must hold at least as many bytes as the sensor's serial number.
    std::copy(s.SerialNum().begin(), s.SerialNum().end(), h.Serial.begin());
    h.Model = s.Model();
    h.DriverVersion = s.DriverVersion();

    // A flash record is always placed in the header; when the sensor never read one it carries the
    // sensor object's current record, marked Assumed.
    TRecordFlash& flash = h.Flash.emplace();
    flash.Source = s.FlashParamsKnown() ? TRecordSource::Sensor : TRecordSource::Assumed;
    // How many bytes this firmware holds, while Record gets the whole wire form.
    flash.HeldSize = s.ExpectedFlashParamsSize();
    s.FlashParams().WriteTo(flash.Record.data());

    TRecordAccelerometer& acc = h.Accelerometer.emplace();
    acc.Valid = s.IsAccelerometerCalibrated();
    acc.InUse = s.UseAccCalibration();
    // Without calibration the block is left as the header initialised it.
    if (acc.Valid) s.AccCalibration().WriteTo(acc.Block.data());

    h.Aiming = aiming;
    for (const TNotedSetting& noted : kNotedSettings) {
        const TQVSetting* setting = FindQVSetting(noted.Name);
        if (setting == nullptr) continue;
        const TQVSettingValue value = s.CachedSetting(*setting);
        // A cached value too short for the wanted element is skipped rather than padded.
        if (value.size() <= noted.Index) continue;
        h.Settings.push_back({static_cast<uint16_t>(noted.Id), SourceOfState(s.SettingState(*setting)), value[noted.Index]});
    }
    return h;
}

void ApplyAiming(TOrlixUsbQVSensor& sensor, const TRecordAiming& aiming) {
    // Compared at float precision, the precision of the flash record; an equal value leaves the
    // record untouched.
    if (sensor.LensDistance() != static_cast<float>(aiming.LensDistance)) {
        TQV01FlashParams record = sensor.FlashParams();
        record.LensDistance = static_cast<float>(aiming.LensDistance);
        sensor.AssumeFlashParams(record);
    }
    // The lens and working distance are set before SetCenter so PixelToMM converts with the new
    // scale.
    sensor.WorkingDistance(aiming.WorkingDistance);
    // The centre in millimetres at this distance's scale, as the sensor's mode commands set it.
    sensor.SetCenter(sensor.PixelToMM(aiming.CenterX), sensor.PixelToMM(aiming.CenterY));
    sensor.EnableXYFilter(aiming.XYFilter);
    sensor.EnableAngleFilter(aiming.AngleFilter);
    // Without FixedAngle the sensor's angle handling is left as it was.
    if (aiming.FixedAngle) sensor.FixAngle(aiming.Angle);
}

TAimingChoice ReplayAiming(const TRecordHeader* header, const TAimingOverride& user) {
    TAimingChoice c;
    // Built-in values stand unless one of the branches below replaces them.
    c.Aiming = BuiltInAiming();
    if (header != nullptr && header->Aiming) {
        // The recording's aiming is taken whole, its sources included.
        c.Aiming = *header->Aiming;
    } else if (header != nullptr && header->Flash && header->Flash->Source != TRecordSource::Assumed) {
        // A recording that carries the sensor's flash record but not the aiming made of it.
        const TRecordFlash& f = *header->Flash;
        c.Aiming.CenterX = f.CenterX();
        c.Aiming.CenterY = f.CenterY();
        c.Aiming.CenterSource = TRecordSource::Sensor;
        const std::optional<double> distance = CalibratedDistance(f.CalibratedDistance());
        // The same rule as SensorAiming: distance and lens distance are taken only together and
        // only when both are usable.
        if (UsableLength(f.LensDistance()) && distance && UsableLength(*distance)) {
            c.Aiming.LensDistance = f.LensDistance();
            c.Aiming.WorkingDistance = *distance;
            c.Aiming.DistanceSource = TRecordSource::Sensor;
        }
    }
    // Any source other than Assumed, Sensor or Set alike, reports as "recording".
    c.CenterFrom = c.Aiming.CenterSource == TRecordSource::Assumed ? "assumed" : "recording";
    c.DistanceFrom = c.Aiming.DistanceSource == TRecordSource::Assumed ? "assumed" : "recording";
    // A centre override needs both coordinates; one alone is ignored.
    if (user.CenterX && user.CenterY) {
        c.Aiming.CenterX = *user.CenterX;
        c.Aiming.CenterY = *user.CenterY;
        c.Aiming.CenterSource = TRecordSource::Set;
        c.CenterFrom = "options";
    }
    // Only the working distance changes; the lens distance stays as chosen above.
    if (user.Distance) {
        c.Aiming.WorkingDistance = *user.Distance;
        c.Aiming.DistanceSource = TRecordSource::Set;
        c.DistanceFrom = "options";
    }
    return c;
}

void PrepareReplaySensor(TOrlixUsbQVSensor& sensor, const TRecordHeader* header, const TRecordAiming& aiming) {
    // The same test as ReplayAiming, so a flash record marked Assumed is never loaded into the
    // replay sensor.
    if (header != nullptr && header->Flash && header->Flash->Source != TRecordSource::Assumed) {
        uint8_t bytes[TQV01FlashParams::kWireSize];
        // Record's length must not exceed kWireSize, the size of the buffer.
        std::copy(header->Flash->Record.begin(), header->Flash->Record.end(), std::begin(bytes));
        sensor.AssumeFlashParams(TQV01FlashParams::ReadFrom(bytes));
    }
    // Runs after the flash record is loaded so its lens-distance comparison is made against the
    // recording's record.
    ApplyAiming(sensor, aiming);
}

}  // namespace qv
