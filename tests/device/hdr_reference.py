#!/usr/bin/env python3
"""Expected scRGB output of the HDR present pipeline.

Arguments: paper white and peak in nits. Standard input: one texel per line
as three bytes "r g b" (the sampled RGBA8 colour). Output: per line the four
expected floats. The tone mapping:
  P = max(paper, 80), L = max(peak, P), k = L / P - 1, s = P / 80
  sdr = max(c, 0) ** 2.2 per channel
  lum = 0.2126 sdr.r + 0.7152 sdr.g + 0.0722 sdr.b
  out = sdr * (1 + k lum^4) * s, alpha 1
"""
import sys


def main():
    paper, peak = float(sys.argv[1]), float(sys.argv[2])
    p = max(paper, 80.0)
    l = max(peak, p)
    k = l / p - 1.0
    s = p / 80.0
    for line in sys.stdin:
        if not line.strip():
            continue
        sdr = [max(int(v) / 255.0, 0.0) ** 2.2 for v in line.split()]
        lum = 0.2126 * sdr[0] + 0.7152 * sdr[1] + 0.0722 * sdr[2]
        out = [v * (1.0 + k * lum ** 4) * s for v in sdr]
        print(" ".join(f"{v:.7f}" for v in out) + " 1.0")


if __name__ == "__main__":
    main()
