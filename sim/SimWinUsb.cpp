// SPDX-License-Identifier: Apache-2.0
#include "sim/SimWinUsb.h"

#include "sim/SimDriver.h"

#include "qvsensor/core/Errors.h"

namespace qv::sim {

namespace {

constexpr uint8_t kDescriptorDevice = 1;
constexpr uint8_t kDescriptorConfiguration = 2;
constexpr uint8_t kRequestGetDescriptor = 6;
constexpr uint32_t kMaximumTransferSize = 0x10000;

TSimWinUsbResult Error(uint32_t code) { return TSimWinUsbResult{false, code, {}}; }
TSimWinUsbResult Success(TBytes data = {}) { return TSimWinUsbResult{true, 0, std::move(data)}; }

// One fixed alternate setting, reported both by InterfaceDescriptor and inside Configuration.
TBytes Interface() { return TBytes{9, 4, 0, 0, 2, 0xFF, 0x00, 0x00, 0}; }

TBytes Endpoint(uint8_t address, uint8_t type, uint8_t interval) {
    TBytes e{7, 5, address, type};
    AppendU16(e, kPipeMaxPacket);
    e.push_back(interval);
    return e;
}

TBytes Configuration() {
    // Total of 32 bytes: a 9-byte configuration header, a 9-byte interface and two 7-byte
    // endpoints.
    constexpr uint8_t kTotalLength = 9 + 9 + 7 + 7;
    TBytes c{9, 2, kTotalLength, 0, 1, 1, 0, 0x80, 50};
    c.reserve(kTotalLength);
    const TBytes i = Interface();
    c.insert(c.end(), i.begin(), i.end());
    for (const TBytes& e : {Endpoint(kBulkInPipe, kPipeTypeBulk, 0), Endpoint(kInterruptInPipe, kPipeTypeInterrupt, 1)})
        c.insert(c.end(), e.begin(), e.end());
    return c;
}

}  // namespace

// Every pipe, including the default pipe 0, starts with a 4-byte transfer timeout of 0 and a
// 4-byte maximum transfer size of 0x10000. Each one-byte policy is 0, except allow-partial-reads,
// which is 1.
TSimWinUsb::TSimWinUsb(const TSimSensorConfig& config) : fConfig(config) {
    TBytes timeout;
    AppendU32(timeout, 0);
    TBytes maxTransfer;
    AppendU32(maxTransfer, kMaximumTransferSize);
    for (uint8_t pipe : {uint8_t{0}, kBulkInPipe, kInterruptInPipe}) {
        fPolicies[{pipe, kPolicyPipeTransferTimeout}] = timeout;
        fPolicies[{pipe, kPolicyMaximumTransferSize}] = maxTransfer;
        for (uint32_t policy : {kPolicyShortPacketTerminate, kPolicyAutoClearStall, kPolicyIgnoreShortPackets,
                                kPolicyAllowPartialReads, kPolicyAutoFlush, kPolicyRawIo, kPolicyResetPipeOnResume})
            fPolicies[{pipe, policy}] = TBytes{policy == kPolicyAllowPartialReads ? uint8_t{1} : uint8_t{0}};
    }
}

TSimWinUsbResult TSimWinUsb::InterfaceDescriptor(uint8_t alternateSetting) const {
    if (alternateSetting != 0) return Error(ERROR_NO_MORE_ITEMS);
    return Success(Interface());
}

std::optional<TSimPipeInfo> TSimWinUsb::QueryPipe(uint8_t alternateSetting, uint8_t index) const {
    if (alternateSetting != 0) return std::nullopt;
    if (index == 0) return TSimPipeInfo{kPipeTypeBulk, kBulkInPipe, kPipeMaxPacket, 0};
    if (index == 1) return TSimPipeInfo{kPipeTypeInterrupt, kInterruptInPipe, kPipeMaxPacket, 1};
    return std::nullopt;
}

TSimWinUsbResult TSimWinUsb::GetDescriptor(uint8_t type, uint8_t index, uint16_t language, uint32_t length) const {
    // Only index 0 with language 0 is served; string descriptors are not available through this
    // path.
    if (index != 0 || language != 0) return Error(ERROR_INVALID_PARAMETER);
    TBytes d;
    if (type == kDescriptorDevice) d = DeviceDescriptor(fConfig);
    else if (type == kDescriptorConfiguration) d = Configuration();
    else return Error(ERROR_INVALID_PARAMETER);
    // Truncated to the caller's length. For example, asking for 9 bytes of the configuration
    // returns just its header, which carries the full total length.
    if (d.size() > length) d.resize(length);
    return Success(std::move(d));
}

size_t TSimWinUsb::PolicySize(uint32_t policy) {
    return policy == kPolicyPipeTransferTimeout || policy == kPolicyMaximumTransferSize ? 4 : 1;
}

TSimWinUsbResult TSimWinUsb::SetPipePolicy(uint8_t pipeId, uint32_t policy, const TBytes& value) {
    // The range check relies on the policy constants running from short-packet-terminate to
    // reset-pipe-on-resume. Maximum transfer size can be read but not set, and each value must
    // have the size PolicySize expects.
    if (!KnownPipe(pipeId) || policy < kPolicyShortPacketTerminate || policy > kPolicyResetPipeOnResume ||
        policy == kPolicyMaximumTransferSize || value.size() != PolicySize(policy))
        return Error(ERROR_INVALID_PARAMETER);
    fPolicies[{pipeId, policy}] = value;
    return Success();
}

TSimWinUsbResult TSimWinUsb::GetPipePolicy(uint8_t pipeId, uint32_t policy, uint32_t length) const {
    const auto found = fPolicies.find({pipeId, policy});
    if (!KnownPipe(pipeId) || found == fPolicies.end()) return Error(ERROR_INVALID_PARAMETER);
    // A buffer smaller than the stored value is refused rather than filled with part of it.
    if (length < found->second.size()) return Error(ERROR_INSUFFICIENT_BUFFER);
    return Success(found->second);
}

TSimReply TSimWinUsb::ControlTransfer(const TSimControlRequest& setup, const TControlFunction& control) const {
    // A standard device-to-host GET_DESCRIPTOR is answered here: the high byte of wValue is the
    // type, the low byte the index, and wIndex the language. A failed lookup returns a
    // default-constructed reply.
    if (setup.RequestType == 0x80 && setup.Request == kRequestGetDescriptor) {
        const TSimWinUsbResult d = GetDescriptor(static_cast<uint8_t>(setup.Value >> 8),
                                                 static_cast<uint8_t>(setup.Value), setup.Index, setup.Length);
        TSimReply reply;
        if (!d.Ok) return reply;
        reply.Outcome = TSimOutcome::Answered;
        reply.Data = d.Data;
        reply.Transferred = static_cast<uint32_t>(d.Data.size());
        return reply;
    }
    // Apart from that request, only vendor requests in either direction reach the firmware model.
    // Anything else gets a default-constructed reply.
    if (setup.RequestType != 0x40 && setup.RequestType != 0xC0) return TSimReply{};
    return control(setup);
}

}  // namespace qv::sim
