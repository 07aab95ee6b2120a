// SPDX-License-Identifier: Apache-2.0
// qvsensor._qvsensor: the Python face of the library, over its public API alone. The package around it
// (python/qvsensor/) adds the exceptions, the settings mapping and the command line.
//
// Two rules hold everywhere below. Every call that may wait for the context's event thread (opening,
// requests, next(), closing, reading a file) runs with the GIL released, so that the event thread, which
// takes the GIL to run a Python callback, can never wait on a thread that waits on it. And every object
// whose destruction waits for the event thread (sensor, context, subscription, recording reader) is
// destroyed with the GIL released, for the same reason.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <qvsensor/qvsensor.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

/// A failure of the library on its way to Python, where the package turns it into its exception class.
struct TQvFailure {
    // Carries the library's error, with its code and texts, from a bound function to the exception
    // translator registered in the module body. That translator is the only place that turns it
    // into a Python exception.
    qv::error Error;
};

// Every library failure on this side leaves by this throw, so the translator in the module body
// alone picks the Python exception class.
[[noreturn]] void Fail(const qv::error& e) { throw TQvFailure{e}; }

// Unwraps a result or throws its error. The value is moved out, so the result is left moved-from
// and must not be read again.
template <class T>
T Take(qv::result<T>&& r) {
    if (!r) Fail(r.error());
    return std::move(*r);
}
// The result<void> form has no value to give, only an error to throw.
void Take(qv::result<void>&& r) {
    if (!r) Fail(r.error());
}

// Maps each error code to the text the package and _fail use to name it. _fail finds a code by
// comparing against these texts, so no two codes may share a text. An unlisted value falls to
// io_error.
const char* CodeName(qv::errc code) {
    switch (code) {
        case qv::errc::not_found: return "not_found";
        case qv::errc::busy: return "busy";
        case qv::errc::removed: return "removed";
        case qv::errc::timeout: return "timeout";
        case qv::errc::refused: return "refused";
        case qv::errc::not_supported: return "not_supported";
        case qv::errc::invalid_argument: return "invalid_argument";
        case qv::errc::access_denied: return "access_denied";
        case qv::errc::bad_file: return "bad_file";
        case qv::errc::closed: return "closed";
        case qv::errc::io_error: return "io_error";
        case qv::errc::cancelled: return "cancelled";
        case qv::errc::end_of_stream: return "end_of_stream";
    }
    return "io_error";
}

std::chrono::milliseconds Millis(double seconds) {
    // NaN, infinity and negative values are refused before any rounding, since rounding them to an
    // integer count has no usable result.
    if (!std::isfinite(seconds) || seconds < 0)
        Fail({qv::errc::invalid_argument, "a time-out is a finite number of seconds, at least 0"});
    // A day is more than any caller means; it keeps the conversion in range.
    const double bounded = std::min(seconds, 86400.0);
    // Rounded to the nearest millisecond. For example, 1.5 s gives 1500 ms, 0.0004 s gives 0 ms,
    // and 1e9 s is first capped to 86400 s, which gives 86 400 000 ms.
    return std::chrono::milliseconds(static_cast<long long>(std::llround(bounded * 1000.0)));
}

