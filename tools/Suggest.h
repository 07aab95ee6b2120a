// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// "Did you mean": the names nearest to a mistyped one, for error messages of every command.

#include <string>
#include <string_view>
#include <vector>

namespace qv::tool {

/// Edit distance (insertions, deletions, substitutions, and swaps of two neighbours), without regard to case.
size_t EditDistance(std::string_view a, std::string_view b);

/// The candidates nearest to `typed`, nearest first (ties in the candidates' order): those within a distance
/// of about a third of the typed length (at least 1, at most 3), plus every candidate that starts with
/// `typed` when it is 2 characters or longer. At most `limit` names.
std::vector<std::string> NearestNames(std::string_view typed, const std::vector<std::string>& candidates,
                                      size_t limit = 3);

/// " (did you mean 'a' or 'b'?)" for the nearest names, or "" when none is near.
std::string DidYouMean(std::string_view typed, const std::vector<std::string>& candidates, size_t limit = 3);

}  // namespace qv::tool
