// SPDX-License-Identifier: Apache-2.0
#include "sim/SimFirmware.h"

#include <algorithm>
#include <cmath>

namespace qv::sim {

namespace {

// Firmware version 0xFFFF drops the dedicated word and byte setting requests: Understands refuses
// them, and GetParameter and SetParameter reach those settings as working parameters 27 to 33.
// Being the largest value, it also passes every minimum-version check.
constexpr uint16_t kFirmwareWorkingParametersOnly = 0xFFFF;
// The wValue of request 0x81 that resets the settings instead of stopping, on firmware 31 and
// later.
constexpr uint16_t kResetToFactoryValue = 0xFFFF;
constexpr uint16_t kBottomOfStack = 0x2400;
// Limits both the stored diagnostic records and the wLength a 0xC2 read may ask for.
constexpr size_t kSysInfoAnswerMax = 128;

/// An answer of its natural length, cut to what the host asked for (USB truncates the data stage).
TSimReply Answer(const TSimControlRequest& r, TBytes natural) {
    TSimReply reply;
    // An OUT request sent to a read-only request gets the default Refused reply.
    if (!r.IsIn()) return reply;
    if (natural.size() > r.Length) natural.resize(r.Length);
    // Example: a 4-byte answer for wLength 2 is cut to 2 bytes and is Answered. For wLength 8 it
    // stays at 4 bytes and is Short, with Transferred 4.
    reply.Outcome = natural.size() < r.Length ? TSimOutcome::Short : TSimOutcome::Answered;
    reply.Transferred = static_cast<uint32_t>(natural.size());
    reply.Data = std::move(natural);
    return reply;
}

// Transferred reports how many OUT data bytes were taken; no data is returned.
TSimReply Accepted(uint32_t transferred = 0) {
    TSimReply reply;
    reply.Outcome = TSimOutcome::Answered;
    reply.Transferred = transferred;
    return reply;
}

TSimReply Refused() { return TSimReply{}; }

// Both the declared length and the carried data are checked, so a request whose data stage
// disagrees with wLength is refused.
bool IsNoData(const TSimControlRequest& r) { return !r.IsIn() && r.Length == 0 && r.Data.empty(); }
bool IsOutData(const TSimControlRequest& r, size_t n) {
    return !r.IsIn() && r.Length == n && r.Data.size() == n;
}

TBytes Word(uint16_t v) {
    TBytes b;
    AppendU16(b, v);
    return b;
}

// Example: 100 fps gives 1000000 / 100 - 1 = 9999, which is the TimerValue default in
// TSimSettings.
uint16_t FpsToTimerValue(uint16_t fps) {
    return static_cast<uint16_t>(std::nearbyint(1000000.0 / fps) - 1);
}

}  // namespace

const char* OutcomeName(TSimOutcome outcome) {
    switch (outcome) {
        case TSimOutcome::Answered: return "answered";
        case TSimOutcome::Refused: return "refused";
        case TSimOutcome::Short: return "short";
        case TSimOutcome::Stalled: return "stalled";
    }
    // Reached only by a value outside the enumerators.
    return "refused";
}

void SealAccCalibration(std::array<uint8_t, TSimFirmware::kAccCalibrationSize>& block) {
    uint16_t sum = 0;
    // The sum runs over the first 42 bytes as 21 words and wraps at 16 bits. Its complement is
    // stored low byte first. Example: a sum of 0x1234 stores 0xCB at 42 and 0xED at 43.
    for (size_t at = 0; at < 42; at += 2) sum = static_cast<uint16_t>(sum + GetU16(block.data() + at));
    block[42] = static_cast<uint8_t>(~sum);
    block[43] = static_cast<uint8_t>(static_cast<uint16_t>(~sum) >> 8);
}

TSimFirmware::TSimFirmware(const TSimSensorConfig& config) : fConfig(config) {
    // A default record is built first and then overlaid: the configured flash record from the
    // start, then the configured centre at offsets 4 and 6, and last the model word at 24. So the
    // model always comes from config.Model.
    TBytes flash(kFlashRecordSize);
    PutU32(flash, 0, 10000u << 16);  // calibrated at 10 m
    PutU16(flash, 4, 376);
    PutU16(flash, 6, 240);
    PutF32(flash, 8, 1.0f);
    PutF32(flash, 12, 45.0f);
    for (uint8_t i = 0; i < 8; ++i) flash[16 + i] = static_cast<uint8_t>(40 + i);
    if (config.FlashRecord) std::copy(config.FlashRecord->begin(), config.FlashRecord->end(), flash.begin());
    if (config.Center) {
        PutU16(flash, 4, (*config.Center)[0]);
        PutU16(flash, 6, (*config.Center)[1]);
    }
    PutU16(flash, 24, config.Model);
    std::copy(flash.begin(), flash.end(), fFlash.begin());

    // A configured block is taken as given, with its checksum unchecked. A generated block fills
    // bytes 0 to 35, leaves bytes 36 to 41 zero and is then sealed.
    if (config.AccCalibration) {
        fAccCalibration = *config.AccCalibration;
    } else {
        for (size_t i = 0; i < 36; ++i) fAccCalibration[i] = static_cast<uint8_t>(0x10 + i);
        SealAccCalibration(fAccCalibration);
    }
    // Must come after fFlash is filled, because the factory window centre is read back from it.
    ResetToFactory();
}

void TSimFirmware::ResetToFactory() {
    // Restores the struct defaults, then overrides the ones that depend on the sensor. Flash,
    // calibration, template slots, diagnostic records, the packet counter and stub mode are left
    // as they are.
    fSettings = TSimSettings{};
    fSettings.X0 = CenterX();
    fSettings.Y0 = CenterY();
    fSettings.Fps = fConfig.Fps;
    // TimerValue is derived from the configured frame rate, not from the default Fps of 100.
    fSettings.TimerValue = FpsToTimerValue(fConfig.Fps);
    // Overrides the struct default of true, so firmware below 28 starts with it off.
    fSettings.UseAccCalibration = Fw() >= 28;
    fStreaming = false;
}

uint16_t TSimFirmware::FlashParamsSize() const {
    // Checked from the newest version down. Firmware 15 and up, 0xFFFF included, exposes the whole
    // 26-byte record. Example: firmware 12 gets 24 bytes, and firmware 3 on hardware 1 gets 8.
    if (Fw() >= 15) return 26;
    if (Fw() >= 11) return 24;
    if (Fw() >= 5) return 16;
    return Hw() == 1 ? 8 : 16;
}

void TSimFirmware::AddSysInfoRecord(const TBytes& record) {
    // A record that would take the store past 128 bytes is dropped whole, not cut. A smaller
    // record later may still fit.
    if (fSysInfoFlash.size() + record.size() <= kSysInfoAnswerMax)
        fSysInfoFlash.insert(fSysInfoFlash.end(), record.begin(), record.end());
}

bool TSimFirmware::ValidSlot(uint16_t slot) const {
    // Before firmware 31 only slot 0 exists. From 31 on, only slots 1, 2 and 4 exist, and slot 0
    // is refused.
    if (Fw() < 31) return slot == 0;
    return slot == 1 || slot == 2 || slot == 4;
}

TSimFirmware::THandler TSimFirmware::Handler(uint8_t request) const {
    // Requests that share a handler are told apart again inside it. Each handler's default case
    // stands for one request listed here: 0xA5 in Identity, 0x9C in WordSetting, 0x9F in
    // ByteSetting, 0x85 in Command, 0xC6 in Diagnostics and 0xD4 in Flash. Those defaults must
    // change with this table. A null handler makes Control refuse.
    switch (request) {
        case 0x40: case 0x44: case 0x45: case 0xA5: return &TSimFirmware::Identity;
        case 0xFD: case 0xFE: case 0xFF: return &TSimFirmware::Stub;
        case 0x80: case 0x81: return &TSimFirmware::StartStop;
        case 0x82: case 0x8B: case 0x95: case 0x96: case 0x9B: case 0x9C: return &TSimFirmware::WordSetting;
        case 0x84: case 0x92: case 0x9D: case 0x9E: case 0x9F: return &TSimFirmware::ByteSetting;
        case 0x85: case 0x86: case 0x8C: case 0x8D: case 0xC3: case 0xC5: return &TSimFirmware::Command;
        case 0x87: case 0x8F: return &TSimFirmware::Mic;
        case 0xB5: case 0xBB: return &TSimFirmware::Records;
        case 0xB8: case 0xB9: case 0xBC: return &TSimFirmware::Modes;
        case 0xBA: return &TSimFirmware::WorkingParameter;
        case 0xC1: case 0xC2: case 0xC4: case 0xC6: return &TSimFirmware::Diagnostics;
        case 0xA0: case 0xA1: case 0xA2: case 0xA3: case 0xA4: case 0xD4: return &TSimFirmware::Flash;
        case 0xB1: case 0xB2: case 0xB3: return &TSimFirmware::Templates;
        default: return nullptr;
    }
}

/// The version table of the firmware: which requests a given firmware and hardware know at all.
bool TSimFirmware::Understands(const TSimControlRequest& r) const {
    // True for every firmware except 0xFFFF, which refuses the dedicated setting requests.
    const bool dedicatedForm = Fw() != kFirmwareWorkingParametersOnly;
    switch (r.Request) {
        case 0x45: return Fw() >= 21;
        case 0xA5: return Fw() >= 15 && Fw() <= 20;
        case 0xFD: return Hw() == 5 ? Fw() >= 11 : Fw() >= 10;
        case 0x82: case 0x84: case 0x8B: case 0x92: case 0x9D: case 0x9E: case 0x9F: return dedicatedForm;
        // Request 0x87 is gated by direction: reading the levels needs firmware 4 or later, and
        // writing them needs firmware 10 or earlier, both on hardware 1 only.
        case 0x87: return Hw() == 1 && (r.IsIn() ? Fw() >= 4 : Fw() <= 10);
        case 0x8F: return Hw() == 1 && Fw() < 4;
        case 0x8C: case 0xB8: case 0xB9: return Fw() >= 8;
        case 0xBB: return Hw() == 2 || Fw() >= 11;
        case 0xBC: return Fw() >= 15;
        case 0xD4: return Fw() >= 28;
        case 0xB1: return Fw() != 7;
        // Requests not listed here are known to every version that has a handler for them.
        default: return true;
    }
}

TSimReply TSimFirmware::Control(const TSimControlRequest& request) {
    // Stub mode, entered by 0xFF, lets through only 0x40, 0x44 and 0xFE. Nothing in this class
    // sets fInStub back to false, so the mode lasts for the life of the object.
    if (fInStub && request.Request != 0xFE && request.Request != 0x44 && request.Request != 0x40) return Refused();
    const THandler handler = Handler(request.Request);
    // An unknown request and one the configured version does not know get the same refusal.
    if (!handler || !Understands(request)) return Refused();
    return (this->*handler)(request);
}

TSimReply TSimFirmware::Identity(const TSimControlRequest& r) {
    switch (r.Request) {
        // The serial is answered as its raw bytes with no terminator added, cut to wLength like
        // every answer.
        case 0x40: return Answer(r, TBytes(fConfig.Serial.begin(), fConfig.Serial.end()));
        case 0x44: {
            // Four bytes: the firmware version word, then the hardware version word.
            TBytes b = Word(Fw());
            AppendU16(b, Hw());
            return Answer(r, b);
        }
        case 0x45: {
            TBytes b = Word(ProtocolMajor());
            AppendU16(b, fConfig.ProtocolMinor);
            return Answer(r, b);
        }
        default: return Answer(r, Word(ProtocolMajor()));
    }
}

TSimReply TSimFirmware::Stub(const TSimControlRequest& r) {
    // 0xFE reports the running and the update stub versions and works in stub mode. 0xFD and 0xFF
    // must carry no data.
    if (r.Request == 0xFE) {
        TBytes b = Word(fConfig.ActualStubVersion);
        AppendU16(b, fConfig.UpdateStubVersion);
        return Answer(r, b);
    }
    if (!IsNoData(r)) return Refused();
    if (r.Request == 0xFF) {
        // Entering the stub also stops the stream.
        fInStub = true;
        fStreaming = false;
    }
    return Accepted();
}

TSimReply TSimFirmware::StartStop(const TSimControlRequest& r) {
    // Both requests need wIndex 0 and no data stage. 0x80 starts only with wValue 0, and 0x81
    // stops with wValue 0.
    if (!IsNoData(r) || r.Index != 0) return Refused();
    if (r.Request == 0x80) {
        if (r.Value != 0) return Refused();
        fStreaming = true;
        return Accepted();
    }
    if (r.Value == 0) {
        fStreaming = false;
        return Accepted();
    }
    if (r.Value == kResetToFactoryValue && Fw() >= 31) {
        // ResetToFactory also clears fStreaming.
        ResetToFactory();
        return Accepted();
    }
    return Refused();
}

TSimReply TSimFirmware::WordSetting(const TSimControlRequest& r) {
    uint16_t* setting = nullptr;
    bool readable = true;
    bool writable = true;
    // 0x95 writes and 0x96 reads TimerValue. 0x9B writes and 0x9C reads FollowZoneRadius. 0x82 and
    // 0x8B work both ways.
    switch (r.Request) {
        case 0x82: setting = &fSettings.ShutterWidth; break;
        case 0x8B: setting = &fSettings.AnalogGain; break;
        case 0x95: setting = &fSettings.TimerValue; readable = false; break;
        case 0x96: setting = &fSettings.TimerValue; writable = false; break;
        case 0x9B: setting = &fSettings.FollowZoneRadius; readable = false; break;
        default: setting = &fSettings.FollowZoneRadius; writable = false; break;
    }
    if (r.IsIn()) return readable ? Answer(r, Word(*setting)) : Refused();
    // A write takes the new value from wValue with no data stage. Changing TimerValue here leaves
    // Fps untouched.
    if (!writable || !IsNoData(r)) return Refused();
    *setting = r.Value;
    return Accepted();
}

TSimReply TSimFirmware::ByteSetting(const TSimControlRequest& r) {
    uint8_t value = 0;
    switch (r.Request) {
        case 0x84: value = fSettings.DataMode; break;
        case 0x92: value = fSettings.AutoAdjustShutter; break;
        case 0x9D: value = fSettings.MT9VrefADC; break;
        case 0x9E: value = fSettings.AdjustShutterIfTargetLost; break;
        default: value = fSettings.AdjustShutter; break;
    }
    // Read back as a single byte, so the boolean settings read as 0 or 1.
    if (r.IsIn()) return Answer(r, TBytes{value});
    // A wValue above 0xFF is refused rather than cut. For the two boolean settings any nonzero
    // value is stored as true, so writing 5 reads back as 1.
    if (!IsNoData(r) || r.Value > 0xFF) return Refused();
    const auto v = static_cast<uint8_t>(r.Value);
    switch (r.Request) {
        case 0x84: fSettings.DataMode = v; break;
        case 0x92: fSettings.AutoAdjustShutter = v; break;
        case 0x9D: fSettings.MT9VrefADC = v; break;
        case 0x9E: fSettings.AdjustShutterIfTargetLost = v != 0; break;
        default: fSettings.AdjustShutter = v != 0; break;
    }
    return Accepted();
}

TSimReply TSimFirmware::Command(const TSimControlRequest& r) {
    if (!IsNoData(r)) return Refused();
    switch (r.Request) {
        case 0x86:
            // For 0x86, wIndex selects the setting: 1 is StartX, 2 is StartY and 11 is
            // ShutterWidth. Any other index is accepted and changes nothing.
            if (r.Index == 1) fSettings.StartX = r.Value;
            if (r.Index == 2) fSettings.StartY = r.Value;
            if (r.Index == 11) fSettings.ShutterWidth = r.Value;
            break;
        case 0x8C:
            fSettings.X0 = r.Value;
            fSettings.Y0 = r.Index;
            break;
        case 0x8D: fPacketIndex = 0; break;
        case 0xC3: fSysInfoFlash.clear(); break;
        // Only the low byte of wValue is kept.
        case 0xC5: fSettings.Debug = static_cast<uint8_t>(r.Value); break;
        default: break;  // 0x85: the sensor looks for its target afresh
    }
    return Accepted();
}

TSimReply TSimFirmware::Mic(const TSimControlRequest& r) {
    // Both 0x87 and 0x8F read the two levels as 4 bytes. Only 0x87 can write them, with the level
    // in wValue and the edge level in wIndex.
    if (r.IsIn()) {
        TBytes b = Word(fSettings.MicLevel);
        AppendU16(b, fSettings.MicEdgeLevel);
        return Answer(r, b);
    }
    if (r.Request != 0x87 || !IsNoData(r)) return Refused();
    fSettings.MicLevel = r.Value;
    fSettings.MicEdgeLevel = r.Index;
    return Accepted();
}

TSimReply TSimFirmware::Records(const TSimControlRequest& r) {
    // 0xB5 addresses CLKParameters and 0xBB addresses PiesoParameters, three words each.
    std::array<uint16_t, 3>& record = r.Request == 0xB5 ? fSettings.CLKParameters : fSettings.PiesoParameters;
    if (r.IsIn()) {
        TBytes b;
        for (uint16_t v : record) AppendU16(b, v);
        return Answer(r, b);
    }
    // A write must carry exactly 6 bytes, laid out in the same order as they are read back.
    if (!IsOutData(r, 6)) return Refused();
    for (size_t i = 0; i < 3; ++i) record[i] = GetU16(r.Data.data() + 2 * i);
    return Accepted(6);
}

TSimReply TSimFirmware::Modes(const TSimControlRequest& r) {
    if (r.Request == 0xBC) {
        // The 8-byte block holds the mode (1 to 3) in byte 0, the row bin in byte 1, X0 and Y0 as
        // words at 2 and 4, and one frame size for both width and height at 6. wValue carries the
        // alternate row bin. Every check runs before any setting changes, so a refused block
        // leaves the settings as they were.
        if (!IsOutData(r, 8)) return Refused();
        const uint8_t mode = r.Data[0];
        const uint8_t rowBin = r.Data[1];
        const uint16_t frame = GetU16(r.Data.data() + 6);
        if (mode < 1 || mode > 3 || !ValidRowBin(rowBin) || !ValidFrameSize(frame) || !ValidRowBin(r.Value))
            return Refused();
        fSettings.Mode = mode;
        fSettings.RowBin = rowBin;
        fSettings.AltRowBin = static_cast<uint8_t>(r.Value);
        fSettings.X0 = GetU16(r.Data.data() + 2);
        fSettings.Y0 = GetU16(r.Data.data() + 4);
        fSettings.FrameWidth = fSettings.FrameHeight = frame;
        return Accepted(8);
    }
    if (!IsNoData(r)) return Refused();
    // 0xB8 selects mode 2 and 0xB9 selects mode 1, with the window centre in wValue and wIndex.
    fSettings.Mode = r.Request == 0xB8 ? 2 : 1;
    fSettings.X0 = r.Value;
    fSettings.Y0 = r.Index;
    return Accepted();
}

TSimReply TSimFirmware::WorkingParameter(const TSimControlRequest& r) {
    if (r.IsIn()) {
        uint16_t value = 0;
        // A read names the parameter in wIndex and needs wValue 0. A write names it in wIndex and
        // carries the value in wValue.
        if (r.Value != 0 || !GetParameter(r.Index, value)) return Refused();
        return Answer(r, Word(value));
    }
    if (!IsNoData(r) || !SetParameter(r.Index, r.Value)) return Refused();
    return Accepted();
}

bool TSimFirmware::GetParameter(uint16_t index, uint16_t& v) const {
    const TSimSettings& s = fSettings;
    const bool ffff = Fw() == kFirmwareWorkingParametersOnly;
    // Returns false for an unknown index or one the configured firmware lacks, and the caller then
    // refuses.
    switch (index) {
        case 1: v = s.BlackLevel; return true;
        case 2: v = s.WhiteLevel; return true;
        case 3: v = s.RowBin; return true;
        case 4: v = s.UseRowMasks; return true;
        case 5: v = s.AutoAdjustAnalogGain; return true;
        case 8: v = s.PrintTemplate; return true;
        case 9: v = s.MinShutterToGain; return true;
        case 10: v = s.MaxShutterToGain; return true;
        // Indexes 12 and 13 both read the frame width.
        case 12: case 13: v = s.FrameWidth; return Fw() >= 11;
        case 14: v = s.FrameHeight; return Fw() >= 11;
        case 15: v = s.ShockDetectionMode; return Fw() >= 15;
        case 16: v = s.AccShockEdgeLevel; return Fw() >= 15;
        case 17: v = s.FollowInAdjust; return Fw() >= 16;
        case 18: v = s.BiathlonTargetsDistancePix; return Fw() >= 22;
        case 19: v = s.UseAccCalibration; return Fw() >= 28;
        case 20: v = s.TimerADivider; return Fw() >= 30;
        case 21: v = s.Fps; return Fw() >= 29;
        case 22: v = s.RowBinSwitchingInMainMode; return true;
        case 23: v = s.RowBinSwitchingInAdjustMode; return true;
        // Parameters 27 to 33 mirror the dedicated setting requests and exist only on firmware
        // 0xFFFF.
        case 27: v = s.AnalogGain; return ffff;
        case 28: v = s.DataMode; return ffff;
        case 29: v = s.AutoAdjustShutter; return ffff;
        case 30: v = s.MT9VrefADC; return ffff;
        case 31: v = s.AdjustShutterIfTargetLost; return ffff;
        case 32: v = s.AdjustShutter; return ffff;
        case 33: v = s.ShutterWidth; return ffff;
        default: return false;
    }
}

bool TSimFirmware::SetParameter(uint16_t index, uint16_t v) {
    TSimSettings& s = fSettings;
    const bool ffff = Fw() == kFirmwareWorkingParametersOnly;
    const auto byte = static_cast<uint8_t>(v);
    const bool fitsByte = v <= 0xFF;
    // Byte-sized parameters refuse values above 0xFF.
    switch (index) {
        case 1: s.BlackLevel = byte; return fitsByte;
        case 2: s.WhiteLevel = byte; return fitsByte;
        case 3:
            if (Fw() < 8 || !ValidRowBin(v)) return false;
            s.RowBin = byte;
            return true;
        case 4: s.UseRowMasks = byte; return fitsByte;
        case 5: s.AutoAdjustAnalogGain = byte; return fitsByte;
        case 8: s.PrintTemplate = v != 0; return true;
        case 9: s.MinShutterToGain = v; return true;
        case 10: s.MaxShutterToGain = v; return true;
        // Index 12 sets width and height together, 13 sets only the width and 14 only the height.
        // This case needs firmware 11 or later, so the allowed size is 40 to 80.
        case 12: case 13: case 14:
            if (Fw() < 11 || !ValidFrameSize(v)) return false;
            if (index != 14) s.FrameWidth = v;
            if (index != 13) s.FrameHeight = v;
            return true;
        case 15:
            if (Fw() < 15 || v < 1 || v > 2) return false;
            s.ShockDetectionMode = byte;
            return true;
        case 16: s.AccShockEdgeLevel = v; return Fw() >= 15;
        case 17:
            if (Fw() < 16) return false;
            s.FollowInAdjust = byte;
            return fitsByte;
        case 18:
            if (Fw() < 22) return false;
            s.BiathlonTargetsDistancePix = v;
            return true;
        case 19:
            if (Fw() < 28) return false;
            s.UseAccCalibration = v != 0;
            return true;
        case 20:
            if (Fw() < 29) return false;
            s.TimerADivider = v;
            return true;
        case 21:
            // The frame rate is limited to 1 to 1000 and stored on its own; TimerValue is not
            // recomputed.
            if (Fw() < 29 || v < 1 || v > 1000) return false;
            s.Fps = v;
            return true;
        case 22: s.RowBinSwitchingInMainMode = v != 0; return true;
        case 23: s.RowBinSwitchingInAdjustMode = v != 0; return true;
        default: break;
    }
    // Indexes the first switch does not handle fall through to the working-parameters-only set,
    // which exists only on firmware 0xFFFF.
    if (!ffff) return false;
    switch (index) {
        case 27: s.AnalogGain = v; return true;
        case 28: s.DataMode = byte; return fitsByte;
        case 29: s.AutoAdjustShutter = byte; return fitsByte;
        case 30: s.MT9VrefADC = byte; return fitsByte;
        case 31: s.AdjustShutterIfTargetLost = v != 0; return true;
        case 32: s.AdjustShutter = v != 0; return true;
        case 33: s.ShutterWidth = v; return true;
        default: return false;
    }
}

TSimReply TSimFirmware::Diagnostics(const TSimControlRequest& r) {
    switch (r.Request) {
        case 0xC1: {
            TBytes info(8);
            // 0xC1 answers the last 8 stored bytes, or 8 zero bytes while fewer than 8 are stored.
            // Example: with 20 bytes stored, it returns bytes 12 to 19.
            if (fSysInfoFlash.size() >= 8) std::copy_n(fSysInfoFlash.end() - 8, 8, info.begin());
            return Answer(r, info);
        }
        case 0xC2: {
            // The whole store is answered, so asking for more than is stored gives a Short reply.
            if (!r.IsIn() || r.Length > kSysInfoAnswerMax) return Refused();
            return Answer(r, fSysInfoFlash);
        }
        case 0xC4: return Answer(r, Word(kBottomOfStack));
        // 0xC6 always reads as a zero word.
        default: return Answer(r, Word(0));
    }
}

TSimReply TSimFirmware::Flash(const TSimControlRequest& r) {
    // The exposed size depends on the firmware version. Bytes past it are never read or written by
    // these requests.
    const uint16_t size = FlashParamsSize();
    switch (r.Request) {
        // 0xA0 and 0xA1 address only the first 4 bytes of the record.
        case 0xA0: return Answer(r, TBytes(fFlash.begin(), fFlash.begin() + 4));
        case 0xA1:
            if (!IsOutData(r, 4)) return Refused();
            std::copy_n(r.Data.begin(), 4, fFlash.begin());
            return Accepted(4);
        case 0xA2: return Answer(r, Word(size));
        case 0xA3: return Answer(r, TBytes(fFlash.begin(), fFlash.begin() + size));
        case 0xA4:
            // A write must carry exactly the exposed size. Writing the centre bytes moves the
            // window centre that the next ResetToFactory uses.
            if (!IsOutData(r, size)) return Refused();
            std::copy_n(r.Data.begin(), size, fFlash.begin());
            return Accepted(size);
        default:
            // 0xD4 reads or writes the 44-byte accelerometer block. A written block is stored
            // without checking its checksum.
            if (r.IsIn()) return Answer(r, TBytes(fAccCalibration.begin(), fAccCalibration.end()));
            if (!IsOutData(r, kAccCalibrationSize)) return Refused();
            std::copy_n(r.Data.begin(), kAccCalibrationSize, fAccCalibration.begin());
            return Accepted(kAccCalibrationSize);
    }
}

TSimReply TSimFirmware::Templates(const TSimControlRequest& r) {
    // Template requests are OUT only. wIndex names the slot and must be valid for this firmware.
    if (r.IsIn() || r.Index > 0xFF || !ValidSlot(r.Index)) return Refused();
    // operator[] adds an empty slot the first time a valid index is used, even if the request is
    // then refused. That slot shows in TemplateSlots().
    TSimTemplateSlot& slot = fSlots[static_cast<uint8_t>(r.Index)];
    if (r.Request == 0xB1) {
        // 0xB1 opens a slot, or reopens it with its points cleared. wValue 1 marks it rotating and
        // 0 marks it not rotating.
        if (!IsNoData(r) || r.Value > 1) return Refused();
        slot = TSimTemplateSlot{};
        slot.Initialised = true;
        slot.Rotating = r.Value == 1;
        return Accepted();
    }
    if (r.Request == 0xB3) {
        // 0xB3 closes an opened slot once. After that, no more points are accepted until the slot
        // is reopened.
        if (!IsNoData(r) || r.Value != 0 || !slot.Initialised || slot.Finalised) return Refused();
        slot.Finalised = true;
        return Accepted();
    }
    // 0xB2 carries wValue points of 3 bytes each, 1 to 21 per chunk and at most 64 per slot.
    // Example: after three chunks of 21 (63 points), a chunk of 2 is refused and a chunk of 1 is
    // accepted.
    const size_t n = r.Value;
    if (n < 1 || n > kMaxPointsPerChunk || !IsOutData(r, 3 * n) || !slot.Initialised || slot.Finalised ||
        slot.Points.size() + n > kMaxTemplatePoints)
        return Refused();
    for (size_t i = 0; i < n; ++i) slot.Points.push_back({r.Data[3 * i], r.Data[3 * i + 1], r.Data[3 * i + 2]});
    return Accepted(static_cast<uint32_t>(3 * n));
}

}  // namespace qv::sim
