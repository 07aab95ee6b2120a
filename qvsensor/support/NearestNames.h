// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// "Did you mean": the names nearest to a mistyped one. The one engine of the product: setting names,
/// qvtool's commands and sensor names all go through NearestNames, so a typo is judged alike
/// everywhere.
///
/// Thread contract: thread-safe (pure functions).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

/// Edit distance (insertions, deletions, substitutions, and swaps of two neighbours), without regard
/// to case.
size_t EditDistance(std::string_view a, std::string_view b);

/// The candidates nearest to `typed`, nearest first (ties in the candidates' order), at most `limit`.
/// A candidate is near when
/// - it is within about a third of the typed length (at least 1 edit, at most 3), or
/// - it begins with `typed` (2 characters or more: "st" for stop and start), or
/// - one of its words (parts between '-' or '_') is within that distance of `typed` (4 characters or
///   more: "shuter" for shutter-width).
/// A word or prefix match ranks as 1 + the word's distance, so a close whole name comes first; the
/// whole-name distance orders candidates of one rank. The name itself is no suggestion.
std::vector<std::string> NearestNames(std::string_view typed, const std::vector<std::string>& candidates,
                                      size_t limit = 3);

}  // namespace qv
