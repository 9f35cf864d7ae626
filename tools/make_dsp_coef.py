#!/usr/bin/env python3
"""Generates dsp_coef.bin, the resampler's coefficient table: 4 sets of 128
phases of 4 signed 16-bit taps, big-endian (4096 bytes).

The taps of phase k weigh the samples s[n-3], s[n-2], s[n-1], s[n] and
interpolate at t = k/128 between s[n-2] and s[n-1]; with the mixer's shift by
15 a phase summing to 32768 passes a constant unchanged.
  set 2: 4-point Lagrange cubic (plain interpolation)
  set 1: Kaiser-windowed (beta 2.5) sinc low-pass at 0.75 of the input Nyquist
  set 0: the same at 0.5 (for voices pitched far up)
  set 3: a copy of set 2

Usage: make_dsp_coef.py OUTPUT"""
import math
import struct
import sys

PHASES = 128
UNITY = 32768
BETA = 2.5
POSITIONS = (-1.0, 0.0, 1.0, 2.0)  # of s[n-3] .. s[n] relative to s[n-2]


def lagrange(t):
    taps = []
    for j, xj in enumerate(POSITIONS):
        w = 1.0
        for m, xm in enumerate(POSITIONS):
            if m != j:
                w *= (t - xm) / (xj - xm)
        taps.append(w)
    return taps


def bessel_i0(x):
    total, term, k = 1.0, 1.0, 1
    while term > 1e-17 * total:
        term *= (x / (2 * k)) ** 2
        total += term
        k += 1
    return total


def windowed_sinc(t, cutoff):
    taps = []
    for xj in POSITIONS:
        d = xj - t  # distance of the tap from the interpolation point, in samples
        arg = cutoff * d
        sinc = 1.0 if arg == 0 else math.sin(math.pi * arg) / (math.pi * arg)
        r = d / 2.0
        window = bessel_i0(BETA * math.sqrt(max(0.0, 1.0 - r * r))) / bessel_i0(BETA)
        taps.append(cutoff * sinc * window)
    total = sum(taps)
    return [v / total for v in taps]


def quantise(taps):
    """Rounds to integers summing to exactly UNITY, each within int16."""
    q = [int(round(v * UNITY)) for v in taps]
    # The rounding residual goes to the tap that carries the most weight.
    q[max(range(4), key=lambda j: abs(q[j]))] += UNITY - sum(q)
    # Unity itself does not fit: the excess moves to the other middle tap.
    for j, other in ((1, 2), (2, 1)):
        if q[j] > 32767:
            q[other] += q[j] - 32767
            q[j] = 32767
    assert sum(q) == UNITY and all(-32768 <= v <= 32767 for v in q), q
    return q


def table():
    sets = []
    for design in (lambda t: windowed_sinc(t, 0.5), lambda t: windowed_sinc(t, 0.75), lagrange):
        sets.append([quantise(design(k / PHASES)) for k in range(PHASES)])
    sets.append(sets[2])
    return sets


def encode(sets):
    return b"".join(struct.pack(">4h", *phase) for s in sets for phase in s)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    data = encode(table())
    assert len(data) == 4096
    with open(sys.argv[1], "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
