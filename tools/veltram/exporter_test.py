#!/usr/bin/env python3
"""The exporter against clients that would hold it: idle connections, more
of them than it serves at once, clients that never read (a receive buffer
of one segment, MSS 536) and bad requests.

    exporter_test.py PATH-TO-veltram
    exporter_test.py --against PORT IDLE


Runs in a network and mount namespace of its own (loopback only, its own
/dev/shm, send buffers of at most 16 KB): a station on loopback (node 7)
that has heard 126 forged sources on both nets, so that a scrape is larger
than what the socket buffers of a client that never reads take, and the
exporter beside it.
Needs root; without it says so and passes. bench/exporter/run measures the
same fixture's scrapes under load beside its scrapes without. With
--against, only the clients' checks run, against an exporter that listens
on 127.0.0.1:PORT already, with IDLE idle connections: tests/win32/run so
checks the Windows build under Wine.
"""
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

PORT = 9477
BASE_PORT = 3300
NODE = 7
CONFIG = ("Node_SingleComputer=1\n"
          "IPAddress_Net1=127.0.0.1\nIPAddress_Mask1=255.0.0.0\n"
          "IPAddress_Net2=127.0.0.1\nIPAddress_Mask2=255.0.0.0\n")


class Fixture:
    """The station, its forged sources and the exporter, in this namespace."""

    def __init__(self, tool, work):
        self.tool, self.work, self.procs = tool, work, []
        with open(os.path.join(work, "veltram.conf"), "w") as f:
            f.write(CONFIG)
        os.environ.update(VELTRAM_CONFIG=os.path.join(work, "veltram.conf"),
                          VELTRAM_NOTICES=os.path.join(work, "notices"))

    def start(self, args, ready, name):
        out = open(os.path.join(self.work, name), "w+")
        p = subprocess.Popen([self.tool] + args, stdout=out, stderr=subprocess.STDOUT)
        self.procs.append(p)
        for _ in range(100):
            out.seek(0)
            if ready in out.read():
                return p
            if p.poll() is not None:
                break
            time.sleep(0.1)
        out.seek(0)
        raise SystemExit(f"exporter: {name} did not start: {out.read()}")

    def up(self):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(["mount", "-t", "tmpfs", "vtl-exporter", "/dev/shm"], check=True)
        # Send buffers of at most 16 KB in this namespace, as on a host where
        # a scrape of some 60 sources passes them: a client that never reads
        # then holds a sender that waits for it.
        with open("/proc/sys/net/ipv4/tcp_wmem", "w") as f:
            f.write("4096 16384 16384\n")
        self.start(["station", "--node", str(NODE)], "ready", "station.out")
        self.forge_sources()
        self.start(["exporter", "--listen", f"127.0.0.1:{PORT}"], "listening on", "exporter.out")

    def forge_sources(self):
        # A message to all from every other node, on both nets, in net type
        # 0 (node numbers + 200): each source heard adds its lines to a scrape.
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for source in range(1, 128):
            if source == NODE:
                continue
            packet = struct.pack("<8H", 1, 1576, (0xFFFF + 200) & 0xFFFF, source + 200, 2, 512, 0, 0) + b"x\0"
            for net in range(2):
                s.sendto(packet, ("127.0.0.1", BASE_PORT + net))
        s.close()
        time.sleep(0.5)

    def down(self):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def request(raw, timeout=5.0):
    """Sends `raw` (from a thread, so a large one never blocks the read) and
    reads the answer to its end: (status line, head, body), '' when none."""
    c = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)

    def send():
        try:
            c.sendall(raw)
        except OSError:
            pass
    t = threading.Thread(target=send)
    t.start()
    got = b""
    end = time.monotonic() + timeout
    try:
        while time.monotonic() < end:
            part = c.recv(65536)
            if not part:
                break
            got += part
    except OSError:
        pass
    t.join(timeout)
    c.close()
    head, _, body = got.partition(b"\r\n\r\n")
    return head.split(b"\r\n", 1)[0].decode("latin-1"), head.decode("latin-1"), body


def scrape(timeout=5.0):
    """A normal scrape: the status line and whether the whole body came."""
    status, head, body = request(b"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: text/plain\r\n\r\n", timeout)
    length = [int(line.split(":")[1]) for line in head.split("\r\n") if line.lower().startswith("content-length:")]
    return status, bool(length) and length[0] == len(body), len(body)


def idle(n):
    """`n` connections that send nothing."""
    return [socket.create_connection(("127.0.0.1", PORT)) for _ in range(n)]


def stalled(n):
    """`n` clients that ask for the metrics and never read: a receive
    buffer as small as the system allows, segments of 536 bytes."""
    out = []
    for _ in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
        s.connect(("127.0.0.1", PORT))
        s.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
        out.append(s)
    return out


def closed_within(sockets, wait):
    """How many of `sockets` the exporter has closed within `wait` seconds
    in all (what it sent before is read and dropped)."""
    open_ = list(sockets)
    end = time.monotonic() + wait
    while open_ and time.monotonic() < end:
        readable, _, _ = select.select(open_, [], [], 0.2)
        for s in readable:
            try:
                if s.recv(65536):
                    continue
            except OSError:
                pass
            open_.remove(s)
    return len(sockets) - len(open_)


