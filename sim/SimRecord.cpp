// SPDX-License-Identifier: Apache-2.0
#include "sim/SimRecord.h"

#include "sim/SimSensor.h"
#include "qvsensor/platform/RecordFile.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace qv::sim {

namespace {

TSimControlRequest Command(uint8_t request, uint16_t value = 0, uint16_t index = 0) {
    TSimControlRequest r;
    r.Request = request;
    r.Value = value;
    r.Index = index;
    return r;
}

/// The driver stand-in hands the host reads of at most this many bytes.
constexpr size_t kDriverReadSize = 10240;

TRecordHeader HeaderOf(const TSimSensorConfig& c) {
    TRecordHeader h;
    h.Transport = c.Binding == TSimBinding::WinUsb ? TRecordTransport::WinUsb : TRecordTransport::Driver;
    h.ProtocolMajor = c.EffectiveProtocolMajor();
    h.ProtocolMinor = c.ProtocolMinor;
    h.FirmwareVersion = c.FirmwareVersion;
    h.HardwareVersion = c.HardwareVersion;
    h.Serial = c.Serial;
    h.Model = c.Model;
    h.DriverVersion = c.Binding == TSimBinding::Driver ? c.DriverVersion.value_or(0) : 0;
    h.StartTimeMs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    return h;
}

/// A read behind its length, as qvtool record writes it.
void AppendRead(TBytes& out, const uint8_t* data, size_t size) {
    const auto length = EncodeReadRecordHeader(static_cast<uint32_t>(size));
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), data, data + size);
}

}  // namespace

bool RecordStream(const TSimSensorConfig& config, const TSimRecordOptions& options, const std::string& path,
                  std::string& error) {
    TSimSensor sensor(config, options.Seed);
    // Plain variables, not a structured binding: clang 14 cannot capture those in the lambda below.
    const auto centre = sensor.With([](TSimFirmware& f, TSimScene&) { return std::pair(f.CenterX(), f.CenterY()); });
    const auto x0 = centre.first;
    const auto y0 = centre.second;
    if (options.ShutterWidth != 0) sensor.With([&](TSimFirmware& f, TSimScene&) {
        f.Settings().ShutterWidth = options.ShutterWidth;
        return 0;
    });
    if (options.MainMode) sensor.With([&](TSimFirmware& f, TSimScene&) {
        f.Settings().Mode = 2;
        f.Settings().X0 = x0;
        f.Settings().Y0 = y0;
        return 0;
    });
    if (sensor.Control(Command(0x80)).Outcome != TSimOutcome::Answered) {
        error = "the sensor refuses to start";
        return false;
    }
    const bool standardOutput = path == "-";
    std::FILE* file = standardOutput ? stdout : std::fopen(path.c_str(), "wb");
    if (!file) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    const std::vector<uint8_t> header = EncodeRecordHeader(HeaderOf(config));
    bool ok = std::fwrite(header.data(), 1, header.size(), file) == header.size();
    for (uint32_t n = 0; n < options.Packets && ok; ++n) {
        const TSimStreamChunk chunk = sensor.NextStream();
        TBytes bytes;
        for (size_t offset = 0; offset < chunk.DriverBytes.size(); offset += kDriverReadSize)
            AppendRead(bytes, chunk.DriverBytes.data() + offset,
                       std::min(kDriverReadSize, chunk.DriverBytes.size() - offset));
        for (const TBytes& payload : chunk.Payloads) AppendRead(bytes, payload.data(), payload.size());
        ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        if (chunk.Disconnect) break;
    }
    ok = (standardOutput ? std::fflush(file) : std::fclose(file)) == 0 && ok;
    if (!ok) error = "cannot write " + path;
    return ok;
}

}  // namespace qv::sim
