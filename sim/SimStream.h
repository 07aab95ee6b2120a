// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The sensor's data stream: start payloads in the header layout of each protocol generation,
/// continuation payloads of at most 64 bytes, and the packet schedule (pictures in adjust mode,
/// point packets in main mode, full frames and error packets on demand).

#include "sim/SimFirmware.h"
#include "sim/SimScene.h"
#include "sim/SimWire.h"

#include <cstdint>
#include <vector>

namespace qv::sim {

/// Values of one packet header, independent of the layout that carries them.
struct TSimHeader {
    uint8_t Id = 2;
    uint16_t DeclaredTotal = 0;  ///< start payload plus extra data (low 16 bits)
    uint16_t StartX = 0, StartY = 0;
    uint16_t BitmapX = 0, BitmapY = 0;
    uint16_t Width = 0, Height = 0;
    uint8_t RowBin = 1;
    uint8_t ImageFound = 0;
    uint16_t AverageBlack = 0;
    float X = 0, Y = 0;
    uint16_t ShutterWidth = 0;
    uint16_t PacketIndex = 0;
    uint32_t Timer = 0;
    uint16_t ShockValue = 0;
    uint32_t ShockPhase = 0;     ///< the shock's phase when PiezoState is 4, else the temperature in tenths (signed)
    uint32_t ShockPreSum = 0;
    uint16_t AxisX = 2048, AxisY = 2048, AxisZ = 2048;
    uint32_t AccValue = 0;
    uint16_t AnalogGain = 0;
    uint8_t PiezoState = 0;
    uint8_t Vref = 0;
};

/// Payload limits of the sensor's USB endpoint.
inline constexpr size_t kMaxPayload = 64;
inline constexpr uint8_t kFullFrameContinuationMark = 0x01;
inline constexpr int kFullFrameWidth = 480;
inline constexpr int kFullFrameHeight = 472;

/// Length of the start payload of a protocol major.
size_t StartPayloadLength(uint16_t protocolMajor);

/// The start payload of a header in the layout of a protocol major. Majors the host has no layout for
/// use the layout of the nearest older generation.
TBytes EncodeStartPayload(uint16_t protocolMajor, const TSimHeader& header);
/// The same into p, whose buffer is reused.
void EncodeStartPayload(uint16_t protocolMajor, const TSimHeader& header, TBytes& p);

/// Splits extra data into continuation payloads: index byte 1..255 and up to 63 bytes, or for a full
/// frame the mark 0x01, a 16-bit index from 1 and up to 61 bytes.
std::vector<TBytes> Continuations(const TBytes& extra, bool fullFrame);
/// The same, written over payloads from index `from` on (their buffers are reused) and cut to the last.
void Continuations(const TBytes& extra, bool fullFrame, std::vector<TBytes>& payloads, size_t from);

/// One packet as the sensor sends it: the start payload and its continuations, in order.
struct TSimPacket {
    uint8_t Id = 0;
    std::vector<TBytes> Payloads;
    double Duration = 0;  ///< seconds of sensor time the packet takes at the configured rate
};

/// Produces the packets of one sensor from its firmware state and scene.
/// Thread contract: thread-bound: used by one thread at a time, with its firmware.
class TSimStreamGenerator {
public:
    TSimStreamGenerator(TSimFirmware& firmware, TSimScene& scene);

    /// The next packet (or packets: an error packet follows its data packet) and the scene advanced
    /// by its duration. Call only while the firmware streams.
    std::vector<TSimPacket> Next();
    /// The same into packets, whose payload buffers are reused: a picture is a hundred payloads, and
    /// allocating them afresh each time cost as much as rendering it.
    void Next(std::vector<TSimPacket>& packets);

    /// The next picture is a full frame.
    void RequestFullFrame() { fFullFrameRequested = true; }
    /// An error or interrupt packet (0x80..0x83) goes out after the next packet.
    void RequestErrorPacket(uint8_t id) { fErrorRequested = id; }

    /// Packets per second the firmware is set to.
    double PacketRate() const;
    uint32_t PicturesSent() const { return fPictures; }

    /// The window the sensor reads for a picture of this size around (x0, y0).
    static void Window(int x0, int y0, int width, int heightRows, int& startX, int& startY);

private:
    void PointPacket(TSimPacket& packet);
    void PicturePacket(bool fullFrame, TSimPacket& packet);
    void ErrorPacket(uint8_t id, TSimPacket& packet);
    TSimHeader CommonHeader(uint8_t id);

    TSimFirmware& fFirmware;
    TSimScene& fScene;
    double fTime = 0;  ///< sensor time, seconds
    uint32_t fPackets = 0;
    uint32_t fPictures = 0;
    uint8_t fNextErrorId = 0x80;
    bool fFullFrameRequested = false;
    uint8_t fErrorRequested = 0;
    TBytes fExtra;  ///< the picture being sent, kept for the next
};

}  // namespace qv::sim
