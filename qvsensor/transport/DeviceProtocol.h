// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The device protocol: what travels on the Unix-domain socket of a present sensor between the host
/// (the client, DeviceFile) and the device (the server, DeviceHost). docs/device-protocol.md is its
/// description; this unit is its only encoder and decoder, shared by both ends.
///
/// Every message is a 12-byte frame header (type, reserved, id, body length; little-endian) and a body.
/// DecodeFrameHeader checks the type and the body length against the bound of that type before anyone
/// reads or allocates the body; the body decoders check the exact layout. Nothing here does I/O or keeps
/// state, so the codec can be fed arbitrary bytes.
///
/// Thread contract: thread-safe (no I/O and no state).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "qvsensor/core/LittleEndian.h"

namespace qv {

/// Protocol magic "QVDP" as a little-endian word, and the versions this codec speaks. Version 2 adds the
/// hello refusal (a device held by another connection says so instead of closing without a word).
inline constexpr uint32_t DEVICE_PROTOCOL_MAGIC = 0x50445651;
inline constexpr uint16_t DEVICE_PROTOCOL_MIN_VERSION = 1;
inline constexpr uint16_t DEVICE_PROTOCOL_VERSION = 2;
/// The first version with the hello refusal.
inline constexpr uint16_t DEVICE_PROTOCOL_REFUSAL_VERSION = 2;

inline constexpr size_t FRAME_HEADER_SIZE = 12;
/// Largest read (driver stream or pipe) the host may ask for.
inline constexpr uint32_t MAX_READ_SIZE = 1u << 20;
/// Largest input of an I/O control request: a vendor request header and a 16-bit data stage.
inline constexpr uint32_t MAX_IOCTL_INPUT = 8 + 65535;
/// Largest output of an I/O control request (a driver log may be long).
inline constexpr uint32_t MAX_IOCTL_OUTPUT = 1u << 20;
/// Largest value of a pipe policy.
inline constexpr uint32_t MAX_POLICY_VALUE = 256;
/// Status and count in front of the data of every completion.
inline constexpr size_t COMPLETION_PREFIX_SIZE = 8;
/// Largest body of any message: a completion carrying a whole read.
inline constexpr uint32_t MAX_BODY_SIZE = COMPLETION_PREFIX_SIZE + MAX_READ_SIZE;

/// Size of a USB setup packet, a standard interface descriptor and our pipe description.
inline constexpr size_t SETUP_PACKET_SIZE = 8;
inline constexpr size_t INTERFACE_DESCRIPTOR_SIZE = 9;
inline constexpr size_t PIPE_INFO_SIZE = 5;

/// Pipe number of the driver-bound read stream in a READ message.
inline constexpr uint8_t DRIVER_STREAM_PIPE = 0;

/// How the device is bound on the host: to the maker's driver or to the generic USB driver.
enum class TDeviceBinding : uint8_t { Driver = 1, WinUsb = 2 };

enum class TMessageType : uint16_t {
    // host to device
    Hello = 0x01,
    IoControl = 0x02,
    Read = 0x03,
    Cancel = 0x04,
    ControlTransfer = 0x05,
    QueryInterface = 0x06,
    QueryPipe = 0x07,
    SetPipePolicy = 0x08,
    GetPipePolicy = 0x09,
    ResetPipe = 0x0A,
    // device to host
    HelloAnswer = 0x81,
    Completion = 0x82,
    HelloRefusal = 0x83,  ///< version 2: the device will not serve this connection (the status says why)
};

/// True for the types the host sends, false for those the device sends.
bool IsHostMessage(TMessageType type);

struct TFrameHeader {
    uint16_t Type = 0;
    uint16_t Reserved = 0;  ///< always 0
    uint32_t Id = 0;        ///< request id chosen by the host; echoed by the completion
    uint32_t Length = 0;    ///< body bytes after the header
};
static_assert(sizeof(TFrameHeader) == FRAME_HEADER_SIZE);
static_assert(offsetof(TFrameHeader, Type) == 0 && offsetof(TFrameHeader, Reserved) == 2);
static_assert(offsetof(TFrameHeader, Id) == 4 && offsetof(TFrameHeader, Length) == 8);

/// Why a message was refused (a protocol error fails the connection).
enum class TProtocolError : uint8_t {
    None,
    UnknownType,
    BadReserved,
    BadLength,    ///< body length outside the bounds of its type
    BadField,     ///< a field outside its range
    BadMagic,
    BadVersion,
};
const char* ProtocolErrorText(TProtocolError error);

/// Reads a frame header from FRAME_HEADER_SIZE bytes and checks it; Length is within the bound of Type.
TProtocolError DecodeFrameHeader(const uint8_t* bytes, TFrameHeader& header);
void EncodeFrameHeader(const TFrameHeader& header, uint8_t* bytes);

/// The frame reader of both ends: hands every whole frame at the front of `bytes` to `onFrame(header,
/// body)` and sets `consumed` to the bytes those frames took; a partial frame waits for the rest. A header
/// is checked before its body is waited for, so no length beyond its type's bound is ever buffered.
/// False at the first malformed header or type `accepts(type)` refuses (`why` says which), or at the first
/// frame `onFrame` refuses (it sets `why`).
template <class Accepts, class OnFrame>
bool ReadFrames(std::span<const uint8_t> bytes, size_t& consumed, std::string& why, Accepts accepts,
                OnFrame onFrame) {
    consumed = 0;
    while (bytes.size() - consumed >= FRAME_HEADER_SIZE) {
        TFrameHeader header;
        TProtocolError error = DecodeFrameHeader(bytes.data() + consumed, header);
        if (error == TProtocolError::None && !accepts(static_cast<TMessageType>(header.Type)))
            error = TProtocolError::UnknownType;
        if (error != TProtocolError::None) {
            why = ProtocolErrorText(error);
            return false;
        }
        if (bytes.size() - consumed - FRAME_HEADER_SIZE < header.Length) break;
        if (!onFrame(header, bytes.subspan(consumed + FRAME_HEADER_SIZE, header.Length))) return false;
        consumed += FRAME_HEADER_SIZE + header.Length;
    }
    return true;
}

// ---- message bodies -------------------------------------------------------------------------

struct THelloMsg {
    uint32_t Magic = DEVICE_PROTOCOL_MAGIC;
    uint16_t MinVersion = DEVICE_PROTOCOL_MIN_VERSION;
    uint16_t MaxVersion = DEVICE_PROTOCOL_VERSION;
};
struct THelloAnswerMsg {
    uint32_t Magic = DEVICE_PROTOCOL_MAGIC;
    uint16_t Version = DEVICE_PROTOCOL_VERSION;
    TDeviceBinding Binding = TDeviceBinding::Driver;
};
/// Sent instead of the hello answer to a host that speaks version 2, before the device closes the
/// connection. Status is never 0 (ERROR_BUSY: another connection holds the device).
struct THelloRefusalMsg {
    uint32_t Magic = DEVICE_PROTOCOL_MAGIC;
    uint32_t Status = 0;
};
struct TIoControlMsg {
    uint32_t Code = 0;
    uint32_t OutputSize = 0;
    std::span<const uint8_t> Input;  ///< points into the decoded body
};
struct TReadMsg {
    uint8_t Pipe = DRIVER_STREAM_PIPE;
    uint32_t Size = 0;
};
/// The 8-byte USB setup packet.
struct TSetupPacket {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
    bool DeviceToHost() const { return (bmRequestType & 0x80) != 0; }
};
struct TControlTransferMsg {
    TSetupPacket Setup;
    std::span<const uint8_t> Data;  ///< host-to-device data stage: exactly wLength bytes; empty for reads
};
struct TQueryInterfaceMsg {
    uint8_t AlternateSetting = 0;
};
struct TQueryPipeMsg {
    uint8_t AlternateSetting = 0;
    uint8_t PipeIndex = 0;
};
struct TPipePolicyMsg {
    uint8_t Pipe = 0;
    uint32_t PolicyType = 0;
    uint32_t MaxLength = 0;          ///< GetPipePolicy only
    std::span<const uint8_t> Value;  ///< SetPipePolicy only
};
struct TResetPipeMsg {
    uint8_t Pipe = 0;
};
/// The single answer to a request: status 0 is success, otherwise an error code of Errors.h.
struct TCompletionMsg {
    uint32_t Status = 0;
    uint32_t Count = 0;             ///< bytes moved: the data length, or what an OUT data stage delivered
    std::span<const uint8_t> Data;  ///< device-to-host data
};

/// One pipe of the interface, as the generic driver describes it.
struct TPipeInfo {
    uint8_t PipeType = 0;  ///< 0 control, 1 isochronous, 2 bulk, 3 interrupt
    uint8_t PipeId = 0;    ///< endpoint address, bit 7 set for IN
    uint16_t MaximumPacketSize = 0;
    uint8_t Interval = 0;
};

// Encoders append one whole message (header and body) to out.
void EncodeHello(std::vector<uint8_t>& out, const THelloMsg& msg);
void EncodeHelloAnswer(std::vector<uint8_t>& out, const THelloAnswerMsg& msg);
void EncodeHelloRefusal(std::vector<uint8_t>& out, const THelloRefusalMsg& msg);
void EncodeIoControl(std::vector<uint8_t>& out, uint32_t id, const TIoControlMsg& msg);
void EncodeRead(std::vector<uint8_t>& out, uint32_t id, const TReadMsg& msg);
void EncodeCancel(std::vector<uint8_t>& out, uint32_t id);
void EncodeControlTransfer(std::vector<uint8_t>& out, uint32_t id, const TControlTransferMsg& msg);
void EncodeQueryInterface(std::vector<uint8_t>& out, uint32_t id, const TQueryInterfaceMsg& msg);
void EncodeQueryPipe(std::vector<uint8_t>& out, uint32_t id, const TQueryPipeMsg& msg);
void EncodeSetPipePolicy(std::vector<uint8_t>& out, uint32_t id, const TPipePolicyMsg& msg);
void EncodeGetPipePolicy(std::vector<uint8_t>& out, uint32_t id, const TPipePolicyMsg& msg);
void EncodeResetPipe(std::vector<uint8_t>& out, uint32_t id, const TResetPipeMsg& msg);
/// A completion whose data is written separately (the header and prefix only; Data is ignored).
void EncodeCompletionPrefix(std::vector<uint8_t>& out, uint32_t id, uint32_t status, uint32_t count,
                            uint32_t dataLength);
void EncodeCompletion(std::vector<uint8_t>& out, uint32_t id, const TCompletionMsg& msg);

// Decoders read a body whose length DecodeFrameHeader already bounded; spans point into body.
TProtocolError DecodeHello(std::span<const uint8_t> body, THelloMsg& msg);
TProtocolError DecodeHelloAnswer(std::span<const uint8_t> body, THelloAnswerMsg& msg);
TProtocolError DecodeHelloRefusal(std::span<const uint8_t> body, THelloRefusalMsg& msg);
TProtocolError DecodeIoControl(std::span<const uint8_t> body, TIoControlMsg& msg);
TProtocolError DecodeRead(std::span<const uint8_t> body, TReadMsg& msg);
TProtocolError DecodeControlTransfer(std::span<const uint8_t> body, TControlTransferMsg& msg);
TProtocolError DecodeQueryInterface(std::span<const uint8_t> body, TQueryInterfaceMsg& msg);
TProtocolError DecodeQueryPipe(std::span<const uint8_t> body, TQueryPipeMsg& msg);
TProtocolError DecodeSetPipePolicy(std::span<const uint8_t> body, TPipePolicyMsg& msg);
TProtocolError DecodeGetPipePolicy(std::span<const uint8_t> body, TPipePolicyMsg& msg);
TProtocolError DecodeResetPipe(std::span<const uint8_t> body, TResetPipeMsg& msg);
TProtocolError DecodeCompletion(std::span<const uint8_t> body, TCompletionMsg& msg);

/// What a completion may carry for the request it answers: a successful completion's data and count
/// must stay within these (and, where data is expected, the count is the data length); a failed one
/// carries neither.
struct TCompletionBound {
    uint32_t MaxData = 0;
    uint32_t MaxCount = 0;
    uint32_t ExactDataOnSuccess = UINT32_MAX;  ///< fixed-size answers (interface, pipe); UINT32_MAX: any
};
TProtocolError CheckCompletion(const TCompletionMsg& msg, const TCompletionBound& bound);

void EncodeSetupPacket(const TSetupPacket& setup, uint8_t* bytes);
TSetupPacket DecodeSetupPacket(const uint8_t* bytes);
void EncodePipeInfo(const TPipeInfo& info, uint8_t* bytes);
TPipeInfo DecodePipeInfo(const uint8_t* bytes);

// Little-endian helpers shared by both ends: the names of core/LittleEndian.h's helpers in the
// protocol's code.
inline constexpr auto GetLE16 = le::U16;
inline constexpr auto GetLE32 = le::U32;
inline constexpr auto PutLE16 = le::PutU16;
inline constexpr auto PutLE32 = le::PutU32;

}  // namespace qv
