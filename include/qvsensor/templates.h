// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Target templates: the pattern of black and white points the sensor matches against its picture to
/// find the target. build_template() shows one without a sensor; sensor::load_template() loads one.
///
/// Thread contract: every function here is **thread-safe** (it keeps no state).

#include <qvsensor/export.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv {

/// What a template is made for.
enum class target_kind : std::uint8_t {
    round,    ///< a round target's black mark
    archery,  ///< an archery face
};

/// A target seen from a distance, or a numbered shooting event (whose size and distance describe it).
struct target_spec {
    target_kind kind = target_kind::round;
    double size_mm = 0;     ///< diameter of the black mark (round) or of the face (archery)
    double distance_m = 0;  ///< from the sensor
    double black_factor = 0.55;  ///< round: the black sample circle, times the mark's radius
    double white_factor = 1.9;   ///< round: the white sample circle, times the mark's radius
    int shooting_event = 0;  ///< not 0: the sensor's own template of that shooting event is loaded
};

/// One point of a template, in template pixels from the target's centre.
struct template_point {
    std::int8_t x = 0;
    std::int8_t y = 0;
    bool black = false;  ///< false: a white point
};

/// A template as built for one row binning.
struct target_template {
    int row_binning = 1;
    bool valid = false;  ///< it may be loaded (a geometry the sensor cannot use gives no points)
    std::uint16_t all_size = 0;    ///< diameter of the whole template, template pixels
    std::uint16_t black_size = 0;  ///< diameter of its black part, template pixels
    std::vector<template_point> points;
};

/// The template of a target at a row binning (1, 2 or 4), for optics of that lens distance. Thread-safe.
/// Fails with: nothing (a geometry that cannot be used gives a template without points, not valid).
QV_API target_template build_template(const target_spec& target, double lens_distance_mm, int row_binning);

/// What sensor::load_template() loaded.
struct template_load {
    std::vector<int> slots;  ///< the slots loaded: a row binning each (0: the one slot below firmware 31)
    std::size_t slots_left_empty = 0;  ///< slots with no usable points at their row binning, left empty
    double working_distance_mm = 0;    ///< the distance the host computes points at now
};

}  // namespace qv
