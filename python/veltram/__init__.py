"""VELTRAM from Python: a station handle over the installed library.

    import veltram

    with veltram.Station() as st:                 # loads libveltram.so.1
        print(st.status().running)
        st.send(source=11, type=17, data=veltram.wide_records([(1, 42, 0)]))
        for entry in st.reader("rtdb"):           # waits in WaitQueueTail
            print(entry.source, entry.records())

Every call goes through the library's exports, as any application makes
them; nothing is compiled. A refused call raises VeltramError, whose text is
the library's GetLastReason when the library has it.
"""
from __future__ import annotations

import ctypes
import math
import operator
import struct
import time
from dataclasses import dataclass, field
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple, Union

from . import _native, _tables

__all__ = [
    "BROADCAST",
    "QUEUES",
    "Counters",
    "Entry",
    "NetCounters",
    "NetStatus",
    "NotSentError",
    "QueueReader",
    "QueueState",
    "RtdbRecord",
    "SourceCounters",
    "Station",
    "Status",
    "VeltramError",
    "counters_of",
    "narrow_records",
    "wide_records",
]

__version__ = _tables.VERSION

BROADCAST = 0xFFFF
"""DestNode of a packet for every station."""

QUEUES: Tuple[str, ...] = _tables.QUEUES
"""Queue names by queue id."""

_WIDE_TYPES = _tables.WIDE_TYPES
_NARROW_TYPES = _tables.NARROW_TYPES
_NEVER_HEARD = _tables.NEVER_HEARD
_NET_STATES = _tables.NET_STATES


class VeltramError(Exception):
    """A call the library refused. `call` names the export; `code` and
    `reason` are the library's own (GetLastReason: a negative VELTRAM_E_
    code and its text), 0 and empty from a library without it."""

    def __init__(self, call: str, reason: Tuple[int, str] = (0, ""), detail: str = "") -> None:
        self.call = call
        self.code, self.reason = reason
        text = f"{call} refused"
        if detail:
            text += f" ({detail})"
        if self.reason:
            text += f": {self.reason}"
        super().__init__(text)


class NotSentError(VeltramError):
    """SendDataPacket took the packet but put it on no net: both links were
    down (and the type does not pass a down link), or no socket could send.
    `code` is VELTRAM_E_NOT_SENT_LINK_DOWN (-19) or _SOCKET (-20)."""


_NOT_SENT = (_tables.E_NOT_SENT_LINK_DOWN, _tables.E_NOT_SENT_SOCKET)


@dataclass(frozen=True)
class RtdbRecord:
    """One RTDB record in full form: `third` is None for a narrow record."""

    first: int
    second: int
    third: Optional[int] = None


@dataclass(frozen=True)
class Entry:
    """One queue entry. For the alarm queue, `data` is the whole 68-byte
    record and `source`/`type` come from it; dest and params are 0."""

    queue: str
    index: int
    source: int
    dest: int
    type: int
    param1: int
    param2: int
    data: bytes
    arrival: float
    """time.time() when the reader took it from the queue."""

    def records(self) -> List[RtdbRecord]:
        """The RTDB records of a wide or narrow RTDB entry ([] for others)."""
        if self.queue != QUEUES[0]:
            return []
        if self.type in _WIDE_TYPES:
            size = _tables.FORM_SIZES["rtdb_wide"][0]
            return [RtdbRecord(*struct.unpack_from("<IIH", self.data, i))
                    for i in range(0, len(self.data) - size + 1, size)]
        if self.type in _NARROW_TYPES:
            size = _tables.FORM_SIZES["rtdb_narrow"][0]
            return [RtdbRecord(*struct.unpack_from("<IH", self.data, i))
                    for i in range(0, len(self.data) - size + 1, size)]
        return []

    def text(self) -> Optional[str]:
        """The payload as text, when it is text as the tool and the bridge
        take it: printable up to a zero byte, not empty, only zeros after."""
        raw, _, rest = self.data.partition(b"\0")
        if not raw or any(c < 0x20 and c != 9 or c >= 0x7F for c in raw) or rest.strip(b"\0"):
            return None
        return raw.decode("ascii")


