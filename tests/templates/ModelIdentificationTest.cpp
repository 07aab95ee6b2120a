// SPDX-License-Identifier: Apache-2.0
// Model identification: the grid of hardware version by model code, and the texts of a sensor object.
#include <gtest/gtest.h>

#include <string>

#include "qvsensor/sensor/OrlixSerials.h"
#include "qvsensor/sensor/OrlixUsbQV.h"

namespace qv {
namespace {

using S = TOrlixUsbQVSensor;

struct TGridCase {
    uint16_t VersionHW;
    uint16_t Model;
    const char* DeveloperName;
    const char* ModelType;
};

// Model codes 0 (standard), 1 (basic), 2 (archery), 4 (OEM), 5 (variant) on every known hardware.
const TGridCase kGrid[] = {
    {1, 0, "ZT-01", "ZT-01"},       {1, 1, "ZT-01 Start", "ZT-K01-E"},       {1, 2, "ZT-01 Archery", "ZT-A01"},
    {1, 4, "ZT-01 OEM", "ZT-K01"},  {1, 5, "ZT-01-V", "ZT-01 (V)"},
    {2, 0, "ZT-02", "ZT-02"},       {2, 1, "ZT-02 Start", "ZT-K02-E"},       {2, 2, "ZT-02 Archery", "ZT-A02"},
    {2, 4, "ZT-02 OEM", "ZT-K02"},  {2, 5, "ZT-02-V", "ZT-02 (V)"},
    {3, 0, "ZT-02R2", "ZT-02R2"},   {3, 1, "ZT-02R2 Start", "ZT-K02R2-E"},   {3, 2, "ZT-02R2 Archery", "ZT-A02R2"},
    {3, 4, "ZT-02R2 OEM", "ZT-K02R2"}, {3, 5, "ZT-02R2-V", "ZT-02V"},
    {4, 0, "ZT-02R1", "ZT-02R1"},   {4, 1, "ZT-02R1 Start", "ZT-K02R1-E"},   {4, 2, "ZT-02R1 Archery", "ZT-A02R1"},
    {4, 4, "ZT-02R1 OEM", "ZT-K02R1"}, {4, 5, "ZT-02R1-V", "ZT-02R1 (V)"},
    {5, 0, "ZT-02R3", "ZT-02R3"},   {5, 1, "ZT-02R3 Start", "ZT-K02R3-E"},   {5, 2, "ZT-02R3 Archery", "ZT-A02R3"},
    {5, 4, "ZT-02R3 OEM", "ZT-K02R3"}, {5, 5, "ZT-02R3-V", "ZT-02R3 (V)"},
    {0, 0, "ZT-??", "unknown"},     {6, 2, "ZT-?? Archery", "unknown"},      {6, 5, "ZT-?\?-V", "unknown"},
    {0xFFFF, 1, "ZT-?? Start", "unknown"},
};

TEST(ModelIdentification, GridOfHardwareVersionAndModelCode) {
    for (const TGridCase& c : kGrid) {
        SCOPED_TRACE("hardware " + std::to_string(c.VersionHW) + ", model " + std::to_string(c.Model));
        EXPECT_EQ(S::DeveloperNameOf(c.VersionHW, c.Model), c.DeveloperName);
        EXPECT_EQ(S::ModelTypeOf(c.VersionHW, c.Model), c.ModelType);
    }
}

TEST(ModelIdentification, DescriptionDependsOnTheModelCodeOnly) {
    const std::pair<uint16_t, const char*> cases[] = {
        {0, "Orlix ZT-02 optical sensor"},     {1, "Orlix basic optical sensor"},
        {2, "Orlix archery optical sensor"},   {3, "Orlix basic optical sensor"},
        {4, "Orlix optical sensor, OEM edition"}, {5, "Orlix ZT-02V optical sensor"},
        {6, "Orlix ZT-02 optical sensor"},     {0xFFFF, "Orlix ZT-02 optical sensor"},
    };
    for (const auto& [model, text] : cases) EXPECT_EQ(S::ModelDescriptionOf(model), text) << model;
}

TEST(ModelIdentification, EditionsThatShareTheirTexts) {
    for (uint16_t hw = 0; hw <= 7; ++hw) {
        SCOPED_TRACE(hw);
        // 1 and 3 are the same basic edition.
        EXPECT_EQ(S::DeveloperNameOf(hw, 3), S::DeveloperNameOf(hw, 1));
        EXPECT_EQ(S::ModelTypeOf(hw, 3), S::ModelTypeOf(hw, 1));
        // Every code without an edition of its own is the standard edition.
        for (const uint16_t model : {6, 7, 100, 0xFFFF}) {
            EXPECT_EQ(S::DeveloperNameOf(hw, model), S::DeveloperNameOf(hw, 0));
            EXPECT_EQ(S::ModelTypeOf(hw, model), S::ModelTypeOf(hw, 0));
        }
    }
    EXPECT_EQ(S::ModelDescriptionOf(3), S::ModelDescriptionOf(1));
}

TEST(ModelIdentification, TypesAgreeWithTheSerialTexts) {
    // Serial family 0x00 is the basic first model, 0x01 the first model, 0x04 the second model.
    const auto serialPrefix = [](uint8_t family) {
        const std::string text = SerialNumToStr({0x01, 0x00, family, SerialSchemeMarker, 0, 0, 0, 0});
        return text.substr(0, text.size() - 1);  // without the counter
    };
    EXPECT_EQ(S::ModelTypeOf(1, 1).rfind(serialPrefix(0x00), 0), 0u);
    EXPECT_EQ(S::ModelTypeOf(1, 0) + "-", serialPrefix(0x01));
    EXPECT_EQ(S::ModelTypeOf(2, 0) + "-", serialPrefix(0x04));
}

TEST(ModelIdentification, SensorObjectUsesItsCachedVersionAndFlashRecord) {
    auto sensor = TComponent::Make<TOrlixUsbQVSensor>("/nowhere");
    EXPECT_EQ(sensor->Model(), 0);  // the default flash record
    EXPECT_FALSE(sensor->IsArchery());
    EXPECT_EQ(sensor->DeveloperName(), "ZT-??");  // hardware version 0 before any open
    EXPECT_EQ(sensor->ModelType(), "unknown");
    EXPECT_EQ(sensor->ModelDescription(), "Orlix ZT-02 optical sensor");
    sensor->VersionHW(4);
    EXPECT_EQ(sensor->DeveloperName(), "ZT-02R1");
    EXPECT_EQ(sensor->ModelType(), "ZT-02R1");
    // Through the base class, as a caller holding any sensor of the family sees them.
    TCommonOrlixUsbDevice& device = *sensor;
    EXPECT_EQ(device.ModelType(), "ZT-02R1");
    EXPECT_EQ(device.ModelDescription(), "Orlix ZT-02 optical sensor");
}

}  // namespace
}  // namespace qv
