#!/usr/bin/python3
"""Expected pixels of colour-indexed EFB copies expanded through a palette.

A copy of red level u (an 8-bit unorm) reads back as r = u / 255; a C8 copy
selects palette entry trunc(r * 255), a C4 copy trunc(r * 15), the product
taken in float32. Levels are kept only when both float readings of r (the
quotient rounded, or u times 1/255 rounded) give the same index and neither
product lies just below the next integer, so no rounding of the product can
move it.

Output: "level u c8 c4" for the sixteen levels used, then
"entry seed n r g b a" for every entry of the palettes of seeds 0 and 1
(RGB565, expanded by bit replication)."""
import math
import struct
from fractions import Fraction


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def stable_index(u, scale):
    found = set()
    for r in (f32(u / 255.0), f32(u * f32(1.0 / 255.0))):
        exact = Fraction(r) * int(scale)
        index = math.floor(exact)
        if index + 1 - exact < Fraction(1, 1024):
            return None
        found.add(index)
    return found.pop() if len(found) == 1 else None


def levels():
    out = []
    for u in range(1, 255):
        c8, c4 = stable_index(u, 255.0), stable_index(u, 15.0)
        if c8 is not None and c4 is not None:
            out.append((u, c8, c4))
    return out


def palette_entry(seed, n):
    r5 = (n + 3 * seed) % 32
    g6 = (n * 5 + 7 + 11 * seed) % 64
    b5 = (n // 8 + seed) % 32
    return r5 << 11 | g6 << 5 | b5


def expand(v):
    r5, g6, b5 = v >> 11, (v >> 5) & 63, v & 31
    return (r5 << 3 | r5 >> 2, g6 << 2 | g6 >> 4, b5 << 3 | b5 >> 2, 255)


def main():
    chosen = levels()
    # Sixteen levels spread over the range.
    assert len(chosen) >= 16, chosen
    step = len(chosen) / 16.0
    for u, c8, c4 in [chosen[int(i * step)] for i in range(16)]:
        print("level", u, c8, c4)
    for seed in (0, 1):
        for n in range(256):
            print("entry", seed, n, *expand(palette_entry(seed, n)))


if __name__ == "__main__":
    main()
