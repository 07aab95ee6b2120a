#include "sim/SimPlayback.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace qv::sim {
namespace {

constexpr uint8_t kMagic[8] = {'Q', 'V', 'R', 'E', 'C', '\r', '\n', 0x1A};
constexpr uint16_t kFormatVersion = 1;
constexpr size_t kHeaderSize = 44;
constexpr uint8_t kEventTag = 0x88;
constexpr uint8_t kDataTag = 0x44;
constexpr size_t kRecordHeader = 5;
constexpr size_t kLengthPrefix = 4;
constexpr double kPicturePeriodFactor = 4;

bool IsPictureId(uint8_t id) { return id == 3 || id == 5 || id == 6; }

bool ReadHeader(const TBytes& file, TSimRecording& r, size_t& offset, std::string& error) {
    offset = 0;
    if (file.size() < sizeof kMagic || std::memcmp(file.data(), kMagic, sizeof kMagic) != 0) return true;
    if (file.size() < kHeaderSize) {
        error = "the recording's header is cut short";
        return false;
    }
    const uint8_t* p = file.data();
    const uint16_t version = GetU16(p + 8);
    const size_t size = GetU16(p + 10);
    if (version != kFormatVersion || size < kHeaderSize || size > file.size() || p[12] > 1) {
        error = "the recording's header is not one this simulator reads (format version " + std::to_string(version) + ")";
        return false;
    }
    r.HasHeader = true;
    r.Binding = p[12] == 1 ? TSimBinding::WinUsb : TSimBinding::Driver;
    r.ProtocolMajor = GetU16(p + 14);
    r.ProtocolMinor = GetU16(p + 16);
    r.FirmwareVersion = GetU16(p + 18);
    r.HardwareVersion = GetU16(p + 20);
    std::memcpy(r.Serial.data(), p + 22, r.Serial.size());
    r.Model = GetU16(p + 30);
    r.DriverVersion = GetU16(p + 32);
    offset = size;
    return true;
}

/// The payloads of a driver read stream. A byte that begins no record is skipped (a read may carry
/// garbage); a record cut off at the end of the file is dropped.
void DriverPayloads(const TBytes& file, size_t offset, std::vector<TBytes>& payloads) {
    while (offset + kRecordHeader <= file.size()) {
        const uint8_t tag = file[offset];
        if (tag != kEventTag && tag != kDataTag) {
            ++offset;
            continue;
        }
        const uint64_t length = GetU32(file.data() + offset + 1);
        if (length > file.size() - offset - kRecordHeader) return;
        if (tag == kEventTag)
            payloads.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(offset + kRecordHeader),
                                  file.begin() + static_cast<std::ptrdiff_t>(offset + kRecordHeader + length));
        offset += kRecordHeader + length;
    }
}

/// The payloads of a WinUSB recording, each behind its 32-bit length; one cut off at the end is dropped.
void WinUsbPayloads(const TBytes& file, size_t offset, std::vector<TBytes>& payloads) {
    while (offset + kLengthPrefix <= file.size()) {
        const uint64_t length = GetU32(file.data() + offset);
        if (length > file.size() - offset - kLengthPrefix) return;
        payloads.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(offset + kLengthPrefix),
                              file.begin() + static_cast<std::ptrdiff_t>(offset + kLengthPrefix + length));
        offset += kLengthPrefix + length;
    }
}

}  // namespace

bool LoadRecording(const std::string& path, TSimBinding headerlessBinding, TSimRecording& recording,
                   std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open the recording " + path + ": " + std::strerror(errno);
        return false;
    }
    const TBytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    recording = TSimRecording{};
    recording.Binding = headerlessBinding;
    size_t offset = 0;
    if (!ReadHeader(file, recording, offset, error)) {
        error = path + ": " + error;
        return false;
    }
    if (recording.Binding == TSimBinding::WinUsb)
        WinUsbPayloads(file, offset, recording.Payloads);
    else
        DriverPayloads(file, offset, recording.Payloads);
    return true;
}

bool ApplyRecordingIdentity(TSimSensorConfig& config, const std::function<bool(std::string_view key)>& given,
                            std::string& error) {
    TSimRecording r;
    if (!LoadRecording(config.PlayFile, config.Binding, r, error)) return false;
    if (!r.HasHeader) return true;
    if (!given("serial")) config.Serial = r.Serial;
    if (!given("hw")) config.HardwareVersion = r.HardwareVersion;
    if (!given("fw")) config.FirmwareVersion = r.FirmwareVersion;
    if (!given("protocol")) {
        config.ProtocolMajor = r.ProtocolMajor;
        config.ProtocolMinor = r.ProtocolMinor;
    }
    if (!given("model")) config.Model = r.Model;
    if (!given("binding")) config.Binding = r.Binding;
    if (!given("driver") && r.Binding == TSimBinding::Driver && r.DriverVersion != 0) config.DriverVersion = r.DriverVersion;
    return true;
}

TSimPlayback::TSimPlayback(const TSimRecording& recording) {
    // Continuations before the first start payload belong to a packet that began before the recording.
    for (const TBytes& payload : recording.Payloads) {
        if (payload.empty()) continue;
        if (payload[0] == 0) {
            TSimPacket packet;
            packet.Id = payload.size() > 1 ? payload[1] : 0;
            fPackets.push_back(std::move(packet));
        }
        if (!fPackets.empty()) fPackets.back().Payloads.push_back(payload);
    }
}

TSimPacket TSimPlayback::Next(double packetRate) {
    const double period = 1.0 / (packetRate > 0 ? packetRate : 1.0);
    if (fPackets.empty()) {
        TSimPacket idle;
        idle.Duration = period;
        return idle;
    }
    TSimPacket packet = fPackets[fNext];
    fNext = (fNext + 1) % fPackets.size();
    packet.Duration = IsPictureId(packet.Id) ? kPicturePeriodFactor * period : period;
    return packet;
}

}  // namespace qv::sim
