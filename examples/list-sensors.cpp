// SPDX-License-Identifier: Apache-2.0
// Lists the sensors present and their identity: path, serial, model, firmware and hardware versions.
#include "Example.h"

#include <qvsensor/sensor/OrlixSerials.h>

int main() {
    qv::TUsbDeviceEnumerator enumerator(qv::GUID_DEVINTERFACE_QVSENSOR);
    if (!enumerator.EnumDevices()) {
        std::fprintf(stderr, "cannot read the device directory %s\n", qv::DeviceDirectoryPath().c_str());
        return 1;
    }
    std::printf("%d sensor(s) in %s\n", enumerator.Count(), qv::DeviceDirectoryPath().c_str());
    for (int32_t i = 0; i < enumerator.Count(); ++i) {
        const std::string path = enumerator.DeviceInfo(i)->Path();
        auto sensor = example::OpenSensor(path);
        if (!sensor) continue;  // busy or just unplugged: the reason is printed
        std::printf("%s  serial %s  model %s  firmware %u  hardware %u\n", path.c_str(),
                    sensor->SerialNumValid() ? qv::SerialNumToStr(sensor->SerialNum()).c_str() : "-",
                    sensor->DeveloperName().c_str(), sensor->VersionFW(), sensor->VersionHW());
    }
    return 0;
}
