// SPDX-License-Identifier: Apache-2.0
// The codec alone: what each encoder writes decodes to the same message, and arbitrary bytes never make a
// decoder read outside what it was given or accept a length beyond its bound.

#include "qvsensor/transport/DeviceProtocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace qv {
namespace {

// Decodes the frame header from the message's first FRAME_HEADER_SIZE bytes into header, so
// callers can check Id and Type. It expects the message to hold exactly one frame, header plus
// header.Length bytes, and returns a view into message past the header, which is valid only while
// message is unchanged.
std::span<const uint8_t> BodyOf(const std::vector<uint8_t>& message, TFrameHeader& header) {
    EXPECT_EQ(DecodeFrameHeader(message.data(), header), TProtocolError::None);
    EXPECT_EQ(message.size(), FRAME_HEADER_SIZE + header.Length);
    return std::span(message).subspan(FRAME_HEADER_SIZE);
}

TEST(DeviceProtocolTest, WhatIsEncodedDecodesTheSame) {
    TFrameHeader header;
    std::vector<uint8_t> m;
    const std::vector<uint8_t> input{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

    // Message id 7 goes into the frame header, so it is read from header, not from the decoded
    // body.
    EncodeIoControl(m, 7, {0x222000, 64, input});
    TIoControlMsg io;
    ASSERT_EQ(DecodeIoControl(BodyOf(m, header), io), TProtocolError::None);
    EXPECT_EQ(header.Id, 7u);
    EXPECT_EQ(io.Code, 0x222000u);
    EXPECT_EQ(io.OutputSize, 64u);
    // std::equal over both ranges checks the length as well as every byte of the ten-byte input.
    EXPECT_TRUE(std::equal(io.Input.begin(), io.Input.end(), input.begin(), input.end()));

    // Each message starts from an empty vector, so BodyOf's size check sees that message alone.
    m.clear();
    // Only three bytes of input go out as data, so the decoded Data must come back with exactly
    // three entries.
    EncodeControlTransfer(m, 8, {{0x40, 0x82, 0x1234, 0x5678, 3}, std::span(input).first(3)});
    TControlTransferMsg control;
    ASSERT_EQ(DecodeControlTransfer(BodyOf(m, header), control), TProtocolError::None);
    EXPECT_EQ(control.Setup.wValue, 0x1234);
    EXPECT_EQ(control.Setup.wIndex, 0x5678);
    EXPECT_EQ(control.Data.size(), 3u);

    m.clear();
    EncodeRead(m, 9, {0x81, 512});
    TReadMsg read;
    ASSERT_EQ(DecodeRead(BodyOf(m, header), read), TProtocolError::None);
    EXPECT_EQ(read.Pipe, 0x81);
    EXPECT_EQ(read.Size, 512u);

    m.clear();
    // A completion that carries four bytes of data.
    EncodeCompletion(m, 10, {0, 4, std::span(input).first(4)});
    TCompletionMsg completion;
    ASSERT_EQ(DecodeCompletion(BodyOf(m, header), completion), TProtocolError::None);
    EXPECT_EQ(completion.Count, 4u);
    // It fits a bound of {4, 4} but not {3, 3}: four bytes against a limit of three gives
    // BadLength.
    EXPECT_EQ(CheckCompletion(completion, {4, 4}), TProtocolError::None);
    EXPECT_EQ(CheckCompletion(completion, {3, 3}), TProtocolError::BadLength);

    m.clear();
    EncodeHelloAnswer(m, {DEVICE_PROTOCOL_MAGIC, 1, TDeviceBinding::WinUsb});
    THelloAnswerMsg hello;
    ASSERT_EQ(DecodeHelloAnswer(BodyOf(m, header), hello), TProtocolError::None);
    EXPECT_EQ(hello.Binding, TDeviceBinding::WinUsb);

    m.clear();
    EncodeHelloRefusal(m, {DEVICE_PROTOCOL_MAGIC, 170});
    THelloRefusalMsg refusal;
    ASSERT_EQ(DecodeHelloRefusal(BodyOf(m, header), refusal), TProtocolError::None);
    EXPECT_EQ(static_cast<TMessageType>(header.Type), TMessageType::HelloRefusal);
    EXPECT_EQ(refusal.Status, 170u);
    m.clear();
    EncodeHelloRefusal(m, {DEVICE_PROTOCOL_MAGIC, 0});  // a refusal always says why
    EXPECT_EQ(DecodeHelloRefusal(BodyOf(m, header), refusal), TProtocolError::BadField);

    // Pipe info is a fixed-size record written straight into a buffer, with no frame header around
    // it.
    uint8_t info[PIPE_INFO_SIZE];
    EncodePipeInfo({3, 0x82, 0x0200, 1}, info);
    const TPipeInfo pipe = DecodePipeInfo(info);
    EXPECT_EQ(pipe.MaximumPacketSize, 0x200);
    EXPECT_EQ(pipe.PipeId, 0x82);
}

// A cheap deterministic fuzz: random headers and bodies through every decoder (run under the sanitizers).
TEST(DeviceProtocolTest, ArbitraryBytesStayWithinTheirBounds) {
    using TDecoder = std::function<TProtocolError(std::span<const uint8_t>)>;
    // Each decoder gets the raw body and a fresh message, and returns only its error. Bound checks
    // that need the decoded fields sit inside their lambda.
    const std::vector<TDecoder> decoders{
        [](auto b) { THelloMsg m; return DecodeHello(b, m); },
        [](auto b) { THelloAnswerMsg m; return DecodeHelloAnswer(b, m); },
        [](auto b) { THelloRefusalMsg m; return DecodeHelloRefusal(b, m); },
        [](auto b) {
            TIoControlMsg m;
            const auto e = DecodeIoControl(b, m);
            // Whatever the error, the decoded input may never claim more bytes than the body
            // holds.
            EXPECT_LE(m.Input.size(), b.size());
            return e;
        },
        [](auto b) {
            TReadMsg m;
            const auto e = DecodeRead(b, m);
            // Only an accepted read must respect MAX_READ_SIZE; a rejected one may leave any size.
            EXPECT_TRUE(e != TProtocolError::None || m.Size <= MAX_READ_SIZE);
            return e;
        },
        [](auto b) {
            TControlTransferMsg m;
            const auto e = DecodeControlTransfer(b, m);
            // An accepted control transfer carries no more data than its setup's wLength
            // announces.
            EXPECT_TRUE(e != TProtocolError::None || m.Data.size() <= m.Setup.wLength);
            return e;
        },
        [](auto b) { TQueryInterfaceMsg m; return DecodeQueryInterface(b, m); },
        [](auto b) { TQueryPipeMsg m; return DecodeQueryPipe(b, m); },
        [](auto b) { TPipePolicyMsg m; return DecodeSetPipePolicy(b, m); },
        [](auto b) { TPipePolicyMsg m; return DecodeGetPipePolicy(b, m); },
        [](auto b) { TResetPipeMsg m; return DecodeResetPipe(b, m); },
        [](auto b) {
            TCompletionMsg m;
            const auto e = DecodeCompletion(b, m);
            // A completion is also checked against a bound of 16, so its length rules run on
            // random input too.
            return e != TProtocolError::None ? e : CheckCompletion(m, {16, 16});
        },
    };
    // A fixed seed makes every run see the same bytes, so a failure repeats.
    std::mt19937 random(20261216);
    for (int round = 0; round < 20000; ++round) {
        uint8_t headerBytes[FRAME_HEADER_SIZE];
        for (uint8_t& b : headerBytes) b = static_cast<uint8_t>(random());
        if (round % 2) headerBytes[2] = headerBytes[3] = 0;  // get past the reserved check half the time
        TFrameHeader header;
        if (DecodeFrameHeader(headerBytes, header) == TProtocolError::None) {
            // Any header the decoder accepts must already keep its length within MAX_BODY_SIZE.
            ASSERT_LE(header.Length, MAX_BODY_SIZE);
        }

        // The body's size is exactly what a decoder gets: a vector of that size, nothing around it.
        std::vector<uint8_t> body(random() % 40);
        // Bodies run from 0 to 39 bytes, so empty and truncated bodies come up often.
        for (uint8_t& b : body) b = static_cast<uint8_t>(random());
        // Rounds go through the twelve decoders in turn, so each sees about 1,666 bodies. The
        // result is dropped: only the checks inside and the sanitizers judge it.
        decoders[static_cast<size_t>(round) % decoders.size()](body);
    }
}

}  // namespace
}  // namespace qv
