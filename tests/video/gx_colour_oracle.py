#!/usr/bin/env python3
"""Writes the RGBA bytes of every 16-bit GX vertex colour: first the 65,536
RGB565 values, then the 65,536 RGBA4 values, four bytes each.

RGB565: red in bits 15-11, green 10-5, blue 4-0, each widened to 0-255 by
scaling to 255 with truncation; alpha 255. RGBA4: four nibbles red, green,
blue, alpha in stream order, each times 17."""
import sys

out = bytearray()
for v in range(65536):
    out += bytes(((v >> 11) * 255 // 31, ((v >> 5) & 63) * 255 // 63, (v & 31) * 255 // 31, 255))
for v in range(65536):
    out += bytes(((v >> 12) * 17, ((v >> 8) & 15) * 17, ((v >> 4) & 15) * 17, (v & 15) * 17))
with open(sys.argv[1], "wb") as f:
    f.write(out)
