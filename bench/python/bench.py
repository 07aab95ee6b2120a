#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The Python module's figures, each as min / median / max of RUNS runs:

1. stream: eight simulated sensors (qvsim run) at 100 pictures/s each (adjust mode, 400 packets/s),
   read for SECONDS in one Python loop with frames(): pictures, pictures lost (dropped by the queues,
   or gaps in the packet numbers), and the process's CPU per picture, against the C++ pull API
   (bench/python/pull-reader) on the same sensors in the same run;
2. points: a recording's points read into one structured array (Recording.points()) against
   `qvtool decode FILE > /dev/null` on the same file (qvsim record --main).

    PYTHONPATH=build/python /usr/bin/python3 bench/python/bench.py [--build build] [--runs 3]
        [--seconds 10] [--packets 200000] [--only stream|points]
"""

import argparse
import os
import pathlib
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import qvsensor

SENSORS = 8
PACKET_RATE = 400  # adjust mode sends a picture every fourth packet: 100 pictures/s


def spread(values):
    return f"{min(values):.3g} / {statistics.median(values):.3g} / {max(values):.3g}"


def wait_present(log, names, process):
    end = time.monotonic() + 60
    while time.monotonic() < end:
        text = log.read_text()
        if all(f"{n} present at" in text for n in names):
            return
        if process.poll() is not None:
            break
        time.sleep(0.05)
    raise SystemExit(f"bench: qvsim did not present its sensors: {log.read_text()}")


def python_loop(context, names, seconds):
    sensors = [context.open(n) for n in names]
    try:
        for s in sensors:
            s.settings["mode"] = 1
            s.settings["fps"] = PACKET_RATE
        for s in sensors:
            s.start()
        streams = [s.frames(timeout=5.0) for s in sensors]
        pictures = 0
        total = 0
        cpu0 = time.process_time()
        t0 = time.monotonic()
        end = t0 + seconds
        while time.monotonic() < end:
            for stream in streams:
                frame = next(stream)
                picture = frame.picture
                if picture is not None:
                    pictures += 1
                    total += int(picture[0, 0])
        cpu = time.process_time() - cpu0
        wall = time.monotonic() - t0
        dropped = sum(s.stats.frames_dropped for s in sensors)
        lost = sum(s.stats.packets_lost for s in sensors)
    finally:
        for s in sensors:
            s.close()
    return {"pictures": pictures, "dropped": dropped, "lost": lost, "cpu_s": cpu, "wall_s": wall}


def cpp_loop(reader, directory, names, seconds):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    done = subprocess.run([reader, str(seconds), str(PACKET_RATE), *names], capture_output=True, text=True,
                          env={**os.environ, "QV_DEVICE_DIR": str(directory)}, timeout=seconds + 120)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        raise SystemExit(f"bench: pull-reader failed: {done.stderr}")
    figures = {k: float(v) for k, v in re.findall(r"(\w+)=([0-9.]+)", done.stdout)}
    # The whole process's CPU (start-up included) would flatter Python; the loop's own is compared.
    figures["process_cpu_s"] = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return figures


def stream(args, build):
    qvsim = build / "sim/qvsim"
    reader = build / "bench/python/qv_bench_pull_reader"
    for needed in (qvsim, reader):
        if not needed.exists():
            raise SystemExit(f"bench: {needed} is not built")
    names = [f"b{i}" for i in range(SENSORS)]
    ratios, py_lost, cpp_lost, py_rates, py_cpu, cpp_cpu = [], [], [], [], [], []
    with tempfile.TemporaryDirectory() as scratch:
        directory = pathlib.Path(scratch) / "devices"
        log = pathlib.Path(scratch) / "qvsim.log"
        with open(log, "w") as out:
            command = [str(qvsim), "run", "-D", str(directory)]
            for n in names:
                command += ["--sensor", f"name={n}"]
            sim = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT)
        try:
            wait_present(log, names, sim)
            context = qvsensor.Context(str(directory))
            for run in range(args.runs):
                cpp = cpp_loop(str(reader), directory, names, args.seconds)
                py = python_loop(context, names, args.seconds)
                py_per = py["cpu_s"] / max(py["pictures"], 1)
                cpp_per = cpp["cpu_s"] / max(cpp["pictures"], 1)
                ratios.append(py_per / cpp_per)
                py_lost.append(py["dropped"] + py["lost"])
                cpp_lost.append(cpp["dropped"] + cpp["lost"])
                py_rates.append(py["pictures"] / py["wall_s"])
                py_cpu.append(py_per * 1e6)
                cpp_cpu.append(cpp_per * 1e6)
                print(f"  run {run + 1}: Python {py['pictures']} pictures in {py['wall_s']:.1f} s, lost "
                      f"{py['dropped'] + py['lost']:.0f}, {py_per * 1e6:.1f} us CPU each; C++ {cpp['pictures']:.0f} "
                      f"pictures, lost {cpp['dropped'] + cpp['lost']:.0f}, {cpp_per * 1e6:.1f} us CPU each", flush=True)
            context.close()
        finally:
            sim.terminate()
            sim.wait(timeout=60)
    print(f"stream, {SENSORS} sensors at 100 pictures/s, {args.seconds} s, min / median / max of {args.runs} runs:")
    print(f"  Python pictures/s (all sensors):   {spread(py_rates)}")
    print(f"  Python pictures lost:              {spread(py_lost)}")
    print(f"  C++ pull API pictures lost:        {spread(cpp_lost)}")
    print(f"  CPU per picture, Python (us):      {spread(py_cpu)}")
    print(f"  CPU per picture, C++ pull (us):    {spread(cpp_cpu)}")
    print(f"  ratio Python / C++ (goal <= 2):    {spread(ratios)}")


def points(args, build):
    qvsim = build / "sim/qvsim"
    qvtool = build / "tools/qvtool"
    for needed in (qvsim, qvtool):
        if not needed.exists():
            raise SystemExit(f"bench: {needed} is not built")
    python_s, tool_s, ratios = [], [], []
    with tempfile.TemporaryDirectory() as scratch:
        recorded = pathlib.Path(scratch) / "main.qvrec"
        subprocess.run([str(qvsim), "record", "--main", "--frames", str(args.packets), str(recorded)], check=True,
                       capture_output=True)
        count = 0
        for run in range(args.runs):
            t0 = time.perf_counter()
            with qvsensor.Recording(str(recorded)) as recording:
                count = len(recording.points())
            python_s.append(time.perf_counter() - t0)
            t0 = time.perf_counter()
            with open(os.devnull, "w") as null:
                subprocess.run([str(qvtool), "decode", str(recorded)], stdout=null, check=True)
            tool_s.append(time.perf_counter() - t0)
            ratios.append(tool_s[-1] / python_s[-1])
    print(f"points, a recording of {args.packets} point packets ({count} points read), min / median / max of {args.runs} runs:")
    print(f"  Recording.points() (s):            {spread(python_s)}")
    print(f"  qvtool decode > /dev/null (s):     {spread(tool_s)}")
    print(f"  speed ratio Python / qvtool (goal >= 0.5): {spread(ratios)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build", help="the build folder (default build)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--packets", type=int, default=200000)
    parser.add_argument("--only", choices=("stream", "points"))
    args = parser.parse_args()
    if args.runs < 1 or args.seconds <= 0 or args.packets < 1:
        parser.error("--runs, --seconds and --packets must be above 0")
    build = pathlib.Path(args.build)
    if args.only in (None, "stream"):
        stream(args, build)
    if args.only in (None, "points"):
        points(args, build)
    return 0


if __name__ == "__main__":
    sys.exit(main())
