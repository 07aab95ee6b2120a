// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Recorded sensor streams (docs/record-format.md): an optional versioned header telling who recorded the
/// stream (serial, versions, protocol, transport, start time; from version 3 also the sensor's flash
/// record and accelerometer calibration, the aiming centre and distance the host used, and the settings
/// in force), then the stream as the host received it. Versions 2 and 3 keep every read the host
/// received, each behind a self-checking length; version 1 and files without a header hold the bytes back
/// to back (WinUSB payloads of version 1 each behind a plain 32-bit length).
///
/// The header's encoder and decoder are plain functions over plain structs, with no program behind them,
/// so that every writer and reader of recordings (qvtool, qvsim, library users) shares them.
///
/// TRecordReader streams such a file in bounded memory: however long the file, it holds at most one read
/// (kMaxRecordRead bytes) and a little look-ahead.
///
/// Thread contract: thread-bound (no lock): one thread at a time uses a reader.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv {

enum class TRecordTransport : uint8_t { Driver = 0, WinUsb = 1 };

/// Where a value that a recording carries came from.
enum class TRecordSource : uint8_t {
    Assumed = 0,  ///< the sensor never told it: the library's built-in value stood in
    Sensor = 1,   ///< read from the sensor (its flash record, its calibration, a setting it reported)
    Set = 2,      ///< set by the program that recorded, and accepted by the sensor (or chosen by its user)
};

/// The sensor's flash parameter record as it travels on the wire (26 bytes, little-endian): optical
/// centre, lens distance, calibrated distance, model code. Kept as bytes so that readers without the
/// sensor's headers (the simulator) carry it unchanged; the accessors decode the fields the aiming needs.
struct TRecordFlash {
    static constexpr size_t kRecordSize = 26;
    static constexpr uint32_t kNeverCalibrated = 0xFFFFFFFF;

    TRecordSource Source = TRecordSource::Assumed;
    uint16_t HeldSize = 0;  ///< bytes of the record the sensor's firmware holds (the rest was filled in)
    std::array<uint8_t, kRecordSize> Record{};

    uint32_t CalibratedDistance() const;  ///< millimetres as 16.16 fixed point; kNeverCalibrated: none
    uint16_t CenterX() const;             ///< optical centre, chip pixels
    uint16_t CenterY() const;
    float LensDistance() const;           ///< millimetres
};

/// The sensor's accelerometer calibration block (44 bytes as the sensor sends it).
struct TRecordAccelerometer {
    static constexpr size_t kBlockSize = 44;

    bool Valid = false;  ///< the block passed its checksum when it was read
    bool InUse = false;  ///< the sensor applied it (its working parameter said so)
    std::array<uint8_t, kBlockSize> Block{};
};

/// How the recording host turned aiming points into millimetres when the recording began: the centre
/// on the image chip, the distance to the target and the lens distance that give the millimetres per
/// pixel, and the smoothing. A replay that applies these computes the points the live host computed.
struct TRecordAiming {
    TRecordSource CenterSource = TRecordSource::Assumed;
    TRecordSource DistanceSource = TRecordSource::Assumed;
    double CenterX = 0;          ///< aiming centre, chip pixels
    double CenterY = 0;
    double WorkingDistance = 0;  ///< millimetres; above 0
    double LensDistance = 0;     ///< millimetres; above 0
    bool XYFilter = true;
    bool AngleFilter = true;
    bool FixedAngle = false;
    double Angle = 0;            ///< radians; the cant angle used for every point when FixedAngle
};

/// The sensor settings a recording notes, by number (TRecordSetting::Id). Readers keep numbers they do
/// not know and skip them.
enum class TRecordSettingId : uint16_t {
    Mode = 1,          ///< 1 adjust (pictures), 2 main (points), 3 adjust for biathlon
    RowBin = 2,        ///< rows summed into one picture row
    X0 = 3,            ///< window position / mode centre on the image chip, pixels
    Y0 = 4,
    FrameWidth = 5,    ///< picture window, pixels
    FrameHeight = 6,
    Fps = 7,           ///< frames per second
    ShutterWidth = 8,
    AnalogGain = 9,
};

/// One sensor setting in force when the recording began.
struct TRecordSetting {
    uint16_t Id = 0;
    TRecordSource Source = TRecordSource::Assumed;
    uint32_t Value = 0;
};

struct TRecordHeader {
    /// The version written: reads keep their boundaries, and the header carries the sensor's flash
    /// record, calibration and settings in sections after its fixed part.
    static constexpr uint16_t kFormatVersion = 3;
    /// Reads keep their boundaries; the header is the fixed part alone. Still read.
    static constexpr uint16_t kFormatVersionReads = 2;
    /// Bytes back to back (driver) or behind plain lengths (WinUSB); still read.
    static constexpr uint16_t kFormatVersionPlain = 1;
    /// Bytes of the fixed part that every version begins with.
    static constexpr size_t kSize = 44;
    /// The most settings a header carries.
    static constexpr size_t kMaxSettings = 256;

    uint16_t FormatVersion = kFormatVersion;
    TRecordTransport Transport = TRecordTransport::Driver;
    uint16_t ProtocolMajor = 0;
    uint16_t ProtocolMinor = 0;
    uint16_t FirmwareVersion = 0;
    uint16_t HardwareVersion = 0;
    std::array<uint8_t, 8> Serial{};
    uint16_t Model = 0;
    uint16_t DriverVersion = 0;
    uint64_t StartTimeMs = 0;  ///< milliseconds since 1970-01-01 UTC when the recording began

