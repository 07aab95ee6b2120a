# SPDX-License-Identifier: Apache-2.0
# Recordings from Python: written from a live sensor and read back (frames, header, the structured array
# of points), files that are not recordings, and the aim-trace example on a recording of qvsim's.
import subprocess

import numpy
import pytest

from conftest import SOURCE_DIR, program, qvsensor, run_python


@pytest.mark.parametrize("binding", ["driver", "winusb"])
def test_recording_written_and_read_back(sim_factory, context_factory, tmp_path, binding):
    sim = sim_factory(f"name=qv0,binding={binding}")
    context = context_factory(sim.dir)
    path = tmp_path / "session.qvrec"
    with context.open("qv0") as sensor:
        sensor.settings["mode"] = 2
        identity = sensor.identity
        optics = sensor.calibration
        with qvsensor.Recording.record(sensor, str(path)):
            sensor.start()
            live = [f.packet for f in sensor.frames(timeout=10.0, count=100)]
            sensor.stop()
        # Never over an existing file.
        with pytest.raises(qvsensor.BadFileError):
            sensor.start_recording(str(path))

    with qvsensor.Recording(str(path), context) as recording:
        info = recording.info
        assert info.has_header and info.serial == identity.serial
        assert (info.firmware, info.protocol_major) == (identity.firmware, identity.protocol_major)
        assert info.transport == getattr(qvsensor.Transport, binding)
        assert info.calibration.centre_x_px.value == optics.centre_x_px.value
        assert info.calibration.working_distance_mm.value == optics.working_distance_mm.value
        frames = list(recording)
    read = [f.packet for f in frames]
    # Everything the live loop took is in the file, in order.
    assert read[:len(live)] == live

    with qvsensor.Recording(str(path), context) as recording:
        first = next(iter(recording))
        points = recording.points()  # the rest of the file
    assert points.dtype == qvsensor.POINT_DTYPE
    with_point = [f for f in frames if f.point is not None]
    assert len(points) == len(with_point) - (1 if first.point is not None else 0)
    rest = with_point[-len(points):]
    numpy.testing.assert_array_equal(points["packet"], [f.packet for f in rest])
    numpy.testing.assert_array_equal(points["tick"], [f.tick for f in rest])
    numpy.testing.assert_allclose(points["x"], [f.point.x for f in rest], equal_nan=True)
    assert points["valid"].any()


@pytest.mark.parametrize("content, read", [(None, list), ("folder", list), (b"not a recording at all" * 10, list),
                                           (b"not a recording at all" * 10, lambda recording: recording.points())])
def test_a_file_that_is_no_recording_raises(tmp_path, content, read):
    path = tmp_path / "bad.qvrec"
    if content == "folder":
        path.mkdir()
    elif content is not None:
        path.write_bytes(content)
    with pytest.raises(qvsensor.BadFileError) as raised:
        read(qvsensor.Recording(str(path)))
    assert raised.value.code == "bad_file" and str(path) in str(raised.value)


def test_an_empty_file_is_an_empty_recording(tmp_path):
    path = tmp_path / "empty.qvrec"
    path.write_bytes(b"")
    assert list(qvsensor.Recording(str(path))) == []
    assert len(qvsensor.Recording(str(path)).points()) == 0


def test_a_recording_cut_inside_a_read_raises(tmp_path):
    whole = tmp_path / "whole.qvrec"
    subprocess.run([program("qvsim"), "record", "--frames", "40", str(whole)], check=True, timeout=120,
                   capture_output=True)
    data = whole.read_bytes()
    cut = tmp_path / "cut.qvrec"
    cut.write_bytes(data[:len(data) - 7])
    with pytest.raises(qvsensor.BadFileError):
        qvsensor.Recording(str(cut)).points()


def test_aim_trace_example_writes_a_png(tmp_path):
    recorded = tmp_path / "main.qvrec"
    subprocess.run([program("qvsim"), "record", "--main", "--frames", "300", str(recorded)], check=True,
                   timeout=120, capture_output=True)
    png = tmp_path / "aim.png"
    ran = run_python([str(SOURCE_DIR / "examples/python/aim-trace.py"), str(recorded), str(png)],
                     {"MPLBACKEND": "Agg"}, timeout=300)
    assert ran.returncode == 0, ran.stderr
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "points" in ran.stdout
    missing = run_python([str(SOURCE_DIR / "examples/python/aim-trace.py"), str(tmp_path / "none.qvrec"),
                          str(tmp_path / "none.png")], {"MPLBACKEND": "Agg"}, timeout=300)
    assert missing.returncode == 1 and "none.qvrec" in missing.stderr


def test_a_recording_replays_as_a_sensor(sim_factory, context_factory, tmp_path):
    sim = sim_factory("name=qv0")
    context = context_factory(sim.dir)
    path = tmp_path / "session.qvrec"
    with context.open("qv0") as sensor:
        sensor.settings["mode"] = 2
        serial = sensor.identity.serial
        with qvsensor.Recording.record(sensor, str(path)):
            sensor.start()
            list(sensor.frames(timeout=10.0, count=100))
            sensor.stop()
    with qvsensor.Recording(str(path), context) as recording:
        recorded = [(f.packet, f.tick) for f in recording]

    # As fast as it decodes, with a queue too small for the file: the playback waits for the loop, and
    # frames() ends at the file's end.
    with context.replay(str(path), speed=0) as replay:
        assert replay.identity.serial == serial
        assert replay.identity.bus == qvsensor.Bus.replay
        replay.set_queue_capacity(4)
        replay.start()
        replayed = [(f.packet, f.tick) for f in replay.frames(timeout=10.0)]
        with pytest.raises(qvsensor.NotSupportedError):
            replay.settings["mode"] = 2
    assert replayed == recorded

    with pytest.raises(qvsensor.BadValueError):
        context.replay(str(path), speed=-1)
    with pytest.raises(qvsensor.BadFileError):
        context.replay(str(tmp_path / "missing.qvrec"))
