#!/usr/bin/python3
"""Reference blend of two 3x4 transforms, independent of the renderer: scipy's
Rotation converts matrix <-> quaternion; the refusal rules, the sign flip,
the normalised linear blend of quaternions and the lerp of scale and
translation are written out from the blending rules. Input lines:
`rigid|indexed t a0..a11 b0..b11` (row-major); output lines: `ok|refused`
and the 12 elements of the result, with the same numbers in float64."""
import math
import sys

import numpy as np
from scipy.spatial.transform import Rotation

MAX_DISTANCE2 = 1500.0 ** 2


def decompose(m):
    t = m[:, 3]
    if not np.all(np.isfinite(t)):
        return None
    lin = m[:, :3].copy()
    scale = np.linalg.norm(lin, axis=0)
    if not np.all(np.isfinite(scale)) or np.any(scale < 0.00001):
        return None
    rot = lin / scale
    for i, j in ((0, 1), (0, 2), (1, 2)):
        if abs(float(rot[:, i] @ rot[:, j])) > 0.05:
            return None
    d = float(rot[:, 0] @ np.cross(rot[:, 1], rot[:, 2]))
    if not math.isfinite(d) or abs(abs(d) - 1.0) > 0.1:
        return None
    if d < 0:
        scale[0] = -scale[0]
        rot[:, 0] = -rot[:, 0]
    q = Rotation.from_matrix(rot).as_quat()  # x, y, z, w of the nearest rotation
    return scale, t.copy(), q


def blend(kind, t, a, b):
    if np.array_equal(a, b) and not np.any(np.isnan(a)):
        return True, b
    if kind == "indexed":
        if not (np.all(np.isfinite(a)) and np.all(np.isfinite(b))):
            return False, b
        if float(np.sum((b[:, 3] - a[:, 3]) ** 2)) > MAX_DISTANCE2:
            return False, b
        return True, a + (b - a) * t
    da, db = decompose(a), decompose(b)
    if da is None or db is None:
        return False, b
    d2 = float(np.sum((db[1] - da[1]) ** 2))
    if not math.isfinite(d2) or d2 > MAX_DISTANCE2:
        return False, b
    qa, qb = da[2], db[2]
    dot = float(qa @ qb)
    if dot < 0:
        qb, dot = -qb, -dot
    if dot < 0.70710677:
        return False, b
    q = (1 - t) * qa + t * qb
    q /= np.linalg.norm(q)
    scale = da[0] + (db[0] - da[0]) * t
    trans = da[1] + (db[1] - da[1]) * t
    out = np.zeros((3, 4))
    out[:, :3] = Rotation.from_quat(q).as_matrix() * scale
    out[:, 3] = trans
    return True, out


for line in sys.stdin:
    parts = line.split()
    if not parts:
        continue
    kind, t = parts[0], float(parts[1])
    t = min(max(t, 0.0), 1.0)
    values = [float(v) for v in parts[2:26]]
    a = np.array(values[:12]).reshape(3, 4)
    b = np.array(values[12:]).reshape(3, 4)
    ok, out = blend(kind, t, a, b)
    print("ok" if ok else "refused", " ".join("%.9g" % v for v in out.reshape(12)))
