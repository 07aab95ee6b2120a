#include "RecordFormat.h"

#include <cstring>

namespace qv::tool {
namespace {

constexpr size_t kOffVersion = 8;
constexpr size_t kOffHeaderSize = 10;
constexpr size_t kOffTransport = 12;
constexpr size_t kOffProtocolMajor = 14;
constexpr size_t kOffProtocolMinor = 16;
constexpr size_t kOffFirmware = 18;
constexpr size_t kOffHardware = 20;
constexpr size_t kOffSerial = 22;
constexpr size_t kOffModel = 30;
constexpr size_t kOffDriver = 32;
constexpr size_t kOffStartTime = 36;

void Put(std::vector<uint8_t>& b, size_t offset, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) b[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t Get(const uint8_t* p, size_t offset, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= uint64_t{p[offset + i]} << (8 * i);
    return value;
}

}  // namespace

std::vector<uint8_t> EncodeRecordHeader(const TRecordHeader& h) {
    std::vector<uint8_t> b(TRecordHeader::kSize, 0);
    std::memcpy(b.data(), kRecordMagic.data(), kRecordMagic.size());
    Put(b, kOffVersion, h.FormatVersion, 2);
    Put(b, kOffHeaderSize, TRecordHeader::kSize, 2);
    b[kOffTransport] = h.Transport == TTransport::WinUsb ? 1 : 0;
    Put(b, kOffProtocolMajor, h.ProtocolMajor, 2);
    Put(b, kOffProtocolMinor, h.ProtocolMinor, 2);
    Put(b, kOffFirmware, h.FirmwareVersion, 2);
    Put(b, kOffHardware, h.HardwareVersion, 2);
    std::memcpy(b.data() + kOffSerial, h.Serial.data(), h.Serial.size());
    Put(b, kOffModel, h.Model, 2);
    Put(b, kOffDriver, h.DriverVersion, 2);
    Put(b, kOffStartTime, h.StartTimeMs, 8);
    return b;
}

TRecordProbe ProbeRecordHeader(const uint8_t* data, size_t size, TRecordHeader& h, size_t& dataOffset,
                               std::string& error) {
    dataOffset = 0;
    if (size < kRecordMagic.size() || std::memcmp(data, kRecordMagic.data(), kRecordMagic.size()) != 0)
        return TRecordProbe::Headerless;
    if (size < kOffTransport + 1) {
        error = "the record header is cut short";
        return TRecordProbe::Bad;
    }
    h.FormatVersion = static_cast<uint16_t>(Get(data, kOffVersion, 2));
    const size_t headerSize = Get(data, kOffHeaderSize, 2);
    if (h.FormatVersion != TRecordHeader::kFormatVersion) {
        error = "record format version " + std::to_string(h.FormatVersion) + " is not supported (this qvtool reads " +
                std::to_string(TRecordHeader::kFormatVersion) + ")";
        return TRecordProbe::Bad;
    }
    // A later revision of version 1 may append fields: the stream begins after the size the header gives.
    if (headerSize < TRecordHeader::kSize || headerSize > size) {
        error = "the record header is cut short or its size (" + std::to_string(headerSize) + ") is wrong";
        return TRecordProbe::Bad;
    }
    if (data[kOffTransport] > 1) {
        error = "unknown transport " + std::to_string(data[kOffTransport]) + " in the record header";
        return TRecordProbe::Bad;
    }
    h.Transport = data[kOffTransport] == 1 ? TTransport::WinUsb : TTransport::Driver;
    h.ProtocolMajor = static_cast<uint16_t>(Get(data, kOffProtocolMajor, 2));
    h.ProtocolMinor = static_cast<uint16_t>(Get(data, kOffProtocolMinor, 2));
    h.FirmwareVersion = static_cast<uint16_t>(Get(data, kOffFirmware, 2));
    h.HardwareVersion = static_cast<uint16_t>(Get(data, kOffHardware, 2));
    std::memcpy(h.Serial.data(), data + kOffSerial, h.Serial.size());
    h.Model = static_cast<uint16_t>(Get(data, kOffModel, 2));
    h.DriverVersion = static_cast<uint16_t>(Get(data, kOffDriver, 2));
    h.StartTimeMs = Get(data, kOffStartTime, 8);
    dataOffset = headerSize;
    return TRecordProbe::Header;
}

}  // namespace qv::tool
