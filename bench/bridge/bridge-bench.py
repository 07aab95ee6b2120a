#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""qvbridge's figures, against a mosquitto this benchmark starts on loopback.

    bench/bridge/bridge-bench.py --build BUILD_DIR [--sensors 32] [--seconds 10] [--runs 3] [--bridge PROGRAM]

Per run, with N simulated sensors at 100 pictures/s each (qvsim, fps=400):
  1. `qvtool watch` on the sensors: its CPU per picture (the host's cost of the stream alone);
  2. qvbridge on the same sensors, one subscriber (mosquitto_sub, which stamps each arrival) on every
     points and shots topic: points
     and shots served (the bridge's last lines) against those delivered; the latency from a point's
     arrival at the host (its hostTime) to the subscriber, p50 and p99; the bridge's CPU per picture;
  3. mosquitto_pub -l to mosquitto_sub of messages of the size of the bridge's point batches at their
     rate, in the same run: the same latency, p50 and p99;
  4. the floor (qv_bench_bridge_floor): QoS 1 messages of that size at that rate over one topic per
     sensor, published with libmosquitto and nothing else, acknowledgements read as the bridge reads
     them, with a subscriber on them: its CPU per message, and per picture at the bridge's batches per
     picture, against `qvtool watch`'s.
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
import time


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


def subscribe(port, topics, path):
    """mosquitto_sub writing each message's arrival time (its own clock, in C), topic and payload to path."""
    args = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-V", "5", "-F", "%U %t %p"]
    for t in topics:
        args += ["-t", t]
    out = open(path, "w")
    p = subprocess.Popen(args, stdout=out)
    time.sleep(0.5)
    return p, out


def settle(path, quiet=3.0, limit=120.0):
    """Waits until nothing more arrives in path for `quiet` seconds."""
    size, since, start = -1, time.monotonic(), time.monotonic()
    while time.monotonic() - start < limit:
        now_size = os.path.getsize(path)
        if now_size != size:
            size, since = now_size, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return
        time.sleep(0.2)


def bridge_run(build, devdir, port, seconds, folder, program=None):
    path = os.path.join(folder, "received")
    sub, out = subscribe(port, ["qvsensor/+/+/points", "qvsensor/+/+/shots"], path)
    env = dict(os.environ, QV_DEVICE_DIR=devdir)
    log = tempfile.TemporaryFile()
    bridge = subprocess.Popen([program or os.path.join(build, "bridge", "qvbridge"), "--config", "/dev/null",
                               "--host", "127.0.0.1", "--port", str(port), "--lane", "bench"], stderr=log, env=env)
    time.sleep(2)  # the open and the start of every stream are behind us
    cpu0, t0, wall0 = cpu_seconds(bridge.pid), time.monotonic(), time.time()
    time.sleep(seconds)
    cpu1, t1, wall1 = cpu_seconds(bridge.pid), time.monotonic(), time.time()
    stop(bridge)
    settle(path)
    stop(sub)
    out.close()
    latencies, points, shots, sizes = [], set(), set(), []
    with open(path) as f:
        for line in f:
            stamp, topic, payload = line.rstrip("\n").split(" ", 2)
            data = json.loads(payload)
            serial = topic.split("/")[2]
            if topic.endswith("/points"):
                sizes.append(len(payload))
                for p in data["points"]:
                    points.add((serial, p["packet"], p["tick"]))
                    if wall0 <= p["hostTime"] <= wall1:
                        latencies.append(float(stamp) - p["hostTime"])
            elif topic.endswith("/shots"):
                shots.add((serial, data["packet"], data["tick"]))
    log.seek(0)
    text = log.read().decode()
    served_points = served_shots = served_pictures = 0
    for line in text.splitlines():
        if " pictures, " in line and " points, " in line and " shots" in line:
            fields = line.split(": ", 2)[-1].replace(",", "").split()
            served_pictures += int(fields[0])
            served_points += int(fields[2])
            served_shots += int(fields[4])
    # Pictures over the steady window, at the rate of the whole run (2 s of start and the stop around it).
    pictures_steady = served_pictures * (t1 - t0) / (t1 - t0 + 2.0)
    return {
        "servedPoints": served_points, "deliveredPoints": len(points), "servedShots": served_shots,
        "deliveredShots": len(shots), "p50ms": percentile(latencies, 50) * 1e3,
        "p99ms": percentile(latencies, 99) * 1e3,
        "cpuUsPerPicture": (cpu1 - cpu0) / max(1, pictures_steady) * 1e6,
        "batchRate": len(sizes) / (t1 - t0 + 2.0), "batchSize": statistics.mean(sizes) if sizes else 0,
        "picturesPerSecond": served_pictures / (t1 - t0 + 2.0),
    }


def baseline(port, rate, size, seconds, folder):
    """mosquitto_pub -l to mosquitto_sub, messages of `size` bytes at `rate` per second."""
    path = os.path.join(folder, "baseline")
    sub, out = subscribe(port, ["base/t"], path)
    pub = subprocess.Popen(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-t", "base/t", "-q", "1", "-V", "5",
                            "-l"], stdin=subprocess.PIPE, text=True, bufsize=1)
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
    pub.stdin.close()
    pub.wait(30)
    settle(path)
    stop(sub)
    out.close()
    latencies = []
    with open(path) as f:
        for line in f:
            stamp, _, payload = line.split(" ", 2)
            latencies.append(float(stamp) - float(payload.split(" ", 1)[0]))
    return percentile(latencies, 50) * 1e3, percentile(latencies, 99) * 1e3


def floor_run(build, port, topics, rate, size, seconds):
    """The floor program publishing `rate` messages/s of `size` bytes over `topics` topics; its report."""
    sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-V", "5", "-t",
                            "qvsensor/floor/+/points"], stdout=subprocess.DEVNULL)
    time.sleep(0.5)
    try:
        r = subprocess.run([os.path.join(build, "bench", "bridge", "qv_bench_bridge_floor"), "--port", str(port),
                            "--topics", str(topics), "--rate", "%.1f" % rate, "--size", str(max(1, int(size))),
                            "--seconds", str(seconds)], capture_output=True, text=True, timeout=seconds + 60)
    finally:
        stop(sub)
    if r.returncode != 0:
        raise SystemExit("qv_bench_bridge_floor failed: " + r.stderr.strip())
    return json.loads(r.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--sensors", type=int, default=32)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--bridge", help="the qvbridge program to measure (default: BUILD/bridge/qvbridge)")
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
                b = bridge_run(args.build, devdir, port, args.seconds, folder, args.bridge)
                base50, base99 = baseline(port, b["batchRate"], b["batchSize"], args.seconds, folder)
                floor = floor_run(args.build, port, args.sensors, b["batchRate"], b["batchSize"], args.seconds)
            finally:
                stop(sim, signal.SIGINT)
                stop(broker)
        row = dict(b, watchUsPerPicture=watch_us, baseP50ms=base50, baseP99ms=base99)
        row["lostPoints"] = row["servedPoints"] - row["deliveredPoints"]
        row["lostShots"] = row["servedShots"] - row["deliveredShots"]
        row["p50Ratio"] = row["p50ms"] / base50
        row["p99Ratio"] = row["p99ms"] / base99
        row["cpuRatio"] = row["cpuUsPerPicture"] / watch_us
        row["floorUsPerMessage"] = floor["usPerMessage"]
        # The floor's cost of the point batches that one picture brings.
        row["floorUsPerPicture"] = floor["usPerMessage"] * b["batchRate"] / max(1e-9, b["picturesPerSecond"])
        row["floorRatio"] = row["floorUsPerPicture"] / watch_us
        rows.append(row)
        print("run %d: %s" % (run + 1, json.dumps({k: round(v, 3) if isinstance(v, float) else v for k, v in row.items()})))
        sys.stdout.flush()
    print("\n%-20s %10s %10s %10s" % ("figure", "min", "median", "max"))
    for key in ("lostPoints", "lostShots", "servedPoints", "servedShots", "p50ms", "baseP50ms", "p50Ratio", "p99ms",
                "baseP99ms", "p99Ratio", "cpuUsPerPicture", "watchUsPerPicture", "cpuRatio", "floorUsPerMessage",
                "floorUsPerPicture", "floorRatio", "batchRate", "batchSize", "picturesPerSecond"):
        values = [r[key] for r in rows]
        print("%-20s %10.3f %10.3f %10.3f" % (key, min(values), statistics.median(values), max(values)))


if __name__ == "__main__":
    main()
