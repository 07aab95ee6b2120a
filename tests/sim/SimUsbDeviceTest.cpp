// SPDX-License-Identifier: Apache-2.0
// The host's own device class reading a simulated sensor: TUsbDevice opens the socket, reads the
// driver stream in its 10240-byte reads, and the pictures come through whole.
#include "SimTestUtil.h"

#include "sim/SimHost.h"

#include "qvsensor/core/Component.h"
#include "qvsensor/usb/UsbDevice.h"
#include "qvsensor/usb/WinUsb.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qv::sim::test {
namespace {

/// Collects every buffer the device reads.
class TCollectingDevice : public TUsbDevice {
public:
    using TUsbDevice::TUsbDevice;
    // Appends the first Size bytes of each read to Stream and counts the call, so the test can
    // check both the joined bytes and the number of reads.
    void DataReceived(TDataBlock Buffer, int32_t Size) override {
        Stream.insert(Stream.end(), Buffer.get(), Buffer.get() + Size);
        ++Reads;
    }
    TBytes Stream;
    int Reads = 0;
};

TEST(SimUsbDevice, ReadsPicturesOfASimulatedSensor) {
    char pattern[] = "/tmp/qvsim-usb-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    {
        TSimHostOptions options;
        options.MaxRate = true;
        TSimHost host(pattern, options);
        std::string error;
        ASSERT_TRUE(host.Plug(Config("name=qv"), error)) << error;
        auto device = TComponent::Make<TCollectingDevice>(host.DevicePath("qv"));
        device->PollReads(false);
        ASSERT_TRUE(device->Open()) << device->LastError();
        const uint8_t start[8] = {0x80, 0, 0, 0, 0, 0, 0, 0};
        // A first byte of 0x80 starts the sensor, the same code the libusb tests send as their
        // start request.
        ASSERT_TRUE(DeviceIoControl(device->Handle(), 0x222000, start, 8, nullptr, 0, nullptr, 10000));
        // 103 records with 5 header bytes each give 515; adding 55, 6400 and 102 makes 7072 bytes
        // a picture, or 21216 for three.
        const size_t picture = 103 * 5 + 55 + 6400 + 102;  // records, start payload, pixels, index bytes
        while (device->Stream.size() < 3 * picture) device->Poll();
        // three whole pictures, framed as 0x88 records, however the reads cut them
        size_t at = 0, starts = 0;
        // Each record is 0x88, a 32-bit length n and then n bytes; a record cut off at the end of
        // the stream stops the walk without being counted.
        while (at + 5 <= device->Stream.size()) {
            ASSERT_EQ(device->Stream[at], 0x88);
            const uint32_t n = GetU32(&device->Stream[at + 1]);
            if (at + 5 + n > device->Stream.size()) break;
            if (device->Stream[at + 5] == 0) ++starts;
            at += 5 + n;
        }
        EXPECT_GE(starts, 3u);
        // At most one read per full 10240 bytes plus four per picture start: 21216 bytes with 3
        // starts allow 2 + 12 = 14 reads.
        EXPECT_LE(device->Reads, static_cast<int>(device->Stream.size() / 10240 + 4 * starts));
        device->Close();
    }
    std::filesystem::remove_all(pattern);
}

TEST(SimUsbDevice, WinUsbBindingAcceptsOnlyTheWinUsbBoundSensor) {
    char pattern[] = "/tmp/qvsim-winusb-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    {
        TSimHost host(pattern);
        std::string error;
        ASSERT_TRUE(host.Plug(Config("name=w,binding=winusb,pid=0x77"), error)) << error;
        ASSERT_TRUE(host.Plug(Config("name=d"), error)) << error;
        // Without a binding the sensor opens as a driver stream that refuses interface queries;
        // binding=winusb gives socket pipes that answer them.
        const auto driverBound = OpenDeviceTransport(host.DevicePath("d"));
        ASSERT_NE(driverBound, nullptr);
        EXPECT_EQ(driverBound->Kind(), TTransportKind::DriverStream);
        USB_INTERFACE_DESCRIPTOR refused{};
        EXPECT_FALSE(driverBound->QueryInterfaceSettings(0, &refused));
        const auto handle = OpenDeviceTransport(host.DevicePath("w"));
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(handle->Kind(), TTransportKind::SocketPipes);
        uint8_t descriptor[18] = {};
        uint32_t length = 0;
        // Type 1 is the 18-byte device descriptor, and its idProduct at offset 10 is the spec's
        // pid=0x77.
        ASSERT_TRUE(handle->GetDescriptor(1, 0, 0, descriptor, sizeof descriptor, &length));
        EXPECT_EQ(length, 18u);
        EXPECT_EQ(GetU16(&descriptor[10]), 0x77);
        USB_INTERFACE_DESCRIPTOR iface{};
        ASSERT_TRUE(handle->QueryInterfaceSettings(0, &iface));
        EXPECT_EQ(iface.bNumEndpoints, 2);
        WINUSB_PIPE_INFORMATION pipe{};
        ASSERT_TRUE(handle->QueryPipe(0, 0, &pipe));
        // Endpoint 0x81 is the bulk IN pipe.
        EXPECT_EQ(pipe.PipeId, 0x81);
        const uint32_t timeout = 10000;
        EXPECT_TRUE(handle->SetPipePolicy(0, PIPE_TRANSFER_TIMEOUT, 4, &timeout));
    }
    std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace qv::sim::test
