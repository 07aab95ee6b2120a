// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The raw form of a recording (context::open_raw_recording): what its stream gave, in the stream's
/// order, before it is made into frames: every packet header as the sensor sent it, every aiming point
/// as the host computed it (one per packet, the points of picture packets among them), every picture,
/// and the library's diagnostic lines about the stream. For tools that show a stream as it is and for
/// looking into a damaged one; a program that wants the aiming points and pictures reads frames
/// (context::open_recording) instead.
///
/// Thread contract: the structs are plain values (thread-bound, no lock); every member function of
/// raw_recording_reader is **thread-safe**.

#include <qvsensor/export.h>
#include <qvsensor/frame.h>
#include <qvsensor/log.h>
#include <qvsensor/recording.h>
#include <qvsensor/result.h>
#include <qvsensor/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv {

namespace detail {
class raw_recording_impl;
}

/// Where a value of the aiming came from.
enum class aiming_origin : std::uint8_t {
    recording,  ///< the recording carries it: the recording sensor's own calibration, or what its host set
    options,    ///< recording_options gave it
    assumed,    ///< the library's built-in value (the recording does not carry it, or says it was assumed)
};

/// The aiming a reader computes the millimetres with.
struct recording_aiming {
    double centre_x_px = 0;  ///< aiming centre on the image chip
    double centre_y_px = 0;
    double working_distance_mm = 0;
    double lens_distance_mm = 0;
    double mm_per_pixel = 0;  ///< on the target, at the working distance
    aiming_origin centre_from = aiming_origin::assumed;
    aiming_origin distance_from = aiming_origin::assumed;  ///< of the working and the lens distance
};

/// What a raw reader knows of its file and how it decodes it.
struct raw_recording_info {
    /// The header, and (calibration) the optics in force: values recording_options gave count as not
    /// from the sensor.
    recording_info recording;
    std::uint16_t format_version = 0;  ///< of the file's header; 0 for a file without one
    std::uint64_t start_time_ms = 0;   ///< the header's start time, milliseconds since 1970 (UTC); 0 without one
    /// The header carries the aiming the recording sensor was used with (older formats do not; their
    /// aiming comes from the flash record they carry, else it is assumed).
    bool carries_aiming = false;
    std::uint16_t protocol_major = 0;  ///< the protocol the stream is decoded as
    std::uint16_t protocol_minor = 0;
    qv::transport transport = qv::transport::driver;  ///< the transport the stream is read as
    recording_aiming aiming;
};

/// A packet header, field by field as the sensor sent it (the layout of the protocol decoded as; a field
/// the protocol lacks is 0), with what the host completed: the size of a full picture, the scale in
/// force, and the picture bytes that had arrived.
struct raw_packet {
    std::uint8_t packet_id = 0;       ///< 2 point, 3/5/6 picture
    std::uint32_t packet_size = 0;    ///< declared total; for id 6 completed to the full picture's size
    std::uint16_t start_x = 0;
    std::uint16_t start_y = 0;
    std::uint16_t bitmap_x = 0;
    std::uint16_t bitmap_y = 0;
    std::uint16_t image_width = 0;
    std::uint16_t image_height = 0;
    std::uint16_t average_black = 0;
    float x_px = 0;  ///< the target's column on the image chip
    float y_px = 0;  ///< the target's row
    double scale = 0;  ///< millimetres per chip pixel when the packet was handled
    std::uint16_t shutter_width = 0;
    std::uint16_t packet_index = 0;  ///< the sensor's packet counter (16 bits, wrapping)
    std::uint32_t timer = 0;         ///< the sensor's tick, milliseconds
    std::uint16_t axis_x = 0;        ///< accelerometer, raw; 2048 at zero acceleration
    std::uint16_t axis_y = 0;
    std::uint16_t axis_z = 0;
    std::uint32_t acc_value = 0;
    std::uint16_t analog_gain = 0;
    std::uint8_t image_found = 0;  ///< bit 0: target found; bits 2-4 with bit 0: restart the smoothing
    std::uint8_t row_bin = 0;
    std::uint32_t shock_phase = 0;  ///< with piezo_state 4, else 0
    std::uint32_t shock_value = 0;
    std::uint16_t shock_edge_value = 0;
    std::uint16_t shock_edge_start = 0;
    std::uint32_t shock_pre_sum = 0;
    std::uint8_t piezo_state = 0;  ///< 4: a shock
    float temperature_c = 0;       ///< the last temperature the sensor reported
    std::uint32_t extra_size = 0;  ///< picture bytes that had arrived with the packet
    std::uint8_t vref = 0;
};

