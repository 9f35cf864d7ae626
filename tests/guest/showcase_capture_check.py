#!/usr/bin/env python3
"""Finds the showcase's notes in what SDL's disk driver captured, from the
disc's sample file alone:

  TONES    the disc's audio/tones.bin (make_disc.py's ax_tones)
  CAPTURE  little-endian 16-bit stereo frames at 32 kHz

A note is a stretch of at least one whole loop (320 frames) where both
channels are the 1 kHz or the 2 kHz PCM loop of the file, at some phase and
level, with the rest at least 30 dB below it. Prints how many notes of each
it found; fails unless there is at least the number asked of each.

Usage: showcase_capture_check.py TONES CAPTURE LOW HIGH"""
import os
import sys

import numpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ax_capture_check import read_tones  # noqa: E402

LOOP = 320


def fit(window, loop):
    """Level and residual (dB below the fit) of the loop's best phase in window."""
    rolls = numpy.stack([numpy.roll(loop, -p)[:len(window)] for p in range(LOOP)])
    dots = rolls @ window
    best = int(numpy.argmax(numpy.abs(dots)))
    template = rolls[best]
    scale = dots[best] / (template @ template)
    residual = window - scale * template
    fitted = numpy.sum((scale * template) ** 2)
    if fitted == 0:
        return 0.0, 0.0
    return abs(scale), 10 * numpy.log10(fitted / max(numpy.sum(residual ** 2), 1e-9))


def notes(frames, loop):
    """Starts of the stretches where both channels carry the loop."""
    found, inside = [], False
    for at in range(0, len(frames) - LOOP, LOOP):
        window = frames[at:at + LOOP]
        ok = True
        for channel in (0, 1):
            level, clear = fit(window[:, channel].astype(float), loop)
            ok = ok and level > 0.1 and clear > 30
        if ok and not inside:
            found.append(at)
        inside = ok
    return found


def main():
    tones_path, capture_path, low, high = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    pcm, _, tone2k = read_tones(tones_path)
    data = open(capture_path, "rb").read()
    frames = numpy.frombuffer(data[:len(data) - len(data) % 4], dtype="<i2").reshape(-1, 2)
    lows = notes(frames, numpy.asarray(pcm, dtype=float))
    highs = notes(frames, numpy.asarray(tone2k, dtype=float))
    print("showcase: %d frames captured, 1 kHz notes at %s, 2 kHz notes at %s" % (len(frames), lows, highs))
    if len(lows) < low or len(highs) < high:
        print("FAIL: wanted at least %d 1 kHz and %d 2 kHz notes" % (low, high))
        sys.exit(1)


if __name__ == "__main__":
    main()
