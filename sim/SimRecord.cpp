// SPDX-License-Identifier: Apache-2.0
#include "sim/SimRecord.h"

#include "sim/SimSensor.h"
#include "qvsensor/core/RecordFile.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace qv::sim {

namespace {

// Builds a control request from its code, wValue and wIndex; value and index default to 0, as for
// the start request RecordStream sends.
TSimControlRequest Command(uint8_t request, uint16_t value = 0, uint16_t index = 0) {
    TSimControlRequest r;
    r.Request = request;
    r.Value = value;
    r.Index = index;
    return r;
}

/// The driver stand-in hands the host reads of at most this many bytes.
constexpr size_t kDriverReadSize = 10240;

/// The header qvtool record writes for this sensor: its identity, its flash record and accelerometer
/// calibration, the aiming a host makes of them (the optical centre; the calibrated distance, else the
/// host's built-in 50 m) and the settings in force, all as the firmware holds them.
TRecordHeader HeaderOf(const TSimSensorConfig& c, const TSimFirmware& f) {
    TRecordHeader h;
    // Only a WinUSB binding records as WinUsb; every other binding records as Driver.
    h.Transport = c.Binding == TSimBinding::WinUsb ? TRecordTransport::WinUsb : TRecordTransport::Driver;
    h.ProtocolMajor = c.EffectiveProtocolMajor();
    h.ProtocolMinor = c.ProtocolMinor;
    h.FirmwareVersion = c.FirmwareVersion;
    h.HardwareVersion = c.HardwareVersion;
    h.Serial = c.Serial;
    h.Model = c.Model;
    // A driver version is written only for the Driver binding, 0 when the config has none; other
    // bindings always write 0.
    h.DriverVersion = c.Binding == TSimBinding::Driver ? c.DriverVersion.value_or(0) : 0;
    // Milliseconds since the epoch on the wall clock, taken when the header is built, which is
    // after the sensor has started.
    h.StartTimeMs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    TRecordFlash& flash = h.Flash.emplace();
    flash.Source = TRecordSource::Sensor;
    // The size the firmware holds goes in beside the record itself.
    flash.HeldSize = f.FlashParamsSize();
    flash.Record = f.FlashRecord();
    if (c.FirmwareVersion >= 28) {  // the accelerometer block is there from firmware 28
        TRecordAccelerometer& acc = h.Accelerometer.emplace();
        acc.Valid = true;
        acc.InUse = f.Settings().UseAccCalibration;
        acc.Block = f.AccCalibration();
    }
    TRecordAiming& aim = h.Aiming.emplace();
    aim.CenterSource = TRecordSource::Sensor;
    aim.CenterX = flash.CenterX();
    aim.CenterY = flash.CenterY();
    const uint32_t calibrated = flash.CalibratedDistance();
    // A calibrated distance of 0 or kNeverCalibrated counts as none, and the aiming falls back to
    // the assumed 50 m (50000) and lens distance 45.
    const bool hasDistance = calibrated != 0 && calibrated != TRecordFlash::kNeverCalibrated;
    aim.DistanceSource = hasDistance ? TRecordSource::Sensor : TRecordSource::Assumed;
    // The stored distance has 16 fraction bits: 655360 gives 10.0.
    aim.WorkingDistance = hasDistance ? calibrated / 65536.0 : 50000;
    aim.LensDistance = hasDistance ? static_cast<double>(flash.LensDistance()) : 45;
    const TSimSettings& s = f.Settings();
    // Every setting is written with source Sensor, its id narrowed to 16 bits.
    const std::pair<TRecordSettingId, uint32_t> settings[] = {
        {TRecordSettingId::Mode, s.Mode},           {TRecordSettingId::RowBin, s.RowBin},
        {TRecordSettingId::X0, s.X0},               {TRecordSettingId::Y0, s.Y0},
        {TRecordSettingId::FrameWidth, s.FrameWidth}, {TRecordSettingId::FrameHeight, s.FrameHeight},
        {TRecordSettingId::Fps, s.Fps},             {TRecordSettingId::ShutterWidth, s.ShutterWidth},
        {TRecordSettingId::AnalogGain, s.AnalogGain},
    };
    for (const auto& [id, value] : settings)
        h.Settings.push_back({static_cast<uint16_t>(id), TRecordSource::Sensor, value});
    return h;
}

/// A read behind its length, as qvtool record writes it.
void AppendRead(TBytes& out, const uint8_t* data, size_t size) {
    // Each read is its encoded length header followed by the bytes; the size is narrowed to 32
    // bits.
    const auto length = EncodeReadRecordHeader(static_cast<uint32_t>(size));
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), data, data + size);
}

}  // namespace

