#!/usr/bin/env python3
"""Flattens a GX display list with its nested calls inlined, from the packet
rules of the display-list format, independently of the runtime.

usage: dl_flatten.py <folder> <address> <size> <vertex bytes of formats 0-7, comma separated>

The folder holds the guest memory the lists live in, one file per range named
<hex address>.bin. The flattened bytes are written to standard output as hex.
"""
import os
import sys


def load(folder):
    ranges = []
    for name in os.listdir(folder):
        if name.endswith(".bin"):
            with open(os.path.join(folder, name), "rb") as f:
                ranges.append((int(name[:-4], 16), f.read()))
    return ranges


def read(ranges, address, size):
    for base, data in ranges:
        if base <= address and address + size <= base + len(data):
            return data[address - base:address - base + size]
    raise SystemExit("list 0x%08X (+%d) is not in the given memory" % (address, size))


def be(data, at, n):
    return int.from_bytes(data[at:at + n], "big")


def flatten(ranges, data, vertex, out, depth=0):
    if depth > 8:
        raise SystemExit("nested too deep")
    at = 0
    while at < len(data):
        op = data[at]
        if op == 0x00 or 0x48 <= op <= 0x4F:
            n = 1
        elif 0x08 <= op <= 0x0F:
            n = 6
        elif 0x10 <= op <= 0x17:
            n = 9 + data[at + 1] * 1024 + data[at + 2] * 4
        elif 0x20 <= op <= 0x3F or op == 0x61:
            n = 5
        elif 0x40 <= op <= 0x47:
            address, size = be(data, at + 1, 4), be(data, at + 5, 4)
            if address and size:
                flatten(ranges, read(ranges, address, size), vertex, out, depth + 1)
            at += 9
            continue
        elif 0x80 <= op <= 0xBF:
            n = 3 + be(data, at + 1, 2) * vertex[op & 7]
        else:
            raise SystemExit("byte 0x%02X at %d is no packet" % (op, at))
        if at + n > len(data):
            raise SystemExit("packet at %d runs past the list" % at)
        out += data[at:at + n]
        at += n


def main():
    folder, address, size, vertex = sys.argv[1], int(sys.argv[2], 0), int(sys.argv[3], 0), sys.argv[4]
    ranges = load(folder)
    out = bytearray()
    flatten(ranges, read(ranges, address, size), [int(v) for v in vertex.split(",")], out)
    print(out.hex())


if __name__ == "__main__":
    main()
