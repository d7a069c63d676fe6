#!/usr/bin/env python3
"""A rogue host's burst: malformed datagrams to the stations' ports.

    garbage.py --count N --seed S --nets A,B --hosts 11,12,... --nodes 1,2,...

Run inside the rogue's namespace by `lab garbage`. Every datagram is one a
station must drop: random bytes whose magic word is never the net type 0
one; headers from a node no station has (or no valid node at all) whose
length word claims more than the datagram holds; datagrams longer than a
packet can be. None is a well-formed packet, and none carries the type that
sets a station's clock or its net type, so a burst never changes the state
of the computer that hosts the lab, nor of a station.
"""
import argparse
import random
import socket
import struct
import time

MAGIC = 1576          # net type 0
NODE_OFFSET = 200     # net type 0 adds it to both node numbers
BASE_PORT = 3300
# Types a malformed header never carries: time set, net type set, the time
# and ping services.
SPARED = {6, 161, 162, 1576, 1577, 34952, 34953}


def any_type(rng):
    while True:
        t = rng.choice([1, 2, 3, 5, 7, 17, 18, 257, 273, 300, 512, 600, 767, 4097, 8208,
                        rng.randrange(65536)])
        if t not in SPARED:
            return t


def random_bytes(rng):
    data = bytearray(rng.randbytes(rng.randrange(0, 700)))
    if len(data) >= 4 and struct.unpack_from("<H", data, 2)[0] == MAGIC:
        data[2] ^= 0xFF
    return bytes(data)


def header(rng, source_wire, claimed, type_):
    return struct.pack("<HHHHHHHH", rng.randrange(65536), MAGIC, 0xFFFF, source_wire,
                       claimed, type_, rng.randrange(65536), rng.randrange(65536))


def short_packet(rng, free_nodes):
    # The length word claims more bytes than follow.
    if free_nodes and rng.random() < 0.5:
        source = rng.choice(free_nodes) + NODE_OFFSET
    else:
        source = rng.choice([rng.randrange(128, 200), rng.randrange(328, 65536)])
    payload = rng.randbytes(rng.randrange(0, 200))
    claimed = len(payload) + rng.randrange(1, 400)
    return header(rng, source, claimed, any_type(rng)) + payload


def long_packet(rng):
    payload = rng.randbytes(rng.randrange(497, 1400))
    source = rng.randrange(128, 200)
    return header(rng, source, min(len(payload), 65535), any_type(rng)) + payload


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--nets", required=True)
    ap.add_argument("--hosts", default="")
    ap.add_argument("--nodes", default="")
    a = ap.parse_args()
    rng = random.Random(a.seed)
    nets = a.nets.split(",")
    hosts = [int(h) for h in a.hosts.split(",") if h]
    used = {int(n) for n in a.nodes.split(",") if n}
    free_nodes = [n for n in range(1, 128) if n not in used]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sent = 0
    for k in range(a.count):
        net = k % 2
        roll = rng.random()
        data = (random_bytes(rng) if roll < 0.4 else
                short_packet(rng, free_nodes) if roll < 0.8 else long_packet(rng))
        port = BASE_PORT + net + (2 if rng.random() < 0.2 else 0)
        host = 255 if not hosts or rng.random() < 0.5 else rng.choice(hosts)
        try:
            sock.sendto(data, (f"{nets[net]}.{host}", port))
            sent += 1
        except OSError:
            pass   # a full buffer or a host without a neighbour entry yet
        if k % 200 == 199:
            time.sleep(0.02)
    print(f"garbage: {sent} datagrams")


if __name__ == "__main__":
    main()
