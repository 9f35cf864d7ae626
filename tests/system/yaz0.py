#!/usr/bin/env python3
"""Yaz0, written from the published format: "Yaz0", the decoded size (u32,
big-endian), 8 reserved bytes, then groups of a code byte whose bits (most
significant first) pick a literal byte (1) or a back-reference (0) of two
bytes: length nibble and 12-bit distance - 1; a zero nibble takes a third
byte, length = that byte + 18, else length = nibble + 2.

  yaz0.py encode IN OUT        greedy encoder
  yaz0.py decode IN OUT        decoder; exits 1 on a malformed stream
  yaz0.py outcomes FILE...     one outcome per stream: decoded, back-reference,
                               overran or truncated
"""
import struct
import sys


def encode(data):
    out = bytearray(b"Yaz0" + struct.pack(">I", len(data)) + bytes(8))
    n = len(data)
    pos = 0
    table = {}
    while pos < n:
        code_at = len(out)
        out.append(0)
        code = 0
        for bit in range(8):
            if pos >= n:
                break
            best_len, best_dist = 0, 0
            key = data[pos:pos + 3]
            if len(key) == 3:
                for cand in reversed(table.get(key, [])[-16:]):
                    dist = pos - cand
                    if dist > 4096:
                        break
                    length = 3
                    limit = min(273, n - pos)
                    while length < limit and data[cand + length] == data[pos + length]:
                        length += 1
                    if length > best_len:
                        best_len, best_dist = length, dist
                        if length == limit:
                            break
            if best_len >= 3:
                d = best_dist - 1
                if best_len >= 18:
                    out += bytes([d >> 8, d & 0xFF, best_len - 18])
                else:
                    out += bytes([((best_len - 2) << 4) | (d >> 8), d & 0xFF])
                step = best_len
            else:
                code |= 0x80 >> bit
                out.append(data[pos])
                step = 1
            for p in range(pos, min(pos + step, n - 2)):
                table.setdefault(data[p:p + 3], []).append(p)
            pos += step
        out[code_at] = code
    return bytes(out)


def decode(blob):
    """(outcome, bytes) for a whole file, header included."""
    if len(blob) < 16:
        return "truncated", b""
    size = struct.unpack_from(">I", blob, 4)[0]
    out = bytearray()
    if size == 0 or size & 0x80000000:
        return "decoded", bytes(out)
    r = 16

    def take():
        nonlocal r
        if r >= len(blob):
            raise EOFError
        r += 1
        return blob[r - 1]

    try:
        while True:
            code = take()
            for bit in range(8):
                if code & (0x80 >> bit):
                    out.append(take())
                else:
                    b0, b1 = take(), take()
                    dist = ((b0 & 0x0F) << 8 | b1) + 1
                    length = (b0 >> 4) + 2 if b0 >> 4 else take() + 18
                    if dist > len(out):
                        return "back-reference", bytes(out)
                    for _ in range(length):
                        if len(out) == size:
                            return "overran", bytes(out)
                        out.append(out[-dist])
                if len(out) >= size:
                    return "decoded", bytes(out)
    except EOFError:
        return "truncated", bytes(out)


def main():
    cmd = sys.argv[1]
    if cmd in ("encode", "decode"):
        with open(sys.argv[2], "rb") as f:
            blob = f.read()
        if cmd == "encode":
            result = encode(blob)
        else:
            outcome, result = decode(blob)
            if outcome != "decoded":
                print(outcome, file=sys.stderr)
                return 1
        with open(sys.argv[3], "wb") as f:
            f.write(result)
        return 0
    if cmd == "outcomes":
        for name in sys.argv[2:]:
            with open(name, "rb") as f:
                print(decode(f.read())[0])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
