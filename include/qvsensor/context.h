// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// qv::context: the entry point. It owns the library's engine and the one thread (the event thread)
/// on which every sensor object, hot-plug watch and callback of the context lives.

#include <qvsensor/export.h>
#include <qvsensor/raw.h>
#include <qvsensor/recording.h>
#include <qvsensor/result.h>
#include <qvsensor/sensor.h>
#include <qvsensor/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

namespace detail {
class context_impl;
}

/// How a context runs.
struct context_options {
    /// The device directory of the socket sensors; empty: $QV_DEVICE_DIR, else $XDG_RUNTIME_DIR/qv,
    /// else /tmp/qv-UID. The directory is the process's: the last context made with one sets it.
    std::string device_dir;
    /// True (the default): the context runs an event thread of its own. False: the thread that calls
    /// create() is the event thread, and the application runs it: it waits for fd() to become readable
    /// (in its own poll loop) and calls dispatch(). Calls from other threads then wait until the
    /// application's thread dispatches.
    bool own_thread = true;
};

/// A sensor arriving or going away.
struct hotplug_event {
    bool arrived = false;  ///< true: arrived; false: removed
    std::string path;
};

/// The callback of on_hotplug(); runs on the event thread.
using hotplug_callback = std::function<void(const hotplug_event&)>;

/// A subscription to hot-plug events: unsubscribes when destroyed (or by reset()). Movable.
/// Thread-safe; when reset() returns, the callback is not called again (unless the reset ran inside
/// the callback itself).
class QV_API subscription {
public:
    subscription() noexcept;
    subscription(subscription&&) noexcept;
    subscription& operator=(subscription&&) noexcept;
    subscription(const subscription&) = delete;
    subscription& operator=(const subscription&) = delete;
    ~subscription();
    void reset();
    bool active() const noexcept;

private:
    friend class context;
    subscription(std::weak_ptr<detail::context_impl> owner, std::uint64_t id) noexcept;
    std::weak_ptr<detail::context_impl> fOwner;
    std::uint64_t fId = 0;
};

/// The library's entry point. Copies share one context; the engine ends when the last copy and the
/// last sensor opened through it are gone.
///
/// Thread contract: every member function is **thread-safe** except dispatch() and fd(), which are
/// **thread-bound** to the event thread the application runs (own_thread = false). Callbacks run on
/// the event thread, and may call any function of the API (they are **reentrant**), but must not wait
/// for a context of their own event thread to dispatch.
class QV_API context {
public:
    /// Makes a context. Thread-safe.
    /// Fails with: access_denied (the device directory is not safe to use), io_error (no thread).
    static result<context> create(const context_options& options = {});

    /// The sensors present: those of the device directory (in name order), then those on USB. Each
    /// is asked for its serial and model with a short identity read (at most probe_timeout per
    /// request, all sensors at once), so a busy or stalled sensor costs one bound and is listed with
    /// its problem; sensors this context has open are listed from what their handle knows.
    /// Thread-safe. Fails with: access_denied (the device directory is refused), closed.
    result<std::vector<sensor_info>> sensors(
        std::chrono::milliseconds probe_timeout = std::chrono::milliseconds(1500)) const;

    /// The sensors present, as sensors() lists them, but without asking them anything: only path, name,
    /// bus and open_here are filled, and the identity of those open here (their handle knows it). For programs that pick a sensor by path and must not disturb the
    /// others (an identity read opens a sensor for a moment). Thread-safe.
    /// Fails with: access_denied (the device directory is refused), io_error, closed.
    result<std::vector<sensor_info>> present_sensors() const;

    /// The device directory this context lists and watches (context_options::device_dir, else the
    /// default the options describe). Thread-safe. Fails with: nothing ("" for an empty context).
    std::string device_directory() const;

    /// Opens a sensor by its device path, its name in the device directory ("qv0", any case), or its
    /// serial (as sensor_info::serial shows it, any case, or as 16 hex digits). At open the sensor's
    /// identity, settings and optics are read; the host's centre and distance are set from them.
    /// Thread-safe. Fails with: not_found (no such sensor, or a serial no answering sensor has),
    /// invalid_argument (empty name, or a serial several sensors have), busy, access_denied, removed,
    /// timeout, io_error, closed.
    result<sensor> open(std::string_view name) const;

    /// Calls callback for every sensor that arrives or goes away from now on, on the event thread.
    /// Thread-safe. Fails with: io_error (the device directory cannot be watched), closed.
    result<subscription> on_hotplug(hotplug_callback callback) const;

