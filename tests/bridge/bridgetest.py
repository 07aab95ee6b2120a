# SPDX-License-Identifier: Apache-2.0
"""What the bridge's end-to-end tests share: a mosquitto of their own on a free loopback port, qvsim
serving simulated sensors in a private device directory, qvbridge, and MQTT 5 subscribers (paho)."""
import json
import os
import pwd
import signal
import socket
import subprocess
import tempfile
import threading
import time

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

QVBRIDGE = os.environ.get("QVBRIDGE", "qvbridge")
QVSIM = os.environ.get("QVSIM", "qvsim")
QVTOOL = os.environ.get("QVTOOL", "qvtool")
MOSQUITTO = os.environ.get("MOSQUITTO", "/usr/sbin/mosquitto")
# Generous on a loaded machine: every wait ends as soon as its condition holds.
TIMEOUT = float(os.environ.get("QV_BRIDGE_TEST_TIMEOUT", "30"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, timeout=TIMEOUT, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class Broker:
    """mosquitto on 127.0.0.1 and a free port, with a generated configuration."""

    def __init__(self, folder, extra="", listener_extra="", persistence=False):
        self.folder = folder
        self.port = free_port()
        self.extra = extra
        self.listener_extra = listener_extra
        self.persistence = persistence
        self.process = None

    def start(self):
        conf = os.path.join(self.folder, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("per_listener_settings false\n")
            f.write("listener %d 127.0.0.1\n%s\n" % (self.port, self.listener_extra))
            if "password_file" not in self.extra:
                f.write("allow_anonymous true\n")
            if self.persistence:
                f.write("persistence true\npersistence_location %s/\n" % self.folder)
            f.write("max_queued_messages 100000\n")
            # mosquitto started as root would switch to its own user, who cannot read the test's files.
            f.write("user %s\n" % pwd.getpwuid(os.getuid()).pw_name)
            f.write(self.extra + "\n")
        self.log = open(os.path.join(self.folder, "mosquitto.log"), "ab")
        self.process = subprocess.Popen([MOSQUITTO, "-c", conf], stdout=self.log, stderr=subprocess.STDOUT)
        # Ready once the port takes a connection.
        def up():
            if self.process.poll() is not None:
                raise AssertionError("mosquitto ended: " + open(os.path.join(self.folder, "mosquitto.log")).read())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return True
            except OSError:
                return False
        wait_until(up, what="mosquitto to listen")
        return self

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None


class Sim:
    """qvsim run serving sensors in a private device directory."""

    def __init__(self, folder, specs):
        self.dir = os.path.join(folder, "dev")
        os.makedirs(self.dir, mode=0o700, exist_ok=True)
        args = [QVSIM, "run", "-D", self.dir, "--seed", "7"]
        for spec in specs:
            args += ["--sensor", spec]
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        for _ in specs:
            line = self.process.stdout.readline()
            assert "present at" in line, line

    def control(self, *args):
        return subprocess.run([QVSIM, args[0], "-D", self.dir, *args[1:]], capture_output=True, text=True, timeout=TIMEOUT)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Bridge:
    """qvbridge for the sensors of a Sim and the broker's port."""

    def __init__(self, folder, sim, port, *args, lane="lane1", name="bridge"):
        self.log_path = os.path.join(folder, name + ".log")
        self.log_file = open(self.log_path, "wb")
        env = dict(os.environ, QV_DEVICE_DIR=sim.dir if sim else os.path.join(folder, "nodev"))
        cmd = [QVBRIDGE, "--config", os.path.join(folder, "none.conf"), "--host", "127.0.0.1", "--port", str(port),
               "--lane", lane, *args]
        open(os.path.join(folder, "none.conf"), "a").close()
        self.process = subprocess.Popen(cmd, stdout=self.log_file, stderr=subprocess.STDOUT, env=env)

    def log(self):
        with open(self.log_path) as f:
            return f.read()

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode


class Subscriber:
    """An MQTT 5 client that keeps every message of its subscriptions."""

    def __init__(self, port, topics, client_id=None, username=None, password=None, tls=None, session=False,
                 delay=0.0, host="127.0.0.1"):
        self.lock = threading.Lock()
        self.messages = []
        self.delay = delay
        self.topics = topics
        self.client = mqtt.Client(client_id=client_id or "", protocol=mqtt.MQTTv5)
        if username:
            self.client.username_pw_set(username, password)
        if tls:
            self.client.tls_set(**tls)
        self.client.on_message = self._message
        self.client.on_connect = self._connect
        self.client.reconnect_delay_set(0.1, 1)
        self.connected = threading.Event()
        props = None
        if session:
            props = Properties(PacketTypes.CONNECT)
            props.SessionExpiryInterval = 600
        self.client.connect(host, port, clean_start=not session, properties=props)
        self.client.loop_start()
        assert self.connected.wait(TIMEOUT), "subscriber did not connect"

    def _connect(self, client, userdata, flags, rc, properties=None):
        for t in self.topics:
            client.subscribe(t, qos=1)
        self.connected.set()

    def _message(self, client, userdata, msg):
        if self.delay:
            time.sleep(self.delay)
        with self.lock:
            self.messages.append(msg)

    def on(self, suffix):
        with self.lock:
            return [m for m in self.messages if m.topic.endswith(suffix)]

    def json(self, suffix):
        return [json.loads(m.payload) for m in self.on(suffix)]

    def wait(self, suffix, count=1, timeout=TIMEOUT):
        return wait_until(lambda: len(self.on(suffix)) >= count and self.on(suffix), timeout, suffix)

    def publish(self, topic, payload, correlation=None):
        props = Properties(PacketTypes.PUBLISH)
        if correlation is not None:
            props.CorrelationData = correlation
        self.client.publish(topic, payload, qos=1, properties=props).wait_for_publish(TIMEOUT)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def point_keys(sub, suffix="/points"):
    """Every point received, once (QoS 1 may deliver twice), as (packet, tick)."""
    keys = set()
    for batch in sub.json(suffix):
        for p in batch["points"]:
            keys.add((p["packet"], p["tick"]))
    return keys


def served_points(log):
    """The points the bridge served per sensor, from its last lines: {serial: points}."""
    out = {}
    for line in log.splitlines():
        if line.startswith("qvbridge: ") and " points, " in line and " shots" in line:
            key, rest = line[len("qvbridge: "):].split(": ", 1)
            out[key] = int(rest.split(" points")[0].split(", ")[-1])
    return out


class Folder:
    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qvbridge-test-")
        self.path = self.tmp.name
