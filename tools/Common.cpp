// SPDX-License-Identifier: Apache-2.0
#include "Common.h"

#include "Suggest.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <vector>

namespace qv::tool {

// A CLI11 check that returns an empty string to accept and a message to refuse. With lowOpen the
// range is (low, high], otherwise [low, high]. For FiniteIn(0, 10, true), "0" and "11" are out of
// range, "10" passes, and "5x" is not a number.
CLI::Validator FiniteIn(double low, double high, bool lowOpen) {
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            char range[96];
            std::snprintf(range, sizeof range, lowOpen ? "above %g, at most %g" : "from %g to %g", low, high);
            double value = 0;
            try {
                size_t used = 0;
                value = std::stod(text, &used);
                if (used != text.size()) return "'" + text + "' is not a number: give one " + range;
            } catch (const std::out_of_range&) {
                // A number too large for a double becomes HUGE_VAL, so it is reported as out of
                // range rather than as not a number.
                value = HUGE_VAL;
            } catch (const std::exception&) {
                return "'" + text + "' is not a number: give one " + range;
            }
            // "inf" and "nan" parse but fail isfinite and are refused here.
            if (!std::isfinite(value) || value > high || (lowOpen ? value <= low : value < low))
                return "'" + text + "' is out of range: give a number " + range;
            return {};
        },
        "", "FINITE");
}

void PrintError(std::FILE* err, std::string_view message) {
    std::fprintf(err, "qvtool: error: %.*s\n", static_cast<int>(message.size()), message.data());
}

