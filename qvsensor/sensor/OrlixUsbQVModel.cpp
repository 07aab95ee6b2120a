// SPDX-License-Identifier: Apache-2.0
// Model identification: product texts of the sensor line from the hardware version read at open and the
// model code of the cached flash record. Pure lookups; nothing is sent.
//
// The line: family prefix "ZT" (as in the serial texts ZT-K01-, ZT-01-, ZT-02-), model 01 (hardware 1)
// and model 02 in three revisions (hardware 3 is revision 2, hardware 4 revision 1, hardware 5
// revision 3). Editions by model code: basic (1 and 3; series letter K, as the ZT-K01 serials), archery
// (2; series letter A), OEM (4), the V variant (5), standard (any other code).
#include <string>

#include "qvsensor/sensor/OrlixUsbQV.h"

namespace qv {
namespace {

constexpr uint16_t kModelBasic = 1;
constexpr uint16_t kModelArchery = 2;
constexpr uint16_t kModelBasicToo = 3;  // the same edition as kModelBasic
constexpr uint16_t kModelOem = 4;
constexpr uint16_t kModelVariant = 5;
constexpr uint16_t kHardwareSecondModelRev2 = 3;  // the one whose variant has a designation of its own

constexpr const char* kFamilyPrefix = "ZT";
constexpr const char* kUnknownModelNumber = "??";
constexpr const char* kUnknownType = "unknown";
constexpr const char* kSecondModelNumber = "02";
constexpr char kBasicSeriesLetter = 'K';
constexpr char kArcherySeriesLetter = 'A';
constexpr const char* kBasicEndMark = "-E";
constexpr char kVariantLetter = 'V';
constexpr const char* kBasicWord = "Start";
constexpr const char* kArcheryWord = "Archery";
constexpr const char* kOemLabel = "OEM";

constexpr const char* kBasicDescription = "Orlix basic optical sensor";
constexpr const char* kArcheryDescription = "Orlix archery optical sensor";
constexpr const char* kOemDescription = "Orlix optical sensor, OEM edition";
constexpr const char* kVariantDescription = "Orlix ZT-02V optical sensor";
constexpr const char* kSecondModelDescription = "Orlix ZT-02 optical sensor";

enum class TEdition { Standard, Basic, Archery, Oem, Variant };

TEdition EditionOf(uint16_t Model) {
    switch (Model) {
        case kModelBasic:
        case kModelBasicToo: return TEdition::Basic;
        case kModelArchery: return TEdition::Archery;
        case kModelOem: return TEdition::Oem;
        case kModelVariant: return TEdition::Variant;
        default: return TEdition::Standard;
    }
}

/// The model number of a known hardware version (the revision included), or null.
const char* ModelNumber(uint16_t VersionHW) {
    switch (VersionHW) {
        case 1: return "01";
        case 2: return kSecondModelNumber;
        case 3: return "02R2";
        case 4: return "02R1";
        case 5: return "02R3";
        default: return nullptr;
    }
}

/// Family prefix, hyphen, an optional series letter and the model number.
std::string Designation(const char* Number, char SeriesLetter = 0) {
    std::string text = std::string(kFamilyPrefix) + '-';
    if (SeriesLetter != 0) text += SeriesLetter;
    return text + Number;
}

}  // namespace

std::string TOrlixUsbQVSensor::DeveloperNameOf(uint16_t VersionHW, uint16_t Model) {
    const char* number = ModelNumber(VersionHW);
    const std::string base = Designation(number != nullptr ? number : kUnknownModelNumber);
    switch (EditionOf(Model)) {
        case TEdition::Basic: return base + ' ' + kBasicWord;
        case TEdition::Archery: return base + ' ' + kArcheryWord;
        case TEdition::Oem: return base + ' ' + kOemLabel;
        case TEdition::Variant: return base + '-' + kVariantLetter;
        case TEdition::Standard: break;
    }
    return base;
}

std::string TOrlixUsbQVSensor::ModelDescriptionOf(uint16_t Model) {
    switch (EditionOf(Model)) {
        case TEdition::Basic: return kBasicDescription;
        case TEdition::Archery: return kArcheryDescription;
        case TEdition::Oem: return kOemDescription;
        case TEdition::Variant: return kVariantDescription;
        case TEdition::Standard: break;
    }
    return kSecondModelDescription;
}

std::string TOrlixUsbQVSensor::ModelTypeOf(uint16_t VersionHW, uint16_t Model) {
    const char* number = ModelNumber(VersionHW);
    if (number == nullptr) return kUnknownType;
    switch (EditionOf(Model)) {
        case TEdition::Basic: return Designation(number, kBasicSeriesLetter) + kBasicEndMark;
        case TEdition::Archery: return Designation(number, kArcherySeriesLetter);
        case TEdition::Oem: return Designation(number, kBasicSeriesLetter);
        case TEdition::Variant:
            if (VersionHW == kHardwareSecondModelRev2)
                return Designation(kSecondModelNumber) + kVariantLetter;
            return Designation(number) + " (" + kVariantLetter + ')';
        case TEdition::Standard: break;
    }
    return Designation(number);
}

std::string TOrlixUsbQVSensor::DeveloperName() { return DeveloperNameOf(fVersionHW, Model()); }
std::string TOrlixUsbQVSensor::ModelDescription() { return ModelDescriptionOf(Model()); }
std::string TOrlixUsbQVSensor::ModelType() { return ModelTypeOf(fVersionHW, Model()); }
bool TOrlixUsbQVSensor::IsArchery() const { return Model() == kModelArchery; }

}  // namespace qv
