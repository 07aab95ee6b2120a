// SPDX-License-Identifier: Apache-2.0
#include "sim/SimPlayback.h"

#include <algorithm>

#include "sim/SimDriver.h"

namespace qv::sim {
namespace {

/// The longest payload the host's FIFO can take with its record header; a longer one can only be damage.
constexpr uint64_t kMaxFrame = 10234;
/// Continuations kept for one packet (a full frame needs about 3700); more can only be damage.
constexpr size_t kMaxPayloadsPerPacket = 8192;
constexpr double kPicturePeriodFactor = 4;

bool IsPictureId(uint8_t id) { return id == 3 || id == 5 || id == 6; }
bool IsStart(const TBytes& payload) { return payload.size() > 1 && payload[0] == 0; }

}  // namespace

bool ApplyRecordingIdentity(TSimSensorConfig& config, const std::function<bool(std::string_view key)>& given,
                            std::string& error) {
    TRecordReader reader;
    if (!reader.Open(config.PlayFile)) {
        error = "cannot play the recording: " + reader.Error();
        return false;
    }
    if (!reader.HasHeader()) return true;
    const TRecordHeader& r = reader.Header();
    const TSimBinding binding = r.Transport == TRecordTransport::WinUsb ? TSimBinding::WinUsb : TSimBinding::Driver;
    if (!given("serial")) {
        config.Serial = r.Serial;
        config.SerialFromName = false;
    }
    if (!given("hw")) config.HardwareVersion = r.HardwareVersion;
    if (!given("fw")) config.FirmwareVersion = r.FirmwareVersion;
    if (!given("protocol")) {
        config.ProtocolMajor = r.ProtocolMajor;
        config.ProtocolMinor = r.ProtocolMinor;
    }
    if (!given("model")) config.Model = r.Model;
    if (!given("binding")) config.Binding = binding;
    if (!given("driver") && binding == TSimBinding::Driver && r.DriverVersion != 0) config.DriverVersion = r.DriverVersion;
    // The sensor's own records, when the recording had them from the sensor (not the host's defaults).
    if (r.Flash && r.Flash->Source != TRecordSource::Assumed) config.FlashRecord = r.Flash->Record;
    if (r.Accelerometer && r.Accelerometer->Valid) config.AccCalibration = r.Accelerometer->Block;
    return true;
}

void TSimDriverFrames::Take(std::span<const uint8_t> read, std::deque<TBytes>& payloads) {
    fCarry.insert(fCarry.end(), read.begin(), read.end());
    size_t offset = 0;
    while (fCarry.size() - offset >= kRecordHeaderSize) {
        const uint8_t tag = fCarry[offset];
        const uint64_t length = GetU32(fCarry.data() + offset + 1);
        const bool known = tag == kRecordTagEvent || (tag == kRecordTagData && !fReadsKept);  // the host's marker test
        if (!known || length > kMaxFrame) {
            if (fReadsKept) {  // the host drops the rest of the read and starts again with the next one
                fCarry.clear();
                return;
            }
            ++offset;
            continue;
        }
        if (length > fCarry.size() - offset - kRecordHeaderSize) break;
        if (tag == kRecordTagEvent)
            payloads.emplace_back(fCarry.begin() + static_cast<std::ptrdiff_t>(offset + kRecordHeaderSize),
                                  fCarry.begin() + static_cast<std::ptrdiff_t>(offset + kRecordHeaderSize + length));
        offset += kRecordHeaderSize + length;
    }
    fCarry.erase(fCarry.begin(), fCarry.begin() + static_cast<std::ptrdiff_t>(offset));
}

TSimPlayback::TSimPlayback(const std::string& path, TSimBinding headerlessBinding) {
    auto reader = std::make_unique<TRecordReader>();
    if (!reader->Open(path)) return;  // checked when the SPEC was parsed; gone since then: idle
    if (!reader->HasHeader())
        reader->Cut(headerlessBinding == TSimBinding::WinUsb ? TRecordTransport::WinUsb : TRecordTransport::Driver,
                    10240, false);
    if (reader->Transport() == TRecordTransport::Driver)
        fFrames = std::make_unique<TSimDriverFrames>(reader->HasHeader() && reader->Header().KeepsReads());
    fReader = std::move(reader);
}

TSimPlayback::~TSimPlayback() = default;

bool TSimPlayback::NextPayload(TBytes& payload, bool& wrapped) {
    while (fQueue.empty()) {
        if (!fReader) return false;
        switch (fReader->Next()) {
            case TRecordReader::TNext::Read: {
                const std::span<const uint8_t> read = fReader->Read();
                if (fFrames)
                    fFrames->Take(read, fQueue);
                else
                    fQueue.emplace_back(read.begin(), read.end());
                break;
            }
            case TRecordReader::TNext::End:
            case TRecordReader::TNext::Error:  // a damaged end: what came before still plays
                if (fFrames) fFrames->Clear();
                if (!fReader->Rewind()) {
                    fReader.reset();
                    return false;
                }
                wrapped = true;
                return false;
        }
    }
    payload = std::move(fQueue.front());
    fQueue.pop_front();
    return true;
}

TSimPacket TSimPlayback::Next(double packetRate) {
    const double period = 1.0 / (packetRate > 0 ? packetRate : 1.0);
    TSimPacket packet;
    packet.Duration = period;
    // Continuations before the first start payload belong to a packet that began before the recording;
    // a pass through the whole file without a start payload plays as idle.
    bool wrapped = false;
    TBytes payload;
    while (!fStart) {
        if (NextPayload(payload, wrapped)) {
            if (IsStart(payload)) fStart = std::move(payload);
        } else if (wrapped || !fReader) {
            if (!fReader) return packet;
            // One more pass may find one; two ends in a row without one mean there is none.
            bool again = false;
            while (!fStart && NextPayload(payload, again))
                if (IsStart(payload)) fStart = std::move(payload);
            if (!fStart) return packet;
        }
    }
    packet.Id = (*fStart)[1];
    packet.Payloads.push_back(std::move(*fStart));
    fStart.reset();
    bool ended = false;
    while (NextPayload(payload, ended)) {
        if (IsStart(payload)) {
            fStart = std::move(payload);
            break;
        }
        if (!payload.empty() && packet.Payloads.size() < kMaxPayloadsPerPacket) packet.Payloads.push_back(std::move(payload));
    }
    packet.Duration = IsPictureId(packet.Id) ? kPicturePeriodFactor * period : period;
    return packet;
}

}  // namespace qv::sim
