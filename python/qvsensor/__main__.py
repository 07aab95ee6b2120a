# SPDX-License-Identifier: Apache-2.0
"""python3 -m qvsensor list | info SENSOR: the sensors present, and what one of them is.

Exit status: 0 done, 1 failed (no such sensor, busy, ...), 2 usage error."""

from __future__ import annotations

import argparse
import math
import sys
from typing import Optional, Sequence

import qvsensor


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python3 -m qvsensor",
        description="The QV sensors present, and what one of them is.",
        epilog="Exit status: 0 done, 1 failed, 2 usage error. "
               "The device directory is $QV_DEVICE_DIR, else $XDG_RUNTIME_DIR/qv, else /tmp/qv-UID.")
    parser.add_argument("--version", action="version", version=f"qvsensor {qvsensor.version}")
    parser.add_argument("-D", "--device-dir", metavar="DIR", help="the device directory of the socket sensors")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    listing = commands.add_parser("list", help="the sensors present, with serial and model where they told them",
                                  description="The sensors present: PATH, transport, serial and model, or "
                                              "why a sensor did not tell them (busy, time-out).")
    listing.add_argument("--timeout", type=float, default=1.5, metavar="SECONDS",
                         help="bound of each sensor's identity read (default 1.5)")
    info = commands.add_parser("info", help="identity, optics and settings of one sensor",
                               description="Opens SENSOR and prints its identity, optics and settings.")
    info.add_argument("sensor", metavar="SENSOR", help="a device path, a name (qv0) or a serial")
    return parser


def _list(context: qvsensor.Context, timeout: float) -> int:
    if not (math.isfinite(timeout) and timeout >= 0):
        print("python3 -m qvsensor: --timeout must be a number of seconds, at least 0", file=sys.stderr)
        return 2
    found = context.sensors(timeout)
    if not found:
        print("no sensor present")
        return 0
    for s in found:
        if s.problem is not None:
            what = f"({s.problem})"
        else:
            what = f"serial {s.serial or '?'}  model {s.model or '?'}"
        open_here = "  open here" if s.open_here else ""
        print(f"{s.path}  {s.transport.name}  {what}{open_here}")
    return 0


def _info(context: qvsensor.Context, name: str) -> int:
    with context.open(name) as sensor:
        i = sensor.identity
        print(f"path            {i.path}")
        print(f"serial          {i.serial} ({i.serial_hex})")
        print(f"model           {i.model} {i.model_type} (code {i.model_code})")
        print(f"hardware        {i.hardware}")
        print(f"firmware        {i.firmware}")
        print(f"protocol        {i.protocol_major}.{i.protocol_minor}")
        print(f"transport       {i.transport.name} over {i.bus.name}")
        c = sensor.calibration
        for label, value, unit in (("centre x", c.centre_x_px, "px"), ("centre y", c.centre_y_px, "px"),
                                   ("distance", c.working_distance_mm, "mm"), ("lens", c.lens_distance_mm, "mm"),
                                   ("mm per pixel", c.mm_per_pixel, "mm"), ("pixel size", c.pixel_size_mm, "mm")):
            origin = "from the sensor" if value.from_sensor else "assumed"
            print(f"{label:<16}{value.value:g} {unit} ({origin})")
        print("settings:")
        for spec in sensor.settings.specs():
            if not spec.readable and not spec.writable:
                continue
            try:
                value = sensor.settings[spec.name]
                source = sensor.settings.source(spec.name).name
                shown = value if isinstance(value, int) else ",".join(str(v) for v in value)
            except qvsensor.Error as failed:
                shown, source = "-", failed.code
            unit = f" {spec.unit}" if spec.unit else ""
            print(f"  {spec.name:<32}{shown}{unit} ({source}; {spec.range or f'{spec.min} to {spec.max}'})")
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = _parser().parse_args(argv)
    try:
        context = qvsensor.Context(args.device_dir)
        if args.command == "list":
            return _list(context, args.timeout)
        return _info(context, args.sensor)
    except qvsensor.Error as failed:
        print(f"python3 -m qvsensor: {failed}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 1


if __name__ == "__main__":
    sys.exit(main())