    // Version 3 on; empty when the file is older or its recorder did not know them.
    std::optional<TRecordFlash> Flash;
    std::optional<TRecordAccelerometer> Accelerometer;
    std::optional<TRecordAiming> Aiming;
    std::vector<TRecordSetting> Settings;

    /// Whether the stream keeps every read behind its checked length (version 2 on).
    bool KeepsReads() const { return FormatVersion >= kFormatVersionReads; }
    /// The setting id, when the header notes it.
    const TRecordSetting* FindSetting(TRecordSettingId id) const;
};

/// The eight bytes every recorded file with a header begins with.
inline constexpr std::array<uint8_t, 8> kRecordMagic{'Q', 'V', 'R', 'E', 'C', '\r', '\n', 0x1A};
/// The longest read a version-2 file (or a version-1 WinUSB payload) may hold.
inline constexpr uint32_t kMaxRecordRead = uint32_t{1} << 20;
/// Bytes in front of each read of a version-2 file: its length and the length's complement.
inline constexpr size_t kReadRecordHeaderSize = 8;

/// The header's bytes. Versions before 3 get the fixed part alone; version 3 adds a section for each of
/// Flash, Accelerometer and Aiming that is set, and one for Settings when there are any (at most
/// kMaxSettings of them are written).
std::vector<uint8_t> EncodeRecordHeader(const TRecordHeader& header);
/// The bytes that go in front of a read of size bytes in a version-2 file.
std::array<uint8_t, kReadRecordHeaderSize> EncodeReadRecordHeader(uint32_t size);

enum class TRecordProbe {
    Headerless,  ///< the file does not begin with the magic: all of it is stream
    Header,      ///< a header was read; the stream begins at dataOffset
    Bad          ///< the magic is there but the header is not readable (error says why)
};

/// Reads the header from the first bytes of a file (all of them, or at least the header's size). Every
/// length inside is checked against what holds it; a section whose number is unknown is skipped, and so
/// are the bytes a later revision appends to a known one. Bad when a section is cut short, comes twice,
/// or holds a value no sensor gives (an aiming distance that is not above 0, a centre that is not finite).
TRecordProbe ProbeRecordHeader(const uint8_t* data, size_t size, TRecordHeader& header, size_t& dataOffset,
                               std::string& error);

/// Streams the reads of a recorded file.
class TRecordReader {
public:
    enum class TNext {
        Read,  ///< one read is in Read(); valid until the next call
        End,   ///< the file ended after a whole read
        Error  ///< the file cannot be read, or ends inside a read (Error() says why)
    };

    TRecordReader() = default;
    ~TRecordReader();
    TRecordReader(const TRecordReader&) = delete;
    TRecordReader& operator=(const TRecordReader&) = delete;

    /// Opens path ("-": standard input) and reads its header. A directory, or anything else that is not a
    /// file or a stream of bytes, is refused. False with the reason in Error(); BadHeader() tells a file
    /// that was opened but whose header is not readable.
    bool Open(const std::string& path);
    /// How the stream is cut into reads, and which transport it is read as (by default the header's, else
    /// the driver's). A version-2 file hands on the reads it kept. A driver stream without them (no header,
    /// or version 1) is cut into reads of chunkSize bytes; so is a version-2 driver stream when split is
    /// true, as a host reading that size would have got it. WinUSB payloads are never cut.
    void Cut(TRecordTransport transport, uint32_t chunkSize, bool split);

    bool HasHeader() const { return fHasHeader; }
    bool BadHeader() const { return fBadHeader; }
    const TRecordHeader& Header() const { return fHeader; }
    /// The transport the stream is read as.
    TRecordTransport Transport() const { return fTransport; }

    TNext Next();
    std::span<const uint8_t> Read() const { return fRead; }
    const std::string& Error() const { return fError; }
    /// Reads that had lost their length (damaged) and were recovered by finding the next one.
    uint64_t Resynchronisations() const { return fResyncs; }

    /// Starts again at the first read. False (with Error()) on a stream that cannot seek.
    bool Rewind();

private:
    enum class TMode { Chunks, PlainLengths, CheckedLengths };
    /// Makes at least n unread bytes available unless the file ends first; answers how many there are.
    size_t Fill(size_t n);
    bool Fail(std::string error);
    TNext NextChunk();
    TNext NextPlain();
    TNext NextChecked();
    /// Whether a valid version-2 read header lies at the unread offset at.
    bool CheckedHeaderAt(size_t at) const;
    TNext Deliver(size_t skip, size_t size);

    std::FILE* fFile = nullptr;
    bool fOwnsFile = false;
    std::string fPath;
    bool fHasHeader = false;
    TRecordHeader fHeader;
    uint64_t fDataOffset = 0;
    bool fBadHeader = false;
    TRecordTransport fTransport = TRecordTransport::Driver;
    uint32_t fChunkSize = 10240;
    bool fSplit = false;
    TMode fMode = TMode::Chunks;

    std::vector<uint8_t> fBuffer;
    size_t fHead = 0;  ///< first unread byte of fBuffer
    size_t fTail = 0;  ///< end of the bytes in fBuffer
    bool fEof = false;
    uint64_t fOffset = 0;  ///< file offset of fBuffer[fHead]
    std::span<const uint8_t> fRead;
    std::string fError;
    uint64_t fResyncs = 0;
    // Splitting a file that keeps its reads: the bytes of its reads, handed on in chunks.
    std::vector<uint8_t> fPending;
    size_t fPendingHead = 0;
    bool fInnerEnd = false;
};

}  // namespace qv
