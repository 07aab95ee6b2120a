// SPDX-License-Identifier: Apache-2.0
#include "sim/SimSensor.h"

#include <algorithm>

namespace qv::sim {

namespace {

// Length of each injected garbage blob. NextStream reserves room for one such blob in the driver
// stream when GarbageEvery is set.
constexpr size_t kGarbageLength = 7;
constexpr uint8_t kGarbageMark = 0x5A;  ///< neither a record tag nor a start or continuation in sequence

// Ids 3, 5 and 6 count as pictures. Only these advance fPictures, and only these are touched by
// the drop, reorder and frame-disconnect faults.
bool IsPicture(uint8_t id) { return id == 3 || id == 5 || id == 6; }

}  // namespace

// For an I/O control, Length is the output buffer size, so any output means "in"; otherwise input
// data means "out". For a control request, bit 0x80 of the request type marks device-to-host, so
// 0xC0 is "in" whatever its Length. A 0x40 request is "out" with Length 4 and "none" with Length
// 0.
const char* TSimLogEntry::Direction() const {
    if (Kind == TKind::IoControl) return Length > 0 ? "in" : (Data.empty() ? "none" : "out");
    if (RequestType & 0x80) return "in";
    return Length > 0 ? "out" : "none";
}

// Fields initialise in declaration order, which builds fFirmware before fScene asks it for the
// centre and builds both before fGenerator binds to them. The fault random draws from a seed
// derived from the scene's seed, so one seed reproduces both sequences.
TSimSensor::TSimSensor(const TSimSensorConfig& config, uint64_t seed)
    : fConfig(config),
      fFirmware(config),
      fScene(seed, fFirmware.CenterX(), fFirmware.CenterY()),
      fGenerator(fFirmware, fScene),
      fDriver(config),
      fWinUsb(config),
      fFaultRandom(seed ^ 0xFA017ull) {
    // Without a play file fPlayback stays null and NextStream generates packets from the scene.
    if (!config.PlayFile.empty()) {
        // The SPEC was checked when parsed; a recording gone since then plays as an idle sensor.
        fPlayback = std::make_unique<TSimPlayback>(config.PlayFile, config.Binding);
    }
}

// The handler is swapped under the lock, so it never changes while a request is being logged.
void TSimSensor::OnLog(TSimLogHandler handler) {
    TMutexLock lock(fMutex);
    fLog = std::move(handler);
}

// Taking the lock here puts transport-answered requests into the same ordered log as the requests
// the sensor handles itself.
void TSimSensor::LogAnswered(const TSimControlRequest& request, const TSimReply& reply) {
    TMutexLock lock(fMutex);
    LogControl(request, reply);
}

// Runs with the lock held; with no handler set, the entry is dropped.
void TSimSensor::Log(const TSimLogEntry& entry) {
    if (fLog) fLog(entry);
}

// For an IN request the logged data is what the device answered; for an OUT request it is what the
// host sent.
void TSimSensor::LogControl(const TSimControlRequest& request, const TSimReply& reply) {
    TSimLogEntry e;
    e.Kind = TSimLogEntry::TKind::Control;
    e.Device = fConfig.Name;
    e.Code = request.Request;
    e.Value = request.Value;
    e.Index = request.Index;
    e.RequestType = request.RequestType;
    e.Length = request.Length;
    e.Data = request.IsIn() ? reply.Data : request.Data;
    e.Outcome = reply.Outcome;
    Log(e);
}

// Faults are checked in a fixed order: disconnect, stall, refuse, then the firmware answer with
// the short fault. A disconnect-at-request match sets fDisconnect before stalling, and from then
// on Streaming is false and NextStream returns empty chunks.
TSimReply TSimSensor::FaultedControl(const TSimControlRequest& request) {
    const TSimFaults& f = fConfig.Faults;
    TSimReply reply;
    if (f.DisconnectAt == TSimDisconnectAt::Request && request.Request == f.DisconnectAfter) {
        fDisconnect = true;
        reply.Outcome = TSimOutcome::Stalled;
        return reply;
    }
    if (f.Stall.count(request.Request)) {
        reply.Outcome = TSimOutcome::Stalled;
        return reply;
    }
    // A refused request returns the default reply without reaching the firmware.
    if (f.Refuse.count(request.Request)) return reply;
    reply = fFirmware.Control(request);
    // Shortening applies only to IN answers that carry data and were not refused. An 8-byte answer
    // becomes 7 bytes, with Transferred 7 and outcome Short.
    if (f.Short.count(request.Request) && request.IsIn() && !reply.Data.empty() &&
        reply.Outcome != TSimOutcome::Refused) {
        reply.Data.pop_back();
        reply.Transferred = static_cast<uint32_t>(reply.Data.size());
        reply.Outcome = TSimOutcome::Short;
    }
    return reply;
}

TSimReply TSimSensor::FirmwareControl(const TSimControlRequest& request) {
    TSimReply reply = FaultedControl(request);
    LogControl(request, reply);
    return reply;
}

// Vendor requests (0x40 out, 0xC0 in) get a callback into the faulted firmware, and that callback
// logs them. Any other request gets no callback, so it is logged here once. The callback runs
// inside this call while the lock is held, so it only asserts the lock and must not take it again.
TSimReply TSimSensor::Control(const TSimControlRequest& request) {
    TMutexLock lock(fMutex);
    const bool vendor = request.RequestType == 0x40 || request.RequestType == 0xC0;
    if (vendor)
        return fWinUsb.ControlTransfer(request, [this](const TSimControlRequest& r) {
            fMutex.AssertHeld();  // called back by the stand-in within this call
            return FirmwareControl(r);
        });
    TSimReply reply = fWinUsb.ControlTransfer(request, {});
    LogControl(request, reply);
    return reply;
}

// A vendor request carried by an I/O control is logged by the callback as a control entry. The I/O
// control itself is skipped from the log when it is kIoctlVendorRequest and reply.Vendor is set,
// so the same request is not logged twice.
TSimIoctlReply TSimSensor::IoControl(uint32_t code, const TBytes& input, uint32_t outputSize) {
    TMutexLock lock(fMutex);
    TSimIoctlReply reply = fDriver.IoControl(code, input, outputSize, [this](const TSimControlRequest& r) {
        fMutex.AssertHeld();  // called back by the stand-in within this call
        TSimReply vendor = FaultedControl(r);
        LogControl(r, vendor);
        return vendor;
    });
    if (code != kIoctlVendorRequest || !reply.Vendor) {
        TSimLogEntry e;
        e.Kind = TSimLogEntry::TKind::IoControl;
        e.Device = fConfig.Name;
        e.Code = code;
        e.Length = outputSize;
        // An answered call logs its output; any other outcome logs the input that was sent.
        e.Data = reply.Outcome == TSimOutcome::Answered ? reply.Output : input;
        e.Outcome = reply.Outcome;
        e.Error = reply.Error;
        Log(e);
    }
    return reply;
}

// Descriptor and pipe calls are only serialised under the lock; they add no log entries.
TSimWinUsbResult TSimSensor::InterfaceDescriptor(uint8_t alternateSetting) {
    TMutexLock lock(fMutex);
    return fWinUsb.InterfaceDescriptor(alternateSetting);
}

std::optional<TSimPipeInfo> TSimSensor::QueryPipe(uint8_t alternateSetting, uint8_t index) {
    TMutexLock lock(fMutex);
    return fWinUsb.QueryPipe(alternateSetting, index);
}

TSimWinUsbResult TSimSensor::GetDescriptor(uint8_t type, uint8_t index, uint16_t language, uint32_t length) {
    TMutexLock lock(fMutex);
    return fWinUsb.GetDescriptor(type, index, language, length);
}

TSimWinUsbResult TSimSensor::SetPipePolicy(uint8_t pipeId, uint32_t policy, const TBytes& value) {
    TMutexLock lock(fMutex);
    return fWinUsb.SetPipePolicy(pipeId, policy, value);
}

TSimWinUsbResult TSimSensor::GetPipePolicy(uint8_t pipeId, uint32_t policy, uint32_t length) {
    TMutexLock lock(fMutex);
    return fWinUsb.GetPipePolicy(pipeId, policy, length);
}

bool TSimSensor::Streaming() {
    TMutexLock lock(fMutex);
    // Uses the same three conditions as the guard at the top of NextStream.
    return fFirmware.Streaming() && !fDisconnect && !MutedLocked();
}

bool TSimSensor::MutedLocked() const {
    // With MuteAfter unset the stream never mutes. With MuteAfter set to 0 it is muted from the
    // start, and with 5 it mutes once five packets have been counted.
    return fConfig.Faults.MuteAfter && fPackets >= *fConfig.Faults.MuteAfter;
}

double TSimSensor::PacketRate() {
    TMutexLock lock(fMutex);
    return fGenerator.PacketRate();
}

bool TSimSensor::DisconnectPending() {
    TMutexLock lock(fMutex);
    return fDisconnect;
}

void TSimSensor::RequestFullFrame() {
    TMutexLock lock(fMutex);
    fGenerator.RequestFullFrame();
}

void TSimSensor::RequestErrorPacket(uint8_t id) {
    TMutexLock lock(fMutex);
    fGenerator.RequestErrorPacket(id);
}

void TSimSensor::Emit(TSimStreamChunk& chunk, const TBytes& payload) {
    // A WinUSB-bound sensor sends each payload as its own bulk transfer; a driver-bound sensor
    // appends it as a framed record.
    if (IsWinUsb()) chunk.Payloads.push_back(payload);
    else TSimDriver::AppendRecord(chunk.DriverBytes, payload);
}

// The first byte is forced to the mark, and the rest is random from the fault stream. On the
// driver path the blob goes in without a record header.
void TSimSensor::AddGarbage(TSimStreamChunk& chunk) {
    TBytes junk(kGarbageLength);
    for (uint8_t& b : junk) b = static_cast<uint8_t>(fFaultRandom.Below(256));
    junk[0] = kGarbageMark;
    if (IsWinUsb()) chunk.Payloads.push_back(std::move(junk));
    else chunk.DriverBytes.insert(chunk.DriverBytes.end(), junk.begin(), junk.end());
}

TSimStreamChunk TSimSensor::NextStream() {
    TMutexLock lock(fMutex);
    TSimStreamChunk chunk;
    if (!fFirmware.Streaming() || fDisconnect || MutedLocked()) return chunk;
    // Playback sends one recorded packet per call, paced by the generator's rate. A recorded
    // packet with no payloads counts as zero packets, and no per-packet faults are applied to it.
    if (fPlayback) {
        const TSimPacket packet = fPlayback->Next(fGenerator.PacketRate());
        chunk.Duration = packet.Duration;
        chunk.Packets = packet.Payloads.empty() ? 0 : 1;
        fPackets += chunk.Packets;
        for (const TBytes& payload : packet.Payloads) Emit(chunk, payload);
        return chunk;
    }
    const TSimFaults& f = fConfig.Faults;
    // fOutgoing is reused so that the generator can keep its payload buffers between calls.
    fGenerator.Next(fOutgoing);
    if (!IsWinUsb()) {
        size_t bytes = 0;
        for (const TSimPacket& packet : fOutgoing)
            for (const TBytes& payload : packet.Payloads) bytes += kRecordHeaderSize + payload.size();
        chunk.DriverBytes.reserve(bytes + (f.GarbageEvery ? kGarbageLength : 0));
    }
    for (TSimPacket& packet : fOutgoing) {
        // Mute can strike mid-chunk. With MuteAfter 5, fPackets 4 and two packets, the first
        // packet is sent and the second is not.
        if (MutedLocked()) break;  // the packets made past the silence are never sent
        ++fPackets;
        ++chunk.Packets;
        chunk.Duration += packet.Duration;
        // The garbage blob goes before every packet whose running count is a multiple of
        // GarbageEvery. With 100, that is before the 100th, 200th and so on.
        if (f.GarbageEvery && fPackets % f.GarbageEvery == 0) AddGarbage(chunk);
        std::vector<TBytes>& p = packet.Payloads;
        if (IsPicture(packet.Id)) {
            ++fPictures;
            // Drop removes the middle payload, and never the start payload, since size/2 is at
            // least 1. With 5 payloads it removes index 2.
            if (f.DropEvery && fPictures % f.DropEvery == 0 && p.size() > 2) p.erase(p.begin() + p.size() / 2);
            // Reorder swaps the middle payload with the next one. With 4 payloads it swaps indices
            // 2 and 3.
            if (f.ReorderEvery && fPictures % f.ReorderEvery == 0 && p.size() > 3)
                std::swap(p[p.size() / 2], p[p.size() / 2 + 1]);
            // The frame disconnect keeps only the first half of the Nth picture's payloads: 101
            // become 50.
            if (f.DisconnectAt == TSimDisconnectAt::Frame && fPictures == f.DisconnectAfter) {
                p.resize(p.size() / 2);
                fDisconnect = true;
            }
        }
        for (const TBytes& payload : p) Emit(chunk, payload);
        // Stops any later packet, such as a trailing error packet, from following the cut-off
        // picture.
        if (fDisconnect) break;
    }
    chunk.Disconnect = fDisconnect;
    return chunk;
}

}  // namespace qv::sim
