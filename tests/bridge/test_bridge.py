# SPDX-License-Identifier: Apache-2.0
"""qvbridge end to end: a real mosquitto started here, simulated sensors from qvsim, MQTT 5 subscribers."""
import json
import os
import re
import signal
import stat
import struct
import subprocess
import time
import zlib

import pytest

from bridgetest import (QVBRIDGE, QVTOOL, TIMEOUT, Bridge, Broker, Sim, Subscriber, point_keys, served_points, wait_until)

SERIAL = "0102030405060708"
SPEC = "name=qv0,serial=" + SERIAL
# The serial as the sensor's label shows it, and so its topic level.
KEY = "1-2-3-4-5-6-7-8"


@pytest.fixture
def stack(tmp_path):
    """Starts what a test asks for and ends all of it, whatever happens."""
    started = []

    class Stack:
        folder = str(tmp_path)

        def broker(self, **kw):
            b = Broker(self.folder, **kw).start()
            started.append(b.stop)
            return b

        def sim(self, specs=(SPEC,)):
            return self.sim_in(self.folder, specs)

        def sim_in(self, folder, specs=(SPEC,)):
            s = Sim(folder, list(specs))
            started.append(s.stop)
            return s

        def bridge(self, sim, port, *args, folder=None, **kw):
            b = Bridge(folder or self.folder, sim, port, *args, **kw)
            started.append(b.stop)
            return b

        def sub(self, port, topics=("qvsensor/#",), **kw):
            s = Subscriber(port, list(topics), **kw)
            started.append(s.close)
            return s

    yield Stack()
    for stop in reversed(started):
        stop()


def sensor_topic(suffix, lane="lane1", serial=SERIAL):
    # The serial as the sensor's label shows it: qvsim's serial bytes read as text.
    return "qvsensor/%s/%s/%s" % (lane, serial, suffix)


def first_sensor_base(sub):
    info = sub.wait("/info")[0]
    return info.topic[: -len("info")]


def test_every_topic_round_trip(stack):
    broker = stack.broker()
    sim = stack.sim()
    sub = stack.sub(broker.port)
    bridge = stack.bridge(sim, broker.port, "--allow-commands", "--picture-rate", "5")
    base = first_sensor_base(sub)
    info = json.loads(sub.on(base + "info")[0].payload)
    assert info["schema"] == 1 and info["identity"]["serialBytes"] == SERIAL
    assert info["lane"] == "lane1" and any(s["name"] == "fps" for s in info["settings"])
    assert json.loads(sub.wait("lane1/state")[-1].payload)["state"] == "online"
    wait_until(lambda: any(s["state"] == "streaming" for s in sub.json(base + "state")), what="streaming")
    batch = sub.wait(base + "points")[0]
    points = json.loads(batch.payload)["points"]
    assert points and {"packet", "tick", "hostTime", "xMM", "yMM", "valid"} <= set(points[0])
    assert batch.qos == 1
    pictures = sub.wait(base + "pictures", 2)
    for picture in pictures[:2]:  # the second from the compressor the first left behind
        assert picture.payload[:8] == b"\x89PNG\r\n\x1a\n"
        width, height = struct.unpack(">II", picture.payload[16:24])
        idat = picture.payload.index(b"IDAT")
        size = struct.unpack(">I", picture.payload[idat - 4:idat])[0]
        rows = zlib.decompress(picture.payload[idat + 4:idat + 4 + size])
        assert len(rows) == height * (width + 1) and width > 0
    stats = json.loads(sub.wait(base + "stats")[0].payload)
    assert {"picturesPerSecond", "pointsPerSecond", "lostPackets", "bridge"} <= set(stats)
    assert "droppedPoints" in stats["bridge"]
    shot = json.loads(sub.wait(base + "shots", timeout=60)[0].payload)
    assert {"packet", "tick", "hostTime", "xMM", "yMM", "shockValue"} <= set(shot)
    # Commands, each answered with its correlation data.
    sub.publish(base + "stop", b"", correlation=b"c-stop")
    sub.publish(base + "set", json.dumps({"name": "picture-rate", "value": 1}), correlation=b"c-rate")
    sub.publish(base + "start", b"{}", correlation=b"c-start")
    replies = sub.wait(base + "reply", 3)
    by = {r.properties.CorrelationData: json.loads(r.payload) for r in replies}
    assert by[b"c-stop"]["ok"] and by[b"c-start"]["ok"] and by[b"c-rate"]["ok"], by
    assert any(s["state"] == "present" for s in sub.json(base + "state"))
    wait_until(lambda: json.loads(sub.on(base + "info")[-1].payload)["pictureRate"] == 1, what="new rate in info")
    assert bridge.stop() == 0
    # A clean stop marks the sensor gone and the lane offline.
    wait_until(lambda: sub.json(base + "state")[-1]["state"] == "gone", what="gone")
    wait_until(lambda: json.loads(sub.on("lane1/state")[-1].payload)["state"] == "offline", what="offline")


