// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// "Did you mean" in qvtool's words; the nearest names come from the library's one engine
/// (qv::nearest_names), so commands, settings and sensors are judged alike.
///
/// Thread contract: thread-safe (pure functions).

#include <string>
#include <string_view>
#include <vector>

namespace qv::tool {

/// " (did you mean 'a' or 'b'?)" for the nearest names, or "" when none is near.
std::string DidYouMean(std::string_view typed, const std::vector<std::string>& candidates, size_t limit = 3);

}  // namespace qv::tool
