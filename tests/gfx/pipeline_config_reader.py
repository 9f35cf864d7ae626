#!/usr/bin/env python3
"""Decodes a GX pipeline configuration record (2768 bytes, little-endian) from
its published offset table and prints one "name value" line per field, e.g.
"depthFunc 3" or "shader.tevStages[1].colorOp.outReg 2".

  pipeline_config_reader.py FILE
"""
import struct
import sys


def u8(b, o):
    return b[o]


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def main():
    b = open(sys.argv[1], "rb").read()
    if len(b) != 2768:
        print("size %d" % len(b))
        return 1
    out = []

    def put(name, value):
        out.append("%s %d" % (name, value))

    put("version", u32(b, 0))
    put("msaaSamples", u32(b, 4))
    for name, off in [("depthFunc", 2732), ("cullMode", 2736), ("blendMode", 2740), ("blendFacSrc", 2744),
                      ("blendFacDst", 2748), ("blendOp", 2752), ("pixelFormat", 2756), ("dstAlpha", 2760)]:
        put(name, u32(b, off))
    for name, off in [("depthCompare", 2764), ("depthUpdate", 2765), ("alphaUpdate", 2766), ("colorUpdate", 2767)]:
        put(name, u8(b, off))
    s = 8  # ShaderConfig
    for name, off in [("fogType", 0), ("vertexSize", 1), ("flags", 2), ("numTexGens", 3)]:
        put("shader." + name, u8(b, s + off))
    put("shader.zTexture", u32(b, s + 4))
    for a in range(26):
        o = s + 8 + 8 * a
        for i, f in enumerate(["attrType", "count", "compType", "offset", "stride", "frac", "littleEndian", "groups"]):
            put("shader.attrs[%d].%s" % (a, f), u8(b, o + i))
    for t in range(4):
        for i, f in enumerate(["red", "green", "blue", "alpha"]):
            put("shader.tevSwapTable[%d].%s" % (t, f), u32(b, s + 216 + 16 * t + 4 * i))
    for st in range(16):
        o = s + 280 + 132 * st
        p = "shader.tevStages[%d]." % st
        for i, f in enumerate("abcd"):
            put(p + "colorPass." + f, u32(b, o + 4 * i))
            put(p + "alphaPass." + f, u32(b, o + 16 + 4 * i))
        for op, base in (("colorOp", 32), ("alphaOp", 52)):
            for i, f in enumerate(["op", "bias", "scale", "outReg"]):
                put(p + op + "." + f, u32(b, o + base + 4 * i))
            put(p + op + ".clamp", u8(b, o + base + 16))
        for i, f in enumerate(["kcSel", "kaSel", "texCoordId", "texMapId", "channelId", "tevSwapRas", "tevSwapTex",
                               "indTexStage", "indFormat", "indBiasSel", "indAlphaSel", "indMtxId", "indWrapS",
                               "indWrapT"]):
            put(p + f, u32(b, o + 72 + 4 * i))
        put(p + "indUtcLod", u8(b, o + 128))
        put(p + "indAddPrev", u8(b, o + 129))
    put("shader.numTevStages", u32(b, s + 2392))
    for c in range(4):
        o = s + 2396 + 20 * c
        for i, f in enumerate(["matSrc", "ambSrc", "diffFn", "attnFn"]):
            put("shader.colorChannels[%d].%s" % (c, f), u32(b, o + 4 * i))
        put("shader.colorChannels[%d].lightingEnabled" % c, u8(b, o + 16))
    for g in range(8):
        o = s + 2476 + 20 * g
        for i, f in enumerate(["type", "src", "mtx", "postMtx"]):
            put("shader.texGens[%d].%s" % (g, f), u32(b, o + 4 * i))
        put("shader.texGens[%d].normalize" % g, u8(b, o + 16))
        put("shader.texGens[%d].inputFormAB11" % g, u8(b, o + 17))
    for i, f in enumerate(["comp0", "ref0", "op", "comp1", "ref1"]):
        put("shader.alphaCompare." + f, u32(b, s + 2636 + 4 * i))
    for k in range(4):
        for i, f in enumerate(["texCoordId", "texMapId", "scaleS", "scaleT"]):
            put("shader.indStages[%d].%s" % (k, f), u32(b, s + 2656 + 16 * k + 4 * i))
    put("shader.numIndStages", u32(b, s + 2720))
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