def test_retained_info_and_state_and_last_will(stack):
    broker = stack.broker()
    sim = stack.sim()
    bridge = stack.bridge(sim, broker.port, "--keepalive", "5")
    first = stack.sub(broker.port)
    first.wait("/points")
    late = stack.sub(broker.port)
    base = first_sensor_base(late)
    assert late.on(base + "info")[0].retain
    assert late.wait(base + "state")[0].retain
    assert json.loads(late.wait("lane1/state")[0].payload)["state"] == "online"
    # Killed outright: the broker sends the last will.
    bridge.stop(signal.SIGKILL)
    wait_until(lambda: json.loads(late.on("lane1/state")[-1].payload)["state"] == "offline", what="last will")


def test_sensor_unplugged_and_plugged(stack):
    broker = stack.broker()
    sim = stack.sim()
    sub = stack.sub(broker.port)
    bridge = stack.bridge(sim, broker.port)
    base = first_sensor_base(sub)
    sub.wait(base + "points")
    assert sim.control("unplug", "qv0").returncode == 0
    wait_until(lambda: sub.json(base + "state")[-1]["state"] == "gone", what="gone")
    before = len(sub.on(base + "points"))
    assert sim.control("plug", SPEC).returncode == 0
    wait_until(lambda: sub.json(base + "state")[-1]["state"] == "streaming", what="streaming again")
    wait_until(lambda: len(sub.on(base + "points")) > before + 5, what="points again")
    assert "went away" in bridge.log()


def test_busy_sensor_is_tried_again_until_it_is_free(stack):
    broker = stack.broker()
    sim = stack.sim()
    env = dict(os.environ, QV_DEVICE_DIR=sim.dir)
    # Another program holds the sensor until it is told to let go.
    holder_log = open(os.path.join(stack.folder, "holder.log"), "w")
    holder = subprocess.Popen([QVTOOL, "stream", "qv0"], env=env, stdout=subprocess.PIPE, stderr=holder_log, text=True)
    try:
        # Its first frame: it has the sensor (asking another program, such as qvtool list, would open the
        # sensor for a moment and could make qvtool's own open fail).
        assert holder.stdout.readline(), open(holder_log.name).read()
        sub = stack.sub(broker.port)
        bridge = stack.bridge(sim, broker.port)
        busy_topic = "qvsensor/lane1/qv0/state"

        def states():
            return [json.loads(m.payload) if m.payload else None for m in sub.on(busy_topic)]
        try:
            busy = wait_until(lambda: [s for s in states() if s and s["state"] == "busy"], what="busy")
        except AssertionError:
            raise AssertionError("no busy state; qvtool %s (%s); the bridge said:\n%s" %
                                 ("still holds the sensor" if holder.poll() is None else "ended",
                                  open(holder_log.name).read(), bridge.log()))
        assert busy[0]["serial"] == "" and busy[0]["retryInSeconds"] >= 1 and busy[0]["reason"]
        holder.send_signal(signal.SIGINT)
        holder.stdout.close()  # a qvtool waiting to write its lines ends as well
        holder.wait(TIMEOUT)
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()
        holder_log.close()
    # Served once free, under its serial; the busy state under its device name is cleared.
    wait_until(lambda: any(s["state"] == "streaming" for s in sub.json(sensor_topic("state", serial=KEY))),
               what="streaming once free")
    wait_until(lambda: states()[-1] is None, what="the busy state cleared")
    sub.wait(sensor_topic("points", serial=KEY))
    assert "trying again in" in bridge.log()


