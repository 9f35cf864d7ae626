#!/usr/bin/env python3
"""Checks the committed resampler coefficient file on its own: the table's
shape, DC, the level and noise of a slow sine resampled through the mixer's
four-tap formula, the stop band of the low-pass sets, and that the generator
reproduces the file byte for byte.

Usage: dsp_coef_check.py COEF_FILE GENERATOR"""
import math
import os
import struct
import subprocess
import sys
import tempfile

FAILURES = []


def check(ok, what):
    if not ok:
        FAILURES.append(what)


def load(path):
    data = open(path, "rb").read()
    check(len(data) == 4096, "file is %d bytes, not 4096" % len(data))
    flat = struct.unpack(">2048h", data[:4096])
    return [[flat[(s * 128 + k) * 4:(s * 128 + k) * 4 + 4] for k in range(128)] for s in range(4)]


def resample(taps, signal, ratio, count):
    """The mixer's polyphase path: 16.16 position, history of the last four
    input samples, phase = position >> 9, sum >> 15 clamped to int16."""
    ring = [0, 0, 0, 0]  # oldest first
    pos, read, out = 0, 0, []
    for _ in range(count):
        pos += ratio
        while pos >= 0x10000:
            ring = ring[1:] + [signal(read)]
            read += 1
            pos -= 0x10000
        c = taps[pos >> 9]
        acc = c[0] * ring[0] + c[1] * ring[1] + c[2] * ring[2] + c[3] * ring[3]
        out.append(max(-32768, min(32767, acc >> 15)))
    return out


def sine_stats(taps, cycles_per_sample, ratio, amplitude=16384.0):
    """Level change (dB) and SNR (dB) of a resampled sine against the exact sine
    at the positions the formula interpolates (between s[n-2] and s[n-1])."""
    w = 2 * math.pi * cycles_per_sample
    signal = lambda n: int(round(amplitude * math.sin(w * n)))
    count = 4000
    out = resample(taps, signal, ratio, count)
    ideal, pos, read = [], 0, 0
    for _ in range(count):
        pos += ratio
        while pos >= 0x10000:
            read += 1
            pos -= 0x10000
        x = (read - 3) + ((pos >> 9) / 128.0)  # s[n-2] is input sample read-3
        ideal.append(amplitude * math.sin(w * x))
    skip = 64  # the history fills first
    out, ideal = out[skip:], ideal[skip:]
    p_out = sum(v * v for v in out) / len(out)
    p_ideal = sum(v * v for v in ideal) / len(ideal)
    p_err = sum((a - b) ** 2 for a, b in zip(out, ideal)) / len(out)
    level = 10 * math.log10(p_out / p_ideal)
    snr = 10 * math.log10(p_ideal / p_err) if p_err else 200.0
    return level, snr


def main():
    coef_path, generator = sys.argv[1], sys.argv[2]
    sets = load(coef_path)
    # Every phase sums to unity, so DC passes exactly; set 3 repeats set 2.
    for s in range(4):
        for k in range(128):
            check(sum(sets[s][k]) == 32768, "set %d phase %d sums to %d" % (s, k, sum(sets[s][k])))
    check(sets[2][0] == (0, 32767, 1, 0), "set 2 phase 0 is %s" % (sets[2][0],))
    check(sets[3] == sets[2], "set 3 differs from set 2")
    for s in range(4):
        for ratio in (0x8000, 0x10000, 0x14000, 0x1F000):
            out = resample(sets[s], lambda n: 12345, ratio, 300)
            check(all(v == 12345 for v in out[8:]), "set %d ratio 0x%X changes DC" % (s, ratio))

    # A 1/32-cycle sine keeps its level and shape.
    limits = {2: (0.1, 70.0), 1: (0.5, 35.0), 0: (0.5, 35.0)}
    for s, (max_level, min_snr) in limits.items():
        for ratio in (0x8000, 0x14000):
            level, snr = sine_stats(sets[s], 1 / 32, ratio)
            check(abs(level) <= max_level, "set %d ratio 0x%X level %.3f dB" % (s, ratio, level))
            check(snr >= min_snr, "set %d ratio 0x%X SNR %.1f dB" % (s, ratio, snr))
            print("set %d ratio 0x%05X: level %+.3f dB, SNR %.1f dB" % (s, ratio, level, snr))

    # Near the input Nyquist the low-pass sets cut; the level is against the input.
    for s, min_cut in ((0, 20.0), (1, 8.0)):
        for ratio in (0x8000, 0x14000):
            amplitude = 16384.0
            out = resample(sets[s], lambda n: int(round(amplitude * math.sin(2 * math.pi * 0.45 * n))),
                           ratio, 4000)[64:]
            p_out = sum(v * v for v in out) / len(out)
            cut = 10 * math.log10((amplitude * amplitude / 2) / max(p_out, 1e-9))
            check(cut >= min_cut, "set %d ratio 0x%X cuts 0.45 cycle/sample by only %.1f dB" % (s, ratio, cut))
            print("set %d ratio 0x%05X: 0.45 cycle/sample cut %.1f dB" % (s, ratio, cut))

    with tempfile.TemporaryDirectory() as work:
        again = os.path.join(work, "dsp_coef.bin")
        subprocess.run([sys.executable, generator, again], check=True)
        check(open(again, "rb").read() == open(coef_path, "rb").read(), "generator output differs from the file")

    for f in FAILURES:
        print("FAIL:", f)
    sys.exit(1 if FAILURES else 0)


if __name__ == "__main__":
    main()
