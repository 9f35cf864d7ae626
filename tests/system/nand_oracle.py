#!/usr/bin/env python3
"""Independent readers and writers of the NAND formats, for the tests:
  key FOLDER            the game save key of a disc folder
  decode FILE           the lines of a console setting.txt, one per line
  encode SERIAL FILE    a new setting.txt with that serial
  u8 FILE PATH=DATA...  a U8 archive holding the files (folders implied by '/')
"""
import os
import struct
import sys

KEY_BASIS = 0x14650FB0739D0383
FNV_PRIME = 0x100000001B3
SCRAMBLE = 0x73B5DBFA
MASK64 = (1 << 64) - 1


def rotl(k):
    return ((k << 1) | (k >> 31)) & 0xFFFFFFFF


def save_key(folder):
    base = os.path.realpath(folder)
    pairs = []
    for parent, dirs, files in os.walk(base):
        for name in files:
            full = os.path.join(parent, name)
            if not os.path.isfile(full):
                continue
            rel = os.path.relpath(os.path.realpath(full), base).replace("\\", "/")
            if rel == "sys/main_logic.dol" or (rel.startswith("sys/.main_logic.dol.") and rel.endswith(".tmp")):
                continue  # written by the runtime itself
            pairs.append((rel.encode("utf-8"), os.path.getsize(full)))
    if not pairs:
        return ""
    h = KEY_BASIS
    for path, size in sorted(pairs):
        for b in path + struct.pack("<Q", size):
            h = ((h ^ b) * FNV_PRIME) & MASK64
    return "%016x" % h


def decode(data):
    text, key = bytearray(), SCRAMBLE
    for b in data[:256]:
        plain = b ^ (key & 0xFF)
        if plain == 0:
            break
        if plain != 0x0D:
            text.append(plain)
        key = rotl(key)
    return [line for line in text.decode("latin-1").split("\n") if "=" in line and not line.startswith("=")]


def encode(serial):
    lines = ["AREA=EUR", "MODEL=RVL-001(EUR)", "DVD=0", "MPCH=0x7FFE", "CODE=LEH", "SERNO=" + serial,
             "VIDEO=PAL", "GAME=EU"]
    out, pos, key = bytearray(256), 0, SCRAMBLE
    for line in lines:
        raw = (line + "\r\n").encode()
        while True:
            k, bad = key, False
            for c in raw:
                bad |= (c ^ (k & 0xFF)) == 0
                k = rotl(k)
            if not bad:
                break
            out[pos] = 0x0A ^ (key & 0xFF)
            pos, key = pos + 1, rotl(key)
        assert pos + len(raw) <= 256
        for c in raw:
            out[pos] = c ^ (key & 0xFF)
            pos, key = pos + 1, rotl(key)
    return bytes(out)


def u8(files):
    """files: list of (path, bytes). Nodes in depth-first order, folders first by name."""
    tree = {}
    for path, data in files:
        node = tree
        parts = path.split("/")
        for part in parts[:-1]:
            node = node.setdefault(part, {})
        node[parts[-1]] = data
    nodes, names = [], bytearray(b"\0")
    blobs = []

    def walk(folder, parent):
        for name in sorted(folder):
            entry = folder[name]
            name_at = len(names)
            names.extend(name.encode() + b"\0")
            if isinstance(entry, dict):
                index = len(nodes)
                nodes.append(None)
                walk(entry, index)
                nodes[index] = [1, name_at, parent, len(nodes)]
            else:
                nodes.append([0, name_at, len(blobs), entry])
                blobs.append(entry)

    nodes.append(None)
    walk(tree, 0)
    nodes[0] = [1, 0, 0, len(nodes)]
    table_at = 0x20
    data_at = (table_at + 12 * len(nodes) + len(names) + 31) & ~31
    out = bytearray(data_at)
    struct.pack_into(">IIII", out, 0, 0x55AA382D, table_at, 12 * len(nodes) + len(names), data_at)
    for i, (kind, name_at, a, b) in enumerate(nodes):
        if kind == 0:
            offset = len(out)
            out += b + bytes(-len(b) % 32)
            struct.pack_into(">III", out, table_at + 12 * i, name_at, offset, len(b))
        else:
            struct.pack_into(">III", out, table_at + 12 * i, 0x01000000 | name_at, a, b)
    out[table_at + 12 * len(nodes):table_at + 12 * len(nodes) + len(names)] = names
    return bytes(out)


def main():
    cmd = sys.argv[1]
    if cmd == "key":
        print(save_key(sys.argv[2]))
    elif cmd == "decode":
        with open(sys.argv[2], "rb") as f:
            print("\n".join(decode(f.read())))
    elif cmd == "encode":
        with open(sys.argv[3], "wb") as f:
            f.write(encode(sys.argv[2]))
    elif cmd == "u8":
        files = [tuple(a.split("=", 1)) for a in sys.argv[3:]]
        with open(sys.argv[2], "wb") as f:
            f.write(u8([(p, d.encode()) for p, d in files]))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
