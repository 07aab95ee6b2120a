#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""live-points.py [--count N] [SENSOR]: prints a sensor's aiming points live, as CSV.

SENSOR is a device path, a name (qv0) or a serial; without it, the first sensor present. Exit status:
0 done, 1 failed (no sensor, busy, unplugged, silent), 2 usage."""

import argparse
import sys

import qvsensor


def main() -> int:
    parser = argparse.ArgumentParser(description="Prints a sensor's aiming points live, as CSV.")
    parser.add_argument("sensor", nargs="?", help="a device path, a name or a serial (default: the first present)")
    parser.add_argument("--count", type=int, default=100, help="points to print (default 100)")
    args = parser.parse_args()
    if args.count <= 0:
        parser.error("--count must be at least 1")

    try:
        name = args.sensor
        if name is None:
            present = [s for s in qvsensor.sensors() if s.problem is None]
            if not present:
                print("live-points: no sensor present", file=sys.stderr)
                return 1
            name = present[0].path
        with qvsensor.open(name) as sensor:
            sensor.settings["mode"] = 2  # main mode: aiming points
            sensor.start()
            print("tick,packet,x_mm,y_mm,valid", flush=True)
            printed = 0
            for frame in sensor.frames(timeout=2.0):
                if frame.point is None:
                    continue
                p = frame.point
                # Without a target in sight the millimetres are NaN, printed as "nan".
                print(f"{frame.tick},{frame.packet},{p.x:.3f},{p.y:.3f},{int(p.valid)}", flush=True)
                printed += 1
                if printed == args.count:
                    break
    except qvsensor.Error as failed:
        print(f"live-points: {failed}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
