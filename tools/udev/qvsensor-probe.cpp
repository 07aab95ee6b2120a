// SPDX-License-Identifier: Apache-2.0
// qvsensor-probe: run by the udev rules of the QV sensor on a USB device that has a vendor-specific
// interface. It reads the device's descriptors as the kernel holds them in sysfs; only when interface 0
// has the sensor's shape does it ask the device for its Microsoft OS descriptors, and when they name the
// sensor's device-interface class it prints ID_QVSENSOR=1 for the rule to import.
//
// Safe on any device: it only reads (control IN transfers on endpoint 0, no interface claimed, no
// driver detached), every transfer is bounded, the first one that times out ends the questions, and
// an alarm ends the whole probe, silently, however the device behaves.
#include <CLI/CLI.hpp>

#include <libusb.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "OsDescriptorProbe.h"

namespace {

using namespace qv;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
/// Each transfer; a sensor answers its descriptors within a few milliseconds.
constexpr unsigned kTransferTimeoutMs = 500;
/// The whole probe, whatever happens: udev waits for it while it handles the device's event.
constexpr unsigned kDeadlineSeconds = 4;
/// More than any device's descriptors in sysfs (a device and its configurations).
constexpr std::streamsize kMaxDescriptorBytes = 1 << 16;

void OnDeadline(int) { _exit(kExitFailure); }

bool ReadSmallFile(const std::string& APath, std::string& AText, std::streamsize ALimit) {
    std::ifstream in(APath, std::ios::binary);
    if (!in) return false;
    AText.assign(static_cast<size_t>(ALimit), '\0');
    in.read(AText.data(), ALimit);
    AText.resize(static_cast<size_t>(in.gcount()));
    return !in.bad();
}

/// A decimal number of a sysfs attribute in 1 ... AMax; 0 when it is not one.
unsigned ReadNumber(const std::string& APath, unsigned AMax) {
    std::string text;
    if (!ReadSmallFile(APath, text, 16)) return 0;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    const unsigned value = static_cast<unsigned>(std::stoul(text));
    return value >= 1 && value <= AMax ? value : 0;
}

/// Opens the device at bus and address through libusb's device list (the only way that works for
/// every usbfs node, emulated ones included).
libusb_device_handle* Open(libusb_context* AContext, unsigned ABus, unsigned AAddress, int& AError) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(AContext, &list);
    AError = count < 0 ? static_cast<int>(count) : LIBUSB_ERROR_NO_DEVICE;
    libusb_device_handle* handle = nullptr;
    for (ssize_t i = 0; i < count; ++i)
        if (libusb_get_bus_number(list[i]) == ABus && libusb_get_device_address(list[i]) == AAddress) {
            AError = libusb_open(list[i], &handle);
            break;
        }
    if (list) libusb_free_device_list(list, 1);
    return AError == 0 ? handle : nullptr;
}

int Probe(const std::string& ASysfs, bool AWhy) {
    auto say = [AWhy](const std::string& AText) {
        if (AWhy) std::fprintf(stderr, "qvsensor-probe: %s\n", AText.c_str());
    };
    std::string raw;
    if (!ReadSmallFile(ASysfs + "/descriptors", raw, kMaxDescriptorBytes)) {
        std::fprintf(stderr, "qvsensor-probe: %s/descriptors cannot be read: not a USB device?\n", ASysfs.c_str());
        return kExitFailure;
    }
    const auto summary = SummarizeUsbDescriptors(std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
    if (!summary) {
        std::fprintf(stderr, "qvsensor-probe: %s holds no USB device descriptor\n", ASysfs.c_str());
        return kExitFailure;
    }
    if (!summary->SensorShape) {
        say("not a sensor: not the sensor's shape: " + summary->ShapeWhy);
        return kExitOk;
    }
    const unsigned bus = ReadNumber(ASysfs + "/busnum", 255), address = ReadNumber(ASysfs + "/devnum", 127);
    if (bus == 0 || address == 0) {
        std::fprintf(stderr, "qvsensor-probe: %s has no bus number and address\n", ASysfs.c_str());
        return kExitFailure;
    }
    libusb_context* context = nullptr;
    if (const int r = libusb_init(&context); r != 0) {
        std::fprintf(stderr, "qvsensor-probe: libusb: %s\n", libusb_error_name(r));
        return kExitFailure;
    }
    int error = 0;
    libusb_device_handle* handle = Open(context, bus, address, error);
    if (!handle) {
        std::fprintf(stderr, "qvsensor-probe: bus %u address %u cannot be opened: %s\n", bus, address,
                     libusb_error_name(error));
        libusb_exit(context);
        return kExitFailure;
    }
    const probe::TProbeAnswer answer = probe::AskOsDescriptors(
        *summary, [handle](uint8_t AType, uint8_t ARequest, uint16_t AValue, uint16_t AIndex, uint16_t ALength,
                           std::vector<uint8_t>& AData) {
            AData.assign(ALength, 0);
            const int r = libusb_control_transfer(handle, AType, ARequest, AValue, AIndex, AData.data(), ALength,
                                                  kTransferTimeoutMs);
            AData.resize(r > 0 ? static_cast<size_t>(r) : 0);
            return r;
        });
    libusb_close(handle);
    libusb_exit(context);
    say(std::string(answer.Sensor ? "a sensor: " : "not a sensor: ") + answer.Why);
    if (answer.Sensor) std::printf("ID_QVSENSOR=1\n");
    return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"qvsensor-probe: tells udev whether a USB device is a QV sensor by its Microsoft OS\n"
                 "descriptors. Run by the rules in 70-qvsensor.rules on devices with a vendor-specific\n"
                 "interface; prints ID_QVSENSOR=1 (for IMPORT{program}) when the descriptors name the\n"
                 "sensor's device-interface class, and nothing otherwise. Only a device whose interface 0\n"
                 "has the sensor's shape (vendor-specific, one bulk IN and one interrupt IN endpoint, read\n"
                 "from sysfs) is asked anything; every request is bounded, and the whole probe ends within\n"
                 "4 seconds whatever the device does.\n\n"
                 "Try it on a device: qvsensor-probe --why /sys/bus/usb/devices/1-1"};
    app.footer("Exit codes: 0 answered (a sensor or not), 1 the device could not be asked, 2 usage.");
    app.set_version_flag("--version", std::string("qvsensor-probe ") + QV_VERSION);
    std::string sysfs;
    bool why = false;
    app.add_option("DEVICE", sysfs, "The device's sysfs directory (the rule passes %S%p)")
        ->type_name("SYSFS_DIR")
        ->required();
    app.add_flag("--why", why, "Say on standard error why the device is or is not taken");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    }
    signal(SIGALRM, OnDeadline);
    alarm(kDeadlineSeconds);
    while (sysfs.size() > 1 && sysfs.back() == '/') sysfs.pop_back();
    return Probe(sysfs, why);
}
