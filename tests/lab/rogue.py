#!/usr/bin/env python3
"""A rogue host on both nets that forges packets, run by `lab rogue`.

    rogue.py ahead --node N --seconds S [--burst B | --jump J]
        learns node N's sequence number from its broadcasts on net A, and
        for S seconds sends forged messages from node N on net A only:
        --burst B: the B numbers after the one last heard, once a second;
        --jump J: the number J ahead of the one last heard, twice a second.
        Prints "forged F".
    rogue.py timeset [--source N --ahead A]
        one 34-byte time set from node 99 (or from node N, numbered A after
        its last), on both nets. Prints "sent 2".
    rogue.py nettype --nodes N,M,...
        an 18-byte net type set of 3 (net type 1, written to the
        configuration) to each node, on both nets. Prints "sent K".
    rogue.py take --node N --seconds S [--rate R] [--net a|b|both] [--next]
        for S seconds, R (5) messages a second as node N from the rogue's own
        address, on the nets given (both); numbered from 1 up, or with --next
        each the number after node N's last (heard on net A); with --spoof,
        from node N's own address. Prints "forged F".
    rogue.py keepalive --node N --seconds S [--rate R]
        keep-alives N -> N from the rogue's address, R (5) a second on both
        nets, numbered from 1 up. --seconds 0 sends one. Prints "forged F".
    rogue.py notice --node N --ahead A
        a "station is repeated" notice (4101) under node N, numbered A after
        node N's last, on both nets. Prints "forged 2".
    rogue.py replay --node N --after K
        records one datagram of node N, waits until node N has sent K more,
        and sends it again from node N's own address (a forged IP source), on
        both nets. Prints "replayed 2" (or "replayed 0 ...").
    rogue.py flood --seconds S --ping N
        for S seconds, time requests from node 99 and pings for node N, as
        fast as it can, on net A; counts what comes back. Prints "requests R
        pings P timeanswers T pingreplies Q".
    rogue.py capture --node N --out FILE [--count C] [--seconds S] [--keepalives]
        records up to C (20) authenticated datagrams of node N as they pass
        on net A (with --keepalives, only its keep-alives), one hex line
        each in FILE. Prints "captured K".
    rogue.py resend --in FILE [--mutate M] [--net a|b|both] [--own]
            [--seconds S --rate R]
        sends the recorded datagrams again from their station's own address
        (a forged IP source; with --own, from the rogue's): M is verbatim
        (the default), counter (the trailer's counter far ahead), run (its
        run ahead), byte (a payload byte changed), keyid (another key id),
        timeset (the type made a time set) or netset (a net type set of 3
        to node 11). With --seconds, again R (5) times a second for S
        seconds. Prints "resent K".
    rogue.py relay --node N --seconds S
        for S seconds, every authenticated datagram of node N heard on net
        A is sent on net B from node N's own net B address. Prints
        "relayed K".

Every packet is net type 0 (Magic 1576, node numbers + 200), as the lab's
stations speak. The rogue's addresses are its own (.250 on each net): it
forges node numbers, not IP sources, but for replay, resend and relay, and
take --spoof. The rogue holds no key.
"""
import argparse
import select
import socket
import struct
import time

MAGIC = 1576
OFFSET = 200
ALL = 0xFFFF
NET_A = "198.51.100"
NET_B = "203.0.113"
PORT = 3300
# The payload of the rogue's forged messages.
FORGED = struct.pack("<I", 0xF0F0F0F0)


def header(seq, dest, source, length, type_, p1=0, p2=0):
    return struct.pack("<HHHHHHHH", seq & 0xFFFF, MAGIC, (dest + OFFSET) & 0xFFFF,
                       (source + OFFSET) & 0xFFFF, length, type_, p1, p2)


def sender():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    return s


