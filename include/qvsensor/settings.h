// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The library's settings table without a sensor: every setting as the table has it, values as text
/// in both directions, and the "did you mean" the library gives for a mistyped name. A program checks
/// and shows a setting with these before it opens a sensor (and sensor::setting_info() tells what one
/// sensor's firmware makes of it).
///
/// Thread contract: every function here is **thread-safe** (the table is immutable).

#include <qvsensor/export.h>
#include <qvsensor/result.h>
#include <qvsensor/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

/// Every setting of the table, in table order, as no particular sensor has it: the range for any
/// firmware, readable and writable where the library can read or write it on some firmware.
/// Thread-safe. Fails with: nothing.
QV_API std::vector<setting_spec> setting_table();

/// The setting of a name (any case; '_' is taken as '-'), as setting_table() has it. Thread-safe.
/// Fails with: not_found (the detail names the nearest settings: "no setting named 'fsp'; did you
/// mean fps?").
QV_API result<setting_spec> find_setting(std::string_view name);

/// Reads a value of the setting as a user types it: numbers decimal or 0x hex, Booleans (0, 1, true,
/// false, on, off, yes, no), modes (adjust, main, main:X0,Y0, biathlon), and count values separated by
/// commas. Only the type's bounds are checked here; the range a sensor takes is checked by
/// sensor::set(). Thread-safe.
/// Fails with: invalid_argument (not of the type, or the wrong number of values; the detail says
/// why, with the range), not_found (spec names no setting of the table).
QV_API result<std::vector<std::uint32_t>> parse_setting_value(const setting_spec& spec, std::string_view text);

/// A value in the form parse_setting_value() reads ("true", "16,1", "main"). Thread-safe.
/// Fails with: nothing (a spec that names no setting of the table gives numbers separated by commas).
QV_API std::string setting_value_text(const setting_spec& spec, const std::vector<std::uint32_t>& value);

/// How the library sends a command of the sensor, for messages and help texts. Thread-safe.
/// Fails with: nothing.
QV_API command_spec command_info(sensor_command command);

/// The candidates nearest to a mistyped name, nearest first, at most limit: those within about a third
/// of its length in edits (at least 1, at most 3; a swap of neighbours is one edit; case does not
/// count), those that begin with it (2 characters or more), and those with a word (between '-' or '_')
/// that near. The library's one rule for settings, and for any other names a program has (commands,
/// sensors). Thread-safe. Fails with: nothing (empty when nothing is near).
QV_API std::vector<std::string> nearest_names(std::string_view typed, const std::vector<std::string>& candidates,
                                              std::size_t limit = 3);

}  // namespace qv