// Flushed at once so a warning shows before later output, even when err is buffered.
void PrintWarning(std::FILE* err, std::string_view message) {
    std::fprintf(err, "qvtool: warning: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(err);
}

// A short write or a failed flush (for example, a closed pipe) gives false.
bool PrintText(std::FILE* out, std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
}

bool PrintJson(std::FILE* out, const nlohmann::ordered_json& value) {
    // Replacement keeps invalid UTF-8 in device texts from throwing.
    return PrintText(out, value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

// On failure the message is printed and context stays empty.
int CreateContext(std::optional<qv::context>& context, std::FILE* err) {
    qv::result<qv::context> made = qv::context::create();
    if (!made) {
        PrintError(err, made.error().message());
        return kExitFailure;
    }
    context.emplace(std::move(*made));
    return kExitSuccess;
}

// With probe set, each sensor is asked within kProbeTimeoutMs; without it, only the present
// entries are listed. The error prefers the detail text, and access denied adds where the
// directory is chosen.
bool ListSensors(const qv::context& context, bool probe, std::vector<qv::sensor_info>& sensors, std::string& error) {
    qv::result<std::vector<qv::sensor_info>> listed =
        probe ? context.sensors(std::chrono::milliseconds(kProbeTimeoutMs)) : context.present_sensors();
    if (!listed) {
        error = listed.error().detail.empty() ? listed.error().message() : listed.error().detail;
        if (listed.error().code == qv::errc::access_denied)
            error += "; the device directory is chosen with -D/--device-dir or $QV_DEVICE_DIR";
        return false;
    }
    sensors = std::move(*listed);
    return true;
}

namespace {

// Maps an open failure to a user message. Busy puts the error code's own text after "is", and
// other codes use the detail when there is one.
std::string OpenFailure(const std::string& path, const qv::error& failure) {
    switch (failure.code) {
        case qv::errc::not_found: return "no sensor at " + path;
        case qv::errc::busy:
            return path + " is " + failure.error_code().message() +
                   " (it can be opened again once that program closes it)";
        case qv::errc::access_denied:
            return "permission denied: " + path + " (the device directory and its sensors belong to their user)";
        default: return failure.detail.empty() ? "cannot open " + path + ": " + failure.error_code().message() : failure.detail;
    }
}

}  // namespace

// Empty when the sensor has no problem. Busy gives the bare code text. Any other text that starts
// with the path and a space loses that lead, since the path is shown beside it.
std::string ProblemText(const qv::sensor_info& sensor) {
    if (!sensor.problem) return {};
    const qv::error& problem = *sensor.problem;
    if (problem.code == qv::errc::busy) return problem.error_code().message();
    std::string text = OpenFailure(sensor.path, problem);
    // The path is shown beside the text already.
    if (text.rfind(sensor.path + " ", 0) == 0) text.erase(0, sensor.path.size() + 1);
    return text;
}

// unknown, and any value not named here, gives an empty name.
const char* TransportName(qv::transport transport) {
    switch (transport) {
        case qv::transport::driver: return "driver";
        case qv::transport::winusb: return "winusb";
        case qv::transport::unknown: break;
    }
    return "";
}

// Also counts as gone when another code failed but the path is no longer present.
bool IsGone(const qv::error& failure, const qv::sensor& sensor) {
    return failure.code == qv::errc::removed || !qv::device_present(sensor.path());
}

// Checks run in order: gone first, then not_supported with the identity figures ("?" when identity
// cannot be read), then io_error with its message, and otherwise the code's own text.
std::string RefusalReason(const qv::error& failure, const qv::sensor& sensor) {
    if (IsGone(failure, sensor)) return "the sensor is gone (unplugged?)";
    if (failure.code == qv::errc::not_supported) {
        const qv::result<qv::sensor_identity> id = sensor.identity();
        return "not sent, since firmware " + (id ? std::to_string(id->firmware) : std::string("?")) +
               " with hardware " + (id ? std::to_string(id->hardware) : std::string("?")) +
               " does not take it (or takes no such value), or the sensor's answer was short";
    }
    // What else failed says more in its detail.
    if (failure.code == qv::errc::io_error) return failure.message();
    return failure.error_code().message();
}

// A cancelled request prints nothing but still returns kExitFailure.
int RequestFailed(const qv::error& failure, const qv::sensor& sensor, std::FILE* err, std::string_view request) {
    if (failure.code != qv::errc::cancelled)
        PrintError(err, std::string(request) + " failed: " + RefusalReason(failure, sensor));
    return kExitFailure;
}

// Gives the operation followed by the request in parentheses.
std::string CommandText(qv::sensor_command command) {
    const qv::command_spec spec = qv::command_info(command);
    return spec.operation + " (" + spec.request + ")";
}

// Tries, in order: a device path opened directly, an empty selector refused, a file name among the
// present sensors without asking any of them, and then a serial found by probing. sensor is reset
// first, so a failure leaves it empty.
bool OpenSensor(const TSensorSelector& selector, const qv::context& context, qv::sensor& sensor, std::string& error) {
    sensor = qv::sensor();
    const auto openPath = [&](const std::string& path) {
        qv::result<qv::sensor> opened = context.open(path);
        if (!opened) {
            // An open cut short by a signal says nothing: the program reports the signal.
            error = opened.error().code == qv::errc::cancelled ? std::string() : OpenFailure(path, opened.error());
            return false;
        }
        sensor = std::move(*opened);
        return true;
    };
    if (qv::is_device_path(selector.Text)) return openPath(selector.Text);
    if (selector.Text.empty()) {
        error = "no sensor named: give a device path, a name or a serial (see qvtool list)";
        return false;
    }

    std::vector<qv::sensor_info> present;
    if (!ListSensors(context, false, present, error)) return false;
    const std::string directory = context.device_directory();
    // A name of the directory is that sensor: the others are not even asked.
    for (const qv::sensor_info& info : present)
        if (qv::device_name_matches(info.path, selector.Text)) return openPath(info.path);

    // A serial: only the identity of each sensor is asked, each request bounded by the probe time-out.
    std::vector<qv::sensor_info> probed;
    // With nothing present, probing is skipped and probed stays empty, which leads to the
    // no-sensor message below.
    if (!present.empty() && !ListSensors(context, true, probed, error)) return false;
    std::vector<std::string> matches;
    std::vector<std::string> silent;
    for (const qv::sensor_info& info : probed) {
        const std::string& path = info.path;
        if (info.problem)
            silent.push_back(path.substr(path.rfind('/') + 1) + " (" + ProblemText(info) + ")");
        else if (qv::serial_matches(info.serial_bytes, selector.Text))
            matches.push_back(path);
    }
    // Two or more sensors with the serial is an error that lists every path.
    if (matches.size() > 1) {
        std::string list;
        for (const std::string& path : matches) list += (list.empty() ? "" : ", ") + path;
        error = "serial " + selector.Text + " is not unique (" + list + "): choose by path";
        return false;
    }
    if (matches.size() == 1) return openPath(matches.front());
    if (probed.empty()) {
        error = "no sensor named " + selector.Text + ": no sensor is present in " + directory +
                " (is it plugged in, or is -D/--device-dir the right directory?)";
        return false;
    }
    std::vector<std::string> names;
    for (const qv::sensor_info& info : probed) names.push_back(info.path.substr(info.path.rfind('/') + 1));
    // Sensors that had a problem are not counted as answering.
    const size_t answered = probed.size() - silent.size();
    error = "no sensor named " + selector.Text + DidYouMean(selector.Text, names) + ": it is not a name in " +
            directory + (answered == 1 ? ", and the one sensor that answered does not have that serial"
                                       : ", and none of the " + std::to_string(answered) +
                                             " sensors that answered has that serial");
    if (!silent.empty()) {
        error += "; not answering:";
        for (const std::string& s : silent) error += " " + s;
    }
    error += " (see qvtool list)";
    return false;
}

// Prints only a non-empty error, because a cancelled open leaves the error empty.
int OpenSensor(const TSensorSelector& selector, const qv::context& context, qv::sensor& sensor, std::FILE* err) {
    std::string error;
    if (OpenSensor(selector, context, sensor, error)) return kExitSuccess;
    if (!error.empty()) PrintError(err, error);
    return kExitFailure;
}

}  // namespace qv::tool
