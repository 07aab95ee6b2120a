// SPDX-License-Identifier: Apache-2.0
// Target templates through the face: built for showing, and loaded into a sensor's slots.
#include <qvsensor/templates.h>

#include <cmath>
#include <cstdio>

#include "qvsensor/api/FaceEngine.h"
#include "qvsensor/core/ErrorText.h"
#include "qvsensor/core/Errors.h"
#include "qvsensor/sensor/OrlixUsbQVTemplates.h"

namespace qv {
namespace {

/// Firmware from which the sensor keeps a template per row binning (slots 1, 2 and 4).
constexpr uint16_t kFirmwareSlotPerRowBin = 31;

// Points stop at nPoints or kMaxPoints, whichever comes first. A point is marked black when its
// kind is kTemplateBlack.
target_template TemplateOf(int rowBin, const TQVTemplate& t) {
    target_template shown;
    shown.row_binning = rowBin;
    shown.valid = t.bValid != 0;
    shown.all_size = t.AllSize;
    shown.black_size = t.BlackSize;
    for (uint16_t i = 0; i < t.nPoints && i < TQVTemplate::kMaxPoints; ++i)
        shown.points.push_back({t.Items[i].x, t.Items[i].y, t.Items[i].kind == kTemplateBlack});
    return shown;
}

}  // namespace

target_template build_template(const target_spec& target, double lens_distance_mm, int row_binning) {
    TQVTemplate t{};
    // A row binning outside 1..255 is passed to the builder as 0, while the returned template
    // still shows the value as it was given.
    const uint8_t rowBin = row_binning > 0 && row_binning <= 255 ? static_cast<uint8_t>(row_binning) : 0;
    if (target.kind == target_kind::archery)
        BuildArcheryTemplate(t, lens_distance_mm, rowBin, target.size_mm, target.distance_m);
    else
        BuildRoundTargetTemplate(t, lens_distance_mm, rowBin, target.size_mm, target.distance_m, target.black_factor,
                                 target.white_factor);
    return TemplateOf(row_binning, t);
}

result<template_load> sensor::load_template(const target_spec& target) {
    if (!fImpl) return ClosedError();
    // The shooting event must fit the uint8_t it is later narrowed to, so this is checked before
    // the event thread.
    if (target.shooting_event < 0 || target.shooting_event > 255)
        return error{errc::invalid_argument, "no shooting event " + std::to_string(target.shooting_event)};
    result<template_load> answer = ClosedError();
    detail::sensor_impl* impl = fImpl.get();
    impl->Context->Call([&] {
        if (!impl->Engine) return;
        if (impl->IsReplay) {
            answer = error{errc::not_supported, "template not sent: " + impl->Path +
                                                    " is a recording played back, not a device"};
            return;
        }
        TFaceSensor& s = *impl->Engine;
        // Built here first with the sensor's own lens distance, so that a template that would leave every
        // slot empty is refused before the slots are cleared.
        const bool slotPerRowBin = s.VersionFW() >= kFirmwareSlotPerRowBin;
        // From firmware 31, a template is built for each of row binnings 1, 2 and 4, and the slot
        // is the binning itself. Older firmware gets one build at the current RowBin, reported as
        // slot 0.
        const std::vector<uint8_t> rowBins = slotPerRowBin ? std::vector<uint8_t>{1, 2, 4} : std::vector<uint8_t>{s.RowBin()};
        template_load load;
        for (const uint8_t rowBin : rowBins) {
            TQVTemplate t{};
            if (target.kind == target_kind::archery)
                s.BuildArcheryTemplate(t, rowBin, target.size_mm, target.distance_m);
            else
                s.BuildRoundTargetTemplate(t, rowBin, target.size_mm, target.distance_m, target.black_factor,
                                           target.white_factor);
            // Example: on firmware 31, if only binnings 2 and 4 give a valid template, then slots
            // is {2, 4} and slots_left_empty is 1.
            if (t.bValid != 0)
                load.slots.push_back(slotPerRowBin ? rowBin : 0);
            else
                ++load.slots_left_empty;
        }
        if (load.slots.empty()) {
            char lens[64];
            // %g prints the lens distance without trailing zeros. 64 bytes hold any double written
            // this way.
            std::snprintf(lens, sizeof lens, "%g", s.LensDistance());
            answer = error{errc::invalid_argument,
                           "at this size and distance the template has no points the sensor can use at any row "
                           "binning (lens distance " + std::string(lens) + " mm); nothing was sent"};
            return;
        }
        s.ClearLastError();
        bool ok = false;
        // A non-zero shooting event is sent in place of the target template, whatever the target's
        // kind. The slots reported come from the builds above, not from this send.
        if (target.shooting_event != 0)
            ok = s.SetShootingEvent(static_cast<uint8_t>(target.shooting_event));
        else if (target.kind == target_kind::archery)
            ok = s.SetArcheryTemplate(target.size_mm, target.distance_m);
        else
            ok = s.SetRoundTargetTemplate(target.size_mm, target.distance_m, target.black_factor, target.white_factor);
        if (!ok) {
            const uint32_t code = s.LastError();
            if (IsDeviceGoneError(code)) impl->MarkRemoved();
            answer = code == ERROR_SUCCESS ? error{errc::not_supported, "the template was not sent"}
                                           : EngineError(code, "loading the template");
            return;
        }
        // The working distance is read only after a successful send.
        load.working_distance_mm = s.WorkingDistance();
        answer = std::move(load);
    });
    return answer;
}

}  // namespace qv