/// An aiming point as the host computed it from a packet.
struct raw_point {
    std::uint32_t counter = 0;         ///< the packet's timer
    std::uint32_t sample_counter = 0;  ///< the packet's packet_index
    double x_px = 0;  ///< the target's column on the image chip; NaN without a target
    double y_px = 0;
    double x_mm = 0;  ///< on the target, from its centre, smoothed; NaN without a target
    double y_mm = 0;
    double mic = 0;                  ///< the packet's shock value
    std::uint32_t mic_index = 0;     ///< the packet's shock phase, or 0
    double angle_rad = 0;            ///< cant angle the point was turned by; 0 without a target
    double scale = 0;                ///< millimetres per chip pixel
    std::uint16_t target_index = 0;
    bool valid = false;              ///< the packet's found flags were not all clear
    double visible_distance_mm = 0;  ///< the working distance
    bool off_scale = false;
    std::uint32_t off_scale_bits = 0;
};

/// What one event of a raw reader is.
enum class raw_event_kind : std::uint8_t {
    packet,      ///< a packet header arrived (raw_event::packet)
    point,       ///< the host computed an aiming point (raw_event::point)
    picture,     ///< a picture was complete (raw_event::picture, with its packet in raw_event::packet)
    diagnostic,  ///< the library wrote a line about the stream (raw_event::level, text)
};

/// One event of the stream. Only the fields of its kind are filled.
struct raw_event {
    raw_event_kind kind = raw_event_kind::packet;
    raw_packet packet;
    raw_point point;
    picture_view picture;  ///< its bytes are held by storage
    std::shared_ptr<const std::uint8_t[]> storage;
    log_level level = log_level::warning;
    std::string text;
};

/// Some reads of the stream and what they gave.
struct raw_chunk {
    std::uint64_t reads = 0;  ///< reads decoded (a driver read, or a WinUSB payload)
    std::uint64_t bytes = 0;  ///< bytes of stream in them
    std::vector<raw_event> events;  ///< in the order they fired
};

/// A recording read in its raw form. Made by context::open_raw_recording(). Movable, not copyable; an
/// empty reader fails every call with closed.
///
/// Diagnostic lines: while the reader decodes, the lines the library writes on the decoding thread
/// (those that pass the log level in force: current_log_level()) become diagnostic events and do not
/// reach the log's sink; lines of other threads go to the log as before.
///
/// Thread contract: every member function is **thread-safe** (the decoding runs on the context's
/// event thread, like a sensor's).
class QV_API raw_recording_reader {
public:
    raw_recording_reader() noexcept;
    raw_recording_reader(raw_recording_reader&&) noexcept;
    raw_recording_reader& operator=(raw_recording_reader&&) noexcept;
    raw_recording_reader(const raw_recording_reader&) = delete;
    raw_recording_reader& operator=(const raw_recording_reader&) = delete;
    ~raw_recording_reader();

    /// The file's header, and how it is decoded. Thread-safe. Fails with: closed.
    result<raw_recording_info> info() const;

    /// Decodes the next reads of the stream, at most max_reads (at least 1), in one hand-over to the
    /// event thread; fewer only at the file's end or at a part it cannot read. The events own their
    /// pictures. Thread-safe.
    /// Fails with: end_of_stream (the file had ended before the first read), bad_file (it ends inside a
    /// read, or cannot be read further; after some reads, those come first and the next call fails),
    /// invalid_argument (max_reads is 0), closed.
    result<raw_chunk> next(std::size_t max_reads = 1);

private:
    friend class context;
    explicit raw_recording_reader(std::shared_ptr<detail::raw_recording_impl> impl) noexcept;
    std::shared_ptr<detail::raw_recording_impl> fImpl;
};

}  // namespace qv
