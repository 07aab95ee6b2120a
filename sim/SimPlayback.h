// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Playback of a recorded stream (docs/record-format.md): a simulated sensor given `play=FILE` sends
/// the recording's packets instead of its generated scene, from the first start payload to the last
/// whole packet and then from the beginning again, read from the file as they are sent (in bounded
/// memory, whatever the file's size), paced at its configured packet rate (a picture takes
/// the time of four point packets). The recording's header, when it has one, gives the sensor its
/// identity: serial, hardware and firmware versions, protocol, model code, binding and driver version,
/// each unless the SPEC names that key itself, and (format version 3) the flash record and accelerometer
/// calibration the sensor gave (a `center` key still moves the record's optical centre). The stream is re-framed for the sensor's binding, so a
/// recording made over one transport plays over the other. Stream faults do not apply to playback.
///
/// Thread contract: thread-bound: a TSimPlayback is used under its sensor's lock, like the stream generator.

#include "sim/SimConfig.h"
#include "sim/SimStream.h"
#include "sim/SimWire.h"
#include "qvsensor/core/RecordFile.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::sim {

/// Gives config the identity in the header of config.PlayFile, except for the keys given(key) names.
/// False with the reason when the recording cannot be read (missing, a directory, a bad header).
bool ApplyRecordingIdentity(TSimSensorConfig& config, const std::function<bool(std::string_view key)>& given,
                            std::string& error);

/// Takes the payloads out of driver reads as the host's stream layer does: a frame may span reads; a
/// lost step drops the rest of the read when the recording kept its reads, else the stream is searched
/// byte by byte for the next frame.
class TSimDriverFrames {
public:
    explicit TSimDriverFrames(bool readsKept) : fReadsKept(readsKept) {}
    void Take(std::span<const uint8_t> read, std::deque<TBytes>& payloads);
    void Clear() { fCarry.clear(); }

private:
    bool fReadsKept;
    TBytes fCarry;
};

class TSimPlayback {
public:
    /// Opens the recording; one that cannot be read plays as an idle sensor. A file without a header is
    /// read as the stream of headerlessBinding.
    TSimPlayback(const std::string& path, TSimBinding headerlessBinding);
    ~TSimPlayback();

    /// The next recorded packet: a start payload and the continuations after it. A recording without a
    /// start payload gives an empty packet that still takes the time of one.
    TSimPacket Next(double packetRate);

private:
    /// The next payload of the file; at its end the file starts again (wrapped is then set). False when
    /// nothing more can be read.
    bool NextPayload(TBytes& payload, bool& wrapped);

    std::unique_ptr<TRecordReader> fReader;
    std::unique_ptr<TSimDriverFrames> fFrames;
    std::deque<TBytes> fQueue;
    std::optional<TBytes> fStart;  ///< the start payload of the next packet, already read
};

}  // namespace qv::sim