def test_broker_restarted_nothing_lost_within_the_queue(stack):
    broker = stack.broker(persistence=True)
    sim = stack.sim()
    sub = stack.sub(broker.port, client_id="keeper", session=True)
    bridge = stack.bridge(sim, broker.port)
    sub.wait("/points", 5)
    broker.stop()
    time.sleep(3)
    broker.start()
    wait_until(lambda: bridge.log().count("qvbridge: connected to the broker") >= 2, what="reconnection")
    wait_until(lambda: sub.client.is_connected(), what="the subscriber back")
    time.sleep(1)
    assert bridge.stop() == 0
    served = served_points(bridge.log())[KEY]
    wait_until(lambda: len(point_keys(sub)) >= served, timeout=TIMEOUT, what="every point (%d)" % served)
    assert len(point_keys(sub)) == served
    assert "0 points dropped" in bridge.log()


def test_queue_too_small_counts_what_it_dropped(stack):
    broker = stack.broker(persistence=True)
    sim = stack.sim()
    sub = stack.sub(broker.port, client_id="keeper", session=True)
    bridge = stack.bridge(sim, broker.port, "--queue-mb", "0.02")
    sub.wait("/points", 5)
    broker.stop()
    time.sleep(5)
    broker.start()
    # Once the broker is back, stats tell of the drops.
    wait_until(lambda: [s for s in sub.json("/stats") if s["bridge"]["droppedPoints"] > 0], what="drops in stats")
    assert bridge.stop() == 0
    served = served_points(bridge.log())[KEY]
    dropped = int(re.search(r"(\d+) points dropped for room", bridge.log()).group(1))
    assert dropped > 0
    wait_until(lambda: len(point_keys(sub)) + dropped >= served, what="what was kept")
    # Everything the bridge served was either delivered or counted as dropped.
    assert len(point_keys(sub)) + dropped == served


def test_slow_subscriber_does_not_hold_the_stream(stack):
    broker = stack.broker()
    sim = stack.sim()
    slow = stack.sub(broker.port, delay=0.05)
    fast = stack.sub(broker.port)
    bridge = stack.bridge(sim, broker.port)
    time.sleep(4)
    stats = fast.json("/stats")
    assert stats and stats[-1]["lostPackets"] == 0 and stats[-1]["bridge"]["droppedPoints"] == 0
    assert bridge.stop() == 0
    served = served_points(bridge.log())[KEY]
    wait_until(lambda: len(point_keys(fast)) >= served, what="every point at the fast subscriber")
    assert len(point_keys(slow)) < served


