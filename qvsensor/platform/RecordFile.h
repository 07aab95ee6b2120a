// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Recorded sensor streams (docs/record-format.md): an optional versioned header telling who recorded the
/// stream (serial, versions, protocol, transport), then the stream as the host received it. Version 2
/// keeps every read the host received, each behind a self-checking length; version 1 and files without a
/// header hold the bytes back to back (WinUSB payloads of version 1 each behind a plain 32-bit length).
///
/// TRecordReader streams such a file in bounded memory: however long the file, it holds at most one read
/// (kMaxRecordRead bytes) and a little look-ahead.
///
/// Thread contract: none; one thread at a time uses a reader.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace qv {

enum class TRecordTransport : uint8_t { Driver = 0, WinUsb = 1 };

struct TRecordHeader {
    /// The version written: reads keep their boundaries.
    static constexpr uint16_t kFormatVersion = 2;
    /// Bytes back to back (driver) or behind plain lengths (WinUSB); still read.
    static constexpr uint16_t kFormatVersionPlain = 1;
    static constexpr size_t kSize = 44;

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
};

/// The eight bytes every recorded file with a header begins with.
inline constexpr std::array<uint8_t, 8> kRecordMagic{'Q', 'V', 'R', 'E', 'C', '\r', '\n', 0x1A};
/// The longest read a version-2 file (or a version-1 WinUSB payload) may hold.
inline constexpr uint32_t kMaxRecordRead = uint32_t{1} << 20;
/// Bytes in front of each read of a version-2 file: its length and the length's complement.
inline constexpr size_t kReadRecordHeaderSize = 8;

std::vector<uint8_t> EncodeRecordHeader(const TRecordHeader& header);
/// The bytes that go in front of a read of size bytes in a version-2 file.
std::array<uint8_t, kReadRecordHeaderSize> EncodeReadRecordHeader(uint32_t size);

enum class TRecordProbe {
    Headerless,  ///< the file does not begin with the magic: all of it is stream
    Header,      ///< a header was read; the stream begins at dataOffset
    Bad          ///< the magic is there but the header is not readable (error says why)
};

/// Reads the header from the first bytes of a file (all of them, or at least the header's size).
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
