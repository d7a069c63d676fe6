"""The library's exports and records through ctypes, as the C header has them.

Nothing here is compiled: the installed library (libveltram.so.1, or
veltram.dll on Windows) is loaded at run time, or the file that
VELTRAM_LIBRARY names.
"""
from __future__ import annotations

import ctypes
import os
from typing import Any, Optional, Tuple

u16 = ctypes.c_uint16
u32 = ctypes.c_uint32
i32 = ctypes.c_int32


class PacketInfo(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("DestNode", u16),
        ("SourceNode", u16),
        ("DataLength", u16),
        ("PacketType", u16),
        ("Param1", u16),
        ("Param2", u16),
    ]


class NetStatus(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("Irq", i32),
        ("IoAddr", i32),
        ("LinkState", i32),
        ("RecvCount", u32),
        ("SendCount", u32),
        ("Reserved", i32),
        ("IpAddress", ctypes.c_char * 20),
        ("DriverName", ctypes.c_char * 30),
        ("NetIp", ctypes.c_char * 20),
    ]


class NetCounters(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("Invalid", u32),
        ("Repeats", u32),
        ("NotForUs", u32),
        ("Filed", u32 * 4),
        ("Unfiled", u32),
    ]


class SourceCounters(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("HeardAgeMs", i32 * 2), ("Received", u32 * 2)]


class GuardCounters(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("WrongSender", u32),
        ("Untrusted", u32),
        ("Unanswered", u32),
        ("Empty", u32),
        ("OverLong", u32),
    ]


class SourceBinding(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("Addr", (ctypes.c_uint8 * 4) * 2),
        ("RefusedAddr", (ctypes.c_uint8 * 4) * 2),
        ("Refused", u32 * 2),
    ]


class GuardWatch(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("Stale", u32),
        ("StaleAgeMs", i32),
        ("Unconfirmed", u32),
        ("UnconfirmedAgeMs", i32),
        ("OwnNodeNotices", u32),
        ("OwnNodeNoticeAgeMs", i32),
        ("UnansweredByAddress", u32),
        ("UnansweredAgeMs", i32),
    ]


class SourceWatch(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("PrevAddr", (ctypes.c_uint8 * 4) * 2),
        ("Rebound", u32 * 2),
        ("ReboundAgeMs", i32 * 2),
        ("RefusedAgeMs", i32 * 2),
    ]


class AuthCounters(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("Accepted", u32),
        ("Plain", u32),
        ("UnknownKey", u32),
        ("BadMac", u32),
        ("Replayed", u32),
        ("OldRun", u32),
        ("NotControl", u32),
    ]


class Counters(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("Size", u32),
        ("Version", u32),
        ("Running", u32),
        ("UpSeconds", u32),
        ("NetState", i32 * 2),
        ("LocalNodes", u16 * 16),
        ("BasePort", u16),
        ("SingleComputer", u16),
        ("RtdbReceiveMode", u16),
        ("IsVmbNode", u16),
        ("Entries", u32 * 4),
        ("Nets", NetCounters * 2),
        ("Sources", SourceCounters * 128),
        # Version 2: filled when the library's Size says so.
        ("NotSentLinkDown", u32 * 2),
        ("NotSentSocket", u32 * 2),
        ("ForeignUse", u32 * 16),
        ("ForeignAgeMs", i32 * 16),
        ("KeepAlivesSent", u32 * 2),
        ("KeepAliveMs", u32),
        ("NetMask", (ctypes.c_uint8 * 4) * 2),
        ("Broadcast", (ctypes.c_uint8 * 4) * 2),
        # Version 3.
        ("Ticks", u32),
        # Version 4.
        ("Guards", GuardCounters * 2),
        ("TrustedSet", u16),
        ("Reserved", u16),
        ("TrustedSources", u32 * 4),
        ("Bindings", SourceBinding * 128),
        # Version 5.
        ("Restored", u32),
        ("RestoredWords", u32),
        ("Watch", GuardWatch * 2),
        ("SourceWatch", SourceWatch * 128),
        # Version 6: the authenticated plant.
        ("AuthMode", u32),
        ("AuthRun", u32),
        ("AuthKeyIds", ctypes.c_uint8 * 8),
        ("AuthKeyKinds", ctypes.c_uint8 * 8),
        ("AuthSignData", ctypes.c_uint8),
        ("AuthSignControl", ctypes.c_uint8),
        ("AuthReserved", u16),
        ("Auth", AuthCounters * 2),
        ("AuthSealedFrom", u32 * 4),
        ("AuthPlainFrom", u32 * 4),
        ("AuthDropAgeMs", i32 * 2),
        # Version 7: key files taken without a restart, and refused.
        ("AuthKeyReloads", u32),
        ("AuthKeyRefusals", u32),
        ("AuthKeyRefusedNow", u32),
        ("AuthReserved7", u32),
    ]


def filled(record: ctypes.Structure, field: str) -> bool:
    """Whether the library filled `field` (its Size covers it)."""
    f = getattr(type(record), field)
    return bool(record.Size >= f.offset + f.size)


# Every export: its result and argument types.
_EXPORTS = {
    "CreateBrdThread": (u16, [u16, u16]),
    "DeleteBrdThread": (u16, [u16]),
    "SendDataPacket": (u16, [ctypes.POINTER(PacketInfo), ctypes.c_void_p]),
    "GetQueueSize": (u16, [u16]),
    "GetQueueTail": (u16, [u16]),
    "GetQueueData": (u16, [u16, u16, ctypes.POINTER(PacketInfo), ctypes.c_void_p]),
    "GetNetStatus": (u16, [u16, ctypes.POINTER(NetStatus)]),
    "GetNetType": (u16, [u16]),
    "SetNetType": (u16, [u16, u16]),
    "GetUserNumber": (u16, []),
    "WaitQueueTail": (u16, [u16, u16, u32]),
    "GetNetCounters": (u16, [ctypes.POINTER(Counters)]),
}
# Exports a library may lack: looked up, used when there.
_OPTIONAL = {
    "GetLastReason": (ctypes.c_int32, [ctypes.c_char_p, u16]),
}


def default_library_name() -> str:
    return "veltram.dll" if os.name == "nt" else "libveltram.so.1"


def load(path: Optional[str] = None) -> Any:
    """Loads the library and sets every export's types; OSError when it cannot."""
    name = path or os.environ.get("VELTRAM_LIBRARY") or default_library_name()
    loader = getattr(ctypes, "WinDLL", None) if os.name == "nt" else ctypes.CDLL
    lib = loader(name)  # type: ignore[misc]
    missing = [export for export in _EXPORTS if not hasattr(lib, export)]
    if missing:
        # Another library, or an old one: told as a library that cannot be
        # used, not as a missing attribute.
        raise OSError(f"{name} is not the VELTRAM library: it lacks {', '.join(missing)}")
    for export, (result, args) in _EXPORTS.items():
        fn = getattr(lib, export)
        fn.restype = result
        fn.argtypes = args
    for export, (result, args) in _OPTIONAL.items():
        fn = getattr(lib, export, None)
        if fn is not None:
            fn.restype = result
            fn.argtypes = args
    return lib


def last_reason(lib: Any) -> Tuple[int, str]:
    """The reason of this thread's last export call (0 when it succeeded)
    and its text; (0, '') from a library without GetLastReason."""
    fn = getattr(lib, "GetLastReason", None)
    if fn is None:
        return 0, ""
    buf = ctypes.create_string_buffer(256)
    code = fn(buf, ctypes.sizeof(buf))
    return int(code), buf.value.decode("utf-8", "replace")
