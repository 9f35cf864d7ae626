#!/usr/bin/env python3
"""Damages a file the ways a disk or a crash does, for the tests of files that heal.

Usage:
  damage_file.py garbage PATH SIZE SEED     the file becomes SIZE random bytes
  damage_file.py truncate PATH SIZE         the file is cut to SIZE bytes
  damage_file.py zero PATH PAGE_SIZE PAGE...  the numbered pages (from 1) become zero bytes
  damage_file.py poke PATH OFFSET HEX       the bytes at OFFSET become HEX
"""
import random
import sys


def main():
    mode, path = sys.argv[1], sys.argv[2]
    if mode == "garbage":
        size, seed = int(sys.argv[3]), int(sys.argv[4])
        r = random.Random(seed)
        data = bytes(r.getrandbits(8) for _ in range(size))
        if data.startswith(b"SQLite format 3\0"):
            raise SystemExit("the seed makes a database header")
        with open(path, "wb") as f:
            f.write(data)
    elif mode == "truncate":
        with open(path, "r+b") as f:
            f.truncate(int(sys.argv[3]))
    elif mode == "zero":
        page = int(sys.argv[3])
        with open(path, "r+b") as f:
            for n in sys.argv[4:]:
                f.seek((int(n) - 1) * page)
                f.write(bytes(page))
    elif mode == "poke":
        with open(path, "r+b") as f:
            f.seek(int(sys.argv[3]))
            f.write(bytes.fromhex(sys.argv[4]))
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
