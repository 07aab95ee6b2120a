#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""aim-trace.py RECORDING PNG: plots a recording's aim over the target and writes it as a PNG file.

The points come as one structured array (Recording.points()); x and y are millimetres on the target,
from its centre. Exit status: 0 done, 1 failed (no such file, not a recording), 2 usage."""

import argparse
import sys

import matplotlib

matplotlib.use("Agg")  # a file, no window
import matplotlib.pyplot as plt  # noqa: E402
import numpy  # noqa: E402

import qvsensor  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser(description="Plots a recording's aim over the target into a PNG file.")
    parser.add_argument("recording", help="a recording (Sensor.recording(), qvtool record, qvsim record)")
    parser.add_argument("png", help="the picture to write")
    parser.add_argument("--radius", type=float, default=0, metavar="MM",
                        help="half the width of the plot in millimetres (default: to fit the aim)")
    args = parser.parse_args()

    try:
        with qvsensor.Recording(args.recording) as recording:
            info = recording.info
            points = recording.points()
    except qvsensor.Error as failed:
        print(f"aim-trace: {args.recording}: {failed}", file=sys.stderr)
        return 1
    aim = points[points["valid"] & numpy.isfinite(points["x"]) & numpy.isfinite(points["y"])]

    figure, axes = plt.subplots(figsize=(6, 6))
    for ring in (10, 20, 30, 40):  # rings of a target, millimetres from the centre
        axes.add_patch(plt.Circle((0, 0), ring, fill=False, color="0.6", linewidth=0.8))
    axes.plot(aim["x"], aim["y"], linewidth=0.7, color="tab:blue", label="aim")
    shots = aim[aim["piezo_state"] == 4]
    axes.plot(shots["x"], shots["y"], "o", color="tab:red", label="shot")
    reach = args.radius or max(45.0, float(numpy.abs(numpy.concatenate([aim["x"], aim["y"]])).max(initial=0)) * 1.1)
    axes.set_xlim(-reach, reach)
    axes.set_ylim(-reach, reach)
    axes.set_aspect("equal")
    axes.set_xlabel("x (mm)")
    axes.set_ylabel("y (mm)")
    axes.set_title(f"sensor {info.serial or '(no header)'}: {len(aim)} points")
    axes.legend(loc="upper right")
    try:
        figure.savefig(args.png, dpi=100)
    except OSError as failed:
        print(f"aim-trace: {args.png}: {failed}", file=sys.stderr)
        return 1
    print(f"{len(aim)} points of {len(points)}, {len(shots)} with a shot, written to {args.png}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
