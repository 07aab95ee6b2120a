// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The entry of the answers fuzz target: what a device answers, as the library decodes it. A device
/// end serves a socket and answers each request of a sensor's open (identity, versions, descriptors,
/// settings, flash records) and of the driver log with the next answer of the input; the sensor opens
/// it and reads its identity and log. Also the descriptor parsers of USB devices (device, configuration,
/// BOS and the OS descriptors) on raw bytes. Header-only, shared by the libFuzzer program and the
/// seed-replay test.
///
/// Input layout. Byte 0: bit 0 clear, a sensor on a device: bit 1 binds it to the generic USB driver,
/// which then takes an 18-byte device descriptor, a 9-byte interface descriptor, a pipe count (0-3) and
/// 5 bytes per pipe (type, id, packet size, interval) from the input first. The rest is answers, each a
/// length byte and that many bytes (0xFF: refused); when they run out every request is refused.
/// Bit 0 set: the rest is given to the USB descriptor parsers.

#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzDirectory.h"
#include "qvsensor/core/DebugOutput.h"
#include "qvsensor/devicehost/DeviceHost.h"
#include "qvsensor/core/Errors.h"
#include "qvsensor/transport/UsbDescriptors.h"
#include "qvsensor/sensor/OrlixUsbQV.h"

namespace qv::fuzz {

inline volatile uint64_t& AnswersSink() {
    static volatile uint64_t value = 0;
    return value;
}

/// A private device directory for the whole process, removed when it ends.
inline const std::string& AnswersDirectory() {
    static const TFuzzDirectory directory("answers");
    return directory.Path();
}

/// The answers of the input, handed out in the order the device is asked (from the device's thread).
class TScriptedAnswers {
public:
    TScriptedAnswers(const uint8_t* data, size_t size) : fData(data), fSize(size) {}
    TDeviceAnswer Next(uint32_t room) {
        std::lock_guard lock(fMutex);
        if (fAt >= fSize || fData[fAt] == 0xFF) {
            fAt = fAt < fSize ? fAt + 1 : fAt;
            return TDeviceAnswer::Refuse(ERROR_GEN_FAILURE);
        }
        const size_t length = std::min<size_t>(fData[fAt], fSize - fAt - 1);
        std::vector<uint8_t> bytes(fData + fAt + 1, fData + fAt + 1 + length);
        fAt += 1 + length;
        if (room == 0) return TDeviceAnswer::Ok();  // an OUT request: accepted
        return TDeviceAnswer::Ok(std::move(bytes));
    }

private:
    std::mutex fMutex;
    const uint8_t* fData;
    size_t fSize;
    size_t fAt = 0;
};

inline void FeedSensorAnswers(bool winUsb, const uint8_t* data, size_t size) {
    TDeviceHostConfig config;
    config.Directory = AnswersDirectory();
    config.Name = "answers";
    if (winUsb) {
        if (size < 18 + INTERFACE_DESCRIPTOR_SIZE + 1) return;
        config.Binding = TDeviceBinding::WinUsb;
        config.DeviceDescriptor.assign(data, data + 18);
        std::copy(data + 18, data + 18 + INTERFACE_DESCRIPTOR_SIZE, config.InterfaceDescriptor.begin());
        data += 18 + INTERFACE_DESCRIPTOR_SIZE;
        size -= 18 + INTERFACE_DESCRIPTOR_SIZE;
        const size_t pipes = data[0] % 4;
        ++data;
        --size;
        for (size_t i = 0; i < pipes && size >= PIPE_INFO_SIZE; ++i) {
            config.Pipes.push_back({data[0], data[1], static_cast<uint16_t>(data[2] | data[3] << 8), data[4]});
            data += PIPE_INFO_SIZE;
            size -= PIPE_INFO_SIZE;
        }
    }
    TScriptedAnswers answers(data, size);
    TDeviceHost host(config);
    host.OnIoControl([&answers](const TIoControlRequest& r) { return answers.Next(r.OutputSize); });
    host.OnControlTransfer([&answers](const TControlRequest& r) {
        return answers.Next(r.Setup.DeviceToHost() ? r.Setup.wLength : 0);
    });
    if (!host.Start()) return;

    auto sensor = TComponent::Make<TOrlixUsbQVSensor>(host.Path());
    sensor->RequestTimeout(1000);
    uint64_t sink = 0;
    if (sensor->Open()) {
        sink += sensor->VersionFW() + sensor->VersionHW() + sensor->ProtocolVersionMajor();
        sink += sensor->ModelDescription().size() + sensor->ModelType().size() + sensor->DriverVersionStr().size();
        sink += sensor->DeviceDescriptor().idProduct;
        uint32_t logSize = 0;
        if (sensor->GetLogSize(logSize)) {
            std::vector<uint8_t> log(std::min<uint32_t>(logSize, 1u << 16) + 1);
            uint32_t got = 0;
            if (sensor->GetLog(log.data(), static_cast<uint32_t>(log.size()), got) && got > log.size()) std::abort();
        }
        TOrlixStubVersion stub{};
        if (sensor->GetStubVersion(&stub)) sink += 1;
        sensor->Close();
    }
    AnswersSink() = sink;
}

inline void FeedUsbDescriptors(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    uint64_t sink = 0;
    if (const auto summary = SummarizeUsbDescriptors(bytes)) sink += summary->Vendor + summary->ShapeWhy.size();
    if (const auto capability = FindMsOs20Capability(bytes)) sink += capability->SetLength;
    for (const std::string& guid : MsOs20InterfaceGuids(bytes)) sink += guid.size();
    if (const auto code = MsOs10VendorCode(bytes)) sink += *code;
    for (const std::string& guid : MsOs10InterfaceGuids(bytes)) sink += guid.size();
    AnswersSink() = sink;
}

inline int FuzzAnswersInput(const uint8_t* data, size_t size) {
    const TDebugCapture quiet([](std::string_view) {});
    if (size < 1 || AnswersDirectory().empty()) return 0;
    if (data[0] & 1)
        FeedUsbDescriptors(data + 1, size - 1);
    else
        FeedSensorAnswers((data[0] & 2) != 0, data + 1, size - 1);
    return 0;
}

}  // namespace qv::fuzz
