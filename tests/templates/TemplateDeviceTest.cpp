// SPDX-License-Identifier: Apache-2.0
// The template commands and model identification against simulated sensors, over both transports, read
// back from the request log and from the sensor's own template slots.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qvsensor/core/Component.h"
#include "qvsensor/sensor/OrlixUsbQV.h"
#include "sim/SimHost.h"

namespace qv {
namespace {

using sim::TSimBinding;
using sim::TSimFirmware;
using sim::TSimLogEntry;
using sim::TSimOutcome;

// Control request codes of the three template steps as the simulator logs them: open a slot, load
// a chunk of points, close the slot.
constexpr uint8_t kInit = 0xB1;
constexpr uint8_t kLoad = 0xB2;
constexpr uint8_t kFinalize = 0xB3;
// NaN and infinity serve as unusable working distances in the geometry cases.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

/// One control request as the sensor saw it.
struct TRequest {
    uint8_t Code;
    // For a load this is the point count; for an open it is 1 when the slot is opened rotating and
    // 0 otherwise.
    uint16_t Value;
    // The template slot the request addresses.
    uint16_t Index;
    // Bytes of payload, 3 per point for a load and 0 for an open or close.
    uint32_t Length;
    // False when the simulated firmware refused or failed the request.
    bool Answered;

