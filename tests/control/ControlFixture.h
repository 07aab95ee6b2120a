// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// What the control tests share: a private device directory with simulated sensors hosted in-process,
/// the request log of every sensor, and a QV sensor object opened on one of them, over the transport
/// the test is parameterised with.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "qvsensor/core/Component.h"
#include "qvsensor/sensor/OrlixUsbQV.h"
#include "sim/SimHost.h"

namespace qv::test {

using sim::TSimBinding;
using sim::TSimLogEntry;

/// One logged control request in a form that compares and prints well.
struct TSent {
    uint8_t Type = 0;
    uint8_t Request = 0;
    uint16_t Value = 0;
    uint16_t Index = 0;
    uint32_t Length = 0;
    bool operator==(const TSent&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const TSent& s) {
    return os << "{type 0x" << std::hex << int(s.Type) << ", request 0x" << int(s.Request) << ", value 0x" << s.Value
              << ", index 0x" << s.Index << std::dec << ", length " << s.Length << "}";
}

inline TSent Out(uint8_t request, uint16_t value = 0, uint16_t index = 0, uint32_t length = 0) {
    return {0x40, request, value, index, length};
}
inline TSent In(uint8_t request, uint32_t length, uint16_t value = 0, uint16_t index = 0) {
    return {0xC0, request, value, index, length};
}

inline std::string BindingName(TSimBinding binding) { return binding == TSimBinding::WinUsb ? "WinUsb" : "Driver"; }

class ControlTest : public ::testing::TestWithParam<TSimBinding> {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-control-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        fDir = pattern;
        sim::TSimHostOptions options;
        options.Log = [this](const TSimLogEntry& entry) {
            std::lock_guard lock(fLogMutex);
            fLog.push_back(entry);
        };
        fHost = std::make_unique<sim::TSimHost>(fDir, options);
    }

    void TearDown() override {
        fSensor.reset();
        fHost.reset();
        std::filesystem::remove_all(fDir);
    }

    /// The spec with the transport of the test's parameter.
    std::string WithBinding(const std::string& spec) const {
        const std::string binding = GetParam() == TSimBinding::WinUsb ? "binding=winusb" : "binding=driver";
        return spec.empty() ? binding : spec + "," + binding;
    }

    /// Plugs a simulated sensor named "qv" (replacing any earlier one).
    void Plug(const std::string& spec) {
        fHost->Unplug("qv");
        std::string error;
        auto config = sim::ParseSensorSpec("name=qv," + WithBinding(spec), error);
        ASSERT_TRUE(config) << error;
        ASSERT_TRUE(fHost->Plug(*config, error)) << error;
    }

    /// Plugs a sensor and opens a sensor object on it; the log then starts empty.
    void Open(const std::string& spec, bool getInfo = true) {
        Plug(spec);
        Reopen(getInfo);
    }

    void Reopen(bool getInfo = true) {
        fSensor.reset();
        fSensor = TComponent::Make<TOrlixUsbQVSensor>(fHost->DevicePath("qv"));
        fSensor->GetInfoAfterOpen(getInfo);
        if (fRequestTimeout != 0) fSensor->RequestTimeout(fRequestTimeout);
        ASSERT_TRUE(fSensor->Open()) << fSensor->LastError();
        ASSERT_EQ(fSensor->IsWinUsb(), GetParam() == TSimBinding::WinUsb);
        ClearLog();
    }

    template <class F>
    auto Firmware(F&& f) {
        return fHost->Sensor("qv")->With([&](sim::TSimFirmware& firmware, sim::TSimScene&) { return f(firmware); });
    }

    void ClearLog() {
        std::lock_guard lock(fLogMutex);
        fLog.clear();
    }

    std::vector<TSimLogEntry> Log() {
        std::lock_guard lock(fLogMutex);
        return fLog;
    }

    /// The vendor requests logged since the last ClearLog, in order.
    std::vector<TSent> Sent() {
        std::vector<TSent> sent;
        for (const TSimLogEntry& e : Log())
            if (e.Kind == TSimLogEntry::TKind::Control && e.RequestType != 0x80)
                sent.push_back({e.RequestType, static_cast<uint8_t>(e.Code), e.Value, e.Index, e.Length});
        return sent;
    }

    /// The I/O control codes logged since the last ClearLog (vendor requests through the driver are
    /// logged as control requests instead).
    std::vector<uint32_t> IoControls() {
        std::vector<uint32_t> codes;
        for (const TSimLogEntry& e : Log())
            if (e.Kind == TSimLogEntry::TKind::IoControl) codes.push_back(e.Code);
        return codes;
    }

    /// The data of the last logged vendor request.
    std::vector<uint8_t> LastData() {
        auto log = Log();
        for (auto it = log.rbegin(); it != log.rend(); ++it)
            if (it->Kind == TSimLogEntry::TKind::Control) return {it->Data.begin(), it->Data.end()};
        return {};
    }

    TOrlixUsbQVSensor& S() { return *fSensor; }

    std::string fDir;
    std::unique_ptr<sim::TSimHost> fHost;
    std::mutex fLogMutex;
    std::vector<TSimLogEntry> fLog;
    TOwned<TOrlixUsbQVSensor> fSensor;
    uint32_t fRequestTimeout = 0;  ///< given to the sensor object before it opens (0: its default)
};

#define QV_BOTH_TRANSPORTS(Fixture)                                                                      \
    INSTANTIATE_TEST_SUITE_P(Transports, Fixture, ::testing::Values(TSimBinding::Driver, TSimBinding::WinUsb), \
                             [](const auto& info) { return BindingName(info.param); })

}  // namespace qv::test
