#!/usr/bin/env python3
"""Writes session datagrams built from the format description into a folder,
one file per case, for the session's parser; or decodes files and prints one
summary line each (decode FILE...)."""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kxpn  # noqa: E402

SESSION = 55


def frame(buttons, pad_button=None):
    flags = 1 | (8 if pad_button is not None else 0)
    out = struct.pack("<BH3f", flags, buttons, 0.0, -1.0, 0.0)
    if pad_button is not None:
        out += struct.pack("<H4b4BbB", pad_button, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)
    return out


def inputs(sender, blocks, closing=True, version=2, hashed=(-1, 0), desync=0):
    body = kxpn.encode_header(2, sender, SESSION, version)
    body += struct.pack("<4i", -1, -1, -1, -1)
    body += struct.pack("<B", len(blocks))
    for player, first, frames in blocks:
        body += struct.pack("<BIB", player, first, len(frames)) + b"".join(frames)
    if closing:
        body += struct.pack("<iQIIII", hashed[0], hashed[1], 1000, 0, 0, desync)
    return body


def main():
    if sys.argv[1] == "decode":
        for path in sys.argv[2:]:
            with open(path, "rb") as f:
                d = kxpn.decode(f.read())
            blocks = ";".join("%d@%d:%s" % (b["player"], b["first"], ",".join(
                "%x/%s" % (fr.get("buttons", 0), "-" if fr["pad"] is None else "%x" % fr["pad"]["button"])
                for fr in b["frames"])) for b in d.get("blocks", []))
            print("type=%d sender=%d session=%d held=%s blocks=%s hashed=%s" % (
                d["type"], d["sender"], d["session"], ",".join(map(str, d.get("held", []))), blocks,
                d.get("hashed_frame")))
        return 0
    out = sys.argv[2]
    os.makedirs(out, exist_ok=True)
    cases = {
        # Player 1's frames 3 to 5, the last a repeat; a pad record on frame 4.
        "good": inputs(1, [(1, 3, [frame(0x0800), frame(0x0400, 0x0100), b"\x80"])], hashed=(2, 0xABCDEF)),
        # A block whose first frame is a repeat ends the parse; nothing stored.
        "repeat_first": inputs(1, [(1, 6, [b"\x80"])]),
        # Sender 1 carrying player 2's input: the host stores none of it.
        "foreign_block": inputs(1, [(2, 3, [frame(0x0001)])]),
        "version_1": inputs(1, [(1, 7, [frame(0x0002)])], version=1),
        # The tail is cut inside the closing fields: the records stay, the hash does not count.
        "cut_tail": inputs(1, [(1, 6, [frame(0x0010)])], hashed=(0, 1))[:-10],
    }
    for name, data in cases.items():
        with open(os.path.join(out, name + ".bin"), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
