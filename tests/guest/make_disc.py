#!/usr/bin/env python3
"""Builds the example disc folder and, independently of the runtime's loader,
the linked image it must produce: GNU ld links each code module at its place
and objcopy extracts the bytes. Emits the header with the digest and the
original call words that the example guest program defines."""
import argparse
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
import yaz0  # noqa: E402  (tests/system/yaz0.py)

OVERLAY = 0x81800000
FIRST_MODULE = 0x81800040
COPY_VENEER, FILL_VENEER = 0x81800010, 0x81800018
GAME_MEMCPY, GAME_MEMSET = 0x80011B78, 0x80011A8C
ALLOC_SITE, FREE_SITE = 0x800E7AE8, 0x800E796C
GAME_ALLOC, GAME_FREE = 0x80070AA0, 0x800707BC  # the game's own module allocator and free
ENTRY = 0x80011C1C
GREETING = 0x80200000
NOP, BLR = 0x60000000, 0x4E800020


def branch(frm, to, link):
    return 0x48000000 | ((to - frm) & 0x03FFFFFC) | (1 if link else 0)


def fnv1a64(*parts):
    h = 0xCBF29CE484222325
    for part in parts:
        for b in part:
            h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


class Elf:
    """Just enough of an ELF32 big-endian reader for sections and symbols."""

    def __init__(self, data):
        assert data[:7] == b"\x7fELF\x01\x02\x01"
        self.data = data
        shoff, = struct.unpack_from(">I", data, 0x20)
        shnum, shstrndx = struct.unpack_from(">HH", data, 0x30)
        heads = [struct.unpack_from(">IIIIIIIIII", data, shoff + 40 * i) for i in range(shnum)]
        names = heads[shstrndx][4]
        self.sections = {}
        for h in heads:
            end = data.index(b"\0", names + h[0])
            self.sections[data[names + h[0]:end].decode()] = h

    def section(self, name):
        h = self.sections[name]
        return self.data[h[4]:h[4] + h[5]]

    def symbols(self):
        symtab, strtab = self.section(".symtab"), self.section(".strtab")
        for at in range(0, len(symtab), 16):
            name_at, value, size, info, other, shndx = struct.unpack_from(">IIIBBH", symtab, at)
            name = strtab[name_at:strtab.index(b"\0", name_at)].decode()
            yield name, value, info >> 4, shndx


def link_with_ld(args, obj, base, workdir):
    out = os.path.join(workdir, "linked.elf")
    raw = os.path.join(workdir, "linked.bin")
    subprocess.run([args.ld, "-Ttext=0x%08X" % base, "--defsym", "memcpy=0x%08X" % COPY_VENEER,
                    "--defsym", "memset=0x%08X" % FILL_VENEER, "-e", "0", "-o", out, obj], check=True)
    subprocess.run([args.objcopy, "-O", "binary", "-j", ".text", out, raw], check=True)
    with open(raw, "rb") as f:
        return f.read()


def dol(sections, bss, entry):
    """sections: list of (index 0-17, address, bytes); text 0-6, data 7-17."""
    header = bytearray(256)
    body = bytearray()
    for index, address, data in sections:
        offset = 256 + len(body)
        struct.pack_into(">I", header, 4 * index, offset)
        struct.pack_into(">I", header, 0x48 + 4 * index, address)
        struct.pack_into(">I", header, 0x90 + 4 * index, len(data))
        body += data + bytes(-len(data) % 32)
    struct.pack_into(">III", header, 0xD8, bss[0], bss[1], entry)
    return bytes(header + body)