@dataclass(frozen=True)
class NetStatus:
    """GetNetStatus of one net."""

    net: str
    link_up: bool
    received: int
    sent: int
    address: str
    driver: str
    net_ip: str


@dataclass(frozen=True)
class QueueState:
    name: str
    tail: int
    size: int
    entries: int
    """Entries written since the service started."""


@dataclass(frozen=True)
class NetCounters:
    net: str
    state: str
    invalid: int
    repeats: int
    not_for_us: int
    filed: Tuple[int, int, int, int]
    unfiled: int
    not_sent_link_down: Optional[int] = None
    """Sent packets that went out on no wire here as the link was down;
    None when the library does not count them."""
    not_sent_socket: Optional[int] = None
    """... as the net had no usable socket or the send failed."""
    keepalives_sent: Optional[int] = None
    # Datagrams dropped before they were believed (counters version 4; None
    # from a library without them).
    wrong_sender: Optional[int] = None
    untrusted: Optional[int] = None
    unanswered: Optional[int] = None
    empty: Optional[int] = None
    over_long: Optional[int] = None
    # What the guards saw without a key (counters version 5).
    stale: Optional[int] = None
    unconfirmed: Optional[int] = None
    own_node_notices: Optional[int] = None
    unanswered_by_address: Optional[int] = None
    # The authenticated plant (counters version 6): datagrams taken, and
    # dropped before anything else saw them.
    auth_plain: Optional[int] = None
    auth_unknown_key: Optional[int] = None
    auth_bad_mac: Optional[int] = None
    auth_replayed: Optional[int] = None
    auth_old_run: Optional[int] = None
    auth_not_control: Optional[int] = None
    auth_accepted: Optional[int] = None


@dataclass(frozen=True)
class SourceCounters:
    node: int
    heard_age: Tuple[Optional[float], Optional[float]]
    """Seconds since last heard on net A, B; None when never."""
    received: Tuple[int, int]
    refused: Optional[Tuple[int, int]] = None
    """Its datagrams dropped as from another address than the one it is
    bound to, on net A, B (None from a library without them)."""
    rebound: Optional[Tuple[int, int]] = None
    """Times it was bound to another address than the one before, on net A,
    B (counters version 5)."""


@dataclass(frozen=True)
class Counters:
    """The service's counters (GetNetCounters) as plain values."""

    running: bool
    uptime: int
    local_nodes: Tuple[int, ...]
    base_port: int
    single_computer: bool
    rtdb_receive_mode: bool
    vmb_node: bool
    entries: Tuple[int, int, int, int]
    nets: Tuple[NetCounters, NetCounters]
    sources: Tuple[SourceCounters, ...]
    """Only the sources heard since the service started."""
    ticks: Optional[int] = None
    """The service thread's one-second ticks (None from a library without them)."""
    foreign_use: Dict[int, int] = field(default_factory=dict)
    """Packets from another computer carrying a local node as source, by node."""
    restored: Optional[int] = None
    """Times the service put back steering words another process changed (None before version 5)."""
    auth_key_reloads: Optional[int] = None
    """Key files the service took without a restart (None before version 7)."""
    auth_key_refusals: Optional[int] = None
    """Key files it refused, at its start or such a reload (None before version 7)."""
    version: int = 0
    """The library's counters version."""


@dataclass(frozen=True)
class Status:
    users: int
    net_type: int
    running: bool
    nets: Tuple[NetStatus, NetStatus]
    queues: Tuple[QueueState, ...]
    counters: Counters = field(repr=False)


_U16 = 0xFFFF
_U32 = 0xFFFFFFFF
_LARGEST_NODE = 127


