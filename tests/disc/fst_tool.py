#!/usr/bin/env python3
"""Reads and writes console file-system tables (FST), written from the format:
12-byte big-endian entries (flag, 24-bit name offset, two words) followed by a
zero-terminated name table; directories hold (parent, next), files (offset, size).

  fst_tool.py read IMAGE        -> one line per entry: "index kind path word1 word2"
  fst_tool.py write OUT SPEC    -> builds a table from lines "path offset size" (files only)
"""
import struct
import sys


def read(path):
    data = open(path, "rb").read()
    count = struct.unpack(">I", data[8:12])[0]
    names = count * 12

    def name_at(off):
        end = data.index(b"\0", names + off)
        return data[names + off:end].decode("latin-1")

    stack = [(count, "")]
    for i in range(count):
        flag_name, w1, w2 = struct.unpack(">III", data[i * 12:i * 12 + 12])
        flag, noff = flag_name >> 24, flag_name & 0xFFFFFF
        while len(stack) > 1 and i >= stack[-1][0]:
            stack.pop()
        if i == 0:
            print("0 dir / %d %d" % (w1, w2))
            continue
        path = stack[-1][1] + "/" + name_at(noff)
        if flag:
            print("%d dir %s %d %d" % (i, path, w1, w2))
            stack.append((w2, path))
        else:
            print("%d file %s %d %d" % (i, path, w1, w2))


def write(out, spec):
    files = []
    for line in open(spec):
        p, off, size = line.split()
        files.append((p.strip("/").split("/"), int(off, 0), int(size, 0)))
    tree = {}
    for parts, off, size in files:
        node = tree
        for d in parts[:-1]:
            node = node.setdefault(d, {})
        node[parts[-1]] = (off, size)
    entries, names = [], bytearray(b"\0")

    def emit(node, parent):
        for name in sorted(node):
            value = node[name]
            noff = len(names)
            names.extend(name.encode() + b"\0")
            idx = len(entries)
            if isinstance(value, dict):
                entries.append([1, noff, parent, 0])
                emit(value, idx)
                entries[idx][3] = len(entries)
            else:
                entries.append([0, noff, value[0], value[1]])

    entries.append([1, 0, 0, 0])
    emit(tree, 0)
    entries[0][3] = len(entries)
    blob = b"".join(struct.pack(">III", (f << 24) | n, a, b) for f, n, a, b in entries)
    open(out, "wb").write(blob + bytes(names))


if __name__ == "__main__":
    if sys.argv[1] == "read":
        read(sys.argv[2])
    else:
        write(sys.argv[2], sys.argv[3])