// Gives seconds since the clock's epoch as a double. For system_clock that is Unix time,
// comparable with Python's time.time().
double Seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}
// The steady clock's epoch is arbitrary, so only the difference between two of these values means
// anything, as with time.monotonic().
double Seconds(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

/// True while Python can still run code: a callback from the event thread after the interpreter began
/// to end is dropped.
bool PythonAlive() {
#if PY_VERSION_HEX >= 0x030D0000
    // Python 3.13 made Py_IsFinalizing public; older versions only have the underscore form below.
    // Once shutdown has begun, no callback or reference drop is started.
    return Py_IsInitialized() != 0 && Py_IsFinalizing() == 0;
#else
    return Py_IsInitialized() != 0 && _Py_IsFinalizing() == 0;
#endif
}

/// Destroys a value with the GIL released (its destructor may wait for the event thread).
template <class T>
void DestroyReleased(T& value) {
    // The value moves to the heap, and the original is reset while the GIL is still held, so its
    // Python-visible owner sees an empty value at once. Only the heap copy's destructor runs
    // without the GIL. T must be default-constructible and move-assignable.
    auto gone = std::make_unique<T>(std::move(value));
    value = T();
    py::gil_scoped_release release;
    // Destroyed inside the release scope; the GIL comes back when release leaves scope at the end
    // of the function.
    gone.reset();
}

// ---- frames ---------------------------------------------------------------------------------------

/// A frame on the Python side: the library's own (owned, from next() or a recording), kept whole so that
/// its picture array can share the bytes.
struct TPyFrame {
    // Held by value, so a Frame keeps everything the library frame owns, including the shared
    // bytes that a picture view points into.
    qv::frame Frame;
};

// Builds a new numpy array on each access. With shared storage, every such array views the same
// bytes; without it, each access copies anew.
py::object PictureOf(const TPyFrame& self) {
    const qv::frame& f = self.Frame;
    // A frame without a picture, such as a point frame, gives None rather than an empty array.
    if (!f.picture) return py::none();
    const qv::picture_view& p = *f.picture;
    // Rows come first: the numpy shape is (height, width) and the byte strides are (stride, 1), so
    // a padded row spans more bytes than its width.
    const std::vector<py::ssize_t> shape{p.height, p.width};
    const std::vector<py::ssize_t> strides{static_cast<py::ssize_t>(p.stride), 1};
    py::array_t<std::uint8_t> array;
    if (f.storage) {
        // The array keeps the frame's bytes alive by a copy of their owner: no copy of the picture.
        auto* owner = new std::shared_ptr<const std::uint8_t[]>(f.storage);
        // The capsule's destructor runs when numpy drops the array's base. It deletes the heap
        // copy of the shared_ptr, and with it this array's share of the bytes.
        py::capsule keep(owner, [](void* o) { delete static_cast<std::shared_ptr<const std::uint8_t[]>*>(o); });
        // p.bytes.data() must point inside the storage the capsule keeps alive, otherwise the
        // array would outlive its bytes.
        array = py::array_t<std::uint8_t>(shape, strides, p.bytes.data(), keep);
        // The bytes are shared with every copy of the frame: nobody writes them.
        array.attr("setflags")(py::arg("write") = false);
    } else {
        // With no owner to hold, the bytes are copied into a fresh, writable, contiguous array.
        array = py::array_t<std::uint8_t>(shape);
        auto out = array.mutable_unchecked<2>();
        // Copies row by row, width bytes each, skipping the stride's padding. With width 640 and
        // stride 656, row 2 is read from byte 1312 and written at byte 1280.
        for (py::ssize_t row = 0; row < shape[0]; ++row)
            std::memcpy(out.mutable_data(row, 0), p.bytes.data() + static_cast<size_t>(row) * p.stride, p.width);
    }
    return array;
}

// Gives frame kinds as the strings Python sees; an unlisted value reads as other.
const char* KindName(qv::frame_kind kind) {
    switch (kind) {
        case qv::frame_kind::picture: return "picture";
        case qv::frame_kind::point: return "point";
        case qv::frame_kind::other: return "other";
    }
    return "other";
}

// ---- hot-plug ---------------------------------------------------------------------------------------

/// A Python callable called from the event thread: the GIL is taken for the call and for its last
/// reference; an exception it raises is reported as unraisable (the callback's caller is no Python code).
class TPyCallback {
public:
    // The function is kept behind a pointer so that the destructor decides when its reference
    // drops: with the GIL held, or never if Python is ending.
    explicit TPyCallback(py::function f) : fFunction(new py::function(std::move(f))) {}
    ~TPyCallback() {
        if (fFunction == nullptr) return;
        if (!PythonAlive()) {
            // The interpreter is gone or going: leak the reference rather than touch it.
            (void)fFunction.release();
            return;
        }
        py::gil_scoped_acquire gil;
        fFunction.reset();
    }
    // Not copyable, because a copy would need its own reference. The hot-plug relay shares one
    // instance through a shared_ptr instead.
    TPyCallback(const TPyCallback&) = delete;
    TPyCallback& operator=(const TPyCallback&) = delete;

    template <class... A>
    void Call(A&&... args) {
        // Once shutdown has begun, the call is skipped silently; the event is lost, not queued.
        if (!PythonAlive()) return;
        py::gil_scoped_acquire gil;
        try {
            (*fFunction)(std::forward<A>(args)...);
        } catch (py::error_already_set& e) {
            // Only Python errors are caught here. The callback's exception goes to
            // sys.unraisablehook, and the event thread carries on.
            e.discard_as_unraisable("a qvsensor callback");
        }
    }

private:
    std::unique_ptr<py::function> fFunction;
};

struct TPySubscription {
    // Moved out by DestroyReleased or reset by Cancel. Either way, an ended subscription stays as
    // an empty handle for which active reports false.
    qv::subscription Subscription;
    ~TPySubscription() {
        // After Python has begun to end, the member's own destructor runs instead of the released
        // destruction.
        if (PythonAlive()) DestroyReleased(Subscription);
    }
    void Cancel() {
        // reset() asks the event thread to drop the callback and may wait for it. That thread may
        // be waiting for the GIL to run this very callback, so the GIL is given up first.
        py::gil_scoped_release release;
        Subscription.reset();
    }
};

// ---- the context, sensors and recordings -----------------------------------------------------------

struct TPyContext {
    // An optional, so close() can end the context while the Python object lives on; Get() then
    // fails with closed.
    std::optional<qv::context> Context;
    ~TPyContext() {
        // Skipped when close() has already emptied it.
        if (PythonAlive() && Context) DestroyReleased(Context);
    }
    qv::context& Get() {
        // Every context method goes through Get, so a call after close() raises closed instead of
        // touching an ended context.
        if (!Context) Fail({qv::errc::closed, "the context has ended"});
        return *Context;
    }
};

struct TPySensor {
    qv::sensor Sensor;
    ~TPySensor() {
        // The sensor is moved out and destroyed without the GIL, so its destructor can wait for
        // the event thread without blocking a callback that needs the GIL.
        if (PythonAlive()) DestroyReleased(Sensor);
    }
};

struct TPyRecording {
    qv::recording_reader Reader;
    /// Frames decoded ahead for iteration, taken from the front. Python threads may share a recording
    /// and use it with the GIL released: Lock guards the two.
    std::mutex Lock;
    // Frames read ahead but not yet given out; entries before Taken have already been moved out.
    std::vector<qv::frame> Ahead;
    // Index of the next frame to give from Ahead. Ahead is never erased from the front; it is only
    // cleared whole when Taken reaches its size.
    std::size_t Taken = 0;
    ~TPyRecording() {
        if (PythonAlive()) DestroyReleased(Reader);
    }
    /// The next frame, from a batch read ahead (one hand-over to the event thread per batch).
    qv::result<qv::frame> Next() {
        std::lock_guard hold(Lock);
        // All read-ahead frames have been given, so a new batch is asked for with a limit of 64.
        // An error, end_of_stream included, is returned with Ahead empty and Taken at zero, so the
        // next call asks the reader again.
        if (Taken == Ahead.size()) {
            Ahead.clear();
            Taken = 0;
            qv::result<std::vector<qv::frame>> batch = Reader.next_frames(64);
            if (!batch) return batch.error();
            Ahead = std::move(*batch);
        }
        // The frame is moved out of the vector; its slot stays behind as a moved-from frame until
        // the next refill.
        return std::move(Ahead[Taken++]);
    }
};

// Runs f without the GIL and gives back its result. f must not touch any Python object, which is
// why every caller converts the result or throws only after this returns.
template <class F>
auto Released(F&& f) {
    py::gil_scoped_release release;
    return f();
}

/// sensor::next() with the GIL released, waiting in slices so that Ctrl-C (a signal Python handles
/// between slices) ends a long wait soon instead of when it runs out.
qv::result<qv::frame> NextFrame(qv::sensor& sensor, std::chrono::milliseconds wait) {
    constexpr std::chrono::milliseconds kSlice(100);
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // For example, a wait of 250 ms runs slices of 100, 100 and about 50 ms; in the last
        // slice, slice >= left, so its time-out is returned. A wait of 0 makes a single call with
        // a 0 ms slice.
        const auto slice = std::clamp(left, std::chrono::milliseconds(0), kSlice);
        qv::result<qv::frame> f = Released([&] { return sensor.next(slice); });
        // Returns on a frame, on any error other than a time-out, or when this slice covered all
        // the time that was left. Only a time-out inside a longer wait loops.
        if (f || f.error().code != qv::errc::timeout || slice >= left) return f;
        // The signal check runs after Released has returned, with the GIL held. A
        // KeyboardInterrupt set by the handler leaves as error_already_set.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

/// One row of the structured array of a recording's points.
struct TPointRow {
    // Kept in C++ layout with padding. PointsOf copies it field by field into the packed dtype, so
    // the field order here, in PointDtype and in the put calls must stay the same.
    std::uint32_t tick;
    std::uint16_t packet;
    std::uint8_t packet_id;
    std::uint8_t valid;
    double x;
    double y;
    double x_px;
    double y_px;
    double angle;
    std::uint8_t piezo_state;
    std::uint32_t shock_value;
    std::uint32_t shock_phase;
};

// A packed structured dtype with no alignment, so fields lie back to back. Offsets: tick 0, packet
// 4, packet_id 6, valid 7, x through angle 8 to 40, piezo_state 48, shock_value 49, shock_phase
// 53; 57 bytes per row.
py::dtype PointDtype() {
    py::list fields;
    auto add = [&](const char* name, const char* format) { fields.append(py::make_tuple(name, format)); };
    add("tick", "<u4");
    add("packet", "<u2");
    add("packet_id", "u1");
    // '?' is numpy's one-byte bool, so valid is stored as 0 or 1 to match.
    add("valid", "?");
    add("x", "<f8");
    add("y", "<f8");
    add("x_px", "<f8");
    add("y_px", "<f8");
    add("angle", "<f8");
    add("piezo_state", "u1");
    add("shock_value", "<u4");
    add("shock_phase", "<u4");
    return py::dtype::from_args(fields);
}

/// Reads the rest of a recording and gives the points of its frames (point frames, and pictures with
/// their packet's point) as one structured array. The file is read with the GIL released; the array
/// is filled once at the end.
py::array PointsOf(TPyRecording& self) {
    // Rows are gathered in a plain C++ vector while the GIL is released, because no numpy object
    // may be touched without it.
    std::vector<TPointRow> rows;
    // A failure other than the end is kept here and raised only after the lock and the release
    // scope have ended.
    std::optional<qv::error> failed;
    {
        // The GIL goes first, as for every wait on the event thread, and the lock is then taken
        // without it. This is the same order Next uses under Released, so the two never wait on
        // each other.
        py::gil_scoped_release release;
        std::lock_guard hold(self.Lock);
        rows.reserve(4096);
        auto add = [&](const qv::frame& f) {
            if (!f.point) return;
            const qv::aiming_point& p = *f.point;
            rows.push_back(TPointRow{f.sensor_tick, f.packet_number, f.packet_id,
                                     p.valid ? std::uint8_t{1} : std::uint8_t{0}, p.x_mm, p.y_mm, p.x_px, p.y_px,
                                     p.angle_rad, f.shot.piezo_state, f.shot.shock_value, f.shot.shock_phase});
        };
        // Frames already read ahead by next_or_none come first, so the points continue exactly
        // where iteration stopped. Taken is advanced over them so that a later next_or_none does
        // not give them again.
        for (; self.Taken < self.Ahead.size(); ++self.Taken) add(self.Ahead[self.Taken]);
        for (;;) {
            // In batches: one hand-over to the event thread per batch, not per frame.
            qv::result<std::vector<qv::frame>> batch = self.Reader.next_frames(1024);
            if (!batch) {
                // end_of_stream is the normal end and leaves failed empty. Any other error stops
                // reading, and the rows gathered so far are dropped by the Fail below.
                if (batch.error().code != qv::errc::end_of_stream) failed = batch.error();
                break;
            }
            for (const qv::frame& f : *batch) add(f);
        }
    }
    if (failed) Fail(*failed);
    // A one-dimensional array of rows.size() records; an empty or exhausted recording gives a
    // zero-length array, not None.
    py::array out(PointDtype(), std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows.size())});
    auto* base = static_cast<std::uint8_t*>(out.mutable_data());
    // The row size comes from numpy rather than sizeof(TPointRow), because the C++ struct has
    // padding that the packed dtype lacks.
    const py::ssize_t item = out.itemsize();
    for (size_t i = 0; i < rows.size(); ++i) {
        std::uint8_t* row = base + static_cast<py::ssize_t>(i) * item;
        const TPointRow& r = rows[i];
        // at walks the row in dtype order, and each put moves it on by the field's size. So row
        // i's shock_phase lands at byte i*57+53.
        size_t at = 0;
        auto put = [&](const auto& v) {
            std::memcpy(row + at, &v, sizeof v);
            at += sizeof v;
        };
        put(r.tick);
        put(r.packet);
        put(r.packet_id);
        put(r.valid);
        put(r.x);
        put(r.y);
        put(r.x_px);
        put(r.y_px);
        put(r.angle);
        put(r.piezo_state);
        put(r.shock_value);
        put(r.shock_phase);
    }
    return out;
}

