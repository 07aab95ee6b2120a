// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The entry of the record fuzz target: recorded stream files through the reader that qvtool decode and
/// qvsim playback share, into a sensor as decode feeds it, and the fixed records the library reads from
/// a sensor's answers. Header-only, shared by the libFuzzer program and the test that replays its seeds.
///
/// Input layout. Byte 0 picks what is fuzzed: 0-3 a recorded file (bit 0: read as WinUSB when it has no
/// header, bit 1: cut into chunks of the size in byte 1 times 97), 4 the sensor answers (the rest cut
/// into each record's size in turn). The rest is the file or the answers.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qvsensor/core/DebugOutput.h"
#include "qvsensor/sensor/OrlixUsbQV.h"
#include "qvsensor/sensor/OrlixUsbQVRecords.h"
#include "qvsensor/core/RecordFile.h"

namespace qv::fuzz {

inline volatile uint64_t& RecordSink() {
    static volatile uint64_t value = 0;
    return value;
}

/// The bytes as a file the reader opens by path (a memory file, nothing on disk).
class TMemoryFile {
public:
    TMemoryFile(const uint8_t* data, size_t size) : fFd(::memfd_create("qv-record-fuzz", MFD_CLOEXEC)) {
        if (fFd < 0) return;
        for (size_t at = 0; at < size;) {
            const ssize_t n = ::write(fFd, data + at, size - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
    }
    ~TMemoryFile() {
        if (fFd >= 0) ::close(fFd);
    }
    TMemoryFile(const TMemoryFile&) = delete;
    TMemoryFile& operator=(const TMemoryFile&) = delete;
    std::string Path() const { return "/proc/self/fd/" + std::to_string(fFd); }
    bool Valid() const { return fFd >= 0; }

private:
    int fFd;
};

inline void FeedRecordFile(uint8_t mode, uint8_t chunk, const uint8_t* data, size_t size) {
    const TMemoryFile file(data, size);
    if (!file.Valid()) return;
    TRecordReader reader;
    if (!reader.Open(file.Path())) return;
    const TRecordTransport transport =
        reader.HasHeader() ? reader.Header().Transport
                           : ((mode & 1) ? TRecordTransport::WinUsb : TRecordTransport::Driver);
    reader.Cut(transport, uint32_t{chunk} * 97 + 1, (mode & 2) != 0);
    auto sensor = TComponent::Make<TOrlixUsbQVSensor>("fuzz");
    sensor->AssumeProtocolVersion(reader.HasHeader() ? reader.Header().ProtocolMajor : uint16_t{18});
    uint64_t sink = 0;
    sensor->OnPacket([&sink](TObject*, PQVDataPacket p) { sink += p->wPacketIndex; });
    size_t total = 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (;;) {
            const TRecordReader::TNext next = reader.Next();
            if (next != TRecordReader::TNext::Read) break;
            const auto read = reader.Read();
            total += read.size();
            if (read.size() > kMaxRecordRead || total > size) std::abort();  // never more than the file holds
            if (transport == TRecordTransport::WinUsb) {
                sensor->DoData(read.data(), static_cast<uint32_t>(read.size()));
            } else if (!read.empty()) {
                TDataBlock block(new uint8_t[read.size()]);
                std::memcpy(block.get(), read.data(), read.size());
                sensor->DataReceived(std::move(block), static_cast<int32_t>(read.size()));
            }
        }
        if (!reader.Rewind()) break;
        total = 0;
    }
    RecordSink() = sink;
}

template <class TRecord>
void ReadRecord(const uint8_t*& data, size_t& size, uint64_t& sink) {
    if (size < TRecord::kWireSize) return;
    const TRecord r = TRecord::ReadFrom(data);
    uint8_t back[TRecord::kWireSize];
    std::memcpy(back, &r, sizeof back < sizeof r ? sizeof back : sizeof r);
    sink += back[0];
    data += TRecord::kWireSize;
    size -= TRecord::kWireSize;
}

inline void FeedAnswers(const uint8_t* data, size_t size) {
    uint64_t sink = 0;
    ReadRecord<TQV01FlashParams>(data, size, sink);
    ReadRecord<TQVAccCalibration>(data, size, sink);
    ReadRecord<TQVSysInfo>(data, size, sink);
    ReadRecord<TQVCLKParameters>(data, size, sink);
    ReadRecord<TQVPiesoParameters>(data, size, sink);
    RecordSink() = sink;
}

inline int FuzzRecordInput(const uint8_t* data, size_t size) {
    const TDebugCapture quiet([](std::string_view) {});
    if (size < 2) return 0;
    const uint8_t selector = data[0] % 5;
    if (selector < 4)
        FeedRecordFile(selector, data[1], data + 2, size - 2);
    else
        FeedAnswers(data + 1, size - 1);
    return 0;
}

}  // namespace qv::fuzz
