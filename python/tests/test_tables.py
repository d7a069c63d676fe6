"""The package's tables against the header and the library's tables,
without a station: the generated file, the ctypes records, the counter walk,
the entry decoding, and the dissector's own copy of the record types.

VELTRAM_HEADER names veltram.h (default: the source tree's).
"""
import ctypes
import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))

import _backend  # noqa: E402
import veltram  # noqa: E402
from veltram import _native, _tables  # noqa: E402

HEADER = os.environ.get("VELTRAM_HEADER") or os.path.join(ROOT, "include", "veltram.h")


def _header():
    with open(HEADER, encoding="utf-8") as f:
        return f.read()


def _list(text, name):
    """The rows X(NAME, VALUE, "TEXT") of a list macro of the header."""
    body = text[text.index(f"#define {name}(X)"):]
    body = body[:body.index("\n\n")]
    return [(m.group(1), int(m.group(2)), m.group(3))
            for m in re.finditer(r'X\((\w+),\s*(-?\d+),\s*"((?:[^"\\]|\\.)*)"\)', body.replace("\\\n", " "))]


class TablesAgreeWithTheHeader(unittest.TestCase):
    def test_lists(self):
        h = _header()
        self.assertEqual({c: (n, t) for n, c, t in _list(h, "VELTRAM_REASON_LIST")}, _tables.REASONS)
        self.assertEqual(tuple(t for _, _, t in _list(h, "VELTRAM_QUEUE_LIST")), _tables.QUEUES)
        self.assertEqual({v: t for _, v, t in _list(h, "VELTRAM_NET_STATE_LIST")}, _tables.NET_STATES)

    def test_version_has_one_source(self):
        with open(os.path.join(os.path.dirname(HEADER), "veltram_version.h"), encoding="utf-8") as f:
            want = re.search(r'#define VELTRAM_VERSION_STRING "([^"]+)"', f.read()).group(1)
        self.assertEqual(_tables.VERSION, want)
        self.assertEqual(veltram.__version__, want)
        self.assertEqual(_backend._version(), want)
        with open(os.path.join(ROOT, "python", "pyproject.toml"), encoding="utf-8") as f:
            project = f.read()
        self.assertNotRegex(project, r"(?m)^version\s*=", "the version is dynamic, from the tables")
        self.assertIn('dynamic = ["version"]', project)

    def test_counters_version(self):
        v = re.search(r"VELTRAM_COUNTERS_VERSION = (\d+)", _header()).group(1)
        self.assertEqual(_tables.COUNTERS_VERSION, int(v))


