// SPDX-License-Identifier: Apache-2.0
#include "OsDescriptorProbe.h"

#include <libusb.h>

#include <algorithm>

#include "qvsensor/core/Guid.h"
#include "qvsensor/usb/DeviceInterfaces.h"

namespace qv::probe {
namespace {

constexpr uint8_t kStandardIn = 0x80;
constexpr uint8_t kVendorIn = 0xC0;
constexpr uint8_t kVendorInterfaceIn = 0xC1;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint16_t kBos = 0x0F00;
constexpr uint16_t kBosHeaderSize = 5;
constexpr uint16_t kMsOs10String = 0x03EE;
constexpr uint16_t kMsOs10StringSize = 18;
constexpr uint16_t kMsOs20DescriptorIndex = 7;
constexpr uint16_t kMsOs10ExtendedProperties = 5;
constexpr uint16_t kMsOs10HeaderSize = 10;
// Six is the most the path below can make: the BOS header, the whole BOS, the MS OS 2.0 set, the
// 1.0 string, the 1.0 header and the whole 1.0 properties.
constexpr int kMaxTransfers = 6;

/// A control channel that counts, and that stays shut after a transfer that was not a plain answer
/// or a stall.
class TChannel {
public:
    TChannel(const TControlIn& AControl, TProbeAnswer& AAnswer) : fControl(AControl), fAnswer(AAnswer) {}

    /// The count of bytes that came, or a negative error.
    int In(uint8_t AType, uint8_t ARequest, uint16_t AValue, uint16_t AIndex, uint16_t ALength) {
        fData.clear();
        // A broken channel or a spent budget fails without calling the control function, so later
        // steps see an error; Transfers counts every attempt, failed ones included.
        if (fBroken || fAnswer.Transfers >= kMaxTransfers) return LIBUSB_ERROR_OTHER;
        ++fAnswer.Transfers;
        const int r = fControl(AType, ARequest, AValue, AIndex, ALength, fData);
        if (r < 0) {
            fData.clear();
            // A stall leaves the channel open, so a device that stalls the 2.0 requests can still
            // be asked for the 1.0 descriptors; any other error shuts it for good.
            if (r != LIBUSB_ERROR_PIPE) {
                fBroken = true;
                fError = libusb_error_name(r);
            }
            return r;
        }
        // never trust more than was asked for, nor a count beyond what the buffer holds
        const size_t got = std::min({static_cast<size_t>(r), fData.size(), static_cast<size_t>(ALength)});
        fData.resize(got);
        return static_cast<int>(got);
    }

    const std::vector<uint8_t>& Data() const { return fData; }
    bool Broken() const { return fBroken; }
    const std::string& Error() const { return fError; }

private:
    const TControlIn& fControl;
    TProbeAnswer& fAnswer;
    std::vector<uint8_t> fData;
    bool fBroken = false;
    std::string fError;
};

/// Sets the answer from the GUIDs one form of the descriptors gave; false when they gave none.
bool Judge(const std::vector<std::string>& AGuids, const char* ASource, TProbeAnswer& AAnswer) {
    // Any GUID at all makes this true, even when none is ours, so a device that names another
    // class ends the probe with Sensor false and the first GUID in Why, and is not asked again in
    // the 1.0 form.
    if (AGuids.empty()) return false;
    const std::string ours = GUIDToString(GUID_DEVINTERFACE_QVSENSOR);
    for (const auto& guid : AGuids)
        if (SameGuidText(guid, ours)) {
            AAnswer.Sensor = true;
            AAnswer.Why = std::string("its ") + ASource + " descriptors name the sensor's interface class";
            return true;
        }
    AAnswer.Why = std::string("its ") + ASource + " descriptors name another interface class " + AGuids.front();
    return true;
}

}  // namespace

TProbeAnswer AskOsDescriptors(const TUsbDeviceSummary& ASummary, const TControlIn& AControl) {
    TProbeAnswer answer;
    // Checked before the channel exists, so such a device gets no transfer and Transfers stays 0.
    if (!ASummary.SensorShape) {
        answer.Why = "not the sensor's shape: " + ASummary.ShapeWhy;
        return answer;
    }
    TChannel channel(AControl, answer);
    if (ASummary.UsbVersion >= 0x0201 &&
        channel.In(kStandardIn, kGetDescriptor, kBos, 0, kBosHeaderSize) == kBosHeaderSize) {
        const auto& header = channel.Data();
        // The BOS total length is little-endian in bytes 2 and 3: 0x21 then 0x00 gives 33, and a
        // second read of 33 bytes follows. If that read fails, Data is empty, so the capability
        // search finds nothing.
        const auto total = static_cast<uint16_t>(header[2] | header[3] << 8);
        if (total > kBosHeaderSize) channel.In(kStandardIn, kGetDescriptor, kBos, 0, total);
        const auto capability = FindMsOs20Capability(channel.Data());
        // Any failed step here falls through to the 1.0 form, which is still tried unless the
        // channel broke.
        if (capability && capability->SetLength > 0 &&
            channel.In(kVendorIn, capability->VendorCode, 0, kMsOs20DescriptorIndex, capability->SetLength) > 0 &&
            Judge(MsOs20InterfaceGuids(channel.Data()), "MS OS 2.0", answer))
            return answer;
    }
    if (!channel.Broken() && ASummary.StringCount > 0 &&
        channel.In(kStandardIn, kGetDescriptor, kMsOs10String, 0, kMsOs10StringSize) >= kMsOs10StringSize) {
        if (const auto vendorCode = MsOs10VendorCode(channel.Data());
            vendorCode && channel.In(kVendorInterfaceIn, *vendorCode, 0, kMsOs10ExtendedProperties,
                                     kMsOs10HeaderSize) == kMsOs10HeaderSize) {
            const auto& header = channel.Data();
            // The 32-bit little-endian total is read again in full only when it exceeds the header
            // and fits a 16-bit length; otherwise the header alone goes to the parser.
            const uint32_t total = header[0] | header[1] << 8 | header[2] << 16 | static_cast<uint32_t>(header[3]) << 24;
            if (total > kMsOs10HeaderSize && total <= 0xFFFF)
                channel.In(kVendorInterfaceIn, *vendorCode, 0, kMsOs10ExtendedProperties, static_cast<uint16_t>(total));
            if (Judge(MsOs10InterfaceGuids(channel.Data()), "MS OS 1.0", answer)) return answer;
        }
    }
    // Reached when no form named any GUID; a broken channel is reported with the libusb error
    // name.
    answer.Why = channel.Broken() ? "the device stopped answering (" + channel.Error() + ")"
                                  : "it has no MS OS descriptors naming an interface class";
    return answer;
}

}  // namespace qv::probe
