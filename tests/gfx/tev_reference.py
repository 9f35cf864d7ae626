#!/usr/bin/env python3
"""Cases and expected pixels of the GX texture environment, computed the way
the console's 8-bit combiner computes them.

Each output line is one cell: a kind, its parameters, "=>", and the expected
RGBA bytes of the cell after the final 8-bit wrap (or the clear colour 0 0 0 0
where the alpha test discards).

  tev   op bias scale clamp inputs | K0 rgba | R0 rgba | R1 rgba | R2 rgba | V rgba => rgba
  alpha comp0 ref0 op comp1 ref1 alpha => rgba
  fog   type a b shift c | fog rgb | depth | colour rgb => rgba     (within 1)
  light mask | mat rgba | amb rgba | 8 light rgba => rgba

With --sweep, the kinds of the conformance sweep instead:

  chain 4 x (op bias scale clamp) | K0 rgba | REG0 rgba | REG1 rgba | REG2 rgba | V rgba => rgba
  swap  source (0 raster: V is the vertex colour, 1 texture: V is the texel) | table r g b a | V rgba => rgba
  texin op bias scale clamp | T rgba | K0 rgba | V rgba => rgba
  ztex  op (1 add, 2 replace) format (0 8-bit, 1 16-bit, 2 24-bit) bias | T rgba | V rgba => rgba depth
  lit   diffuse (1 signed, 2 clamped) attenuation (0 specular, 1 spot) | mat rgba | amb rgba | normal xyz |
        2 x (light pos xyz, dir xyz) | 2 x light rgba | 2 x (cos_att abc, dist_att k0 k1 k2) => rgba  (within 1)
  ind 0 format bias-select alpha-select matrix (1-3, 5-7, 9-11) | matrix columns (m00 m10 m01 m11 m02 m12) | base texel s t |
        indirect texel rgba | scale exponent | wrap s t => rgba   (the texel of a 256 x 256 map whose colour
        names it)
  ind 1 format bias-select alpha-select | stage 0 matrix (6) | stage 1 matrix (6) | base s t | indirect texel |
        scale exponent => rgba   (stage 1 adds its displaced coordinate to stage 0's)
  fogrange type a b shift c | ten 12-bit range factors (x 64) | fog rgb | depth | colour rgb => rgba  (within 1,
        at the first pixel of the cell)

inputs 0: colour a=C1 b=C2 c=KONST(K0) d=C0, alpha a=A1 b=A2 c=KONST(K0.a) d=A0
inputs 1: colour a=RASC b=C1 c=KONST d=C0,  alpha a=RASA b=A1 c=KONST d=A0
"""
import math
import random


def wrap8(v):
    return v % 256


def tev_regular(a, b, c, d, bias, scale, sub):
    d_part = d + bias
    lerp = (a << 8) + (b - a) * (c + (c >> 7))
    if scale == 1:
        d_part <<= 1
        lerp <<= 1
    elif scale == 2:
        d_part <<= 2
        lerp <<= 2
    if scale != 3:
        lerp += 127 if sub else 128
    lerp >>= 8  # arithmetic: Python's >> floors
    result = d_part - lerp if sub else d_part + lerp
    if scale == 3:
        result >>= 1
    return result


def compare(op, a, b, comp_alpha):
    """Comparison ops 8-15: (channel values) -> bool per component or one bool."""
    greater = (op & 1) == 0
    if op in (8, 9):
        x, y = a[0], b[0]
    elif op in (10, 11):
        x, y = a[0] + 256 * a[1], b[0] + 256 * b[1]
    elif op in (12, 13):
        x, y = a[0] + 256 * a[1] + 65536 * a[2], b[0] + 256 * b[1] + 65536 * b[2]
    else:
        return None
    return x > y if greater else x == y


BIAS = {0: 0, 1: 128, 2: -128}


def combine(op, bias, scale, clamp, a, b, c, d, alpha, ca=None, cb=None):
    """One colour (three lanes) or alpha (one lane) operation; a, b, c wrapped."""
    a = [wrap8(x) for x in a]
    b = [wrap8(x) for x in b]
    c = [wrap8(x) for x in c]
    if op <= 1:
        out = [tev_regular(a[i], b[i], c[i], d[i], BIAS[bias], scale, op == 1) for i in range(len(d))]
    else:
        if alpha and op <= 13:
            cond = compare(op, [wrap8(x) for x in ca], [wrap8(x) for x in cb], True)
            out = [d[0] + (c[0] if cond else 0)]
        elif op <= 13:
            cond = compare(op, a, b, False)
            out = [d[i] + (c[i] if cond else 0) for i in range(3)]
        else:
            greater = (op & 1) == 0
            out = [d[i] + (c[i] if ((a[i] > b[i]) if greater else (a[i] == b[i])) else 0) for i in range(len(d))]
    lo, hi = (0, 255) if clamp else (-1024, 1023)
    return [min(max(v, lo), hi) for v in out]


