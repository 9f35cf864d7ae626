#!/usr/bin/env python3
"""Checks what the example guest's audio demo played, from the files alone:

  DUMP     the blocks as the guest wrote them (AUDIO_RAW_DUMP): big-endian
           frames, right sample first
  CAPTURE  what SDL's disk driver wrote: 16-bit little-endian frames, left
           first, in device buffers of 512 frames; a buffer the queue could not
           fill ends in silence

The first BLOCKS blocks of the dump must be the demo's tones (left
round(16384 sin(2 pi 1000 i / 32000)), right round(8192 sin(2 pi 1500 i /
32000)), within 1); the capture must be the dump with the samples swapped and
the channels exchanged, apart from the silence SDL inserts (it may end
early, by what the queue and the device held at exit);
sox must find the channel peaks at -6.02 and -12.04 dBFS, and each channel's
tone must stand 40 dB above the other's.

Usage: audio_capture_check.py DUMP CAPTURE BLOCKS"""
import math
import re
import struct
import subprocess
import sys

import numpy

FRAME = 4
BUFFER_FRAMES = 512
BLOCK_FRAMES = 160
QUEUE_LIMIT_FRAMES = 32000 * 120 // 1000


def tone(i):
    left = round(16384 * math.sin(2 * math.pi * 1000 * i / 32000))
    right = round(8192 * math.sin(2 * math.pi * 1500 * i / 32000))
    return left, right


def fail(message):
    print("FAIL:", message)
    sys.exit(1)


def align(capture, expected):
    """Walks the capture buffer by buffer. Each buffer holds the next frames of
    the expected stream followed by silence; since the tones have silent frames
    of their own, every split point consistent so far is kept. Returns how many
    expected frames the capture holds, or None when it is not that stream."""
    positions = {0}
    for at in range(0, len(capture), BUFFER_FRAMES):
        chunk = capture[at:at + BUFFER_FRAMES]
        silent_from = len(chunk)
        while silent_from > 0 and chunk[silent_from - 1] == (0, 0):
            silent_from -= 1
        following = set()
        for pos in positions:
            n = 0
            while n < len(chunk) and pos + n < len(expected) and chunk[n] == expected[pos + n]:
                n += 1
            following.update(pos + m for m in range(silent_from, n + 1))
        if not following:
            return None
        positions = following
    return max(positions)


def level_db(samples, frequency):
    x = numpy.asarray(samples, dtype=float)
    window = numpy.hanning(len(x))
    n = numpy.arange(len(x))
    bin_value = numpy.sum(x * window * numpy.exp(-2j * math.pi * frequency * n / 32000))
    return 20 * math.log10(abs(bin_value) + 1e-9)


def main():
    dump_path, capture_path, blocks = sys.argv[1], sys.argv[2], int(sys.argv[3])
    dump = open(dump_path, "rb").read()
    capture = open(capture_path, "rb").read()
    if len(dump) < blocks * BLOCK_FRAMES * FRAME:
        fail("the dump holds %d bytes, fewer than %d blocks" % (len(dump), blocks))

    guest = [struct.unpack_from(">hh", dump, k) for k in range(0, len(dump) - len(dump) % FRAME, FRAME)]
    for i in range(blocks * BLOCK_FRAMES):
        left, right = tone(i)
        if abs(guest[i][1] - left) > 1 or abs(guest[i][0] - right) > 1:
            fail("dump frame %d is %s, the tones are (right %d, left %d)" % (i, guest[i], right, left))

    expected = [(left, right) for right, left in guest]
    frames = [struct.unpack_from("<hh", capture, k) for k in range(0, len(capture) - len(capture) % FRAME, FRAME)]
    held = align(frames, expected)
    if held is None:
        fail("the capture is not the dump with silence inserted")
    # The process may end while the queue (120 ms) and a buffer or two at the
    # device are still unwritten.
    if held < len(expected) - (QUEUE_LIMIT_FRAMES + 2 * BUFFER_FRAMES):
        fail("the capture holds only %d of the dump's %d frames" % (held, len(expected)))
    matched = expected[:held]

    stats = subprocess.run(["sox", "-t", "raw", "-r", "32000", "-e", "signed", "-b", "16", "-c", "2", "-L",
                            capture_path, "-n", "stats"], capture_output=True, text=True, check=True).stderr
    peaks = re.search(r"^Pk lev dB\s+(\S+)\s+(\S+)\s+(\S+)", stats, re.M)
    if not peaks:
        fail("no peak levels in sox's output:\n" + stats)
    left_peak, right_peak = float(peaks.group(2)), float(peaks.group(3))
    if abs(left_peak - -6.02) > 0.01 or abs(right_peak - -12.04) > 0.01:
        fail("sox finds peaks %.2f / %.2f dB" % (left_peak, right_peak))

    span = matched[:min(len(matched), 4096)]
    left = [f[0] for f in span]
    right = [f[1] for f in span]
    left_clear = level_db(left, 1000) - level_db(left, 1500)
    right_clear = level_db(right, 1500) - level_db(right, 1000)
    if left_clear < 40 or right_clear < 40:
        fail("tones stand only %.1f (left) and %.1f (right) dB clear" % (left_clear, right_clear))
    print("capture: %d frames of %d matched, peaks %.2f / %.2f dB, tones %.0f / %.0f dB clear" %
          (len(matched), len(expected), left_peak, right_peak, left_clear, right_clear))


if __name__ == "__main__":
    main()
