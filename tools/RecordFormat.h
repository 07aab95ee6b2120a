#pragma once
/// @file
/// The file format of recorded sensor streams (docs/record-format.md): an optional versioned header
/// telling who recorded it (serial, versions, protocol, transport), then the stream as its transport
/// carried it: the driver's read stream, or WinUSB payloads each behind a 32-bit little-endian length.
/// Files without the header (the older form) are read as before.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::tool {

enum class TTransport { Driver, WinUsb };

struct TRecordHeader {
    static constexpr uint16_t kFormatVersion = 1;
    static constexpr size_t kSize = 44;

    uint16_t FormatVersion = kFormatVersion;
    TTransport Transport = TTransport::Driver;
    uint16_t ProtocolMajor = 0;
    uint16_t ProtocolMinor = 0;
    uint16_t FirmwareVersion = 0;
    uint16_t HardwareVersion = 0;
    std::array<uint8_t, 8> Serial{};
    uint16_t Model = 0;
    uint16_t DriverVersion = 0;
    uint64_t StartTimeMs = 0;  ///< milliseconds since 1970-01-01 UTC when the recording began
};

/// The eight bytes every recorded file with a header begins with.
inline constexpr std::array<uint8_t, 8> kRecordMagic{'Q', 'V', 'R', 'E', 'C', '\r', '\n', 0x1A};

std::vector<uint8_t> EncodeRecordHeader(const TRecordHeader& header);

enum class TRecordProbe {
    Headerless,  ///< the file does not begin with the magic: all of it is stream
    Header,      ///< a header was read; the stream begins at dataOffset
    Bad          ///< the magic is there but the header is not readable (error says why)
};

TRecordProbe ProbeRecordHeader(const uint8_t* data, size_t size, TRecordHeader& header, size_t& dataOffset,
                               std::string& error);

}  // namespace qv::tool
