#!/usr/bin/env python3
"""Writes the disc art the netplay screens read: U8 layout archives (BRLYT
layouts with TPL textures), RFNT and FONT fonts, under a disc folder's files
tree; test archives with the cases the layout tests load; and fuzz seeds.
Written from the published formats with the standard library only."""
import argparse
import math
import os
import struct


def be16(v): return struct.pack('>H', v & 0xFFFF)
def bes16(v): return struct.pack('>h', v)
def be32(v): return struct.pack('>I', v & 0xFFFFFFFF)
def bef(v): return struct.pack('>f', v)


def pad(b, n):
    return b + b'\0' * ((-len(b)) % n)


# ---- GX texel encoding ----
BLOCKS = {0: (8, 8, 4), 1: (8, 4, 8), 2: (8, 4, 8), 3: (4, 4, 16), 4: (4, 4, 16), 5: (4, 4, 16),
          6: (4, 4, 32), 8: (8, 8, 4), 9: (8, 4, 8), 10: (4, 4, 16), 14: (8, 8, 4)}


def rgb565(r, g, b):
    return (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3)


def encode(fmt, width, height, texel):
    """texel(x, y) gives the stored value of one texel (intensity, 16-bit word,
    index...) for the simple formats; returns the tiled bytes."""
    bw, bh, bits = BLOCKS[fmt]
    out = bytearray()
    for by in range(0, height, bh):
        for bx in range(0, width, bw):
            vals = []
            for y in range(bh):
                for x in range(bw):
                    X, Y = bx + x, by + y
                    vals.append(texel(X, Y) if X < width and Y < height else ((0, 0, 0, 0) if bits == 32 else 0))
            if bits == 4:
                for i in range(0, len(vals), 2):
                    out.append((vals[i] & 15) << 4 | (vals[i + 1] & 15))
            elif bits == 8:
                out += bytes(v & 0xFF for v in vals)
            elif bits == 16:
                for v in vals:
                    out += be16(v)
            else:  # RGBA8: value is (r, g, b, a)
                for v in vals:
                    out += bytes([v[3], v[0]])
                for v in vals:
                    out += bytes([v[1], v[2]])
    return bytes(out)