@pytest.mark.parametrize("payload, why", [
    (b"not json", "not a JSON object"),
    (b"[1, 2]", "not a JSON object"),
    (json.dumps({"name": "fps"}).encode(), "set command is"),
    (json.dumps({"name": "fps", "value": -1}).encode(), "whole number"),
    (json.dumps({"name": "fps", "value": 2.5}).encode(), "whole number"),
    (json.dumps({"name": "no-such-setting", "value": 1}).encode(), "no-such-setting"),
    (json.dumps({"name": "fps", "value": 100000}).encode(), "fps"),
    (json.dumps({"name": "picture-rate", "value": "fast"}).encode(), "picture-rate"),
    (b"[" * 100000, "at most 4096"),
])
def test_malformed_command_gets_an_error_and_changes_nothing(stack, payload, why):
    broker = stack.broker()
    sim = stack.sim()
    sub = stack.sub(broker.port)
    stack.bridge(sim, broker.port, "--allow-commands")
    base = first_sensor_base(sub)
    info_before = json.loads(sub.on(base + "info")[-1].payload)
    sub.publish(base + "set", payload, correlation=b"bad")
    reply = sub.wait(base + "reply")[0]
    answer = json.loads(reply.payload)
    assert reply.properties.CorrelationData == b"bad"
    assert not answer["ok"] and why in answer["error"], answer
    time.sleep(0.5)
    # The info may come again (each connection to the broker sends it), but never changed.
    assert all(json.loads(m.payload) == info_before for m in sub.on(base + "info"))
    assert sub.json(base + "state")[-1]["state"] == "streaming"


def test_commands_refused_without_allow_commands(stack):
    broker = stack.broker()
    sim = stack.sim()
    sub = stack.sub(broker.port)
    stack.bridge(sim, broker.port)
    base = first_sensor_base(sub)
    sub.publish(base + "stop", b"", correlation=b"x")
    answer = json.loads(sub.wait(base + "reply")[0].payload)
    assert not answer["ok"] and "--allow-commands" in answer["error"]
    count = len(sub.on(base + "points"))
    wait_until(lambda: len(sub.on(base + "points")) > count + 5, what="the stream going on")
    assert sub.json(base + "state")[-1]["state"] == "streaming"


def write_private(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o600)


def test_acl_rights(stack):
    folder = stack.folder
    passwords = os.path.join(folder, "passwd")
    open(passwords, "w").close()
    for user, password in (("bridge", "b-secret"), ("viewer", "v-secret")):
        subprocess.run(["mosquitto_passwd", "-b", passwords, user, password], check=True)
    acl = os.path.join(folder, "acl")
    with open(acl, "w") as f:
        # The bridge may not publish its sensors' info here; the viewer reads everything and commands nothing.
        f.write("user bridge\ntopic readwrite qvsensor/#\ntopic deny qvsensor/+/+/info\n\n")
        f.write("user viewer\ntopic read qvsensor/#\n")
    broker = stack.broker(extra="password_file %s\nacl_file %s\n" % (passwords, acl))
    sim = stack.sim()
    viewer = stack.sub(broker.port, username="viewer", password="v-secret")
    password_file = os.path.join(folder, "bridge.pw")
    write_private(password_file, "b-secret\n")
    bridge = stack.bridge(sim, broker.port, "--allow-commands", "--username", "bridge", "--password-file", password_file)
    base = viewer.wait("/points")[0].topic[: -len("points")]
    # The viewer's command never reaches the bridge: no reply, still streaming.
    viewer.publish(base + "stop", b"", correlation=b"v")
    time.sleep(1.5)
    assert not viewer.on(base + "reply")
    assert viewer.json(base + "state")[-1]["state"] == "streaming"
    assert not viewer.on(base + "info")
    wait_until(lambda: "refused a message" in bridge.log(), what="the refusal told")
    wait_until(lambda: viewer.json(base + "stats")[-1]["bridge"]["refusedByBroker"] > 0, what="refusals counted")
    # A wrong password is told, and the bridge keeps trying.
    write_private(password_file, "wrong\n")
    other = stack.bridge(sim, broker.port, "--username", "bridge", "--password-file", password_file, name="wrong",
                         lane="lane2")
    wait_until(lambda: "refused the connection" in other.log(), what="refusal of the login")
    assert other.process.poll() is None
    assert "wrong" not in other.log() and "b-secret" not in bridge.log()


