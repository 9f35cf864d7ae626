#!/usr/bin/env python3
"""Independent figures of the video interface, written from its description:

  vi_oracle.py ticks MICROS...            time-base ticks of each retrace period
  vi_oracle.py lock HZ VBLANK START N     locked period (ns) after each of N
                                          retraces, 0 when the clock is not locked
  vi_oracle.py lines (MODE SCALE W H)...  frame-buffer lines and camera aspect of
                                          display-settings boundaries, in float32
  vi_oracle.py fps MS...                  the frame-rate line's rate, worst frame,
                                          jitter and count over 20 ms for frame times
"""
import math
import sys

import numpy as np

f32 = np.float32


def ticks(micros):
    return micros * 1000 * 81 // 2000


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def lock(hz, vblank, start, n):
    refresh = 1e9 / hz
    period_ns = int(refresh)
    f = 1e9 / period_ns
    g = int(math.floor(f * 0.016666666666666666 + 0.5))
    locked = 1 <= g <= 8 and abs(f / g - 60) < 1.2
    out, last, effective = [], start, 16666 * 1000
    for _ in range(n):
        last += effective
        if not locked:
            out.append(0)
            effective = 16666 * 1000
            continue
        length = period_ns
        target = (length // 2 - 6_500_000) % length
        phase = (last - vblank) % length
        diff = phase - target
        if diff > length // 2:
            diff -= length
        if diff < -(length // 2):
            diff += length
        adjustment = max(-100_000, min(100_000, trunc_div(-diff, 20)))
        effective = g * length + adjustment
        out.append(effective)
    return out


def lines(mode, scale, w, h):
    wide16 = f32(1.7777778)
    cinema = f32(2.39)
    fw, fh = f32(w), f32(h)
    wide = w and h and fw / fh > wide16
    if scale <= 0 and w and h:
        if mode == 2:
            n = fh if wide else min(fw / wide16, fh)
        elif mode == 0:
            n = min(fw / f32(1.3333334), fh)
        elif mode == 3:
            n = min(fw / cinema, fh)
        else:
            n = min(fw / wide16, fh)
    else:
        n = f32(scale) * f32(480) if scale > 0 else f32(0)
    if mode == 2 and wide:
        camera = fw / fh
    elif mode in (1, 2):
        camera = wide16
    elif mode == 3:
        camera = cinema
    else:
        camera = f32(0)
    return f32(n), f32(camera)


def fps(frames):
    n = len(frames)
    window = sum(frames)
    mean = window / n
    jitter = math.sqrt(max(0.0, sum(f * f for f in frames) / n - mean * mean))
    return "fps %.1f: ... worst frame %.1f ms, jitter %.2f ms, %d over 20 ms" % (
        n * 1000 / window, max(frames), jitter, sum(1 for f in frames if f > 20))


def main(argv):
    if argv[0] == "ticks":
        print(" ".join(str(ticks(int(m))) for m in argv[1:]))
    elif argv[0] == "lock":
        print(" ".join(str(p) for p in lock(float(argv[1]), int(argv[2]), int(argv[3]), int(argv[4]))))
    elif argv[0] == "lines":
        for at in range(1, len(argv), 4):
            n, camera = lines(int(argv[at]), float(argv[at + 1]), int(argv[at + 2]), int(argv[at + 3]))
            print("%.9g %.9g" % (n, camera))
    elif argv[0] == "fps":
        print(fps([float(a) for a in argv[1:]]))


if __name__ == "__main__":
    main(sys.argv[1:])
