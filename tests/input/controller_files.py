#!/usr/bin/env python3
"""Reader and writer of the three controller files, written from their byte
tables: gamepad mapping files ("CTRL"), keyboard_bindings.dat ("KBND") and
controller_ports.dat ("CPRT"). All values little-endian.

  controller_files.py write-mapping OUT FIXTURE
  controller_files.py write-keyboard OUT FIXTURE
  controller_files.py write-ports OUT FIXTURE
  controller_files.py read-mapping FILE | read-keyboard FILE | read-ports FILE
  controller_files.py poke FILE OFFSET HEXBYTES
"""
import struct
import sys

BUTTON_BITS = [0x0100, 0x0200, 0x0400, 0x0800, 0x1000, 0x0010, 0x0040, 0x0020, 0x0008, 0x0004, 0x0001, 0x0002]
DEFAULT_AXES = [(0, 1, -1, 0), (0, -1, -1, 1), (1, -1, -1, 2), (1, 1, -1, 3), (2, 1, -1, 4),
                (2, -1, -1, 5), (3, -1, -1, 6), (3, 1, -1, 7), (4, 1, -1, 8), (5, 1, -1, 9)]
DEFAULT_KEYS = [44, 225, 21, 9, 40, 6, 20, 8, 12, 14, 13, 15]
DEFAULT_KEY_AXES = [7, 4, 26, 22, 79, 80, 82, 81, 20, 8]


def block(zones, buttons, axes, rumble=None):
    emulate, use, stick, sub, left, right = zones
    out = struct.pack("<BBHHHH", emulate, use, stick, sub, left, right)
    for native, bit in buttons:
        out += struct.pack("<iHxx", native, bit)
    for native, sign, button, axis in axes:
        out += struct.pack("<iiiHxx", native, sign, button, axis)
    assert len(out) == 266
    if rumble is not None:
        out += struct.pack("<HH", *rumble)
    return out


def mapping(version, adapter, blocks):
    """blocks: {port: bytes} for an adapter file, {0: bytes} for a single one."""
    out = bytearray(b"CTRL" + struct.pack("<I", version) + bytes([adapter]) + bytes(23))
    for port, data in sorted(blocks.items()):
        at = 32 + 266 * port
        if len(out) < at + len(data):
            out += bytes(at + len(data) - len(out))
        out[at:at + len(data)] = data
    return bytes(out)


GOOD_ZONES = (1, 0, 1000, 2000, 3000, 4000)
GOOD_BUTTONS = [(5, 0x0100), (1, 0x0200), (2, 0x0400), (3, 0x0800), (6, 0x1000), (10, 0x0010),
                (-1, 0x0040), (-1, 0x0020), (11, 0x0008), (12, 0x0004), (13, 0x0001), (14, 0x0002)]
# Trigger L from gamepad button 9 instead of an axis.
GOOD_AXES = DEFAULT_AXES[:8] + [(-1, 1, 9, 8), DEFAULT_AXES[9]]


def mapping_fixture(name):
    zones, buttons, axes, version = GOOD_ZONES, list(GOOD_BUTTONS), list(GOOD_AXES), 3
    if name == "version2":
        version = 2
    elif name == "deadzone40000":
        zones = (1, 0, 40000, 2000, 3000, 4000)
    elif name == "axis-order":
        axes = list(reversed(axes))
    elif name == "zero-bit":
        buttons[4] = (6, 0)
    elif name == "flag2":
        zones = (2, 0, 1000, 2000, 3000, 4000)
    elif name == "short":
        return mapping(3, 0, {0: block(zones, buttons, axes)[:10 + 8 * 3]})
    elif name != "good":
        raise SystemExit("unknown fixture " + name)
    return mapping(version, 0, {0: block(zones, buttons, axes, (100, 200))})


def keyboard(ports):
    out = bytearray(b"KBND" + struct.pack("<i", 3) + bytes(24))
    for active, keys, key_axes, targets in ports:
        out += bytes([active])
        for key, bit in zip(keys, targets):
            out += struct.pack("<iHxx", key, bit)
        for i, key in enumerate(key_axes):
            out += struct.pack("<iHxx", key, i)
    assert len(out) == 740
    return bytes(out)


def keyboard_fixture(name):
    ports = [[p == 0, list(DEFAULT_KEYS), list(DEFAULT_KEY_AXES), list(BUTTON_BITS)] for p in range(4)]
    ports[1][0] = True
    ports[1][1][0] = 4  # A on the A key
    if name == "port2-unbound":
        ports[2] = [True, [-1] * 12, [-1] * 10, list(BUTTON_BITS)]
    elif name == "bad-targets":
        ports[3][3] = list(reversed(BUTTON_BITS))
        ports[3][1][0] = 99
    elif name != "good":
        raise SystemExit("unknown fixture " + name)
    return keyboard([(int(a), k, x, t) for a, k, x, t in ports])


