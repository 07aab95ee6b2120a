// SPDX-License-Identifier: Apache-2.0
// Nearest-name suggestions for mistyped commands and settings.
#include <gtest/gtest.h>

#include "../../tools/Suggest.h"

namespace qv::tool {
namespace {

TEST(Suggest, EditDistanceCountsSwapsAsOneAndIgnoresCase) {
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

TEST(Suggest, NearestNamesKeepsCloseAndPrefixMatchesOnly) {
    const std::vector<std::string> commands = {"list", "info", "get", "set", "start", "stop", "reset",
                                               "template", "record", "decode"};
    struct TCase {
        const char* Typed;
        std::vector<std::string> Expected;
    } cases[] = {
        {"lsit", {"list"}},
        {"recrod", {"record"}},
        {"tempalte", {"template"}},
        {"st", {"set", "stop", "start"}},  // close ones, then names it begins
        {"sto", {"stop"}},
        {"xyzzy", {}},
        {"list", {}},  // a name is no suggestion for itself
        {"", {}},
    };
    for (const TCase& c : cases) EXPECT_EQ(NearestNames(c.Typed, commands), c.Expected) << c.Typed;
}

TEST(Suggest, DidYouMeanWordsTheList) {
    const std::vector<std::string> names = {"alpha", "alpine", "alps"};
    EXPECT_EQ(DidYouMean("alp", {"alpha"}), " (did you mean 'alpha'?)");
    EXPECT_EQ(DidYouMean("alp", {"alpha", "alps"}), " (did you mean 'alps' or 'alpha'?)");
    EXPECT_EQ(DidYouMean("alp", names), " (did you mean 'alps', 'alpha' or 'alpine'?)");
    EXPECT_EQ(DidYouMean("zzz", names), "");
}

}  // namespace
}  // namespace qv::tool
