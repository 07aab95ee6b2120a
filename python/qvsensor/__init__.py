# SPDX-License-Identifier: Apache-2.0
"""qvsensor: the QV optical sensor from Python.

    import qvsensor
    with qvsensor.open("qv0") as sensor:          # a path, a name in the device directory, or a serial
        sensor.settings["frame-rate"] = 100
        sensor.start()
        for frame in sensor.frames(timeout=1.0):  # pictures as 2-D numpy.uint8 arrays
            ...

Failures raise qvsensor.Error or one of its subclasses (NotFoundError, BusyError, RemovedError,
TimeoutError, RefusedError, BadValueError, ...), each with the library's code and text.

Threads: every call may be made from any thread. Calls that wait for the sensor release the GIL.
Hot-plug callbacks run on the library's event thread, with the GIL held; they should return quickly.
"""

from __future__ import annotations

import atexit
import contextlib
import os
import threading
import weakref
from collections.abc import Callable, Iterator, MutableMapping, Sequence
from typing import Any, Optional, Union

import numpy

from . import _errors
from ._errors import (
    AccessDeniedError,
    BadFileError,
    BadValueError,
    BusyError,
    ClosedError,
    Error,
    NotFoundError,
    NotSupportedError,
    RefusedError,
    RemovedError,
    TimeoutError,
)
from . import _qvsensor as _q
from ._qvsensor import (
    Bus,
    Calibration,
    CalibratedValue,
    Frame,
    Identity,
    Point,
    RecordingInfo,
    SensorInfo,
    SettingSpec,
    SettingType,
    Shot,
    Source,
    StreamStats,
    Transport,
)

_q._set_raiser(_errors._make)

__version__: str = _q.version
version: str = _q.version

__all__ = [
    "AccessDeniedError", "BadFileError", "BadValueError", "Bus", "BusyError", "Calibration",
    "CalibratedValue", "ClosedError", "Context", "Error", "Frame", "Identity", "NotFoundError",
    "NotSupportedError", "Point", "Recording", "RecordingInfo", "RefusedError", "RemovedError", "Sensor",
    "SensorInfo", "SettingSpec", "SettingType", "Settings", "Shot", "Source", "StreamStats", "Subscription",
    "TimeoutError", "Transport", "POINT_DTYPE", "on_hotplug", "open", "replay", "sensors", "version",
]

#: The fields of Recording.points(), one row per aiming point.
POINT_DTYPE = numpy.dtype([
    ("tick", "<u4"), ("packet", "<u2"), ("packet_id", "u1"), ("valid", "?"), ("x", "<f8"), ("y", "<f8"),
    ("x_px", "<f8"), ("y_px", "<f8"), ("angle", "<f8"), ("piezo_state", "u1"), ("shock_value", "<u4"),
    ("shock_phase", "<u4"),
])

SettingInput = Union[int, Sequence[int]]


class Subscription:
    """A hot-plug subscription: cancel() (or leaving a with block) ends it; once cancel() returns, the
    callback is not called again."""

    def __init__(self, handle: _q.Subscription) -> None:
        self._handle = handle
        _subscriptions.add(self)

    @property
    def active(self) -> bool:
        return self._handle.active

    def cancel(self) -> None:
        self._handle.cancel()

    def __enter__(self) -> "Subscription":
        return self

    def __exit__(self, *exc: object) -> None:
        self.cancel()


# Every live subscription, cancelled when the interpreter exits: no callback runs into an ending Python.
_subscriptions: "weakref.WeakSet[Subscription]" = weakref.WeakSet()


@atexit.register
def _cancel_subscriptions() -> None:
    for subscription in list(_subscriptions):
        subscription.cancel()


class Settings(MutableMapping):  # type: ignore[type-arg]
    """A sensor's settings as a mapping from name ("shutter-width") to value.

    A value of one element is an int, one of several a tuple of ints. Reading asks the sensor when its
    firmware answers such a read, else gives what the library holds. An unknown name raises
    NotFoundError (a KeyError); a value out of range BadValueError; a refusal RefusedError. Settings
    cannot be deleted. spec(name) gives the range, unit and access; source(name) where the value came
    from (Source.read, Source.written or Source.unknown)."""

    def __init__(self, sensor: "Sensor") -> None:
        self._sensor = sensor

    def __getitem__(self, name: str) -> Union[int, tuple]:
        return _plain(self._sensor._handle.get(name).elements)

    def __setitem__(self, name: str, value: SettingInput) -> None:
        if isinstance(value, bool) or isinstance(value, (int, numpy.integer)):
            elements = [int(value)]
        elif isinstance(value, (str, bytes)):
            _q._fail("invalid_argument", f"{name}: a number, not {value!r}")
        else:
            elements = [int(v) for v in value]
        for v in elements:
            if v < 0 or v > 0xFFFFFFFF:
                _q._fail("invalid_argument", f"{name}: {v} is not a 32-bit unsigned number")
        self._sensor._handle.set(name, elements)

    def __delitem__(self, name: str) -> None:
        raise TypeError("a sensor's settings cannot be deleted")

    def __iter__(self) -> Iterator[str]:
        return iter([s.name for s in self._sensor._handle.settings()])

    def __len__(self) -> int:
        return len(self._sensor._handle.settings())

    def __contains__(self, name: object) -> bool:
        if not isinstance(name, str):
            return False
        try:
            self._sensor._handle.setting_info(name)
        except NotFoundError:
            return False
        return True

    def spec(self, name: str) -> SettingSpec:
        """The setting's type, range (min, max, and range in words), unit, default, readable, writable."""
        return self._sensor._handle.setting_info(name)

    def specs(self) -> list:
        """Every setting's spec, in table order."""
        return list(self._sensor._handle.settings())

    def source(self, name: str) -> Source:
        """Where the setting's value comes from: read, written or unknown."""
        return self._sensor._handle.get(name).source

    def __repr__(self) -> str:
        return f"<qvsensor.Settings of {self._sensor.path}>"