    /// Opens a recorded stream (written by sensor::start_recording or `qvtool record`) for reading.
    /// Thread-safe. Fails with: bad_file (missing, unreadable, not a recording), closed.
    result<recording_reader> open_recording(const std::string& path) const;

    /// The same, read as options say: their protocol, transport, read size, aiming centre and distance
    /// win over the header's. Thread-safe.
    /// Fails with: bad_file (missing, unreadable, not a recording), invalid_argument (a read size out of
    /// 1 to 1048576, transport unknown, only one of the centre's coordinates, a centre or distance that
    /// is not finite, a distance not above 0), closed.
    result<recording_reader> open_recording(const std::string& path, const recording_options& options) const;

    /// Opens a recorded stream for reading in its raw form (raw.h): packet headers, points, pictures and
    /// the library's lines about the stream, in the stream's order, read as options say. Thread-safe.
    /// Fails with: bad_file (missing, unreadable, not a recording), invalid_argument (as
    /// open_recording(path, options)), closed.
    result<raw_recording_reader> open_raw_recording(const std::string& path,
                                                    const recording_options& options = {}) const;

    /// Opens a recorded stream as a sensor that plays it back: a program written for a live sensor runs
    /// on it unchanged. Its identity, optics, flash record and accelerometer calibration come from the
    /// recording's header; start() plays (or resumes), stop() pauses; the frames come through on_frame and
    /// next() as a live sensor's do, with their recorded sensor tick and packet number, and the host time
    /// of their delivery. At the file's end (without options.loop) the stream ends: next() answers
    /// end_of_stream once the queue is empty, and a start() plays the file again from its beginning. At a
    /// part it cannot read, the frames before it come, then next() answers bad_file. Settings are the
    /// ones the header notes (read-only); requests that need a device fail with not_supported. The file
    /// stays open until the handle is closed. Nothing is asked of any device, and no other handle is
    /// busy for it. Thread-safe.
    /// Fails with: bad_file (missing, unreadable, not a recording), invalid_argument (a speed that is
    /// negative or not finite), closed.
    result<sensor> open_replay(const std::string& path, const replay_options& options = {}) const;

    /// own_thread = false: a descriptor that becomes readable when the context has work; poll it, then
    /// call dispatch(). -1 with an event thread of its own. Thread-bound.
    int fd() const;

    /// own_thread = false: runs the work that is ready, waiting up to timeout for some. Thread-bound
    /// (the thread that called create()). Fails with: invalid_argument (the context has an event
    /// thread of its own, or this is not its thread), closed.
    result<void> dispatch(std::chrono::milliseconds timeout);

    /// True when the context runs an event thread of its own. Thread-safe.
    bool owns_thread() const noexcept;

private:
    explicit context(std::shared_ptr<detail::context_impl> impl) noexcept;
    std::shared_ptr<detail::context_impl> fImpl;
};

/// For a program that is ending: every request to a sensor that waits now ends at once (failing with
/// cancelled), and so does every later one in this process, the requests of an open among them (open,
/// get, set, start, stop ... fail with cancelled); streams are not touched. A signal handler
/// may call it (it only writes to an event descriptor): it is **async-signal-safe**, and thread-safe.
/// Fails with: nothing.
QV_API void cancel_waits() noexcept;

/// The library's version ("0.1.0"). Thread-safe.
QV_API const char* version() noexcept;

// How sensors are named. context::open() takes these names; a program that chooses among the sensors of
// context::sensors() by itself (to say why none matched, say) judges names by the same rules.

/// True when text is a device path rather than a name or serial: it holds a '/' or begins with "usb:".
/// Such a text is opened as it stands. Thread-safe. Fails with: nothing.
QV_API bool is_device_path(std::string_view text) noexcept;

/// True when text is the name of the sensor at path: the last part of a socket path, in any case (a USB
/// sensor has no such name; its serial names it). Thread-safe. Fails with: nothing.
QV_API bool device_name_matches(std::string_view path, std::string_view text);

/// The 8 bytes of a serial as 16 hex digits, in the order the sensor sends them ("3930015700000000").
/// Thread-safe. Fails with: nothing.
QV_API std::string serial_hex(const std::array<std::uint8_t, 8>& serial_bytes);

/// True when text names the serial: as its label shows it or as its 16 hex digits, in any case.
/// Thread-safe. Fails with: nothing (false for an empty text).
QV_API bool serial_matches(const std::array<std::uint8_t, 8>& serial_bytes, std::string_view text);

/// True while a sensor is present at path: a socket of its device directory, or a USB sensor at that
/// port. Nothing is asked of the sensor. Thread-safe. Fails with: nothing (false for any other path).
QV_API bool device_present(const std::string& path);

}  // namespace qv
