// SPDX-License-Identifier: Apache-2.0
#include "Suggest.h"

#include "qvsensor/support/NearestNames.h"

namespace qv::tool {

// Puts each nearest name in quotes, in the order NearestNames gives them, and joins them: the last
// name after " or ", earlier ones after ", ". Three names give " (did you mean 'a', 'b' or 'c'?)".
std::string DidYouMean(std::string_view typed, const std::vector<std::string>& candidates, size_t limit) {
    const std::vector<std::string> names = qv::NearestNames(typed, candidates, limit);
    if (names.empty()) return "";
    std::string text = " (did you mean ";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
        text += "'" + names[i] + "'";
    }
    return text + "?)";
}

}  // namespace qv::tool
