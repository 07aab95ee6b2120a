#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes samples/demo-stream.bin: a short recording of a QV sensor's driver read stream.

The stream is what the sensor's driver returns from reads while the sensor runs with protocol 18 in
adjust mode: three 80 x 80 grey pictures of a dark round target on a light ground (picture packet 0x03,
continuations of 63 data bytes), point packets (0x02) between them as the target drifts and the sensor
cants a little, one packet without a target, one shot, and one firmware NMI report (0x82).

Every payload travels in a frame: the marker 0x88, the payload length as 32-bit little-endian, the payload.

Usage: samples/make-demo-stream.py [OUTPUT]   (default: demo-stream.bin next to this script)
"""
import math
import os
import struct
import sys

FRAME_MARKER = 0x88
START_MARK = 0x00
ID_POINT = 0x02
ID_PICTURE = 0x03
ID_NMI_INFO = 0x82
HEADER_SIZE = 55           # bytes 0 to 54 of a protocol-18 start payload
START_PAYLOAD_SIZE = 64    # the sensor pads start payloads to a full USB packet
CONTINUATION_DATA = 63     # picture bytes behind the index byte of each continuation
SIDE = 80                  # picture width and height
FOUND = 0x01
PIEZO_SHOCK = 4


def frame(payload):
    return struct.pack('<BI', FRAME_MARKER, len(payload)) + payload


def start_payload(packet_id, total, *, start_x, start_y, found, x, y, shutter, index, timer, axes,
                  shock_value=0, phase_or_temperature=0, piezo=0, gain=64, vref=3, row_bin=4):
    """A protocol-18 start payload (bytes 0 to 54), padded with zeros to START_PAYLOAD_SIZE."""
    h = bytearray(START_PAYLOAD_SIZE)
    struct.pack_into('<BBHHH', h, 0, START_MARK, packet_id, total, start_x, start_y)
    struct.pack_into('<BBBBBB', h, 8, 0, 0, SIDE, SIDE, row_bin, found)   # bitmap x, y; width; height
    struct.pack_into('<H', h, 14, 37)                                     # average black
    struct.pack_into('<ff', h, 16, x, y)
    struct.pack_into('<HHI', h, 24, shutter, index, timer)
    struct.pack_into('<H', h, 32, shock_value)
    struct.pack_into('<iI', h, 34, phase_or_temperature, 4096)            # phase, pre-sum
    struct.pack_into('<HHHI', h, 42, *axes, 2048)                         # axes, acc value
    struct.pack_into('<BBB', h, 52, gain, piezo, vref)
    return bytes(h)


def picture(cx, cy):
    """80 x 80 bytes, top row first: a dark disk of radius 18 with a soft edge on a light ground."""
    rows = []
    for r in range(SIDE):
        for c in range(SIDE):
            d = math.hypot(c - cx, r - cy)
            grey = 40 if d < 16 else 200 if d > 20 else int(40 + (d - 16) * 40)
            rows.append(grey - (r // 8))   # a faint vertical shading
    return bytes(rows)


def picture_frames(pixels, **header):
    total = START_PAYLOAD_SIZE + len(pixels)
    out = frame(start_payload(ID_PICTURE, total, **header))
    for i in range(0, len(pixels), CONTINUATION_DATA):
        index = i // CONTINUATION_DATA + 1
        out += frame(bytes([index]) + pixels[i:i + CONTINUATION_DATA])
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, 'demo-stream.bin')
    stream = b''
    timer = 100000
    index = 1
    temperature = 231   # tenths of a degree
    for shot in range(3):
        cx, cy = 38.0 + shot, 41.0 - shot
        cant = 0.02 * shot   # radians; gravity pulls along -Y of an upright sensor (1 g = 512 counts)
        axes = (2048 - round(512 * math.sin(cant)), 2048 - round(512 * math.cos(cant)), 2048)
        common = dict(start_x=461, start_y=200, shutter=100 + 10 * shot, axes=axes)
        stream += picture_frames(picture(cx, cy), found=FOUND, x=461 + cx, y=200 + cy, index=index,
                                 timer=timer, phase_or_temperature=temperature, **common)
        index += 1
        timer += 10
        for step in range(2):
            found = FOUND if (shot, step) != (1, 1) else 0
            piezo, phase, shock = (PIEZO_SHOCK, 1234, 900) if (shot, step) == (2, 0) else (0, temperature, 12)
            stream += frame(start_payload(ID_POINT, START_PAYLOAD_SIZE, found=found, x=461 + cx + 0.25 * step,
                                          y=200 + cy - 0.5 * step, index=index, timer=timer, shock_value=shock,
                                          phase_or_temperature=phase, piezo=piezo, **common))
            index += 1
            timer += 10
            temperature += 1
    nmi = bytearray(START_PAYLOAD_SIZE)
    struct.pack_into('<BB', nmi, 0, START_MARK, ID_NMI_INFO)
    struct.pack_into('<BBHHH', nmi, 10, 1, 0, 0x4400, 0x0004, 0x0010)   # NMI happened, index, address, UNIV, BERR
    stream += frame(bytes(nmi))
    with open(target, 'wb') as f:
        f.write(stream)


if __name__ == '__main__':
    main()