def test_tls_with_certificates_made_here(stack):
    folder = stack.folder

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=folder)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
            "-subj", "/CN=test range CA")
    with open(os.path.join(folder, "san.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    for name in ("server", "client"):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr", "-subj",
                "/CN=" + ("localhost" if name == "server" else "lane1"))
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-out",
                name + ".crt", "-days", "2", "-extfile", "san.ext")
    for key in ("ca.key", "server.key", "client.key"):
        os.chmod(os.path.join(folder, key), 0o600)
    p = lambda n: os.path.join(folder, n)
    broker = stack.broker(listener_extra="cafile %s\ncertfile %s\nkeyfile %s\nrequire_certificate true\n"
                          % (p("ca.crt"), p("server.crt"), p("server.key")))
    sim = stack.sim()
    tls = {"ca_certs": p("ca.crt"), "certfile": p("client.crt"), "keyfile": p("client.key")}
    sub = stack.sub(broker.port, tls=tls)
    bridge = stack.bridge(sim, broker.port, "--cafile", p("ca.crt"), "--cert", p("client.crt"),
                          "--key", p("client.key"))
    sub.wait("/points", 3)
    assert "(TLS)" in bridge.log()
    # Without the client certificate the broker refuses the bridge, which says so and keeps trying.
    without = stack.bridge(sim, broker.port, "--cafile", p("ca.crt"), name="nocert", lane="lane3")
    time.sleep(2)
    assert without.process.poll() is None
    assert "qvbridge: connected to the broker" not in without.log()


def run(args, **kw):
    return subprocess.run([QVBRIDGE, *args], capture_output=True, text=True, timeout=TIMEOUT, **kw)


def test_command_line_and_configuration(tmp_path):
    assert run(["--help"]).returncode == 0
    assert "--allow-commands" in run(["--help"]).stdout
    r = run(["--password", "x"])
    assert r.returncode == 2 and "never taken on the command line" in r.stderr
    assert run(["--lane", "a/b"]).returncode == 2
    assert run(["--queue-mb", "0"]).returncode == 2
    assert run(["--picture-rate", "-1"]).returncode == 2
    assert run(["--no-such-option"]).returncode == 2
    assert run(["--config", str(tmp_path / "missing.conf")]).returncode == 1
    conf = tmp_path / "qvbridge.conf"
    conf.write_text("username = bridge\npassword = secret\nlane = lane9\n")
    os.chmod(conf, 0o644)
    r = run(["--config", str(conf)])
    assert r.returncode == 1 and "others may read" in r.stderr and "secret" not in r.stderr
    # A safe file is taken; an unreachable broker is told and tried again until the bridge is stopped.
    os.chmod(conf, 0o600)
    conf.write_text(conf.read_text() + "port = 1\nhost = 127.0.0.1\nseconds = 2.5\n")
    env = dict(os.environ, QV_DEVICE_DIR=str(tmp_path / "dev"))
    os.makedirs(tmp_path / "dev", mode=0o700)
    r = run(["--config", str(conf)], env=env)
    assert r.returncode == 0, r.stderr
    assert "cannot reach the broker at 127.0.0.1:1" in r.stderr and "trying again" in r.stderr
    assert "lane9" in r.stderr and "secret" not in r.stderr


def test_range_of_three_lanes_on_the_board(stack, tmp_path):
    broker = stack.broker()
    for lane in ("lane-a", "lane-b", "lane-c"):
        folder = tmp_path / lane
        folder.mkdir()
        sim = stack.sim_in(str(folder))
        stack.bridge(sim, broker.port, lane=lane, folder=str(folder))
    board = os.path.join(os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                         "examples", "range-board.py")
    r = subprocess.run(["/usr/bin/python3", board, "--host", "127.0.0.1", "--port", str(broker.port), "--once", "6"],
                       capture_output=True, text=True, timeout=TIMEOUT)
    assert r.returncode == 0, r.stderr
    for lane in ("lane-a", "lane-b", "lane-c"):
        row = [line for line in r.stdout.splitlines() if line.startswith(lane)]
        assert row and "online" in row[0] and "streaming" in row[0] and KEY in row[0], r.stdout
