// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// qv::sensor: an open sensor. Made by context::open(), or by context::open_replay() for a recording played
/// back as a sensor.

#include <qvsensor/export.h>
#include <qvsensor/frame.h>
#include <qvsensor/result.h>
#include <qvsensor/templates.h>
#include <qvsensor/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

namespace detail {
class sensor_impl;
}

/// The callback of a sensor's frames; the frame is lent for the call.
using frame_callback = std::function<void(const frame&)>;

/// An open sensor. Closing is automatic when the handle is destroyed (or by close()); the handle can
/// be moved, not copied. A default-constructed or moved-from handle is empty: every call on it fails
/// with errc::closed.
///
/// A replay (context::open_replay()) answers as a sensor that cannot be asked anything: its identity and
/// optics are the recording's, start() and stop() play and pause the file, settings are read-only and only
/// those the recording notes are known, and every request that needs a device fails with not_supported.
///
/// Thread contract: every member function is **thread-safe**: it may be called from any thread, also
/// at the same time as others. The work runs on the context's event thread (the one loop that owns
/// the sensor); a call from another thread waits until it has run there. on_frame callbacks run on
/// that thread too and may call any member function of the sensor (they are **reentrant** in that
/// sense), except that destroying the handle inside its own callback is not allowed. close() may come
/// from any thread while other calls on the handle run or wait: a next() waiting on another thread ends
/// with closed. Moving into or destroying a handle while another thread uses it is not allowed, as for
/// any object.
class QV_API sensor {
public:
    /// An empty handle.
    sensor() noexcept;
    sensor(sensor&&) noexcept;
    sensor& operator=(sensor&&) noexcept;
    sensor(const sensor&) = delete;
    sensor& operator=(const sensor&) = delete;
    /// Closes the sensor (stopping its stream). Thread-safe; not inside this sensor's own callback.
    ~sensor();

    /// True while the handle holds an open sensor (it may have been unplugged since). Thread-safe.
    bool is_open() const noexcept;

    /// Stops the stream and closes the sensor; every later call on the handle fails with closed (path()
    /// still names it). The handle keeps its context until it is destroyed or assigned. Thread-safe,
    /// also from inside an on_frame callback. Fails with: closed (already closed, or an empty handle).
    result<void> close();

    /// The device path it was opened by. Thread-safe; "" for an empty handle.
    std::string path() const;

    /// Who the sensor is, as read when it was opened. Thread-safe.
    /// Fails with: closed.
    result<sensor_identity> identity() const;

    /// The optics in force: read from the sensor at open where it told them, else assumed. Thread-safe.
    /// Fails with: closed.
    result<sensor_calibration> calibration() const;

    /// The flash record as read at open (or assumed where the sensor did not give it). Thread-safe.
    /// Fails with: closed.
    result<flash_record> flash() const;

    /// The accelerometer's calibration as read at open. Thread-safe. Fails with: closed.
    result<accelerometer_calibration> accelerometer() const;

    /// One setting as this sensor's firmware has it. Thread-safe.
    /// Fails with: not_found (unknown name; the detail suggests the nearest names), closed.
    result<setting_spec> setting_info(std::string_view name) const;

    /// Every setting of the table, in table order. Thread-safe. Fails with: closed.
    result<std::vector<setting_spec>> settings() const;

    /// A setting's value: read from the sensor now when its firmware answers such a read, else the
    /// value the library holds, with where it came from. A replay gives the value its recording notes.
    /// Thread-safe. Fails with: not_found, not_supported (a replay whose recording does not note it),
    /// refused, timeout, removed, io_error, closed.
    result<setting_value> get(std::string_view name);

    /// A setting's value as the library holds it, without asking the sensor: what was read at open or
    /// later, or set since, with where it came from. Cheap enough for every frame of a callback. A replay
    /// gives the value its recording notes. Thread-safe.
    /// Fails with: not_found (unknown name), not_supported (a replay whose recording does not note it),
    /// closed.
    result<setting_value> cached(std::string_view name) const;

    /// How the library holds a setting now: read, written, never read (unknown), unavailable on this
    /// firmware, or failed (with nothing known before) or stale (keeping what was known) after a read
    /// failed. Nothing is asked of the sensor. Thread-safe. Fails with: not_found (unknown name), closed.
    result<setting_state> state_of(std::string_view name) const;

    /// Sets a setting (value: one number per element). Thread-safe.
    /// Fails with: not_found; invalid_argument (out of range or the wrong number of elements; the
    /// detail gives the range); not_supported (read-only, this firmware cannot take it, or a replay:
    /// nothing was sent); refused (the sensor said no); timeout, removed, io_error, closed.
    result<void> set(std::string_view name, const std::vector<std::uint32_t>& value);
    /// set() of a setting with one element.
    result<void> set(std::string_view name, std::uint32_t value);

    /// Returns every setting of the sensor to its factory default (the sensor's own command); the
    /// library then assumes the table's defaults (source unknown) until they are read or set again.
    /// Thread-safe. Fails with: not_supported (this firmware has no such command, or a replay: nothing
    /// was sent), refused, timeout, removed, io_error, closed.
    result<void> reset_settings();

