#!/usr/bin/env python3
"""Independent reader of console memory-card data, written from the published
card format: a raw image (header, two directories, two allocation tables, data
blocks, all big-endian) or a .gci save (64-byte directory entry + data).
Prints one "path=value" line per field (lists indexed, nested keys joined by dots)."""
import struct
import sys

BLOCK = 0x2000


def checksum(data):
    words = struct.unpack(">%dH" % (len(data) // 2), data)
    c = sum(words) & 0xFFFF
    i = sum((~w) & 0xFFFF for w in words) & 0xFFFF
    return (0 if c == 0xFFFF else c), (0 if i == 0xFFFF else i)


def entry(raw):
    game, maker = raw[0:4], raw[4:6]
    name = raw[8:40].split(b"\0", 1)[0]
    (mtime, icon, iconfmt, speed, perm, copies, first, count, _, comment) = struct.unpack(
        ">IIHHBBHHHI", raw[40:64])
    return {"free": raw[0] == 0xFF, "game": game.decode("latin-1"), "maker": maker.decode("latin-1"),
            "banner": raw[7], "name": name.decode("latin-1"), "time": mtime, "icon": icon,
            "first": first, "blocks": count, "comment": comment, "perm": perm}


def raw_image(path):
    data = open(path, "rb").read()
    hdr = data[:BLOCK]
    size_mb, encoding = struct.unpack(">HH", hdr[0x22:0x26])
    h_c, h_i = struct.unpack(">HH", hdr[0x1FC:0x200])
    out = {"size": len(data), "size_mb": size_mb, "encoding": encoding,
           "header_ok": checksum(hdr[:0x1FC]) == (h_c, h_i), "dirs": [], "bats": []}
    for n in range(2):
        d = data[BLOCK * (1 + n):BLOCK * (2 + n)]
        counter, c, i = struct.unpack(">HHH", d[0x1FFA:0x2000])
        files = [entry(d[k * 64:(k + 1) * 64]) for k in range(127)]
        out["dirs"].append({"counter": counter, "ok": checksum(d[:0x1FFC]) == (c, i),
                            "files": [f for f in files if not f["free"]]})
    for n in range(2):
        b = data[BLOCK * (3 + n):BLOCK * (4 + n)]
        c, i, counter, free, last = struct.unpack(">HHHHH", b[:10])
        nxt = struct.unpack(">4091H", b[10:])
        out["bats"].append({"counter": counter, "free": free, "last": last,
                            "ok": checksum(b[4:]) == (c, i), "map": nxt})
    # Contents of each file of the newer directory, following the newer table's chains.
    d = max(range(2), key=lambda n: (out["dirs"][n]["counter"], n))
    t = max(range(2), key=lambda n: (out["bats"][n]["counter"], n))
    contents = {}
    for f in out["dirs"][d]["files"]:
        blocks, b = [], f["first"]
        while b != 0xFFFF and len(blocks) < 4096:
            blocks.append(b)
            b = out["bats"][t]["map"][b - 5]
        f["chain"] = blocks
        contents[f["name"]] = b"".join(data[x * BLOCK:(x + 1) * BLOCK] for x in blocks).hex()
    for b in out["bats"]:
        del b["map"]
    out["current_dir"], out["current_bat"] = d, t
    out["contents"] = contents
    return out


def gci(path):
    data = open(path, "rb").read()
    e = entry(data[:64])
    e["size"] = len(data)
    e["data"] = data[64:].hex()
    return e


def flatten(value, prefix=""):
    if isinstance(value, dict):
        for k, v in value.items():
            yield from flatten(v, prefix + str(k) + ".")
    elif isinstance(value, (list, tuple)):
        yield prefix + "count", len(value)
        for k, v in enumerate(value):
            yield from flatten(v, prefix + str(k) + ".")
    else:
        yield prefix[:-1], value


if __name__ == "__main__":
    kind, path = sys.argv[1], sys.argv[2]
    for key, value in flatten(raw_image(path) if kind == "raw" else gci(path)):
        print("%s=%s" % (key, value))
