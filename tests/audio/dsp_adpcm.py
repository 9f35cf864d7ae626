#!/usr/bin/env python3
"""DSP-ADPCM as the public format describes it: eight coefficient pairs; every
8-byte frame starts with a header byte (pair index << 4 | scale) and holds 14
four-bit samples, high nibble first. A sample is
(((nibble << scale) << 11) + 1024 + c1 * h1 + c2 * h2) >> 11, clamped.

An encoder (exhaustive over pairs and scales per frame), a decoder with loop
handling in sample terms, and the accelerator test's fixtures.
"""
import math
import struct
import sys

# Predictor pairs in 4.11 fixed point; any stable set will do.
PAIRS = [(0, 0), (2048, 0), (0, 2048), (1024, 1024), (4096, -2048), (3584, -1536), (3072, -1024), (4032, -1984)]
SAMPLES_PER_FRAME = 14


def clamp(v, lo, hi):
    return lo if v < lo else hi if v > hi else v


def predict(n, scale, c1, c2, h1, h2, lo):
    return clamp((((n << scale) << 11) + 1024 + c1 * h1 + c2 * h2) >> 11, lo, 32767)


def encode(samples, pairs=PAIRS, h1=0, h2=0, lo=-32767):
    """Frames for `samples` (a multiple of 14 long), each frame the pair and
    scale whose decoding is closest to the input."""
    out = bytearray()
    for f in range(0, len(samples), SAMPLES_PER_FRAME):
        chunk = samples[f:f + SAMPLES_PER_FRAME]
        best = None
        for p, (c1, c2) in enumerate(pairs):
            for scale in range(16):
                a, b, err, nibbles = h1, h2, 0, []
                for x in chunk:
                    base = (1024 + c1 * a + c2 * b) >> 11
                    n = clamp(int(round((x - base) / (1 << scale))), -8, 7)
                    y = predict(n, scale, c1, c2, a, b, lo)
                    err += (x - y) ** 2
                    nibbles.append(n & 0xF)
                    a, b = y, a
                    if best is not None and err >= best[0]:
                        break
                else:
                    if best is None or err < best[0]:
                        best = (err, p, scale, nibbles, a, b)
        _, p, scale, nibbles, h1, h2 = best
        out.append(p << 4 | scale)
        for i in range(0, 14, 2):
            out.append(nibbles[i] << 4 | nibbles[i + 1])
    return bytes(out)


def decode(data, pairs, count, start, end, loop=None, h1=0, h2=0, lo=-32767):
    """`count` samples from sample index `start` to `end`. With `loop` =
    (loop start, history 1, history 2) decoding goes on at the loop start with
    that history (and the loop start frame's header); without it, samples after
    the end are 0."""
    out = []
    i = start
    ended = False
    while len(out) < count:
        if ended:
            out.append(0)
            continue
        frame, k = divmod(i, SAMPLES_PER_FRAME)
        header = data[8 * frame]
        c1, c2 = pairs[header >> 4 & 7]
        byte = data[8 * frame + 1 + k // 2]
        n = (byte >> 4) if k % 2 == 0 else (byte & 0xF)
        n = n - 16 if n >= 8 else n
        y = predict(n, header & 0xF, c1, c2, h1, h2, lo)
        out.append(y)
        h1, h2 = y, h1
        if i == end and loop is not None:
            i, h1, h2 = loop
        elif i == end:
            ended = True
        else:
            i += 1
    return out


def nibble_address(sample_index, base_byte=0):
    frame, k = divmod(sample_index, SAMPLES_PER_FRAME)
    return 2 * (base_byte + 8 * frame) + 2 + k


def write_fixtures(path):
    """Records for the accelerator test: ADPCM bytes, the voice's addresses and
    history, and the samples the decoder gives."""
    records = []
    # A sweep whose level rises and falls, so every scale and most pairs get used.
    sweep = [int(30000 * math.sin(i / 300.0 * math.pi) * math.sin(i * (0.02 + i * 0.0004))) for i in range(14 * 40)]
    seed = 7
    for i in range(14 * 20):  # noise, stepping and alternating: the pairs without prediction
        seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
        level = 1 << (i // 20)
        sweep.append(((seed >> 8) % (2 * level + 1) - level) + (level if (i // 7) % 2 else -level))
    data = encode(sweep)
    used = sorted({(b >> 4, b & 0xF) for b in data[::8]})
    assert len({p for p, _ in used}) >= 6 and len({s for _, s in used}) >= 12, used

    def add(data, start, end, loop_start, looping, count, lh1=0, lh2=0):
        loop = (loop_start, lh1, lh2) if looping else None
        frame_header = data[8 * (start // 14)]
        loop_header = data[8 * (loop_start // 14)]
        # One frame past the data: the accelerator reads the next header before it sees the end.
        data = data + data[:8]
        expected = decode(data, PAIRS, count, start, end, loop)
        records.append((data, nibble_address(start), nibble_address(end), nibble_address(loop_start), looping,
                        frame_header, loop_header, lh1, lh2, expected))

    # Across frames, looping back mid-frame with a loop history; then an end mid-frame.
    add(data, 0, 14 * 60 - 1, 14 * 20 + 5, True, 14 * 60 * 2 + 300, 1234, -4321)
    add(data, 3, 14 * 33 + 6, 14 * 2, True, 2000)
    add(data, 0, 14 * 7 + 9, 0, False, 200)
    # Extremes: a frame that drives the predictor into both clamps.
    loud = bytes([0x4F, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x4F, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88])
    add(loud, 0, 27, 0, True, 80)
    out = bytearray(struct.pack(">II", 0x41445043, len(records)))
    out += struct.pack(">16h", *[c for pair in PAIRS for c in pair])
    for data, start, end, loop_start, looping, header, loop_header, lh1, lh2, expected in records:
        out += struct.pack(">IIIIIHHhhI", len(data), start, end, loop_start, looping, header, loop_header, lh1, lh2,
                           len(expected))
        out += data
        out += struct.pack(">%dh" % len(expected), *expected)
    assert min(records[-1][-1]) == -32767 and max(records[-1][-1]) == 32767
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--fixtures":
        write_fixtures(sys.argv[2])
    else:
        sys.exit("usage: dsp_adpcm.py --fixtures OUT")
