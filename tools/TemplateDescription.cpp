// SPDX-License-Identifier: Apache-2.0
// The template description of qvtool's command line.
#include "TemplateDescription.h"

#include <cmath>
#include <exception>
#include <optional>
#include <string>

namespace qv::tool {
namespace {

/// The dimensions the library loads for each shooting event (sizes in mm, distances in m).
std::optional<TTemplateDescription> EventSpec(int event) {
    // Fields are, in order: Archery, Size (mm), Distance (m), BlackFactor, WhiteFactor, Event.
    // Only 1 to 3 and 5 to 10 have entries; 4, the -1 left by a failed read, and any other number
    // give nullopt.
    switch (event) {
        case 1: return TTemplateDescription{false, 30.5, 10, 0.55, 1.9, 1};
        case 2: return TTemplateDescription{false, 112.4, 50, 0.55, 1.9, 2};
        case 3: return TTemplateDescription{false, 59.5, 10, 0.55, 1.9, 3};
        case 5: return TTemplateDescription{false, 200, 50, 0.55, 1.9, 5};
        case 6: return TTemplateDescription{true, 1220, 63, 0, 0, 6};
        case 7: return TTemplateDescription{true, 400, 18, 0, 0, 7};
        case 8: return TTemplateDescription{true, 800, 50, 0, 0, 8};
        case 9: return TTemplateDescription{false, 914.4, 546, 0.55, 1.9, 9};
        case 10: return TTemplateDescription{false, 500, 100, 0.55, 2.2, 10};
        default: return std::nullopt;
    }
}

// The whole text must be consumed, so "10mm" fails because stod uses 2 of 4 characters.
// Infinities, NaN, zero and negatives also fail. stod's exceptions for no digits or out of range
// are caught, and every case gives the same message.
bool ParsePositive(const std::string& text, const char* what, double& value, std::string& error) {
    try {
        size_t used = 0;
        value = std::stod(text, &used);
        if (used == text.size() && std::isfinite(value) && value > 0) return true;
    } catch (const std::exception&) {
    }
    error = std::string(what) + " must be a finite number above 0, not '" + text + "'";
    return false;
}

}  // namespace

bool ParseTemplateDescription(const std::vector<std::string>& a, double blackFactor, double whiteFactor, TTemplateDescription& target,
                       std::string& error) {
    if (a.empty()) {
        error = "say which template: event N, round BLACK_MM DISTANCE_M, or archery SIZE_MM DISTANCE_M";
        return false;
    }
    if (a[0] == "event") {
        // Stays -1 when the word count is wrong or the number is not read in full ("5x"), so
        // EventSpec returns nullopt and the single message below covers every bad form.
        int event = -1;
        try {
            size_t used = 0;
            if (a.size() == 2) {  // `event` alone has no number to read
                event = std::stoi(a[1], &used);
                if (used != a[1].size()) event = -1;
            }
        } catch (const std::exception&) {
        }
        const std::optional<TTemplateDescription> known = EventSpec(event);
        if (a.size() != 2 || !known) {
            error = "event takes one shooting event number: 1, 2, 3, 5, 6, 7, 8, 9 or 10";
            return false;
        }
        target = *known;
        return true;
    }
    if (a[0] == "round" || a[0] == "archery") {
        if (a.size() != 3) {
            error = a[0] + " takes two numbers: " + (a[0] == "round" ? "BLACK_MM" : "SIZE_MM") + " DISTANCE_M";
            return false;
        }
        // Both kinds take the given factors, and Event keeps whatever value target already had.
        target.Archery = a[0] == "archery";
        target.BlackFactor = blackFactor;
        target.WhiteFactor = whiteFactor;
        // The second call runs only if the first succeeds, so a bad size is reported before the
        // distance is looked at. On failure, target is left partly filled.
        return ParsePositive(a[1], target.Archery ? "the face size (mm)" : "the black size (mm)", target.Size, error) &&
               ParsePositive(a[2], "the distance (m)", target.Distance, error);
    }
    error = "unknown template kind '" + a[0] + "' (event, round, archery)";
    return false;
}

}  // namespace qv::tool
