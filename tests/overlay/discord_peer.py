#!/usr/bin/env python3
"""The Discord desktop client's side of its local IPC socket, for tests.

Frames are an 8-byte header (opcode, payload length; both u32 little-endian)
followed by UTF-8 JSON. The client sends a handshake (opcode 0) and, after a
READY reply (opcode 1), commands (opcode 1).

Listens on DIR/discord-ipc-N and reports on standard output, one line each:
  listening                      ready for connections
  connect                        a connection was accepted
  handshake JSON | frame OP JSON a frame arrived; JSON re-encodes the payload
                                 parsed with an object_pairs_hook list (member
                                 order kept, ASCII only)
  error TEXT                     a frame broke the framing, UTF-8 or JSON, or
                                 its payload was not the compact encoding of
                                 its own value (blanks, needless escapes)
  closed | closed-silent         the client closed (silent: no byte received)
A line "resume" on standard input lets a stalled connection be read (the
"stall" mode replies READY, then reads nothing until then); end of standard
input stops the peer.
"""
import argparse
import json
import os
import select
import socket
import struct
import sys
import time

MODES = ("ready", "ready-split", "ready-at-limit", "wrong-opcode", "too-long", "no-ready", "ready-with-blank",
         "silent", "stall")
LIMIT = 1 << 20  # the longest reply a client accepts


def report(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Members(list):
    """A JSON object as its list of (name, value) pairs, in order."""


def encode(value, ascii_only):
    if isinstance(value, Members):
        return "{" + ",".join(encode(k, ascii_only) + ":" + encode(v, ascii_only) for k, v in value) + "}"
    if isinstance(value, list):
        return "[" + ",".join(encode(v, ascii_only) for v in value) + "]"
    return json.dumps(value, ensure_ascii=ascii_only)


def parse(payload):
    """The payload's value re-encoded in ASCII; raises on invalid UTF-8 or JSON,
    and on a payload that is not its value's compact encoding."""
    value = json.loads(payload.decode("utf-8"), object_pairs_hook=Members)
    if encode(value, False).encode("utf-8") != payload:
        raise ValueError("not compact")
    return encode(value, True)


def frame(opcode, payload):
    return struct.pack("<II", opcode, len(payload)) + payload


def ready_payload(marker):
    # What the Discord client answers, with the user's account details.
    return json.dumps({
        "cmd": "DISPATCH",
        "data": {"v": 1, "config": {"cdn_host": "cdn.example", "environment": "production"},
                 "user": {"id": "1", "username": marker, "global_name": marker}},
        "evt": "READY", "nonce": None}, separators=(",", ":")).encode()


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        self.received = 0

    def fill(self, count):
        """Reads until count bytes are buffered; False at end of stream."""
        while len(self.buffer) < count:
            CONTROL.wait_for(self.sock)
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                return False
            self.received += len(chunk)
            self.buffer += chunk
        return True

    def read_frame(self):
        """(opcode, payload), or None at the end of the stream."""
        if not self.fill(8):
            if self.buffer:
                report("error truncated header")
            return None
        opcode, length = struct.unpack("<II", self.buffer[:8])
        if not self.fill(8 + length):
            report("error truncated payload")
            return None
        payload = self.buffer[8:8 + length]
        self.buffer = self.buffer[8 + length:]
        return opcode, payload

    def describe(self, kind, opcode, payload):
        try:
            text = parse(payload)
        except ValueError as error:  # UnicodeDecodeError and JSONDecodeError too
            report("error %s payload: %s" % (kind, error))
            return
        report("%s %s" % (kind, text) if kind == "handshake" else "frame %d %s" % (opcode, text))


class Control:
    """Lines from standard input, read unbuffered so select sees them."""

    def __init__(self):
        self.pending = b""
        self.resumes = 0

    def poll(self):
        chunk = os.read(0, 4096)
        if not chunk:
            sys.exit(0)  # the test is done with the peer
        self.pending += chunk
        while b"\n" in self.pending:
            line, self.pending = self.pending.split(b"\n", 1)
            if line.strip() == b"resume":
                self.resumes += 1

    def wait_for(self, sock):
        """Returns once sock is readable; ends the peer at end of input."""
        while True:
            readable, _, _ = select.select([sock, 0], [], [])
            if 0 in readable:
                self.poll()
            if sock in readable:
                return

    def wait_for_resume(self):
        while self.resumes == 0:
            self.poll()
        self.resumes -= 1


CONTROL = Control()


def reply(sock, mode, ready):
    if mode in ("ready", "stall"):
        sock.sendall(frame(1, ready))
    elif mode == "ready-split":
        for byte in frame(1, ready):
            sock.sendall(bytes([byte]))
            time.sleep(0.001)
    elif mode == "ready-at-limit":
        padded = ready[:-1] + b',"pad":"' + b"x" * (LIMIT - len(ready) - 9) + b'"}'
        assert len(padded) == LIMIT
        sock.sendall(frame(1, padded))
    elif mode == "ready-with-blank":
        sock.sendall(frame(1, ready.replace(b'"evt":"READY"', b'"evt": "READY"')))
    elif mode == "wrong-opcode":
        sock.sendall(frame(3, ready))
    elif mode == "too-long":
        # A length one byte over the limit; a client that accepted it would
        # wait for the rest.
        sock.sendall(struct.pack("<II", 1, LIMIT + 1) + ready)
    elif mode == "no-ready":
        sock.sendall(frame(1, json.dumps({"cmd": "DISPATCH", "evt": "ERROR",
                                          "data": {"code": 4000, "message": "READY"}},
                                         separators=(",", ":")).encode()))
    # silent: no reply at all


def serve(sock, mode, marker):
    conn = Connection(sock)
    first = conn.read_frame()
    if first is None:
        report("closed-silent" if conn.received == 0 else "closed")
        return
    opcode, payload = first
    if opcode != 0:
        report("error handshake opcode %d" % opcode)
    conn.describe("handshake", opcode, payload)
    try:
        reply(sock, mode, ready_payload(marker))
    except OSError:
        pass  # the client may close first
    if mode == "stall":
        CONTROL.wait_for_resume()
    while True:
        got = conn.read_frame()
        if got is None:
            report("closed")
            return
        conn.describe("frame", *got)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dir")
    parser.add_argument("--index", type=int, default=0)
    parser.add_argument("--stale", type=int, default=0, help="sockets 0..K-1 bound and closed")
    parser.add_argument("--mode", choices=MODES, default="ready")
    parser.add_argument("--marker", default="peer-marker")
    parser.add_argument("--uid", type=int, help="drop to this user after bind, before listen")
    args = parser.parse_args()

    for n in range(args.stale):
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(os.path.join(args.dir, "discord-ipc-%d" % n))
        stale.close()
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(os.path.join(args.dir, "discord-ipc-%d" % args.index))
    if args.uid is not None:
        os.setgid(args.uid)
        os.setuid(args.uid)
    listener.listen(8)
    report("listening")
    while True:
        CONTROL.wait_for(listener)
        sock, _ = listener.accept()
        report("connect")
        with sock:
            serve(sock, args.mode, args.marker)


if __name__ == "__main__":
    main()