def _integer(name: str, value: Any, low: int, high: int) -> int:
    """`value` checked before it reaches ctypes, which would cut it to its
    width without a word (-1 becoming 65535, a broadcast). TypeError for what
    is no integer (a bool included), ValueError outside low..high."""
    if isinstance(value, bool):
        raise TypeError(f"{name} is an integer from {low} to {high}, not {value!r}")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} is an integer from {low} to {high}, not {value!r}") from None
    if not low <= number <= high:
        raise ValueError(f"{name} is from {low} to {high}, not {number}")
    return number


def _records(records: Sequence[Sequence[int]], widths: Tuple[Tuple[str, int], ...], form: str) -> bytes:
    out = []
    for i, r in enumerate(records):
        if len(r) != len(widths):
            raise ValueError(f"record {i} has {len(widths)} fields, not {len(r)}")
        values = [_integer(f"record {i}'s {field}", v, 0, high) for (field, high), v in zip(widths, r)]
        out.append(struct.pack(form, *values))
    return b"".join(out)


def wide_records(records: Sequence[Tuple[int, int, int]]) -> bytes:
    """The payload of a wide RTDB packet (types 1, 17, 257, 273)."""
    return _records(records, (("first", _U32), ("second", _U32), ("third", _U16)), "<IIH")


def narrow_records(records: Sequence[Tuple[int, int]]) -> bytes:
    """The payload of a narrow RTDB packet (types 2, 18, 258, 274)."""
    return _records(records, (("first", _U32), ("second", _U16)), "<IH")


def _queue_id(queue: Union[str, int]) -> int:
    if isinstance(queue, int) and not isinstance(queue, bool) and 0 <= queue < 4:
        return queue
    if isinstance(queue, str) and queue in QUEUES:
        return QUEUES.index(queue)
    raise ValueError(f"no queue {queue!r}: one of {', '.join(QUEUES)}")


def _text(raw: bytes) -> str:
    return raw.split(b"\0", 1)[0].decode("latin-1")


class QueueReader:
    """Reads one queue's ring with a position of its own, as every reader of
    the queues does; iterating waits in WaitQueueTail for each next entry.

    A reader that falls a whole ring behind loses the entries written over;
    `skipped` counts entries the library would not copy (overwritten while
    being read).
    """

    def __init__(self, station: "Station", queue: Union[str, int], from_start: bool = False) -> None:
        if not isinstance(from_start, bool):
            raise TypeError(f"from_start is True or False, not {from_start!r}")
        self._lib = station._lib
        self.queue = QUEUES[_queue_id(queue)]
        self._q = _queue_id(queue)
        self.size = int(self._lib.GetQueueSize(self._q))
        if self.size == 0:
            raise VeltramError("GetQueueSize", _native.last_reason(self._lib),
                               f"the {self.queue} queue has no memory in this process")
        self._tail = int(self._lib.GetQueueTail(self._q))
        self.position = 0 if from_start else self._tail % self.size
        self.skipped = 0
        self._info = _native.PacketInfo()
        self._data = ctypes.create_string_buffer(512)

    def next(self, timeout: Optional[float] = None) -> Optional[Entry]:
        """The next entry, waiting at most `timeout` seconds (None or inf: for
        ever, 0 or less: not at all); None when none came in time."""
        if timeout is not None:
            if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
                raise TypeError(f"timeout is seconds or None, not {timeout!r}")
            if math.isnan(timeout):
                raise ValueError("timeout is seconds or None, not nan")
        deadline = None if timeout is None or math.isinf(timeout) and timeout > 0 \
            else time.monotonic() + timeout
        while True:
            if self.position != self._tail % self.size:
                entry = self._read()
                if entry is not None:
                    return entry
                continue
            if deadline is None:
                wait_ms = 1000
            else:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                wait_ms = max(1, int(min(left, 1.0) * 1000))
            self._tail = int(self._lib.WaitQueueTail(self._q, self._tail, wait_ms))

    def _read(self) -> Optional[Entry]:
        index = self.position
        self.position = (self.position + 1) % self.size
        info = self._info
        ctypes.memset(ctypes.byref(info), 0, ctypes.sizeof(info))
        if self._lib.GetQueueData(self._q, index, ctypes.byref(info), self._data) != 1:
            self.skipped += 1
            return None
        now = time.time()
        if self._q == 1:
            record = self._data.raw[:68]
            source, kind = struct.unpack_from("<HH", record)
            return Entry(QUEUES[1], index, source, 0, kind, 0, 0, record, now)
        data = self._data.raw[:info.DataLength]
        return Entry(self.queue, index, info.SourceNode, info.DestNode, info.PacketType,
                     info.Param1, info.Param2, data, now)

    def __iter__(self) -> Iterator[Entry]:
        return self

    def __next__(self) -> Entry:
        entry = self.next()
        assert entry is not None
        return entry