def words(base, size, placed):
    code = bytearray(struct.pack(">I", NOP) * (size // 4))
    for address, word in placed.items():
        struct.pack_into(">I", code, address - base, word)
    return bytes(code)


def fst(files):
    """A GameCube file-system table for a list of (path, size) below files/."""
    entries, names = [], bytearray()
    offset = 0x00100000

    def name_at(text):
        at = len(names)
        names.extend(text.encode() + b"\0")
        return at

    def add_dir(prefix, parent):
        index = len(entries)
        entries.append(None)
        children = sorted({p[len(prefix):].split("/")[0] for p, _ in files if p.startswith(prefix)})
        for child in children:
            full = prefix + child
            sizes = [s for p, s in files if p == full]
            if sizes:
                nonlocal offset
                entries.append(struct.pack(">III", name_at(child), offset, sizes[0]))
                offset += (sizes[0] + 31) & ~31
            else:
                sub = len(entries)
                start = name_at(child)
                add_dir(full + "/", index)
                entries[sub] = struct.pack(">III", 0x01000000 | start, index, len(entries))
        return index

    add_dir("", 0)
    entries[0] = struct.pack(">III", 0x01000000, 0, len(entries))
    return b"".join(entries) + bytes(names)


def ax_tones():
    """The AX demo's sample file (example_guest_ax.cpp), big-endian: a 32-byte
    header "AXTN" and (offset, sample count) of a 16-bit PCM 1 kHz loop at
    16384, a DSP-ADPCM 1.5 kHz loop at 8192 (with its byte length) and a 16-bit
    PCM 2 kHz loop at 16384; the ADPCM's eight coefficient pairs at 32; the
    data from 64, each part 32-byte aligned. Every loop is whole periods."""
    import math
    import sys
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "audio"))
    import dsp_adpcm  # tests/audio/dsp_adpcm.py

    def sine(freq, amp, n):
        return [round(amp * math.sin(2 * math.pi * freq * i / 32000)) for i in range(n)]
    pcm = sine(1000, 16384, 320)
    adpcm_samples = sine(1500, 8192, 448)  # 21 periods in 32 frames
    adpcm = dsp_adpcm.encode(adpcm_samples)
    src = sine(2000, 16384, 320)
    parts = [struct.pack(">%dh" % len(pcm), *pcm), adpcm, struct.pack(">%dh" % len(src), *src)]
    body, offsets = bytearray(), []
    for part in parts:
        offsets.append(64 + len(body))
        body += part + bytes(-len(part) % 32)
    header = b"AXTN" + struct.pack(">IIIIIII", offsets[0], len(pcm), offsets[1], len(adpcm_samples), len(adpcm),
                                   offsets[2], len(src))
    coefs = struct.pack(">16h", *[c for pair in dsp_adpcm.PAIRS for c in pair])
    return header + coefs + bytes(body)


def rgb5a3(pixels, width, height):
    """Opaque RGB555 texels in the format's 4x4 tiles, row by row of tiles."""
    out = bytearray()
    for ty in range(0, height, 4):
        for tx in range(0, width, 4):
            for y in range(ty, ty + 4):
                for x in range(tx, tx + 4):
                    r, g, b = pixels[y * width + x]
                    out += struct.pack(">H", 0x8000 | (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3))
    return bytes(out)


