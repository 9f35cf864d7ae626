#!/usr/bin/env python3
"""The 32 guest bytes of an SDK texture object from its initialiser's arguments,
written from the published register layout: argv = image width height format
wrapS wrapT mipmap, each as a number; prints the bytes as hex."""
import math
import struct
import sys

# Texels per load tile (log2 width, log2 height) and the load class, by format & 15.
TILES = {0: (3, 3, 1), 1: (3, 2, 2), 2: (3, 2, 2), 3: (2, 2, 2), 4: (2, 2, 2), 5: (2, 2, 2), 6: (2, 2, 3),
         8: (3, 3, 1), 9: (3, 2, 2), 10: (2, 2, 2), 14: (3, 3, 0)}


def encode(image, w, h, fmt, ws, wt, mip):
    palette = fmt in (8, 9, 10)
    mag = 1  # linear
    if mip:
        minf = 5 if palette else 6  # hardware code of LIN_MIP_NEAR / LIN_MIP_LIN
    else:
        minf = 4  # LINEAR
    mode0 = (ws & 3) | (wt & 3) << 2 | mag << 4 | minf << 5
    mode1 = (int(math.log2(max(w, h))) << 12) if mip else 0
    phys = image & 0x1FFFFFFF if image >= 0x80000000 else image
    if 0xC0000000 <= image:
        phys = image - 0xC0000000
    elif 0x90000000 <= image:
        phys = image & 0x17FFFFFF
    elif 0x80000000 <= image:
        phys = image & 0x01FFFFFF
    image0 = ((w - 1) & 0x3FF) | ((h - 1) & 0x3FF) << 10 | (fmt & 15) << 20
    tw, th, cls = TILES.get(fmt & 15, (2, 2, 2))
    loads = (((w + (1 << tw) - 1) >> tw) * ((h + (1 << th) - 1) >> th)) & 0x7FFF
    return struct.pack(">IIIIIIIHBB", mode0, mode1, image0, (phys >> 5) & 0xFFFFFF, 0, fmt, 0, loads, cls,
                       (1 if mip else 0) | 2)


print(encode(*[int(a, 0) for a in sys.argv[1:8]]).hex())
