// SPDX-License-Identifier: Apache-2.0
#include "sim/SimDriver.h"

#include "qvsensor/core/Errors.h"

#include <cstdio>

namespace qv::sim {

namespace {

// Outcome keeps its default of Refused, so a failed I/O control carries only the error code and no
// output.
TSimIoctlReply Fail(uint32_t error) {
    TSimIoctlReply reply;
    reply.Error = error;
    return reply;
}

// Returned always equals the output size. The empty default output suits codes that return
// nothing.
TSimIoctlReply Done(TBytes output = {}) {
    TSimIoctlReply reply;
    reply.Outcome = TSimOutcome::Answered;
    reply.Returned = static_cast<uint32_t>(output.size());
    reply.Output = std::move(output);
    return reply;
}

}  // namespace

// Fields follow the standard USB layout: length 18 and descriptor type 1, bcdUSB, vendor-specific
// class with a 64-byte control endpoint, then the vendor, product and firmware words, string
// indexes 1 to 3 and one configuration.
TBytes DeviceDescriptor(const TSimSensorConfig& config) {
    TBytes d{18, 1};
    AppendU16(d, 0x0200);        // USB 2.0
    d.insert(d.end(), {0xFF, 0x00, 0x00, 64});
    AppendU16(d, config.VendorId);
    AppendU16(d, config.ProductId);
    AppendU16(d, config.FirmwareVersion);
    d.insert(d.end(), {1, 2, 3, 1});
    return d;
}

// A record is the tag byte, then the payload length as a 32-bit word, then the payload, which is
// why kRecordHeaderSize is 5. For example, a 3-byte payload makes an 8-byte record.
void TSimDriver::AppendRecord(TBytes& stream, const TBytes& payload, uint8_t tag) {
    stream.push_back(tag);
    AppendU32(stream, static_cast<uint32_t>(payload.size()));
    stream.insert(stream.end(), payload.begin(), payload.end());
}

void TSimDriver::AppendLog(const std::string& line) {
    // Lines passed while logging is off are dropped, not buffered.
    if (!fLogEnabled) return;
    fLog += line;
    fLog += '\n';
    // Trims from the front to whole lines. The search starts where the last kLogCapacity bytes
    // begin, and the cut runs through the first newline after that point. The text always ends in
    // a newline, so one is found, and a single line longer than the capacity leaves the log empty.
    // Example: at 16400 bytes the search starts at offset 16.
    if (fLog.size() > kLogCapacity) {
        const size_t cut = fLog.find('\n', fLog.size() - kLogCapacity);
        fLog.erase(0, cut == std::string::npos ? fLog.size() : cut + 1);
    }
}

TSimIoctlReply TSimDriver::IoControl(uint32_t code, const TBytes& input, uint32_t outputSize,
                                     const TControlFunction& control) {
    // With no driver version configured, the early value 0x100 is used and hasLog is false, so
    // every version-gated code is refused.
    const uint16_t version = VersionOrEarly();
    const bool hasLog = fConfig.DriverVersion && version >= kFirstVersionWithLog;
    switch (code) {
        case kIoctlVendorRequest: return VendorRequest(input, outputSize, control);
        case kIoctlGetDriverVersion: {
            if (!fConfig.DriverVersion) return Fail(kErrorInvalidFunction);
            // Fixed-size answers need the caller's buffer to hold all of them; a smaller buffer
            // fails instead of truncating.
            if (outputSize < 2) return Fail(ERROR_INSUFFICIENT_BUFFER);
            TBytes out;
            AppendU16(out, version);
            return Done(out);
        }
        case kIoctlGetDeviceDescriptor:
            if (!fConfig.DriverVersion || version < kFirstVersionWithDescriptor) return Fail(kErrorInvalidFunction);
            if (outputSize < 18) return Fail(ERROR_INSUFFICIENT_BUFFER);
            return Done(DeviceDescriptor(fConfig));
        case kIoctlGetLogSize: {
            if (!hasLog) return Fail(kErrorInvalidFunction);
            if (outputSize < 8) return Fail(ERROR_INSUFFICIENT_BUFFER);
            TBytes out;
            AppendU32(out, static_cast<uint32_t>(fLog.size()));
            AppendU32(out, 0);
            return Done(out);
        }
        case kIoctlGetLog: {
            if (!hasLog) return Fail(kErrorInvalidFunction);
            // The log text is cut to the caller's buffer instead of failing, so a zero-size buffer
            // gets an empty answer.
            const size_t n = std::min<size_t>(outputSize, fLog.size());
            return Done(TBytes(fLog.begin(), fLog.begin() + static_cast<std::ptrdiff_t>(n)));
        }
        case kIoctlClearLog:
        case kIoctlEnableLog:
        case kIoctlDisableLog:
            if (!hasLog) return Fail(kErrorInvalidFunction);
            if (code == kIoctlClearLog) fLog.clear();
            // The flag is set before the line is added, because AppendLog drops lines while
            // logging is off. Disabling adds no line.
            if (code == kIoctlEnableLog) {
                fLogEnabled = true;
                AppendLog("log enabled");
            }
            if (code == kIoctlDisableLog) fLogEnabled = false;
            return Done();
        default: return Fail(kErrorInvalidFunction);
    }
}

TSimIoctlReply TSimDriver::VendorRequest(const TBytes& input, uint32_t outputSize, const TControlFunction& control) {
    // The 8-byte header holds the request code, wValue, wIndex and the data length as 16-bit words
    // at offsets 0, 2, 4 and 6. The OUT data follows it.
    if (input.size() < kVendorHeaderSize) return Fail(ERROR_INVALID_PARAMETER);
    const uint16_t code = GetU16(input.data());
    const uint16_t dataLength = GetU16(input.data() + 6);
    // The direction comes from the buffers; data both ways at once is not a control transfer.
    if (code > 0xFF || input.size() != kVendorHeaderSize + dataLength || (dataLength > 0 && outputSize > 0) ||
        outputSize > 0xFFFF)
        return Fail(ERROR_INVALID_PARAMETER);
    TSimControlRequest request;
    // A nonzero output size makes an IN request for that many bytes. Otherwise the request is OUT
    // with the header's data length. Example: a 12-byte input with data length 4 and no output
    // buffer becomes an OUT request of length 4.
    request.RequestType = outputSize > 0 ? 0xC0 : 0x40;
    request.Request = static_cast<uint8_t>(code);
    request.Value = GetU16(input.data() + 2);
    request.Index = GetU16(input.data() + 4);
    request.Length = outputSize > 0 ? static_cast<uint16_t>(outputSize) : dataLength;
    request.Data.assign(input.begin() + kVendorHeaderSize, input.end());

    TSimIoctlReply reply;
    reply.VendorReply = control(request);
    reply.Vendor = request;
    reply.Outcome = reply.VendorReply.Outcome;
    // snprintf cuts any line longer than 96 bytes. The line is recorded only while logging is
    // enabled.
    char line[96];
    std::snprintf(line, sizeof line, "vendor request 0x%02X value 0x%04X index 0x%04X length %u: %s", code,
                  request.Value, request.Index, request.Length, OutcomeName(reply.Outcome));
    AppendLog(line);
    // Only a refusal becomes an I/O error. A stall leaves Error at 0 with no output. An OUT
    // request copies empty data, while Returned holds the bytes it sent.
    switch (reply.Outcome) {
        case TSimOutcome::Refused: reply.Error = ERROR_GEN_FAILURE; break;
        case TSimOutcome::Stalled: break;
        case TSimOutcome::Answered:
        case TSimOutcome::Short:
            reply.Output = reply.VendorReply.Data;
            reply.Returned = reply.VendorReply.Transferred;
            break;
    }
    return reply;
}

}  // namespace qv::sim
