# SPDX-License-Identifier: Apache-2.0
# The Python module against simulated sensors: a `qvsim run` of its own per test on a private device
# directory (or, for test_usb.py, the emulated USB sensors of the `qvsim usb` this run is inside).
#
# CTest sets QVSIM, QVTOOL and QV_SOURCE_DIR and puts the built package on PYTHONPATH. Without the
# built module every test is skipped.
import os
import pathlib
import subprocess
import sys
import time

import pytest

try:
    import qvsensor

    # The module of this build tree, not one installed on the system.
    _tree = os.environ.get("QV_PYTHON_TREE")
    if _tree and not pathlib.Path(qvsensor.__file__).resolve().is_relative_to(pathlib.Path(_tree).resolve()):
        raise ImportError(f"{qvsensor.__file__} is not the module of {_tree}")
except ImportError as missing:  # the module was not built
    qvsensor = None
    _missing = str(missing)


def pytest_collection_modifyitems(config, items):
    if qvsensor is None:
        skip = pytest.mark.skip(reason=f"the qvsensor module is not built ({_missing})")
        for item in items:
            item.add_marker(skip)


SOURCE_DIR = pathlib.Path(os.environ.get("QV_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))


def program(name):
    path = os.environ.get(name.upper())
    if not path or not os.access(path, os.X_OK):
        pytest.skip(f"{name} is not built")
    return path


def wait_for(condition, what, timeout=30.0):
    """Polls condition until it is true; a loaded machine gets a generous bound."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class Sim:
    """A `qvsim run` on a private device directory, ended when the test ends."""

    def __init__(self, directory, specs, extra=()):
        self.dir = pathlib.Path(directory)
        self.qvsim = program("qvsim")
        self.log = self.dir.parent / f"{self.dir.name}.log"
        args = [self.qvsim, "run", "-D", str(self.dir), "--seed", "7", *extra]
        for spec in specs:
            args += ["--sensor", spec]
        self._out = open(self.log, "w")
        self.process = subprocess.Popen(args, stdout=self._out, stderr=subprocess.STDOUT)
        names = [dict(kv.split("=", 1) for kv in spec.split(",") if "=" in kv).get("name", "qv0") for spec in specs]
        wait_for(lambda: all(f"{n} present at" in self.log.read_text() for n in names) or
                 self.process.poll() is not None, "qvsim to present its sensors")
        assert self.process.poll() is None, self.log.read_text()

    def path(self, name="qv0"):
        return str(self.dir / name)

    def control(self, *args):
        done = subprocess.run([self.qvsim, *args[:1], "-D", str(self.dir), *args[1:]], capture_output=True,
                              text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        return done.stdout

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._out.close()


@pytest.fixture
def sim_factory(tmp_path):
    """sim_factory(*specs, extra=()) starts a qvsim with those sensors."""
    started = []

    def start(*specs, extra=()):
        sim = Sim(tmp_path / f"devices{len(started)}", specs or ("name=qv0",), extra)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def context_factory():
    """A qvsensor.Context per device directory, closed when the test ends."""
    made = []

    def make(directory):
        c = qvsensor.Context(str(directory))
        made.append(c)
        return c

    yield make
    for c in made:
        c.close()


def run_python(args, env_extra=None, timeout=120, **kwargs):
    env = dict(os.environ)
    env.update(env_extra or {})
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, timeout=timeout, env=env,
                          **kwargs)
