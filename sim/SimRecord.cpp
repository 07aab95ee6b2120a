#include "sim/SimRecord.h"

#include "sim/SimSensor.h"

#include <cerrno>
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

}  // namespace

bool RecordStream(const TSimSensorConfig& config, const TSimRecordOptions& options, const std::string& path,
                  std::string& error) {
    TSimSensor sensor(config, options.Seed);
    const auto [x0, y0] = sensor.With([](TSimFirmware& f, TSimScene&) { return std::pair(f.CenterX(), f.CenterY()); });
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
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = true;
    for (uint32_t n = 0; n < options.Packets && ok; ++n) {
        const TSimStreamChunk chunk = sensor.NextStream();
        TBytes bytes = chunk.DriverBytes;
        for (const TBytes& payload : chunk.Payloads) {
            AppendU32(bytes, static_cast<uint32_t>(payload.size()));
            bytes.insert(bytes.end(), payload.begin(), payload.end());
        }
        ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        if (chunk.Disconnect) break;
    }
    ok = std::fclose(file) == 0 && ok;
    if (!ok) error = "cannot write " + path;
    return ok;
}

}  // namespace qv::sim
