#!/usr/bin/env python3
"""Light attenuation coefficients from their textbook formulas, in single
precision, one line per case: kind, inputs, then three coefficients."""
import math
import struct


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def spot(cutoff, fn):
    if cutoff <= 0 or cutoff > 90:
        fn = 0
    c = f32(math.cos(f32(f32(cutoff) * f32(0.017453294))))
    d = 1 - c
    table = {
        1: lambda: (-1000 * c, 1000, 0),
        2: lambda: (-c / d, 1 / d, 0),
        3: lambda: (0, -c / d, 1 / d),
        4: lambda: ((c - 2) * c / d**2, 2 / d**2, -1 / d**2),
        5: lambda: (-4 * c / d**2, (4 * c + 4) / d**2, -4 / d**2),
        6: lambda: (1 - 2 * c * c / d**2, 4 * c / d**2, -2 / d**2),
    }
    return table.get(fn, lambda: (1, 0, 0))()


def dist(r, b, fn):
    if r < 0 or b < 0 or b >= 1:
        fn = 0
    if fn == 1:
        return (1, (1 - b) / (b * r), 0)
    if fn == 2:
        return (1, 0.5 * (1 - b) / (b * r), 0.5 * (1 - b) / (b * r * r))
    if fn == 3:
        return (1, 0, (1 - b) / (b * r * r))
    return (1, 0, 0)


for cutoff in (0.0, 15.0, 30.0, 45.0, 89.0, 90.0, 91.0, -5.0):
    for fn in range(0, 8):
        print("spot", repr(cutoff), fn, *(repr(v) for v in spot(cutoff, fn)))
for r, b in ((100.0, 0.5), (25.0, 0.1), (1.0, 0.99), (-1.0, 0.5), (10.0, 1.0), (10.0, -0.1)):
    for fn in range(0, 5):
        print("dist", repr(r), repr(b), fn, *(repr(v) for v in dist(r, b, fn)))