def tev_case(op, bias, scale, clamp, inputs, k0, r0, r1, r2, v):
    if inputs == 0:
        ca, cb, cc, cd = r1[:3], r2[:3], k0[:3], r0[:3]
        aa, ab, ac, ad = [r1[3]], [r2[3]], [k0[3]], [r0[3]]
    else:
        ca, cb, cc, cd = v[:3], r1[:3], k0[:3], r0[:3]
        aa, ab, ac, ad = [v[3]], [r1[3]], [k0[3]], [r0[3]]
    color = combine(op, bias, scale, clamp, ca, cb, cc, cd, False)
    alpha = combine(op, bias, scale, clamp, aa, ab, ac, ad, True, ca, cb)
    return [wrap8(x) for x in color + alpha]


def alpha_pass(comp, ref, a):
    return [False, a < ref, a == ref, a <= ref, a > ref, a != ref, a >= ref, True][comp]


def alpha_case(comp0, ref0, op, comp1, ref1, a):
    p0, p1 = alpha_pass(comp0, ref0, a), alpha_pass(comp1, ref1, a)
    keep = [p0 and p1, p0 or p1, p0 != p1, p0 == p1][op]
    return [200, 100, 50, a] if keep else [0, 0, 0, 0]


def f32(x):
    import struct
    return struct.unpack("f", struct.pack("f", x))[0]


def fog_case(ftype, a, b, shift, c, fog_rgb, depth, rgb, range_factor=1.0):
    z = int(round(min(max(1.0 - depth, 0.0), 1.0) * 16777216.0))
    if ftype & 8:
        ze = a * z / 16777216.0
    else:
        ze = (a * 16777216.0) / (b - (z >> shift))
    ze *= range_factor
    f = min(max(ze - c, 0.0), 1.0)
    t = ftype & 7
    if t == 4:
        fz = 1.0 - 2.0 ** (-8.0 * f)
    elif t == 5:
        fz = 1.0 - 2.0 ** (-8.0 * f * f)
    elif t == 6:
        fz = 2.0 ** (-8.0 * (1.0 - f))
    elif t == 7:
        f = 1.0 - f
        fz = 2.0 ** (-8.0 * f * f)
    else:
        fz = f
    fz = min(max(fz, 0.0), 1.0)
    out = [(rgb[i] / 255.0) * (1.0 - fz) + (fog_rgb[i] / 255.0) * fz for i in range(3)]
    return [wrap8(int(round(x * 255.0))) for x in out] + [255]


def light_case(mask, mat, amb, lights):
    out = []
    for lane in range(4):
        acc = amb[lane]
        for i in range(8):
            if mask >> i & 1:
                acc += lights[i][lane]
        acc = min(max(acc, 0), 255)
        out.append((mat[lane] * (acc + (acc >> 7))) >> 8)
    return out


# Four stages through the registers: REG0 from the raster colour and K0, REG1
# from REG0, REG2 from REG1 and REG0, PREV from all three.
CHAIN_COLOR = [(10, 14, 2, 15, 1), (2, 4, 14, 2, 2), (4, 6, 2, 4, 3), (6, 2, 4, 6, 0)]
CHAIN_ALPHA = [(5, 6, 1, 7, 1), (1, 2, 6, 1, 2), (2, 3, 1, 2, 3), (3, 1, 2, 3, 0)]


