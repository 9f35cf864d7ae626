#!/usr/bin/env python3
"""A KXPL lobby peer's codec, written from the packet format alone (stdlib only).

Reads a JSON list of requests on stdin and prints one block per request, a
"#" line and then one "key=value" line per field (lists joined by ","):
  {"op": "encode", "type": "JoinRequest", "value": 5, ...fields}  -> hex=...
  {"op": "decode", "hex": "..."}                                  -> type=..., value=..., ...
Every integer is little-endian; strings are a count byte and that many bytes
(latin-1 in JSON, so any byte survives); writers cut strings to 63 bytes.
With --serve it answers one JSON list per line, each closed by a "." line.
"whole" sends strings uncut (as a foreign writer might). Optional "reserved", "version", "magic" and "cut" (keep only that many bytes)
shape broken packets.
"""
import json
import struct
import sys

TYPES = {
    "Probe": 1, "RoomInfo": 2, "JoinRequest": 3, "JoinReply": 4, "RoomState": 5, "MemberStatus": 6,
    "Leave": 7, "SessionStart": 8, "SaveChunk": 9, "SaveReady": 10, "RestartNow": 11,
}
NAMES = {v: k for k, v in TYPES.items()}


def ip_bytes(text):
    a, b, c, d = (int(x) for x in text.split("."))
    return struct.pack("<I", (a << 24) | (b << 16) | (c << 8) | d)


def ip_text(n):
    return "%d.%d.%d.%d" % (n >> 24, (n >> 16) & 255, (n >> 8) & 255, n & 255)


CUT = True


def string(s):
    raw = s.encode("latin-1")
    if CUT:
        raw = raw[:63]
    return bytes([len(raw)]) + raw


def shared(ips):
    return bytes([len(ips)]) + b"".join(ip_bytes(i) for i in ips)


def body(t, r):
    global CUT
    CUT = not r.get("whole", False)
    if t == "Probe":
        return shared(r.get("shared", [])) if "shared" in r else b""
    if t == "RoomInfo":
        out = string(r["room"]) + string(r["host"]) + bytes([r["max"], r["players"], r["open"]])
        ips = r.get("hostIps", [])
        out += bytes([r.get("ipCount", len(ips))]) + b"".join(ip_bytes(i) for i in ips)
        return out + shared(r.get("shared", []))
    if t == "JoinRequest":
        return string(r.get("name", "")) + struct.pack("<I", r.get("token", 0))
    if t == "JoinReply":
        return bytes([r["result"], r["slot"]]) + struct.pack("<I", r.get("token", 0))
    if t == "RoomState":
        out = bytes([r["max"], len(r["members"])])
        for slot, name in r["members"]:
            out += bytes([slot]) + string(name)
        return out + string(r["room"]) + struct.pack("<I", r["clock"])
    if t == "MemberStatus":
        words = r.get("words", [])
        return struct.pack("<IIBB", r["echo"], r["held"], r["phase"], len(words)) + b"".join(
            struct.pack("<I", w) for w in words)
    if t == "SessionStart":
        out = struct.pack("<QBBBB", r["session"], r["players"], r["slot"], r["delay"], r["file"])
        out += bytes([len(r["names"])]) + b"".join(string(n) for n in r["names"])
        out += bytes([len(r["files"])])
        for path, size in r["files"]:
            out += string(path) + struct.pack("<I", size)
        return out + struct.pack("<Q", r["hash"])
    if t == "SaveChunk":
        data = bytes.fromhex(r.get("data", ""))
        return struct.pack("<IH", r["offset"], r.get("length", len(data))) + data
    return b""


def encode(r):
    t = r["type"]
    head = r.get("magic", "KXPL").encode() + bytes([r.get("version", 1), TYPES[t]])
    head += struct.pack("<HQ", r.get("reserved", 0), r.get("value", 0))
    packet = head + body(t, r)
    if "cut" in r:
        packet = packet[: r["cut"]]
    return {"hex": packet.hex()}


class Cursor:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise EOFError
        out = self.data[self.at:self.at + n]
        self.at += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def string(self):
        return self.take(self.u8()).decode("latin-1")


def decode(r):
    data = bytes.fromhex(r["hex"])
    if len(data) < 16 or data[:4] != b"KXPL" or data[4] != 1:
        return {"type": None}
    c = Cursor(data)
    c.take(5)
    t = NAMES.get(c.u8(), "?")
    c.u16()
    out = {"type": t, "value": c.u64(), "length": len(data)}
    try:
        if t == "Probe":
            n = c.u8() if c.at < len(data) else 0
            out["shared"] = [ip_text(c.u32()) for _ in range(min(n, 16)) if len(data) - c.at >= 4]
        elif t == "RoomInfo":
            out.update(room=c.string(), host=c.string(), max=c.u8(), players=c.u8(), open=c.u8())
            out["hostIps"] = [ip_text(c.u32()) for _ in range(c.u8())]
            n = c.u8() if c.at < len(data) else 0
            out["shared"] = [ip_text(c.u32()) for _ in range(min(n, 16)) if len(data) - c.at >= 4]
        elif t == "JoinRequest":
            out.update(name=c.string(), token=c.u32())
        elif t == "JoinReply":
            out.update(result=c.u8(), slot=c.u8(), token=c.u32())
        elif t == "RoomState":
            out["max"] = c.u8()
            out["members"] = [[c.u8(), c.string()] for _ in range(c.u8())]
            out.update(room=c.string(), clock=c.u32())
        elif t == "MemberStatus":
            out.update(echo=c.u32(), held=c.u32(), phase=c.u8())
            out["words"] = [c.u32() for _ in range(c.u8())]
        elif t == "SessionStart":
            out.update(session=c.u64(), players=c.u8(), slot=c.u8(), delay=c.u8(), file=c.u8())
            out["names"] = [c.string() for _ in range(c.u8())]
            out["files"] = [[c.string(), c.u32()] for _ in range(c.u8())]
            out["hash"] = c.u64()
        elif t == "SaveChunk":
            out.update(offset=c.u32(), length=c.u16())
            out["data"] = c.take(out["length"]).hex()
        out["complete"] = c.at == len(data)
    except EOFError:
        out["complete"] = False
    return out


def answer_all(requests):
    for r in requests:
        answer = encode(r) if r["op"] == "encode" else decode(r)
        print("#")
        for key, v in answer.items():
            if isinstance(v, list):
                v = ",".join(":".join(str(x) for x in e) if isinstance(e, list) else str(e) for e in v)
            elif isinstance(v, bool):
                v = int(v)
            print("%s=%s" % (key, v))


def main():
    # --serve: one JSON list per input line, each answered and closed by a "." line.
    if sys.argv[1:] == ["--serve"]:
        for line in sys.stdin:
            answer_all(json.loads(line))
            print(".", flush=True)
        return
    answer_all(json.load(sys.stdin))


if __name__ == "__main__":
    main()
