#!/usr/bin/env python3
"""Window pixels the disc_art_xvfb scene must show, from the layout rules.

The scene: a 1280 x 720 window cleared black; layout space has its origin at
the picture's centre, y up, 456 units for the picture's height, so one unit is
720 / 456 pixels. Pane P_check is a 100 x 100 picture at (0, 0) centred (base
position 4), its 2 x 2 texture (red, green over blue, white) repeated twice
across (s from 0 to 2). "AA" drawn at layout (-250, 150), size 32, left/top
aligned, in a font whose 16 x 16 "A" is solid: each glyph is a 32 x 32 box.

Prints "name x y r g b" lines: the window pixel that holds each point.
"""

import math

W, H = 1280, 720
S = H / 456.0
CX, CY = W / 2.0, H / 2.0
RED, GREEN, BLUE, WHITE, BLACK = (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255), (0, 0, 0)


def window(lx, ly):
    return CX + lx * S, CY - ly * S


def points():
    p = 100 * S
    out = []
    # Texel centres of the two tiles: a quarter of the picture apart.
    for row, y, colours in (("top", CY - p / 4, (RED, GREEN)), ("bottom", CY + p / 4, (BLUE, WHITE))):
        for i, dx in enumerate((-3 * p / 8, -p / 8, p / 8, 3 * p / 8)):
            out.append(("%s%d" % (row, i), CX + dx, y, colours[i % 2]))
    # Glyph g covers layout x -250 + 32 g .. + 32 and y 150 down to 118.
    for g in range(2):
        x, y = window(-250 + 32 * g + 16, 150 - 16)
        out.append(("glyph%d" % g, x, y, GREEN))
    # Outside the picture and the text.
    for name, (lx, ly) in (("left", (-60, 0)), ("right", (60, 0)), ("above", (0, 60)), ("below", (0, -60)),
                           ("corner", (300, -200))):
        x, y = window(lx, ly)
        out.append((name, x, y, BLACK))
    return out


for name, x, y, (r, g, b) in points():
    print(name, math.floor(x), math.floor(y), r, g, b)