def tpl(fmt, width, height, data, palette=None, palette_format=0):
    """One image: table at 12, image header, palette header, then data."""
    out = bytearray(b'\x00\x20\xAF\x30' + be32(1) + be32(12))
    table = len(out)
    out += be32(0) + be32(0)
    out = pad(bytes(out), 32)
    out = bytearray(out)
    pal_header = 0
    if palette is not None:
        pal_header = len(out)
        out += be16(len(palette) // 2) + b'\0\0' + be32(palette_format) + be32(0)
        out = bytearray(pad(bytes(out), 32))
    image_header = len(out)
    out += be16(height) + be16(width) + be32(fmt) + be32(0) + b'\0' * 24
    out = bytearray(pad(bytes(out), 32))
    if palette is not None:
        struct.pack_into('>I', out, pal_header + 8, len(out))
        out += palette
        out = bytearray(pad(bytes(out), 32))
    struct.pack_into('>I', out, image_header + 8, len(out))
    out += data
    struct.pack_into('>II', out, table, image_header, pal_header)
    return bytes(out)


# ---- U8 archives ----
def u8(tree):
    """tree: list of (name, bytes) for files or (name, [children]) for
    directories; returns the archive."""
    nodes, names, datas = [], bytearray(b'\0'), []

    def add(name, item):
        off = len(names)
        names.extend(name.encode() + b'\0')
        if isinstance(item, list):
            index = len(nodes)
            nodes.append([1, off, 0, 0])
            for n, i in item:
                add(n, i)
            nodes[index][3] = len(nodes)
        else:
            nodes.append([0, off, len(datas), len(item)])
            datas.append(item)

    nodes.append([1, 0, 0, 0])
    for n, i in tree:
        add(n, i)
    nodes[0][3] = len(nodes)
    return u8_raw(nodes, names, datas)


def u8_raw(nodes, names, datas):
    """nodes: [type, name offset, data index (files) or 0, size or end]."""
    table = 0x20
    header_size = len(nodes) * 12 + len(names)
    data_start = (table + header_size + 31) & ~31
    blob = bytearray()
    offsets = []
    for d in datas:
        offsets.append(data_start + len(blob))
        blob += pad(d, 32)
    out = bytearray(b'\x55\xAA\x38\x2D' + be32(table) + be32(header_size) + be32(data_start) + b'\0' * 16)
    for t, name_off, data, size in nodes:
        out += bytes([t]) + struct.pack('>I', name_off)[1:]
        out += be32(offsets[data] if t != 1 else data) + be32(size)
    out += names
    out = pad(bytes(out), 32)
    return out + bytes(blob)


# ---- BRLYT layouts ----
def section(magic, body):
    body = pad(body, 4)
    return magic.encode() + be32(8 + len(body)) + body


def name_list(magic, names):
    entries, strings = b'', b''
    base = 8 * len(names)
    for n in names:
        entries += be32(base + len(strings)) + be32(0)
        strings += n.encode() + b'\0'
    return section(magic, be16(len(names)) + b'\0\0' + entries + strings)


def material(name, texture=None, wrap=(0, 0), black=(0, 0, 0, 0), white=(255, 255, 255, 255),
             transform=None, colour=None, colour_from_material=False):
    body = pad(name.encode()[:20], 20)[:20].ljust(20, b'\0')
    body += b''.join(bes16(v) for v in black) + b''.join(bes16(v) for v in white)
    body += b'\0' * 8 + b'\0' * 16  # third colour register, constant colours
    maps = 1 if texture is not None else 0
    transforms = 1 if transform else 0
    flags = maps | transforms << 4 | (1 << 25 if colour is not None else 0) | (1 << 27 if colour is not None else 0)
    body += be32(flags)
    if maps:
        body += be16(texture) + bytes(wrap)
    if transforms:
        ts, tt, sc_s, sc_t = transform
        body += bef(ts) + bef(tt) + bef(0) + bef(sc_s) + bef(sc_t)
    if colour is not None:
        body += bytes([0 if colour_from_material else 1, 0, 0, 0])
        body += bytes(colour)
    return body


def mat1(materials):
    head = 12 + 4 * len(materials)
    offs, blob = b'', b''
    for m in materials:
        offs += be32(head + len(blob))
        blob += pad(m, 4)
    return section('mat1', be16(len(materials)) + b'\0\0' + offs + blob)


def pane_common(name, flags=1, base=4, alpha=255, x=0.0, y=0.0, rot=0.0, sx=1.0, sy=1.0, w=0.0, h=0.0):
    return (bytes([flags, base, alpha, 0]) + name.encode()[:16].ljust(16, b'\0') + b'\0' * 8 +
            bef(x) + bef(y) + bef(0) + bef(0) + bef(0) + bef(rot) + bef(sx) + bef(sy) + bef(w) + bef(h))


def content(colours=(0xFFFFFFFF,) * 4, mat=-1, uv=None):
    out = b''.join(be32(c) for c in colours) + bes16(mat)
    if uv is None:
        return out + b'\0\0'
    return out + bytes([1, 0]) + b''.join(bef(v) for v in uv)


def pan1(name, **kw):
    return section('pan1', pane_common(name, **kw))


def bnd1(name, **kw):
    return section('bnd1', pane_common(name, **kw))


def pic1(name, colours=(0xFFFFFFFF,) * 4, mat=-1, uv=None, **kw):
    return section('pic1', pane_common(name, **kw) + content(colours, mat, uv))


def txt1(name, text, font=0, mat=-1, length=None, position=4, align=0, top=0xFFFFFFFF, bottom=0xFFFFFFFF,
         size=(32.0, 32.0), space=(0.0, 0.0), raw_tail=False, **kw):
    data = text.encode('utf-16-be') + (b'' if raw_tail else b'\0\0')
    if length is None:
        length = len(data)
    body = pane_common(name, **kw) + be16(len(data)) + be16(length) + bes16(mat) + bes16(font)
    body += bytes([position, align, 0, 0]) + be32(8 + 108) + be32(top) + be32(bottom)
    body += bef(size[0]) + bef(size[1]) + bef(space[0]) + bef(space[1])
    body += data
    if raw_tail:  # the string runs to the section's very end
        return b'txt1' + be32(8 + len(body)) + body
    return section('txt1', body)


def wnd1(name, frames, colours=(0xFFFFFFFF,) * 4, mat=-1, uv=None, inflation=(0.0, 0.0, 0.0, 0.0), **kw):
    body = pane_common(name, **kw) + b''.join(bef(v) for v in inflation)
    body += bytes([len(frames), 0, 0, 0])
    content_at = 8 + len(body) + 8
    c = content(colours, mat, uv)
    table_at = content_at + len(c)
    body += be32(content_at) + be32(table_at) + c
    frame_at = table_at + 4 * len(frames)
    for i in range(len(frames)):
        body += be32(frame_at + 4 * i)
    for m, flip in frames:
        body += bes16(m) + bytes([flip, 0])
    return section('wnd1', body)


def pas1(): return section('pas1', b'')
def pae1(): return section('pae1', b'')


def brlyt(sections):
    body = section('lyt1', bytes([1, 0, 0, 0]) + bef(608.0) + bef(456.0)) + b''.join(sections)
    count = 1 + len(sections)
    return b'RLYT' + be16(0xFEFF) + be16(0x000A) + be32(16 + len(body)) + be16(16) + be16(count) + body


# ---- Fonts ----
def rfnt(fmt, cell, glyph_pixels, chars, advance=None, sheet_size=(64, 64), per_row=4, rows=4,
         widths=None, cmap=None, line_feed=None, height=None, width=None, loop=False, alter=0):
    """glyph_pixels(glyph, x, y) -> stored texel value for a cell; chars:
    list of characters mapped in order to glyphs 0.. (direct)."""
    cw, ch = cell
    sw, sh = sheet_size
    count = len(chars)
    per_sheet = per_row * rows
    sheets = max(1, (count + per_sheet - 1) // per_sheet)

    def texel_of(sheet):
        def f(x, y):
            col, row = x // (cw + 1), y // (ch + 1)
            gx, gy = x % (cw + 1), y % (ch + 1)
            g = sheet * per_sheet + row * per_row + col
            if col >= per_row or row >= rows or gx >= cw or gy >= ch or g >= count:
                return 0
            return glyph_pixels(g, gx, gy)
        return f

    sheet_bytes = [encode(fmt, sw, sh, texel_of(s)) for s in range(sheets)]
    header = 16
    finf_at = header
    finf_len = 32
    tglp_at = finf_at + finf_len
    tglp_len = 8 + 24
    sheet_at = (tglp_at + tglp_len + 31) & ~31
    sheet_blob = b''.join(sheet_bytes)
    cwdh_at = sheet_at + len(sheet_blob)
    entries = widths if widths is not None else [(0, cw, advance if advance is not None else cw)] * count
    cwdh_body = be16(0) + be16(len(entries) - 1) + be32(0) + b''.join(bytes([l & 0xFF, w, a & 0xFF]) for l, w, a in entries)
    cwdh = pad(b'CWDH' + be32(8 + len(cwdh_body)) + cwdh_body, 4)
    if loop:  # the width chain points back at itself
        cwdh = cwdh[:12] + be32(cwdh_at + 8) + cwdh[16:]
    cmap_at = cwdh_at + len(cwdh)
    blocks = cmap if cmap is not None else [(ord(chars[0]), ord(chars[-1]), 0, be16(0))]
    cmap_blob = b''
    for i, (first, last, method, data) in enumerate(blocks):
        at = cmap_at + len(cmap_blob)
        body = be16(first) + be16(last) + be16(method) + b'\0\0' + be32(0) + data
        blk = pad(b'CMAP' + be32(8 + len(body)) + body, 4)
        if i + 1 < len(blocks):
            nxt = at + len(blk) + 8
            blk = blk[:16] + be32(nxt) + blk[20:]
        cmap_blob += blk
    total = cmap_at + len(cmap_blob)
    finf = (b'FINF' + be32(finf_len) + bytes([1, line_feed if line_feed is not None else ch]) + be16(alter) +
            bytes([0, cw, cw, 1]) + be32(tglp_at + 8) + be32(cwdh_at + 8) + be32(cmap_at + 8) +
            bytes([height if height is not None else ch, width if width is not None else cw, ch, 0]))
    tglp = (b'TGLP' + be32(sheet_at + len(sheet_blob) - tglp_at) + bytes([cw, ch, ch, cw]) +
            be32(len(sheet_bytes[0])) + be16(sheets) + be16(fmt) + be16(per_row) + be16(rows) +
            be16(sw) + be16(sh) + be32(sheet_at))
    out = b'RFNT' + be16(0xFEFF) + be16(0x0104) + be32(total) + be16(header) + be16(3 + len(blocks))
    out += finf + tglp
    out = out.ljust(sheet_at, b'\0') + sheet_blob + cwdh + cmap_blob
    return out


def bfn(fmt, cell, glyph_pixels, first_char, count, sheet_size=(64, 64), per_row=4, rows=4, widths=None,
        ascent=10, line_feed=0, with_map=True):
    cw, ch = cell
    sw, sh = sheet_size
    per_sheet = per_row * rows
    sheets = (count - 1) // per_sheet + 1

    def texel_of(sheet):
        def f(x, y):
            col, row, g = x // cw, y // ch, sheet * per_sheet + (y // ch) * per_row + x // cw
            if col >= per_row or row >= rows or g >= count:
                return 0
            return glyph_pixels(g, x % cw, y % ch)
        return f

    sheet_bytes = [encode(fmt, sw, sh, texel_of(s)) for s in range(sheets)]
    blocks = []
    inf = b'INF1' + be32(32) + be16(0) + be16(ascent) + be16(0) + be16(0) + be16(line_feed) + b'\0' * 14
    blocks.append(inf)
    gly_body = (be16(0) + be16(count - 1) + be16(cw) + be16(ch) + be32(len(sheet_bytes[0])) + be16(fmt) +
                be16(per_row) + be16(rows) + be16(sw) + be16(sh) + b'\0\0')
    gly = b'GLY1' + be32(0) + gly_body + b''.join(sheet_bytes)
    gly = pad(gly, 32)
    gly = gly[:4] + be32(len(gly)) + gly[8:]
    blocks.append(gly)
    if with_map:
        mp = b'MAP1' + be32(32) + be16(0) + be16(first_char) + be16(first_char + count - 1) + be16(0) + b'\0' * 16
        blocks.append(mp)
    if widths:
        body = be16(0) + be16(len(widths) - 1) + b''.join(bytes([o, w]) for o, w in widths)
        wid = pad(b'WID1' + be32(0) + body, 32)
        wid = wid[:4] + be32(len(wid)) + wid[8:]
        blocks.append(wid)
    body = b''.join(blocks)
    head = b'FONTbfn1' + be32(32 + len(body)) + be32(len(blocks)) + b'\0' * 16
    return head + body


def solid(_g, _x, _y):
    return 15


def letter_shape(g, x, y):
    # Each glyph a frame with a diagonal, so glyphs differ.
    return 15 if x in (0, 1) or y in (0, 1) or (x + g) % 7 == y % 7 else 0


# ---- The disc set ----
def check_archive():
    tex = tpl(4, 2, 2, encode(4, 2, 2, lambda x, y: [[rgb565(255, 0, 0), rgb565(0, 255, 0)],
                                                    [rgb565(0, 0, 255), rgb565(255, 255, 255)]][y][x]))
    lay = brlyt([
        name_list('txl1', ['check.tpl']),
        mat1([material('M_check', texture=0, wrap=(1, 0))]),
        pan1('RootPane', w=608, h=456),
        pas1(),
        pic1('P_check', mat=0, uv=[0, 0, 2, 0, 0, 1, 2, 1], w=100, h=100),
        pae1(),
    ])
    return u8([('arc', [('blyt', [('check.brlyt', lay)]), ('timg', [('check.tpl', tex)])])])


def frame_texture(fmt=5):
    return tpl(fmt, 24, 24, encode(fmt, 24, 24, lambda x, y: 0xFFFF if x + y < 24 else 0x7FFF))


def yesno_archive():
    frame = frame_texture()
    bg = tpl(3, 8, 8, encode(3, 8, 8, lambda x, y: 0xFF80))
    mats = [material('M_frame', texture=0, wrap=(0, 0)), material('M_bg', texture=1, wrap=(1, 1)),
            material('M_text'), material('M_button', texture=0)]
    msg, title = 0, 1
    sections = [
        name_list('txl1', ['yesno_frame.tpl', 'yesno_bg.tpl']),
        name_list('fnl1', ['kv7t00_MessageFont_32_I4.brfnt', 'kv7t01_fennickFont_64_IA4.brfnt']),
        mat1(mats),
        pan1('RootPane', w=608, h=456), pas1(),
        pan1('N_yesnoWindow_00', y=40), pas1(),
        wnd1('W_yesnoWindow_00', [(0, 0), (0, 1), (0, 2), (0, 4)], mat=1, w=374, h=168),
        pic1('P_bg_00', mat=1, uv=[0, 0, 4, 0, 0, 2, 4, 2], w=360, h=160),
        pic1('P_stripe_00', mat=1, colours=(0xFFFFFF80,) * 4, w=362, h=160),
        txt1('T_questionS_00', 'Start a room', font=msg, size=(24.0, 24.0), w=340, h=40, y=30),
        pan1('N_otehonText_00'), pas1(),
        txt1('T_otehon_00', 'Press A', font=msg, w=200, h=30), pae1(),
        pan1('N_button_00', y=-40), pas1(),
        pic1('P_centerBase_00', mat=3, w=160, h=40),
        wnd1('W_button_02', [(3, 0)], w=165, h=50),
        pic1('P_shadow_02', colours=(0x00000060,) * 4, w=160, h=40),
        txt1('T_center_00', 'Host a match', font=title, size=(20.0, 20.0), w=150, h=30),
        txt1('T_center_01', 'Join a match', font=title, size=(20.0, 20.0), w=150, h=30),
        pae1(),
        pae1(),
        pae1(),
    ]
    return u8([('arc', [('blyt', [('yesnoWindow.brlyt', brlyt(sections))]),
                        ('timg', [('yesno_bg.tpl', bg), ('yesno_frame.tpl', frame)])])])


def cursor_archive():
    corner = tpl(2, 16, 16, encode(2, 16, 16, lambda x, y: 0xFF if x < 4 or y < 4 else 0))
    sections = [name_list('txl1', ['cursor_corner.tpl']), mat1([material('M_corner', texture=0)]),
                pan1('RootPane', w=608, h=456), pas1(), pan1('N_cursor_00'), pas1()]
    for name, x, y, flip in (('N_LU_00', -67, 42, 0), ('N_RU_00', 67, 42, 1), ('N_LD_00', -67, -42, 2),
                             ('N_RD_00', 67, -42, 3)):
        s0, s1 = (1, 0) if flip & 1 else (0, 1)
        t0, t1 = (1, 0) if flip & 2 else (0, 1)
        sections += [pan1(name, x=x, y=y), pas1(),
                     pic1('P' + name[1:], mat=0, uv=[s0, t0, s1, t0, s0, t1, s1, t1], w=16, h=16), pae1()]
    sections += [pae1(), pae1()]
    return u8([('arc', [('blyt', [('select_cursor.brlyt', brlyt(sections))]),
                        ('timg', [('cursor_corner.tpl', corner)])])])


ASCII = [chr(c) for c in range(0x20, 0x7F)]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)


def write_disc(root):
    files = os.path.join(root, 'files')
    write(os.path.join(files, 'Layout/check/check.arc'), check_archive())
    write(os.path.join(files, 'Layout/yesnoWindow/yesnoWindow.arc'), yesno_archive())
    write(os.path.join(files, 'Layout/select_cursor/select_cursor.arc'), cursor_archive())
    fonts = os.path.join(files, 'US/EngUS/Font')
    write(os.path.join(fonts, 'check_I4.brfnt'), rfnt(0, (16, 16), solid, ['A'], sheet_size=(16, 16),
                                                       per_row=1, rows=1))
    write(os.path.join(fonts, 'kv7t00_MessageFont_32_I4.brfnt'),
          rfnt(0, (14, 14), letter_shape, ASCII, sheet_size=(128, 128), per_row=8, rows=8, advance=12))
    write(os.path.join(fonts, 'kv7t01_fennickFont_64_IA4.brfnt'),
          rfnt(2, (14, 14), lambda g, x, y: 0xFF if letter_shape(g, x, y) else 0x0F, ASCII,
               sheet_size=(128, 128), per_row=8, rows=8, advance=13))
    write(os.path.join(files, 'font/wistellset_US.bfn'),
          bfn(0, (16, 16), letter_shape, 0x20, len(ASCII), sheet_size=(128, 128), per_row=8, rows=8,
              widths=[(1, 12)] * len(ASCII)))


# ---- Archives for the layout tests (files/Layout/test/) ----
def white_tex():
    return tpl(4, 4, 4, encode(4, 4, 4, lambda x, y: 0xFFFF))


def colour_tex(r, g, b):
    return tpl(4, 4, 4, encode(4, 4, 4, lambda x, y: rgb565(r, g, b)))


def write_tests(root):
    t = os.path.join(root, 'files', 'Layout', 'test')
    # Nodes: root, dir arc (ends at 5), dir blyt (ends at 4), a.brlyt, b.tpl.
    names = bytearray(b'\0')
    offs = []
    for n in ('arc', 'blyt', 'a.brlyt', 'b.tpl'):
        offs.append(len(names))
        names += n.encode() + b'\0'
    lay = brlyt([pan1('only')])
    write(os.path.join(t, 'paths.arc'), u8_raw([[1, 0, 0, 5], [1, offs[0], 0, 5], [1, offs[1], 0, 4],
                                               [0, offs[2], 0, len(lay)], [0, offs[3], 1, 4]],
                                              names, [lay, b'tpl!']))
    write(os.path.join(t, 'pick.arc'), u8([('arc', [('blyt', [('x_00.brlyt', brlyt([pan1('first')])),
                                                              ('x_01.brlyt', brlyt([pan1('second')]))])])]))
    suffix = brlyt([name_list('txl1', ['a.tpl']), mat1([material('M', texture=0)]), pic1('P', mat=0)])
    write(os.path.join(t, 'suffix.arc'), u8([('arc', [('aaa', [('ba.tpl', colour_tex(255, 0, 0))]),
                                                      ('blyt', [('s.brlyt', suffix)]),
                                                      ('timg', [('a.tpl', colour_tex(0, 255, 0))])])]))
    panes = brlyt([
        pas1(),  # before any pane: ignored
        name_list('txl1', ['white.tpl', 'white.tpl']),
        mat1([material('M_plain', texture=0), material('M_red', texture=0, white=(255, 0, 0, 255)),
              material('M_same', texture=1)]),
        pan1('RootPane', x=100, y=50, sx=0.5, sy=0.5, w=608, h=456), pas1(),
        pan1('N_child', x=10, y=0, sx=2, sy=2, w=30, h=20), pas1(),
        txt1('T_len0', 'Hi', length=0),
        txt1('T_len1', 'Hi', length=1),
        txt1('T_len2', 'Hi', length=2),
        txt1('T_len6', 'Hi', length=6),
        pae1(), pae1(),
        pae1(),  # extra: ignored
        pan1('N_orphan'),
        txt1('T_cut', 'Cut', length=40, raw_tail=True),
    ])
    write(os.path.join(t, 'panes.arc'), u8([('arc', [('blyt', [('panes.brlyt', panes)]),
                                                     ('timg', [('white.tpl', white_tex())])])]))
    # Drawing cases; material 0 textured (4x4 white) with wrap S repeat, 1 mirror, 2 clamp, 3 untextured.
    uv = lambda s0, s1, t0=0.0, t1=1.0: [s0, t0, s1, t0, s0, t1, s1, t1]
    draw = brlyt([
        name_list('txl1', ['white.tpl', 'frame24.tpl']),
        name_list('fnl1', ['kv7t00_MessageFont_32_I4.brfnt']),
        mat1([material('M_rep', texture=0, wrap=(1, 1)), material('M_mir', texture=0, wrap=(2, 2)),
              material('M_clamp', texture=0, wrap=(0, 0)), material('M_none', white=(255, 128, 0, 255)),
              material('M_frame', texture=1)]),
        pan1('RootPane', w=608, h=456), pas1(),
        pic1('P_rect', w=100, h=50),
        pan1('N_rot', rot=90.0), pas1(), pic1('P_rotchild', base=0, w=1, h=1), pae1(),
        pan1('N_hidden', flags=0), pas1(), pic1('P_hiddenchild', w=10, h=10), pae1(),
        pan1('N_fade', flags=3, alpha=0), pas1(), pic1('P_fadechild', w=10, h=10), pae1(),
        pan1('N_keep', flags=1, alpha=0), pas1(), pic1('P_keepchild', w=10, h=10), pae1(),
        pic1('P_rep', mat=0, uv=uv(0, 2.5), w=100, h=10),
        pic1('P_mir', mat=1, uv=uv(0, 2.5), w=100, h=10),
        pic1('P_clamp', mat=2, uv=uv(0, 2.5), w=100, h=10),
        pic1('P_edge', mat=0, uv=uv(-0.0005, 1.0005), w=100, h=10),
        pic1('P_huge', mat=0, uv=uv(0, 1e9, 0, 1e9), w=100, h=10),
        pic1('P_nan', mat=0, uv=uv(float('nan'), 1), w=100, h=10),
        pic1('P_untex', mat=3, w=10, h=10),
        wnd1('W_frame', [(4, 0)], mat=-1, w=100, h=60),
        txt1('T_nofont', 'Hi', font=-1, w=50, h=20),
        txt1('T_font', 'Hi', font=0, w=50, h=20),
        pae1(),
    ])
    write(os.path.join(t, 'draw.arc'), u8([('arc', [('blyt', [('draw.brlyt', draw)]),
                                                    ('timg', [('frame24.tpl', frame_texture()),
                                                              ('white.tpl', white_tex())])])]))
    deep = [pan1('L0')]
    for i in range(1, 200):
        deep += [pas1(), pan1('L%d' % i)]
    deep += [pae1()] * 199
    deep.append(pan1('after'))
    write(os.path.join(t, 'deep.arc'), u8([('d.brlyt', brlyt(deep))]))
    long_a, long_b = 'a' * 600, 'b' * 600
    write(os.path.join(t, 'longnames.arc'), u8([(long_a, [(long_b, [('x.bin', b'far')]), ('y.bin', b'near')]),
                                                ('z.bin', b'top')]))
    write(os.path.join(t, 'empty.arc'), u8([('e.brlyt', brlyt([name_list('txl1', [])]))]))
    # A looping width chain and a font whose map is missing.
    write(os.path.join(root, 'files/US/EngUS/Font/loop.brfnt'),
          rfnt(0, (8, 8), solid, ['A', 'B'], sheet_size=(16, 16), per_row=2, rows=2, loop=True))
    write(os.path.join(root, 'files/US/EngUS/Font/nomap.brfnt'),
          rfnt(0, (8, 8), solid, ['A', 'B'], sheet_size=(16, 16), per_row=2, rows=2,
               cmap=[(0x41, 0x41, 7, b'')]))
    write(os.path.join(root, 'files/font/nomap.bfn'),
          bfn(0, (8, 8), solid, 0x41, 2, sheet_size=(16, 16), per_row=2, rows=2, with_map=False))
    write(os.path.join(root, 'files/US/EngUS/Font/zerosheet.brfnt'),
          rfnt(0, (8, 8), solid, ['A'], sheet_size=(0, 16), per_row=2, rows=2))
    write(os.path.join(root, 'files/US/EngUS/Font/zeroheight.brfnt'),
          rfnt(0, (8, 8), solid, ['A'], sheet_size=(16, 16), per_row=2, rows=2, height=0))
    write(os.path.join(root, 'files/US/EngUS/Font/short.brfnt'), b'RFNT' + b'\0' * 44)
    write(os.path.join(root, 'files/US/EngUS/Font/metrics.brfnt'),
          rfnt(0, (8, 10), solid, ['A', 'B', 'C', ' '], sheet_size=(32, 32), per_row=3, rows=3,
               widths=[(1, 6, 8), (0, 8, 10), (2, 4, 6), (0, 0, 5)], line_feed=12, height=10, width=8,
               cmap=[(0x41, 0x43, 0, be16(0)), (0x20, 0x20, 1, be16(3))], alter=0xFFFF))


def write_corpora(root, disc):
    def seed(kind, name, data):
        write(os.path.join(root, kind, name), data)
    files = os.path.join(disc, 'files')
    for dirpath, _, names in os.walk(files):
        for n in names:
            with open(os.path.join(dirpath, n), 'rb') as f:
                data = f.read()
            if n.endswith('.arc'):
                seed('disc_layout', n, data)
            elif n.endswith('.brfnt') or n.endswith('.bfn'):
                seed('disc_font', n, data)
    # Texture seeds: format byte, palette format byte, width, height (16 bits), then data and palette.
    for fmt in BLOCKS:
        w, h = 5, 3
        data = encode(fmt, w, h, (lambda x, y: (x * 40, y * 60, 90, 255)) if fmt == 6 else (lambda x, y: x * 7 + y))
        seed('disc_texture', 'fmt%d' % fmt, bytes([fmt, 1]) + be16(w) + be16(h) + data + bytes(range(64)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--disc', required=True)
    ap.add_argument('--corpus')
    ap.add_argument('--stamp')
    ap.add_argument('--cmpr')
    ap.add_argument('--utf')
    a = ap.parse_args()
    if a.utf:
        write_utf_vectors(a.utf)
    if a.cmpr:
        write_cmpr_vectors(a.cmpr)
    write_disc(a.disc)
    write_tests(a.disc)
    if a.corpus:
        write_corpora(a.corpus, a.disc)
    if a.stamp:
        write(a.stamp, b'')



# ---- CMPR vectors decoded by the four-colour rule with integer thirds ----
def rgb565_expand(v):
    r, g, b = v >> 11, (v >> 5) & 63, v & 31
    return [(r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2), 255]


def cmpr_decode(data, w, h):
    out = bytearray(w * h * 4)
    bx_count = (w + 7) // 8
    for block in range(len(data) // 32):
        bx, by = block % bx_count, block // bx_count
        for sub in range(4):
            s = data[block * 32 + sub * 8: block * 32 + sub * 8 + 8]
            c0, c1 = s[0] << 8 | s[1], s[2] << 8 | s[3]
            p0, p1 = rgb565_expand(c0), rgb565_expand(c1)
            if c0 > c1:
                p2 = [(2 * a + b) // 3 for a, b in zip(p0[:3], p1[:3])] + [255]
                p3 = [(a + 2 * b) // 3 for a, b in zip(p0[:3], p1[:3])] + [255]
            else:
                p2 = [(a + b) >> 1 for a, b in zip(p0[:3], p1[:3])] + [255]
                p3 = [0, 0, 0, 0]
            pal = [p0, p1, p2, p3]
            for row in range(4):
                for col in range(4):
                    x = bx * 8 + (sub & 1) * 4 + col
                    y = by * 8 + (sub >> 1) * 4 + row
                    if x < w and y < h:
                        i = (s[4 + row] >> (6 - 2 * col)) & 3
                        out[(y * w + x) * 4:(y * w + x) * 4 + 4] = bytes(pal[i])
    return bytes(out)


def write_cmpr_vectors(path):
    import random
    rng = random.Random(14)
    out = bytearray()
    for w, h in ((1, 1), (4, 4), (8, 8), (9, 5), (17, 16), (33, 33)):
        blocks = ((w + 7) // 8) * ((h + 7) // 8)
        data = bytes(rng.randrange(256) for _ in range(blocks * 32))
        out += be16(w) + be16(h) + be32(len(data)) + data + cmpr_decode(data, w, h)
    write(path, bytes(out))


def write_utf_vectors(path):
    """1000 random valid UTF-8 strings and their UTF-16 code units, with
    characters past the basic plane as '?': u32 lengths, then the bytes."""
    import random
    rng = random.Random(16)
    out = bytearray()
    for _ in range(1000):
        chars = []
        for _ in range(rng.randrange(0, 12)):
            kind = rng.randrange(4)
            top = [0x80, 0x800, 0x10000, 0x110000][kind]
            c = rng.randrange(top // 16 if kind else 1, top)
            if 0xD800 <= c < 0xE000:
                c = 0x20AC
            chars.append(chr(c))
        text = ''.join(chars)
        utf8 = text.encode('utf-8')
        utf16 = ''.join(ch if ord(ch) < 0x10000 else '?' for ch in text).encode('utf-16-le')
        out += be32(len(utf8)) + utf8 + be32(len(utf16)) + utf16
    write(path, bytes(out))


if __name__ == '__main__':
    main()