def ports(entries):
    out = b"CPRT" + struct.pack("<I", 2)
    for kind, guid, serial in entries:
        out += bytes([kind]) + struct.pack("<I", len(guid)) + guid + struct.pack("<I", len(serial)) + serial
    return out


def ports_fixture(name):
    entries = [(1, b"", b""), (0, b"", b""), (2, b"030000004c050000cc09000000006800", b"AB-CD"), (0, b"", b"")]
    if name == "long-text":
        entries[2] = (2, b"x" * 257, b"")
    elif name == "kind3":
        entries[3] = (3, b"", b"")
    elif name == "cut":
        return ports(entries)[:-5]
    elif name != "remember":
        raise SystemExit("unknown fixture " + name)
    return ports(entries) + b"trailing bytes are ignored"


def read_mapping(data):
    lines = ["size=%d" % len(data)]
    magic, version, adapter = struct.unpack_from("<4sIB", data, 0)
    lines += ["magic=" + magic.decode("latin-1"), "version=%d" % version, "adapter=%d" % adapter,
              "reserved=" + data[9:32].hex()]
    for port in range(4 if adapter else 1):
        at = 32 + 266 * port
        if len(data) < at + 266:
            lines.append("block%d=absent" % port)
            continue
        raw = data[at:at + 266]
        if raw == bytes(266):
            lines.append("block%d=zero" % port)
            continue
        lines.append("block%d.zones=%s" % (port, ",".join(str(v) for v in struct.unpack_from("<BBHHHH", raw, 0))))
        lines.append("block%d.buttons=%s" % (port, ",".join(
            "%d:%d" % struct.unpack_from("<iH", raw, 10 + 8 * i) for i in range(12))))
        lines.append("block%d.axes=%s" % (port, ",".join(
            "%d:%d:%d:%d" % struct.unpack_from("<iiiH", raw, 106 + 16 * i) for i in range(10))))
        pads = [raw[10 + 8 * i + 6:10 + 8 * i + 8] for i in range(12)] + [raw[106 + 16 * i + 14:106 + 16 * i + 16] for i in range(10)]
        lines.append("block%d.padding=%s" % (port, "zero" if all(p == b"\0\0" for p in pads) else "set"))
    if not adapter and len(data) >= 32 + 270:
        lines.append("rumble=%d,%d" % struct.unpack_from("<HH", data, 32 + 266))
    return lines


def read_keyboard(data):
    lines = ["size=%d" % len(data)]
    magic, version = struct.unpack_from("<4si", data, 0)
    lines += ["magic=" + magic.decode("latin-1"), "version=%d" % version, "reserved=" + data[8:32].hex()]
    for port in range(4):
        at = 32 + 177 * port
        lines.append("port%d.active=%d" % (port, data[at]))
        lines.append("port%d.buttons=%s" % (port, ",".join(
            "%d:%d" % struct.unpack_from("<iH", data, at + 1 + 8 * i) for i in range(12))))
        lines.append("port%d.axes=%s" % (port, ",".join(
            "%d:%d" % struct.unpack_from("<iH", data, at + 97 + 8 * i) for i in range(10))))
    return lines


def read_ports(data):
    assert data[:4] == b"CPRT", "magic"
    assert struct.unpack_from("<I", data, 4)[0] == 2, "version"
    at, lines = 8, []
    for port in range(4):
        kind = data[at]
        glen, = struct.unpack_from("<I", data, at + 1)
        guid = data[at + 5:at + 5 + glen]
        at += 5 + glen
        slen, = struct.unpack_from("<I", data, at)
        serial = data[at + 4:at + 4 + slen]
        at += 4 + slen
        lines.append("port%d=%d,%s,%s" % (port, kind, guid.decode("latin-1"), serial.decode("latin-1")))
    lines.append("end=%d" % at)
    return lines


def main():
    command, path = sys.argv[1], sys.argv[2]
    writers = {"write-mapping": mapping_fixture, "write-keyboard": keyboard_fixture, "write-ports": ports_fixture}
    readers = {"read-mapping": read_mapping, "read-keyboard": read_keyboard, "read-ports": read_ports}
    if command in writers:
        with open(path, "wb") as f:
            f.write(writers[command](sys.argv[3]))
    elif command in readers:
        with open(path, "rb") as f:
            print("\n".join(readers[command](f.read())))
    elif command == "poke":
        with open(path, "r+b") as f:
            f.seek(int(sys.argv[3], 0))
            f.write(bytes.fromhex(sys.argv[4]))
    else:
        raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    main()
