# SPDX-License-Identifier: Apache-2.0
# The module against socket sensors of qvsim, over both transports (the driver's byte stream and the
# generic USB pipes): listing, opening, busy, settings, frames, unplug, hot-plug and the command line.
import math
import signal
import subprocess
import sys
import threading
import time

import numpy
import pytest

from conftest import SOURCE_DIR, qvsensor, run_python

SERIAL_HEX = "0102030405060708"
BINDINGS = ["driver", "winusb"]


@pytest.fixture(params=BINDINGS)
def binding(request):
    return request.param


@pytest.fixture
def one(sim_factory, context_factory, binding):
    """One sensor qv0 of the binding, and a context on its directory."""
    sim = sim_factory(f"name=qv0,serial={SERIAL_HEX},binding={binding}")
    return sim, context_factory(sim.dir)


def test_sensors_lists_each_with_its_identity(sim_factory, context_factory, binding):
    sim = sim_factory(f"name=qv0,serial={SERIAL_HEX},binding={binding}", "name=qv1,stall=0x8B:0xB4:0xB5:0xB0:0xF0")
    context = context_factory(sim.dir)
    found = {s.name: s for s in context.sensors(probe_timeout=1.0)}
    assert set(found) == {"qv0", "qv1"}
    qv0 = found["qv0"]
    assert qv0.path == sim.path("qv0")
    assert qv0.bus == qvsensor.Bus.socket
    assert qv0.transport == getattr(qvsensor.Transport, binding)
    assert qv0.serial_hex == SERIAL_HEX
    assert qv0.serial and qv0.model and qv0.problem is None
    with context.open("qv0"):
        assert {s.name: s.open_here for s in context.sensors(1.0)}["qv0"]


def test_open_by_each_kind_of_name(one):
    sim, context = one
    serial = context.sensors()[0].serial
    for name in (sim.path("qv0"), "qv0", "QV0", serial, serial.lower(), SERIAL_HEX):
        with context.open(name) as sensor:
            assert sensor.is_open
            assert sensor.path == sim.path("qv0")
            assert sensor.identity.serial == serial
        assert not sensor.is_open


@pytest.mark.parametrize("name, error", [
    ("qv9", "NotFoundError"),
    ("FFFFFFFFFFFFFFFF", "NotFoundError"),
    ("", "BadValueError"),
])
def test_open_failures_raise_with_code_and_text(one, name, error):
    _, context = one
    with pytest.raises(getattr(qvsensor, error)) as raised:
        context.open(name)
    assert isinstance(raised.value, qvsensor.Error)
    assert raised.value.detail and raised.value.detail in str(raised.value)
    assert raised.value.code in ("not_found", "invalid_argument")


def test_second_opener_is_busy(one):
    sim, context = one
    with context.open("qv0"):
        with pytest.raises(qvsensor.BusyError) as raised:
            context.open("qv0")
        assert raised.value.code == "busy"
        # Another program: the same answer.
        other = run_python(["-c", f"import qvsensor,sys\ntry: qvsensor.Context({str(sim.dir)!r}).open('qv0')\n"
                                  "except qvsensor.BusyError: sys.exit(3)"])
        assert other.returncode == 3, other.stderr
    with context.open("qv0"):  # free again once closed
        pass


def test_identity_and_calibration_are_plain_values(one, binding):
    _, context = one
    with context.open("qv0") as sensor:
        identity = sensor.identity
        assert identity.serial_hex == SERIAL_HEX
        assert identity.transport == getattr(qvsensor.Transport, binding)
        assert identity.firmware == 33 and identity.hardware == 5
        calibration = sensor.calibration
        # The factory flash record: the mark's centre and a working distance of 10 m.
        assert calibration.centre_x_px.value == pytest.approx(376)
        assert calibration.centre_y_px.value == pytest.approx(240)
        assert float(calibration.working_distance_mm) == pytest.approx(10000)
        assert calibration.working_distance_mm.from_sensor