class CountersRecord(unittest.TestCase):
    def test_ctypes_record_is_the_headers(self):
        self.assertEqual(ctypes.sizeof(_native.Counters), _tables.COUNTERS_SIZE)
        for name, (offset, size) in _tables.COUNTERS_FIELDS.items():
            f = getattr(_native.Counters, name)
            self.assertEqual((f.offset, f.size), (offset, size), name)

    def test_every_counter_reaches_python(self):
        fields = {
            "net": veltram.NetCounters, "net_queue": veltram.NetCounters,
            "station": veltram.Counters, "queue": veltram.Counters, "local_node": veltram.Counters,
            "source_net": veltram.SourceCounters,
        }
        for row in _tables.COUNTERS:
            key = f"{row[1]}_{row[0]}" if row[1] else row[0]
            self.assertIn(key, fields[row[4]].__dataclass_fields__, row[0])

    def _record(self):
        """A record whose every 32-bit word holds its own index + 1000."""
        c = _native.Counters()
        words = (ctypes.c_uint32 * (ctypes.sizeof(c) // 4)).from_buffer(c)
        for i in range(len(words)):
            words[i] = 1000 + i
        c.Size = ctypes.sizeof(c)
        c.NetState[0], c.NetState[1] = 0, -8
        for i in range(16):
            c.LocalNodes[i] = 11 if i == 0 else 0
        return c

    def test_walk_reads_each_counter_where_the_record_has_it(self):
        c = self._record()
        k = veltram.counters_of(c)
        self.assertEqual([n.state for n in k.nets], ["open", "failed"])
        cases = [
            (k.nets[0].invalid, c.Nets[0].Invalid), (k.nets[1].filed[3], c.Nets[1].Filed[3]),
            (k.nets[1].not_sent_socket, c.NotSentSocket[1]), (k.nets[0].keepalives_sent, c.KeepAlivesSent[0]),
            (k.nets[1].wrong_sender, c.Guards[1].WrongSender), (k.nets[0].over_long, c.Guards[0].OverLong),
            (k.entries[2], c.Entries[2]), (k.ticks, c.Ticks), (k.foreign_use, {11: c.ForeignUse[0]}),
            (k.sources[127].received, tuple(c.Sources[127].Received)),
            (k.sources[5].refused, tuple(c.Bindings[5].Refused)),
        ]
        for got, want in cases:
            self.assertEqual(got, want)

    def test_an_older_library_leaves_later_counters_none(self):
        c = self._record()
        c.Size = _tables.COUNTERS_FIELDS["NotSentLinkDown"][0]   # what a version 1 library fills
        k = veltram.counters_of(c)
        self.assertEqual(k.nets[0].invalid, c.Nets[0].Invalid)
        self.assertEqual((k.nets[0].not_sent_socket, k.nets[0].wrong_sender, k.ticks), (None, None, None))
        self.assertIsNone(k.sources[0].refused)


def _entry(queue, type, data):
    return veltram.Entry(queue, 0, 12, veltram.BROADCAST, type, 0, 0, data, 0.0)


class EntryDecoding(unittest.TestCase):
    def test_text_is_the_tools_rule(self):
        cases = [
            (b"valve 4 open\0", "valve 4 open"), (b"a\tb", "a\tb"), (b"", None), (b"\0\0", None),
            (b"a\0b", None), (b"\x01x\0", None), (b"caf\xe9\0", None), (b"ok\0\0\0", "ok"),
        ]
        for data, want in cases:
            self.assertEqual(_entry("msg", 512, data).text(), want, data)

    def test_records_by_the_libraries_types(self):
        wide = veltram.wide_records([(1, 2, 3)]) + b"\xab"
        narrow = veltram.narrow_records([(65536, 65535)])
        self.assertEqual(_entry("rtdb", 273, wide).records(), [veltram.RtdbRecord(1, 2, 3)])
        self.assertEqual(_entry("rtdb", 2, narrow).records(), [veltram.RtdbRecord(65536, 65535)])
        self.assertEqual(_entry("rtdb", 3, wide).records(), [])
        self.assertEqual(_entry("ptp", 17, wide).records(), [])

    def test_dissector_knows_the_types_as_the_library(self):
        """The dissector keeps its own copy of the type table: its record
        and item forms, their sizes and the types sent two ports higher."""
        with open(os.path.join(ROOT, "dist", "wireshark", "veltram.lua"), encoding="utf-8") as f:
            lua = f.read()
        kinds, higher = {}, set()
        for m in re.finditer(r'\[(\d+)\]\s*=\s*\{\s*"[^"]*",\s*(\w+)(\s*,\s*true)?\s*\}', lua):
            kinds.setdefault(m.group(2), set()).add(int(m.group(1)))
            if m.group(3):
                higher.add(int(m.group(1)))
        for kind, types in [("RTDB_WIDE", _tables.WIDE_TYPES), ("RTDB_NARROW", _tables.NARROW_TYPES),
                            ("ALARM_WIDE", _tables.ALARM_WIDE_TYPES), ("ALARM_NARROW", _tables.ALARM_NARROW_TYPES)]:
            self.assertEqual(kinds.get(kind), set(types), kind)
        self.assertEqual(higher, set(_tables.HIGHER_PORT_TYPES))
        sizes = {m.group(1).lower(): (int(m.group(2)), int(m.group(3))) for m in
                 re.finditer(r"\[(\w+)\]\s*=\s*\{\s*full\s*=\s*(\d+),\s*wire\s*=\s*(\d+)", lua)}
        self.assertEqual(sizes, _tables.FORM_SIZES)

if __name__ == "__main__":
    unittest.main()
