// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/transport/DeviceProtocol.h"

#include <algorithm>

namespace qv {
namespace {

// Inclusive limits, in bytes, on a body's length for one message type. DecodeFrameHeader refuses a
// header whose length falls outside them, so no longer body is ever waited for.
struct TBodyBound {
    uint32_t Min;
    uint32_t Max;
};

/// Body bounds of every message type; an unknown type has none.
bool BodyBound(uint16_t type, TBodyBound& bound) {
    // The raw 16-bit type is cast to the enum. Any value that matches no case falls out of the
    // switch. Fixed-size types have Min equal to Max: a Read header with length 9 against {8, 8}
    // is BadLength.
    switch (static_cast<TMessageType>(type)) {
        case TMessageType::Hello: bound = {8, 8}; return true;
        case TMessageType::HelloAnswer: bound = {8, 8}; return true;
        case TMessageType::HelloRefusal: bound = {8, 8}; return true;
        // Code and output size (8 bytes), then at most MAX_IOCTL_INPUT input bytes, the same
        // layout EncodeIoControl writes.
        case TMessageType::IoControl: bound = {8, 8 + MAX_IOCTL_INPUT}; return true;
        case TMessageType::Read: bound = {8, 8}; return true;
        // A cancel has an empty body; the header's id is all it carries.
        case TMessageType::Cancel: bound = {0, 0}; return true;
        // The setup packet plus at most 65535 data bytes, the largest wLength.
        // DecodeControlTransfer then ties the data length to wLength itself.
        case TMessageType::ControlTransfer: bound = {SETUP_PACKET_SIZE, SETUP_PACKET_SIZE + 65535}; return true;
        case TMessageType::QueryInterface: bound = {4, 4}; return true;
        case TMessageType::QueryPipe: bound = {4, 4}; return true;
        case TMessageType::SetPipePolicy: bound = {8, 8 + MAX_POLICY_VALUE}; return true;
        // Pipe, three reserved bytes, policy type and maximum length: always 12 bytes.
        case TMessageType::GetPipePolicy: bound = {12, 12}; return true;
        case TMessageType::ResetPipe: bound = {4, 4}; return true;
        // The 8-byte status/count prefix plus up to a whole read, which is exactly MAX_BODY_SIZE.
        case TMessageType::Completion: bound = {COMPLETION_PREFIX_SIZE, MAX_BODY_SIZE}; return true;
    }
    // Reached for type values outside the enumerators (0x00 or 0x84, for instance);
    // DecodeFrameHeader turns this into UnknownType.
    return false;
}

/// Starts a message: header with the body length, body bytes zeroed; answers the body's offset.
size_t BeginMessage(std::vector<uint8_t>& out, TMessageType type, uint32_t id, uint32_t bodyLength) {
    // Appends after whatever out already holds, so several messages can be queued in one buffer.
    // start is this message's header offset.
    const size_t start = out.size();
    // Zero-filling the body leaves every reserved body byte 0 without each encoder writing it. The
    // resize may reallocate, so callers take out.data() only after this returns.
    out.resize(start + FRAME_HEADER_SIZE + bodyLength, 0);
    EncodeFrameHeader({static_cast<uint16_t>(type), 0, id, bodyLength}, out.data() + start);
    // Example: on an empty out with bodyLength 8, out grows to 20 bytes and 12 is returned.
    return start + FRAME_HEADER_SIZE;
}

// True for an empty span. Used to insist that reserved body bytes are zero.
bool ZeroBytes(std::span<const uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

// Host types are numbered below 0x80 and device types from 0x81, so one comparison tells the
// direction.
bool IsHostMessage(TMessageType type) { return static_cast<uint16_t>(type) < 0x80; }

// Text used as the `why` of ReadFrames. The final return covers a value outside the enumerators.
const char* ProtocolErrorText(TProtocolError error) {
    switch (error) {
        case TProtocolError::None: return "no error";
        case TProtocolError::UnknownType: return "unknown message type";
        case TProtocolError::BadReserved: return "reserved field not zero";
        case TProtocolError::BadLength: return "body length out of bounds";
        case TProtocolError::BadField: return "field out of range";
        case TProtocolError::BadMagic: return "not the device protocol";
        case TProtocolError::BadVersion: return "no common protocol version";
    }
    return "unknown error";
}

// All four fields are filled before any check, so header holds what was read even on failure. The
// checks run as type, reserved, length: an unknown type with a nonzero reserved field reports
// UnknownType. bytes must have FRAME_HEADER_SIZE readable bytes.
TProtocolError DecodeFrameHeader(const uint8_t* bytes, TFrameHeader& header) {
    header.Type = GetLE16(bytes);
    header.Reserved = GetLE16(bytes + 2);
    header.Id = GetLE32(bytes + 4);
    header.Length = GetLE32(bytes + 8);
    TBodyBound bound{};
    if (!BodyBound(header.Type, bound)) return TProtocolError::UnknownType;
    if (header.Reserved != 0) return TProtocolError::BadReserved;
    if (header.Length < bound.Min || header.Length > bound.Max) return TProtocolError::BadLength;
    return TProtocolError::None;
}

// Writes the fields as given, unchecked, at offsets 0, 2, 4 and 8 as the header's static_asserts
// fix.
void EncodeFrameHeader(const TFrameHeader& header, uint8_t* bytes) {
    PutLE16(bytes, header.Type);
    PutLE16(bytes + 2, header.Reserved);
    PutLE32(bytes + 4, header.Id);
    PutLE32(bytes + 8, header.Length);
}

// USB order: two single bytes, then wValue, wIndex and wLength little-endian, 8 bytes in all.
void EncodeSetupPacket(const TSetupPacket& setup, uint8_t* bytes) {
    bytes[0] = setup.bmRequestType;
    bytes[1] = setup.bRequest;
    PutLE16(bytes + 2, setup.wValue);
    PutLE16(bytes + 4, setup.wIndex);
    PutLE16(bytes + 6, setup.wLength);
}

// The inverse of EncodeSetupPacket. Any 8 bytes decode; the direction bit is judged by the
// callers.
TSetupPacket DecodeSetupPacket(const uint8_t* bytes) {
    return {bytes[0], bytes[1], GetLE16(bytes + 2), GetLE16(bytes + 4), GetLE16(bytes + 6)};
}

// 5 bytes (PIPE_INFO_SIZE): type, endpoint id, little-endian packet size, interval.
void EncodePipeInfo(const TPipeInfo& info, uint8_t* bytes) {
    bytes[0] = info.PipeType;
    bytes[1] = info.PipeId;
    PutLE16(bytes + 2, info.MaximumPacketSize);
    bytes[4] = info.Interval;
}

TPipeInfo DecodePipeInfo(const uint8_t* bytes) { return {bytes[0], bytes[1], GetLE16(bytes + 2), bytes[4]}; }

// ---- encoders --------------------------------------------------------------------------------

void EncodeHello(std::vector<uint8_t>& out, const THelloMsg& msg) {
    // The hello messages travel before any request, with id 0. The body is magic, lowest and
    // highest version.
    const size_t at = BeginMessage(out, TMessageType::Hello, 0, 8);
    uint8_t* body = out.data() + at;
    PutLE32(body, msg.Magic);
    PutLE16(body + 4, msg.MinVersion);
    PutLE16(body + 6, msg.MaxVersion);
}

// Byte 7 stays zero from BeginMessage, which DecodeHelloAnswer requires.
void EncodeHelloAnswer(std::vector<uint8_t>& out, const THelloAnswerMsg& msg) {
    const size_t at = BeginMessage(out, TMessageType::HelloAnswer, 0, 8);
    uint8_t* body = out.data() + at;
    PutLE32(body, msg.Magic);
    PutLE16(body + 4, msg.Version);
    body[6] = static_cast<uint8_t>(msg.Binding);
}

void EncodeHelloRefusal(std::vector<uint8_t>& out, const THelloRefusalMsg& msg) {
    const size_t at = BeginMessage(out, TMessageType::HelloRefusal, 0, 8);
    uint8_t* body = out.data() + at;
    PutLE32(body, msg.Magic);
    PutLE32(body + 4, msg.Status);
}

// The body length follows the input. Example: 4 input bytes give a 12-byte body with input
// starting at offset 8.
void EncodeIoControl(std::vector<uint8_t>& out, uint32_t id, const TIoControlMsg& msg) {
    const auto length = static_cast<uint32_t>(8 + msg.Input.size());
    const size_t at = BeginMessage(out, TMessageType::IoControl, id, length);
    uint8_t* body = out.data() + at;
    PutLE32(body, msg.Code);
    PutLE32(body + 4, msg.OutputSize);
    std::copy(msg.Input.begin(), msg.Input.end(), body + 8);
}

// Bytes 1 to 3 stay zero, as DecodeRead requires.
void EncodeRead(std::vector<uint8_t>& out, uint32_t id, const TReadMsg& msg) {
    const size_t at = BeginMessage(out, TMessageType::Read, id, 8);
    uint8_t* body = out.data() + at;
    body[0] = msg.Pipe;
    PutLE32(body + 4, msg.Size);
}

void EncodeCancel(std::vector<uint8_t>& out, uint32_t id) { BeginMessage(out, TMessageType::Cancel, id, 0); }

// For a device-to-host transfer Data must be empty: DecodeControlTransfer accepts no data stage
// then, as that data comes back in the completion.
void EncodeControlTransfer(std::vector<uint8_t>& out, uint32_t id, const TControlTransferMsg& msg) {
    const auto length = static_cast<uint32_t>(SETUP_PACKET_SIZE + msg.Data.size());
    const size_t at = BeginMessage(out, TMessageType::ControlTransfer, id, length);
    uint8_t* body = out.data() + at;
    EncodeSetupPacket(msg.Setup, body);
    std::copy(msg.Data.begin(), msg.Data.end(), body + SETUP_PACKET_SIZE);
}

// Bytes 1 to 3 stay zero, as DecodeQueryInterface requires.
void EncodeQueryInterface(std::vector<uint8_t>& out, uint32_t id, const TQueryInterfaceMsg& msg) {
    const size_t at = BeginMessage(out, TMessageType::QueryInterface, id, 4);
    uint8_t* body = out.data() + at;
    body[0] = msg.AlternateSetting;
}

// Bytes 2 and 3 stay zero, as DecodeQueryPipe requires.
void EncodeQueryPipe(std::vector<uint8_t>& out, uint32_t id, const TQueryPipeMsg& msg) {
    const size_t at = BeginMessage(out, TMessageType::QueryPipe, id, 4);
    uint8_t* body = out.data() + at;
    body[0] = msg.AlternateSetting;
    body[1] = msg.PipeIndex;
}

// The decoder refuses a Value longer than MAX_POLICY_VALUE.
void EncodeSetPipePolicy(std::vector<uint8_t>& out, uint32_t id, const TPipePolicyMsg& msg) {
    const auto length = static_cast<uint32_t>(8 + msg.Value.size());
    const size_t at = BeginMessage(out, TMessageType::SetPipePolicy, id, length);
    uint8_t* body = out.data() + at;
    body[0] = msg.Pipe;
    PutLE32(body + 4, msg.PolicyType);
    std::copy(msg.Value.begin(), msg.Value.end(), body + 8);
}

// Value is not sent; MaxLength tells the device how much room the host has.
void EncodeGetPipePolicy(std::vector<uint8_t>& out, uint32_t id, const TPipePolicyMsg& msg) {
    const size_t at = BeginMessage(out, TMessageType::GetPipePolicy, id, 12);
    uint8_t* body = out.data() + at;
    body[0] = msg.Pipe;
    PutLE32(body + 4, msg.PolicyType);
    PutLE32(body + 8, msg.MaxLength);
}

void EncodeResetPipe(std::vector<uint8_t>& out, uint32_t id, const TResetPipeMsg& msg) {
    const size_t at = BeginMessage(out, TMessageType::ResetPipe, id, 4);
    uint8_t* body = out.data() + at;
    body[0] = msg.Pipe;
}

// Writes only the header and the prefix, but the header counts dataLength more bytes. The caller
// must append exactly that many next or the stream loses its framing. Example: dataLength 100
// gives a header length of 108, and out grows by 20.
void EncodeCompletionPrefix(std::vector<uint8_t>& out, uint32_t id, uint32_t status, uint32_t count,
                            uint32_t dataLength) {
    const uint32_t length = static_cast<uint32_t>(COMPLETION_PREFIX_SIZE) + dataLength;
    const size_t start = out.size();
    out.resize(start + FRAME_HEADER_SIZE + COMPLETION_PREFIX_SIZE);
    EncodeFrameHeader({static_cast<uint16_t>(TMessageType::Completion), 0, id, length}, out.data() + start);
    PutLE32(out.data() + start + FRAME_HEADER_SIZE, status);
    PutLE32(out.data() + start + FRAME_HEADER_SIZE + 4, count);
}

// Appending the data right after the prefix makes one whole frame.
void EncodeCompletion(std::vector<uint8_t>& out, uint32_t id, const TCompletionMsg& msg) {
    EncodeCompletionPrefix(out, id, msg.Status, msg.Count, static_cast<uint32_t>(msg.Data.size()));
    out.insert(out.end(), msg.Data.begin(), msg.Data.end());
}

// ---- decoders --------------------------------------------------------------------------------

TProtocolError DecodeHello(std::span<const uint8_t> body, THelloMsg& msg) {
    // Each decoder checks its exact size again, so it holds even on a span that never passed
    // DecodeFrameHeader.
    if (body.size() != 8) return TProtocolError::BadLength;
    msg.Magic = GetLE32(body.data());
    msg.MinVersion = GetLE16(body.data() + 4);
    msg.MaxVersion = GetLE16(body.data() + 6);
    // Only the magic and an empty range (min above max) are refused here. Whether the two ends
    // share a version is not decided by this decoder.
    if (msg.Magic != DEVICE_PROTOCOL_MAGIC) return TProtocolError::BadMagic;
    if (msg.MinVersion > msg.MaxVersion) return TProtocolError::BadField;
    return TProtocolError::None;
}

TProtocolError DecodeHelloAnswer(std::span<const uint8_t> body, THelloAnswerMsg& msg) {
    if (body.size() != 8) return TProtocolError::BadLength;
    msg.Magic = GetLE32(body.data());
    msg.Version = GetLE16(body.data() + 4);
    if (msg.Magic != DEVICE_PROTOCOL_MAGIC) return TProtocolError::BadMagic;
    // Byte 7 is reserved; byte 6 must be one of the two bindings (1 or 2).
    if (body[7] != 0) return TProtocolError::BadReserved;
    if (body[6] != static_cast<uint8_t>(TDeviceBinding::Driver) &&
        body[6] != static_cast<uint8_t>(TDeviceBinding::WinUsb))
        return TProtocolError::BadField;
    msg.Binding = static_cast<TDeviceBinding>(body[6]);
    return TProtocolError::None;
}

TProtocolError DecodeHelloRefusal(std::span<const uint8_t> body, THelloRefusalMsg& msg) {
    if (body.size() != 8) return TProtocolError::BadLength;
    msg.Magic = GetLE32(body.data());
    msg.Status = GetLE32(body.data() + 4);
    if (msg.Magic != DEVICE_PROTOCOL_MAGIC) return TProtocolError::BadMagic;
    if (msg.Status == 0) return TProtocolError::BadField;  // a refusal always says why
    return TProtocolError::None;
}

// Input points into body and is valid only while that buffer lives. OutputSize is capped
// separately, at MAX_IOCTL_OUTPUT.
TProtocolError DecodeIoControl(std::span<const uint8_t> body, TIoControlMsg& msg) {
    if (body.size() < 8 || body.size() > 8 + MAX_IOCTL_INPUT) return TProtocolError::BadLength;
    msg.Code = GetLE32(body.data());
    msg.OutputSize = GetLE32(body.data() + 4);
    msg.Input = body.subspan(8);
    if (msg.OutputSize > MAX_IOCTL_OUTPUT) return TProtocolError::BadField;
    return TProtocolError::None;
}

TProtocolError DecodeRead(std::span<const uint8_t> body, TReadMsg& msg) {
    if (body.size() != 8) return TProtocolError::BadLength;
    if (!ZeroBytes(body.subspan(1, 3))) return TProtocolError::BadReserved;
    msg.Pipe = body[0];
    msg.Size = GetLE32(body.data() + 4);
    // Bytes 1 to 3 must be zero. A size of 0 or above MAX_READ_SIZE is refused.
    if (msg.Size == 0 || msg.Size > MAX_READ_SIZE) return TProtocolError::BadField;
    return TProtocolError::None;
}

TProtocolError DecodeControlTransfer(std::span<const uint8_t> body, TControlTransferMsg& msg) {
    if (body.size() < SETUP_PACKET_SIZE) return TProtocolError::BadLength;
    msg.Setup = DecodeSetupPacket(body.data());
    msg.Data = body.subspan(SETUP_PACKET_SIZE);
    // Bit 7 of bmRequestType gives the direction. Example: 0x40 with wLength 4 needs a 12-byte
    // body; 0xC0 with wLength 4 needs exactly 8.
    const size_t expected = msg.Setup.DeviceToHost() ? 0 : msg.Setup.wLength;
    if (msg.Data.size() != expected) return TProtocolError::BadLength;
    return TProtocolError::None;
}

TProtocolError DecodeQueryInterface(std::span<const uint8_t> body, TQueryInterfaceMsg& msg) {
    if (body.size() != 4) return TProtocolError::BadLength;
    if (!ZeroBytes(body.subspan(1))) return TProtocolError::BadReserved;
    msg.AlternateSetting = body[0];
    return TProtocolError::None;
}

TProtocolError DecodeQueryPipe(std::span<const uint8_t> body, TQueryPipeMsg& msg) {
    if (body.size() != 4) return TProtocolError::BadLength;
    if (!ZeroBytes(body.subspan(2))) return TProtocolError::BadReserved;
    msg.AlternateSetting = body[0];
    msg.PipeIndex = body[1];
    return TProtocolError::None;
}

TProtocolError DecodeSetPipePolicy(std::span<const uint8_t> body, TPipePolicyMsg& msg) {
    if (body.size() < 8 || body.size() > 8 + MAX_POLICY_VALUE) return TProtocolError::BadLength;
    if (!ZeroBytes(body.subspan(1, 3))) return TProtocolError::BadReserved;
    msg.Pipe = body[0];
    msg.PolicyType = GetLE32(body.data() + 4);
    // MaxLength belongs only to GetPipePolicy. It is zeroed so a reused message holds no stale
    // value.
    msg.MaxLength = 0;
    msg.Value = body.subspan(8);
    return TProtocolError::None;
}

TProtocolError DecodeGetPipePolicy(std::span<const uint8_t> body, TPipePolicyMsg& msg) {
    if (body.size() != 12) return TProtocolError::BadLength;
    if (!ZeroBytes(body.subspan(1, 3))) return TProtocolError::BadReserved;
    msg.Pipe = body[0];
    msg.PolicyType = GetLE32(body.data() + 4);
    msg.MaxLength = GetLE32(body.data() + 8);
    // Value belongs only to SetPipePolicy and is cleared for the same reason.
    msg.Value = {};
    if (msg.MaxLength > MAX_POLICY_VALUE) return TProtocolError::BadField;
    return TProtocolError::None;
}

TProtocolError DecodeResetPipe(std::span<const uint8_t> body, TResetPipeMsg& msg) {
    if (body.size() != 4) return TProtocolError::BadLength;
    if (!ZeroBytes(body.subspan(1))) return TProtocolError::BadReserved;
    msg.Pipe = body[0];
    return TProtocolError::None;
}

TProtocolError DecodeCompletion(std::span<const uint8_t> body, TCompletionMsg& msg) {
    // Only the prefix and size are checked here. Whether status, count and data suit the request
    // is CheckCompletion's job, with that request's bound.
    if (body.size() < COMPLETION_PREFIX_SIZE || body.size() > MAX_BODY_SIZE) return TProtocolError::BadLength;
    msg.Status = GetLE32(body.data());
    msg.Count = GetLE32(body.data() + 4);
    msg.Data = body.subspan(COMPLETION_PREFIX_SIZE);
    return TProtocolError::None;
}

// A failure is checked first; then data size, exact size, count against data, and count against
// MaxCount.
TProtocolError CheckCompletion(const TCompletionMsg& msg, const TCompletionBound& bound) {
    // A failed completion may carry neither data nor a count; any of them makes it BadField.
    if (msg.Status != 0) return msg.Data.empty() && msg.Count == 0 ? TProtocolError::None : TProtocolError::BadField;
    if (msg.Data.size() > bound.MaxData) return TProtocolError::BadLength;
    // For fixed-size answers (interface descriptor, pipe info), success must carry exactly that
    // many bytes.
    if (bound.ExactDataOnSuccess != UINT32_MAX && msg.Data.size() != bound.ExactDataOnSuccess)
        return TProtocolError::BadLength;
    // A request that expects data counts exactly the data; only a host-to-device stage counts without.
    if ((bound.MaxData > 0 || !msg.Data.empty()) && msg.Count != msg.Data.size()) return TProtocolError::BadField;
    // Example: a host-to-device transfer with bound {0, 64} may answer with no data and count 64,
    // checked only here. A read bounded {512, 512} answering 100 bytes must count 100; a count of
    // 99 is BadField above.
    if (msg.Count > bound.MaxCount) return TProtocolError::BadField;
    return TProtocolError::None;
}

}  // namespace qv
