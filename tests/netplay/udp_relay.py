#!/usr/bin/env python3
"""A lossy UDP relay between a session's guest and its host on 127.0.0.1.

udp_relay.py LISTEN_PORT HOST_PORT SEED
Datagrams from the host go to the last guest address heard; all others go to
the host. Seeded faults: 10% dropped, 5% duplicated, 10% held back until the
next datagram (reordered). Every datagram is decoded with kxpn.decode; a
malformed one, or one over 1400 bytes, ends the relay with exit status 1. It
ends with status 0 once 2 s pass without traffic after the first datagram, or
after 120 s in all."""
import os
import random
import select
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kxpn  # noqa: E402


def main():
    listen, host_port, seed = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(seed)
    host = ("127.0.0.1", host_port)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", listen))
    guest = None
    held = []
    counts = {"seen": 0, "dropped": 0, "duplicated": 0, "reordered": 0}
    start = time.monotonic()
    last = None
    while True:
        now = time.monotonic()
        if now - start > 120 or (last is not None and now - last > 2):
            break
        ready, _, _ = select.select([sock], [], [], 0.2)
        if not ready:
            continue
        data, sender = sock.recvfrom(65536)
        last = time.monotonic()
        counts["seen"] += 1
        try:
            kxpn.decode(data)
        except kxpn.Malformed as error:
            print("relay: malformed datagram from %s: %s" % (sender, error), flush=True)
            return 1
        if sender == host:
            if guest is None:
                continue
            target = guest
        else:
            guest = sender
            target = host
        for h, t in held:
            sock.sendto(h, t)
        held = []
        roll = rng.random()
        if roll < 0.10:
            counts["dropped"] += 1
            continue
        if roll < 0.20:
            counts["reordered"] += 1
            held.append((data, target))
            continue
        sock.sendto(data, target)
        if rng.random() < 0.05:
            counts["duplicated"] += 1
            sock.sendto(data, target)
    print("relay: %(seen)d datagrams, %(dropped)d dropped, %(duplicated)d duplicated, %(reordered)d reordered"
          % counts, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
