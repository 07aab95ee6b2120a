// SPDX-License-Identifier: Apache-2.0
// What every example shares: finding a sensor and opening it.
#pragma once

#include <qvsensor/platform/DeviceDirectory.h>
#include <qvsensor/sensor/OrlixUsbQV.h>
#include <qvsensor/usb/devintf.h>

#include <cstdio>
#include <string>

namespace example {

/// The path of the first sensor present, or "" (and a message on stderr) when there is none.
inline std::string FirstSensorPath() {
    qv::TUsbDeviceEnumerator enumerator(qv::GUID_DEVINTERFACE_QVSENSOR);
    if (!enumerator.EnumDevices() || enumerator.Count() == 0) {
        std::fprintf(stderr, "no sensor present in %s (start one with: qvsim run)\n",
                     qv::DeviceDirectoryPath().c_str());
        return "";
    }
    return enumerator.DeviceInfo(0)->Path();
}

/// Opens the sensor at path (or the first one when path is empty); null on failure, with the reason printed.
inline qv::TOwned<qv::TOrlixUsbQVSensor> OpenSensor(std::string path) {
    if (path.empty()) path = FirstSensorPath();
    if (path.empty()) return nullptr;
    auto sensor = qv::TComponent::Make<qv::TOrlixUsbQVSensor>(path);
    if (!sensor->Open()) {
        std::fprintf(stderr, "cannot open %s (error %u)\n", path.c_str(), sensor->LastError());
        return nullptr;
    }
    return sensor;
}

}  // namespace example
