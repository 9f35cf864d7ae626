#!/usr/bin/python3
"""Reference pairing of the draws of consecutive frames for frame
interpolation, written from the matching rules and independent of the
renderer: two passes (primary keys, then stable keys for what is left), a
one-to-one group paired outright, full scoring up to 1024 combinations, a
1500-unit grid of 27 cells beyond, greedy by ascending score, then the
extrapolated positions the next frame is paired against. Non-indexed draws.

Input lines: `frame`, then per draw `draw <key> <stable> m0..m11` (row-major
3x4 position matrix). Output: per frame after the first, `pairing` and the
previous draw's index for each draw of the frame (-1 unpaired)."""
import math
import struct
import sys

LIMIT2 = 1500.0 * 1500.0
FLT_MAX = struct.unpack("f", struct.pack("I", 0x7F7FFFFF))[0]


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


R = f32(1.0 / 1500.0)


def translation(m):
    return (m[3], m[7], m[11])


def distance(a, b):
    """12 elements, squares summed in double, the result as a float."""
    if not all(math.isfinite(v) for v in a + b):
        return math.inf
    s = 0.0
    for x, y in zip(a, b):
        s += (x - y) * (x - y)
    if not math.isfinite(s) or s > FLT_MAX:
        return math.inf
    return f32(s)


def translation2(a, b):
    ta, tb = translation(a), translation(b)
    return sum((x - y) * (x - y) for x, y in zip(ta, tb))


class Draw:
    def __init__(self, key, stable, m):
        self.key, self.stable, self.m = key, stable, m
        self.extrapolated = None

    def reference(self):
        return self.extrapolated if self.extrapolated is not None else self.m


def cell(t):
    out = []
    for v in t:
        if not math.isfinite(v):
            return None
        c = math.floor(f32(f32(v) * R))
        if not (-1048576 < c < 1048575):
            return None
        out.append(c)
    return tuple(out)


def score(p, c):
    if translation2(c.m, p.reference()) > LIMIT2:
        return None
    d = distance(p.reference(), c.m)
    return None if math.isinf(d) else d


def edges_of(cur, prev, cgroup, pgroup):
    """The scored combinations, or None when scoring stopped."""
    edges = []
    if len(cgroup) * len(pgroup) <= 1024:
        for pi in pgroup:
            for ci in cgroup:
                s = score(prev[pi], cur[ci])
                if s is not None:
                    edges.append((s, pi, ci))
        return edges
    cells = {}
    for pi in pgroup:
        k = cell(translation(prev[pi].reference()))
        if k is not None:
            cells.setdefault(k, []).append(pi)
    for ci in cgroup:
        t = translation(cur[ci].m)
        if not all(math.isfinite(v) for v in t):
            continue
        k = cell(t)
        if k is None:
            continue
        for dx in (-1, 0, 1):
            for dy in (-1, 0, 1):
                for dz in (-1, 0, 1):
                    for pi in cells.get((k[0] + dx, k[1] + dy, k[2] + dz), []):
                        s = score(prev[pi], cur[ci])
                        if s is not None:
                            edges.append((s, pi, ci))
                            if len(edges) > 65536:
                                return None
    return edges


def pair(cur, prev):
    to_prev = [-1] * len(cur)
    prev_taken = [False] * len(prev)
    for attr, second in (("key", False), ("stable", True)):
        prev_by = {}
        for i, p in enumerate(prev):
            prev_by.setdefault(getattr(p, attr), []).append(i)
        cur_by = {}
        for i, c in enumerate(cur):
            cur_by.setdefault(getattr(c, attr), []).append(i)
        for key, members in cur_by.items():
            if key not in prev_by:
                continue
            cgroup = [i for i in members if to_prev[i] < 0]
            pgroup = [i for i in prev_by[key] if not prev_taken[i]]
            if not cgroup or not pgroup:
                continue
            if len(cgroup) == 1 and len(pgroup) == 1:
                to_prev[cgroup[0]] = pgroup[0]
                prev_taken[pgroup[0]] = True
                continue
            edges = edges_of(cur, prev, cgroup, pgroup)
            if edges is None:
                if second:
                    for ci, pi in zip(cgroup, pgroup):
                        if translation2(cur[ci].m, prev[pi].m) <= LIMIT2:
                            to_prev[ci] = pi
                            prev_taken[pi] = True
                continue
            edges.sort(key=lambda e: e[0])
            for _, pi, ci in edges:
                if to_prev[ci] < 0 and not prev_taken[pi]:
                    to_prev[ci] = pi
                    prev_taken[pi] = True
    for ci, pi in enumerate(to_prev):
        if pi >= 0 and translation2(cur[ci].m, prev[pi].m) <= LIMIT2:
            cur[ci].extrapolated = [f32(2.0 * c - p) for c, p in zip(cur[ci].m, prev[pi].m)]
    return to_prev


def main():
    frames = []
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "frame":
            frames.append([])
        elif words[0] == "draw":
            frames[-1].append(Draw(int(words[1]), int(words[2]), [f32(float(v)) for v in words[3:15]]))
    for prev, cur in zip(frames, frames[1:]):
        print("pairing", *pair(cur, prev))


main()
