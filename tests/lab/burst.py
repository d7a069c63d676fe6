#!/usr/bin/env python3
"""Sends, from the station it runs on, what no station of ours would send.

  burst.py ADDRESS PORT garbage N
      N malformed datagrams: too short, wrong magic, a length other than
      DataLength + 16, a source of 128 or more, in turn
  burst.py ADDRESS PORT repeat N NODE TEXT
      one valid message (type 512, net type 0) from NODE, N times with the
      same sequence number: the first is filed, the rest are repeats
"""
import socket
import struct
import sys


def header(seq, dest, source, length, ptype, magic=1576):
    # Net type 0: both node numbers + 200, modulo 65536.
    return struct.pack("<8H", seq, magic, (dest + 200) & 0xFFFF, (source + 200) & 0xFFFF,
                       length, ptype, 0, 0)


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    address, port, kind = argv[1], int(argv[2]), argv[3]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    n = int(argv[4])
    if kind == "garbage":
        body = b"garbage!"
        bad = [
            b"\x01\x02\x03",
            header(1, 0xFFFF, 77, len(body), 512, magic=1234) + body,
            header(2, 0xFFFF, 77, len(body) + 1, 512) + body,
            header(3, 0xFFFF, 128, len(body), 512) + body,
        ]
        for i in range(n):
            s.sendto(bad[i % len(bad)], (address, port))
    elif kind == "repeat":
        node, text = int(argv[5]), argv[6].encode() + b"\0"
        d = header(4242, 0xFFFF, node, len(text), 512) + text
        for _ in range(n):
            s.sendto(d, (address, port))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