def _plain(elements: Sequence[int]) -> Union[int, tuple]:
    return elements[0] if len(elements) == 1 else tuple(elements)


class Sensor:
    """An open sensor; made by qvsensor.open() or Context.open(). A context manager: leaving the block
    closes it (stopping its stream). Identity and calibration are read when it is opened."""

    def __init__(self, handle: _q.SensorHandle, context: "Context") -> None:
        self._handle = handle
        self._context = context  # keeps the context alive as long as the sensor
        self._settings = Settings(self)

    def __enter__(self) -> "Sensor":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "open" if self.is_open else "closed"
        return f"<qvsensor.Sensor {self._handle.path or '(closed)'} {state}>"

    @property
    def path(self) -> str:
        """The device path it was opened by ("" once closed)."""
        return self._handle.path

    @property
    def is_open(self) -> bool:
        return self._handle.is_open

    @property
    def identity(self) -> Identity:
        """Serial, model, hardware and firmware versions, protocol, transport, bus, path."""
        return self._handle.identity()

    @property
    def calibration(self) -> Calibration:
        """The optics in force; each value says whether the sensor told it (from_sensor)."""
        return self._handle.calibration()

    @property
    def settings(self) -> Settings:
        return self._settings

    @property
    def stats(self) -> StreamStats:
        """The stream's counters: frames delivered and dropped, packets lost, pictures, points, queued."""
        return self._handle.stats()

    def close(self) -> None:
        """Stops the stream and closes the sensor; closing a closed sensor does nothing."""
        if self._handle.is_open:
            try:
                self._handle.close()
            except ClosedError:
                pass

    def start(self) -> None:
        """Starts the stream: frames queue up for frames() and next()."""
        self._handle.start()

    def stop(self) -> None:
        """Stops the stream; frames already queued can still be taken."""
        self._handle.stop()

    def set_queue_capacity(self, frames: int) -> None:
        """How many frames the queue keeps (default 64); when it is full the oldest is dropped."""
        self._handle.set_queue_capacity(frames)

    def next(self, timeout: float = 1.0) -> Frame:
        """The next frame, waiting up to timeout seconds. Raises TimeoutError when none came,
        RemovedError when the sensor went away, ClosedError when the stream is not running."""
        return self._handle.next(timeout)

    def frames(self, timeout: float = 1.0, count: Optional[int] = None) -> Iterator[Frame]:
        """Yields the stream's frames (start() it first). Each wait is at most timeout seconds: a
        silence that long raises TimeoutError; an unplugged sensor raises RemovedError once the frames
        queued before are taken. The iteration ends after count frames, when the stream is stopped and
        its queue is empty, or at the end of a replayed recording."""
        taken = 0
        handle = self._handle
        while count is None or taken < count:
            try:
                frame = handle.next(timeout)
            except ClosedError:
                if handle.is_open:
                    return  # stopped, and the queue is drained
                raise
            except Error as error:
                if error.code == "end_of_stream":
                    return  # a replay played its recording to the end
                raise
            taken += 1
            yield frame

    def start_recording(self, path: str) -> None:
        """Writes everything the sensor sends from now on to path (never over an existing file), in the
        format Recording reads and `qvtool decode` decodes."""
        self._handle.start_recording(str(path))

    def stop_recording(self) -> None:
        """Ends the recording; raises Error when a write failed (the file ends there)."""
        self._handle.stop_recording()

    @contextlib.contextmanager
    def recording(self, path: str) -> Iterator[None]:
        """start_recording(path) for the with block, stop_recording() after it."""
        self.start_recording(path)
        try:
            yield
        finally:
            self.stop_recording()


