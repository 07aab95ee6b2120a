// SPDX-License-Identifier: Apache-2.0
// qvtool template: build the target templates the sensor matches against its picture, and load them
// into the sensor, or only show their points.
#include <CLI/CLI.hpp>

#include <cmath>
#include <memory>
#include <optional>

#include "Commands.h"
#include "TemplateDescription.h"
#include "qvsensor/sensor/OrlixUsbQVTemplates.h"

namespace qv::tool {
namespace {

struct TTemplateOptions {
    std::vector<std::string> Arguments;
    bool Show = false;
    bool Json = false;
    double BlackFactor = 0.55;
    double WhiteFactor = 1.9;
    double LensDistance = 45.0;
    std::vector<int> RowBins;
};

nlohmann::ordered_json TemplateJson(int rowBin, const TQVTemplate& t) {
    nlohmann::ordered_json j;
    j["rowBin"] = rowBin;
    j["nPoints"] = t.nPoints;
    j["valid"] = t.bValid != 0;
    j["allSize"] = t.AllSize;
    j["blackSize"] = t.BlackSize;
    nlohmann::ordered_json points = nlohmann::ordered_json::array();
    for (uint16_t i = 0; i < t.nPoints && i < TQVTemplate::kMaxPoints; ++i)
        points.push_back({{"x", t.Items[i].x}, {"y", t.Items[i].y}, {"black", t.Items[i].kind == kTemplateBlack}});
    j["points"] = points;
    return j;
}

std::string TemplateText(int rowBin, const TQVTemplate& t) {
    std::string text = "row binning " + std::to_string(rowBin) + ": " + std::to_string(t.nPoints) +
                       " points, black size " + std::to_string(t.BlackSize) + ", all size " +
                       std::to_string(t.AllSize) + (t.bValid ? ", valid" : ", not valid (not loaded)") + "\n";
    for (uint16_t i = 0; i < t.nPoints && i < TQVTemplate::kMaxPoints; ++i)
        text += "  " + std::to_string(t.Items[i].x) + " " + std::to_string(t.Items[i].y) + " " +
                (t.Items[i].kind == kTemplateBlack ? "black" : "white") + "\n";
    return text;
}

int RunShow(const TTemplateOptions& o, std::FILE* out, std::FILE* err) {
    TTemplateDescription target;
    std::string error;
    if (!ParseTemplateDescription(o.Arguments, o.BlackFactor, o.WhiteFactor, target, error)) {
        PrintError(err, error);
        return kExitMisuse;
    }
    const std::vector<int> rowBins = o.RowBins.empty() ? std::vector<int>{1, 2, 4} : o.RowBins;
    nlohmann::ordered_json all;
    all["schema"] = kJsonSchemaVersion;
    all["templates"] = nlohmann::ordered_json::array();
    std::string text;
    for (const int rowBin : rowBins) {
        TQVTemplate t{};
        if (target.Archery)
            BuildArcheryTemplate(t, o.LensDistance, static_cast<uint8_t>(rowBin), target.Size, target.Distance);
        else
            BuildRoundTargetTemplate(t, o.LensDistance, static_cast<uint8_t>(rowBin), target.Size, target.Distance,
                                     target.BlackFactor, target.WhiteFactor);
        all["templates"].push_back(TemplateJson(rowBin, t));
        text += TemplateText(rowBin, t);
    }
    return (o.Json ? PrintJson(out, all) : PrintText(out, text)) ? kExitSuccess : kExitFailure;
}

int RunLoad(const TTemplateOptions& o, std::FILE* out, std::FILE* err) {
    if (o.Arguments.empty()) {
        PrintError(err, "give a SENSOR and a template, or --show and a template");
        return kExitMisuse;
    }
    TTemplateDescription target;
    std::string error;
    if (!ParseTemplateDescription(std::vector<std::string>(o.Arguments.begin() + 1, o.Arguments.end()), o.BlackFactor,
                           o.WhiteFactor, target, error)) {
        PrintError(err, error);
        return kExitMisuse;
    }
    TOwned<TToolSensor> sensor;
    if (const int status = OpenSensor({o.Arguments[0]}, {}, sensor, err); status != kExitSuccess) return status;

    // Built here first with the sensor's own lens distance, so a template that would leave every slot
    // empty is refused before the slots are cleared.
    const bool slotPerRowBin = sensor->VersionFW() >= 31;
    const std::vector<uint8_t> rowBins =
        slotPerRowBin ? std::vector<uint8_t>{1, 2, 4} : std::vector<uint8_t>{sensor->RowBin()};
    std::vector<int> filled;
    for (const uint8_t rowBin : rowBins) {
        TQVTemplate t{};
        if (target.Archery)
            sensor->BuildArcheryTemplate(t, rowBin, target.Size, target.Distance);
        else
            sensor->BuildRoundTargetTemplate(t, rowBin, target.Size, target.Distance, target.BlackFactor, target.WhiteFactor);
        if (t.bValid != 0) filled.push_back(slotPerRowBin ? rowBin : 0);
    }
    if (filled.empty()) {
        char lens[64];
        std::snprintf(lens, sizeof lens, "%g", sensor->LensDistance());
        PrintError(err, "nothing to load: at this size and distance the template has no points the sensor can use "
                        "at any row binning (lens distance " + std::string(lens) + " mm); nothing was sent. "
                        "See the points with: qvtool template --show --lens-distance " + lens + " ...");
        return kExitFailure;
    }

    sensor->ClearLastError();
    bool ok = false;
    std::string request;
    if (target.Event != 0) {
        ok = sensor->SetShootingEvent(static_cast<uint8_t>(target.Event));
        request = "SetShootingEvent(" + std::to_string(target.Event) + ")";
    } else if (target.Archery) {
        ok = sensor->SetArcheryTemplate(target.Size, target.Distance);
        request = "SetArcheryTemplate";
    } else {
        ok = sensor->SetRoundTargetTemplate(target.Size, target.Distance, target.BlackFactor, target.WhiteFactor);
        request = "SetRoundTargetTemplate";
    }
    if (!ok) return RequestFailed(*sensor, err, request + " (requests 0xB1, 0xB2, 0xB3)");
    std::string slots = filled.size() == 1 ? "slot " : "slots ";
    for (size_t i = 0; i < filled.size(); ++i)
        slots += (i == 0 ? "" : i + 1 == filled.size() ? " and " : ", ") + std::to_string(filled[i]);
    const size_t empty = rowBins.size() - filled.size();
    if (empty > 0) slots += " (" + std::to_string(empty) + " left empty: no usable points at that row binning)";
    if (o.Json) {
        nlohmann::ordered_json j;
        j["schema"] = kJsonSchemaVersion;
        j["loaded"] = filled;
        j["workingDistance"] = sensor->WorkingDistance();
        return PrintJson(out, j) ? kExitSuccess : kExitFailure;
    }
    char distance[64];
    std::snprintf(distance, sizeof distance, "%g", sensor->WorkingDistance());
    return PrintText(out, "loaded into " + slots + "; working distance " + distance + " mm\n") ? kExitSuccess
                                                                                              : kExitFailure;
}

}  // namespace

void AddTemplateCommand(CLI::App& app, TCommandList& commands) {
    auto o = std::make_shared<TTemplateOptions>();
    CLI::App* command = app.add_subcommand(
        "template", "Build target templates and load them into a sensor, or show their points (--show)");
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
    commands.push_back({command, [o](std::FILE* out, std::FILE* err) {
                            return o->Show ? RunShow(*o, out, err) : RunLoad(*o, out, err);
                        }});
}

}  // namespace qv::tool
