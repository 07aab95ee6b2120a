// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// One simulated sensor as the host's transports see it: the firmware behind the driver stand-in or
/// the WinUSB stand-in, the stream framed for its binding, the fault switches applied on the way,
/// and one log entry per request.
///
/// Thread contract: thread-safe: every public operation may be called from any thread; the sensor serialises
/// them with its own lock. The log handler runs under that lock and must not call back.

#include "sim/SimConfig.h"
#include "sim/SimDriver.h"
#include "sim/SimFirmware.h"
#include "sim/SimPlayback.h"
#include "sim/SimScene.h"
#include "sim/SimStream.h"
#include "sim/SimWinUsb.h"

#include "qvsensor/core/ThreadAnnotations.h"

#include <functional>
#include <memory>
#include <string>

namespace qv::sim {

/// One entry of the request log: a control request or an I/O control.
struct TSimLogEntry {
    enum class TKind { Control, IoControl };
    TKind Kind = TKind::Control;
    std::string Device;
    uint32_t Code = 0;        ///< request code, or I/O control code
    uint16_t Value = 0;
    uint16_t Index = 0;
    uint8_t RequestType = 0;  ///< control: 0x40 or 0xC0 (0x80 for a standard request)
    uint32_t Length = 0;      ///< control: wLength; I/O control: output buffer size
    TBytes Data;              ///< data sent (host to device) or answered (device to host)
    TSimOutcome Outcome = TSimOutcome::Refused;
    uint32_t Error = 0;       ///< I/O control: the error code when refused

    /// "in", "out" or "none".
    const char* Direction() const;
};

using TSimLogHandler = std::function<void(const TSimLogEntry&)>;

/// What the sensor sends next: its packets framed for its binding.
struct TSimStreamChunk {
    TBytes DriverBytes;            ///< driver-bound: the read stream, 0x88 records back to back
    std::vector<TBytes> Payloads;  ///< WinUSB-bound: one bulk transfer each
    double Duration = 0;           ///< sensor time the packets take, seconds
    bool Disconnect = false;       ///< the sensor drops off the bus after these bytes
    uint32_t Packets = 0;
};

class TSimSensor {
public:
    TSimSensor(const TSimSensorConfig& config, uint64_t seed);
    TSimSensor(const TSimSensor&) = delete;
    TSimSensor& operator=(const TSimSensor&) = delete;

    const TSimSensorConfig& Config() const { return fConfig; }
    const std::string& Name() const { return fConfig.Name; }
    bool IsWinUsb() const { return fConfig.Binding == TSimBinding::WinUsb; }

    /// A control transfer (WinUSB-bound sensors, or the in-process API).
    TSimReply Control(const TSimControlRequest& request);
    /// An I/O control of the driver stand-in (driver-bound sensors).
    TSimIoctlReply IoControl(uint32_t code, const TBytes& input, uint32_t outputSize);

    TSimWinUsbResult InterfaceDescriptor(uint8_t alternateSetting);
    std::optional<TSimPipeInfo> QueryPipe(uint8_t alternateSetting, uint8_t index);
    TSimWinUsbResult GetDescriptor(uint8_t type, uint8_t index, uint16_t language, uint32_t length);
    TSimWinUsbResult SetPipePolicy(uint8_t pipeId, uint32_t policy, const TBytes& value);
    TSimWinUsbResult GetPipePolicy(uint8_t pipeId, uint32_t policy, uint32_t length);

    /// The stream is on (request 0x80 accepted, not stopped since).
    bool Streaming();
    /// Packets per second the sensor is set to.
    double PacketRate();
    /// The next packets, with the stream faults applied. Empty when not streaming.
    TSimStreamChunk NextStream();

    /// A disconnect fault has struck: the device must go away.
    bool DisconnectPending();

    void RequestFullFrame();
    void RequestErrorPacket(uint8_t id);

    /// Runs f(firmware, scene) under the sensor's lock: read or change state from tests and tools.
    template <class F>
    auto With(F&& f) QV_EXCLUDES(fMutex) {
        TMutexLock lock(fMutex);
        return f(fFirmware, fScene);
    }

    void OnLog(TSimLogHandler handler) QV_EXCLUDES(fMutex);
    /// Logs a control request that the transport answered itself (standard requests and descriptors of
    /// emulated USB), so that one log holds every request of the sensor in order.
    void LogAnswered(const TSimControlRequest& request, const TSimReply& reply) QV_EXCLUDES(fMutex);

private:
    TSimReply FirmwareControl(const TSimControlRequest& request) QV_REQUIRES(fMutex);
    TSimReply FaultedControl(const TSimControlRequest& request) QV_REQUIRES(fMutex);
    void Log(const TSimLogEntry& entry) QV_REQUIRES(fMutex);
    void LogControl(const TSimControlRequest& request, const TSimReply& reply) QV_REQUIRES(fMutex);
    void AddGarbage(TSimStreamChunk& chunk) QV_REQUIRES(fMutex);
    void Emit(TSimStreamChunk& chunk, const TBytes& payload);
    /// The mute fault has struck: the stream sends nothing more.
    bool MutedLocked() const QV_REQUIRES(fMutex);

    mutable TMutex fMutex;
    const TSimSensorConfig fConfig;
    TSimFirmware fFirmware QV_GUARDED_BY(fMutex);
    TSimScene fScene QV_GUARDED_BY(fMutex);
    TSimStreamGenerator fGenerator QV_GUARDED_BY(fMutex);
    TSimDriver fDriver QV_GUARDED_BY(fMutex);
    TSimWinUsb fWinUsb QV_GUARDED_BY(fMutex);
    TSimRandom fFaultRandom QV_GUARDED_BY(fMutex);
    TSimLogHandler fLog QV_GUARDED_BY(fMutex);
    uint32_t fPackets QV_GUARDED_BY(fMutex) = 0;
    uint32_t fPictures QV_GUARDED_BY(fMutex) = 0;
    bool fDisconnect QV_GUARDED_BY(fMutex) = false;
    /// The packets being sent, kept with their payload buffers for the next (TSimStreamGenerator::Next).
    std::vector<TSimPacket> fOutgoing QV_GUARDED_BY(fMutex);
    /// Set with play=FILE: the recording replaces the scene.
    std::unique_ptr<TSimPlayback> fPlayback QV_PT_GUARDED_BY(fMutex);
};

}  // namespace qv::sim