// Writes two lowercase hex digits per byte, high nibble first, in byte order. Bytes 0x0A, 0xFF
// give "0aff", and 8 bytes always give 16 characters.
std::string HexSerial(const std::array<std::uint8_t, 8>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

}  // namespace

PYBIND11_MODULE(_qvsensor, m) {
    m.doc() = "The compiled part of qvsensor; use the package qvsensor, not this module.";
    // version is read once at import and stored as a plain attribute.
    m.attr("version") = qv::version();

    // The package installs its exception classes here; until then a failure is a RuntimeError.
    static py::object* raiser = new py::object(py::none());  // never freed: outlives the module
    // The package passes a callable that takes (code name, code number, detail, message) and
    // returns an exception instance. Passing None restores the RuntimeError fallback.
    m.def("_set_raiser", [](py::object f) { *raiser = std::move(f); });
    // The package's own checks raise the library's exceptions through this, with the library's texts.
    m.def("_fail", [](const std::string& code, const std::string& detail) {
        // Tries each code from 1 to end_of_stream by its CodeName text. "busy" finds errc::busy
        // and throws it with the given detail; text that matches no code is thrown as io_error.
        // Either way, the call always raises.
        for (int c = 1; c <= static_cast<int>(qv::errc::end_of_stream); ++c)
            if (code == CodeName(static_cast<qv::errc>(c))) Fail({static_cast<qv::errc>(c), detail});
        Fail({qv::errc::io_error, detail});
    });
    // Only TQvFailure is handled here; any other exception leaves this translator for pybind11's
    // remaining ones.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const TQvFailure& failure) {
            const qv::error& e = failure.Error;
            // Before _set_raiser is called, only the message goes up, as a RuntimeError; the code
            // and detail are dropped.
            if (raiser->is_none()) {
                PyErr_SetString(PyExc_RuntimeError, e.message().c_str());
                return;
            }
            try {
                // The raiser builds the instance, which is raised with its own type. So whatever
                // class the package picks for a code is the class that Python code can catch.
                py::object exception = (*raiser)(CodeName(e.code), static_cast<int>(e.code), e.detail, e.message());
                PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
            } catch (py::error_already_set& failed) {
                failed.restore();  // the exception class itself failed: that error goes up instead
            }
        }
    });

    // The enums mirror the library's values by name, and Python code compares against these rather
    // than against integers.
    py::enum_<qv::bus>(m, "Bus")
        .value("socket", qv::bus::socket)
        .value("usb", qv::bus::usb)
        .value("replay", qv::bus::replay);
    py::enum_<qv::transport>(m, "Transport")
        .value("unknown", qv::transport::unknown)
        .value("driver", qv::transport::driver)
        .value("winusb", qv::transport::winusb);
    py::enum_<qv::value_source>(m, "Source")
        .value("read", qv::value_source::read)
        .value("written", qv::value_source::written)
        .value("unknown", qv::value_source::unknown);
    py::enum_<qv::setting_type>(m, "SettingType")
        .value("boolean", qv::setting_type::boolean)
        .value("byte", qv::setting_type::byte)
        .value("word", qv::setting_type::word)
        .value("dword", qv::setting_type::dword)
        .value("mode", qv::setting_type::mode);

    py::class_<qv::sensor_info>(m, "SensorInfo", "A present sensor, as sensors() lists it.")
        .def_readonly("path", &qv::sensor_info::path)
        .def_readonly("name", &qv::sensor_info::name)
        .def_readonly("bus", &qv::sensor_info::bus)
        .def_readonly("transport", &qv::sensor_info::transport)
        .def_readonly("serial", &qv::sensor_info::serial)
        .def_property_readonly("serial_hex", [](const qv::sensor_info& i) { return HexSerial(i.serial_bytes); })
        .def_readonly("model", &qv::sensor_info::model)
        .def_readonly("open_here", &qv::sensor_info::open_here)
        .def_property_readonly("problem", [](const qv::sensor_info& i) -> py::object {
            // problem and problem_code test the same optional, so they are None together or set
            // together.
            if (!i.problem) return py::none();
            return py::str(i.problem->message());
        }, "why the identity is missing (busy, time-out, ...), or None")
        .def_property_readonly("problem_code", [](const qv::sensor_info& i) -> py::object {
            if (!i.problem) return py::none();
            return py::str(CodeName(i.problem->code));
        });

    py::class_<qv::sensor_identity>(m, "Identity", "Who an open sensor is.")
        .def_readonly("serial", &qv::sensor_identity::serial)
        .def_property_readonly("serial_hex", [](const qv::sensor_identity& i) { return HexSerial(i.serial_bytes); })
        .def_readonly("model", &qv::sensor_identity::model)
        .def_readonly("model_type", &qv::sensor_identity::model_type)
        .def_readonly("model_code", &qv::sensor_identity::model_code)
        .def_readonly("hardware", &qv::sensor_identity::hardware)
        .def_readonly("firmware", &qv::sensor_identity::firmware)
        .def_readonly("protocol_major", &qv::sensor_identity::protocol_major)
        .def_readonly("protocol_minor", &qv::sensor_identity::protocol_minor)
        .def_readonly("transport", &qv::sensor_identity::transport)
        .def_readonly("bus", &qv::sensor_identity::bus)
        .def_readonly("path", &qv::sensor_identity::path);

    py::class_<qv::calibrated_value>(m, "CalibratedValue", "A value of the optics and whether the sensor told it.")
        .def_readonly("value", &qv::calibrated_value::value)
        .def_readonly("from_sensor", &qv::calibrated_value::from_sensor)
        .def("__float__", [](const qv::calibrated_value& v) { return v.value; });
    py::class_<qv::sensor_calibration>(m, "Calibration", "The optics in force.")
        .def_readonly("centre_x_px", &qv::sensor_calibration::centre_x_px)
        .def_readonly("centre_y_px", &qv::sensor_calibration::centre_y_px)
        .def_readonly("working_distance_mm", &qv::sensor_calibration::working_distance_mm)
        .def_readonly("lens_distance_mm", &qv::sensor_calibration::lens_distance_mm)
        .def_readonly("mm_per_pixel", &qv::sensor_calibration::mm_per_pixel)
        .def_readonly("pixel_size_mm", &qv::sensor_calibration::pixel_size_mm);

    py::class_<qv::setting_spec>(m, "SettingSpec", "One setting as this sensor's firmware has it.")
        .def_readonly("name", &qv::setting_spec::name)
        .def_readonly("type", &qv::setting_spec::type)
        .def_readonly("unit", &qv::setting_spec::unit)
        .def_readonly("min", &qv::setting_spec::min)
        .def_readonly("max", &qv::setting_spec::max)
        .def_readonly("step", &qv::setting_spec::step)
        .def_readonly("default", &qv::setting_spec::default_value)
        .def_readonly("count", &qv::setting_spec::count)
        .def_readonly("help", &qv::setting_spec::help)
        .def_readonly("range", &qv::setting_spec::range)
        .def_readonly("readable", &qv::setting_spec::readable)
        .def_readonly("writable", &qv::setting_spec::writable);

    py::class_<qv::setting_value>(m, "SettingValue")
        .def_readonly("elements", &qv::setting_value::elements)
        .def_readonly("source", &qv::setting_value::source);

    py::class_<qv::stream_stats>(m, "StreamStats", "The counters of a sensor's stream since it was opened.")
        .def_readonly("frames_delivered", &qv::stream_stats::frames_delivered)
        .def_readonly("frames_dropped", &qv::stream_stats::frames_dropped)
        .def_readonly("packets_lost", &qv::stream_stats::packets_lost)
        .def_readonly("pictures", &qv::stream_stats::pictures)
        .def_readonly("points", &qv::stream_stats::points)
        .def_readonly("queued", &qv::stream_stats::queued);

    py::class_<qv::aiming_point>(m, "Point", "Where the sensor aims: x, y in millimetres on the target.")
        .def_readonly("x", &qv::aiming_point::x_mm)
        .def_readonly("y", &qv::aiming_point::y_mm)
        .def_readonly("x_px", &qv::aiming_point::x_px)
        .def_readonly("y_px", &qv::aiming_point::y_px)
        .def_readonly("valid", &qv::aiming_point::valid)
        .def_readonly("angle", &qv::aiming_point::angle_rad)
        .def("__repr__", [](const qv::aiming_point& p) {
            // The repr shows millimetres to three decimals; the exact doubles stay in x and y.
            return py::str("Point(x={:.3f}, y={:.3f}, valid={})").format(p.x_mm, p.y_mm, p.valid);
        });

    py::class_<qv::shot_state>(m, "Shot", "The shot detector's state in a packet.")
        .def_readonly("piezo_state", &qv::shot_state::piezo_state)
        .def_readonly("shock_value", &qv::shot_state::shock_value)
        .def_readonly("shock_phase", &qv::shot_state::shock_phase)
        .def_property_readonly("shock", [](const qv::shot_state& s) { return s.piezo_state == 4; });

    // Each property is computed from the held library frame on every access; picture is the only
    // one that may share memory instead of copying.
    py::class_<TPyFrame>(m, "Frame", "One packet of a sensor's stream or a recording.")
        .def_property_readonly("kind", [](const TPyFrame& f) { return KindName(f.Frame.kind); })
        .def_property_readonly("picture", &PictureOf,
                               "the picture as a read-only 2-D numpy.uint8 array sharing the frame's bytes, or None")
        .def_property_readonly("point", [](const TPyFrame& f) -> py::object {
            if (!f.Frame.point) return py::none();
            return py::cast(*f.Frame.point);
        })
        .def_property_readonly("tick", [](const TPyFrame& f) { return f.Frame.sensor_tick; })
        .def_property_readonly("packet", [](const TPyFrame& f) { return f.Frame.packet_number; })
        .def_property_readonly("packet_id", [](const TPyFrame& f) { return f.Frame.packet_id; })
        .def_property_readonly("time", [](const TPyFrame& f) { return Seconds(f.Frame.host_wall_time); })
        .def_property_readonly("monotonic", [](const TPyFrame& f) { return Seconds(f.Frame.host_time); })
        .def_property_readonly("shot", [](const TPyFrame& f) { return f.Frame.shot; })
        .def_property_readonly("accel", [](const TPyFrame& f) {
            // The three acceleration components as a plain (x, y, z) tuple.
            return py::make_tuple(f.Frame.accel.x, f.Frame.accel.y, f.Frame.accel.z);
        })
        .def_property_readonly("temperature", [](const TPyFrame& f) { return f.Frame.temperature_c; })
        .def_property_readonly("row_binning", [](const TPyFrame& f) -> py::object {
            // row_binning belongs to the picture, so a point frame gives None.
            if (!f.Frame.picture) return py::none();
            return py::int_(f.Frame.picture->row_binning);
        })
        .def("__repr__", [](const TPyFrame& f) {
            return py::str("Frame({}, packet={}, tick={})").format(KindName(f.Frame.kind), f.Frame.packet_number,
                                                                   f.Frame.sensor_tick);
        });

    // Handles are held by shared_ptr so Python may keep them. The library object inside is ended
    // by cancel/close or by the destructor.
    py::class_<TPySubscription, std::shared_ptr<TPySubscription>>(m, "Subscription")
        .def("cancel", &TPySubscription::Cancel)
        .def_property_readonly("active", [](const TPySubscription& s) { return s.Subscription.active(); });

    // Every method that sends a request to the sensor runs it through Released and throws only
    // after the GIL is back. is_open, path and stats are read with the GIL held.
    py::class_<TPySensor, std::shared_ptr<TPySensor>>(m, "SensorHandle")
        .def_property_readonly("is_open", [](const TPySensor& s) { return s.Sensor.is_open(); })
        .def_property_readonly("path", [](const TPySensor& s) { return s.Sensor.path(); })
        .def("close", [](TPySensor& s) { Take(Released([&] { return s.Sensor.close(); })); })
        .def("identity", [](TPySensor& s) { return Take(Released([&] { return s.Sensor.identity(); })); })
        .def("calibration", [](TPySensor& s) { return Take(Released([&] { return s.Sensor.calibration(); })); })
        .def("setting_info", [](TPySensor& s, const std::string& name) {
            return Take(Released([&] { return s.Sensor.setting_info(name); }));
        })
        .def("settings", [](TPySensor& s) { return Take(Released([&] { return s.Sensor.settings(); })); })
        .def("get", [](TPySensor& s, const std::string& name) {
            return Take(Released([&] { return s.Sensor.get(name); }));
        })
        .def("set", [](TPySensor& s, const std::string& name, const std::vector<std::uint32_t>& value) {
            // pybind11 converts the list into a vector of 32-bit unsigned elements before the GIL
            // is released.
            Take(Released([&] { return s.Sensor.set(name, value); }));
        })
        .def("start", [](TPySensor& s) { Take(Released([&] { return s.Sensor.start(); })); })
        .def("stop", [](TPySensor& s) { Take(Released([&] { return s.Sensor.stop(); })); })
        .def("next", [](TPySensor& s, double timeout) {
            // Millis checks the time-out before any wait starts. A time-out then raises the
            // library's timeout failure, unlike next_or_none.
            return TPyFrame{Take(NextFrame(s.Sensor, Millis(timeout)))};
        })
        .def("next_or_none", [](TPySensor& s, double timeout) -> py::object {
            // The loop of frames(): a time-out ends the iteration instead of raising.
            qv::result<qv::frame> f = NextFrame(s.Sensor, Millis(timeout));
            if (!f) {
                // Only a time-out becomes None; removal, closing and every other error still
                // raise.
                if (f.error().code == qv::errc::timeout) return py::none();
                Fail(f.error());
            }
            return py::cast(TPyFrame{std::move(*f)});
        })
        .def("set_queue_capacity", [](TPySensor& s, std::size_t frames) {
            Take(Released([&] { return s.Sensor.set_queue_capacity(frames); }));
        })
        .def("start_recording", [](TPySensor& s, const std::string& path) {
            Take(Released([&] { return s.Sensor.start_recording(path); }));
        })
        .def("stop_recording", [](TPySensor& s) { Take(Released([&] { return s.Sensor.stop_recording(); })); })
        .def("stats", [](TPySensor& s) { return s.Sensor.stats(); });

    py::class_<qv::recording_info>(m, "RecordingInfo", "Who recorded a file, from its header.")
        .def_readonly("has_header", &qv::recording_info::has_header)
        .def_readonly("serial", &qv::recording_info::serial)
        .def_property_readonly("serial_hex", [](const qv::recording_info& i) { return HexSerial(i.serial_bytes); })
        .def_readonly("hardware", &qv::recording_info::hardware)
        .def_readonly("firmware", &qv::recording_info::firmware)
        .def_readonly("protocol_major", &qv::recording_info::protocol_major)
        .def_readonly("protocol_minor", &qv::recording_info::protocol_minor)
        .def_readonly("model_code", &qv::recording_info::model_code)
        .def_readonly("transport", &qv::recording_info::transport)
        .def_property_readonly("start_time", [](const qv::recording_info& i) { return Seconds(i.start_time); })
        .def_readonly("calibration", &qv::recording_info::calibration,
                      "The optics the points' millimetres are computed with: the recording sensor's, else "
                      "the built-in ones (from_sensor False).");

    py::class_<TPyRecording, std::shared_ptr<TPyRecording>>(m, "RecordingHandle")
        .def("info", [](TPyRecording& r) { return Take(r.Reader.info()); })
        .def("next_or_none", [](TPyRecording& r) -> py::object {
            // Next takes the recording's lock and may read a batch, so it runs without the GIL.
            qv::result<qv::frame> f = Released([&] { return r.Next(); });
            if (!f) {
                // end_of_stream ends Python iteration as None; a damaged file or any other error
                // raises.
                if (f.error().code == qv::errc::end_of_stream) return py::none();
                Fail(f.error());
            }
            return py::cast(TPyFrame{std::move(*f)});
        })
        .def("points", &PointsOf)
        .def("close", [](TPyRecording& r) {
            // Same order as PointsOf: the GIL is given up, then the lock is taken, so a read in
            // progress on another thread finishes its batch first.
            py::gil_scoped_release release;
            std::lock_guard hold(r.Lock);
            r.Ahead.clear();
            r.Taken = 0;
            // Assigning an empty reader destroys the old one here, still without the GIL; the
            // TPyRecording destructor later has only the empty one to destroy.
            r.Reader = qv::recording_reader();
        });

    py::class_<TPyContext, std::shared_ptr<TPyContext>>(m, "ContextHandle")
        .def(py::init([](const std::string& device_dir) {
            qv::context_options options;
            // An empty device_dir leaves the device directory as it is; create checks a non-empty
            // one and then uses it.
            options.device_dir = device_dir;
            auto made = std::make_shared<TPyContext>();
            // create starts the event thread and waits for it, hence the release.
            made->Context = Take(Released([&] { return qv::context::create(options); }));
            return made;
        }))
        .def("sensors", [](TPyContext& c, double probe_timeout) {
            // Converted and checked while the GIL is held, before any wait starts.
            const auto wait = Millis(probe_timeout);
            return Take(Released([&] { return c.Get().sensors(wait); }));
        })
        .def("open", [](TPyContext& c, const std::string& name) {
            auto made = std::make_shared<TPySensor>();
            // The sensor is assigned into the handle only on success. On failure Take throws, and
            // the empty handle made above is dropped.
            made->Sensor = Take(Released([&] { return c.Get().open(name); }));
            return made;
        })
        .def("open_replay", [](TPyContext& c, const std::string& path, double speed, bool loop) {
            qv::replay_options options;
            options.speed = speed;
            options.loop = loop;
            // Python takes frames by pulling alone: the playback waits for room instead of dropping.
            options.wait_for_queue = true;
            auto made = std::make_shared<TPySensor>();
            made->Sensor = Take(Released([&] { return c.Get().open_replay(path, options); }));
            return made;
        })
        .def("open_recording", [](TPyContext& c, const std::string& path) {
            auto made = std::make_shared<TPyRecording>();
            made->Reader = Take(Released([&] { return c.Get().open_recording(path); }));
            return made;
        })
        .def("on_hotplug", [](TPyContext& c, py::function callback) {
            auto call = std::make_shared<TPyCallback>(std::move(callback));
            // The relay owns the callback through a shared_ptr, so every copy of the relay inside
            // the library shares one Python reference, which TPyCallback's destructor drops with
            // the GIL. The Python callable receives (arrived, path).
            qv::hotplug_callback relay = [call](const qv::hotplug_event& e) { call->Call(e.arrived, e.path); };
            auto made = std::make_shared<TPySubscription>();
            // The last reference of the relay may go on the event thread: TPyCallback takes the GIL there.
            made->Subscription = Take(Released([&] { return c.Get().on_hotplug(std::move(relay)); }));
            return made;
        })
        .def("close", [](TPyContext& c) {
            // Afterwards Get() fails with closed; a second close finds Context empty and does
            // nothing.
            if (c.Context) DestroyReleased(c.Context);
        });
}
