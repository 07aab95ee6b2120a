// SPDX-License-Identifier: Apache-2.0
#include "sim/SimStream.h"

#include <algorithm>
#include <cmath>

namespace qv::sim {

namespace {

/// The header generations of the stream protocol.
enum class TLayout { V1, V2, V10, V11, V18 };

// Any major outside 1..17, including 0, takes the V18 layout.
TLayout LayoutOf(uint16_t major) {
    if (major == 1) return TLayout::V1;
    if (major >= 2 && major <= 9) return TLayout::V2;
    if (major == 10) return TLayout::V10;
    if (major >= 11 && major <= 17) return TLayout::V11;
    return TLayout::V18;
}

// Saturates at 255 for layouts that store the value in one byte, so a width of 300 is stored as
// 255.
uint8_t Byte(unsigned v) { return static_cast<uint8_t>(std::min(v, 255u)); }

constexpr size_t kErrorPacketLength = 18;
constexpr double kPicturePeriodFactor = 4;    ///< a picture takes the time of four point packets
constexpr double kFullFrameDuration = 0.25;  ///< seconds
// A one-byte index leaves 63 data bytes per payload. The full-frame mark plus a 16-bit index
// leaves 61.
constexpr size_t kContinuationData = kMaxPayload - 1;
constexpr size_t kFullFrameContinuationData = kMaxPayload - 3;

}  // namespace

size_t StartPayloadLength(uint16_t protocolMajor) {
    switch (LayoutOf(protocolMajor)) {
        case TLayout::V1: return 50;
        case TLayout::V2: return 49;
        case TLayout::V10: return 54;
        case TLayout::V11: return 54;
        case TLayout::V18: return 55;
    }
    // Reached only for a value outside the enum; it matches the V18 length.
    return 55;
}

TBytes EncodeStartPayload(uint16_t protocolMajor, const TSimHeader& h) {
    TBytes p;
    EncodeStartPayload(protocolMajor, h, p);
    return p;
}

// The payload is zero-filled to the layout's length first, so bytes no case writes (V1's 36..39)
// stay zero, and p keeps its capacity. Bytes 0..7 are shared by all layouts. After that, V1 keeps
// 16-bit bitmap, width and gain fields but has no height, AccValue or ShockPreSum, and writes
// ShockPhase as 16 bits. Later layouts narrow the bitmap and width fields to saturated bytes. V2
// puts ShockPhase before ShockValue, and from V11 on, height, row bin and ImageFound move to bytes
// 11..13.
void EncodeStartPayload(uint16_t protocolMajor, const TSimHeader& h, TBytes& p) {
    const TLayout layout = LayoutOf(protocolMajor);
    p.assign(StartPayloadLength(protocolMajor), 0);
    p[0] = 0x00;
    p[1] = h.Id;
    PutU16(p, 2, h.DeclaredTotal);
    PutU16(p, 4, h.StartX);
    PutU16(p, 6, h.StartY);
    switch (layout) {
        case TLayout::V1:
            PutU16(p, 8, h.BitmapX);
            PutU16(p, 10, h.BitmapY);
            PutU16(p, 12, h.Width);
            PutU16(p, 14, h.AverageBlack);
            PutF32(p, 16, h.X);
            PutF32(p, 20, h.Y);
            PutU16(p, 24, h.ShutterWidth);
            PutU16(p, 26, h.PacketIndex);
            PutU32(p, 28, h.Timer);
            PutU16(p, 32, h.ShockValue);
            PutU16(p, 34, static_cast<uint16_t>(h.ShockPhase));
            PutU16(p, 40, h.AxisX);
            PutU16(p, 42, h.AxisY);
            PutU16(p, 44, h.AxisZ);
            PutU16(p, 46, h.AnalogGain);
            p[48] = h.ImageFound;
            p[49] = h.RowBin;
            break;
        case TLayout::V2:
            p[8] = Byte(h.BitmapX);
            p[9] = Byte(h.BitmapY);
            p[10] = Byte(h.Width);
            p[11] = h.RowBin;
            PutU16(p, 12, h.AverageBlack);
            PutF32(p, 14, h.X);
            PutF32(p, 18, h.Y);
            PutU16(p, 22, h.ShutterWidth);
            PutU16(p, 24, h.PacketIndex);
            PutU32(p, 26, h.Timer);
            PutU32(p, 30, h.ShockPhase);
            PutU16(p, 34, h.ShockValue);
            PutU16(p, 36, h.AxisX);
            PutU16(p, 38, h.AxisY);
            PutU16(p, 40, h.AxisZ);
            PutU32(p, 42, h.AccValue);
            PutU16(p, 46, h.AnalogGain);
            p[48] = h.ImageFound;
            break;
        case TLayout::V10:
            p[8] = Byte(h.BitmapX);
            p[9] = Byte(h.BitmapY);
            p[10] = Byte(h.Width);
            p[11] = h.RowBin;
            PutU16(p, 12, h.AverageBlack);
            PutF32(p, 14, h.X);
            PutF32(p, 18, h.Y);
            PutU16(p, 22, h.ShutterWidth);
            PutU16(p, 24, h.PacketIndex);
            PutU32(p, 26, h.Timer);
            PutU16(p, 30, h.ShockValue);
            PutU32(p, 32, h.ShockPhase);
            PutU32(p, 36, h.ShockPreSum);
            PutU16(p, 40, h.AxisX);
            PutU16(p, 42, h.AxisY);
            PutU16(p, 44, h.AxisZ);
            PutU32(p, 46, h.AccValue);
            PutU16(p, 50, h.AnalogGain);
            p[52] = h.ImageFound;
            p[53] = h.PiezoState;
            break;
        case TLayout::V11:
        case TLayout::V18:
            p[8] = Byte(h.BitmapX);
            p[9] = Byte(h.BitmapY);
            p[10] = Byte(h.Width);
            p[11] = Byte(h.Height);
            p[12] = h.RowBin;
            p[13] = h.ImageFound;
            PutU16(p, 14, h.AverageBlack);
            PutF32(p, 16, h.X);
            PutF32(p, 20, h.Y);
            PutU16(p, 24, h.ShutterWidth);
            PutU16(p, 26, h.PacketIndex);
            PutU32(p, 28, h.Timer);
            PutU16(p, 32, h.ShockValue);
            PutU32(p, 34, h.ShockPhase);
            PutU32(p, 38, h.ShockPreSum);
            PutU16(p, 42, h.AxisX);
            PutU16(p, 44, h.AxisY);
            PutU16(p, 46, h.AxisZ);
            PutU32(p, 48, h.AccValue);
            p[52] = Byte(h.AnalogGain);
            p[53] = h.PiezoState;
            // Only V18 carries the Vref byte, which is why its start payload is one byte longer
            // than V11's.
            if (layout == TLayout::V18) p[54] = h.Vref;
            break;
    }
}

std::vector<TBytes> Continuations(const TBytes& extra, bool fullFrame) {
    std::vector<TBytes> payloads;
    Continuations(extra, fullFrame, payloads, 0);
    return payloads;
}

// count is the ceiling of size over chunk. 4800 plain bytes make 77 payloads, the last holding 12.
// A full frame of 226560 bytes makes 3715 payloads, the last holding 6. The resize to from + count
// drops old payloads past the last, and with empty extra the vector is cut to from. clear()
// empties each reused buffer but keeps its capacity.
void Continuations(const TBytes& extra, bool fullFrame, std::vector<TBytes>& payloads, size_t from) {
    const size_t chunk = fullFrame ? kFullFrameContinuationData : kContinuationData;
    const size_t count = (extra.size() + chunk - 1) / chunk;
    payloads.resize(from + count);
    uint32_t index = 1;
    for (size_t at = 0; at < extra.size(); at += chunk, ++index) {
        const size_t n = std::min(chunk, extra.size() - at);
        TBytes& p = payloads[from + index - 1];
        p.clear();
        if (fullFrame) {
            p.push_back(kFullFrameContinuationMark);
            // Full-frame indices start at 1 and take 16 bits, so 3715 payloads fit.
            AppendU16(p, static_cast<uint16_t>(index));
        } else {
            p.push_back(static_cast<uint8_t>(index));  // a sensor window is never large enough to wrap
        }
        p.insert(p.end(), extra.begin() + static_cast<std::ptrdiff_t>(at),
                 extra.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
}

TSimStreamGenerator::TSimStreamGenerator(TSimFirmware& firmware, TSimScene& scene)
    : fFirmware(firmware), fScene(scene) {}

// Firmware 29 and later report Fps directly. Older firmware derives the rate from TimerValue: 999
// gives 1000 packets per second, and 0 gives 1e6 with no division by zero.
double TSimStreamGenerator::PacketRate() const {
    const TSimSettings& s = fFirmware.Settings();
    if (fFirmware.Config().FirmwareVersion >= 29) return s.Fps;
    return 1000000.0 / (static_cast<double>(s.TimerValue) + 1.0);
}

// Centres the window on (x0, y0) and clamps it onto the chip, so x0 10 with width 40 starts at 0.
// A window wider than the chip clamps to 0 because the upper bound is floored at 0.
void TSimStreamGenerator::Window(int x0, int y0, int width, int heightRows, int& startX, int& startY) {
    startX = std::clamp(x0 - width / 2, 0, std::max(0, TSimScene::kChipWidth - width));
    startY = std::clamp(y0 - heightRows / 2, 0, std::max(0, TSimScene::kChipHeight - heightRows));
}

std::vector<TSimPacket> TSimStreamGenerator::Next() {
    std::vector<TSimPacket> packets;
    Next(packets);
    return packets;
}

// Slot 0 holds the data packet and slot 1 the optional error packet.
void TSimStreamGenerator::Next(std::vector<TSimPacket>& packets) {
    // At most two packets; the vector keeps both, with their payload buffers, from call to call.
    packets.resize(2);
    const TSimSettings& s = fFirmware.Settings();
    if (s.Mode == 2) {
        PointPacket(packets[0]);
    } else {
        const uint32_t every = fFirmware.Config().FullFrameEvery;
        // The full-frame test counts the picture about to be made, so with every set to 10 the
        // 10th and 20th pictures are full frames. A full-frame request made in mode 2 is not
        // cleared, so it waits for picture mode.
        const bool full = fFullFrameRequested || (every != 0 && (fPictures + 1) % every == 0);
        fFullFrameRequested = false;
        PicturePacket(full, packets[0]);
    }
    ++fPackets;
    const uint32_t errorsEvery = fFirmware.Config().ErrorPacketEvery;
    // A requested error id wins and leaves the rotation alone. Scheduled errors cycle 0x80, 0x81,
    // 0x82, 0x83, then back to 0x80. fPackets counts data packets only, so with 50 an error
    // follows the 50th, 100th and so on.
    if (fErrorRequested != 0) {
        ErrorPacket(fErrorRequested, packets[1]);
        fErrorRequested = 0;
    } else if (errorsEvery != 0 && fPackets % errorsEvery == 0) {
        ErrorPacket(fNextErrorId, packets[1]);
        fNextErrorId = fNextErrorId == 0x83 ? 0x80 : static_cast<uint8_t>(fNextErrorId + 1);
    } else {
        packets.resize(1);
    }
}

// Fills the fields shared by point and picture packets, drawing the next firmware packet index and
// the scene's shot. Timer is sensor time in rounded milliseconds, so 2.5 s gives 2500; callers
// advance fTime only afterwards, so Timer marks the packet's start.
TSimHeader TSimStreamGenerator::CommonHeader(uint8_t id) {
    const TSimSettings& s = fFirmware.Settings();
    const uint16_t major = fFirmware.ProtocolMajor();
    const TLayout layout = LayoutOf(major);
    TSimHeader h;
    h.Id = id;
    h.ShutterWidth = s.ShutterWidth;
    h.AnalogGain = s.AnalogGain;
    h.Vref = s.MT9VrefADC;
    h.PacketIndex = fFirmware.NextPacketIndex();
    h.Timer = static_cast<uint32_t>(std::llround(fTime * 1000.0));
    h.AverageBlack = fScene.AverageBlack();
    h.X = static_cast<float>(fScene.AimX());
    h.Y = static_cast<float>(fScene.AimY());
    fScene.Accelerometer(h.AxisX, h.AxisY, h.AxisZ);
    h.AccValue = static_cast<uint32_t>(TSimScene::kAccOneG);
    const TSimShot shot = fScene.TakeShot();
    // V1 reports a fired shot's value but no piezo state or phase. Without a shot, ShockValue is
    // 20. The temperature in tenths is cast to 32 bits, so a negative value wraps.
    const bool piezo = shot.Fired && layout != TLayout::V1;
    h.ShockValue = shot.Fired ? shot.Value : static_cast<uint16_t>(20);
    h.PiezoState = piezo ? 4 : 0;
    if (piezo) h.ShockPhase = shot.Phase;
    else if (layout == TLayout::V2) h.ShockPhase = 0;  // this generation has no room for the temperature
    else h.ShockPhase = static_cast<uint32_t>(fScene.TemperatureTenths());
    h.ShockPreSum = 4096;
    return h;
}

// The scene advances one period before the header is taken.
void TSimStreamGenerator::PointPacket(TSimPacket& packet) {
    const TSimSettings& s = fFirmware.Settings();
    const double period = 1.0 / PacketRate();
    fScene.Advance(period);
    TSimHeader h = CommonHeader(2);
    const uint16_t major = fFirmware.ProtocolMajor();
    const int width = s.FrameWidth;
    // Majors below 11 carry no height, so the window is square.
    const int height = major < 11 ? width : s.FrameHeight;
    int sx = 0, sy = 0;
    // The window spans height times RowBin chip rows, and BitmapY is divided by RowBin to count
    // binned rows.
    Window(s.X0, s.Y0, width, height * s.RowBin, sx, sy);
    h.StartX = static_cast<uint16_t>(sx);
    h.StartY = static_cast<uint16_t>(sy);
    h.Width = static_cast<uint16_t>(width);
    h.Height = static_cast<uint16_t>(height);
    h.RowBin = s.RowBin;
    // Unlike pictures, a point packet reports ImageFound when the aim lies anywhere on the chip,
    // not just within the window.
    const bool onChip = h.X >= 0 && h.X < TSimScene::kChipWidth && h.Y >= 0 && h.Y < TSimScene::kChipHeight;
    h.ImageFound = onChip ? 1 : 0;
    h.BitmapX = static_cast<uint16_t>(std::clamp(std::lround(h.X - sx), 0L, 255L));
    h.BitmapY = static_cast<uint16_t>(std::clamp(std::lround((h.Y - sy) / s.RowBin), 0L, 255L));
    h.DeclaredTotal = static_cast<uint16_t>(StartPayloadLength(major));
    fTime += period;
    packet.Id = 2;
    packet.Duration = period;
    packet.Payloads.resize(1);
    EncodeStartPayload(major, h, packet.Payloads[0]);
}

// A picture takes four point periods, or a fixed 0.25 s for a full frame. A full frame is 480×472
// at the chip centre, unbinned, with id 6.
void TSimStreamGenerator::PicturePacket(bool fullFrame, TSimPacket& packet) {
    const TSimSettings& s = fFirmware.Settings();
    const uint16_t major = fFirmware.ProtocolMajor();
    const double period = fullFrame ? kFullFrameDuration : kPicturePeriodFactor / PacketRate();
    fScene.Advance(period);
    const uint8_t id = fullFrame ? 6 : fFirmware.Config().PictureId;
    TSimHeader h = CommonHeader(id);
    int width = s.FrameWidth, height = major < 11 ? s.FrameWidth : s.FrameHeight, rowBin = s.RowBin;
    int sx = 0, sy = 0;
    if (fullFrame) {
        width = kFullFrameWidth;
        height = kFullFrameHeight;
        rowBin = 1;
        sx = (TSimScene::kChipWidth - width) / 2;
        sy = (TSimScene::kChipHeight - height) / 2;
    } else {
        Window(s.X0, s.Y0, width, height * rowBin, sx, sy);
    }
    TBytes& extra = fExtra;
    // fExtra is reused, holding one byte per pixel of the binned window.
    extra.resize(static_cast<size_t>(width) * height);
    fScene.Render(extra.data(), sx, sy, width, height, rowBin, s.ShutterWidth, s.AnalogGain);
    h.StartX = static_cast<uint16_t>(sx);
    h.StartY = static_cast<uint16_t>(sy);
    h.Width = static_cast<uint16_t>(width);
    h.Height = static_cast<uint16_t>(height);
    h.RowBin = static_cast<uint8_t>(rowBin);
    const double bx = h.X - sx, by = (h.Y - sy) / rowBin;
    h.ImageFound = (bx >= 0 && bx < width && by >= 0 && by < height) ? 1 : 0;
    h.BitmapX = static_cast<uint16_t>(std::clamp(std::lround(bx), 0L, 255L));
    h.BitmapY = static_cast<uint16_t>(std::clamp(std::lround(by), 0L, 255L));
    const size_t start = StartPayloadLength(major);
    // Only the low 16 bits are kept. A V18 full frame gives 55 + 226560 = 226615, declared as
    // 30007.
    h.DeclaredTotal = static_cast<uint16_t>((start + extra.size()) & 0xFFFF);
    fTime += period;
    ++fPictures;
    packet.Id = id;
    packet.Duration = period;
    // Payloads[0] is kept, and Continuations then sizes the vector to 1 + count.
    if (packet.Payloads.empty()) packet.Payloads.resize(1);  // not cut: the continuations reuse the rest
    EncodeStartPayload(major, h, packet.Payloads[0]);
    Continuations(extra, fullFrame, packet.Payloads, 1);
}

// The declared total equals the payload's 18 bytes. Byte 11 is the low byte of the data-packet
// count. For 0x82 and 0x83 the firmware gets a sys-info record with the same index and, low byte
// first, the values of bytes 12..17 (0x83 stops after two of them). A Duration of 0 adds nothing
// to a chunk's time.
void TSimStreamGenerator::ErrorPacket(uint8_t id, TSimPacket& packet) {
    packet.Payloads.resize(1);
    TBytes& p = packet.Payloads[0];
    p.assign(kErrorPacketLength, 0);
    p[1] = id;
    PutU16(p, 2, static_cast<uint16_t>(kErrorPacketLength));
    const auto index = static_cast<uint8_t>(fPackets);
    p[10] = 1;  // a non-maskable interrupt happened
    p[11] = index;
    PutU16(p, 12, 0xF8A0);
    PutU16(p, 14, 0x0004);
    PutU16(p, 16, 0x0002);
    if (id == 0x82) fFirmware.AddSysInfoRecord({0x82, index, 0xA0, 0xF8, 0x04, 0x00, 0x02, 0x00});
    if (id == 0x83) fFirmware.AddSysInfoRecord({0x83, index, 0xA0, 0xF8, 0x04, 0x00});
    packet.Id = id;
    packet.Duration = 0;
}

}  // namespace qv::sim
