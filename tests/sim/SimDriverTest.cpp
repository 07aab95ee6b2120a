// SPDX-License-Identifier: Apache-2.0
// The driver stand-in's I/O control codes and the WinUSB stand-in's interface, descriptors, pipes and
// policies.
#include "SimTestUtil.h"

#include "qvsensor/core/Errors.h"

#include <gtest/gtest.h>

namespace qv::sim::test {
namespace {

TBytes Header(uint16_t request, uint16_t value, uint16_t index, const TBytes& data = {}) {
    TBytes h;
    AppendU16(h, request);
    AppendU16(h, value);
    AppendU16(h, index);
    AppendU16(h, static_cast<uint16_t>(data.size()));
    h.insert(h.end(), data.begin(), data.end());
    return h;
}

TEST(SimDriver, IoControlCodesAreBuiltFromTheirFunctions) {
    // The codes are checked as fixed numbers, so any change in how they are built from their
    // function numbers shows here.
    EXPECT_EQ(kIoctlVendorRequest, 0x222000u);
    EXPECT_EQ(kIoctlGetDriverVersion, 0x222204u);
    EXPECT_EQ(kIoctlGetDeviceDescriptor, 0x222208u);
    EXPECT_EQ(kIoctlGetLogSize, 0x222214u);
    EXPECT_EQ(kIoctlGetLog, 0x222218u);
    EXPECT_EQ(kIoctlClearLog, 0x22221Cu);
    EXPECT_EQ(kIoctlEnableLog, 0x222220u);
    EXPECT_EQ(kIoctlDisableLog, 0x222224u);
}

// Each row gives a spec, a code and an output buffer size, and an answer fills the whole buffer.
// The device descriptor needs 0x207 or later and 18 bytes of room, with 17 refused. The log codes
// need 0x217 or later, and a code of an unused function fails even then.
TEST(SimDriver, AnswersByDriverVersion) {
    const struct {
        const char* Spec;
        uint32_t Code;
        uint32_t OutputSize;
        bool Ok;
        size_t Returned;
    } cases[] = {
        {"driver=0x20A", kIoctlGetDriverVersion, 2, true, 2},
        {"driver=none", kIoctlGetDriverVersion, 2, false, 0},
        {"driver=0x207", kIoctlGetDeviceDescriptor, 18, true, 18},
        {"driver=0x206", kIoctlGetDeviceDescriptor, 18, false, 0},
        {"driver=none", kIoctlGetDeviceDescriptor, 18, false, 0},
        {"driver=0x207", kIoctlGetDeviceDescriptor, 17, false, 0},
        {"driver=0x217", kIoctlGetLogSize, 8, true, 8},
        {"driver=0x216", kIoctlGetLogSize, 8, false, 0},
        {"driver=0x217", kIoctlEnableLog, 0, true, 0},
        {"driver=0x216", kIoctlEnableLog, 0, false, 0},
        {"driver=0x217", kIoctlClearLog, 0, true, 0},
        {"driver=0x217", kIoctlDisableLog, 0, true, 0},
        {"driver=0x217", IoctlCode(0x883), 0, false, 0},
    };
    for (const auto& c : cases) {
        TSimSensor sensor(Config(c.Spec), 1);
        const TSimIoctlReply reply = sensor.IoControl(c.Code, {}, c.OutputSize);
        EXPECT_EQ(reply.Outcome == TSimOutcome::Answered, c.Ok) << c.Spec << " " << std::hex << c.Code;
        EXPECT_EQ(reply.Returned, c.Returned) << c.Spec << " " << std::hex << c.Code;
    }
    TSimSensor sensor(Config("driver=0x20A,pid=0x1234,fw=33"), 1);
    // The version comes back low byte first, so 0x20A reads 0x0A, 0x02.
    EXPECT_EQ(sensor.IoControl(kIoctlGetDriverVersion, {}, 2).Output, (TBytes{0x0A, 0x02}));
    const TBytes d = sensor.IoControl(kIoctlGetDeviceDescriptor, {}, 18).Output;
    // This is a standard USB device descriptor: length 18, type 1, and idProduct at offset 10,
    // taken from pid.
    EXPECT_EQ(d[0], 18);
    EXPECT_EQ(d[1], 1);
    EXPECT_EQ(GetU16(&d[10]), 0x1234);
}

TEST(SimDriver, LogRecordsVendorRequestsWhileEnabled) {
    TSimSensor sensor(Config("driver=0x217"), 1);
    // This request is sent before the log is enabled, so the size read next is still zero.
    sensor.IoControl(kIoctlVendorRequest, Header(0x82, 100, 0), 0);
    EXPECT_EQ(GetU32(sensor.IoControl(kIoctlGetLogSize, {}, 8).Output.data()), 0u);
    sensor.IoControl(kIoctlEnableLog, {}, 0);
    sensor.IoControl(kIoctlVendorRequest, Header(0x82, 100, 0), 0);
    const uint32_t size = GetU32(sensor.IoControl(kIoctlGetLogSize, {}, 8).Output.data());
    EXPECT_GT(size, 0u);
    const TSimIoctlReply log = sensor.IoControl(kIoctlGetLog, {}, 4096);
    // GetLog returns exactly the size GetLogSize reported, and the text names the request in hex.
    EXPECT_EQ(log.Returned, size);
    const std::string text(log.Output.begin(), log.Output.end());
    EXPECT_NE(text.find("0x82"), std::string::npos) << text;
    sensor.IoControl(kIoctlClearLog, {}, 0);
    EXPECT_EQ(GetU32(sensor.IoControl(kIoctlGetLogSize, {}, 8).Output.data()), 0u);
}

TEST(SimDriver, VendorRequestTakesItsDirectionFromTheBuffers) {
    TSimSensor sensor(Config(""), 1);
    // output buffer: device to host of that length
    const TSimIoctlReply serial = sensor.IoControl(kIoctlVendorRequest, Header(0x40, 0, 0), 8);
    EXPECT_EQ(serial.Outcome, TSimOutcome::Answered);
    EXPECT_EQ(serial.Returned, 8u);
    // data behind the header: host to device; the count is the data bytes received
    const TSimIoctlReply clk = sensor.IoControl(kIoctlVendorRequest, Header(0xB5, 0, 0, {9, 0, 8, 0, 7, 0}), 0);
    EXPECT_EQ(clk.Outcome, TSimOutcome::Answered);
    EXPECT_EQ(clk.Returned, 6u);
    // Reading 0xB5 back through a six-byte buffer returns what was written.
    EXPECT_EQ(sensor.IoControl(kIoctlVendorRequest, Header(0xB5, 0, 0), 6).Output, (TBytes{9, 0, 8, 0, 7, 0}));
    // neither: no data stage
    EXPECT_EQ(sensor.IoControl(kIoctlVendorRequest, Header(0x82, 77, 0), 0).Outcome, TSimOutcome::Answered);
    // Request 0x82 sent with no data stage keeps its value, so reading it back gives 77 as two
    // bytes, low first.
    EXPECT_EQ(sensor.IoControl(kIoctlVendorRequest, Header(0x82, 0, 0), 2).Output, (TBytes{77, 0}));
    // a refusal of the firmware is a failed I/O control
    const TSimIoctlReply refused = sensor.IoControl(kIoctlVendorRequest, Header(0x99, 0, 0), 0);
    EXPECT_EQ(refused.Outcome, TSimOutcome::Refused);
    // Outcomes map to Windows error codes: ERROR_GEN_FAILURE for a firmware refusal,
    // ERROR_INVALID_PARAMETER for a bad header below.
    EXPECT_EQ(refused.Error, ERROR_GEN_FAILURE);
}

TEST(SimDriver, MalformedRequestHeadersAreRejected) {
    TSimSensor sensor(Config(""), 1);
    TBytes lying = Header(0xB5, 0, 0, {1, 2, 3});
    lying[6] = 9;  // claims more data than follows
    // There are three bad headers: three bytes, shorter than a header; a length of 9 with three
    // bytes behind it; and request 0x140, which does not fit the byte a USB control request has.
    const TBytes cases[] = {TBytes{0x40, 0, 0}, lying, Header(0x140, 0, 0)};
    for (const TBytes& input : cases) {
        const TSimIoctlReply reply = sensor.IoControl(kIoctlVendorRequest, input, 0);
        EXPECT_EQ(reply.Outcome, TSimOutcome::Refused);
        EXPECT_EQ(reply.Error, ERROR_INVALID_PARAMETER);
    }
    // data both ways at once is not a control transfer
    EXPECT_EQ(sensor.IoControl(kIoctlVendorRequest, Header(0xB5, 0, 0, {1, 2, 3, 4, 5, 6}), 6).Outcome,
              TSimOutcome::Refused);
}

TEST(SimDriver, RecordsFrameEachPayload) {
    TBytes stream;
    // Each record is the byte 0x88, then a 32-bit length low byte first, then the payload; an
    // empty payload still gets its five header bytes.
    TSimDriver::AppendRecord(stream, {1, 2, 3});
    TSimDriver::AppendRecord(stream, {});
    EXPECT_EQ(stream, (TBytes{0x88, 3, 0, 0, 0, 1, 2, 3, 0x88, 0, 0, 0, 0}));
}

TEST(SimWinUsb, PresentsOneBulkAndOneInterruptInPipe) {
    TSimSensor sensor(Config("binding=winusb"), 1);
    // Only interface 0 exists, and its descriptor is the 9-byte USB interface descriptor.
    const TSimWinUsbResult iface = sensor.InterfaceDescriptor(0);
    ASSERT_TRUE(iface.Ok);
    EXPECT_EQ(iface.Data.size(), 9u);
    EXPECT_EQ(iface.Data[4], 2);  // endpoints
    EXPECT_FALSE(sensor.InterfaceDescriptor(1).Ok);
    // Pipe indexes 0 and 1 are bulk IN 0x81 and interrupt IN 0x82, and index 2 has no pipe.
    const auto bulk = sensor.QueryPipe(0, 0), interrupt = sensor.QueryPipe(0, 1);
    ASSERT_TRUE(bulk && interrupt);
    EXPECT_EQ(bulk->PipeType, kPipeTypeBulk);
    EXPECT_EQ(bulk->PipeId, 0x81);
    EXPECT_EQ(interrupt->PipeType, kPipeTypeInterrupt);
    EXPECT_EQ(interrupt->PipeId, 0x82);
    EXPECT_FALSE(sensor.QueryPipe(0, 2));
    const TSimWinUsbResult device = sensor.GetDescriptor(1, 0, 0, 18);
    ASSERT_TRUE(device.Ok);
    EXPECT_EQ(device.Data.size(), 18u);
    // Descriptor type 2, the configuration, asked with room for 255 bytes returns its full 32.
    // That is 9 for the configuration, 9 for the interface and 7 for each of the two endpoints.
    EXPECT_EQ(sensor.GetDescriptor(2, 0, 0, 255).Data.size(), 32u);
}

// A policy value must have its expected size: four bytes for the transfer timeout, so a one-byte
// set and a two-byte read are refused. Raw I/O is taken on endpoint 0x81 but not on 0x03, which
// the interface lacks, and the maximum transfer size cannot be set.
TEST(SimWinUsb, KeepsPipePolicies) {
    TSimSensor sensor(Config("binding=winusb"), 1);
    TBytes timeout;
    AppendU32(timeout, 10000);
    EXPECT_TRUE(sensor.SetPipePolicy(0, kPolicyPipeTransferTimeout, timeout).Ok);
    EXPECT_EQ(sensor.GetPipePolicy(0, kPolicyPipeTransferTimeout, 4).Data, timeout);
    EXPECT_TRUE(sensor.SetPipePolicy(0x81, kPolicyRawIo, {1}).Ok);
    EXPECT_EQ(sensor.GetPipePolicy(0x81, kPolicyRawIo, 1).Data, TBytes{1});
    EXPECT_FALSE(sensor.SetPipePolicy(0x03, kPolicyRawIo, {1}).Ok);
    EXPECT_FALSE(sensor.SetPipePolicy(0, kPolicyPipeTransferTimeout, {1}).Ok);
    EXPECT_FALSE(sensor.SetPipePolicy(0, kPolicyMaximumTransferSize, timeout).Ok);
    EXPECT_FALSE(sensor.GetPipePolicy(0, kPolicyPipeTransferTimeout, 2).Ok);
}

TEST(SimWinUsb, ControlTransfersReachTheFirmwareAndStandardDescriptors) {
    TSimSensor sensor(Config("binding=winusb"), 1);
    // A vendor request reaches the firmware. GET_DESCRIPTOR (6) with value 0x0100 asks for the
    // device descriptor, and request type 0x80 marks it standard, device to host.
    EXPECT_EQ(sensor.Control(In(0x44, 4)).Data.size(), 4u);
    TSimControlRequest getDescriptor = In(6, 18, 0x0100);
    getDescriptor.RequestType = 0x80;
    const TSimReply d = sensor.Control(getDescriptor);
    EXPECT_EQ(d.Outcome, TSimOutcome::Answered);
    EXPECT_EQ(d.Data.size(), 18u);
    TSimControlRequest classRequest = Write(1);
    classRequest.RequestType = 0x21;
    EXPECT_EQ(sensor.Control(classRequest).Outcome, TSimOutcome::Refused);
}

}  // namespace
}  // namespace qv::sim::test