BAD = [
    ("a bad request line", b"GARBAGE\r\n\r\n", "400"),
    ("HTTP/0.9 (a line without a version)", b"GET /metrics\r\n", "400"),
    ("a NUL in the path", b"GET /met\0rics HTTP/1.0\r\n\r\n", "400"),
    ("a header of 1 MB", b"GET /metrics HTTP/1.0\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n", "400"),
    ("a header line without a colon", b"GET / HTTP/1.0\r\nno colon here\r\n\r\n", "400"),
    ("a folded header line", b"GET / HTTP/1.0\r\nA: b\r\n c\r\n\r\n", "400"),
    ("a version that is not 1.x", b"GET / HTTP/2.0\r\n\r\n", "400"),
    ("another method", b"POST /metrics HTTP/1.0\r\n\r\n", "405"),
    ("another path", b"GET /nothing HTTP/1.0\r\n\r\n", "404"),
    ("the index, bare line feeds", b"GET / HTTP/1.0\n\n", "200"),
    ("HEAD of the metrics", b"HEAD /metrics HTTP/1.0\r\n\r\n", "200"),
]

# (what holds it, idle connections, clients that never read); `idle` more
# than the exporter serves at once (256 on Linux, 32 on Windows).
def loads(idle):
    return [
        ("nothing", 0, 0),
        (f"{idle} idle connections, more than it serves at once", idle, 0),
        ("20 clients that never read", 0, 20),
        (f"{idle} idle connections and 20 clients that never read", idle, 20),
    ]


class Checks:
    """Counts and tells the checks: failures only, or ("ok - ", "FAIL - ")
    every one, as tests/win32/run tallies them."""

    def __init__(self, every):
        self.every, self.passed, self.failed = every, 0, 0

    def __call__(self, name, ok, detail=""):
        if ok:
            self.passed += 1
            if self.every:
                print(f"ok - exporter: {name}")
        else:
            self.failed += 1
            print(f"FAIL - exporter: {name}: {detail}" if self.every else f"FAIL: {name} {detail}")


def client_checks(check, n_idle):
    """Bad requests, then scrapes under each load, against the exporter at PORT."""
    for name, raw, want in BAD:
        status, head, body = request(raw)
        check(f"{name} is answered {want}", status.split(" ")[1:2] == [want], f"(got {status!r})")
        if name.startswith("HEAD"):
            check("HEAD has the length and no body", "Content-Length: " in head and body == b"")

    for name, held, n_stalled in loads(n_idle):
        held_idle, held_stalled = idle(held), stalled(n_stalled)
        try:
            for k in range(3):
                status, whole, size = scrape()
                check(f"with {name}, scrape {k + 1} is answered whole", status.endswith("200 OK") and whole,
                      f"({status!r}, {size} bytes)")
            # The oldest idle ones are closed for newer ones, and every one
            # by the deadline on reading; a client that never reads by the
            # deadline on writing, or for a newer scrape.
            if held + n_stalled:
                closed = closed_within(held_idle + held_stalled, 15)
                check(f"with {name}, the exporter closes each one itself", closed == held + n_stalled,
                      f"({closed} of {held + n_stalled})")
        finally:
            for s in held_idle + held_stalled:
                s.close()
    status, whole, _ = scrape()
    check("afterwards a scrape is answered whole", status.endswith("200 OK") and whole)


def run(tool):
    check = Checks(every=False)
    work = tempfile.mkdtemp(prefix="vtl-exporter.")
    fx = Fixture(tool, work)
    try:
        fx.up()
        status, whole, size = scrape()
        # Over a stalled client's buffers and the exporter's send buffer to
        # it, or the clients below that never read would hold nothing.
        check("a scrape of 126 sources is whole and larger than the send buffer",
              status.endswith("200 OK") and whole and size > 32768, f"({status}, whole {whole}, {size} bytes)")
        client_checks(check, 300)
    finally:
        fx.down()
        subprocess.run(["umount", "/dev/shm"], check=False)
        subprocess.run(["rm", "-rf", work], check=False)
    print(f"exporter: {check.passed} passed, {check.failed} failed")
    return 1 if check.failed else 0


def main():
    global PORT
    if len(sys.argv) == 4 and sys.argv[1] == "--against":
        # An exporter that runs already (the Windows build under Wine, which
        # tests/win32/run starts): the checks of the clients only.
        PORT = int(sys.argv[2])
        check = Checks(every=True)
        client_checks(check, int(sys.argv[3]))
        return 1 if check.failed else 0
    if len(sys.argv) != 2:
        print("usage: exporter_test.py PATH-TO-veltram | --against PORT IDLE", file=sys.stderr)
        return 2
    tool = os.path.abspath(sys.argv[1])
    if os.environ.get("VTL_EXPORTER_INSIDE") == "1":
        # A time-out's TERM still stops the station and the exporter.
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
        return run(tool)
    if os.getuid() != 0:
        print("exporter: skipped: needs root (namespaces)")
        return 0
    env = dict(os.environ, VTL_EXPORTER_INSIDE="1")
    return subprocess.call(["timeout", "170", "unshare", "-n", "-m", "--propagation", "private",
                            sys.executable, os.path.abspath(__file__), tool], env=env)


if __name__ == "__main__":
    sys.exit(main())
