#!/usr/bin/env python3
"""Checks what the example guest's AX demo played, from the files alone:

  SCENE    ax or ax-src
  TONES    the disc's sample file (make_disc.py's ax_tones)
  DUMP     the blocks as the guest's lists mixed them (AUDIO_RAW_DUMP):
           big-endian frames, right sample first
  CAPTURE  what SDL's disk driver wrote (see audio_capture_check.py)

ax: left must be the PCM loop and right the ADPCM loop as the public format
decodes it, each sample after the voices' envelope ((s x 32767) >> 15),
frame for frame in the dump and, apart from the silence SDL inserts, in the
capture; sox must find the peaks at -6.02 and -12.04 dBFS (within 0.5 dB) and
each tone must stand 40 dB clear of the other.
ax-src: left must be a 1 kHz sine at the 2 kHz loop's level (within 0.1 dB)
with at least 60 dB SNR against the fitted sine; right silent.

Usage: ax_capture_check.py SCENE TONES DUMP CAPTURE BLOCKS"""
import math
import os
import re
import struct
import subprocess
import sys

import numpy

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "audio"))
import audio_capture_check as capture_check  # noqa: E402
import dsp_adpcm  # noqa: E402

FRAME = 4
BLOCK_FRAMES = 160


def fail(message):
    print("FAIL:", message)
    sys.exit(1)


def envelope(s):
    return (s * 32767) >> 15


def read_tones(path):
    data = open(path, "rb").read()
    if data[:4] != b"AXTN":
        fail("not a tone file")
    pcm_at, pcm_n, adpcm_at, adpcm_n, adpcm_bytes, src_at, src_n = struct.unpack_from(">7I", data, 4)
    coefs = struct.unpack_from(">16h", data, 32)
    pairs = [(coefs[2 * k], coefs[2 * k + 1]) for k in range(8)]
    pcm = list(struct.unpack_from(">%dh" % pcm_n, data, pcm_at))
    frames = data[adpcm_at:adpcm_at + adpcm_bytes]
    adpcm = dsp_adpcm.decode(frames, pairs, adpcm_n, 0, adpcm_n - 1)
    src = list(struct.unpack_from(">%dh" % src_n, data, src_at))
    return pcm, adpcm, src


def sox_peaks(path):
    stats = subprocess.run(["sox", "-t", "raw", "-r", "32000", "-e", "signed", "-b", "16", "-c", "2", "-L",
                            path, "-n", "stats"], capture_output=True, text=True, check=True).stderr
    peaks = re.search(r"^Pk lev dB\s+(\S+)\s+(\S+)\s+(\S+)", stats, re.M)
    if not peaks:
        fail("no peak levels in sox's output:\n" + stats)
    return float(peaks.group(2)), float(peaks.group(3))


def check_capture(capture_path, expected):
    capture = open(capture_path, "rb").read()
    frames = [struct.unpack_from("<hh", capture, k) for k in range(0, len(capture) - len(capture) % FRAME, FRAME)]
    held = capture_check.align(frames, expected)
    if held is None:
        fail("the capture is not the dump with silence inserted")
    slack = capture_check.QUEUE_LIMIT_FRAMES + 2 * capture_check.BUFFER_FRAMES
    if held < len(expected) - slack:
        fail("the capture holds only %d of the dump's %d frames" % (held, len(expected)))
    return expected[:held]


def main():
    scene, tones_path, dump_path, capture_path, blocks = sys.argv[1:6]
    blocks = int(blocks)
    pcm, adpcm, src = read_tones(tones_path)
    dump = open(dump_path, "rb").read()
    n = blocks * BLOCK_FRAMES
    if len(dump) < n * FRAME:
        fail("the dump holds %d bytes, fewer than %d blocks" % (len(dump), blocks))
    guest = [struct.unpack_from(">hh", dump, k) for k in range(0, n * FRAME, FRAME)]
    played = [(left, right) for right, left in guest]

    if scene == "ax":
        for i in range(n):
            want = (envelope(pcm[i % len(pcm)]), envelope(adpcm[i % len(adpcm)]))
            if played[i] != want:
                fail("dump frame %d is (left %d, right %d), the voices give (%d, %d)" % ((i,) + played[i] + want))
        matched = check_capture(capture_path, played)
        left_peak, right_peak = sox_peaks(capture_path)
        if abs(left_peak - -6.02) > 0.5 or abs(right_peak - -12.04) > 0.5:
            fail("sox finds peaks %.2f / %.2f dB" % (left_peak, right_peak))
        span = matched[:min(len(matched), 4096)]
        left = [f[0] for f in span]
        right = [f[1] for f in span]
        left_clear = capture_check.level_db(left, 1000) - capture_check.level_db(left, 1500)
        right_clear = capture_check.level_db(right, 1500) - capture_check.level_db(right, 1000)
        if left_clear < 40 or right_clear < 40:
            fail("tones stand only %.1f (left) and %.1f (right) dB clear" % (left_clear, right_clear))
        print("ax: %d frames exact, %d in the capture, peaks %.2f / %.2f dB, tones %.0f / %.0f dB clear" %
              (n, len(matched), left_peak, right_peak, left_clear, right_clear))
    elif scene == "ax-src":
        if any(right != 0 for _, right in played):
            fail("the right channel is not silent")
        check_capture(capture_path, played)
        skip = 64  # the converter's history fills first
        x = numpy.asarray([left for left, _ in played[skip:]], dtype=float)
        t = numpy.arange(skip, n) / 32000.0
        basis = numpy.column_stack([numpy.sin(2 * math.pi * 1000 * t), numpy.cos(2 * math.pi * 1000 * t),
                                    numpy.ones(len(t))])
        coef, _, _, _ = numpy.linalg.lstsq(basis, x, rcond=None)
        fit = basis @ coef
        amplitude = math.hypot(coef[0], coef[1])
        level = 20 * math.log10(amplitude / (max(src) * 32767 / 32768))
        snr = 10 * math.log10(numpy.sum((fit - coef[2]) ** 2) / max(numpy.sum((x - fit) ** 2), 1e-9))
        if abs(level) > 0.1:
            fail("the 1 kHz tone comes out %.3f dB off the input's level" % level)
        if snr < 60:
            fail("the 1 kHz tone has only %.1f dB SNR" % snr)
        print("ax-src: 1 kHz at %+.3f dB, %.1f dB SNR" % (level, snr))
    else:
        fail("unknown scene " + scene)


if __name__ == "__main__":
    main()