class Station:
    """This computer's station, through the library.

    Station() only loads the library: it reads, sends and waits as any
    application does while a station runs on this computer (started by
    `veltram station` or the service). Station.start(node) also starts the
    service in this process; stop() (or leaving the `with` block) ends it.
    """

    def __init__(self, library: Optional[str] = None) -> None:
        self._lib: Any = _native.load(library)
        self._started: Optional[int] = None

    @classmethod
    def start(cls, node: int, mode: int = 0, library: Optional[str] = None) -> "Station":
        """Starts the service for `node` (CreateBrdThread); mode 1 is the
        RTDB receive mode, 0 leaves the mode as it is. Node 0 is taken as the
        library takes it: a first start registers it (with a notice that it
        is already there), a later one is refused."""
        _integer("node", node, 0, _LARGEST_NODE)
        _integer("mode", mode, 0, 1)
        st = cls(library)
        if st._lib.CreateBrdThread(node, mode) == 0:
            raise VeltramError("CreateBrdThread", _native.last_reason(st._lib), f"node {node}")
        st._started = node
        return st

    def stop(self) -> None:
        """Stops the service this handle started (DeleteBrdThread)."""
        if self._started is not None:
            self._lib.DeleteBrdThread(self._started)
            self._started = None

    def __enter__(self) -> "Station":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def send(self, source: int, type: int, data: Union[bytes, str] = b"", dest: int = BROADCAST,
             param1: int = 0, param2: int = 0) -> None:
        """Sends one packet (SendDataPacket). Text is sent with its zero byte.
        Raises VeltramError when the library refuses it, NotSentError when it
        took it but could put it on no net."""
        _integer("source", source, 0, _LARGEST_NODE)
        _integer("type", type, 0, _U16)
        _integer("dest", dest, 0, _U16)
        _integer("param1", param1, 0, _U16)
        _integer("param2", param2, 0, _U16)
        if isinstance(data, str):
            data = data.encode("ascii") + b"\0"
        if len(data) > 496:
            raise ValueError(f"a packet carries at most 496 payload bytes, not {len(data)}")
        info = _native.PacketInfo(dest, source, len(data), type, param1, param2)
        buf = ctypes.create_string_buffer(bytes(data), max(1, len(data)))
        if self._lib.SendDataPacket(ctypes.byref(info), buf) != 1:
            raise VeltramError("SendDataPacket", _native.last_reason(self._lib),
                               f"type {type} from {source} to {dest}")
        reason = _native.last_reason(self._lib)
        if reason[0] in _NOT_SENT:
            raise NotSentError("SendDataPacket", reason, f"type {type} from {source} to {dest}")

    def last_reason(self) -> Tuple[int, str]:
        """Why this thread's last call of the library did not do all it was
        asked (0 and '' when it did): after a send, for instance, a packet
        handed over that went out on no net."""
        return _native.last_reason(self._lib)

    def reader(self, queue: Union[str, int], from_start: bool = False) -> QueueReader:
        """A reader of one queue, from its current tail (or entry 0)."""
        return QueueReader(self, queue, from_start)

    def counters(self) -> Counters:
        c = _native.Counters()
        c.Size = ctypes.sizeof(c)
        if self._lib.GetNetCounters(ctypes.byref(c)) != 1:
            raise VeltramError("GetNetCounters", _native.last_reason(self._lib))
        return counters_of(c)

    def status(self) -> Status:
        nets = []
        for n in range(2):
            s = _native.NetStatus()
            if self._lib.GetNetStatus(n, ctypes.byref(s)) != 1:
                raise VeltramError("GetNetStatus", _native.last_reason(self._lib), f"net {n}")
            nets.append(NetStatus("AB"[n], s.LinkState == 0, s.RecvCount, s.SendCount,
                                  _text(bytes(s.IpAddress)), _text(bytes(s.DriverName)),
                                  _text(bytes(s.NetIp))))
        counters = self.counters()
        queues = tuple(QueueState(QUEUES[q], int(self._lib.GetQueueTail(q)), int(self._lib.GetQueueSize(q)),
                                  counters.entries[q]) for q in range(4))
        return Status(int(self._lib.GetUserNumber()), int(self._lib.GetNetType(0)), counters.running,
                      (nets[0], nets[1]), queues, counters)


