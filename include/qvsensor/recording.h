// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Recordings: a sensor's stream written to a file as the host received it (qv::sensor::start_recording),
/// and read back as the same qv::frame values (qv::context::open_recording).

#include <qvsensor/export.h>
#include <qvsensor/frame.h>
#include <qvsensor/result.h>
#include <qvsensor/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv {

namespace detail {
class recording_impl;
}

/// Who recorded a file, from its header (all zero for a file without one).
struct recording_info {
    bool has_header = false;
    std::string serial;  ///< as the sensor's label shows it
    std::array<std::uint8_t, 8> serial_bytes{};
    std::uint16_t hardware = 0;
    std::uint16_t firmware = 0;
    std::uint16_t protocol_major = 0;
    std::uint16_t protocol_minor = 0;
    std::uint16_t model_code = 0;
    qv::transport transport = qv::transport::driver;
    std::chrono::system_clock::time_point start_time;  ///< when the recording began
    /// The optics the frames' millimetres are computed with: those the recording carries (from_sensor
    /// true: the recording sensor gave them), else the library's built-in values, or those
    /// recording_options gave (from_sensor false).
    sensor_calibration calibration;
};

/// The largest read a recording holds, bytes (and the largest recording_options::read_size).
inline constexpr std::uint32_t max_recording_read = std::uint32_t{1} << 20;

/// How a recording is read (context::open_recording(path, options), context::open_raw_recording()):
/// each value given wins over what the file's header says; what is left empty comes from the header,
/// else from the defaults below. The centre and the distance change the millimetres of the points, as
/// if the recording sensor had aimed with them.
struct recording_options {
    /// The protocol the stream is decoded as: protocol_major with protocol_minor; when empty, the
    /// header's (major and minor), else 18.0.
    std::optional<std::uint16_t> protocol_major;
    std::uint16_t protocol_minor = 0;  ///< only with protocol_major
    /// driver (one byte stream) or winusb (payloads, each behind its 32-bit little-endian length); when
    /// empty, the header's, else driver.
    std::optional<qv::transport> transport;
    /// Bytes per read of a driver stream, 1 to 1048576: the stream is cut into reads of this size, as a
    /// host reading that size would have got it. When empty, the reads the recording kept, else 10240.
    std::optional<std::uint32_t> read_size;
    /// The aiming centre on the image chip, pixels (both or neither); when empty, the recording's.
    std::optional<double> centre_x_px;
    std::optional<double> centre_y_px;
    /// The distance to the target, millimetres, above 0; when empty, the recording's.
    std::optional<double> working_distance_mm;
};

/// How context::open_replay() plays a recording as a sensor.
struct replay_options {
    /// How fast the frames come: 1 as recorded (the frames' sensor ticks, counted in milliseconds, space
    /// them; a step of more than a second, or backwards, is a stream stopped while it was recorded and is
    /// not waited for), 2 twice as fast, 0.5 half as fast; 0 as fast as the file is decoded. Finite, not
    /// negative.
    double speed = 1.0;
    /// At the file's end, begin it again (true), or end the stream (false).
    bool loop = false;
    /// The playback waits while the queue of next() is full, instead of dropping the queue's oldest frame
    /// as a live sensor does: for a program that takes every frame with next() (at speed 0 above all).
    /// A program that uses on_frame alone then turns the queue off (sensor::set_queue_capacity(0)), or
    /// the playback halts once the queue is full.
    bool wait_for_queue = false;
};

/// A recorded stream, decoded frame by frame in bounded memory. Made by context::open_recording().
/// Movable, not copyable; an empty reader fails every call with closed.
///
/// Thread contract: every member function is **thread-safe** (the decoding runs on the context's
/// event thread, like a sensor's).
class QV_API recording_reader {
public:
    recording_reader() noexcept;
    recording_reader(recording_reader&&) noexcept;
    recording_reader& operator=(recording_reader&&) noexcept;
    recording_reader(const recording_reader&) = delete;
    recording_reader& operator=(const recording_reader&) = delete;
    ~recording_reader();

    /// The file's header. Thread-safe. Fails with: closed.
    result<recording_info> info() const;

    /// The next frame of the file, owned (host_time is when it was decoded). Thread-safe.
    /// Fails with: end_of_stream (the file ended), bad_file (it ends inside a read, or cannot be read
    /// further), closed.
    result<frame> next();

    /// The next frames of the file, at most max_frames (at least 1), decoded in one hand-over to the event
    /// thread: a program that reads a whole file (its points into one table, say) saves the thread switch
    /// that every next() costs. Fewer come only at the file's end. Thread-safe.
    /// Fails with: end_of_stream (the file had ended before the first), bad_file (it ends inside a read,
    /// or cannot be read further; after some frames, those come first and the next call fails),
    /// invalid_argument (max_frames is 0), closed.
    result<std::vector<frame>> next_frames(std::size_t max_frames);

private:
    friend class context;
    explicit recording_reader(std::shared_ptr<detail::recording_impl> impl) noexcept;
    std::shared_ptr<detail::recording_impl> fImpl;
};

}  // namespace qv
