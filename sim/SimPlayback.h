#pragma once
/// @file
/// Playback of a recorded stream (docs/record-format.md): a simulated sensor given `play=FILE` sends
/// the recording's packets instead of its generated scene, from the first start payload to the last
/// whole packet and then from the beginning again, paced at its configured packet rate (a picture takes
/// the time of four point packets). The recording's header, when it has one, gives the sensor its
/// identity: serial, hardware and firmware versions, protocol, model code, binding and driver version,
/// each unless the SPEC names that key itself. The stream is re-framed for the sensor's binding, so a
/// recording made over one transport plays over the other. Stream faults do not apply to playback.
///
/// Thread contract: a TSimPlayback is used under its sensor's lock, like the stream generator.

#include "sim/SimConfig.h"
#include "sim/SimStream.h"
#include "sim/SimWire.h"

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::sim {

/// What a recording file holds.
struct TSimRecording {
    bool HasHeader = false;
    TSimBinding Binding = TSimBinding::Driver;  ///< the transport the stream was recorded over
    uint16_t ProtocolMajor = 0;
    uint16_t ProtocolMinor = 0;
    uint16_t FirmwareVersion = 0;
    uint16_t HardwareVersion = 0;
    std::array<uint8_t, 8> Serial{};
    uint16_t Model = 0;
    uint16_t DriverVersion = 0;
    std::vector<TBytes> Payloads;  ///< every whole payload of the stream, in order
};

/// Reads a recording. A file without a header is read as the stream of headerlessBinding. False with
/// the reason when the file cannot be read or its header is not readable.
bool LoadRecording(const std::string& path, TSimBinding headerlessBinding, TSimRecording& recording,
                   std::string& error);

/// Gives config the identity in the header of config.PlayFile, except for the keys given(key) names.
/// False with the reason when the recording cannot be read.
bool ApplyRecordingIdentity(TSimSensorConfig& config, const std::function<bool(std::string_view key)>& given,
                            std::string& error);

class TSimPlayback {
public:
    explicit TSimPlayback(const TSimRecording& recording);

    /// The next recorded packet: a start payload and the continuations after it. A recording without a
    /// start payload gives an empty packet that still takes the time of one.
    TSimPacket Next(double packetRate);
    size_t PacketCount() const { return fPackets.size(); }

private:
    std::vector<TSimPacket> fPackets;
    size_t fNext = 0;
};

}  // namespace qv::sim
