// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/core/RecordFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <numbers>

namespace qv {
namespace {

// Byte offsets of the fixed header fields; Put stores every multi-byte field little-endian. Fields
// written narrower than their slot leave the remaining bytes zero, as the transport byte and the
// driver version do.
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
// In a plain length stream, each payload is preceded by its length as 4 little-endian bytes and
// carries no check value (see NextPlain).
constexpr size_t kPlainLengthSize = 4;
/// The header may grow in later revisions; the reader never takes more than this for it.
constexpr size_t kMaxHeaderSize = 0xFFFF;

// Sections of a version-3 header: a number and a length (16 bits each), then that many bytes.
constexpr size_t kSectionHead = 4;
// Section numbers index the seen array in DecodeSections, so they must stay between 1 and
// kSectionSettings; any other number is skipped as belonging to a later revision.
constexpr uint16_t kSectionFlash = 1;
constexpr uint16_t kSectionAccelerometer = 2;
constexpr uint16_t kSectionAiming = 3;
constexpr uint16_t kSectionSettings = 4;
// Flash body: source byte, one zero byte, 16-bit held size at 2, then the record from 4.
constexpr size_t kFlashBody = 4 + TRecordFlash::kRecordSize;
// Accelerometer body: flag byte, one zero byte, then the block from 2.
constexpr size_t kAccelerometerBody = 2 + TRecordAccelerometer::kBlockSize;
// Aiming body: two source bytes, a flag byte, one zero byte, then five doubles at 4, 12, 20, 28
// and 36.
constexpr size_t kAimingBody = 4 + 5 * 8;
// Settings body: a 16-bit count and a 16-bit entry size, then the entries.
constexpr size_t kSettingsHead = 4;
// Each entry holds the id in 2 bytes, the source in 1, one zero byte, and the value in 4.
constexpr size_t kSettingEntry = 8;
// Flags of the aiming section.
constexpr uint8_t kAimXYFilter = 0x01;
constexpr uint8_t kAimAngleFilter = 0x02;
constexpr uint8_t kAimFixedAngle = 0x04;
// Flags of the accelerometer section.
constexpr uint8_t kAccValid = 0x01;
constexpr uint8_t kAccInUse = 0x02;
// Bounds of the aiming values: what no sensor gives is damage.
constexpr double kMaxCenter = 65535;
constexpr double kMaxDistance = 1e9;  // millimetres

// Stores the low width bytes of value, lowest first, and drops the rest; Put(b, 0, 0x1234, 2)
// writes 0x34 then 0x12.
void Put(uint8_t* b, size_t offset, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) b[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Inverse of Put; width must be at most 8, because a shift by 64 or more bits is undefined.
uint64_t Get(const uint8_t* p, size_t offset, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= uint64_t{p[offset + i]} << (8 * i);
    return value;
}

// Stores the raw bit pattern, so every double, including NaN and infinities, round-trips exactly;
// DecodeSections is where out-of-range aiming values are rejected.
void PutDouble(std::vector<uint8_t>& b, size_t offset, double value) {
    Put(b.data(), offset, std::bit_cast<uint64_t>(value), 8);
}

double GetDouble(const uint8_t* p, size_t offset) { return std::bit_cast<double>(Get(p, offset, 8)); }

// Any code other than 1 or 2, zero included, reads as Assumed.
TRecordSource SourceOf(uint8_t code) {
    // A source a later revision adds is not known here: what it stands for is taken as assumed.
    return code == 1 ? TRecordSource::Sensor : code == 2 ? TRecordSource::Set : TRecordSource::Assumed;
}

/// Appends a section; its body is filled by the caller at the offset answered.
size_t AddSection(std::vector<uint8_t>& b, uint16_t number, size_t bodySize) {
    // b may reallocate on resize, so callers keep the returned offset, never a pointer, across
    // calls. bodySize must fit in 16 bits, since only two bytes of it are stored. Zero-filling
    // leaves spare bytes at 0.
    const size_t at = b.size();
    b.resize(at + kSectionHead + bodySize, 0);
    Put(b.data(), at, number, 2);
    Put(b.data(), at + 2, bodySize, 2);
    return at + kSectionHead;
}

// Writes sections in a fixed order (flash, accelerometer, aiming, settings), each only when
// present; with no settings, no settings section is written at all.
void EncodeSections(std::vector<uint8_t>& b, const TRecordHeader& h) {
    if (h.Flash) {
        const size_t at = AddSection(b, kSectionFlash, kFlashBody);
        b[at] = static_cast<uint8_t>(h.Flash->Source);
        Put(b.data(), at + 2, h.Flash->HeldSize, 2);
        std::memcpy(b.data() + at + 4, h.Flash->Record.data(), TRecordFlash::kRecordSize);
    }
    if (h.Accelerometer) {
        const size_t at = AddSection(b, kSectionAccelerometer, kAccelerometerBody);
        b[at] = static_cast<uint8_t>((h.Accelerometer->Valid ? kAccValid : 0) | (h.Accelerometer->InUse ? kAccInUse : 0));
        std::memcpy(b.data() + at + 2, h.Accelerometer->Block.data(), TRecordAccelerometer::kBlockSize);
    }
    if (h.Aiming) {
        const TRecordAiming& a = *h.Aiming;
        const size_t at = AddSection(b, kSectionAiming, kAimingBody);
        b[at] = static_cast<uint8_t>(a.CenterSource);
        b[at + 1] = static_cast<uint8_t>(a.DistanceSource);
        b[at + 2] = static_cast<uint8_t>((a.XYFilter ? kAimXYFilter : 0) | (a.AngleFilter ? kAimAngleFilter : 0) |
                                         (a.FixedAngle ? kAimFixedAngle : 0));
        PutDouble(b, at + 4, a.CenterX);
        PutDouble(b, at + 12, a.CenterY);
        PutDouble(b, at + 20, a.WorkingDistance);
        PutDouble(b, at + 28, a.LensDistance);
        PutDouble(b, at + 36, a.Angle);
    }
    if (!h.Settings.empty()) {
        // Settings beyond kMaxSettings are left out, so the count never exceeds what
        // DecodeSections accepts.
        const size_t count = std::min(h.Settings.size(), TRecordHeader::kMaxSettings);
        size_t at = AddSection(b, kSectionSettings, kSettingsHead + count * kSettingEntry);
        Put(b.data(), at, count, 2);
        // The entry size is written out so a reader steps by it; DecodeSections accepts larger
        // entries and reads only their first bytes.
        Put(b.data(), at + 2, kSettingEntry, 2);
        at += kSettingsHead;
        // With two settings the body is 4 + 2 * 8 = 20 bytes, and the entries start 4 and 12 bytes
        // into the body.
        for (size_t i = 0; i < count; ++i, at += kSettingEntry) {
            const TRecordSetting& setting = h.Settings[i];
            Put(b.data(), at, setting.Id, 2);
            b[at + 2] = static_cast<uint8_t>(setting.Source);
            Put(b.data(), at + 4, setting.Value, 4);
        }
    }
}

// isfinite rejects NaN and both infinities; Finite(-70000, kMaxCenter) is false because the bound
// applies to the magnitude.
bool Finite(double v, double limit) { return std::isfinite(v) && std::abs(v) <= limit; }

/// Reads the sections of a version-3 header, bytes [begin, end) of data. False with the reason.
bool DecodeSections(const uint8_t* data, size_t begin, size_t end, TRecordHeader& h, std::string& error) {
    // Indexed directly by section number 1 to 4; index 0 is never set, because out-of-range
    // numbers are skipped before indexing.
    bool seen[5] = {};
    size_t at = begin;
    while (at < end) {
        // At least a full 4-byte head must remain. Because of this check, body never passes end
        // and end - body cannot wrap.
        if (end - at < kSectionHead) {
            error = "the record header ends inside a section's head, at offset " + std::to_string(at);
            return false;
        }
        const auto number = static_cast<uint16_t>(Get(data, at, 2));
        const size_t length = Get(data, at + 2, 2);
        const size_t body = at + kSectionHead;
        // Compared as a remainder rather than as body + length > end, so the test cannot overflow.
        if (length > end - body) {
            error = "section " + std::to_string(number) + " of the record header announces " + std::to_string(length) +
                    " bytes, " + std::to_string(end - body) + " are left in the header";
            return false;
        }
        // at moves past the body before unknown sections are skipped, so a later revision's
        // section is stepped over by its announced length.
        at = body + length;
        if (number < 1 || number > kSectionSettings) continue;  // a section of a later revision
        // A repeated section is an error rather than letting the later copy overwrite the earlier
        // one.
        if (seen[number]) {
            error = "section " + std::to_string(number) + " comes twice in the record header";
            return false;
        }
        seen[number] = true;
        const uint8_t* p = data + body;
        // The settings section needs only its head here; its entries are checked against the
        // length further down.
        const size_t least = number == kSectionFlash           ? kFlashBody
                             : number == kSectionAccelerometer ? kAccelerometerBody
                             : number == kSectionAiming        ? kAimingBody
                                                               : kSettingsHead;
        // Longer bodies are accepted and the extra bytes are ignored, which leaves room for fields
        // appended by later revisions.
        if (length < least) {
            error = "section " + std::to_string(number) + " of the record header is cut short (" +
                    std::to_string(length) + " bytes, at least " + std::to_string(least) + ")";
            return false;
        }
        switch (number) {
            case kSectionFlash: {
                TRecordFlash& f = h.Flash.emplace();
                f.Source = SourceOf(p[0]);
                f.HeldSize = static_cast<uint16_t>(Get(p, 2, 2));
                std::memcpy(f.Record.data(), p + 4, TRecordFlash::kRecordSize);
                break;
            }
            case kSectionAccelerometer: {
                TRecordAccelerometer& a = h.Accelerometer.emplace();
                a.Valid = (p[0] & kAccValid) != 0;
                a.InUse = (p[0] & kAccInUse) != 0;
                std::memcpy(a.Block.data(), p + 2, TRecordAccelerometer::kBlockSize);
                break;
            }
            // Decoded into a local and stored only after the range check, so a rejected section
            // leaves h.Aiming empty.
            case kSectionAiming: {
                TRecordAiming a;
                a.CenterSource = SourceOf(p[0]);
                a.DistanceSource = SourceOf(p[1]);
                a.XYFilter = (p[2] & kAimXYFilter) != 0;
                a.AngleFilter = (p[2] & kAimAngleFilter) != 0;
                a.FixedAngle = (p[2] & kAimFixedAngle) != 0;
                a.CenterX = GetDouble(p, 4);
                a.CenterY = GetDouble(p, 12);
                a.WorkingDistance = GetDouble(p, 20);
                a.LensDistance = GetDouble(p, 28);
                a.Angle = GetDouble(p, 36);
                // Distances must also be strictly positive: a WorkingDistance of 0 fails, and so
                // does a CenterX of 70000 or an angle beyond 2π in either sign.
                if (!Finite(a.CenterX, kMaxCenter) || !Finite(a.CenterY, kMaxCenter) ||
                    !Finite(a.WorkingDistance, kMaxDistance) || !(a.WorkingDistance > 0) ||
                    !Finite(a.LensDistance, kMaxDistance) || !(a.LensDistance > 0) || !Finite(a.Angle, 2 * std::numbers::pi)) {
                    error = "the aiming section of the record header holds a centre, distance or angle no sensor gives";
                    return false;
                }
                h.Aiming = a;
                break;
            }
            default: {
                // count is at most kMaxSettings and entry is below 65536, so count * entry cannot
                // overflow. length is at least kSettingsHead here, so length - kSettingsHead
                // cannot wrap. For example, count 2 with entry 8 in a length of 20 passes, since
                // 16 ≤ 16.
                const size_t count = Get(p, 0, 2);
                const size_t entry = Get(p, 2, 2);
                if (count > TRecordHeader::kMaxSettings || entry < kSettingEntry ||
                    count * entry > length - kSettingsHead) {
                    error = "the settings section of the record header announces " + std::to_string(count) +
                            " settings of " + std::to_string(entry) + " bytes in " + std::to_string(length) + " bytes";
                    return false;
                }
                for (size_t i = 0; i < count; ++i) {
                    // Steps by the announced entry size and reads only the first 8 bytes of each
                    // entry.
                    const uint8_t* e = p + kSettingsHead + i * entry;
                    h.Settings.push_back({static_cast<uint16_t>(Get(e, 0, 2)), SourceOf(e[2]),
                                          static_cast<uint32_t>(Get(e, 4, 4))});
                }
                break;
            }
        }
    }
    return true;
}

}  // namespace

// Read little-endian at fixed offsets into the raw flash record; bytes 8 to 11 are not read by
// these accessors.
uint32_t TRecordFlash::CalibratedDistance() const { return static_cast<uint32_t>(Get(Record.data(), 0, 4)); }
uint16_t TRecordFlash::CenterX() const { return static_cast<uint16_t>(Get(Record.data(), 4, 2)); }
uint16_t TRecordFlash::CenterY() const { return static_cast<uint16_t>(Get(Record.data(), 6, 2)); }
// Reinterprets the stored 4 bytes as the bit pattern of a float.
float TRecordFlash::LensDistance() const {
    return std::bit_cast<float>(static_cast<uint32_t>(Get(Record.data(), 12, 4)));
}

// Linear search; when an id occurs more than once, the first entry wins.
const TRecordSetting* TRecordHeader::FindSetting(TRecordSettingId id) const {
    for (const TRecordSetting& s : Settings)
        if (s.Id == static_cast<uint16_t>(id)) return &s;
    return nullptr;
}

// The fixed part is zero-filled to kSize and any sections are appended after it. The size field is
// written last, because the sections grow b. A FormatVersion below kFormatVersion gets the fixed
// part only, so its optional data is not written.
std::vector<uint8_t> EncodeRecordHeader(const TRecordHeader& h) {
    std::vector<uint8_t> b(TRecordHeader::kSize, 0);
    std::memcpy(b.data(), kRecordMagic.data(), kRecordMagic.size());
    Put(b.data(), kOffVersion, h.FormatVersion, 2);
    // 1 for WinUsb and 0 for everything else; ProbeRecordHeader rejects any byte above 1.
    b[kOffTransport] = h.Transport == TRecordTransport::WinUsb ? 1 : 0;
    Put(b.data(), kOffProtocolMajor, h.ProtocolMajor, 2);
    Put(b.data(), kOffProtocolMinor, h.ProtocolMinor, 2);
    Put(b.data(), kOffFirmware, h.FirmwareVersion, 2);
    Put(b.data(), kOffHardware, h.HardwareVersion, 2);
    std::memcpy(b.data() + kOffSerial, h.Serial.data(), h.Serial.size());
    Put(b.data(), kOffModel, h.Model, 2);
    Put(b.data(), kOffDriver, h.DriverVersion, 2);
    Put(b.data(), kOffStartTime, h.StartTimeMs, 8);
    if (h.FormatVersion >= TRecordHeader::kFormatVersion) EncodeSections(b, h);
    Put(b.data(), kOffHeaderSize, b.size(), 2);
    return b;
}

// The length is followed by its bitwise complement; size 5 gives 05 00 00 00 FA FF FF FF, and
// CheckedHeaderAt accepts it because the two XOR to all ones.
std::array<uint8_t, kReadRecordHeaderSize> EncodeReadRecordHeader(uint32_t size) {
    std::array<uint8_t, kReadRecordHeaderSize> b{};
    Put(b.data(), 0, size, 4);
    Put(b.data(), 4, ~size, 4);
    return b;
}

// Headerless when the magic is absent, and then h is left untouched. dataOffset stays 0 unless the
// answer is Header.
TRecordProbe ProbeRecordHeader(const uint8_t* data, size_t size, TRecordHeader& h, size_t& dataOffset,
                               std::string& error) {
    dataOffset = 0;
    if (size < kRecordMagic.size() || std::memcmp(data, kRecordMagic.data(), kRecordMagic.size()) != 0)
        return TRecordProbe::Headerless;
    // The version, size and transport fields must all be readable before any of them is read.
    if (size < kOffTransport + 1) {
        error = "the record header is cut short";
        return TRecordProbe::Bad;
    }
    h.FormatVersion = static_cast<uint16_t>(Get(data, kOffVersion, 2));
    const size_t headerSize = Get(data, kOffHeaderSize, 2);
    if (h.FormatVersion < TRecordHeader::kFormatVersionPlain || h.FormatVersion > TRecordHeader::kFormatVersion) {
        error = "record format version " + std::to_string(h.FormatVersion) + " is not supported (this program reads " +
                std::to_string(TRecordHeader::kFormatVersionPlain) + " to " +
                std::to_string(TRecordHeader::kFormatVersion) + ")";
        return TRecordProbe::Bad;
    }
    // A later revision of a version may append fields: the stream begins after the size the header gives.
    if (headerSize < TRecordHeader::kSize || headerSize > size) {
        error = "the record header is cut short or its size (" + std::to_string(headerSize) + ") is wrong";
        return TRecordProbe::Bad;
    }
    if (data[kOffTransport] > 1) {
        error = "unknown transport " + std::to_string(data[kOffTransport]) + " in the record header";
        return TRecordProbe::Bad;
    }
    h.Transport = data[kOffTransport] == 1 ? TRecordTransport::WinUsb : TRecordTransport::Driver;
    h.ProtocolMajor = static_cast<uint16_t>(Get(data, kOffProtocolMajor, 2));
    h.ProtocolMinor = static_cast<uint16_t>(Get(data, kOffProtocolMinor, 2));
    h.FirmwareVersion = static_cast<uint16_t>(Get(data, kOffFirmware, 2));
    h.HardwareVersion = static_cast<uint16_t>(Get(data, kOffHardware, 2));
    std::memcpy(h.Serial.data(), data + kOffSerial, h.Serial.size());
    h.Model = static_cast<uint16_t>(Get(data, kOffModel, 2));
    h.DriverVersion = static_cast<uint16_t>(Get(data, kOffDriver, 2));
    h.StartTimeMs = Get(data, kOffStartTime, 8);
    // Optional parts are cleared, so a reused h, or a failed first probe in Open, leaves no
    // sections behind from before.
    h.Flash.reset();
    h.Accelerometer.reset();
    h.Aiming.reset();
    h.Settings.clear();
    // Sections lie between the fixed part and headerSize; an older version with a larger
    // headerSize only skips the extra bytes.
    if (h.FormatVersion >= TRecordHeader::kFormatVersion &&
        !DecodeSections(data, TRecordHeader::kSize, headerSize, h, error))
        return TRecordProbe::Bad;
    dataOffset = headerSize;
    return TRecordProbe::Header;
}

// --- TRecordReader ---

TRecordReader::~TRecordReader() {
    // Standard input is never closed, because fOwnsFile is false for it.
    if (fFile != nullptr && fOwnsFile) std::fclose(fFile);
}

// Keeps the message and answers false so callers can write return Fail(...). The error sticks
// until Rewind: Next answers Error while it is set.
bool TRecordReader::Fail(std::string error) {
    fError = std::move(error);
    return false;
}

bool TRecordReader::Open(const std::string& path) {
    fPath = path;
    // The path "-" reads standard input, which cannot be rewound when it is a pipe.
    if (path == "-") {
        fFile = stdin;
        fOwnsFile = false;
    } else {
        fFile = std::fopen(path.c_str(), "rb");
        if (fFile == nullptr) return Fail("cannot open " + path + ": " + std::strerror(errno));
        fOwnsFile = true;
    }
    struct stat st {};
    if (::fstat(::fileno(fFile), &st) != 0) return Fail("cannot read " + path + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return Fail(path + " is a directory, not a recording");
    // Block devices and any other kind not listed are refused; directories get a message of their
    // own.
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISSOCK(st.st_mode))
        return Fail(path + " is not a file");

    // May return fewer bytes at end of file; a short input without the magic is then treated as
    // headerless.
    const size_t got = Fill(TRecordHeader::kSize);
    if (!fError.empty()) return false;
    size_t offset = 0;
    std::string error;
    switch (ProbeRecordHeader(fBuffer.data() + fHead, got, fHeader, offset, error)) {
        case TRecordProbe::Bad:
            // The header may be longer than its first revision: look again with all of it.
            if (got >= kOffHeaderSize + 2) {
                const size_t size = std::min<size_t>(Get(fBuffer.data() + fHead, kOffHeaderSize, 2), kMaxHeaderSize);
                const size_t more = Fill(size);
                if (!fError.empty()) return false;
                error.clear();
                if (ProbeRecordHeader(fBuffer.data() + fHead, more, fHeader, offset, error) == TRecordProbe::Header)
                    break;
            }
            fBadHeader = true;
            return Fail(path + ": " + error);
        case TRecordProbe::Header: break;
        case TRecordProbe::Headerless: break;
    }
    // offset is above zero only for Header, because a headerless probe answers 0.
    fHasHeader = offset > 0;
    fDataOffset = offset;
    // Skips the header in the buffer, while fOffset keeps counting file positions for error
    // messages.
    fHead += offset;
    fOffset = offset;
    // Applies the mode with the current chunk settings; a file without a header is read as Driver
    // transport.
    Cut(fHasHeader ? fHeader.Transport : TRecordTransport::Driver, fChunkSize, fSplit);
    return true;
}

void TRecordReader::Cut(TRecordTransport transport, uint32_t chunkSize, bool split) {
    fTransport = transport;
    // A chunk size of 0 becomes 1, and sizes above kMaxRecordRead are cut down to it.
    fChunkSize = std::clamp<uint32_t>(chunkSize, 1, kMaxRecordRead);
    fSplit = split;
    // Precedence: a header that keeps reads gives checked lengths whatever the transport, then
    // WinUsb gives plain lengths, and anything else is cut into chunks.
    if (fHasHeader && fHeader.KeepsReads())
        fMode = TMode::CheckedLengths;
    else if (fTransport == TRecordTransport::WinUsb)
        fMode = TMode::PlainLengths;
    else
        fMode = TMode::Chunks;
    // Cutting into chunks applies to a stream of bytes only, never to payloads.
    if (fTransport == TRecordTransport::WinUsb) fSplit = false;
}

size_t TRecordReader::Fill(size_t n) {
    // Answers what is buffered, which may be less than n at end of file or more than n after a
    // large read. Once fEof is set, nothing more is read until Rewind.
    if (fTail - fHead >= n || fEof) return fTail - fHead;
    // Moving the unread bytes to the front invalidates any span handed out earlier, so fRead is
    // valid only until the next Fill.
    if (fHead > 0) {
        std::memmove(fBuffer.data(), fBuffer.data() + fHead, fTail - fHead);
        fTail -= fHead;
        fHead = 0;
    }
    // The buffer at least doubles, up to a cap that still fits two of the largest reads plus their
    // headers, and never ends smaller than n.
    if (fBuffer.size() < n) fBuffer.resize(std::max(n, std::min<size_t>(fBuffer.size() * 2, 2 * kMaxRecordRead + 64)));
    while (fTail < n && !fEof) {
        // Each fread fills all the free space, not just up to n, to keep the number of calls low.
        const size_t got = std::fread(fBuffer.data() + fTail, 1, fBuffer.size() - fTail, fFile);
        fTail += got;
        if (got == 0) {
            // A read error also ends input: fError is set and fEof raised, so the loop stops.
            if (std::ferror(fFile)) {
                fError = "cannot read " + fPath + ": " + std::strerror(errno);
                std::clearerr(fFile);
            }
            fEof = true;
        }
    }
    return fTail - fHead;
}

TRecordReader::TNext TRecordReader::Deliver(size_t skip, size_t size) {
    // skip drops the length prefix. The span points into fBuffer and stays valid until the next
    // Fill or Rewind.
    fRead = std::span<const uint8_t>(fBuffer.data() + fHead + skip, size);
    fHead += skip + size;
    fOffset += skip + size;
    return TNext::Read;
}

TRecordReader::TNext TRecordReader::NextChunk() {
    const size_t got = Fill(fChunkSize);
    if (!fError.empty()) return TNext::Error;
    if (got == 0) return TNext::End;
    // The last chunk is shorter when fewer than fChunkSize bytes remain.
    return Deliver(0, std::min<size_t>(got, fChunkSize));
}

TRecordReader::TNext TRecordReader::NextPlain() {
    const size_t got = Fill(kPlainLengthSize);
    if (!fError.empty()) return TNext::Error;
    if (got == 0) return TNext::End;
    // No bytes left means a clean end; 1 to 3 bytes left means a cut-off length.
    if (got < kPlainLengthSize) {
        fError = "truncated payload length at offset " + std::to_string(fOffset);
        return TNext::Error;
    }
    const uint64_t length = Get(fBuffer.data() + fHead, 0, 4);
    // The length is checked before Fill, so a damaged length cannot make the buffer grow without
    // bound.
    if (length > kMaxRecordRead) {
        fError = "payload at offset " + std::to_string(fOffset) + " announces " + std::to_string(length) +
                 " bytes, more than any transfer carries";
        return TNext::Error;
    }
    const size_t have = Fill(kPlainLengthSize + length);
    if (!fError.empty()) return TNext::Error;
    if (have < kPlainLengthSize + length) {
        fError = "truncated payload at offset " + std::to_string(fOffset) + ": " + std::to_string(length) +
                 " bytes announced, " + std::to_string(have - kPlainLengthSize) + " present";
        return TNext::Error;
    }
    return Deliver(kPlainLengthSize, length);
}

// The caller must have at least 8 bytes buffered at at.
bool TRecordReader::CheckedHeaderAt(size_t at) const {
    const uint8_t* p = fBuffer.data() + fHead + at;
    const uint64_t length = Get(p, 0, 4);
    return length <= kMaxRecordRead && (Get(p, 4, 4) ^ length) == 0xFFFFFFFFu;
}

// A read whose header is damaged is found again: the next place where a length and its complement agree
// begins the next read, and the bytes in between (without the damaged header) are handed on as one read,
// as the host had them.
TRecordReader::TNext TRecordReader::NextChecked() {
    // Example: with a damaged header at 0 and the next good one at 20, bytes 8 to 19 are delivered
    // as one read of 12 bytes.
    const size_t got = Fill(kReadRecordHeaderSize);
    if (!fError.empty()) return TNext::Error;
    if (got == 0) return TNext::End;
    if (got >= kReadRecordHeaderSize && CheckedHeaderAt(0)) {
        const size_t length = Get(fBuffer.data() + fHead, 0, 4);
        const size_t have = Fill(kReadRecordHeaderSize + length);
        if (!fError.empty()) return TNext::Error;
        if (have < kReadRecordHeaderSize + length) {
            fError = "truncated read at offset " + std::to_string(fOffset) + ": " + std::to_string(length) +
                     " bytes announced, " + std::to_string(have - kReadRecordHeaderSize) + " present";
            return TNext::Error;
        }
        return Deliver(kReadRecordHeaderSize, length);
    }
    // Counts each damaged header position, including a trailing remainder shorter than a header.
    ++fResyncs;
    // The window holds a header, the longest read and the next header, so the next header after
    // any valid read falls inside it.
    const size_t window = Fill(kReadRecordHeaderSize + kMaxRecordRead + kReadRecordHeaderSize);
    if (!fError.empty()) return TNext::Error;
    const size_t skip = std::min(window, kReadRecordHeaderSize);
    size_t next = skip;
    while (next + kReadRecordHeaderSize <= window && !CheckedHeaderAt(next)) ++next;
    // When no header is found, up to one maximum read is handed on and scanning resumes after it.
    if (next + kReadRecordHeaderSize > window) next = std::min(window, kReadRecordHeaderSize + kMaxRecordRead);
    // Also reached when fewer than 8 bytes remain: they are dropped, and the recursive call then
    // answers End.
    if (next == skip) {  // nothing between the damaged header and the next one
        fHead += skip;
        fOffset += skip;
        return NextChecked();
    }
    return Deliver(skip, next - skip);
}

TRecordReader::TNext TRecordReader::Next() {
    // Cleared first, so an Error or End answer leaves an empty span. Errors are sticky.
    fRead = {};
    if (!fError.empty()) return TNext::Error;
    auto inner = [this] {
        switch (fMode) {
            case TMode::Chunks: return NextChunk();
            case TMode::PlainLengths: return NextPlain();
            case TMode::CheckedLengths: return NextChecked();
        }
        return TNext::End;
    };
    if (!fSplit || fMode == TMode::Chunks) return inner();
    // Reads of the file joined and cut again into chunks of the size asked for.
    if (fPendingHead > 0) {
        fPending.erase(fPending.begin(), fPending.begin() + static_cast<std::ptrdiff_t>(fPendingHead));
        fPendingHead = 0;
    }
    // Example: with a chunk size of 100 and reads of 60 and 70, the first call gathers 130 bytes
    // and delivers 100; the next call keeps 30 and pulls in the next read.
    while (!fInnerEnd && fPending.size() < fChunkSize) {
        const TNext n = inner();
        if (n == TNext::Error) return n;
        if (n == TNext::End) {
            fInnerEnd = true;
            break;
        }
        // fRead from inner points into fBuffer, so growing fPending does not invalidate it.
        fPending.insert(fPending.end(), fRead.begin(), fRead.end());
    }
    if (fPending.empty()) return TNext::End;
    const size_t size = std::min<size_t>(fPending.size(), fChunkSize);
    fRead = std::span<const uint8_t>(fPending.data(), size);
    fPendingHead = size;
    return TNext::Read;
}

bool TRecordReader::Rewind() {
    // Fails on a source that cannot seek, such as a pipe on standard input. The header, mode,
    // chunk settings and resync count are kept; only the reading state restarts.
    if (fFile == nullptr || std::fseek(fFile, static_cast<long>(fDataOffset), SEEK_SET) != 0)
        return Fail("cannot go back to the start of " + fPath);
    fHead = fTail = 0;
    fEof = false;
    fOffset = fDataOffset;
    fError.clear();
    fPending.clear();
    fPendingHead = 0;
    fInnerEnd = false;
    fRead = {};
    return true;
}

}  // namespace qv
