#!/usr/bin/env python3
"""Independent check of a Config.toml edit.

toml_oracle.py BEFORE AFTER [SECTION KEY JSON]...

AFTER must parse (tomllib) and equal BEFORE (empty when missing) with each
SECTION.KEY set to the JSON value; floats compare exactly, NaN equals NaN.
"""
import json
import math
import os
import sys
import tomllib


def load(path):
    if not os.path.exists(path):
        return {}
    with open(path, "rb") as f:
        return tomllib.load(f)


def same(a, b):
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def main():
    before_path, after_path, rest = sys.argv[1], sys.argv[2], sys.argv[3:]
    expected = load(before_path)
    try:
        actual = load(after_path)
    except tomllib.TOMLDecodeError as e:
        print(f"{after_path} is not valid TOML: {e}")
        return 1
    for i in range(0, len(rest), 3):
        section, key, value = rest[i], rest[i + 1], json.loads(rest[i + 2], parse_constant=float)
        expected.setdefault(section, {})[key] = value
    if not same(expected, actual):
        print("expected", expected)
        print("actual  ", actual)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