class Recording:
    """A recorded stream (written by Sensor.recording() or `qvtool record`), read frame by frame in
    bounded memory. A context manager and an iterable of Frame; points() gives the aiming points of
    the rest of the file as one structured array (POINT_DTYPE). Raises BadFileError when the file is
    missing or not a recording, or ends inside a read."""

    def __init__(self, path: str, context: Optional["Context"] = None) -> None:
        self._context = context if context is not None else _default_context()
        self._handle = self._context._handle.open_recording(str(path))
        self.path = str(path)
        self._decoded = False

    @staticmethod
    def record(sensor: Sensor, path: str) -> "contextlib.AbstractContextManager[None]":
        """Writes sensor's stream to path for a with block: Sensor.recording(path)."""
        return sensor.recording(path)

    @property
    def info(self) -> RecordingInfo:
        """Who recorded it (serial, versions, transport, start_time) and the optics its points' millimetres
        are computed with (calibration), from the file's header."""
        return self._handle.info()

    def __iter__(self) -> Iterator[Frame]:
        handle = self._handle
        while True:
            frame = handle.next_or_none()
            if frame is None:
                self._check_not_empty()
                return
            self._decoded = True
            yield frame

    def frames(self) -> Iterator[Frame]:
        return iter(self)

    def points(self) -> numpy.ndarray:
        """The points of the frames not read yet (point packets, and pictures with their packet's
        point) as one structured array of POINT_DTYPE: tick, packet, packet_id, valid, x, y (millimetres
        on the target), x_px, y_px, angle, piezo_state, shock_value, shock_phase."""
        points = self._handle.points()
        if len(points):
            self._decoded = True
        self._check_not_empty()
        return points

    def _check_not_empty(self) -> None:
        # A file without a record header is read as a bare stream; one that gave nothing at all is no
        # recording (an empty file stays an empty recording).
        if self._decoded or self._handle.info().has_header:
            return
        try:
            size = os.path.getsize(self.path)
        except OSError:
            return
        if size > 0:
            self._decoded = True  # said once
            _q._fail("bad_file", f"{self.path}: {size} bytes without a record header gave no frame: "
                                 "it is not a recording")

    def close(self) -> None:
        self._handle.close()

    def __enter__(self) -> "Recording":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class Context:
    """The library's entry point, with an event thread of its own. The module's functions use one
    made on first use; make another for another device directory."""

    def __init__(self, device_dir: Optional[str] = None) -> None:
        self._handle = _q.ContextHandle(str(device_dir) if device_dir else "")

    def sensors(self, probe_timeout: float = 1.5) -> list:
        """The sensors present (device directory, then USB), each with its serial and model where it
        told them, or the problem (busy, timeout) where it did not."""
        return list(self._handle.sensors(probe_timeout))

    def open(self, name: str) -> Sensor:
        """Opens a sensor by device path, name in the device directory ("qv0") or serial. Raises
        NotFoundError, BusyError, AccessDeniedError, RemovedError, TimeoutError, ..."""
        return Sensor(self._handle.open(str(name)), self)

    def replay(self, path: str, speed: float = 1.0, loop: bool = False) -> Sensor:
        """Opens a recording as a sensor that plays it back, so that code written for a live sensor runs
        on a file: identity and calibration are the recording's, start() plays, stop() pauses, frames()
        yields the recorded frames and ends at the file's end (or begins it again with loop). speed: 1
        as recorded, 2 twice as fast, 0 as fast as the file decodes. Nothing is dropped: the playback
        waits while the queue is full. Settings are read-only, and only those the recording notes are
        known; what needs a device raises NotSupportedError. A damaged part raises BadFileError after
        the frames before it. Raises BadFileError (not a recording), BadValueError (a negative speed)."""
        return Sensor(self._handle.open_replay(str(path), float(speed), bool(loop)), self)

    def on_hotplug(self, callback: Callable[[bool, str], Any]) -> Subscription:
        """Calls callback(arrived, path) for every sensor that arrives or goes away from now on, on the
        library's event thread with the GIL held. An exception it raises is reported, not propagated."""
        return Subscription(self._handle.on_hotplug(callback))

    def recording(self, path: str) -> Recording:
        return Recording(path, self)

    def close(self) -> None:
        """Ends the context (its event thread). Sensors opened through it keep it until they close."""
        self._handle.close()


_default: Optional[Context] = None
_default_lock = threading.Lock()


def _default_context() -> Context:
    global _default
    with _default_lock:
        if _default is None:
            _default = Context()
        return _default


def sensors(probe_timeout: float = 1.5) -> list:
    """The sensors present; see Context.sensors()."""
    return _default_context().sensors(probe_timeout)


def open(name: str) -> Sensor:  # noqa: A001 - qvsensor.open, as the package is used
    """Opens a sensor by device path, name or serial; see Context.open()."""
    return _default_context().open(name)


def replay(path: str, speed: float = 1.0, loop: bool = False) -> Sensor:
    """Opens a recording as a sensor that plays it back; see Context.replay()."""
    return _default_context().replay(path, speed, loop)


def on_hotplug(callback: Callable[[bool, str], Any]) -> Subscription:
    """Hot-plug callbacks on the default context; see Context.on_hotplug()."""
    return _default_context().on_hotplug(callback)
