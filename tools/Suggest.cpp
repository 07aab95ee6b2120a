// SPDX-License-Identifier: Apache-2.0
#include "Suggest.h"

#include <algorithm>
#include <cctype>

namespace qv::tool {

namespace {

char Fold(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

}  // namespace

size_t EditDistance(std::string_view a, std::string_view b) {
    // Optimal string alignment distance over three rows.
    const size_t n = b.size();
    std::vector<size_t> before(n + 1), previous(n + 1), current(n + 1);
    for (size_t j = 0; j <= n; ++j) previous[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (size_t j = 1; j <= n; ++j) {
            const size_t cost = Fold(a[i - 1]) == Fold(b[j - 1]) ? 0 : 1;
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
            if (i > 1 && j > 1 && Fold(a[i - 1]) == Fold(b[j - 2]) && Fold(a[i - 2]) == Fold(b[j - 1]))
                current[j] = std::min(current[j], before[j - 2] + 1);
        }
        std::swap(before, previous);
        std::swap(previous, current);
    }
    return previous[n];
}

std::vector<std::string> NearestNames(std::string_view typed, const std::vector<std::string>& candidates,
                                      size_t limit) {
    const size_t allowed = std::clamp<size_t>(typed.size() / 3, 1, 3);
    struct TScored {
        size_t Distance;
        size_t Order;
        const std::string* Name;
    };
    std::vector<TScored> near;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const std::string& name = candidates[i];
        const bool prefix = typed.size() >= 2 && name.size() > typed.size() &&
                            EditDistance(name.substr(0, typed.size()), typed) == 0;
        const size_t distance = EditDistance(typed, name);
        if (distance == 0) continue;  // the name itself is not a suggestion
        if (distance <= allowed || prefix) near.push_back({distance, i, &name});
    }
    std::stable_sort(near.begin(), near.end(), [](const TScored& x, const TScored& y) {
        return x.Distance != y.Distance ? x.Distance < y.Distance : x.Order < y.Order;
    });
    std::vector<std::string> names;
    for (const TScored& s : near) {
        if (names.size() >= limit) break;
        if (std::find(names.begin(), names.end(), *s.Name) == names.end()) names.push_back(*s.Name);
    }
    return names;
}

std::string DidYouMean(std::string_view typed, const std::vector<std::string>& candidates, size_t limit) {
    const std::vector<std::string> names = NearestNames(typed, candidates, limit);
    if (names.empty()) return "";
    std::string text = " (did you mean ";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
        text += "'" + names[i] + "'";
    }
    return text + "?)";
}

}  // namespace qv::tool
