#!/usr/bin/env python3
"""Console texture formats decoded to RGBA8 from their published layout: the
tiles, the texel encodings with their bit expansions, CMPR's sub-blocks and
palettes of the colour-indexed formats.

  texture_reference.py FORMAT W H [TLUTFMT ENTRIES]
    stdin: one line of hex texel bytes (then, for C4/C8/C14X2, a line of hex
    palette bytes); stdout: one line of hex RGBA8 texels, rows top first.
  texture_reference.py stable
    the red levels whose colour-indexed copies read one index however float32 rounds
  texture_reference.py indexed-copy FORMAT W H TLUTFMT
    stdin: hex of an I8 texture, hex of the palette; stdout: a C4/C8/C14X2 copy
    of its texels drawn through the palette.
"""
import math
import struct
import sys
from fractions import Fraction

TILES = {0: (8, 8, 32), 1: (8, 4, 32), 2: (8, 4, 32), 3: (4, 4, 32), 4: (4, 4, 32), 5: (4, 4, 32), 6: (4, 4, 64),
         8: (8, 8, 32), 9: (8, 4, 32), 10: (4, 4, 32), 14: (8, 8, 32), 17: (8, 4, 32), 19: (4, 4, 32),
         22: (4, 4, 64)}


def x3(a):
    return (a << 5) | (a << 2) | (a >> 1)


def x5(v):
    return (v << 3) | (v >> 2)


def x6(v):
    return (v << 2) | (v >> 4)


def rgb565(v):
    return [x5(v >> 11), x6((v >> 5) & 0x3F), x5(v & 0x1F), 255]


def rgb5a3(v):
    if v & 0x8000:
        return [x5((v >> 10) & 0x1F), x5((v >> 5) & 0x1F), x5(v & 0x1F), 255]
    return [((v >> 8) & 0xF) * 17, ((v >> 4) & 0xF) * 17, (v & 0xF) * 17, x3((v >> 12) & 7)]


def ia8(v):
    return [v & 0xFF] * 3 + [v >> 8]


def palette_colour(tlut_fmt, v):
    return [ia8, rgb565, rgb5a3][tlut_fmt](v)


def cmpr_subblock(b):
    c0, c1 = b[0] << 8 | b[1], b[2] << 8 | b[3]
    p0, p1 = rgb565(c0), rgb565(c1)
    if c0 > c1:
        p2 = [(5 * p0[k] + 3 * p1[k]) >> 3 for k in range(3)] + [255]
        p3 = [(3 * p0[k] + 5 * p1[k]) >> 3 for k in range(3)] + [255]
    else:
        p2 = [(p0[k] + p1[k]) >> 1 for k in range(3)] + [255]
        p3 = p2[:3] + [0]
    pal = [p0, p1, p2, p3]
    return [[pal[(b[4 + y] >> (6 - 2 * x)) & 3] for x in range(4)] for y in range(4)]


def decode(fmt, w, h, data, tlut_fmt=0, palette=b""):
    tw, th, tb = TILES[fmt]
    out = [[[0, 0, 0, 0] for _ in range(w)] for _ in range(h)]
    at = 0
    for ty in range(-(-h // th)):
        for tx in range(-(-w // tw)):
            tile = data[at:at + tb]
            at += tb

            def put(ix, iy, c):
                x, y = tx * tw + ix, ty * th + iy
                if x < w and y < h:
                    out[y][x] = c

            if fmt == 14:
                for s in range(4):
                    texels = cmpr_subblock(tile[s * 8:s * 8 + 8])
                    for iy in range(4):
                        for ix in range(4):
                            put((s & 1) * 4 + ix, (s >> 1) * 4 + iy, texels[iy][ix])
                continue
            for i in range(tw * th):
                ix, iy = i % tw, i // tw
                if fmt in (0, 8):
                    n = (tile[i // 2] >> (0 if i & 1 else 4)) & 0xF
                    c = [n * 17] * 4 if fmt == 0 else n
                elif fmt in (1, 17, 9):
                    c = [tile[i]] * 4 if fmt != 9 else tile[i]
                elif fmt == 2:
                    c = [(tile[i] & 0xF) * 17] * 3 + [(tile[i] >> 4) * 17]
                elif fmt in (6, 22):
                    c = [tile[2 * i + 1], tile[32 + 2 * i], tile[32 + 2 * i + 1], tile[2 * i]]
                else:
                    v = tile[2 * i] << 8 | tile[2 * i + 1]
                    c = {3: ia8, 19: ia8, 4: rgb565, 5: rgb5a3}.get(fmt, lambda v: v & 0x3FFF)(v)
                if fmt in (8, 9, 10):
                    entries = len(palette) // 2
                    c = palette_colour(tlut_fmt, palette[2 * c] << 8 | palette[2 * c + 1]) if c < entries else [0] * 4
                put(ix, iy, c)
    return bytes(v for row in out for c in row for v in c)


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def copy_index(u, scale):
    """The index a colour-indexed copy of red level u reads: trunc(r * scale) of r = u / 255 in float32,
    or None when rounding of r or of the product could move it."""
    found = set()
    for r in (f32(u / 255.0), f32(u * f32(1.0 / 255.0))):
        exact = Fraction(r) * scale
        index = math.floor(exact)
        if index + 1 - exact < Fraction(1, 1024):
            return None
        found.add(index)
    return found.pop() if len(found) == 1 else None


def stable_levels():
    return [u for u in range(256) if copy_index(u, 255) is not None and copy_index(u, 15) is not None]


def indexed_copy(fmt, w, h, levels, tlut_fmt, palette):
    """A C4, C8 or C14X2 copy of I8 texels `levels` (rows of bytes) drawn through the palette."""
    scale = 15 if fmt == 8 else 255
    out = []
    for u in levels:
        i = copy_index(u, scale)
        out += palette_colour(tlut_fmt, palette[2 * i] << 8 | palette[2 * i + 1])
    return bytes(out)


def main(argv):
    if argv[1] == "stable":
        print(" ".join(str(u) for u in stable_levels()))
        return
    if argv[1] == "indexed-copy":
        fmt, w, h, tlut_fmt = (int(a, 0) for a in argv[2:6])
        lines = sys.stdin.read().split("\n")
        levels = decode(1, w, h, bytes.fromhex(lines[0]))[::4]
        print(indexed_copy(fmt, w, h, levels, tlut_fmt, bytes.fromhex(lines[1])).hex())
        return
    fmt, w, h = (int(a, 0) for a in argv[1:4])
    lines = sys.stdin.read().split("\n")
    data = bytes.fromhex(lines[0])
    tlut_fmt, palette = 0, b""
    if fmt in (8, 9, 10):
        tlut_fmt, entries = int(argv[4]), int(argv[5])
        palette = bytes.fromhex(lines[1])[:2 * entries]
    print(decode(fmt, w, h, data, tlut_fmt, palette).hex())


if __name__ == "__main__":
    main(sys.argv)