bool RecordStream(const TSimSensorConfig& config, const TSimRecordOptions& options, const std::string& path,
                  std::string& error) {
    // A fresh sensor, so the same seed records the same stream.
    TSimSensor sensor(config, options.Seed);
    // Plain variables, not a structured binding: clang 14 cannot capture those in the lambda below.
    const auto centre = sensor.With([](TSimFirmware& f, TSimScene&) { return std::pair(f.CenterX(), f.CenterY()); });
    // The centre is read before any setting changes, so main mode takes the firmware's centre.
    const auto x0 = centre.first;
    const auto y0 = centre.second;
    // A shutter width of 0 leaves the factory value.
    if (options.ShutterWidth != 0) sensor.With([&](TSimFirmware& f, TSimScene&) {
        f.Settings().ShutterWidth = options.ShutterWidth;
        return 0;
    });
    // Main mode switches to mode 2 and moves the window origin to the centre read above.
    if (options.MainMode) sensor.With([&](TSimFirmware& f, TSimScene&) {
        f.Settings().Mode = 2;
        f.Settings().X0 = x0;
        f.Settings().Y0 = y0;
        return 0;
    });
    // The settings are changed before this request, so the recorded stream and the header both
    // carry them.
    if (sensor.Control(Command(0x80)).Outcome != TSimOutcome::Answered) {
        error = "the sensor refuses to start";
        return false;
    }
    // "-" writes to standard output, which is flushed but never closed.
    const bool standardOutput = path == "-";
    std::FILE* file = standardOutput ? stdout : std::fopen(path.c_str(), "wb");
    if (!file) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    // The header is built under the sensor's lock, after the start, so it holds the settings in
    // force.
    const std::vector<uint8_t> header =
        EncodeRecordHeader(sensor.With([&config](TSimFirmware& f, TSimScene&) { return HeaderOf(config, f); }));
    bool ok = std::fwrite(header.data(), 1, header.size(), file) == header.size();
    // Stops after Packets steps, at the first failed write, or after a step that disconnects.
    for (uint32_t n = 0; n < options.Packets && ok; ++n) {
        const TSimStreamChunk chunk = sensor.NextStream();
        TBytes bytes;
        // Driver bytes go out as reads of at most kDriverReadSize: 25000 bytes give 10240, 10240
        // and 4520.
        for (size_t offset = 0; offset < chunk.DriverBytes.size(); offset += kDriverReadSize)
            AppendRead(bytes, chunk.DriverBytes.data() + offset,
                       std::min(kDriverReadSize, chunk.DriverBytes.size() - offset));
        // Each payload of the chunk is written as one read of its own.
        for (const TBytes& payload : chunk.Payloads) AppendRead(bytes, payload.data(), payload.size());
        ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        // The disconnecting step is still written before the loop ends.
        if (chunk.Disconnect) break;
    }
    // Close or flush is evaluated before ok, so the file is closed even after a failed write; any
    // failure makes the result false.
    ok = (standardOutput ? std::fflush(file) : std::fclose(file)) == 0 && ok;
    if (!ok) error = "cannot write " + path;
    return ok;
}

}  // namespace qv::sim
