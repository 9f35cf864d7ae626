#!/usr/bin/env python3
"""Checks that static libraries keep to their layers, reading nm's symbol tables.

Usage: check_layers.py --lib NAME=PATH ... --check NAME=ALLOWED[,ALLOWED...] ...

For each checked library, every undefined symbol that some other given library
defines must also be defined by the library itself or by one it may call
(ALLOWED); a symbol defined only above it is a layering fault.
"""
import argparse
import subprocess
import sys


def symbols(path):
    out = subprocess.run(["nm", "-C", "-g", path], capture_output=True, text=True, check=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 2 and parts[0] == "U":
            undefined.add(parts[1])
        elif len(parts) == 3 and parts[1] not in "Uwv":
            defined.add(parts[2])
    return defined, undefined


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--lib", action="append", default=[])
    p.add_argument("--check", action="append", default=[])
    args = p.parse_args()
    libs = {}
    for item in args.lib:
        name, path = item.split("=", 1)
        libs[name] = symbols(path)
    faults = 0
    for item in args.check:
        name, allowed = item.split("=", 1)
        allowed = set(filter(None, allowed.split(","))) | {name}
        _, undefined = libs[name]
        own = 0
        for sym in sorted(undefined):
            owners = {n for n, (d, _) in libs.items() if sym in d}
            if owners and not owners & allowed:
                print("%s calls %s, defined only in %s" % (name, sym, ", ".join(sorted(owners))))
                own += 1
        print("%s: %s" % (name, "keeps to its layer" if not own else "%d symbol(s) from above" % own))
        faults += own
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
