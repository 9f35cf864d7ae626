#!/usr/bin/env python3
"""EFB copies as the console defines them, written from the published formulas:
the 24-bit depth of a reversed float depth buffer, the texels of each depth
copy format, and the tiled guest layout a copy is written back to RAM in.

  efb_copy_reference.py depth FORMAT            texels of the 16x16 ramp (x + 16y) / 256
  efb_copy_reference.py encode FORMAT W H SW SH  stdin: hex RGBA source rows; stdout: hex guest bytes
  efb_copy_reference.py pattern                  the blocks to draw: x0 y0 x1 y1 r g b a z
  efb_copy_reference.py copies                   the copies of an EFB (see copies())

Every output is one line of hex.
"""
import struct
import sys


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def z24(d):
    """Console depth of a stored depth d, each step rounded to float32."""
    t = min(max(f32(1.0 - d), 0.0), 1.0)
    v = f32(f32(t * 16777215.0) + 0.5)
    return min(int(v), 0xFFFFFF)


def depth_texel(fmt, z):
    hi, mid, lo = (z >> 16) & 0xFF, (z >> 8) & 0xFF, z & 0xFF
    if fmt == 0x11:
        return [hi] * 4
    if fmt == 0x13:
        return [hi, hi, hi, 255]
    if fmt == 0x16:
        return [hi, mid, lo, 255]
    if fmt == 0x30:
        return [(hi >> 4) * 17] * 4
    if fmt == 0x39:
        return [mid] * 4
    if fmt == 0x3A:
        return [lo] * 4
    if fmt == 0x3C:
        return [lo, lo, lo, mid]
    raise ValueError(fmt)


# format -> (kind, tile width, tile height, bytes per tile)
NIB, BYTE, TWO_NIB, TWO_BYTES, RGB565, RGB5A3, PLANES = range(7)
TILES = {}
for f in (0x00, 0x20, 0x30):
    TILES[f] = (NIB, 8, 8, 32)
for f in (0x01, 0x11, 0x27, 0x28, 0x29, 0x2A, 0x39, 0x3A):
    TILES[f] = (BYTE, 8, 4, 32)
for f in (0x02, 0x22):
    TILES[f] = (TWO_NIB, 8, 4, 32)
for f in (0x03, 0x13, 0x23, 0x2B, 0x2C, 0x3C):
    TILES[f] = (TWO_BYTES, 4, 4, 32)
TILES[0x04] = (RGB565, 4, 4, 32)
TILES[0x05] = (RGB5A3, 4, 4, 32)
for f in (0x06, 0x16):
    TILES[f] = (PLANES, 4, 4, 64)