def listener(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind(("", port))
    s.setblocking(False)
    return s


def packets(sock):
    """Every datagram waiting on the socket from another host, decoded:
    (seq, dest, source, type). The rogue's own broadcasts come back to it."""
    out = []
    while True:
        try:
            d, sender_addr = sock.recvfrom(2048)
        except BlockingIOError:
            return out
        if sender_addr[0].endswith(".250"):
            continue
        # Nor do its forgeries from another's address (take --spoof).
        if len(d) == 20 and d[16:] == FORGED:
            continue
        if len(d) >= 16:
            seq, magic, dest, source, _, type_ = struct.unpack_from("<HHHHHH", d)
            if magic == MAGIC:
                out.append((seq, (dest - OFFSET) & 0xFFFF, (source - OFFSET) & 0xFFFF, type_))


def ahead(args):
    heard = listener(PORT)
    out = sender()
    last = None
    end = time.monotonic() + 10
    while last is None and time.monotonic() < end:
        select.select([heard], [], [], 0.2)
        for seq, _, source, _ in packets(heard):
            if source == args.node:
                last = seq
    if last is None:
        print("forged 0 (node not heard)")
        return 1
    forged = 0
    payload = struct.pack("<I", 0xF0F0F0F0)
    period = 1.0 if args.burst else 0.5
    end = time.monotonic() + args.seconds
    next_at = 0.0
    while time.monotonic() < end:
        for seq, _, source, _ in packets(heard):
            if source == args.node:
                last = seq
        now = time.monotonic()
        if now >= next_at:
            next_at = now + period
            numbers = range(1, args.burst + 1) if args.burst else [args.jump]
            for k in numbers:
                d = header(last + k, ALL, args.node, len(payload), 512) + payload
                out.sendto(d, (NET_A + ".255", PORT))
                forged += 1
        time.sleep(0.01)
    print(f"forged {forged}")
    return 0


def last_seq(node, sock=None, seconds=10):
    """Node N's last number as heard on `sock` (net A's port by default),
    or None."""
    heard = sock or listener(PORT)
    last = None
    end = time.monotonic() + seconds
    while last is None and time.monotonic() < end:
        select.select([heard], [], [], 0.2)
        for seq, _, source, _ in packets(heard):
            if source == node:
                last = seq
    return last


NETS = {"a": ((NET_A, PORT),), "b": ((NET_B, PORT + 1),),
        "both": ((NET_A, PORT), (NET_B, PORT + 1))}


def timeset(args):
    out = sender()
    # Bytes 2 to 17 of the payload: a SYSTEMTIME in 2001.
    payload = b"\0\0" + struct.pack("<8H", 2001, 1, 1, 1, 1, 1, 1, 0)
    seq, source = 1, 99
    if args.source is not None:
        last = last_seq(args.source)
        if last is None:
            print("sent 0 (node not heard)")
            return 1
        seq, source = last + args.ahead, args.source
    d = header(seq, ALL, source, len(payload), 6) + payload
    assert len(d) == 34
    for net, port in ((NET_A, PORT), (NET_B, PORT + 1)):
        out.sendto(d, (net + ".255", port))
    print("sent 2")
    return 0


def nettype(args):
    out = sender()
    sent = 0
    for k, n in enumerate(args.nodes.split(",")):
        # A number of its own for each: the same number again from node 0
        # would be a repeat where it came first.
        d = header(7 + k, int(n), 0, 2, 1576) + struct.pack("<H", 3)
        assert len(d) == 18
        for net, port in ((NET_A, PORT), (NET_B, PORT + 1)):
            out.sendto(d, (net + ".255", port))
            sent += 1
    print(f"sent {sent}")
    return 0


def take(args):
    out = sender()
    raw = raw_sender() if args.spoof else None
    nets = NETS[args.net]
    # Node N's numbers as net A carries them, whichever net is attacked.
    heard = listener(PORT)
    last = last_seq(args.node, heard) if args.next else 0
    if last is None:
        print("forged 0 (node not heard)")
        return 1
    forged = 0
    own = 0
    payload = struct.pack("<I", 0xF0F0F0F0)
    period = 1.0 / args.rate
    end = time.monotonic() + args.seconds
    next_at = 0.0
    while time.monotonic() < end:
        sent_now = False
        for seq, _, source, _ in packets(heard):
            if source == args.node and args.next:
                last = seq
                # Right after each of the node's numbers, the one after it.
                d = header(last + 1, ALL, args.node, len(payload), 512) + payload
                send_from(raw, out, d, nets, not args.spoof)
                forged += len(nets)
                sent_now = True
        now = time.monotonic()
        if not args.next and now >= next_at:
            next_at = now + period
            own += 1
            d = header(own, ALL, args.node, len(payload), 512) + payload
            send_from(raw, out, d, nets, not args.spoof)
            forged += len(nets)
        if not sent_now:
            select.select([heard], [], [], 0.002)
    print(f"forged {forged}")
    return 0


KEEPALIVE = b"VTLKALV\0"


def keepalive(args):
    out = sender()
    forged = 0
    seq = 0
    end = time.monotonic() + args.seconds
    while True:
        seq += 1
        d = header(seq, args.node, args.node, len(KEEPALIVE), 5) + KEEPALIVE
        for net, port in NETS["both"]:
            out.sendto(d, (net + ".255", port))
            forged += 1
        if time.monotonic() >= end:
            break
        time.sleep(1.0 / args.rate)
    print(f"forged {forged}")
    return 0


def notice(args):
    out = sender()
    last = last_seq(args.node)
    if last is None:
        print("forged 0 (node not heard)")
        return 1
    text = b"%d# Station is repeated\0" % args.node
    d = header(last + args.ahead, ALL, args.node, len(text), 4101) + text
    for net, port in NETS["both"]:
        out.sendto(d, (net + ".255", port))
    print("forged 2")
    return 0


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def spoofed(src, dst, port, payload):
    """An IPv4 datagram from `src` (a forged source) to `dst`:`port`."""
    udp = struct.pack("!HHHH", port, port, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                     socket.inet_aton(src), socket.inet_aton(dst))
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return ip + udp


def replay(args):
    heard = listener(PORT)
    recorded = None
    end = time.monotonic() + 20
    count = 0
    while time.monotonic() < end:
        select.select([heard], [], [], 0.2)
        while True:
            try:
                d, sender_addr = heard.recvfrom(2048)
            except BlockingIOError:
                break
            if len(d) < 16 or sender_addr[0].endswith(".250"):
                continue
            seq, magic, _, source = struct.unpack_from("<HHHH", d)
            if magic != MAGIC or (source - OFFSET) & 0xFFFF != args.node:
                continue
            if recorded is None:
                if d[10:12] == struct.pack("<H", 5):   # not a keep-alive or type 5
                    continue
                recorded = d
            else:
                count += 1
        if recorded is not None and count >= args.after:
            break
    if recorded is None or count < args.after:
        print(f"replayed 0 (heard {count} after the recording)")
        return 1
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    host = args.node   # the lab's station of node N is at .N on both nets
    for net, port in NETS["both"]:
        raw.sendto(spoofed(f"{net}.{host}", net + ".255", port, recorded), (net + ".255", 0))
    print("replayed 2")
    return 0


def flood(args):
    heard = listener(PORT)
    out = sender()
    requests = pings = answers = replies = 0
    end = time.monotonic() + args.seconds
    seq = 0
    group = struct.pack("<H", args.ping)
    while time.monotonic() < end:
        for _ in range(20):
            seq += 1
            out.sendto(header(seq, ALL, 99, 0, 161), (NET_A + ".255", PORT))
            requests += 1
            seq += 1
            out.sendto(header(seq, ALL, 99, 2, 34952) + group, (NET_A + ".255", PORT))
            pings += 1
        for _, dest, _, type_ in packets(heard):
            answers += type_ == 162
            replies += type_ == 34953 and dest == 99
        time.sleep(0.005)
    # What is still on its way.
    stop = time.monotonic() + 1.0
    while time.monotonic() < stop:
        select.select([heard], [], [], 0.1)
        for _, dest, _, type_ in packets(heard):
            answers += type_ == 162
            replies += type_ == 34953 and dest == 99
    print(f"requests {requests} pings {pings} timeanswers {answers} pingreplies {replies}")
    return 0


TRAILER = 30


def sealed_len(d):
    """The datagram's length without its trailer when it bears one, else None."""
    if len(d) < 16:
        return None
    plain = 16 + struct.unpack_from("<H", d, 8)[0]
    if len(d) == plain + TRAILER and d[plain + 1] == 1:
        return plain
    return None


def raw_sender():
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    return raw


def send_from(raw, out, d, nets, own):
    """`d` on the nets given, from the station of its source node (the lab's
    station of node N is at .N on both nets) or, with `own`, the rogue."""
    host = (struct.unpack_from("<H", d, 6)[0] - OFFSET) & 0xFFFF
    for net, port in nets:
        if own:
            out.sendto(d, (net + ".255", port))
        else:
            raw.sendto(spoofed(f"{net}.{host}", net + ".255", port, d), (net + ".255", 0))


def capture(args):
    heard = listener(PORT)
    got = []
    end = time.monotonic() + args.seconds
    while len(got) < args.count and time.monotonic() < end:
        select.select([heard], [], [], 0.2)
        while len(got) < args.count:
            try:
                d, addr = heard.recvfrom(2048)
            except BlockingIOError:
                break
            if addr[0] != f"{NET_A}.{args.node}" or sealed_len(d) is None:
                continue
            seq, magic, dest, source, _, type_ = struct.unpack_from("<HHHHHH", d)
            if magic != MAGIC or (source - OFFSET) & 0xFFFF != args.node:
                continue
            keep = type_ == 5 and dest == source
            if keep == args.keepalives:
                got.append(d)
    with open(args.out, "w") as f:
        for d in got:
            f.write(d.hex() + "\n")
    print(f"captured {len(got)}")
    return 0 if got else 1


def mutated(d, how):
    plain = sealed_len(d)
    b = bytearray(d)
    if how == "counter":
        n = struct.unpack_from("<Q", b, plain + 6)[0]
        struct.pack_into("<Q", b, plain + 6, n + 100000)
    elif how == "run":
        n = struct.unpack_from("<I", b, plain + 2)[0]
        struct.pack_into("<I", b, plain + 2, n + 1000)
    elif how == "byte":
        b[plain - 1 if plain > 16 else 15] ^= 0x5A
    elif how == "keyid":
        b[plain] = (b[plain] % 255) + 1
    elif how == "timeset":
        # A time set in 2001 under the trailer of another datagram.
        payload = b"\0\0" + struct.pack("<8H", 2001, 1, 1, 1, 1, 1, 1, 0)
        seq, _, _, source = struct.unpack_from("<HHHH", b)
        b = bytearray(struct.pack("<HHHHHHHH", seq + 1, MAGIC, ALL + OFFSET & 0xFFFF, source,
                                  len(payload), 6, 0, 0) + payload + d[plain:])
    elif how == "netset":
        seq, _, _, source = struct.unpack_from("<HHHH", b)
        b = bytearray(struct.pack("<HHHHHHHH", seq + 1, MAGIC, 11 + OFFSET, source, 2, 1576, 0, 0)
                      + struct.pack("<H", 3) + d[plain:])
    return bytes(b)


def resend(args):
    with open(args.__dict__["in"]) as f:
        recorded = [bytes.fromhex(line.strip()) for line in f if line.strip()]
    if not recorded:
        print("resent 0 (nothing recorded)")
        return 1
    raw, out = raw_sender(), sender()
    nets = NETS[args.net]
    sent = 0
    end = time.monotonic() + args.seconds
    while True:
        for d in recorded:
            send_from(raw, out, mutated(d, args.mutate), nets, args.own)
            sent += len(nets)
        if time.monotonic() >= end:
            break
        time.sleep(1.0 / args.rate)
    print(f"resent {sent}")
    return 0


def relay(args):
    heard = listener(PORT)
    raw, out = raw_sender(), sender()
    relayed = 0
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        select.select([heard], [], [], 0.05)
        while True:
            try:
                d, addr = heard.recvfrom(2048)
            except BlockingIOError:
                break
            if addr[0] == f"{NET_A}.{args.node}" and sealed_len(d) is not None:
                send_from(raw, out, d, NETS["b"], False)
                relayed += 1
    print(f"relayed {relayed}")
    return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["ahead", "timeset", "nettype", "flood", "take", "keepalive",
                                    "notice", "replay", "capture", "resend", "relay"])
    p.add_argument("--node", type=int, default=12)
    p.add_argument("--nodes", default="")
    p.add_argument("--seconds", type=float, default=4)
    p.add_argument("--burst", type=int, default=0)
    p.add_argument("--jump", type=int, default=0x7000)
    p.add_argument("--ping", type=int, default=11)
    p.add_argument("--source", type=int, default=None)
    p.add_argument("--ahead", type=int, default=200)
    p.add_argument("--rate", type=float, default=5)
    p.add_argument("--net", choices=["a", "b", "both"], default="both")
    p.add_argument("--next", action="store_true")
    p.add_argument("--after", type=int, default=1100)
    p.add_argument("--count", type=int, default=20)
    p.add_argument("--out", default="")
    p.add_argument("--in", default="")
    p.add_argument("--keepalives", action="store_true")
    p.add_argument("--mutate", default="verbatim",
                   choices=["verbatim", "counter", "run", "byte", "keyid", "timeset", "netset"])
    p.add_argument("--own", action="store_true")
    p.add_argument("--spoof", action="store_true")
    args = p.parse_args()
    return {"ahead": ahead, "timeset": timeset, "nettype": nettype, "flood": flood, "take": take,
            "keepalive": keepalive, "notice": notice, "replay": replay, "capture": capture,
            "resend": resend, "relay": relay}[args.mode](args)


if __name__ == "__main__":
    raise SystemExit(main())
