# SPDX-License-Identifier: Apache-2.0
# The module against emulated USB sensors: CTest runs this file inside `qvsim usb -D DIR --sensor
# name=u1,serial=... -- python3 -m pytest ...`, with QV_PY_USB_DIR naming DIR. Run any other way, it is
# skipped.
import os
import subprocess
import threading

import numpy
import pytest

from conftest import program, qvsensor, run_python

USB_DIR = os.environ.get("QV_PY_USB_DIR")
SERIAL_HEX = "0a0b0c0d0e0f1011"

pytestmark = pytest.mark.skipif(not USB_DIR, reason="runs inside qvsim usb (CTest's python.usb)")


@pytest.fixture
def context():
    c = qvsensor.Context(USB_DIR)
    yield c
    c.close()


def control(*args):
    done = subprocess.run([program("qvsim"), args[0], "-D", USB_DIR, *args[1:]], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr


def usb_path(context, serial_hex):
    found = [s for s in context.sensors() if s.serial_hex == serial_hex]
    assert found, [(s.path, s.serial_hex, s.problem) for s in context.sensors()]
    return found[0].path


def test_listed_on_usb_and_opened_by_path_and_serial(context):
    path = usb_path(context, SERIAL_HEX)
    assert path.startswith("usb:")
    info = [s for s in context.sensors() if s.path == path][0]
    assert info.bus == qvsensor.Bus.usb and info.transport == qvsensor.Transport.winusb
    for name in (path, SERIAL_HEX, info.serial):
        with context.open(name) as sensor:
            assert sensor.identity.serial_hex == SERIAL_HEX
            assert sensor.identity.bus == qvsensor.Bus.usb
    listed = run_python(["-m", "qvsensor", "list"], {"QV_DEVICE_DIR": USB_DIR})
    assert listed.returncode == 0 and path in listed.stdout, listed.stderr


def test_busy_settings_and_pictures(context):
    path = usb_path(context, SERIAL_HEX)
    with context.open(SERIAL_HEX) as sensor:
        with pytest.raises(qvsensor.BusyError):
            context.open(path)
        sensor.settings["mode"] = 1
        sensor.settings["frame-width"] = 64
        sensor.settings["frame-height"] = 48
        assert sensor.settings["frame-width"] == 64
        with pytest.raises(qvsensor.BadValueError):
            sensor.settings["row-bin"] = 3
        sensor.start()
        pictures = [f.picture for f in sensor.frames(timeout=10.0, count=40) if f.picture is not None]
        sensor.stop()
    assert pictures
    for picture in pictures:
        assert picture.shape == (48, 64) and picture.dtype == numpy.uint8
        # The lit target and the black mark.
        assert picture.min() < 40 and numpy.median(picture) > 60


def test_unplug_during_iteration_raises(context):
    arrived = threading.Event()
    subscription = context.on_hotplug(lambda is_arrival, path: is_arrival and arrived.set())
    control("plug", "name=u3,serial=2122232425262728")
    assert arrived.wait(30)
    subscription.cancel()
    with context.open("2122232425262728") as sensor:
        sensor.start()
        taken = 0
        with pytest.raises(qvsensor.RemovedError):
            for _ in sensor.frames(timeout=10.0):
                taken += 1
                if taken == 5:
                    control("unplug", "u3")