# ---- the counter table (_tables.COUNTERS), walked as the tool walks it ----



def _key(row: Tuple[Any, ...]) -> str:
    name, group = row[0], row[1]
    return f"{group}_{name}" if group else name


def _filled(size: int, row: Tuple[Any, ...]) -> bool:
    _, _, _, _, by, offset, net_stride, stride = row[:8]
    values, by_net = _tables.COUNTED_BY[by]
    last = offset + (net_stride if by_net else 0) + (values - 1) * stride
    return size >= last + 4


def _value(raw: bytes, row: Tuple[Any, ...], index: int = 0, net: int = 0) -> int:
    offset, net_stride, stride = row[5], row[6], row[7]
    return int(struct.unpack_from("<I", raw, offset + net * net_stride + index * stride)[0])


def counters_of(c: "_native.Counters") -> Counters:
    """The plain values of a counters record as the library filled it:
    every counter of the table its Size covers, None for the others."""
    raw = ctypes.string_at(ctypes.addressof(c), ctypes.sizeof(c))
    size = min(int(c.Size), len(raw))
    per_net: List[Dict[str, Any]] = [{}, {}]
    station: Dict[str, Any] = {}
    by_source: Dict[str, Dict[int, Tuple[int, int]]] = {}
    for row in _tables.COUNTERS:
        if not _filled(size, row):
            continue
        by = row[4]
        if by == "net":
            for n in range(2):
                per_net[n][_key(row)] = _value(raw, row, 0, n)
        elif by == "net_queue":
            for n in range(2):
                per_net[n][_key(row)] = tuple(_value(raw, row, q, n) for q in range(4))
        elif by == "queue":
            station[_key(row)] = tuple(_value(raw, row, q) for q in range(4))
        elif by == "station":
            station[_key(row)] = _value(raw, row)
        elif by == "local_node":
            station[_key(row)] = {n: _value(raw, row, i) for i, n in enumerate(c.LocalNodes) if n}
        else:
            by_source[_key(row)] = {s: (_value(raw, row, s, 0), _value(raw, row, s, 1)) for s in range(128)}
    nets = tuple(NetCounters("AB"[n], _NET_STATES.get(c.NetState[n], str(c.NetState[n])), **per_net[n])
                 for n in range(2))
    received = by_source.pop("received")
    sources = tuple(
        SourceCounters(s, tuple(None if a == _NEVER_HEARD else a / 1000.0
                                for a in c.Sources[s].HeardAgeMs),  # type: ignore[arg-type]
                       received[s], **{k: v[s] for k, v in by_source.items()})
        for s in range(128) if received[s][0] or received[s][1])
    return Counters(bool(c.Running), c.UpSeconds, tuple(n for n in c.LocalNodes if n),
                    c.BasePort, bool(c.SingleComputer), bool(c.RtdbReceiveMode),
                    bool(c.IsVmbNode), nets=nets, sources=sources,  # type: ignore[arg-type]
                    version=int(c.Version), **station)