    /// Loads the template of a target into the sensor's slots: one per row binning (1, 2, 4) from
    /// firmware 31, else the one slot, for the row binning in force; built with the sensor's own lens
    /// distance. The host then computes points at the target's distance. A shooting event loads the
    /// sensor's own template of that event. Thread-safe.
    /// Fails with: invalid_argument (no slot would get a usable template: nothing was sent; the detail
    /// gives the lens distance), not_supported (this firmware cannot take it, or a replay: nothing was
    /// sent), refused, timeout, removed, io_error, closed.
    result<template_load> load_template(const target_spec& target);

    /// Starts the stream: frames go to the on_frame callback and into the queue of next(). A replay plays
    /// on from where it was paused (from the beginning once it has ended). Thread-safe.
    /// Fails with: refused, timeout, removed, io_error, bad_file (a replay whose file cannot be read from
    /// its beginning again), closed.
    result<void> start();
    /// Stops the stream; frames already queued stay for next(). A replay pauses. Thread-safe.
    /// Fails with: refused, timeout, removed, io_error, closed.
    result<void> stop();

    /// Whether closing the handle stops a stream that runs (true, the default). A program that only
    /// starts the stream, for another program to read, sets false. Thread-safe. Fails with: closed.
    result<void> set_stop_on_close(bool stop);

    /// Sets (or with nullptr clears) the callback that every frame is lent to, on the event thread,
    /// as the packet is decoded: no copy and no hand-over to another thread. A callback should return
    /// quickly: the sensor's next reads wait for it. An exception it throws is discarded.
    /// Thread-safe: when it returns, the old callback is no longer running nor called again (unless the
    /// call came from inside that callback). Fails with: closed.
    result<void> on_frame(frame_callback callback);

    /// The next frame of the queue, waiting up to timeout for one. Frames arrive in the queue while
    /// the stream runs and the queue's capacity is above 0; when it is full the oldest is dropped (and
    /// counted in stats()). Thread-safe; may be called from several threads (each frame goes to one).
    /// Fails with: timeout (nothing came in time); removed (the sensor went away, once the frames
    /// queued before that have been taken); closed (the handle was closed, or the stream is not
    /// running and the queue is empty); end_of_stream (a replay reached the file's end, once the queue
    /// is empty); bad_file (a replay stopped at a part of its file it cannot read, once the queue is empty).
    result<frame> next(std::chrono::milliseconds timeout);

    /// How many frames the queue of next() keeps (default 64; 0 turns the queue off, for programs that
    /// use only on_frame and want no copy of the pictures). Shrinking it drops the oldest frames.
    /// Thread-safe. Fails with: closed.
    result<void> set_queue_capacity(std::size_t frames);

    /// Writes everything the sensor sends from now on to path, as the host receives it, behind a header
    /// with the sensor's identity (the format `qvtool record` writes; context::open_recording reads it).
    /// Thread-safe. Fails with: bad_file (path cannot be created), invalid_argument (a recording runs
    /// already), not_supported (a replay: its file is the recording), closed.
    result<void> start_recording(const std::string& path);
    /// Ends the recording and closes its file. Thread-safe.
    /// Fails with: io_error (a write failed: the recording ended there; the detail says why),
    /// invalid_argument (no recording runs), closed.
    result<void> stop_recording();

    /// As start_recording(), to a descriptor the caller opened: a file it chose to replace, standard
    /// output, a pipe. The library writes to a duplicate of fd and closes the duplicate when the
    /// recording ends; fd itself stays the caller's to close. Thread-safe.
    /// Fails with: bad_file (fd is not open for writing), invalid_argument (a recording runs already),
    /// not_supported (a replay), closed.
    result<void> start_recording_to(int fd);

    /// How the recording stands: whether one runs, the bytes written so far and a write that failed.
    /// A program that shows its progress or must end when the file cannot take more asks this; nothing
    /// is asked of the sensor. Thread-safe. Fails with: closed.
    result<recording_progress> recording() const;

    /// True once the sensor went away: unplugged, or its connection ended (told within a quarter of a
    /// second, also while nothing is asked of it and no stream runs). A program that runs its own loop
    /// over on_frame asks this instead of waiting for next() to fail with removed. Thread-safe; false
    /// for an empty handle. Fails with: nothing.
    bool removed() const;

    /// The stream's counters. Thread-safe; zeros for an empty handle.
    stream_stats stats() const;

    /// How the playback of a replay (context::open_replay()) stands: playing, ended, the frames delivered
    /// and why it stopped early. A program that takes its frames through on_frame asks this to learn the
    /// end. Nothing is asked of any device. Thread-safe.
    /// Fails with: not_supported (a live sensor), closed.
    result<replay_progress> replay() const;

private:
    friend class context;
    explicit sensor(std::shared_ptr<detail::sensor_impl> impl) noexcept;

    std::shared_ptr<detail::sensor_impl> fImpl;
};

}  // namespace qv
