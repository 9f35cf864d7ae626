#!/usr/bin/env python3
"""PNG files written from known pixels with zlib and struct (the published
PNG format), and the RGBA8 texels a reader must give for each.

png_fixtures.py OUTDIR prints one line per file: name width height rgba-hex.
png_fixtures.py --rgba OUT W H SEED writes a W x H RGBA8 file of seeded noise.
png_fixtures.py --flat OUT W H writes a W x H RGBA8 file of one colour (40, 90, 200, 255).
"""
import random
import struct
import sys
import zlib


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(width, height, depth, colour, rows, extra=b""):
    raw = b"".join(b"\x00" + r for r in rows)  # filter type 0 on every row
    ihdr = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra + chunk(b"IDAT", zlib.compress(raw)) +
            chunk(b"IEND", b""))


def fixtures():
    out = {}
    # 8-bit palette with a transparency chunk shorter than the palette.
    palette = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (10, 20, 30)]
    alphas = [0, 128, 255]
    idx = [[0, 1, 2, 3], [3, 2, 1, 0]]
    rgba = b"".join(bytes(palette[i]) + bytes([alphas[i] if i < len(alphas) else 255]) for r in idx for i in r)
    extra = chunk(b"PLTE", b"".join(bytes(c) for c in palette)) + chunk(b"tRNS", bytes(alphas))
    out["palette_trns"] = (png(4, 2, 8, 3, [bytes(r) for r in idx], extra), 4, 2, rgba)
    # 16-bit grey: the high byte counts.
    grey = [[0x1234, 0xFF01], [0x0080, 0x7FFF]]
    rgba = b"".join(bytes([v >> 8] * 3 + [255]) for r in grey for v in r)
    out["grey16"] = (png(2, 2, 16, 0, [b"".join(struct.pack(">H", v) for v in r) for r in grey]), 2, 2, rgba)
    # 8-bit grey with alpha.
    ga = [[(10, 200), (250, 0)], [(128, 128), (0, 255)]]
    rgba = b"".join(bytes([g, g, g, a]) for r in ga for g, a in r)
    out["grey_alpha"] = (png(2, 2, 8, 4, [b"".join(bytes(p) for p in r) for r in ga]), 2, 2, rgba)
    # 8-bit RGB: alpha becomes 255.
    rgb = [[(1, 2, 3), (4, 5, 6), (7, 8, 9)], [(200, 100, 50), (0, 0, 0), (255, 255, 255)]]
    rgba = b"".join(bytes(p) + b"\xff" for r in rgb for p in r)
    out["rgb"] = (png(3, 2, 8, 2, [b"".join(bytes(p) for p in r) for r in rgb]), 3, 2, rgba)
    # 2-bit grey: expanded to 8 bits.
    rows = [bytes([0b00011011])]
    rgba = b"".join(bytes([v * 85] * 3 + [255]) for v in (0, 1, 2, 3))
    out["grey2"] = (png(4, 1, 2, 0, rows), 4, 1, rgba)
    # A header claiming 100000 x 100000 with almost no data.
    out["huge"] = (png(100000, 100000, 8, 6, [b"\0\0\0\0"]), 100000, 100000, b"")
    # 16384 x 16384 RGBA8 (1 GiB of pixels, within the largest texture) in 69
    # bytes: far more than deflate can expand them to.
    claim = png(16384, 16384, 8, 6, [b"\0\0\0"])
    assert len(claim) == 69, len(claim)
    out["claim"] = (claim, 16384, 16384, b"")
    return out


def main():
    if sys.argv[1] == "--flat":
        # One colour: the densest deflate gets.
        path, w, h = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
        open(path, "wb").write(png(w, h, 8, 6, [bytes([40, 90, 200, 255]) * w] * h))
        return
    if sys.argv[1] == "--rgba":
        path, w, h, seed = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
        rnd = random.Random(seed)
        rows = [rnd.randbytes(w * 4) for _ in range(h)]
        open(path, "wb").write(png(w, h, 8, 6, rows))
        return
    for name, (data, w, h, rgba) in fixtures().items():
        open(f"{sys.argv[1]}/{name}.png", "wb").write(data)
        print(name, w, h, rgba.hex() or "-")


main()