def encoded_size(fmt, w, h):
    if fmt not in TILES or w == 0 or h == 0:
        return 0
    _, tw, th, tb = TILES[fmt]
    return -(-w // tw) * -(-h // th) * tb


def encode(fmt, w, h, src, sw, sh):
    """src: rows of RGBA lists, sw x sh; nearest texel at each copy texel's centre."""
    kind, tw, th, tb = TILES[fmt]
    out = bytearray(encoded_size(fmt, w, h))
    tiles_x, tiles_y = -(-w // tw), -(-h // th)
    t = 0
    for ty in range(tiles_y):
        for tx in range(tiles_x):
            base = t * tb
            for iy in range(th):
                for ix in range(tw):
                    i = iy * tw + ix
                    x, y = min(tx * tw + ix, w - 1), min(ty * th + iy, h - 1)
                    sx = min(((2 * x + 1) * sw) // (2 * w), sw - 1)
                    sy = min(((2 * y + 1) * sh) // (2 * h), sh - 1)
                    r, g, b, a = src[sy][sx]
                    if kind == NIB:
                        out[base + i // 2] |= (r >> 4) << (0 if i & 1 else 4)
                    elif kind == BYTE:
                        out[base + i] = r
                    elif kind == TWO_NIB:
                        out[base + i] = (a & 0xF0) | (r >> 4)
                    elif kind == TWO_BYTES:
                        out[base + 2 * i:base + 2 * i + 2] = bytes([a, r])
                    elif kind == RGB565:
                        v = (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3)
                        out[base + 2 * i:base + 2 * i + 2] = v.to_bytes(2, "big")
                    elif kind == RGB5A3:
                        if a > 0xDF:
                            v = 0x8000 | (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3)
                        else:
                            v = (a >> 5) << 12 | (r >> 4) << 8 | (g >> 4) << 4 | (b >> 4)
                        out[base + 2 * i:base + 2 * i + 2] = v.to_bytes(2, "big")
                    else:
                        out[base + 2 * i:base + 2 * i + 2] = bytes([a, r])
                        out[base + 32 + 2 * i:base + 32 + 2 * i + 2] = bytes([g, b])
            t += 1
    return bytes(out)


# Colour conversions of the copy pass: every output channel as a byte.
def unorm(v):
    return int(min(max(v, 0.0), 1.0) * 255.0 + 0.5)


def intensity(c):
    return 0.257 * c[0] / 255.0 + 0.504 * c[1] / 255.0 + 0.098 * c[2] / 255.0 + 16.0 / 255.0


def q4(v):
    return min(int(v * 16.0) * 17, 255)


def a8(a):
    a6 = int(a / 255.0 * 63.0 + 0.5)
    return a6 * 4 + a6 // 16


def colour_texel(fmt, c):
    r, g, b, a = c
    if fmt == 0x00:
        return [q4(intensity(c))] * 4
    if fmt == 0x01:
        return [unorm(intensity(c))] * 4
    if fmt == 0x02:
        i = q4(intensity(c))
        return [i, i, i, q4(a / 255.0)]
    if fmt == 0x03:
        i = unorm(intensity(c))
        return [i, i, i, a]
    if fmt == 0x04:
        return [r, g, b, 255]
    if fmt == 0x20:
        return [q4(r / 255.0)] * 4
    if fmt == 0x22:
        v = q4(r / 255.0)
        return [v, v, v, q4(a / 255.0)]
    if fmt == 0x23:
        return [r, r, r, a]
    if fmt == 0x27:
        return [a8(a)] * 4
    if fmt == 0x28:
        return [r] * 4
    if fmt == 0x29:
        return [g] * 4
    if fmt == 0x2A:
        return [b] * 4
    if fmt == 0x2B:
        return [r, r, r, g]
    if fmt == 0x2C:
        return [g, g, g, b]
    return [r, g, b, a]  # no conversion: the resolved colour


DEPTH_FORMATS = (0x11, 0x13, 0x16, 0x30, 0x39, 0x3A, 0x3C)


def margins_ok(c):
    """Intensity far enough from every rounding edge that float order cannot move a byte."""
    i = intensity(c)
    frac8 = i * 255.0 - int(i * 255.0)
    frac4 = i * 16.0 - int(i * 16.0)
    return abs(frac8 - 0.5) > 0.02 and 0.02 < frac4 < 0.98


def filtered(prev, cur, nxt, w):
    return [min((prev[k] * w[0] + cur[k] * w[1] + nxt[k] * w[2]) // 64, 255) for k in range(3)]


# The pattern: blocks of 8 x 4 pixels over a 64 x 48 EFB, each one colour at
# one depth; colours whose intensity (alone and through the filter's row mix
# with the blocks above and below) sits near no rounding edge.
BLOCK_W, BLOCK_H, EFB_W, EFB_H = 8, 4, 64, 48
PATTERN_WEIGHTS = (16, 32, 16)


def pattern():
    import random
    rng = random.Random(0xC0B7)
    cols, rows = EFB_W // BLOCK_W, EFB_H // BLOCK_H
    grid = [[None] * cols for _ in range(rows)]
    w = PATTERN_WEIGHTS
    for by in range(rows):
        for bx in range(cols):
            while True:
                c = [rng.randrange(256) for _ in range(3)] + [rng.randrange(256)]
                mixes = [c, filtered(c, c, c, w) + [0]]
                if by > 0:
                    a = grid[by - 1][bx]
                    mixes += [filtered(a, a, c, w) + [0], filtered(a, c, c, w) + [0]]
                if all(margins_ok(m) for m in mixes):
                    grid[by][bx] = c
                    break
    out = []
    for by in range(rows):
        for bx in range(cols):
            n = by * cols + bx
            z = -(0.05 + 0.9 * n / (rows * cols))
            out.append((bx * BLOCK_W, by * BLOCK_H, (bx + 1) * BLOCK_W, (by + 1) * BLOCK_H, *grid[by][bx], z))
    return out


def copies(lines):
    """stdin: W H / colour hex / depth hex (float32 LE) / x y w h pf w0 w1 w2 clampTop clampBottom dstAlpha /
    formats. stdout: one line per format: format texels-hex bytes-hex (or - without readback)."""
    W, H = (int(v) for v in lines[0].split())
    colour = bytes.fromhex(lines[1])
    depth = bytes.fromhex(lines[2])
    x0, y0, cw, ch, pf, w0, w1, w2, ctop, cbot, dst = (int(v) for v in lines[3].split())
    formats = [int(v, 0) for v in lines[4].split()]
    weights = (w0, w1, w2)
    filt = weights != (0, 64, 0)
    lo, hi = (y0 if ctop else 0), (y0 + ch - 1 if cbot else H - 1)

    def efb(x, y):
        y = min(max(y, lo), hi)
        c = list(colour[(y * W + x) * 4:(y * W + x) * 4 + 4])
        if pf == 1 and dst >= 0:
            c[3] = dst
        return c

    def z_at(x, y):
        y = min(max(y, lo), hi)
        return z24(struct.unpack_from("<f", depth, (y * W + x) * 4)[0])

    out = []
    for fmt in formats:
        texels = []
        for j in range(ch):
            for i in range(cw):
                x, y = x0 + i, y0 + j
                if fmt in DEPTH_FORMATS:
                    if filt:
                        zs = [z_at(x, y - 1), z_at(x, y), z_at(x, y + 1)]
                        bs = [[(z >> 16) & 0xFF, (z >> 8) & 0xFF, z & 0xFF] for z in zs]
                        comb = [(bs[0][k] * w0 + bs[1][k] * w1 + bs[2][k] * w2) >> 6 for k in range(3)]
                        if w0 + w1 + w2 >= 128:
                            comb = [v & 0x1FF for v in comb]
                        comb = [min(v, 255) for v in comb]
                        z = comb[0] << 16 | comb[1] << 8 | comb[2]
                    else:
                        z = z_at(x, y)
                    texels.append(depth_texel(fmt, z))
                    continue
                c = efb(x, y)
                if filt:
                    c = filtered(efb(x, y - 1), c, efb(x, y + 1), weights) + [c[3]]
                if pf != 1:
                    c[3] = 255
                texels.append(colour_texel(fmt, c))
        rows = [texels[j * cw:(j + 1) * cw] for j in range(ch)]
        flat = bytes(v for t in texels for v in t)
        ram = encode(fmt, cw, ch, rows, cw, ch).hex() if fmt in TILES else "-"
        out.append(f"{fmt} {flat.hex()} {ram}")
    return out


def rows_of(data, w, h):
    return [[list(data[(y * w + x) * 4:(y * w + x) * 4 + 4]) for x in range(w)] for y in range(h)]


def main(argv):
    if argv[1] == "depth":
        fmt = int(argv[2], 0)
        out = []
        for y in range(16):
            for x in range(16):
                out += depth_texel(fmt, z24((x + 16 * y) / 256.0))
        print(bytes(out).hex())
    elif argv[1] == "pattern":
        for b in pattern():
            print(" ".join(str(v) for v in b))
    elif argv[1] == "copies":
        print("\n".join(copies(sys.stdin.read().split("\n"))))
    elif argv[1] == "encode":
        fmt, w, h, sw, sh = (int(a, 0) for a in argv[2:7])
        src = bytes.fromhex(sys.stdin.read().strip())
        print(encode(fmt, w, h, rows_of(src, sw, sh), sw, sh).hex())
    else:
        raise SystemExit("unknown mode " + argv[1])


if __name__ == "__main__":
    main(sys.argv)
