// SPDX-License-Identifier: Apache-2.0
#include "LiveSensor.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <vector>

#include "Common.h"
#include "Suggest.h"

namespace qv::tool {
namespace {

/// How long each request of an identity probe may take: a stalled sensor holds a lookup no longer.
constexpr std::chrono::milliseconds kProbeTimeout{1500};

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool IsPathText(const std::string& text) { return text.find('/') != std::string::npos || text.rfind("usb:", 0) == 0; }

std::string SerialHex(const std::array<std::uint8_t, 8>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

bool SerialMatches(const qv::sensor_info& info, const std::string& text) {
    const std::string wanted = Lower(text);
    return !wanted.empty() && (Lower(info.serial) == wanted || SerialHex(info.serial_bytes) == wanted);
}

std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

/// Why an open of path failed, in the words of every qvtool command; empty for a signal.
std::string OpenFailure(const std::string& path, const qv::error& e) {
    switch (e.code) {
        case qv::errc::cancelled: return {};
        case qv::errc::not_found: return "no sensor at " + path;
        case qv::errc::busy:
            return path + " is in use by another program (it can be opened again once that program closes it)";
        case qv::errc::access_denied:
            return "permission denied: " + path + " (the device directory and its sensors belong to their user)";
        default: return FailureText(e);
    }
}

int OpenPath(const qv::context& context, const std::string& path, qv::sensor& sensor, std::FILE* err) {
    qv::result<qv::sensor> opened = context.open(path);
    if (!opened) {
        if (const std::string why = OpenFailure(path, opened.error()); !why.empty()) PrintError(err, why);
        return kExitFailure;
    }
    sensor = std::move(*opened);
    return kExitSuccess;
}

}  // namespace

std::string FailureText(const qv::error& e) { return e.detail.empty() ? e.message() : e.detail; }

std::optional<qv::context> MakeLiveContext(std::FILE* err) {
    qv::context_options options;
    options.own_thread = false;
    qv::result<qv::context> context = qv::context::create(options);
    if (!context) {
        PrintError(err, FailureText(context.error()));
        return std::nullopt;
    }
    return std::move(*context);
}

int OpenLiveSensor(const qv::context& context, const std::string& name, qv::sensor& sensor, std::FILE* err) {
    if (IsPathText(name)) return OpenPath(context, name, sensor, err);
    if (name.empty()) {
        PrintError(err, "no sensor named: give a device path, a name or a serial (see qvtool list)");
        return kExitFailure;
    }
    const std::string directory = context.device_directory();
    qv::result<std::vector<qv::sensor_info>> present = context.present_sensors();
    if (!present) {
        if (present.error().code == qv::errc::access_denied)
            PrintError(err, present.error().detail + "; the device directory is chosen with -D/--device-dir or $QV_DEVICE_DIR");
        else
            PrintError(err, "cannot read the device directory " + directory);
        return kExitFailure;
    }
    // A name of the directory is that sensor: the others are not even asked.
    for (const qv::sensor_info& info : *present)
        if (!info.name.empty() && Lower(info.name) == Lower(name)) return OpenPath(context, info.path, sensor, err);

    // A serial: only the identity of each sensor is asked, each request bounded by the probe time-out.
    qv::result<std::vector<qv::sensor_info>> infos = context.sensors(kProbeTimeout);
    if (!infos) {
        PrintError(err, FailureText(infos.error()));
        return kExitFailure;
    }
    std::vector<std::string> matches;
    std::vector<std::string> silent;
    for (const qv::sensor_info& info : *infos) {
        if (info.problem) {
            if (Cancelled(*info.problem)) return kExitFailure;  // the program reports the signal
            const std::string why = info.problem->code == qv::errc::busy ? "in use by another program"
                                                                         : FailureText(*info.problem);
            silent.push_back(NameOf(info.path) + " (" + why + ")");
        } else if (SerialMatches(info, name)) {
            matches.push_back(info.path);
        }
    }
    if (matches.size() > 1) {
        std::string list;
        for (const std::string& path : matches) list += (list.empty() ? "" : ", ") + path;
        PrintError(err, "serial " + name + " is not unique (" + list + "): choose by path");
        return kExitFailure;
    }
    if (matches.size() == 1) return OpenPath(context, matches.front(), sensor, err);
    if (infos->empty()) {
        PrintError(err, "no sensor named " + name + ": no sensor is present in " + directory +
                            " (is it plugged in, or is -D/--device-dir the right directory?)");
        return kExitFailure;
    }
    std::vector<std::string> names;
    for (const qv::sensor_info& info : *infos) names.push_back(NameOf(info.path));
    const size_t answered = infos->size() - silent.size();
    std::string error = "no sensor named " + name + DidYouMean(name, names) + ": it is not a name in " + directory +
                        (answered == 1 ? ", and the one sensor that answered does not have that serial"
                                       : ", and none of the " + std::to_string(answered) +
                                             " sensors that answered has that serial");
    if (!silent.empty()) {
        error += "; not answering:";
        for (const std::string& s : silent) error += " " + s;
    }
    PrintError(err, error + " (see qvtool list)");
    return kExitFailure;
}

}  // namespace qv::tool
