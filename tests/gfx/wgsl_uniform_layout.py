#!/usr/bin/env python3
"""Checks uniform blocks against the WGSL that reads them.

For every <name>.wgsl in the folder given, computes the byte offsets of
"struct Uniform" by WGSL's layout rules (uniform address space: structures
and array elements aligned to 16 bytes), then checks <name>.bin, the block
written for a draw, against <name>.expect:

  size N                       the block's aligned size; the struct's size
                               rounded up to the alignment N must equal it
  align N
  <path> f32|u32|i32 v...      values at the member path (a.b[3].c); paths
                               whose first member the struct lacks are skipped

Prints one line per mismatch and exits 1 if there was any.
"""
import os
import re
import struct
import sys

SCALARS = {"f32": (4, 4), "u32": (4, 4), "i32": (4, 4)}


def parse_structs(text):
    structs = {}
    for m in re.finditer(r"struct\s+(\w+)\s*\{(.*?)\};", text, re.S):
        members = []
        for line in m.group(2).split("\n"):
            line = re.sub(r"@\w+(\([^)]*\))?", "", line).strip().rstrip(",")
            if not line:
                continue
            name, typ = [x.strip() for x in line.split(":", 1)]
            members.append((name, typ))
        structs[m.group(1)] = members
    return structs


class Layout:
    def __init__(self, structs):
        self.structs = structs

    def size_align(self, typ):
        typ = typ.replace(" ", "")
        if typ in SCALARS:
            return SCALARS[typ]
        m = re.fullmatch(r"vec([234])[fiu]", typ)
        if m:
            n = int(m.group(1))
            return (4 * n, 8 if n == 2 else 16)
        m = re.fullmatch(r"mat([234])x([234])f", typ)
        if m:
            cols, rows = int(m.group(1)), int(m.group(2))
            col_size, col_align = self.size_align("vec%df" % rows)
            return (cols * round_up(col_align, col_size), col_align)
        m = re.fullmatch(r"array<(.+),(\d+)>", typ)
        if m:
            elem, n = m.group(1), int(m.group(2))
            size, align = self.size_align(elem)
            stride = round_up(align, size)
            if stride % 16:
                raise ValueError("uniform array %s has stride %d" % (typ, stride))
            return (stride * n, round_up(16, align))
        if typ in self.structs:
            offsets, size, align = self.struct_layout(typ)
            return (size, round_up(16, align))
        raise ValueError("unknown type " + typ)

    def struct_layout(self, name):
        offset, align_max, offsets = 0, 1, {}
        for member, typ in self.structs[name]:
            size, align = self.size_align(typ)
            offset = round_up(align, offset)
            offsets[member] = (offset, typ)
            offset += size
            align_max = max(align_max, align)
        return offsets, round_up(align_max, offset), align_max

    def resolve(self, struct_name, path):
        """Offset and type of a path like fog.range_k[1] or lights[3].color."""
        offset, typ = 0, struct_name
        for part in path.split("."):
            m = re.fullmatch(r"(\w+)((?:\[\d+\])*)", part)
            offsets, _, _ = self.struct_layout(typ)
            if m.group(1) not in offsets:
                return None
            member_off, typ = offsets[m.group(1)]
            offset += member_off
            for index in re.findall(r"\[(\d+)\]", m.group(2)):
                flat = typ.replace(" ", "")
                am = re.fullmatch(r"array<(.+),(\d+)>", flat)
                mm = re.fullmatch(r"mat([234])x([234])f", flat)
                # a matrix index selects a column
                elem = am.group(1) if am else "vec%sf" % mm.group(2)
                size, align = self.size_align(elem)
                offset += round_up(align, size) * int(index)
                typ = elem
        return offset, typ


def round_up(k, n):
    return (n + k - 1) // k * k


def check(folder, name):
    text = open(os.path.join(folder, name + ".wgsl")).read()
    data = open(os.path.join(folder, name + ".bin"), "rb").read()
    layout = Layout(parse_structs(text))
    _, size, _ = layout.struct_layout("Uniform")
    problems, checked = [], 0
    align = 16
    for line in open(os.path.join(folder, name + ".expect")):
        words = line.split()
        if not words:
            continue
        if words[0] == "align":
            align = int(words[1])
            continue
        if words[0] == "size":
            if round_up(align, size) != int(words[1]):
                problems.append("%s: struct Uniform is %d bytes (%d aligned), uniformSize %s" %
                                (name, size, round_up(align, size), words[1]))
            continue
        path, kind, values = words[0], words[1], words[2:]
        where = layout.resolve("Uniform", path)
        if where is None:
            continue
        offset = where[0]
        fmt = {"f32": "f", "u32": "I", "i32": "i"}[kind]
        got = struct.unpack_from("<%d%s" % (len(values), fmt), data, offset)
        want = [float(v) if kind == "f32" else int(v) for v in values]
        checked += 1
        for g, w in zip(got, want):
            if (kind == "f32" and abs(g - w) > 1e-6 * max(1.0, abs(w))) or (kind != "f32" and g != w):
                problems.append("%s: %s at offset %d is %s, expected %s" % (name, path, offset, list(got), want))
                break
    return problems, checked


def main():
    folder = sys.argv[1]
    names = sorted(f[:-5] for f in os.listdir(folder) if f.endswith(".wgsl"))
    problems, checked = [], 0
    for n in names:
        p, c = check(folder, n)
        problems += p
        checked += c
    for p in problems[:40]:
        print(p)
    print("%d blocks, %d members checked, %d problems" % (len(names), checked, len(problems)))
    return 1 if problems or not names else 0


if __name__ == "__main__":
    sys.exit(main())
