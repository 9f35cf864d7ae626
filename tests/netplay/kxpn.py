"""Decoder of the session datagram ("KXPN", version 2), written from its
format description: header, per-player blocks of encoded frames (a Wii Remote
record, then the GameCube pad record when flag bit 3 is set), closing fields.

decode(data) returns a dict or raises Malformed."""
import struct

MAX_DATAGRAM = 1400


class Malformed(Exception):
    pass


class _Reader:
    def __init__(self, data, at):
        self.data, self.at = data, at

    def take(self, fmt):
        size = struct.calcsize(fmt)
        if self.at + size > len(self.data):
            raise Malformed("field runs past the end at %d" % self.at)
        values = struct.unpack_from(fmt, self.data, self.at)
        self.at += size
        return values if len(values) > 1 else values[0]


def _record(r, previous):
    flags = r.take("<B")
    if flags == 0x80:
        if previous is None:
            raise Malformed("repeat byte first in a block")
        return previous
    if flags & 0xF0:
        raise Malformed("stray flag bits 0x%02x" % flags)
    rec = {"valid": flags & 1, "kind": (flags >> 1) & 3, "pad": None}
    if rec["kind"] == 3:
        raise Malformed("kind code 3")
    if rec["valid"]:
        rec["buttons"] = r.take("<H")
        rec["accel"] = r.take("<3f")
        if rec["kind"] == 1:
            rec["nunchuk"] = r.take("<5f")
        elif rec["kind"] == 2:
            rec["classic_buttons"] = r.take("<H")
            rec["classic_sticks"] = r.take("<4f")
            rec["classic_ints"] = r.take("<4h")
            rec["classic_flags"] = r.take("<2B")
    if flags & 8:
        fields = r.take("<H4b4BbB")
        rec["pad"] = {"button": fields[0], "sticks": fields[1:5], "analog": fields[5:9], "err": fields[9]}
    return rec


def decode(data):
    if len(data) > MAX_DATAGRAM:
        raise Malformed("%d bytes, more than %d" % (len(data), MAX_DATAGRAM))
    if len(data) < 16:
        raise Malformed("shorter than the header")
    magic, version, kind, sender, zero, session = struct.unpack_from("<4sBBBBQ", data, 0)
    if magic != b"KXPN":
        raise Malformed("magic %r" % magic)
    if version != 2:
        raise Malformed("version %d" % version)
    if zero != 0:
        raise Malformed("reserved byte %d" % zero)
    out = {"type": kind, "sender": sender, "session": session}
    if kind in (1, 4):
        if len(data) != 16:
            raise Malformed("type %d with a body" % kind)
        return out
    if kind != 2:
        raise Malformed("type %d" % kind)
    r = _Reader(data, 16)
    out["held"] = r.take("<4i")
    blocks = []
    for _ in range(r.take("<B")):
        player, first, count = r.take("<BIB")
        if player > 3:
            raise Malformed("player %d" % player)
        if not 1 <= count <= 48:
            raise Malformed("frame count %d" % count)
        frames, previous = [], None
        for _ in range(count):
            previous = _record(r, previous)
            frames.append(previous)
        blocks.append({"player": player, "first": first, "frames": frames})
    out["blocks"] = blocks
    (out["hashed_frame"], out["hash"], out["clock"], out["echo"], out["hold"],
     out["desync"]) = r.take("<iQIIII")
    if r.at != len(data):
        raise Malformed("%d bytes after the closing fields" % (len(data) - r.at))
    return out


def encode_header(kind, sender, session, version=2):
    return struct.pack("<4sBBBBQ", b"KXPN", version, kind, sender, 0, session)
