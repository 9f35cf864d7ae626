#!/usr/bin/python3
"""The co-planar reference plane a draw leaves, from the vertex positions.

Each input line: primitive count type p0..p5 followed by count x y z
positions (identity position matrix). The three vertices of the last whole
primitive are projected (orthographic type 1: x' = p0 x + p1 ...;
perspective: divided by -z, unusable when z >= -1e-6) and the plane
z = a x + b y + c through them is printed as "a b c", or "none" when the
draw leaves no plane (other primitives, an unusable vertex, a degenerate
triangle)."""
import sys


def chosen(prim, count):
    if prim == 0x80 and count >= 4:
        n = count - count % 4
        return [n - 4, n - 2, n - 1]
    if prim == 0x90:
        n = count - count % 3
        return [n - 3, n - 2, n - 1] if n >= 3 else None
    if prim == 0x98 and count >= 3:
        return [count - 3, count - 2, count - 1]
    if prim == 0xA0 and count >= 3:
        return [0, count - 2, count - 1]
    return None


def project(kind, p, v):
    x, y, z = v
    if kind == 1:
        return (p[0] * x + p[1], p[2] * y + p[3], p[4] * z + p[5])
    if z >= -1e-6:
        return None
    return ((p[0] * x + p[1] * z) / -z, (p[2] * y + p[3] * z) / -z, (p[4] * z + p[5]) / -z)


def plane(prim, count, kind, p, verts):
    which = chosen(prim, count)
    if which is None:
        return None
    pts = [project(kind, p, verts[i]) for i in which]
    if any(q is None for q in pts):
        return None
    (x0, y0, z0), (x1, y1, z1), (x2, y2, z2) = pts
    a, b, c, d = x1 - x0, y2 - y0, x2 - x0, y1 - y0
    e, f = z2 - z0, z1 - z0
    det = a * b - c * d
    if abs(det) < 1e-12:
        return None
    dzdx = (b * f - d * e) / det
    dzdy = (a * e - c * f) / det
    return (dzdx, dzdy, z0 - dzdx * x0 - dzdy * y0)


for line in sys.stdin:
    w = line.split()
    if not w:
        continue
    prim, count, kind = int(w[0]), int(w[1]), int(w[2])
    p = [float(t) for t in w[3:9]]
    vals = [float(t) for t in w[9:]]
    verts = [tuple(vals[3 * i:3 * i + 3]) for i in range(count)]
    r = plane(prim, count, kind, p, verts)
    print("none" if r is None else "%.9g %.9g %.9g" % r)
