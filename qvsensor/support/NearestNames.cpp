// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/support/NearestNames.h"

#include <algorithm>
#include <cctype>

namespace qv {
namespace {

// The cast to unsigned char keeps bytes above 127 out of tolower as negative values.
char Fold(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool StartsWith(std::string_view name, std::string_view typed) {
    // Only a strictly longer name counts, so a name of the typed length is never a prefix match.
    if (name.size() <= typed.size()) return false;
    for (size_t i = 0; i < typed.size(); ++i)
        if (Fold(name[i]) != Fold(typed[i])) return false;
    return true;
}

}  // namespace

size_t EditDistance(std::string_view a, std::string_view b) {
    // Optimal string alignment distance over three rows.
    const size_t n = b.size();
    // before holds row i-2, which the swap of two neighbours needs. "ab" against "ba" gives 1, not
    // 2.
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
        // Rotating the rows leaves the last computed row in previous. For an empty a that row is
        // the first one, so the result is b's length.
        std::swap(before, previous);
        std::swap(previous, current);
    }
    return previous[n];
}

std::vector<std::string> NearestNames(std::string_view typed, const std::vector<std::string>& candidates,
                                      size_t limit) {
    // Lengths 0 to 5 allow 1 edit, 6 to 8 allow 2, and 9 or more allow 3.
    const size_t allowed = std::clamp<size_t>(typed.size() / 3, 1, 3);
    struct TScored {
        size_t Rank;
        size_t Distance;
        size_t Order;
        const std::string* Name;
    };
    std::vector<TScored> near;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const std::string_view name = candidates[i];
        const size_t distance = EditDistance(typed, name);
        if (distance == 0) continue;  // the name itself is not a suggestion
        // SIZE_MAX marks a candidate that is not near.
        size_t rank = distance <= allowed ? distance : SIZE_MAX;
        if (typed.size() >= 2 && StartsWith(name, typed)) rank = std::min(rank, distance);
        if (typed.size() >= 4) {
            for (size_t start = 0; start < name.size();) {
                const size_t end = std::min(name.find_first_of("-_", start), name.size());
                const size_t word = EditDistance(typed, name.substr(start, end - start));
                // The length test skips a name without a separator, whose single word is the whole
                // name. "shuter" against "shutter-width" finds "shutter" at distance 1 and ranks
                // it 2.
                if (end - start < name.size() && word <= allowed) rank = std::min(rank, 1 + word);
                start = end + 1;
            }
        }
        if (rank != SIZE_MAX) near.push_back({rank, distance, i, &candidates[i]});
    }
    // Rank, then whole-name distance, then the candidates' order decide. The stable sort adds
    // nothing further because Order is unique.
    std::stable_sort(near.begin(), near.end(), [](const TScored& x, const TScored& y) {
        if (x.Rank != y.Rank) return x.Rank < y.Rank;
        return x.Distance != y.Distance ? x.Distance < y.Distance : x.Order < y.Order;
    });
    std::vector<std::string> names;
    for (const TScored& s : near) {
        if (names.size() >= limit) break;
        // A candidate listed twice is suggested once. A limit of 0 gives no names.
        if (std::find(names.begin(), names.end(), *s.Name) == names.end()) names.push_back(*s.Name);
    }
    return names;
}

}  // namespace qv
