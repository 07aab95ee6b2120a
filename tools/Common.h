// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// What every qvtool command shares: exit statuses, one-line errors, JSON output, and choosing and
/// opening a sensor by its device path, its name or its serial, through the library's public API.
///
/// Thread contract: everything here is thread-bound to the main thread, which runs the command.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <qvsensor/qvsensor.h>

namespace CLI {
class App;
class Validator;
}

namespace qv::tool {

/// Exit statuses of qvtool.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitMisuse = 2;

/// The "schema" of every JSON document qvtool prints (docs/json.md); raised when a key changes meaning
/// or goes away.
inline constexpr int kJsonSchemaVersion = 1;

/// A command registered on the application, and what runs it when it was chosen (out, err: the streams
/// for results and for errors; answers the exit status).
struct TCommandEntry {
    CLI::App* Command = nullptr;
    std::function<int(std::FILE* out, std::FILE* err)> Run;
};
using TCommandList = std::vector<TCommandEntry>;

/// A check for an option that takes a finite number within [low, high] (low excluded when lowOpen):
/// "nan", "inf" and "1e999" are refused with the range in the message.
CLI::Validator FiniteIn(double low, double high, bool lowOpen);

/// Prints "qvtool: error: MESSAGE" as one line.
void PrintError(std::FILE* err, std::string_view message);
/// "qvtool: warning: message" on err: something the user should know while the command goes on.
void PrintWarning(std::FILE* err, std::string_view message);
/// Prints a JSON value as one indented document (objects keep their key order).
bool PrintJson(std::FILE* out, const nlohmann::ordered_json& value);
/// Writes text; answers false when the stream failed.
bool PrintText(std::FILE* out, std::string_view text);

/// How a sensor is named on the command line: a device path (anything with a slash, or usb:BUS-PORT...),
/// else the name of a sensor in the device directory (its socket's file name, any case; opened with no
/// probing of the others), else its serial, as the sensor's label shows it (any case) or as 16 hex
/// digits (the bytes in the order sent).
struct TSensorSelector {
    std::string Text;
};

/// How long each request of an identity probe may take: a stalled sensor holds a lookup no longer.
inline constexpr uint32_t kProbeTimeoutMs = 1500;

/// The library's context for one command (its device directory is $QV_DEVICE_DIR, which -D sets).
/// Answers the exit status, printing why a context cannot be made.
int CreateContext(std::optional<qv::context>& context, std::FILE* err);

/// The sensors present, as the library lists them: probed (each asked for its identity, each request
/// bounded by kProbeTimeoutMs, all at once) or not. On failure answers false with the reason in error.
bool ListSensors(const qv::context& context, bool probe, std::vector<qv::sensor_info>& sensors,
                 std::string& error);

/// Why a listed sensor did not tell its identity, in words ("in use by another program", "no sensor
/// at PATH", ...); empty when it did.
std::string ProblemText(const qv::sensor_info& sensor);

/// "driver" or "winusb" ("" when not known).
const char* TransportName(qv::transport transport);

/// True when a request of the open sensor failed because the sensor went away.
bool IsGone(const qv::error& failure, const qv::sensor& sensor);

/// The reason a request of the open sensor failed, in words: the sensor gone, nothing sent since this
/// firmware does not take it, or the sensor's answer ("the sensor refused the request", ...).
std::string RefusalReason(const qv::error& failure, const qv::sensor& sensor);

/// Says that the request `request` failed and why, and answers the exit status (1). Silent for a request
/// a signal cut short: the program reports the signal.
int RequestFailed(const qv::error& failure, const qv::sensor& sensor, std::FILE* err, std::string_view request);

/// "Start (request 0x80)": a command as messages name it.
std::string CommandText(qv::sensor_command command);

/// Opens the chosen sensor through the library. On failure answers false with the reason in error
/// (empty when a signal cut the open short: the program reports the signal), leaving sensor empty.
bool OpenSensor(const TSensorSelector& selector, const qv::context& context, qv::sensor& sensor,
                std::string& error);
/// OpenSensor, printing the reason of a failure. Answers the exit status.
int OpenSensor(const TSensorSelector& selector, const qv::context& context, qv::sensor& sensor,
               std::FILE* err);

}  // namespace qv::tool
