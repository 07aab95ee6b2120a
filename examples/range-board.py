#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""The coach's board: every lane's sensors, their state, last shot and live aim, in one terminal table.

    examples/range-board.py --host broker.range.example [--port 1883] [--root qvsensor]
        [--username coach --password-file FILE] [--cafile CA [--cert CRT --key KEY]] [--once SECONDS]

It subscribes (MQTT 5, Debian's python3-paho-mqtt) to ROOT/+/state (each lane's bridge), ROOT/+/+/state,
ROOT/+/+/points, ROOT/+/+/shots and ROOT/+/+/stats, and redraws the table twice a second. --once S prints
the table once after S seconds and exits (for scripts and tests): 0 when at least one lane was seen."""
import argparse
import json
import sys
import threading
import time

try:
    import paho.mqtt.client as mqtt
except ImportError:
    sys.exit("range-board: needs paho-mqtt (apt install python3-paho-mqtt)")


class Board:
    def __init__(self, root):
        self.root = root
        self.lock = threading.Lock()
        self.lanes = {}  # lane -> "online" / "offline"
        self.sensors = {}  # (lane, serial) -> dict

    def sensor(self, lane, serial):
        return self.sensors.setdefault((lane, serial), {"state": "?", "aim": None, "shot": None, "shots": 0,
                                                        "rate": None, "seen": 0.0})

    def take(self, topic, payload):
        levels = topic[len(self.root) + 1:].split("/")
        try:
            data = json.loads(payload)
        except ValueError:
            return
        with self.lock:
            if len(levels) == 2 and levels[1] == "state":
                self.lanes[levels[0]] = data.get("state", "?")
                return
            if len(levels) != 3:
                return
            lane, serial, what = levels
            self.lanes.setdefault(lane, "?")
            s = self.sensor(lane, serial)
            s["seen"] = time.monotonic()
            if what == "state":
                s["state"] = data.get("state", "?")
            elif what == "points" and data.get("points"):
                s["aim"] = data["points"][-1]
            elif what == "shots":
                s["shot"] = data
                s["shots"] += 1
            elif what == "stats":
                s["rate"] = data.get("pointsPerSecond")

    def table(self):
        def mm(point, key):
            v = point.get(key) if point else None
            return "%8.2f" % v if isinstance(v, (int, float)) else "%8s" % "-"

        lines = ["%-12s %-8s %-20s %-10s %8s %8s %8s %8s %6s %8s" % (
            "lane", "bridge", "sensor", "state", "aim x", "aim y", "shot x", "shot y", "shots", "points/s")]
        with self.lock:
            for lane in sorted(self.lanes):
                rows = sorted((k, v) for k, v in self.sensors.items() if k[0] == lane)
                if not rows:
                    lines.append("%-12s %-8s %-20s" % (lane, self.lanes[lane], "(no sensor)"))
                for (_, serial), s in rows:
                    rate = "%8.1f" % s["rate"] if s["rate"] is not None else "%8s" % "-"
                    lines.append("%-12s %-8s %-20s %-10s %s %s %s %s %6d %s" % (
                        lane, self.lanes[lane], serial, s["state"], mm(s["aim"], "xMM"), mm(s["aim"], "yMM"),
                        mm(s["shot"], "xMM"), mm(s["shot"], "yMM"), s["shots"], rate))
            return "\n".join(lines), len(self.lanes)


def main():
    ap = argparse.ArgumentParser(description="Every lane's sensors, state, last shot and live aim, from qvbridge's topics.")
    ap.add_argument("--host", default="localhost")
    ap.add_argument("--port", type=int, default=None, help="default 1883, or 8883 with --cafile")
    ap.add_argument("--root", default="qvsensor")
    ap.add_argument("--username")
    ap.add_argument("--password-file", help="file whose first line is the password")
    ap.add_argument("--cafile")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--once", type=float, metavar="SECONDS", help="print the table once after SECONDS and exit")
    args = ap.parse_args()

    board = Board(args.root)
    client = mqtt.Client(protocol=mqtt.MQTTv5)
    if args.username:
        password = None
        if args.password_file:
            with open(args.password_file) as f:
                password = f.readline().rstrip("\r\n")
        client.username_pw_set(args.username, password)
    if args.cafile:
        client.tls_set(ca_certs=args.cafile, certfile=args.cert, keyfile=args.key)
    port = args.port or (8883 if args.cafile else 1883)

    def on_connect(c, userdata, flags, rc, properties=None):
        if rc != 0:
            print("range-board: the broker refused: %s" % rc, file=sys.stderr)
            return
        for suffix in ("+/state", "+/+/state", "+/+/points", "+/+/shots", "+/+/stats"):
            c.subscribe("%s/%s" % (args.root, suffix), qos=0)

    client.on_connect = on_connect
    client.on_message = lambda c, u, m: board.take(m.topic, m.payload)
    try:
        client.connect(args.host, port)
    except OSError as e:
        print("range-board: cannot reach %s:%d: %s" % (args.host, port, e), file=sys.stderr)
        return 1
    client.loop_start()
    try:
        if args.once is not None:
            time.sleep(args.once)
            text, lanes = board.table()
            print(text)
            return 0 if lanes else 1
        while True:
            text, _ = board.table()
            sys.stdout.write("\x1b[H\x1b[2J" + text + "\n")
            sys.stdout.flush()
            time.sleep(0.5)
    except KeyboardInterrupt:
        return 0
    finally:
        client.loop_stop()
        client.disconnect()


if __name__ == "__main__":
    sys.exit(main())
