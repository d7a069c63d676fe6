#!/usr/bin/env python3
"""The other station of the Win32 broadcast test, run in its own network
namespace: waits for the station's broadcast on both nets, checks where it
came from, then broadcasts one RTDB packet of node 9 on both nets.

    peer.py NET_A_ADDR NET_B_ADDR STATION_A STATION_B BASEPORT SECONDS

Prints one "ok - ..." or "FAIL - ..." line per check.
"""
import select
import socket
import struct
import sys
import time

net_a, net_b, station_a, station_b = sys.argv[1:5]
base_port = int(sys.argv[5])
deadline = time.monotonic() + float(sys.argv[6])


def report(ok, name, why=""):
    print(("ok - " if ok else "FAIL - ") + name + ("" if ok else ": " + why), flush=True)


def listener(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", port))
    return s


def broadcast_of(address):
    parts = address.split(".")
    return ".".join(parts[:3] + ["255"])


socks = {"A": listener(base_port), "B": listener(base_port + 1)}
heard = {}
while len(heard) < 2 and time.monotonic() < deadline:
    ready, _, _ = select.select(list(socks.values()), [], [], 0.2)
    for net, s in socks.items():
        if s in ready:
            data, sender = s.recvfrom(2048)
            heard.setdefault(net, (data, sender))

for net, station in (("A", station_a), ("B", station_b)):
    if net not in heard:
        report(False, f"the station's broadcast arrives on net {net}", "nothing within the time")
        continue
    data, sender = heard[net]
    report(sender[0] == station, f"net {net}: it comes from the configured address {station}", str(sender))
    seq, magic, dest, source, length, ptype = struct.unpack_from("<6H", data)
    report((magic, dest, source, ptype, len(data)) == (1576, 199, 207, 5, 16 + length),
           f"net {net}: net type 0 header of node 7, type 5", repr((magic, dest, source, ptype, len(data))))

# One packet of node 9 on both nets, with one Seq: the station files it once.
payload = bytes(range(1, 11))
packet = struct.pack("<8H", 40, 1576, 0xFFFF + 200 - 0x10000, 209, len(payload), 17, 321, 0) + payload
for address, port in ((net_a, base_port), (net_b, base_port + 1)):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind((address, 0))
    s.sendto(packet, (broadcast_of(address), port))
    s.close()
report(True, "peer broadcast node 9's packet on both nets")
