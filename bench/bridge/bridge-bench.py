#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""qvbridge's figures, against a mosquitto this benchmark starts on loopback.

    bench/bridge/bridge-bench.py --build BUILD_DIR [--sensors 32] [--seconds 10] [--runs 3]

Per run, with N simulated sensors at 100 pictures/s each (qvsim, fps=400):
  1. `qvtool watch` on the sensors: its CPU per picture (the host's cost of the stream alone);
  2. qvbridge on the same sensors, one subscriber (paho) on every points, shots and stats topic: points
     and shots served (the bridge's last lines) against those delivered; the latency from a point's
     arrival at the host (its hostTime) to the subscriber, p50 and p99; the bridge's CPU per picture;
  3. mosquitto_pub -l to mosquitto_sub of messages of the size of the bridge's point batches at their
     rate, in the same run: the same latency, p50 and p99.
It prints each run's figures and the ratios, then min / median / max over the runs."""
import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt

HZ = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / HZ


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def start_broker(folder, port):
    conf = os.path.join(folder, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous true\nmax_queued_messages 1000000\n" % port)
        import pwd
        f.write("user %s\n" % pwd.getpwuid(os.getuid()).pw_name)
    p = subprocess.Popen(["/usr/sbin/mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return p
        except OSError:
            time.sleep(0.05)
    raise SystemExit("mosquitto did not start")


def stop(p, sig=signal.SIGTERM):
    if p and p.poll() is None:
        p.send_signal(sig)
        try:
            p.wait(30)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def watch_cpu(build, devdir, seconds):
    env = dict(os.environ, QV_DEVICE_DIR=devdir)
    r = subprocess.run([os.path.join(build, "tools", "qvtool"), "watch", "--seconds", str(seconds), "--json"],
                       capture_output=True, text=True, env=env)
    report = json.loads(r.stdout)
    return report["cpuMicrosecondsPerPicture"], sum(s["pictures"] for s in report["sensors"])


def bridge_run(build, devdir, port, seconds):
    latencies = []
    points = set()
    shots = set()
    sizes = []
    lock = threading.Lock()

    def on_message(c, u, m):
        now = time.time()
        data = json.loads(m.payload)
        serial = m.topic.split("/")[2]
        with lock:
            if m.topic.endswith("/points"):
                sizes.append(len(m.payload))
                for p in data["points"]:
                    points.add((serial, p["packet"], p["tick"]))
                    latencies.append(now - p["hostTime"])
            elif m.topic.endswith("/shots"):
                shots.add((serial, data["packet"], data["tick"]))

    sub = mqtt.Client(protocol=mqtt.MQTTv5)
    sub.on_message = on_message
    sub.on_connect = lambda c, u, f, rc, p=None: [c.subscribe("qvsensor/+/+/" + t, qos=1) for t in ("points", "shots")]
    sub.connect("127.0.0.1", port)
    sub.loop_start()
    time.sleep(0.5)
    env = dict(os.environ, QV_DEVICE_DIR=devdir)
    log = tempfile.TemporaryFile()
    bridge = subprocess.Popen([os.path.join(build, "bridge", "qvbridge"), "--config", "/dev/null", "--host", "127.0.0.1",
                               "--port", str(port), "--lane", "bench"], stderr=log, env=env)
    time.sleep(2)  # the open and the start of every stream are behind us
    with lock:
        latencies.clear()
    cpu0, t0 = cpu_seconds(bridge.pid), time.monotonic()
    time.sleep(seconds)
    cpu1, t1 = cpu_seconds(bridge.pid), time.monotonic()
    with lock:
        steady = list(latencies)
        batch_rate = len(sizes) / (t1 - t0 + 2.5)
        batch_size = statistics.mean(sizes) if sizes else 0
    stop(bridge)
    time.sleep(2)  # what the bridge sent at its stop arrives
    sub.loop_stop()
    sub.disconnect()
    log.seek(0)
    text = log.read().decode()
    served_points = served_shots = served_pictures = 0
    for line in text.splitlines():
        if " pictures, " in line and " points, " in line and " shots" in line:
            fields = line.split(": ", 2)[-1].replace(",", "").split()
            served_pictures += int(fields[0])
            served_points += int(fields[2])
            served_shots += int(fields[4])
    # Pictures over the steady window, from the rate of the whole run.
    pictures_steady = served_pictures * (t1 - t0) / (t1 - t0 + 4.5)
    return {
        "servedPoints": served_points, "deliveredPoints": len(points), "servedShots": served_shots,
        "deliveredShots": len(shots), "p50ms": percentile(steady, 50) * 1e3, "p99ms": percentile(steady, 99) * 1e3,
        "cpuUsPerPicture": (cpu1 - cpu0) / max(1, pictures_steady) * 1e6, "batchRate": batch_rate,
        "batchSize": batch_size,
    }


def baseline(port, rate, size, seconds):
    """mosquitto_pub -l to mosquitto_sub, messages of `size` bytes at `rate` per second."""
    sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", "base/t", "-q", "1", "-V", "5"],
                           stdout=subprocess.PIPE, text=True, bufsize=1)
    time.sleep(0.5)
    pub = subprocess.Popen(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-t", "base/t", "-q", "1", "-V", "5",
                            "-l"], stdin=subprocess.PIPE, text=True, bufsize=1)
    latencies = []

    def read():
        for line in sub.stdout:
            latencies.append(time.time() - float(line.split(" ", 1)[0]))

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    interval = 1.0 / rate
    start = time.monotonic()
    n = 0
    while time.monotonic() - start < seconds:
        stamp = "%.6f " % time.time()
        pub.stdin.write(stamp + "x" * max(0, int(size) - len(stamp)) + "\n")
        pub.stdin.flush()
        n += 1
        delay = start + n * interval - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    time.sleep(1)
    pub.stdin.close()
    stop(pub)
    stop(sub)
    return percentile(latencies, 50) * 1e3, percentile(latencies, 99) * 1e3


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--sensors", type=int, default=32)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    rows = []
    for run in range(args.runs):
        with tempfile.TemporaryDirectory(prefix="qvbridge-bench-") as folder:
            devdir = os.path.join(folder, "dev")
            os.mkdir(devdir, 0o700)
            port = free_port()
            broker = start_broker(folder, port)
            specs = []
            for i in range(args.sensors):
                specs += ["--sensor", "name=qv%d,fps=400,serial=%016X" % (i, 0x0100000000000000 + i)]
            sim = subprocess.Popen([os.path.join(args.build, "sim", "qvsim"), "run", "-D", devdir, *specs],
                                   stdout=subprocess.PIPE, text=True)
            for _ in range(args.sensors):
                sim.stdout.readline()
            try:
                watch_us, _ = watch_cpu(args.build, devdir, args.seconds)
                b = bridge_run(args.build, devdir, port, args.seconds)
                base50, base99 = baseline(port, b["batchRate"], b["batchSize"], args.seconds)
            finally:
                stop(sim, signal.SIGINT)
                stop(broker)
        row = dict(b, watchUsPerPicture=watch_us, baseP50ms=base50, baseP99ms=base99)
        row["lostPoints"] = row["servedPoints"] - row["deliveredPoints"]
        row["lostShots"] = row["servedShots"] - row["deliveredShots"]
        row["p50Ratio"] = row["p50ms"] / base50
        row["p99Ratio"] = row["p99ms"] / base99
        row["cpuRatio"] = row["cpuUsPerPicture"] / watch_us
        rows.append(row)
        print("run %d: %s" % (run + 1, json.dumps({k: round(v, 3) if isinstance(v, float) else v for k, v in row.items()})))
        sys.stdout.flush()
    print("\n%-20s %10s %10s %10s" % ("figure", "min", "median", "max"))
    for key in ("lostPoints", "lostShots", "servedPoints", "servedShots", "p50ms", "baseP50ms", "p50Ratio", "p99ms",
                "baseP99ms", "p99Ratio", "cpuUsPerPicture", "watchUsPerPicture", "cpuRatio", "batchRate", "batchSize"):
        values = [r[key] for r in rows]
        print("%-20s %10.3f %10.3f %10.3f" % (key, min(values), statistics.median(values), max(values)))


if __name__ == "__main__":
    main()
