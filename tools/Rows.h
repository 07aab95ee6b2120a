// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Rows of a command's listing: each row is the JSON object `--json` prints, and the text form is made
/// from the same object, so the two never say different things.
///
/// Thread contract: thread-bound (plain values, no lock).

#include <nlohmann/json.hpp>

#include <string>

namespace qv::tool {

/// The text of a row's field: a string as it is, another value in its JSON form, "-" when absent.
inline std::string Cell(const nlohmann::ordered_json& row, const char* key) {
    if (!row.contains(key)) return "-";
    const auto& value = row[key];
    return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace qv::tool
