#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the hand-made seeds of the protocol, answers, sim and text fuzz targets, and the record target's
seeds of format version 3, into fuzz/seeds/<target>/.
Findings kept as seeds are files of their own and are left alone. Run from anywhere: fuzz/make-seeds.py"""
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds")


def frame(kind, ident, body):
    return struct.pack("<HHII", kind, 0, ident, len(body)) + body


def hello():
    return frame(0x01, 0, struct.pack("<IHH", 0x50445651, 1, 1))


def hello_answer(binding):
    return frame(0x81, 0, struct.pack("<IHB", 0x50445651, 1, binding) + b"\0")


def completion(ident, status, data=b"", count=None):
    return frame(0x82, ident, struct.pack("<II", status, len(data) if count is None else count) + data)


def setup(request_type, request, value, index, length):
    return struct.pack("<BBHHH", request_type, request, value, index, length)


def write(target, name, data):
    os.makedirs(os.path.join(ROOT, target), exist_ok=True)
    with open(os.path.join(ROOT, target, name), "wb") as f:
        f.write(data)


# ---- protocol: byte 0 selects the end and a valid hello in front ----
answers_ok = (completion(1, 0, bytes(range(16))) + completion(2, 0, b"\x12\x07\0\0\0\0\0\0") +
              completion(3, 0, bytes([18, 1, 0, 2, 0xFF, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 3, 1])) +
              completion(4, 0, bytes([9, 4, 0, 0, 2, 0xFF, 0, 0, 0])) + completion(5, 0, bytes([2, 0x81, 0, 2, 0])) +
              completion(6, 0, b"\x01") + completion(7, 0, count=1) + completion(8, 0) + completion(9, 0, count=4))
write("protocol", "host-driver", b"\x02" + answers_ok)
write("protocol", "host-winusb", b"\x00" + hello_answer(2) + answers_ok)
write("protocol", "host-refusals", b"\x02" + b"".join(completion(i, 31) for i in range(1, 10)))
write("protocol", "host-out-of-order", b"\x02" + completion(3, 0, bytes(18)) + completion(2, 0, bytes(8)) +
      completion(1, 995) + completion(2, 0))
write("protocol", "host-bad-hello", b"\x00" + frame(0x81, 0, struct.pack("<IHB", 0x50445651, 9, 1) + b"\0"))
requests = (frame(0x02, 1, struct.pack("<II", 0x222004, 8) + setup(0xC0, 0x82, 0, 0, 8)) +
            frame(0x03, 2, struct.pack("<BxxxI", 0, 64)) + frame(0x04, 2, b"") +
            frame(0x05, 3, setup(0x80, 6, 0x0100, 0, 18)) + frame(0x05, 4, setup(0x40, 0x10, 0, 0, 4) + b"abcd") +
            frame(0x06, 5, b"\0\0\0\0") + frame(0x07, 6, b"\0\1\0\0") +
            frame(0x08, 7, struct.pack("<BxxxI", 0x81, 3) + b"\1") + frame(0x09, 8, struct.pack("<BxxxII", 0x81, 3, 4)) +
            frame(0x0A, 9, b"\x81\0\0\0") + frame(0x03, 10, struct.pack("<BxxxI", 0x81, 512)))
write("protocol", "device-driver", b"\x03" + requests)
write("protocol", "device-winusb", b"\x07" + requests)
write("protocol", "device-winusb-stalls", bytes([0x07 | 0x80 | (4 << 3)]) + requests)
write("protocol", "device-short-answers", bytes([0x03 | (1 << 3)]) + requests)
write("protocol", "device-no-hello", b"\x01" + requests)

# ---- answers: byte 0 selects a sensor on a device (bit 1: generic USB driver) or the descriptor parsers ----
def answer(data):
    return bytes([len(data)]) + data


device_descriptor = bytes([18, 1, 0, 2, 0xFF, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 3, 1])
interface = bytes([9, 4, 0, 0, 2, 0xFF, 0, 0, 0])
pipes = bytes([2]) + bytes([2, 0x81, 0, 2, 0]) + bytes([3, 0x82, 64, 0, 1])
identity = (answer(b"\x17\x02") + answer(device_descriptor) + answer(bytes(range(1, 9))) + answer(b"\x1d\0\x02\0") +
            answer(b"\x12\0\x03\0"))
write("answers", "driver-identity", b"\x00" + identity + b"".join(answer(bytes([i, 0, 0, 0])) for i in range(40)))
write("answers", "driver-refusals", b"\x00" + b"\xff" * 64)
write("answers", "driver-short", b"\x00" + b"\x01\x17" * 64)
write("answers", "winusb-identity", b"\x02" + device_descriptor + interface + pipes + identity[len(answer(b"\x17\x02")):])
config = bytes([9, 2, 32, 0, 1, 1, 0, 0x80, 50]) + interface + bytes([7, 5, 0x81, 2, 0, 2, 0, 7, 5, 0x82, 3, 64, 0, 1])
write("answers", "descriptors", b"\x01" + device_descriptor + config)
write("answers", "descriptors-truncated", b"\x01" + device_descriptor + config[:20])
bos = bytes([5, 15, 33, 0, 1]) + bytes([28, 16, 5, 0]) + bytes.fromhex("df60dd d8 8945 c74c 9cd2 659d9e648a9f".replace(" ", "")) + struct.pack("<IHBB", 0x06030000, 0xB2, 0x20, 0)
write("answers", "bos", b"\x01" + bos)
write("answers", "os10-string", b"\x01" + bytes([18, 3]) + "MSFT100".encode("utf-16-le") + b"\x20\0")

# ---- sim: byte 0 selects SPEC, control line, driver reads, playback ----
write("sim", "description-plain", b"\x00\x00name=qv1,binding=winusb,firmware=29,fps=50")
write("sim", "description-faults", b"\x00\x00name=qv2,binding=driver,disconnect=frame:10,fullframe=5")
write("sim", "description-bad", b"\x00\x00name=,firmware=abc,=,,,")
write("sim", "control-list", b"\x01\x00list")
write("sim", "control-plug", b"\x01\x00plug name=qv9,binding=driver")
write("sim", "control-unplug", b"\x01\x00unplug qv9")
record = b"\x44" + struct.pack("<I", 4) + b"\x01\x02\x03\x04"
write("sim", "reads-events", b"\x02\x03" + record * 3 + b"\x88" + struct.pack("<I", 3) + b"abc")
write("sim", "reads-kept", b"\x02\x85" + record + b"\x99garbage" + record)
write("sim", "playback-headerless", b"\x03\x00" + record * 4)

# ---- record (format version 3): byte 0 selects a recorded file (0: driver, as its header says), byte 1
# its chunk size; then the file: the fixed header, the sections, one point packet behind its checked length ----
def record_header(sections, size=None):
    body = b"".join(sections)
    fixed = b"QVREC\r\n\x1a" + struct.pack("<HHBBHHHH8sHHHQ", 3, size if size is not None else 44 + len(body), 0, 0,
                                             18, 0, 33, 5, bytes.fromhex("2A00045700000000"), 0, 0x220, 0,
                                             1767225600000)
    return fixed + body


def section(number, body, length=None):
    return struct.pack("<HH", number, len(body) if length is None else length) + body


flash_record = struct.pack("<IHHff8sH", 10000 << 16, 376, 240, 1.0, 45.0, bytes(range(40, 48)), 0)
flash = section(1, bytes([1, 0]) + struct.pack("<H", 26) + flash_record)
accelerometer = section(2, bytes([3, 0]) + bytes(range(0x10, 0x3C)))
aiming = section(3, bytes([1, 1, 3, 0]) + struct.pack("<ddddd", 376.0, 240.0, 10000.0, 45.0, 0.0))
settings = section(4, struct.pack("<HH", 2, 8) + struct.pack("<HBxI", 1, 0, 1) + struct.pack("<HBxI", 2, 1, 4))
point = bytearray(64)
point[1] = 2
point[2:4] = struct.pack("<H", 64)
point[13] = 1
point[16:24] = struct.pack("<ff", 380.5, 242.25)
stream = b"\x88" + struct.pack("<I", 64) + bytes(point)
read = struct.pack("<II", len(stream), len(stream) ^ 0xFFFFFFFF) + stream
write("record", "v3-driver", b"\x00\x28" + record_header([flash, accelerometer, aiming, settings, section(77, b"abc")]) + read)
write("record", "v3-section-past-header", b"\x00\x28" + record_header([section(3, aiming[4:], 60)]) + read)
write("record", "v3-section-cut-short", b"\x00\x28" + record_header([section(3, aiming[4:20])]) + read)

# ---- text: byte 0 selects setting value, name, template, vendor request, USB IDs ----
write("text", "value-number", b"\x00\x00" + b"100")
write("text", "value-hex", b"\x00\x01" + b"0x1F")
write("text", "value-list", b"\x00\x05" + b"1,2,3")
write("text", "value-bool", b"\x00\x07" + b"on")
write("text", "name", b"\x01\x00" + b"shutter_widht")
write("text", "template-event", b"\x02\x00" + b"event 2")
write("text", "template-round", b"\x02\x00" + b"round 30.5 10")
write("text", "template-archery", b"\x02\x00" + b"archery 1220 0.001")
write("text", "vendor-request", b"\x03\x00" + b"in 0x82 0 0 8")
write("text", "usb-ids-file", b"\x04\x00" + b"# ids\n1234:5678\nzzzz:1\n")
write("text", "usb-ids-variable", b"\x04\x01" + b"1234:5678,abcd:EF01")
