// SPDX-License-Identifier: Apache-2.0
// The product's one did-you-mean: distances, the threshold, and the word and prefix matches.
#include <gtest/gtest.h>

#include "qvsensor/support/NearestNames.h"

namespace qv {
namespace {

TEST(NearestNames, EditDistanceCountsSwapsAsOneAndIgnoresCase) {
    struct TCase {
        const char* A;
        const char* B;
        size_t Distance;
    } cases[] = {
        {"", "", 0}, {"", "abc", 3}, {"list", "list", 0}, {"LIST", "list", 0}, {"lsit", "list", 1},
        {"lst", "list", 1}, {"lisst", "list", 1}, {"record", "recrod", 1}, {"abc", "xyz", 3},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(EditDistance(c.A, c.B), c.Distance) << c.A << " / " << c.B;
        EXPECT_EQ(EditDistance(c.B, c.A), c.Distance) << c.B << " / " << c.A;
    }
}

TEST(NearestNames, KeepsCloseWordAndPrefixMatchesOnly) {
    const std::vector<std::string> commands = {"list", "info", "get", "set", "start", "stop", "reset",
                                               "template", "record", "decode"};
    const std::vector<std::string> settings = {"shutter-width", "adjust-shutter", "fps", "frame-width", "row-bin"};
    const std::vector<std::string> sensors = {"qv0", "qv1", "qv12"};
    struct TCase {
        const char* Typed;
        const std::vector<std::string>* Candidates;
        std::vector<std::string> Expected;
    } cases[] = {
        {"lsit", &commands, {"list"}},
        {"recrod", &commands, {"record"}},
        {"tempalte", &commands, {"template"}},
        {"st", &commands, {"set", "stop", "start"}},  // close ones, then names it begins
        {"sto", &commands, {"stop"}},
        {"xyzzy", &commands, {}},
        {"list", &commands, {}},  // a name is no suggestion for itself
        {"", &commands, {}},
        // The threshold: a third of the typed length, at least 1 and at most 3 edits.
        {"fsp", &settings, {"fps"}},
        {"fpss", &settings, {"fps"}},
        {"rowbinn", &settings, {"row-bin"}},
        {"frme-wdth", &settings, {"frame-width"}},
        {"fram-wdthh", &settings, {"frame-width"}},   // 3 edits of 10 letters
        {"frm-wdthhh", &settings, {}},                 // 4 edits: too far
        // A word of a name: the closer whole name first.
        {"shutter", &settings, {"shutter-width", "adjust-shutter"}},
        {"shuter", &settings, {"shutter-width", "adjust-shutter"}},
        {"widht", &settings, {"frame-width", "shutter-width"}},
        {"q0", &sensors, {"qv0"}},
        {"qv2", &sensors, {"qv0", "qv1", "qv12"}},
    };
    for (const TCase& c : cases) EXPECT_EQ(NearestNames(c.Typed, *c.Candidates), c.Expected) << c.Typed;
    EXPECT_EQ(NearestNames("st", commands, 1), std::vector<std::string>{"set"});
}

}  // namespace
}  // namespace qv
