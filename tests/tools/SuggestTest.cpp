// SPDX-License-Identifier: Apache-2.0
// qvtool's words around the library's nearest names.
#include <gtest/gtest.h>

#include "../../tools/Suggest.h"

namespace qv::tool {
namespace {

TEST(Suggest, DidYouMeanWordsTheList) {
    const std::vector<std::string> names = {"alpha", "alpine", "alps"};
    EXPECT_EQ(DidYouMean("alp", {"alpha"}), " (did you mean 'alpha'?)");
    EXPECT_EQ(DidYouMean("alp", {"alpha", "alps"}), " (did you mean 'alps' or 'alpha'?)");
    EXPECT_EQ(DidYouMean("alp", names), " (did you mean 'alps', 'alpha' or 'alpine'?)");
    EXPECT_EQ(DidYouMean("zzz", names), "");
}

}  // namespace
}  // namespace qv::tool
