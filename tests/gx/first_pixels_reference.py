#!/usr/bin/env python3
"""Expected pixels of the first-pixels scene, computed from the scene itself:
pixel-space quads (an orthographic projection onto a 640 x 480 viewport),
RGB5A3 texel decoding, the TEV pass and modulate formulas and the source-alpha
blend.

Output: one line "tex w0 .. w15" with the 4 x 4 RGB5A3 texels (big-endian
words, row-major, one tile), one line "quad NAME x0 y0 x1 y1 r g b a" per
rectangle of the scene, then one line per sample point "x y r g b a tolerance".

With --png RAW WIDTH HEIGHT OUT it instead writes the RGBA bytes of RAW as a
PNG file.
"""
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gfx"))
from tev_reference import tev_regular  # noqa: E402

TEXELS = [
    0x8000 | (31 << 10) | (0 << 5) | 0, 0x8000 | (0 << 10) | (31 << 5) | 0,
    0x8000 | (0 << 10) | (0 << 5) | 31, 0x8000 | (31 << 10) | (31 << 5) | 31,
    0x8000 | (10 << 10) | (20 << 5) | 30, 0x8000 | (5 << 10) | (17 << 5) | 9,
    (7 << 12) | (15 << 8) | (8 << 4) | 1, (3 << 12) | (2 << 8) | (9 << 4) | 15,
    0x8000 | (1 << 10) | (2 << 5) | 3, 0x8000 | (16 << 10) | (8 << 5) | 4,
    (5 << 12) | (12 << 8) | (3 << 4) | 6, 0x8000 | (30 << 10) | (29 << 5) | 28,
    (0 << 12) | (15 << 8) | (15 << 4) | 15, 0x8000 | (21 << 10) | (11 << 5) | 25,
    0x8000 | (7 << 10) | (14 << 5) | 21, (6 << 12) | (1 << 8) | (14 << 4) | 7,
]


def rgb5a3(w):
    if w & 0x8000:
        c = [(w >> 10) & 31, (w >> 5) & 31, w & 31]
        return [(v << 3) | (v >> 2) for v in c] + [255]
    a = (w >> 12) & 7
    c = [(w >> 8) & 15, (w >> 4) & 15, w & 15]
    return [(v << 4) | v for v in c] + [(a << 5) | (a << 2) | (a >> 1)]


def modulate(t, r):
    # TEV d + lerp(a, b, c) with a = 0, b = texel, c = rasterised colour.
    return [max(0, min(255, tev_regular(0, tv, rv, 0, 0, 0, False))) for tv, rv in zip(t, r)]


def blend(src, dst):
    a = src[3] / 255.0
    out = [s / 255.0 * a + d / 255.0 * (1 - a) for s, d in zip(src[:3], dst[:3])]
    out.append(a * a + dst[3] / 255.0 * (1 - a))
    return [int(round(v * 255)) for v in out]


BLACK = [0, 0, 0, 0]
QUAD1 = ((16, 16, 112, 112), [200, 40, 90, 255])
TEXQ = ((128, 16, 192, 80), [255, 128, 64, 255])
ALPHAQ = ((64, 64, 160, 160), [20, 220, 120, 128])
DEPTH_A = ((240, 16, 336, 112), [255, 0, 0, 255])
DEPTH_B = ((288, 64, 384, 160), [0, 255, 0, 255])
DEPTH_C = ((320, 16, 400, 48), [0, 0, 255, 255])
CULL_CW = ((16, 200, 80, 264), [255, 255, 0, 255])
CULL_CCW = ((96, 200, 160, 264), [0, 255, 255, 255])
TRIS = ((200, 200, 264, 264), [255, 0, 255, 255])
CLEAR = ((400, 200, 480, 280), [10, 20, 30, 255])


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--png":
        raw, w, h, out = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
        data = open(raw, "rb").read()
        rows = b"".join(b"\0" + data[y * w * 4:(y + 1) * w * 4] for y in range(h))

        def chunk(kind, body):
            return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

        png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
        png += chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")
        open(out, "wb").write(png)
        return
    print("tex " + " ".join(str(w) for w in TEXELS))
    for name in ("QUAD1", "TEXQ", "ALPHAQ", "DEPTH_A", "DEPTH_B", "DEPTH_C", "CULL_CW", "CULL_CCW", "TRIS", "CLEAR"):
        rect, colour = globals()[name]
        print("quad", name, *rect, *colour)
    samples = []

    def centre(rect, fx=0.5, fy=0.5):
        x0, y0, x1, y1 = rect
        return int(x0 + (x1 - x0) * fx), int(y0 + (y1 - y0) * fy)

    # Flat vertex colour, away from the blended quad.
    samples.append((*centre(QUAD1[0], 0.25, 0.25), QUAD1[1], 0))
    # Each texel's centre: 16 x 16 pixels per texel, nearest, modulated.
    x0, y0, _, _ = TEXQ[0]
    for j in range(4):
        for i in range(4):
            if (y0 + 16 * j + 8) >= 64 and (x0 + 16 * i + 8) < 160:
                continue  # under the blended quad
            t = rgb5a3(TEXELS[j * 4 + i])
            samples.append((x0 + 16 * i + 8, y0 + 16 * j + 8, modulate(t, TEXQ[1]), 0))
    # Blend over the flat quad and over the cleared background.
    samples.append((90, 100, blend(ALPHAQ[1], QUAD1[1]), 1))
    samples.append((100, 140, blend(ALPHAQ[1], BLACK), 1))
    # Depth: A in front of B (drawn later, farther); C nearer than A.
    samples.append((260, 90, DEPTH_A[1], 0))
    samples.append((310, 90, DEPTH_A[1], 0))  # A over B
    samples.append((360, 130, DEPTH_B[1], 0))
    samples.append((328, 30, DEPTH_C[1], 0))  # C over A
    samples.append((380, 30, DEPTH_C[1], 0))
    # Clockwise on screen survives back-face culling; counter-clockwise does not.
    samples.append((*centre(CULL_CW[0]), CULL_CW[1], 0))
    samples.append((*centre(CULL_CCW[0]), BLACK, 0))
    # Two triangles of one merged draw.
    samples.append((*centre(TRIS[0], 0.75, 0.25), TRIS[1], 0))
    samples.append((*centre(TRIS[0], 0.25, 0.75), TRIS[1], 0))
    # The scissored clear, and nothing of the clear outside the target.
    samples.append((*centre(CLEAR[0]), CLEAR[1], 0))
    samples.append((396, 240, BLACK, 0))
    samples.append((639, 479, BLACK, 0))
    samples.append((600, 400, BLACK, 0))
    for x, y, c, tol in samples:
        print(x, y, *c, tol)


if __name__ == "__main__":
    main()