def test_settings_mapping(one):
    _, context = one
    with context.open("qv0") as sensor:
        settings = sensor.settings
        assert "fps" in settings and "no-such" not in settings
        assert "shutter-width" in list(settings) and len(settings) == len(settings.specs())
        spec = settings.spec("fps")
        assert (spec.unit, spec.min, spec.max, spec.writable) == ("frames per second", 1, 1000, True)
        assert spec.range

        settings["fps"] = 50
        assert settings["fps"] == 50
        assert settings.source("fps") in (qvsensor.Source.read, qvsensor.Source.written)
        settings["piezo-parameters"] = (300, 20, 4)
        assert settings["piezo-parameters"] == (300, 20, 4)
        assert settings.get("no-such", "fallback") == "fallback"  # NotFoundError is a KeyError

        with pytest.raises(qvsensor.BadValueError) as raised:
            settings["row-bin"] = 3
        assert raised.value.detail  # the range, in words
        with pytest.raises(qvsensor.BadValueError):
            settings["fps"] = -1
        with pytest.raises(qvsensor.BadValueError):
            settings["fps"] = "fast"
        with pytest.raises(qvsensor.NotFoundError):
            settings["no-such"] = 1
        with pytest.raises(TypeError):
            del settings["fps"]


def test_a_refusal_of_the_firmware_raises(sim_factory, context_factory):
    sim = sim_factory("name=qv0,refuse=0x82")
    with context_factory(sim.dir).open("qv0") as sensor:
        with pytest.raises(qvsensor.RefusedError) as raised:
            sensor.settings["shutter-width"] = 200
        assert raised.value.code == "refused"


@pytest.mark.parametrize("width, height, row_bin", [(80, 80, 1), (64, 48, 1), (80, 80, 2), (72, 64, 4)])
def test_pictures_are_arrays_of_the_scene(one, width, height, row_bin):
    _, context = one
    with context.open("qv0") as sensor:
        sensor.settings["mode"] = 1  # adjust: pictures
        sensor.settings["frame-width"] = width
        sensor.settings["frame-height"] = height
        sensor.settings["row-bin"] = row_bin
        sensor.start()
        pictures = []
        for frame in sensor.frames(timeout=10.0):
            if frame.picture is not None:
                pictures.append(frame)
                if len(pictures) == 3:
                    break
        sensor.stop()
        for frame in pictures:
            picture = frame.picture
            assert frame.kind == "picture" and frame.row_binning == row_bin
            assert picture.dtype == numpy.uint8 and picture.ndim == 2
            # Rows as sent: with row binning each stands for row_bin rows of the chip.
            assert picture.shape == (height, width)
            # The frame's own bytes, not a copy; nobody may write them.
            assert not picture.flags.owndata and not picture.flags.writeable
            # The scene: a lit target, and the round black mark (11.5 chip pixels in radius) in the
            # window, squeezed by the row binning.
            target = numpy.median(picture)
            mark = picture < target / 2
            assert picture.min() < 40 and target > 60
            assert mark.sum() == pytest.approx(math.pi * 11.5 ** 2 / row_bin, rel=0.4)
        ticks = [f.tick for f in pictures]
        assert ticks == sorted(ticks) and pictures[0].time > 1e9


def test_picture_outlives_its_frame_and_sensor(one):
    _, context = one
    with context.open("qv0") as sensor:
        sensor.settings["mode"] = 1
        sensor.start()
        picture = next(f for f in sensor.frames(timeout=10.0) if f.picture is not None).picture
    copy = picture.copy()
    del sensor
    numpy.testing.assert_array_equal(picture, copy)


def test_points_are_millimetres(one):
    _, context = one
    with context.open("qv0") as sensor:
        sensor.settings["mode"] = 2  # main: aiming points
        sensor.start()
        points = [f for f in sensor.frames(timeout=10.0, count=200) if f.kind == "point"]
        sensor.stop()
        # The stopped stream's queue drains, then the iteration ends.
        rest = list(sensor.frames(timeout=10.0))
    assert len(points) > 100
    valid = [f.point for f in points if f.point.valid]
    assert valid
    # The aim wanders around the target's centre, a few millimetres at 10 m.
    assert all(abs(p.x) < 500 and abs(p.y) < 500 for p in valid)
    packets = [f.packet for f in points + [f for f in rest if f.kind == "point"]]
    assert len(set(packets)) == len(packets)


