#!/usr/bin/env python3
"""Writes the example WOD file wd260601: twelve hours of made-up housekeeping
telemetry at one record a minute, eight channels, a 96-minute orbit; with
--dumps DIR, the same day as the recorder downlinked it in three passes,
each dump repeating the last minutes of the one before."""
import math
import struct
import sys

START = 1780272000  # 2026-06-01 00:00:00 UTC
INTERVAL = 60
RECORDS = 720
CHANNELS = [0x10, 0x11, 0x12, 0x20, 0x21, 0x30, 0x31, 0x7F]
ORBIT = 96 * 60


def counts(t):
    phase = 2 * math.pi * (t % ORBIT) / ORBIT
    sunlit = math.cos(phase) > -0.3
    sun = max(0.0, math.cos(phase)) if sunlit else 0.0
    voltage = 7.6 + 0.5 * math.sin(phase + 0.4)           # V
    current = 450 * sun - 180                                # mA, charge positive
    solar = 900 * sun                                        # mA
    panel = 35 * math.sin(phase) + 5                         # degC
    battery = 12 + 3 * math.sin(phase - 0.8)                 # degC
    mag = 30000 * math.sin(3 * phase + t / 20000)            # nT
    return [
        round(voltage / 0.0005),
        round((current + 2000) / 0.0625),
        round(solar / 0.25),
        round((panel + 60) / 0.004),
        round((battery + 50) / 0.002),
        round(4000 * sun),
        round(mag / 2 + 32768),
        int(t / INTERVAL) % 4096,
    ]


# The records of each dump: from, to (not included).
DUMPS = {"wd260601a": (0, 300), "wd260601b": (270, 540), "wd260601c": (530, RECORDS)}


def write(path, first, last):
    with open(path, "wb") as out:
        start = START + first * INTERVAL
        end = START + last * INTERVAL
        out.write(struct.pack("<iiHB", start, end, INTERVAL, len(CHANNELS)))
        out.write(bytes(CHANNELS))
        for k in range(first, last):
            values = [min(65535, max(0, v)) for v in counts(START + k * INTERVAL)]
            out.write(struct.pack("<%dH" % len(values), *values))


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--dumps":
        for name, (first, last) in DUMPS.items():
            write("%s/%s" % (sys.argv[2], name), first, last)
    else:
        write(sys.argv[1] if len(sys.argv) > 1 else "wd260601", 0, RECORDS)
