// SPDX-License-Identifier: Apache-2.0
// qvtool template: build the target templates the sensor matches against its picture, and load them
// into the sensor, or only show their points.
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>

#include "Commands.h"
#include "TemplateDescription.h"

namespace qv::tool {
namespace {

// Arguments holds SENSOR and then the template words for a load, or only the template words with
// --show. LensDistance and RowBins are read only by RunShow. The two factors are passed to
// ParseTemplateDescription, which uses them for round and archery descriptions but not for
// numbered events.
struct TTemplateOptions {
    std::vector<std::string> Arguments;
    bool Show = false;
    bool Json = false;
    double BlackFactor = 0.55;
    double WhiteFactor = 1.9;
    double LensDistance = 45.0;
    std::vector<int> RowBins;
};

/// The library's target of a description.
qv::target_spec TargetOf(const TTemplateDescription& d) {
    qv::target_spec target;
    // An event description carries its Archery flag and dimensions from EventSpec, so the kind
    // here comes out the same as for a typed round or archery target.
    target.kind = d.Archery ? qv::target_kind::archery : qv::target_kind::round;
    target.size_mm = d.Size;
    target.distance_m = d.Distance;
    target.black_factor = d.BlackFactor;
    target.white_factor = d.WhiteFactor;
    // Zero for round and archery descriptions; for `event N` it is N, sent together with that
    // event's fixed dimensions.
    target.shooting_event = d.Event;
    return target;
}

// ordered_json keeps insertion order, so every object lists rowBin, nPoints, valid, allSize,
// blackSize and points in that order. nPoints is just the length of the points array.
nlohmann::ordered_json TemplateJson(const qv::target_template& t) {
    nlohmann::ordered_json j;
    j["rowBin"] = t.row_binning;
    j["nPoints"] = t.points.size();
    j["valid"] = t.valid;
    j["allSize"] = t.all_size;
    j["blackSize"] = t.black_size;
    nlohmann::ordered_json points = nlohmann::ordered_json::array();
    for (const qv::template_point& p : t.points) points.push_back({{"x", p.x}, {"y", p.y}, {"black", p.black}});
    j["points"] = points;
    return j;
}

// One header line per template, then one indented "x y black|white" line per point. An invalid
// template is still printed, marked as not loaded.
std::string TemplateText(const qv::target_template& t) {
    std::string text = "row binning " + std::to_string(t.row_binning) + ": " + std::to_string(t.points.size()) +
                       " points, black size " + std::to_string(t.black_size) + ", all size " +
                       std::to_string(t.all_size) + (t.valid ? ", valid" : ", not valid (not loaded)") + "\n";
    for (const qv::template_point& p : t.points)
        text += "  " + std::to_string(p.x) + " " + std::to_string(p.y) + " " + (p.black ? "black" : "white") + "\n";
    return text;
}

// Needs no sensor: all of Arguments is the template. One template is built for each row binning,
// with the lens distance from the command line. JSON and text are both collected and only the
// chosen one is printed.
int RunShow(const TTemplateOptions& o, std::FILE* out, std::FILE* err) {
    TTemplateDescription target;
    std::string error;
    if (!ParseTemplateDescription(o.Arguments, o.BlackFactor, o.WhiteFactor, target, error)) {
        PrintError(err, error);
        return kExitMisuse;
    }
    // Given --row-bin values are used as typed, in order and with repeats (IsMember checks only
    // each value), so `--row-bin 4 --row-bin 1` builds for 4 and then for 1.
    const std::vector<int> rowBins = o.RowBins.empty() ? std::vector<int>{1, 2, 4} : o.RowBins;
    nlohmann::ordered_json all;
    all["schema"] = kJsonSchemaVersion;
    all["templates"] = nlohmann::ordered_json::array();
    std::string text;
    for (const int rowBin : rowBins) {
        const qv::target_template t = qv::build_template(TargetOf(target), o.LensDistance, rowBin);
        all["templates"].push_back(TemplateJson(t));
        text += TemplateText(t);
    }
    // Only a failed write gives kExitFailure here; a parse error has already returned kExitMisuse.
    return (o.Json ? PrintJson(out, all) : PrintText(out, text)) ? kExitSuccess : kExitFailure;
}

/// "SetRoundTargetTemplate (requests 0xB1, 0xB2, 0xB3)": the load as messages name it.
std::string LoadText(const TTemplateDescription& target) {
    // The event number takes precedence over the Archery flag, because event descriptions also set
    // Archery (true for events 6 to 8).
    const qv::command_spec spec = qv::command_info(target.Event != 0   ? qv::sensor_command::load_shooting_event
                                                   : target.Archery ? qv::sensor_command::load_archery_template
                                                                    : qv::sensor_command::load_template);
    // For event 5 the text is the operation, then "(5)", then " (" with the request and ")".
    const std::string event = target.Event != 0 ? "(" + std::to_string(target.Event) + ")" : "";
    return spec.operation + event + " (" + spec.request + ")";
}

int RunLoad(const TTemplateOptions& o, std::FILE* out, std::FILE* err) {
    // Without --show the first argument must be the sensor, so an empty list cannot name one.
    if (o.Arguments.empty()) {
        PrintError(err, "give a SENSOR and a template, or --show and a template");
        return kExitMisuse;
    }
    TTemplateDescription target;
    std::string error;
    // Arguments[0] is the sensor; the template starts after it. `SENSOR round 10 10` parses
    // {"round","10","10"}. SENSOR alone leaves an empty list, which the parser rejects with "say
    // which template".
    if (!ParseTemplateDescription(std::vector<std::string>(o.Arguments.begin() + 1, o.Arguments.end()), o.BlackFactor,
                           o.WhiteFactor, target, error)) {
        PrintError(err, error);
        return kExitMisuse;
    }
    std::optional<qv::context> context;
    if (const int status = CreateContext(context, err); status != kExitSuccess) return status;
    qv::sensor sensor;
    if (const int status = OpenSensor({o.Arguments[0]}, *context, sensor, err); status != kExitSuccess) return status;

    const qv::result<qv::template_load> loaded = sensor.load_template(TargetOf(target));
    if (!loaded && loaded.error().code == qv::errc::invalid_argument) {
        // Nothing was sent: the template would leave every slot empty.
        const qv::result<qv::sensor_calibration> optics = sensor.calibration();
        char lens[64];
        // If the calibration cannot be read, 0 is printed. %g gives 45 for 45.0, so the suggested
        // --show command can be pasted as is.
        std::snprintf(lens, sizeof lens, "%g", optics ? optics->lens_distance_mm.value : 0.0);
        PrintError(err, "nothing to load: " + loaded.error().detail + ". See the points with: qvtool template --show "
                        "--lens-distance " + lens + " ...");
        return kExitFailure;
    }
    // Any other failure is reported by RequestFailed under the load's own name from LoadText.
    if (!loaded) return RequestFailed(loaded.error(), sensor, err, LoadText(target));
    const std::vector<int>& filled = loaded->slots;
    std::string slots = filled.size() == 1 ? "slot " : "slots ";
    // Slot lists read "slot 3", "slots 1 and 2" or "slots 1, 2 and 3".
    for (size_t i = 0; i < filled.size(); ++i)
        slots += (i == 0 ? "" : i + 1 == filled.size() ? " and " : ", ") + std::to_string(filled[i]);
    const size_t empty = loaded->slots_left_empty;
    if (empty > 0) slots += " (" + std::to_string(empty) + " left empty: no usable points at that row binning)";
    // The JSON reports the filled slots and the working distance, but not the count of slots left
    // empty.
    if (o.Json) {
        nlohmann::ordered_json j;
        j["schema"] = kJsonSchemaVersion;
        j["loaded"] = filled;
        j["workingDistance"] = loaded->working_distance_mm;
        return PrintJson(out, j) ? kExitSuccess : kExitFailure;
    }
    char distance[64];
    std::snprintf(distance, sizeof distance, "%g", loaded->working_distance_mm);
    return PrintText(out, "loaded into " + slots + "; working distance " + distance + " mm\n") ? kExitSuccess
                                                                                              : kExitFailure;
}

}  // namespace

void AddTemplateCommand(CLI::App& app, TCommandList& commands) {
    auto o = std::make_shared<TTemplateOptions>();
    CLI::App* command = app.add_subcommand(
        "template", "Build target templates and load them into a sensor, or show their points (--show)");
    // allow_extra_args keeps the template words after SENSOR in the same vector, so `round 10 10`
    // is not rejected as extra positionals.
    command->add_option("ARGS", o->Arguments, "SENSOR (not with --show), then the template")->allow_extra_args();
    CLI::Option* show = command->add_flag("--show", o->Show, "Print the points of the template instead of loading it (no sensor)");
    command->add_flag("--json", o->Json, "Print JSON");
    command->add_option("--black-factor", o->BlackFactor, "Black sample circle, times the mark's radius")
        ->capture_default_str()
        ->check(FiniteIn(0, 10, true));
    command->add_option("--white-factor", o->WhiteFactor, "White sample circle, times the mark's radius")
        ->capture_default_str()
        ->check(FiniteIn(0, 10, true));
    command->add_option("--lens-distance", o->LensDistance, "With --show: the lens distance of the optics, mm")
        ->capture_default_str()
        ->check(FiniteIn(0, 1000, true))
        ->needs(show);  // a load builds with the sensor's own lens distance and row binnings
    command->add_option("--row-bin", o->RowBins, "With --show: the row binning(s) to build for (default 1, 2 and 4)")
        ->check(CLI::IsMember({1, 2, 4}))
        ->needs(show);
    command->footer(
        "Forms:\n"
        "  qvtool template SENSOR event N\n"
        "  qvtool template SENSOR round BLACK_MM DISTANCE_M [--black-factor F] [--white-factor F]\n"
        "  qvtool template SENSOR archery SIZE_MM DISTANCE_M\n"
        "  qvtool template --show [--row-bin 1|2|4] [--lens-distance MM] event N | round ... | archery ...\n"
        "Shooting events: 1-3, 5, 9 and 10 round targets, 6-8 archery faces.");
    // --show picks the sensorless build. Otherwise the first argument is taken as the sensor and
    // the template is loaded.
    commands.push_back({command, [o](std::FILE* out, std::FILE* err) {
                            return o->Show ? RunShow(*o, out, err) : RunLoad(*o, out, err);
                        }});
}

}  // namespace qv::tool