def showcase_files():
    """The showcase's model, display list and texture (example_guest_showcase.cpp).
    model.bin: "SHWC" and the offsets of its indexed arrays, each 32-byte
    aligned: eight corners (f32 XYZ), six face normals (f32 XYZ), eight corner
    colours (RGBA8), four texture coordinates (f32 ST). cube.dl: the cube's
    twelve triangles, vertex format 0, each vertex four 8-bit indices
    (position, normal, colour, texture coordinate), padded with NOPs.
    tiles.tex: a 64x64 RGB5A3 texture of framed tiles in four colours."""
    corners = [(x, y, z) for z in (-1.0, 1.0) for y in (-1.0, 1.0) for x in (-1.0, 1.0)]
    normals = [(1.0, 0, 0), (-1.0, 0, 0), (0, 1.0, 0), (0, -1.0, 0), (0, 0, 1.0), (0, 0, -1.0)]
    colours = [(255, 200, 120), (120, 220, 255), (180, 255, 160), (255, 255, 255),
               (255, 170, 100), (140, 190, 255), (255, 235, 150), (160, 255, 220)]
    coords = [(0.0, 0.0), (1.0, 0.0), (1.0, 1.0), (0.0, 1.0)]
    parts = [b"".join(struct.pack(">3f", *c) for c in corners), b"".join(struct.pack(">3f", *n) for n in normals),
             b"".join(struct.pack(">4B", *c, 255) for c in colours), b"".join(struct.pack(">2f", *t) for t in coords)]
    model, offsets = bytearray(), []
    for part in parts:
        offsets.append(32 + len(model))
        model += part + bytes(-len(part) % 32)
    model = b"SHWC" + struct.pack(">4I", *offsets) + bytes(12) + bytes(model)

    def corner(x, y, z):
        return (x > 0) | (y > 0) << 1 | (z > 0) << 2
    triangles = []
    for n, (nx, ny, nz) in enumerate(normals):
        axis = 0 if nx else 1 if ny else 2
        sign = 1 if nx + ny + nz > 0 else -1
        u, v = [a for a in range(3) if a != axis]
        quad = []
        for su, sv in ((-1, -1), (1, -1), (1, 1), (-1, 1)):
            p = [0, 0, 0]
            p[axis], p[u], p[v] = sign, su, sv
            quad.append(corner(*p))
        for t, k in ((0, 0), (1, 1), (2, 2), (0, 0), (2, 2), (3, 3)):
            triangles.append((quad[t], n, quad[t], k))
    dl = struct.pack(">BH", 0x90, len(triangles)) + b"".join(struct.pack(">4B", *v) for v in triangles)
    dl += bytes(-len(dl) % 32)

    palette = [(240, 140, 40), (40, 160, 150), (240, 230, 200), (40, 60, 140)]
    pixels = []
    for y in range(64):
        for x in range(64):
            cx, cy = x // 16, y // 16
            if x % 16 in (0, 15) or y % 16 in (0, 15):
                pixels.append((24, 24, 28))
            elif (x % 16 - 7.5) ** 2 + (y % 16 - 7.5) ** 2 < 12:
                pixels.append((250, 250, 240))
            else:
                pixels.append(palette[(cx + 2 * cy) % 4])
    return bytes(model), dl, rgb5a3(pixels, 64, 64)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--disc", required=True)
    parser.add_argument("--header", required=True)
    parser.add_argument("--expected", required=True)
    parser.add_argument("--ld", required=True)
    parser.add_argument("--objcopy", required=True)
    parser.add_argument("--manifest", required=True, help="translation manifest of the example guest")
    parser.add_argument("--translate", default="", help="module functions the guest translates, comma-separated")
    parser.add_argument("objects", nargs="+", help="name=path of each code module")
    args = parser.parse_args()

    objects = dict(o.split("=", 1) for o in args.objects)
    modules = {}
    for name, path in objects.items():
        with open(path, "rb") as f:
            data = f.read()
        elf = Elf(data)
        key = fnv1a64(elf.section(".text"), elf.section(".rela.text"))
        modules[key] = (name, path, data, elf)

    # Placement by ascending key, 32-byte steps.
    base, placed = FIRST_MODULE, []
    for key in sorted(modules):
        placed.append((key, base))
        base = (base + len(modules[key][3].section(".text")) + 31) & ~31
    end = base

    overlay = bytearray(end - OVERLAY)
    struct.pack_into(">IIIIII", overlay, 0, BLR, 0, BLR, 0,
                     branch(COPY_VENEER, GAME_MEMCPY, False), 0)
    struct.pack_into(">I", overlay, FILL_VENEER - OVERLAY, branch(FILL_VENEER, GAME_MEMSET, False))
    symbols = {}
    with tempfile.TemporaryDirectory() as work:
        for key, at in placed:
            name, path, data, elf = modules[key]
            linked = link_with_ld(args, path, at, work)
            assert len(linked) == len(elf.section(".text")), name
            overlay[at - OVERLAY:at - OVERLAY + len(linked)] = linked
            for sym, value, bind, shndx in elf.symbols():
                if bind == 1 and shndx != 0:  # global, defined
                    symbols[sym] = (at + value, struct.unpack_from(">I", linked, value)[0])

    alloc_word = branch(ALLOC_SITE, GAME_ALLOC, True)
    free_word = branch(FREE_SITE, GAME_FREE, True)
    text0 = words(0x80011A00, 0x300, {GAME_MEMSET: BLR, GAME_MEMCPY: BLR, ENTRY: BLR})
    text1 = words(0x800E7900, 0x200, {FREE_SITE: free_word, ALLOC_SITE: alloc_word})
    greeting = b"Hello from the example guest\0"
    data0 = greeting + bytes(-len(greeting) % 16) + struct.pack(">II", 0xC0FFEE01, 0x0BADF00D)
    main_dol = dol([(0, 0x80011A00, text0), (1, 0x800E7900, text1), (7, GREETING, data0)],
                   (0x80200100, 0x100), ENTRY)

    # The linked image: both calls patched to the veneers, the overlay as text section 2.
    logic = bytearray(main_dol)
    struct.pack_into(">I", logic, 256 + len(text0) + (ALLOC_SITE - 0x800E7900), branch(ALLOC_SITE, OVERLAY, True))
    struct.pack_into(">I", logic, 256 + len(text0) + (FREE_SITE - 0x800E7900), branch(FREE_SITE, OVERLAY + 8, True))
    logic += bytes(-len(logic) % 32)
    struct.pack_into(">I", logic, 0x08, len(logic))
    struct.pack_into(">I", logic, 0x50, OVERLAY)
    struct.pack_into(">I", logic, 0x98, len(overlay))
    logic += overlay
    digest = hashlib.sha256(logic).hexdigest()

    # The disc folder. Module containers: objects stored plainly after a header
    # of their own; one file with a capital extension; one module twice.
    shutil.rmtree(args.disc, ignore_errors=True)
    files = os.path.join(args.disc, "files")

    def put(rel, data):
        path = os.path.join(files, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def container(*objs):
        out = bytearray(b"GHR\x01" + bytes(60))
        for o in objs:
            with open(objects[o], "rb") as f:
                out += f.read()
            out += bytes(-len(out) % 32)
        return bytes(out)

    put("logic/scale.ghr", container("scale"))
    put("logic/Extra/TABLE.GHR", container("table", "scale"))
    put("audio/tones.bin", ax_tones())
    put("data/greeting.txt", b"Tarvik! Velquor example disc\n")
    put("data/numbers.bin", bytes(range(256)))
    # A text and its Yaz0 copy, for the I/O device demo's decoder.
    velquor = b"".join(b"%d. Tarvik rides through the hills of Velquor, and the hills answer.\n" % i
                       for i in range(60))
    put("data/velquor.txt", velquor)
    put("data/velquor.szs", yaz0.encode(velquor))
    # The GX bridge demo: new texels for its 8x8 RGBA8 image, and a display list
    # of 16-bit indexed positions drawing one triangle.
    put("gx/texels.bin", bytes(range(256)))
    dl = struct.pack(">BBI", 0x08, 0x50, 3 << 9) + struct.pack(">BBI", 0x08, 0x70, 1 | 4 << 1)
    dl += struct.pack(">BHHHH", 0x90, 3, 0, 1, 2)
    put("gx/triangle.dl", dl + bytes(-len(dl) % 32))
    model, cube, tiles = showcase_files()
    put("showcase/model.bin", model)
    put("showcase/cube.dl", cube)
    put("showcase/tiles.tex", tiles)
    os.makedirs(os.path.join(files, "data", "not_a_module.ghr"))  # a folder, not a module
    listing = []
    for folder, _, names in os.walk(files):
        for n in names:
            p = os.path.join(folder, n)
            listing.append((os.path.relpath(p, files).replace(os.sep, "/"), os.path.getsize(p)))
    sysdir = os.path.join(args.disc, "sys")
    os.makedirs(sysdir)
    table = fst(sorted(listing))
    boot = bytearray(0x440)
    boot[0:8] = b"GZ9E4W\x00\x00"  # game code, maker code, disc number 0, revision 0
    struct.pack_into(">I", boot, 0x1C, 0xC2339F3D)
    boot[0x20:0x20 + 30] = b"Tarvik! Velquor (example disc)"
    struct.pack_into(">IIII", boot, 0x420, 0x2440, 0x2440 + len(main_dol), len(table), len(table))
    for name, data in (("boot.bin", boot), ("fst.bin", table), ("main.dol", main_dol)):
        with open(os.path.join(sysdir, name), "wb") as f:
            f.write(data)
    with open(args.expected, "wb") as f:
        f.write(logic)

    lines = ["// Generated by tests/guest/make_disc.py: the identity and placement of the",
             "// example disc, as a translation of it would know them.",
             "#pragma once", "#include <cstdint>", "",
             '#define EXAMPLE_DISC_SHA256 "%s"' % digest, "", "namespace ExampleDisc {",
             "inline constexpr char kLogicDolSha256[] = EXAMPLE_DISC_SHA256;",
             "inline constexpr uint32_t kAllocCallWord = 0x%08X;" % alloc_word,
             "inline constexpr uint32_t kFreeCallWord = 0x%08X;" % free_word,
             "inline constexpr uint32_t kGreeting = 0x%08X;" % GREETING,
             "inline constexpr uint32_t kOverlayEnd = 0x%08X;" % end]
    for sym in sorted(symbols):
        address, first = symbols[sym]
        camel = "".join(part.capitalize() for part in sym.split("_"))
        lines.append("inline constexpr uint32_t k%s = 0x%08X;" % (camel, address))
        lines.append("inline constexpr uint32_t k%sFirstWord = 0x%08X;" % (camel, first))
    lines += ["}  // namespace ExampleDisc", "",
              "// The modules' global symbols by ascending address: X(address, name).",
              "#define EXAMPLE_DISC_MODULE_SYMBOLS(X) \\"]
    for sym, (address, _) in sorted(symbols.items(), key=lambda kv: kv[1][0]):
        lines.append('  X(0x%08Xu, "%s") \\' % (address, sym))
    lines += ["", "// The placed modules as the translation's module table lists them: X(digest, base, size).",
              "#define EXAMPLE_DISC_LOGIC_MODULES(X) \\"]
    for key, at in placed:
        lines.append("  X(0x%016XULL, 0x%08Xu, %du) \\" % (key, at, len(modules[key][3].section(".text"))))
    lines += ["", "// Translated names of the module functions the guest translates."]
    translated = [t for t in args.translate.split(",") if t]
    for sym in translated:
        lines.append("#define EXAMPLE_FUNC_%s func_%08X" % (sym.upper(), symbols[sym][0]))
    lines += ["", ""]
    # The guest's main.dol functions, then the translated module functions. The OS
    # replacement of 0x8014FD08 takes that address over (it calls the translation).
    rows = [(0x80011C1C, 0), (0x8014B0AC, 0), (0x8014FD08, 1)] + [(symbols[t][0], 0) for t in translated]
    # Each part owns a guest code range: disc 0x80012000, card 0x80012400,
    # retrace 0x80012800, OS 0x80014000, video 0x80015000, pad 0x80015400,
    # NAND bindings 0x80016000, audio 0x80017000, NAND demo 0x80018000, GX
    # stream 0x8001A000 (its report at 0x8001A100), I/O device demo with its
    # bindings and report 0x8001B000; new
    # parts keep their native reports inside their own range (the older parts'
    # natives sit at 0x80011D00-0x80011DFF: D00 D10 D20 D30, video D40 D50,
    # NAND D60, pad DA0-DA8). Data: disc 0x80260000, card 0x80263000, OS
    # 0x80266000, video 0x80267000, NAND 0x80268000, pad 0x80269000, GX stream
    # 0x8026A000 (FIFO 0x8026C000-0x8026FFFF), I/O devices 0x80290000-0x802C0000,
    # audio 0x80340000, AX demo 0x80360000-0x80365FFF (code 0x80019000),
    # showcase 0x80370000-0x8037FFFF (code 0x80021000).
    # The disc demo (example_guest_disc.cpp).
    rows += [(0x80012000, 0), (0x80012100, 0), (0x80012200, 1), (0x80012300, 0)]
    # The OS demo and its alarm handler (example_guest_os.cpp).
    rows += [(0x80014000, 0), (0x80014100, 1)]
    # The memory-card demo (example_guest_card.cpp).
    rows += [(0x80012400, 0), (0x80012600, 1)]
    # The retrace wait (example_guest_retrace.cpp).
    rows += [(0x80012800, 0)]
    # The video demo and its post-retrace callback (example_guest_video.cpp).
    rows += [(0x80015000, 0), (0x80015100, 0)]
    # The audio demo, its DMA and ARQ callbacks, and the AX library's resume
    # callback that the DSP replacement calls (example_guest_audio.cpp).
    rows += [(0x80017000, 0), (0x80017100, 1), (0x80017200, 1), (0x8015C688, 1)]
    # The AX demo (code 0x80019000, its report at 0x80019F00, data 0x80360000)
    # and its DMA, ARQ and DVD callbacks (example_guest_ax.cpp).
    rows += [(0x80019000, 0), (0x80019100, 1), (0x80019200, 1), (0x80019300, 1)]
    # The NAND demo and its completion callback (example_guest_nand.cpp).
    rows += [(0x80018000, 0), (0x80018100, 1)]
    # The pad demo (example_guest_pad.cpp).
    rows += [(0x80015400, 0)]
    # The GX stream demo (example_guest_gx_stream.cpp).
    rows += [(0x8001A000, 0)]
    # The I/O device demo and its disc reads' callback (example_guest_ios.cpp).
    rows += [(0x8001B000, 0), (0x8001B100, 1)]
    # The netplay demo (example_guest_netplay.cpp: code 0x8001D000-0x8001DFFF,
    # natives DF00-DF30, data 0x8026B000).
    rows += [(0x8001D000, 0)]
    # The network demo (example_guest_net.cpp: code 0x8001E000-0x8001EFFF, its
    # IOS bindings at E800-E830, report at EF00, data 0x802D0000-0x802D2FFF).
    rows += [(0x8001E000, 0)]
    # The Wii Remote demo (example_guest_wii_remote.cpp: code 0x80020000-0x80020FFF,
    # natives 0F00-0F30, data 0x80020800-0x80020BFF).
    rows += [(0x80020000, 0)]
    # The GX bridge demo and its reads' callback (example_guest_gx_bridge.cpp:
    # code 0x8001F000-0x8001FFFF, natives F800-F810, data 0x802E0000-0x802E2FFF).
    rows += [(0x8001F000, 0), (0x8001F100, 1)]
    # The overlay demo (example_guest_overlay.cpp: code 0x8001C000, its report
    # at 0x8001CF00, data 0x80271000).
    rows += [(0x8001C000, 0)]
    # The showcase, the run a person sees, and its DMA and DVD callbacks
    # (example_guest_showcase.cpp: code 0x80021000-0x80021FFF, natives F00-F30,
    # data 0x80370000-0x8037FFFF).
    rows += [(0x80021000, 0), (0x80021100, 1), (0x80021200, 1)]
    manifest = ["# address  function  fpr-mask  flags"]
    native = {0x8014FD08}
    manifest += ["0x%08X func_%08X - %d%s" % (a, a, f, " native" if a in native else "") for a, f in sorted(rows)]
    # The HID2 read stands in the translation's dispatch table as a translated
    # function would; the OS layer registers it there, so the table alone has it.
    manifest += ["0x801491A8 PPCMfhid2_HLE_8012e630 0xFFFFC000 1 unregistered"]
    with open(args.manifest, "w") as f:
        f.write("\n".join(manifest) + "\n")
    text = "\n".join(lines)
    os.makedirs(os.path.dirname(args.header), exist_ok=True)
    with open(args.header, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