def test_silence_raises_time_out(sim_factory, context_factory):
    sim = sim_factory("name=qv0,mute=0")
    with context_factory(sim.dir).open("qv0") as sensor:
        sensor.start()
        with pytest.raises(qvsensor.TimeoutError) as raised:
            next(sensor.frames(timeout=0.3))
        assert isinstance(raised.value, TimeoutError)


def test_unplug_during_iteration_raises(one):
    sim, context = one
    with context.open("qv0") as sensor:
        sensor.start()
        taken = 0
        with pytest.raises(qvsensor.RemovedError):
            for _ in sensor.frames(timeout=10.0):
                taken += 1
                if taken == 5:
                    sim.control("unplug", "qv0")
        assert taken >= 5


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_hotplug_callbacks_run_on_the_event_thread(sim_factory, context_factory):
    sim = sim_factory("name=qv0")
    context = context_factory(sim.dir)
    events = []
    threads = set()
    arrived = threading.Event()
    removed = threading.Event()

    def seen(is_arrival, path):
        events.append((is_arrival, path))
        threads.add(threading.get_ident())
        (arrived if is_arrival else removed).set()

    def broken(is_arrival, path):
        raise RuntimeError("a faulty callback is reported, not fatal")

    with context.on_hotplug(seen) as subscription, context.on_hotplug(broken):
        assert subscription.active
        sim.control("plug", "name=qv5")
        assert arrived.wait(30)
        sim.control("unplug", "qv5")
        assert removed.wait(30)
    assert (True, sim.path("qv5")) in events and (False, sim.path("qv5")) in events
    assert threading.get_ident() not in threads
    assert not subscription.active


def test_command_line(one):
    sim, _ = one
    env = {"QV_DEVICE_DIR": str(sim.dir)}
    listed = run_python(["-m", "qvsensor", "list"], env)
    assert listed.returncode == 0, listed.stderr
    assert sim.path("qv0") in listed.stdout
    info = run_python(["-m", "qvsensor", "info", "qv0"], env)
    assert info.returncode == 0, info.stderr
    assert SERIAL_HEX in info.stdout and "shutter-width" in info.stdout
    for args, status in ((["--help"], 0), (["info", "--help"], 0), (["info", "qv9"], 1), ([], 2), (["frobnicate"], 2),
                         (["list", "--timeout", "x"], 2), (["list", "--timeout", "nan"], 2)):
        ran = run_python(["-m", "qvsensor", *args], env)
        assert ran.returncode == status, (args, ran.stdout, ran.stderr)
    assert "no such sensor" in run_python(["-m", "qvsensor", "info", "qv9"], env).stderr


def test_live_points_example(one):
    sim, _ = one
    ran = run_python([str(SOURCE_DIR / "examples/python/live-points.py"), "--count", "20", "qv0"],
                     {"QV_DEVICE_DIR": str(sim.dir)})
    assert ran.returncode == 0, ran.stderr
    lines = ran.stdout.splitlines()
    assert lines[0].split(",")[:4] == ["tick", "packet", "x_mm", "y_mm"]
    assert len(lines) == 21


def test_ctrl_c_ends_a_long_wait(sim_factory):
    sim = sim_factory("name=qv0,mute=0")
    script = ("import qvsensor\nwith qvsensor.Context(%r).open('qv0') as s:\n    s.start()\n    print('waiting', flush=True)\n"
              "    try:\n        s.next(timeout=600)\n    except KeyboardInterrupt:\n        print('interrupted', flush=True)\n"
              % str(sim.dir))
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "waiting"
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert out.strip() == "interrupted" and child.returncode == 0