def chain_case(ops, k0, r0, r1, r2, v):
    """ops: per stage (op, bias, scale, clamp); REG0-2 start at r0-r2, PREV is only written."""
    regs = [[0, 0, 0, 0], list(r0), list(r1), list(r2)]  # PREV, REG0, REG1, REG2

    def colour_in(i):
        if i == 10:
            return v[:3]
        if i == 14:
            return k0[:3]
        if i == 15:
            return [0, 0, 0]
        return regs[i // 2][:3] if i % 2 == 0 else [regs[i // 2][3]] * 3

    def alpha_in(i):
        if i == 5:
            return [v[3]]
        if i == 6:
            return [k0[3]]
        if i == 7:
            return [0]
        return [regs[i][3]]

    for (op, bias, scale, clamp), (ca, cb, cc, cd, cout), (aa, ab, ac, ad, aout) in zip(ops, CHAIN_COLOR, CHAIN_ALPHA):
        colour = combine(op, bias, scale, clamp, colour_in(ca), colour_in(cb), colour_in(cc), colour_in(cd), False)
        alpha = combine(op, bias, scale, clamp, alpha_in(aa), alpha_in(ab), alpha_in(ac), alpha_in(ad), True)
        regs[cout] = colour + [regs[cout][3]]
        regs[aout][3] = alpha[0]
    return [wrap8(x) for x in regs[0]]


def swap_case(table, v):
    return [v[table[0]], v[table[1]], v[table[2]], v[table[3]]]


def sweep_lines(rng, rgba, sreg):
    lines = []
    for _ in range(48):
        ops = [(rng.randrange(2), rng.randrange(3), rng.randrange(4), rng.randrange(2)) for _ in range(4)]
        k0, r0, r1, r2, v = rgba(), sreg(), sreg(), sreg(), rgba()
        lines.append(["chain", *[x for o in ops for x in o], *k0, *r0, *r1, *r2, *v, "=>",
                      *chain_case(ops, k0, r0, r1, r2, v)])
    for source in (0, 1):
        for table in ([0, 1, 2, 3], [2, 1, 0, 3], [3, 3, 3, 0], [1, 2, 0, 1], [0, 0, 0, 3]):
            for _ in range(4):
                v = rgba()
                lines.append(["swap", source, *table, *v, "=>", *swap_case(table, v)])
    for op in (0, 1):
        for bias in range(3):
            for scale in range(4):
                for clamp in (1, 0):
                    t, k0, v = rgba(), rgba(), rgba()
                    lines.append(["texin", op, bias, scale, clamp, *t, *k0, *v, "=>",
                                  *texin_case(op, bias, scale, clamp, t, k0, v)])
    for op in (1, 2):
        for fmt in (0, 1, 2):
            for _ in range(4):
                t, v = rgba(), rgba()
                bias = rng.choice([0, 1, 0x7FFFFF, 0xFFFFFF, rng.randrange(1 << 24)])
                lines.append(["ztex", op, fmt, bias, *t, *v, "=>", *v, ztex_case(op, fmt, bias, t)])
    lines += lit_lines(rng, rgba)
    lines += ind_lines(rng, rgba)
    # Fog range adjustment across the target: the viewport spans the 128
    # pixels of the cell grid (32 cells of 4), centred; each case is checked
    # at the first pixel of its cell, whose centre is at x.
    for i in range(64):
        ftype = (2, 4, 10, 12)[i % 4]
        a, b, shift, c = f32(0.25), 1 << 23, 1, f32(0.0625)
        if ftype & 8:
            a, c = f32(1.0), f32(0.125)
        ks = [rng.randrange(16, 96) for _ in range(10)]  # factors 0.25 to 1.5: the offset counts
        fog_rgb = [rng.randrange(256) for _ in range(3)]
        rgb = [rng.randrange(256) for _ in range(3)]
        depth = rng.choice([0.25, 0.5, 0.75])
        x = (len(lines) % 32) * 4 + 0.5
        offset = 2.0 * (x / 128.0) - 1.0
        index = min(max(9.0 - abs(offset) * 9.0, 0.0), 9.0)
        k = [v / 64.0 for v in ks] + [ks[9] / 64.0]
        lo = int(index)
        kk = k[lo] + (k[lo + 1] - k[lo]) * (index - lo)
        factor = math.sqrt(offset * offset + kk * kk) / kk
        lines.append(["fogrange", ftype, repr(a), b, shift, repr(c), *ks, *fog_rgb, depth, *rgb, "=>",
                      *fog_case(ftype, a, b, shift, c, fog_rgb, depth, rgb, factor)])
    return lines


def normalize(v):
    n = math.sqrt(sum(x * x for x in v))
    return [x / n for x in v]


def dot(a, b):
    return sum(x * y for x, y in zip(a, b))


def lit_case(diff_fn, attn_fn, mat, amb, nrm, lights):
    """One lit colour channel at the cell's centre (0, 0, -0.5); lights: (pos, dir, rgba, cos_att, dist_att)."""
    pos = [0.0, 0.0, -0.5]
    out = []
    for lane in range(4):
        acc = amb[lane]
        for lpos, ldir_, col, ca, da in lights:
            ldir = [lpos[k] - pos[k] for k in range(3)]
            dist2 = dot(ldir, ldir)
            dist = math.sqrt(dist2)
            ldir = [x / dist for x in ldir]
            d = [1.0, dot(ldir, nrm), max(0.0, dot(ldir, nrm))][diff_fn]
            ldn = normalize(ldir_)
            if attn_fn == 1:
                cosine = max(0.0, dot(ldir, ldn))
                cos_attn = dot(ca, [1.0, cosine, cosine * cosine])
                dist_attn = dot(da, [1.0, dist, dist2])
                attn = max(0.0, cos_attn / dist_attn)
            else:
                a = max(0.0, dot(nrm, ldn)) if dot(nrm, ldir) >= 0.0 else 0.0
                cos_attn = dot(ca, [1.0, a, a * a])
                k = da if diff_fn == 0 else normalize(da)
                dist_attn = dot(k, [1.0, a, a * a])
                attn = max(0.0, cos_attn / dist_attn) if dist_attn != 0.0 else (1.0 if cos_attn > 0.0 else 0.0)
            acc += int(round(attn * d * col[lane]))
        acc = min(max(acc, 0), 255)
        out.append((mat[lane] * (acc + (acc >> 7))) >> 8)
    return out


def lit_lines(rng, rgba):
    lines = []
    for diff_fn in (1, 2):
        for attn_fn in (0, 1):
            for _ in range(8):
                mat, amb = rgba(), [rng.randrange(96) for _ in range(4)]
                nrm = normalize([rng.uniform(-0.6, 0.6), rng.uniform(-0.6, 0.6), 1.0])
                lights = []
                for _ in range(2):
                    # Far away, so the four corners see one direction.
                    lpos = [rng.uniform(-1, 1) * 4000.0, rng.uniform(-1, 1) * 4000.0, rng.uniform(-1, 1) * 4000.0]
                    ldir = [rng.uniform(-1, 1), rng.uniform(-1, 1), rng.uniform(-1, 1)]
                    col = [rng.randrange(256) for _ in range(4)]
                    ca = [rng.uniform(0.0, 0.6), rng.uniform(0.0, 0.8), rng.uniform(-0.3, 0.3)]
                    da = [rng.uniform(0.5, 1.5), 0.0, 0.0] if attn_fn == 1 else [rng.uniform(0.5, 1.5),
                                                                                rng.uniform(0.0, 0.5), 0.0]
                    lights.append((lpos, ldir, col, ca, da))
                lines.append(["lit", diff_fn, attn_fn, *mat, *amb, *[f"{x:.6f}" for x in nrm],
                              *[f"{x:.6f}" for l in lights for part in (l[0], l[1]) for x in part],
                              *[x for l in lights for x in l[2]],
                              *[f"{x:.6f}" for l in lights for part in (l[3], l[4]) for x in part], "=>",
                              *lit_case(diff_fn, attn_fn, mat, amb, nrm,
                                        [([float(f"{x:.6f}") for x in l[0]], [float(f"{x:.6f}") for x in l[1]],
                                          l[2], [float(f"{x:.6f}") for x in l[3]],
                                          [float(f"{x:.6f}") for x in l[4]]) for l in lights])])
    return lines


def lround(x):
    return int(math.floor(abs(x) + 0.5)) * (1 if x >= 0 else -1)


WRAP_MASKS = [None, 32767, 16383, 8191, 4095, 2047, 0]


def ind_case(fmt, bias_sel, alpha_sel, mtx, scale_exp, base, texel, mtx_id=1, wraps=(0, 0)):
    """None when the displaced coordinate lands on a texel edge. Matrices 1-3 are static, 5-7 dynamic S,
    9-11 dynamic T; wraps 0-6 per axis."""
    comps = [texel[3], texel[2], texel[1]]  # t_IndTexCoord: alpha, blue, green
    coord = [c >> [0, 3, 4, 5][fmt] for c in comps]
    for k in range(3):
        if bias_sel >> k & 1:
            coord[k] += -128 if fmt == 0 else 1
    e = [[lround(mtx[col * 2 + row] * 1024.0) for row in range(2)] for col in range(3)]
    out = []
    for row in range(2):
        fixed = base[row] * 128 + 64
        if mtx_id <= 3:
            off = (e[0][row] * coord[0] + e[1][row] * coord[1] + e[2][row] * coord[2]) >> 3
        else:
            off = (fixed * coord[0 if mtx_id <= 7 else 1]) >> 8
        shift = -scale_exp
        off = off >> shift if shift >= 0 else off << -shift
        mask = WRAP_MASKS[wraps[row]]
        t = (fixed if mask is None else fixed & mask) + off
        if t % 128 == 0:
            return None
        out.append(min(max(t // 128, 0), 255))
    bump = 0 if alpha_sel == 0 else comps[alpha_sel - 1] & [0xF8, 0xE0, 0xF0, 0xF8][fmt]
    return [out[0], out[1], (out[0] + out[1]) & 255, bump]


def ind_offset(fmt, bias_sel, mtx, scale_exp, texel, row):
    """The static-matrix offset of one axis, in 1/128 texels."""
    comps = [texel[3], texel[2], texel[1]]
    coord = [c >> [0, 3, 4, 5][fmt] for c in comps]
    for k in range(3):
        if bias_sel >> k & 1:
            coord[k] += -128 if fmt == 0 else 1
    e = [lround(mtx[col * 2 + row] * 1024.0) for col in range(3)]
    off = (e[0] * coord[0] + e[1] * coord[1] + e[2] * coord[2]) >> 3
    return off >> -scale_exp if scale_exp <= 0 else off << scale_exp


def ind_lines(rng, rgba):
    lines = []
    for fmt in range(4):
        for scale_exp in (-3, -1, 0, 2, 5):
            for _ in range(2):
                while True:
                    bias_sel, alpha_sel, mtx_id = rng.randrange(8), rng.randrange(4), rng.randrange(1, 4)
                    mtx = [round(rng.uniform(-1, 1), 4) for _ in range(6)]
                    base = [rng.randrange(64, 192), rng.randrange(64, 192)]
                    texel = rgba()
                    exp = ind_case(fmt, bias_sel, alpha_sel, mtx, scale_exp, base, texel)
                    if exp is not None:
                        break
                lines.append(["ind", 0, fmt, bias_sel, alpha_sel, mtx_id, *mtx, *base, *texel, scale_exp, 0, 0, "=>",
                              *exp])
    # Add-previous: stage 0 (matrix 1) leaves its coordinate, stage 1 (matrix 2) adds its own and samples.
    for _ in range(12):
        while True:
            fmt, bias_sel, alpha_sel = rng.randrange(4), rng.randrange(8), rng.randrange(4)
            scale_exp = rng.choice([-1, 0, 2])
            mtx = [round(rng.uniform(-1, 1), 4) for _ in range(12)]
            base = [rng.randrange(8, 120), rng.randrange(8, 120)]
            texel = rgba()
            first = ind_case(fmt, bias_sel, 0, mtx[:6], scale_exp, base, texel)
            second = ind_case(fmt, bias_sel, alpha_sel, mtx[6:], scale_exp, base, texel)
            if first is None or second is None:
                continue
            # Both stages displace the same base: the sum is twice it plus both offsets.
            t = [ind_offset(fmt, bias_sel, mtx[:6], scale_exp, texel, r) + ind_offset(fmt, bias_sel, mtx[6:],
                                                                                    scale_exp, texel, r) +
                 2 * (base[r] * 128 + 64) for r in range(2)]
            if t[0] % 128 == 0 or t[1] % 128 == 0:
                continue
            out = [min(max(v // 128, 0), 255) for v in t]
            break
        lines.append(["ind", 1, fmt, bias_sel, alpha_sel, *mtx, *base, *texel, scale_exp, "=>", out[0], out[1],
                      (out[0] + out[1]) & 255, second[3]])
    # Dynamic matrices (the coordinate scaled by the S or T component) and the wraps.
    for mtx_id in (5, 6, 7, 9, 10, 11):
        for wraps in ((0, 0), (1, 3), (3, 6), (5, 2), (6, 4)):
            while True:
                fmt, bias_sel, alpha_sel = rng.randrange(4), rng.randrange(8), rng.randrange(4)
                scale_exp = rng.choice([-2, 0, 1, 3])
                mtx = [round(rng.uniform(-1, 1), 4) for _ in range(6)]
                base = [rng.randrange(16, 240), rng.randrange(16, 240)]
                texel = rgba()
                exp = ind_case(fmt, bias_sel, alpha_sel, mtx, scale_exp, base, texel, mtx_id, wraps)
                if exp is not None:
                    break
            lines.append(["ind", 0, fmt, bias_sel, alpha_sel, mtx_id, *mtx, *base, *texel, scale_exp, *wraps, "=>",
                          *exp])
    return lines


def ztex_case(op, fmt, bias, t):
    """The console depth a z texture leaves; the cell's own depth is 0.5 (2^23)."""
    if fmt == 0:
        z = t[3]
    elif fmt == 1:
        z = t[3] << 8 | t[0]
    else:
        z = t[0] << 16 | t[1] << 8 | t[2]
    z = (bias + z) & 0xFFFFFF
    if op == 1:
        z = (z + (1 << 23)) & 0xFFFFFF
    return z


def texin_case(op, bias, scale, clamp, t, k0, v):
    """Texture colour and alpha as inputs: colour a=TEXC b=RASC c=KONST d=TEXA, alpha a=TEXA b=RASA c=KONST d=TEXA."""
    colour = combine(op, bias, scale, clamp, t[:3], v[:3], k0[:3], [t[3]] * 3, False)
    alpha = combine(op, bias, scale, clamp, [t[3]], [v[3]], [k0[3]], [t[3]], True)
    return [wrap8(x) for x in colour + alpha]


def main():
    import sys
    rng = random.Random(0x7E5)
    edge = [0, 1, 127, 128, 254, 255]
    lines = []

    def rgba():
        return [rng.choice(edge + [rng.randrange(256)]) for _ in range(4)]

    def sreg():
        return [rng.choice(edge + [-1, -128, -255, -1024, 1023, 300, rng.randrange(-1024, 1024)]) for _ in range(4)]

    for op in (0, 1):
        for bias in range(3):
            for scale in range(4):
                for clamp in (1, 0):
                    for inputs in (0, 1):
                        for _ in range(3):
                            k0, r0, r1, r2, v = rgba(), sreg(), sreg(), sreg(), rgba()
                            exp = tev_case(op, bias, scale, clamp, inputs, k0, r0, r1, r2, v)
                            lines.append(["tev", op, bias, scale, clamp, inputs, *k0, *r0, *r1, *r2, *v, "=>", *exp])
    for op in range(8, 16):
        for clamp in (1, 0):
            for inputs in (0, 1):
                for i in range(4):
                    k0, r0, r1, r2, v = rgba(), sreg(), sreg(), sreg(), rgba()
                    if i == 0:  # equal inputs, so the equality forms hold
                        r2 = list(r1)
                        if inputs == 1:
                            r1 = list(v)
                    exp = tev_case(op, 0, 0, clamp, inputs, k0, r0, r1, r2, v)
                    lines.append(["tev", op, 0, 0, clamp, inputs, *k0, *r0, *r1, *r2, *v, "=>", *exp])

    tests = [(4, 0, 0, 7, 0), (1, 0, 1, 0, 0), (6, 0, 0, 3, 255), (2, 128, 2, 5, 127), (1, 128, 3, 4, 127),
             (3, 127, 1, 6, 254), (5, 1, 0, 4, 0), (0, 0, 3, 0, 0), (6, 128, 0, 1, 255), (2, 255, 1, 2, 0)]
    for t in tests:
        for a in edge:
            lines.append(["alpha", *t, a, "=>", *alpha_case(*t, a)])

    # Fog parameters as the GX registers hold them: A as float, B as integer
    # magnitude with a shift, C as float.
    if len(sys.argv) > 1 and sys.argv[1] == "--sweep":
        for l in sweep_lines(rng, rgba, sreg):
            print(" ".join(str(x) for x in l))
        return

    for ftype in (2, 4, 5, 6, 7, 10, 12, 15):
        for depth in (0.25, 0.5, 0.75):
            a, b, shift, c = f32(0.0625), 1 << 23, 1, f32(0.125)
            if ftype & 8:
                a, c = f32(1.5), f32(0.25)
            fog_rgb = [rng.randrange(256) for _ in range(3)]
            rgb = [rng.randrange(256) for _ in range(3)]
            lines.append(["fog", ftype, repr(a), b, shift, repr(c), *fog_rgb, depth, *rgb, "=>",
                          *fog_case(ftype, a, b, shift, c, fog_rgb, depth, rgb)])

    for _ in range(24):
        mask = rng.randrange(256)
        mat, amb = rgba(), rgba()
        lights = [rgba() for _ in range(8)]
        lines.append(["light", mask, *mat, *amb, *[x for l in lights for x in l], "=>",
                      *light_case(mask, mat, amb, lights)])

    for l in lines:
        print(" ".join(str(x) for x in l))


if __name__ == "__main__":
    main()
