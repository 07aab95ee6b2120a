// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// qv::frame: one packet of a sensor's stream: a picture, or an aiming point, with the shot state and
/// accelerometer axes every packet carries.
///
/// Thread contract: thread-bound (a plain value, no lock); a frame lent to a callback is valid only during
/// the call.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace qv {

/// What a frame carries beyond the fields every packet has.
enum class frame_kind : std::uint8_t {
    picture,  ///< a grey picture (frame::picture), with the aiming point of its packet
    point,    ///< an aiming point (frame::point)
    other,    ///< a packet of another id: only the common fields
};

/// A grey picture, 8 bits per pixel, top row first.
struct picture_view {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::size_t stride = 0;           ///< bytes from one row to the next (at least width)
    std::uint8_t row_binning = 1;     ///< rows the sensor summed into one (1, 2 or 4)
    std::span<const std::uint8_t> bytes;  ///< height rows of stride bytes
};

/// Where the sensor aims on the target.
struct aiming_point {
    double x_mm = 0;  ///< on the target, from its centre, smoothed; NaN without a target in sight
    double y_mm = 0;
    double x_px = 0;  ///< the target's column on the image chip; NaN without a target
    double y_px = 0;  ///< the target's row
    bool valid = false;  ///< the sensor found the target in this packet
    double angle_rad = 0;  ///< cant angle the point was turned by (0 without a target)
};

/// The shot detector's state in this packet.
struct shot_state {
    std::uint8_t piezo_state = 0;  ///< the sensor's piezo state (4: a shock)
    std::uint32_t shock_value = 0;
    std::uint32_t shock_phase = 0;  ///< only with a shock, else 0
};

/// Raw accelerometer axes (2048 at zero acceleration).
struct accel_axes {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t z = 0;
};

/// One packet of the stream.
///
/// A frame given to an on_frame callback is lent for the call: its picture bytes are the library's own
/// and are reused for the next picture, so copy what you keep. A frame from next() owns its picture
/// bytes (storage holds them; the view points into it) and may be kept and moved freely; copies share
/// the bytes.
struct frame {
    frame_kind kind = frame_kind::other;
    std::uint32_t sensor_tick = 0;    ///< the sensor's own timer value of the packet
    std::uint16_t packet_number = 0;  ///< the sensor's packet counter (16 bits, wrapping)
    std::uint8_t packet_id = 0;       ///< the packet's id byte (2 point, 3/5/6 picture)
    /// When the host received the read that completed the packet (frames of one read share it).
    std::chrono::steady_clock::time_point host_time;
    /// The same moment on the wall clock, as the wall clock stood when the sensor was opened (a later
    /// step of the wall clock is not followed within one handle).
    std::chrono::system_clock::time_point host_wall_time;
    std::optional<picture_view> picture;
    std::optional<aiming_point> point;
    shot_state shot;
    accel_axes accel;
    float temperature_c = 0;  ///< the last temperature the sensor reported
    std::shared_ptr<const std::uint8_t[]> storage;  ///< owner of the picture bytes (owned frames only)
};

}  // namespace qv
