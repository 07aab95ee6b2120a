// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The question the udev probe asks a USB device: do its Microsoft OS descriptors name the sensor's
/// device-interface class? The same requests as the library's discovery (the MS OS 2.0 descriptor set
/// found through the BOS platform capability, else the 1.0 extended properties), read with the same
/// checked parsers (UsbDescriptors.h), over a control channel given as a function so that a device that
/// stalls, answers short or lies about lengths can be played by a test.
///
/// Bounded: at most six transfers, each bounded by the channel's own time-out, and the first transfer
/// that times out or fails for any reason but a stall (a request the device does not know) ends the
/// probe: a device that stops answering costs one time-out, not six.
///
/// Thread contract: thread-bound to the caller's thread, on which the channel is called.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qvsensor/transport/UsbDescriptors.h"

namespace qv::probe {

/// One control IN transfer of up to ALength bytes: AData is resized to what came; the answer is the
/// count or a negative libusb error (LIBUSB_ERROR_PIPE: stalled, LIBUSB_ERROR_TIMEOUT, ...).
using TControlIn = std::function<int(uint8_t ARequestType, uint8_t ARequest, uint16_t AValue, uint16_t AIndex,
                                     uint16_t ALength, std::vector<uint8_t>& AData)>;

struct TProbeAnswer {
    bool Sensor = false;  ///< the descriptors name the sensor's interface class
    std::string Why;      ///< in words, for --why and the tests
    int Transfers = 0;    ///< how many transfers were made
};

/// Asks a device with ASummary (its device and configuration descriptors, as the kernel read them)
/// through AControl. Devices without the sensor's shape are not asked anything.
TProbeAnswer AskOsDescriptors(const TUsbDeviceSummary& ASummary, const TControlIn& AControl);

}  // namespace qv::probe
