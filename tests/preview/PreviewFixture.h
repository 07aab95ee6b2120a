// SPDX-License-Identifier: Apache-2.0
#pragma once
// The preview window against simulated sensors: a private device directory, an in-process simulator
// that logs every request, and TForm1 in a headless window on this thread's message loop.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/PreviewWindow.h"
#include "qvsensor/core/MessageLoop.h"
#include "qvsensor/forms/Headless.h"
#include "qvsensor/sensor/OrlixSerials.h"
#include "qvsensor/sensor/OrlixUsbQV.h"
#include "sim/SimHost.h"

namespace qv::preview_test {

/// Only a safety net: every wait ends on its condition long before.
constexpr int kSafetyMs = 10000;

/// One control request as the simulator logged it.
struct TLoggedRequest {
    std::string Device;
    uint8_t Code = 0;
    uint16_t Value = 0;
    uint16_t Index = 0;
    bool Answered = false;

    bool Is(uint8_t ACode, uint16_t AValue, uint16_t AIndex = 0) const {
        return Code == ACode && Value == AValue && Index == AIndex;
    }
};

inline std::ostream& operator<<(std::ostream& out, const TLoggedRequest& r) {
    return out << r.Device << ":0x" << std::hex << int(r.Code) << std::dec << "(" << r.Value << "," << r.Index
               << ")";
}

// Requests of the sequence the window sends.
constexpr uint8_t kStart = 0x80;
constexpr uint8_t kStopOrReset = 0x81;
constexpr uint8_t kShutterWidth = 0x82;
constexpr uint8_t kDataMode = 0x84;
constexpr uint8_t kAnalogGain = 0x8B;
constexpr uint8_t kVrefADC = 0x9D;
constexpr uint8_t kAdjustShutter = 0x9F;
constexpr uint8_t kAdjustMode = 0xB9;
constexpr uint8_t kWorkingParameter = 0xBA;
constexpr uint16_t kRowBinParameter = 3;

class PreviewFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-preview-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        fDirectory = pattern;
        if (const char* old = std::getenv("QV_DEVICE_DIR")) fOldVariable = old;
        setenv("QV_DEVICE_DIR", fDirectory.c_str(), 1);
        sim::TSimHostOptions options;
        options.Log = [this](const sim::TSimLogEntry& e) {
            if (e.Kind != sim::TSimLogEntry::TKind::Control) return;
            std::lock_guard lock(fLogMutex);
            fLog.push_back({e.Device, static_cast<uint8_t>(e.Code), e.Value, e.Index,
                            e.Outcome == sim::TSimOutcome::Answered});
        };
        fHost.emplace(fDirectory, options);
    }

    void TearDown() override {
        fForm.reset();
        fHost.reset();
        if (fOldVariable) setenv("QV_DEVICE_DIR", fOldVariable->c_str(), 1); else unsetenv("QV_DEVICE_DIR");
        std::filesystem::remove_all(fDirectory);
    }

    /// Plugs a sensor described by a SPEC text.
    sim::TSimSensorConfig Plug(const std::string& spec) {
        std::string error;
        auto config = sim::ParseSensorSpec(spec, error);
        EXPECT_TRUE(config) << error;
        if (!config) return {};
        EXPECT_TRUE(fHost->Plug(*config, error)) << error;
        return *config;
    }

    /// A socket nobody serves: opening it fails.
    void AddDeadSocket(const std::string& name) {
        const std::string path = fDirectory + "/" + name;
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << path;
        close(fd);
    }

    TForm1& CreateForm(TPreviewOptions AOptions = {}) {
        fForm = TComponent::Make<TForm1>(fWindows, std::move(AOptions));
        return *fForm;
    }

    THeadlessWindow& Window() { return *fWindows.LastWindow(); }

    bool RunUntil(const std::function<bool()>& done) { return TMessageLoop::Current().RunUntil(done, kSafetyMs); }

    std::vector<TLoggedRequest> Log() {
        std::lock_guard lock(fLogMutex);
        return fLog;
    }
    size_t LogSize() {
        std::lock_guard lock(fLogMutex);
        return fLog.size();
    }
    /// The requests logged from index AFrom on, of one device (all devices when empty).
    std::vector<TLoggedRequest> LogFrom(size_t AFrom, const std::string& ADevice = {}) {
        std::vector<TLoggedRequest> out;
        const auto all = Log();
        for (size_t i = AFrom; i < all.size(); ++i)
            if (ADevice.empty() || all[i].Device == ADevice) out.push_back(all[i]);
        return out;
    }
    size_t Count(uint8_t ACode, size_t AFrom = 0) {
        size_t n = 0;
        for (const auto& r : LogFrom(AFrom)) n += r.Code == ACode;
        return n;
    }

    static std::string CaptionOf(const sim::TSimSensorConfig& AConfig) {
        return std::string(TForm1::kCaptionPrefix) + SerialNumToStr(AConfig.Serial);
    }

    std::string fDirectory;
    std::optional<std::string> fOldVariable;
    std::mutex fLogMutex;
    std::vector<TLoggedRequest> fLog;
    std::optional<sim::TSimHost> fHost;
    THeadlessWindowSystem fWindows;
    TOwned<TForm1> fForm;
};

/// A setting of the window's sensor as the library holds it (no request); 0 without a sensor.
inline uint32_t Held(const TForm1& AForm, const char* AName) {
    if (!AForm.Sensor()) return 0;
    const auto value = AForm.Sensor()->cached(AName);
    return value && !value->elements.empty() ? value->elements.front() : 0;
}

/// A picture frame lending APicture's bytes, as the sensor's callback gets it (row binning 0: none in
/// its header).
inline qv::frame PictureFrame(const TBitmap& APicture, uint16_t ANumber = 0, uint8_t ARowBin = 0) {
    qv::frame f;
    f.kind = qv::frame_kind::picture;
    f.packet_number = ANumber;
    const auto stride = static_cast<size_t>(APicture.RowPitch());
    f.picture = qv::picture_view{static_cast<uint16_t>(APicture.Width()), static_cast<uint16_t>(APicture.Height()),
                                 stride, ARowBin,
                                 std::span<const uint8_t>(APicture.Bits(), stride * static_cast<size_t>(APicture.Height()))};
    return f;
}

/// A grey picture of one level, with the sensor's grey palette.
inline TBitmap GreyPicture(int32_t AWidth, int32_t AHeight, uint8_t ALevel) {
    TBitmap bitmap;
    bitmap.SetSize(AWidth, AHeight);
    bitmap.Palette(GreyPalette());
    for (int32_t y = 0; y < AHeight; ++y)
        for (int32_t x = 0; x < AWidth; ++x) bitmap.ScanLine(y)[x] = ALevel;
    return bitmap;
}

}  // namespace qv::preview_test