    // Whole logs compare with EXPECT_EQ, and the printer below shows a mismatch with the code in
    // hex.
    bool operator==(const TRequest&) const = default;
};

std::ostream& operator<<(std::ostream& os, const TRequest& r) {
    return os << "{0x" << std::hex << int{r.Code} << std::dec << ", " << r.Value << ", " << r.Index << ", "
              << r.Length << (r.Answered ? "" : ", not answered") << "}";
}

TRequest Init(uint16_t slot) { return {kInit, 0, slot, 0, true}; }
TRequest Load(uint16_t slot, uint16_t points, bool answered = true) {
    // Three bytes per point: 21 points give a length of 63.
    return {kLoad, points, slot, 3u * points, answered};
}
TRequest Finalize(uint16_t slot) { return {kFinalize, 0, slot, 0, true}; }

/// Requests of one fully loaded slot: open, the chunks, close.
std::vector<TRequest> LoadedSlot(uint16_t slot, std::vector<uint16_t> chunks) {
    // For example, LoadedSlot(4, {21, 20}) gives Init(4), Load(4, 21), Load(4, 20), Finalize(4).
    std::vector<TRequest> requests{Init(slot)};
    for (const uint16_t n : chunks) requests.push_back(Load(slot, n));
    requests.push_back(Finalize(slot));
    return requests;
}

// The left operand is taken by value, so chains such as a + b + c build a new log without changing
// their operands.
std::vector<TRequest> operator+(std::vector<TRequest> a, const std::vector<TRequest>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/// A template of n distinct points, marked valid.
TQVTemplate Synthetic(uint16_t n) {
    TQVTemplate t{};
    // Items are written only up to kMaxPoints, but nPoints keeps n. Synthetic(65) therefore claims
    // more points than it holds, and the rejection test relies on that.
    for (uint16_t i = 0; i < std::min(n, TQVTemplate::kMaxPoints); ++i)
        t.Items[i] = {static_cast<int8_t>(i - 32), static_cast<int8_t>(3 * i - 90), static_cast<uint8_t>(i % 2)};
    t.nPoints = n;
    t.bValid = 1;
    return t;
}

std::vector<std::array<uint8_t, 3>> WireItems(const TQVTemplate& t) {
    std::vector<std::array<uint8_t, 3>> items;
    for (int i = 0; i < t.nPoints; ++i)
        items.push_back({static_cast<uint8_t>(t.Items[i].x), static_cast<uint8_t>(t.Items[i].y), t.Items[i].kind});
    return items;
}

// Each test runs once per transport, with the binding as its parameter.
class TemplateDevice : public ::testing::TestWithParam<TSimBinding> {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-templates-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so pattern names the created directory afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        fDir = pattern;
        sim::TSimHostOptions options;
        // Only control requests are logged. The callback runs on the simulator's thread, so fLog
        // and the hook are guarded by fMutex against the test thread.
        options.Log = [this](const TSimLogEntry& e) {
            if (e.Kind != TSimLogEntry::TKind::Control) return;
            std::lock_guard lock(fMutex);
            // The hook runs before the request is recorded, so requests it sends itself through
            // Control are not logged by it.
            if (fAfterRequest) fAfterRequest(e);
            fLog.push_back({static_cast<uint8_t>(e.Code), e.Value, e.Index, e.Length,
                            e.Outcome == TSimOutcome::Answered});
        };
        fHost = std::make_unique<sim::TSimHost>(fDir, options);
    }

    void TearDown() override {
        // The sensor is released before the host that simulates its device, and both before their
        // directory is removed.
        fSensor.reset();
        fHost.reset();
        std::filesystem::remove_all(fDir);
    }

    /// Plugs a sensor of spec (plus the binding of the test), lets Prepare change its firmware, opens it
    /// and forgets the requests of the open.
    void Open(const std::string& spec, const std::function<void(TSimFirmware&)>& Prepare = {}) {
        std::string error;
        // For example, "fw=33" under the WinUsb parameter becomes "fw=33,name=qv,binding=winusb",
        // and an empty spec gives "name=qv".
        const std::string full = spec + (spec.empty() ? "" : ",") + "name=qv" +
                                 (GetParam() == TSimBinding::WinUsb ? ",binding=winusb" : "");
        auto config = sim::ParseSensorSpec(full, error);
        ASSERT_TRUE(config) << error;
        ASSERT_TRUE(fHost->Plug(*config, error)) << error;
        fSim = fHost->Sensor("qv");
        ASSERT_NE(fSim, nullptr);
        // Prepare runs inside With on the simulated firmware before the host-side sensor exists,
        // so flash and setting changes are what the open reads.
        if (Prepare) fSim->With([&](TSimFirmware& fw, auto&) { Prepare(fw); });
        fSensor = TComponent::Make<TOrlixUsbQVSensor>(fHost->DevicePath("qv"));
        fSensor->PollReads(false);
        ASSERT_TRUE(fSensor->Open());
        // Confirms that the sensor opened over the binding the parameter asked for.
        ASSERT_EQ(fSensor->IsWinUsb(), GetParam() == TSimBinding::WinUsb);
        // The requests of the open are dropped, so each test's log starts with its own command.
        ClearLog();
    }

    void ClearLog() {
        std::lock_guard lock(fMutex);
        fLog.clear();
    }
    // Returns a copy taken under the lock, a snapshot the simulator's thread cannot change during
    // the comparison.
    std::vector<TRequest> Log() {
        std::lock_guard lock(fMutex);
        return fLog;
    }

    // Keyed by slot number. A slot never touched is absent, which is why one test checks count(4)
    // == 0 and the others use at().
    std::map<uint8_t, sim::TSimTemplateSlot> Slots() {
        return fSim->With([](TSimFirmware& fw, auto&) { return fw.TemplateSlots(); });
    }

    std::string fDir;
    std::unique_ptr<sim::TSimHost> fHost;
    std::shared_ptr<sim::TSimSensor> fSim;
    TOwned<TOrlixUsbQVSensor> fSensor;
    // Replaced under the same mutex the log callback takes; nullptr turns the hook off.
    void AfterRequest(std::function<void(const TSimLogEntry&)> hook) {
        std::lock_guard lock(fMutex);
        fAfterRequest = std::move(hook);
    }

    std::mutex fMutex;
    /// Runs on the simulator's thread under the sensor's lock, after the firmware answered a request.
    std::function<void(const TSimLogEntry&)> fAfterRequest;
    std::vector<TRequest> fLog;
};

// The name generator gives the two instantiations readable suffixes, Driver and WinUsb.
INSTANTIATE_TEST_SUITE_P(Transports, TemplateDevice, ::testing::Values(TSimBinding::Driver, TSimBinding::WinUsb),
                         [](const auto& info) { return info.param == TSimBinding::Driver ? "Driver" : "WinUsb"; });

TEST_P(TemplateDevice, PointsTravelInChunksOfTwentyOne) {
    ASSERT_NO_FATAL_FAILURE(Open("fw=33"));
    struct TCase {
        uint16_t Points;
        std::vector<uint16_t> Chunks;
    };
    // Points are sent in chunks of at most 21, the last chunk taking the rest: 41 becomes 21 + 20
    // and 64 becomes 21 + 21 + 21 + 1.
    const TCase cases[] = {{41, {21, 20}}, {24, {21, 3}}, {16, {16}}, {64, {21, 21, 21, 1}}, {1, {1}}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Points);
        ClearLog();
        const TQVTemplate t = Synthetic(c.Points);
        EXPECT_TRUE(fSensor->SetTemplate(4, t));
        EXPECT_EQ(Log(), LoadedSlot(4, c.Chunks));
        const sim::TSimTemplateSlot slot = Slots().at(4);
        EXPECT_TRUE(slot.Finalised);
        // SetTemplate opens the slot with Value 0, so the slot is not rotating.
        EXPECT_FALSE(slot.Rotating);
        EXPECT_EQ(slot.Points, WireItems(t));
    }
}

TEST_P(TemplateDevice, RecordsThatCannotBeLoadedSendNothing) {
    ASSERT_NO_FATAL_FAILURE(Open("fw=33"));
    TQVTemplate empty = Synthetic(0);
    // Zero points and 65 points are refused before any request.
    EXPECT_FALSE(fSensor->LoadCustomTemplate(4, empty));
    TQVTemplate tooMany = Synthetic(65);
    EXPECT_FALSE(fSensor->LoadCustomTemplate(4, tooMany));
    EXPECT_FALSE(fSensor->SetTemplate(4, tooMany));
    tooMany.bValid = 0;
    // 65 points with the valid flag cleared still fails without a request, so the point count is
    // checked before the flag.
    EXPECT_FALSE(fSensor->SetTemplate(4, tooMany));
    EXPECT_EQ(Log(), std::vector<TRequest>{});
    // A template marked not valid opens its slot and leaves it empty.
    TQVTemplate invalid = Synthetic(16);
    invalid.bValid = 0;
    // A template marked not valid succeeds with the open alone; the slot is initialised and empty.
    EXPECT_TRUE(fSensor->SetTemplate(2, invalid));
    EXPECT_EQ(Log(), std::vector<TRequest>{Init(2)});
    EXPECT_TRUE(Slots().at(2).Initialised);
    EXPECT_TRUE(Slots().at(2).Points.empty());
}

TEST_P(TemplateDevice, TheThreeStepsOnTheirOwn) {
    ASSERT_NO_FATAL_FAILURE(Open("fw=33"));
    // Opening with true sends Value 1 and makes the slot rotating.
    EXPECT_TRUE(fSensor->InitCustomTemplate(1, true));
    // Loaded on its own, 22 points still split into chunks of 21 and 1.
    EXPECT_TRUE(fSensor->LoadCustomTemplate(1, Synthetic(22)));
    EXPECT_TRUE(fSensor->FinalizeCustomTemplate(1));
    EXPECT_EQ(Log(), (std::vector<TRequest>{{kInit, 1, 1, 0, true}, Load(1, 21), Load(1, 1), Finalize(1)}));
    EXPECT_TRUE(Slots().at(1).Rotating);
    // A slot the firmware does not have: the request fails, and so does the command.
    ClearLog();
    EXPECT_FALSE(fSensor->SetTemplate(3, Synthetic(5)));
    // Only the open is sent: once it fails, no chunk or close follows.
    EXPECT_EQ(Log(), (std::vector<TRequest>{{kInit, 0, 3, 0, false}}));
}

TEST_P(TemplateDevice, FirmwareSevenHasNoTemplates) {
    // Every template command and the shooting event fail on firmware 7 with nothing sent, so the
    // refusal happens on the host side.
    ASSERT_NO_FATAL_FAILURE(Open("fw=7,hw=2"));
    EXPECT_FALSE(fSensor->InitCustomTemplate(0, false));
    EXPECT_FALSE(fSensor->SetTemplate(0, Synthetic(16)));
    EXPECT_FALSE(fSensor->SetShootingEvent(1));
    EXPECT_EQ(Log(), std::vector<TRequest>{});
}

TEST_P(TemplateDevice, RoundTargetIntoEverySlotOfCurrentFirmware) {
    ASSERT_NO_FATAL_FAILURE(Open("fw=33"));
    ASSERT_EQ(fSensor->LensDistance(), 45.0f);
    // On firmware 33 the round target goes into slots 1, 2 and 4, 41 points each, built for the
    // row binning each slot number names.
    EXPECT_TRUE(fSensor->SetRoundTargetTemplate(30.5, 10, 0.55, 1.9));
    EXPECT_EQ(Log(), LoadedSlot(1, {21, 20}) + LoadedSlot(2, {21, 20}) + LoadedSlot(4, {21, 20}));
    const auto slots = Slots();
    for (const uint8_t rowBin : {1, 2, 4}) {
        SCOPED_TRACE(int{rowBin});
        TQVTemplate expected{};
        // The expected points come from the same builder with lens distance 45 and the slot's row
        // binning.
        BuildRoundTargetTemplate(expected, 45, rowBin, 30.5, 10, 0.55, 1.9);
        EXPECT_TRUE(slots.at(rowBin).Finalised);
        EXPECT_EQ(slots.at(rowBin).Points, WireItems(expected));
    }
    // The distance argument 10 is kept as 10000, millimetres per the shooting-event table.
    EXPECT_EQ(fSensor->WorkingDistance(), 10000);
    EXPECT_DOUBLE_EQ(fSensor->PixelToMM(3), 4.0);  // the scale follows the distance
}

TEST_P(TemplateDevice, OlderFirmwareHasOneSlotForTheRowBinningInEffect) {
    // Firmware 30 has only slot 0, which gets the template for the row binning the sensor reports,
    // 4 here.
    ASSERT_NO_FATAL_FAILURE(Open("fw=30"));
    ASSERT_EQ(fSensor->RowBin(), 4);
    EXPECT_TRUE(fSensor->SetRoundTargetTemplate(30.5, 10, 0.55, 1.9));
    EXPECT_EQ(Log(), LoadedSlot(0, {21, 20}));
    TQVTemplate expected{};
    BuildRoundTargetTemplate(expected, 45, 4, 30.5, 10, 0.55, 1.9);
    EXPECT_EQ(Slots().at(0).Points, WireItems(expected));
    EXPECT_EQ(fSensor->WorkingDistance(), 10000);
}

TEST_P(TemplateDevice, ArcheryFaceTooLargeForTheFinerBinnings) {
    ASSERT_NO_FATAL_FAILURE(Open("fw=31"));
    // Slots 1 and 2 are only opened and stay empty, slot 4 gets 16 points, and distance 18 is kept
    // as 18000.
    EXPECT_TRUE(fSensor->SetArcheryTemplate(400, 18));
    EXPECT_EQ(Log(), (std::vector<TRequest>{Init(1), Init(2)} + LoadedSlot(4, {16})));
    const auto slots = Slots();
    EXPECT_FALSE(slots.at(1).Finalised);
    EXPECT_TRUE(slots.at(1).Points.empty());
    EXPECT_TRUE(slots.at(2).Points.empty());
    ASSERT_EQ(slots.at(4).Points.size(), 16u);
    EXPECT_EQ(slots.at(4).Points[0], (std::array<uint8_t, 3>{15, 0, 1}));
    EXPECT_EQ(slots.at(4).Points[8], (std::array<uint8_t, 3>{20, 0, 0}));
    EXPECT_EQ(fSensor->WorkingDistance(), 18000);
}

TEST_P(TemplateDevice, FailureOfTheMiddleSlotEndsTheCommand) {
    // Once slot 2 has been opened, the firmware's slot 2 is filled to capacity behind the host's back,
    // so the first chunk the host loads into it is refused.
    ASSERT_NO_FATAL_FAILURE(Open("fw=31"));
    // A raw pointer to the firmware is taken so the hook can call Control directly; the hook
    // already runs under the sensor's lock, so With is not used inside it.
    TSimFirmware* firmware = fSim->With([](TSimFirmware& fw, auto&) { return &fw; });
    AfterRequest([firmware](const TSimLogEntry& e) {
        if (e.Code != kInit || e.Index != 2) return;
        std::vector<uint8_t> points(3 * 21, 0);
        // 64 zero points in the host's own chunking, 21 + 21 + 21 + 1, fill slot 2.
        for (const uint16_t n : {21, 21, 21, 1}) {
            sim::TSimControlRequest fill;
            fill.Request = kLoad;
            fill.Value = n;
            fill.Index = 2;
            fill.Length = static_cast<uint16_t>(3 * n);
            fill.Data.assign(points.begin(), points.begin() + 3 * n);
            firmware->Control(fill);  // under the sensor's lock already
        }
    });
    // Taken before the command, because a failed command must leave the working distance as it
    // was.
    const double before = fSensor->WorkingDistance();
    EXPECT_FALSE(fSensor->SetRoundTargetTemplate(30.5, 10, 0.55, 1.9));
    AfterRequest(nullptr);
    // Slot 1 is complete, slot 2 gets its open and one refused chunk, and then nothing: no close
    // for slot 2 and no request for slot 4.
    EXPECT_EQ(Log(), (LoadedSlot(1, {21, 20}) + std::vector<TRequest>{Init(2), Load(2, 21, false)}));
    const auto slots = Slots();
    // A slot loaded before the failure is not rolled back.
    EXPECT_TRUE(slots.at(1).Finalised);  // loaded before the failure, and stays loaded
    EXPECT_EQ(slots.at(1).Points.size(), 41u);
    EXPECT_FALSE(slots.at(2).Finalised);
    EXPECT_EQ(slots.count(4), 0u);  // nothing sent for slot 4
    EXPECT_EQ(fSensor->WorkingDistance(), before);
}

TEST_P(TemplateDevice, RefusedLoadOnOldFirmwareKeepsTheWorkingDistance) {
    // refuse=0xB2 makes the simulated firmware refuse loads. The archery template at the reported
    // row binning, 16 points, fails on its first chunk.
    ASSERT_NO_FATAL_FAILURE(Open("fw=30,refuse=0xB2"));
    const double before = fSensor->WorkingDistance();
    EXPECT_FALSE(fSensor->SetArcheryTemplate(400, 18));
    EXPECT_EQ(Log(), (std::vector<TRequest>{Init(0), Load(0, 16, false)}));
    EXPECT_EQ(fSensor->WorkingDistance(), before);
}

/// Writes a lens distance into the firmware's flash record, as an erased or damaged flash would hold it.
std::function<void(TSimFirmware&)> LensDistance(float value) {
    return [value](TSimFirmware& fw) {
        auto record = fw.FlashRecord();
        // memcpy writes the float's four bytes at byte offset 12 of the record without any
        // alignment or aliasing concern.
        std::memcpy(record.data() + 12, &value, 4);  // little-endian host, as the simulator's own
        fw.FlashRecord(record);
    };
}

TEST_P(TemplateDevice, UnusableGeometrySendsNothingAndKeepsTheDistance) {
    struct TCase {
        const char* What;
        std::string Spec;
        float Lens;
        uint8_t RowBin;  // what the sensor reports at open
        double Distance;
    };
    // Each case breaks one input: the lens distance in flash, the distance argument, or row
    // binning 0 on one-slot firmware. Both template commands must then fail without a request and
    // keep the working distance.
    const TCase cases[] = {
        {"erased flash: lens distance not a number", "fw=33", std::numeric_limits<float>::quiet_NaN(), 4, 10},
        {"lens distance infinite", "fw=33", std::numeric_limits<float>::infinity(), 4, 10},
        {"lens distance 0", "fw=33", 0.0f, 4, 10},
        {"lens distance negative", "fw=33", -45.0f, 4, 10},
        {"distance 0", "fw=33", 45.0f, 4, 0},
        {"distance negative", "fw=33", 45.0f, 4, -18},
        {"distance not a number", "fw=33", 45.0f, 4, kNaN},
        {"distance infinite", "fw=33", 45.0f, 4, kInf},
        {"row binning 0 on one-slot firmware", "fw=30", 45.0f, 0, 10},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        const auto prepare = [&](TSimFirmware& fw) {
            LensDistance(c.Lens)(fw);
            // The row binning is set in the firmware's settings so the open reads it; the ASSERT
            // below confirms it took effect.
            fw.Settings().RowBin = c.RowBin;
        };
        ASSERT_NO_FATAL_FAILURE(Open(c.Spec, prepare));
        ASSERT_EQ(fSensor->RowBin(), c.RowBin);
        const double before = fSensor->WorkingDistance();
        EXPECT_FALSE(fSensor->SetRoundTargetTemplate(30.5, c.Distance, 0.55, 1.9));
        EXPECT_FALSE(fSensor->SetArcheryTemplate(400, c.Distance));
        EXPECT_EQ(Log(), std::vector<TRequest>{});
        EXPECT_EQ(fSensor->WorkingDistance(), before);
        // The sensor is released and the simulated one unplugged, so the next case's Open plugs a
        // fresh sensor under the same name.
        fSensor.reset();
        fHost->Unplug("qv");
    }
}

TEST_P(TemplateDevice, ShootingEvents) {
    struct TCase {
        uint8_t Event;
        bool Answer;
        double Distance;                     // millimetres afterwards
        std::map<uint8_t, size_t> Loaded;    // slot: points; the other slots only opened
    };
    // Events 1 to 3 and 5 to 10 are accepted; 0, 4, 11 and 255 are refused without requests and
    // keep the distance.
    const TCase cases[] = {
        {1, true, 10000, {{1, 41}, {2, 41}, {4, 41}}},
        {2, true, 50000, {{1, 41}, {2, 41}, {4, 24}}},
        {3, true, 10000, {{2, 41}, {4, 41}}},
        {5, true, 50000, {{1, 41}, {2, 41}, {4, 41}}},
        {6, true, 63000, {{4, 16}}},
        {7, true, 18000, {{4, 16}}},
        {8, true, 50000, {{2, 16}, {4, 16}}},
        {9, true, 546000, {{1, 41}, {2, 41}, {4, 24}}},
        {10, true, 100000, {{2, 41}, {4, 41}}},
        {0, false, 0, {}},
        {4, false, 0, {}},
        {11, false, 0, {}},
        {255, false, 0, {}},
    };
    ASSERT_NO_FATAL_FAILURE(Open("fw=33"));
    // All events run in turn on one open sensor, and only the log is cleared between them.
    for (const TCase& c : cases) {
        SCOPED_TRACE(int{c.Event});
        ClearLog();
        const double before = fSensor->WorkingDistance();
        EXPECT_EQ(fSensor->SetShootingEvent(c.Event), c.Answer);
        if (!c.Answer) {
            EXPECT_EQ(Log(), std::vector<TRequest>{});
            EXPECT_EQ(fSensor->WorkingDistance(), before);
            continue;
        }
        EXPECT_EQ(fSensor->WorkingDistance(), c.Distance);
        const auto slots = Slots();
        for (const uint8_t slot : {1, 2, 4}) {
            SCOPED_TRACE(int{slot});
            const auto loaded = c.Loaded.find(slot);
            const size_t points = loaded == c.Loaded.end() ? 0 : loaded->second;
            EXPECT_EQ(slots.at(slot).Points.size(), points);
            // Slots left over from an earlier event read as empty and not finalised, so opening a
            // slot empties it.
            EXPECT_EQ(slots.at(slot).Finalised, points != 0);
        }
    }
}

TEST_P(TemplateDevice, ModelIdentificationFromTheFlashRecordReadAtOpen) {
    struct TCase {
        std::string Spec;
        uint16_t Model;
        bool Archery;
        const char* DeveloperName;
        const char* ModelType;
    };
    const TCase cases[] = {
        {"hw=4,fw=33,model=2", 2, true, "ZT-02R1 Archery", "ZT-A02R1"},
        {"hw=3,fw=33,model=5", 5, false, "ZT-02R2-V", "ZT-02V"},
        {"hw=5,fw=33,model=3", 3, false, "ZT-02R3 Start", "ZT-K02R3-E"},
        {"hw=1,fw=20,model=4", 4, false, "ZT-01 OEM", "ZT-K01"},
        {"hw=4,fw=14,model=2", 0, false, "ZT-02R1", "ZT-02R1"},  // the record of firmware 14 has no model code
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Spec);
        ASSERT_NO_FATAL_FAILURE(Open(c.Spec));
        EXPECT_EQ(fSensor->Model(), c.Model);
        EXPECT_EQ(fSensor->IsArchery(), c.Archery);
        EXPECT_EQ(fSensor->DeveloperName(), c.DeveloperName);
        EXPECT_EQ(fSensor->ModelType(), c.ModelType);
        EXPECT_EQ(fSensor->ModelDescription(), TOrlixUsbQVSensor::ModelDescriptionOf(c.Model));
        // Model, archery flag and names are answered from what the open read, so no request is
        // sent.
        EXPECT_EQ(Log(), std::vector<TRequest>{});  // pure lookups
        fSensor.reset();
        fHost->Unplug("qv");
    }
}

}  // namespace
}  // namespace qv
