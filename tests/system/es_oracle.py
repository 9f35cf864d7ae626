#!/usr/bin/env python3
"""DER wrappers for checking console signatures with the openssl CLI, written
from X.509 (SubjectPublicKeyInfo), RFC 5915 (ECPrivateKey) and X9.62 (ECDSA
signature) on the curve sect233r1 (1.3.132.0.27).

  es_oracle.py spki X_Y_HEX OUT       public key x||y (30 bytes each)
  es_oracle.py sig R_S_HEX OUT        signature r||s (30 bytes each)
  es_oracle.py eckey KEY_HEX OUT      private scalar (30 bytes)
  es_oracle.py cert CERT OUT_SPKI OUT_SIG OUT_BODY
                                      a 384-byte certificate: its public key,
                                      its signature and the signed bytes 0x80..
"""
import sys


def der(tag, body):
    n = len(body)
    if n < 0x80:
        head = bytes([n])
    else:
        size = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(size)]) + size
    return bytes([tag]) + head + body


def oid(text):
    parts = [int(p) for p in text.split(".")]
    body = bytearray([40 * parts[0] + parts[1]])
    for p in parts[2:]:
        chunk = [p & 0x7F]
        p >>= 7
        while p:
            chunk.append(0x80 | (p & 0x7F))
            p >>= 7
        body += bytes(reversed(chunk))
    return der(0x06, bytes(body))


def integer(value):
    body = value.to_bytes(max(1, (value.bit_length() + 8) // 8), "big")
    return der(0x02, body)


CURVE = oid("1.3.132.0.27")


def spki(xy):
    algorithm = der(0x30, oid("1.2.840.10045.2.1") + CURVE)
    return der(0x30, algorithm + der(0x03, b"\x00\x04" + xy))


def sig(rs):
    return der(0x30, integer(int.from_bytes(rs[:30], "big")) + integer(int.from_bytes(rs[30:], "big")))


def eckey(key):
    return der(0x30, integer(1) + der(0x04, key) + der(0xA0, CURVE))


def main():
    cmd = sys.argv[1]
    if cmd == "cert":
        with open(sys.argv[2], "rb") as f:
            cert = f.read()
        assert len(cert) == 384, len(cert)
        outputs = [spki(cert[0x108:0x144]), sig(cert[4:64]), cert[0x80:]]
        for name, data in zip(sys.argv[3:6], outputs):
            with open(name, "wb") as f:
                f.write(data)
        return 0
    value = bytes.fromhex(sys.argv[2])
    data = {"spki": spki, "sig": sig, "eckey": eckey}[cmd](value)
    with open(sys.argv[3], "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
