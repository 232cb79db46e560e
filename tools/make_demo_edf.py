#!/usr/bin/env python3
"""Writes data/demo_eeg.edf: a small EDF+ recording for the demo.

Four EEG-like signals and an EDF+ annotation signal, 256 samples per one-second record, 8
records. Deterministic: the same file every time. Signal 1 carries a 10 Hz alpha rhythm with a
slower 2 Hz wave beneath it, in microvolts.
"""
import math
import os
import struct
import sys

SIGNALS = ["EEG Fp1", "EEG O1", "EEG O2", "EEG Cz"]
RATE = 256
RECORDS = 8
ANNOTATION_SAMPLES = 30  # 60 bytes of annotations per record
PHYS_MIN, PHYS_MAX = -500.0, 500.0
DIG_MIN, DIG_MAX = -32768, 32767


def field(text, width):
    data = text.encode("ascii")
    assert len(data) <= width, text
    return data + b" " * (width - len(data))


def signal_value(index, t):
    alpha = (10 + index * 3) * math.sin(2 * math.pi * (10.0 - index * 0.5) * t)
    slow = (40 - index * 8) * math.sin(2 * math.pi * 2.0 * t + index)
    return alpha * (1.5 if index == 1 else 1.0) + slow


def digital(value):
    scale = (DIG_MAX - DIG_MIN) / (PHYS_MAX - PHYS_MIN)
    d = round((value - PHYS_MIN) * scale + DIG_MIN)
    return max(DIG_MIN, min(DIG_MAX, d))


def main(path):
    ns = len(SIGNALS) + 1
    header = b"".join([
        field("0", 8),
        field("X X X X", 80),
        field("Startdate 22-DEC-2026 X X VESK-demo", 80),
        field("22.12.26", 8),
        field("12.00.00", 8),
        field(str(256 * (ns + 1)), 8),
        field("EDF+C", 44),
        field(str(RECORDS), 8),
        field("1", 8),
        field(str(ns), 4),
    ])
    labels = SIGNALS + ["EDF Annotations"]
    columns = [
        (16, labels),
        (80, ["AgAgCl electrode"] * len(SIGNALS) + [""]),
        (8, ["uV"] * len(SIGNALS) + [""]),
        (8, ["%g" % PHYS_MIN] * len(SIGNALS) + ["-1"]),
        (8, ["%g" % PHYS_MAX] * len(SIGNALS) + ["1"]),
        (8, [str(DIG_MIN)] * ns),
        (8, [str(DIG_MAX)] * ns),
        (80, ["HP:0.1Hz LP:70Hz"] * len(SIGNALS) + [""]),
        (8, [str(RATE)] * len(SIGNALS) + [str(ANNOTATION_SAMPLES)]),
        (32, [""] * ns),
    ]
    for width, values in columns:
        header += b"".join(field(v, width) for v in values)
    assert len(header) == 256 * (ns + 1)

    data = bytearray()
    for record in range(RECORDS):
        for index in range(len(SIGNALS)):
            for k in range(RATE):
                t = record + k / RATE
                data += struct.pack("<h", digital(signal_value(index, t)))
        annotation = ("+%d\x14\x14\x00" % record).encode("ascii")
        data += annotation + b"\x00" * (2 * ANNOTATION_SAMPLES - len(annotation))
    with open(path, "wb") as out:
        out.write(header + data)


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "data", "demo_eeg.edf"))
