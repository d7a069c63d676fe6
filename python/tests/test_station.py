"""The package against a real station that runs on this computer.

VELTRAM_TEST_NODE names the station's node; this process sends from it and
reads its own echo back, as any application on the station would. Without
a running station every test is skipped.
"""
import os
import sqlite3
import subprocess
import sys

import pytest

import veltram

NODE = int(os.environ.get("VELTRAM_TEST_NODE", "0"))
HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def station():
    try:
        st = veltram.Station()
    except OSError as e:
        pytest.skip(f"no library: {e}")
    if not NODE or not st.counters().running:
        pytest.skip("no station runs here (VELTRAM_TEST_NODE unset or no service)")
    return st


def test_status_and_counters_are_plain_values(station):
    s = station.status()
    assert s.running and NODE in s.counters.local_nodes
    assert [n.net for n in s.nets] == ["A", "B"]
    assert [q.name for q in s.queues] == list(veltram.QUEUES)
    assert all(0 <= q.tail < q.size for q in s.queues if q.size > 1)
    assert s.counters.nets[0].state == "open"
    # This library counts what it did not send; none here, where both links are up.
    assert [n.not_sent_socket for n in s.counters.nets] == [0, 0]
    # Every counter of the table reaches Python: the guards' drops too.
    assert all(n.wrong_sender is not None and n.over_long is not None for n in s.counters.nets)
    assert s.counters.ticks and s.counters.version >= 4
    assert s.users >= 2   # the station's process and this one


@pytest.mark.parametrize("kind,payload,records", [
    (17, veltram.wide_records([(0x12345678, 4000000000, 4660), (1, 2, 3)]),
     [veltram.RtdbRecord(0x12345678, 4000000000, 4660), veltram.RtdbRecord(1, 2, 3)]),
    (18, veltram.narrow_records([(65536, 65535)]), [veltram.RtdbRecord(65536, 65535)]),
])
def test_sent_records_come_back_decoded(station, kind, payload, records):
    reader = station.reader("rtdb")
    station.send(source=NODE, type=kind, data=payload, param1=7, param2=9)
    entry = _next_from(reader, NODE, kind)
    assert (entry.dest, entry.param1, entry.param2) == (veltram.BROADCAST, 7, 9)
    assert entry.data == payload
    assert entry.records() == records


def test_a_message_reads_as_text(station):
    reader = station.reader("msg")
    station.send(source=NODE, type=512, data="valve 4 open")
    entry = _next_from(reader, NODE, 512)
    assert entry.text() == "valve 4 open"
    assert entry.records() == []


def test_the_reader_waits_and_gives_up_in_time(station):
    reader = station.reader("ptp")
    assert reader.next(timeout=0.2) is None


def test_a_refused_call_raises_with_the_call_named(station):
    # The station's node, registered already: the library refuses it.
    with pytest.raises(veltram.VeltramError) as e:
        veltram.Station.start(NODE)
    assert e.value.call == "CreateBrdThread"
    assert "CreateBrdThread refused" in str(e.value)
    # The library's own reason: VELTRAM_E_NODE_EXISTS.
    assert e.value.code == -8 and e.value.reason
    assert e.value.reason in str(e.value)


def test_a_node_out_of_range_never_reaches_the_library(station):
    with pytest.raises(ValueError, match="source is from 0 to 127, not 200"):
        station.send(source=200, type=17, data=b"\0" * 10)


def test_the_last_reason_of_a_call_that_did_what_was_asked(station):
    station.send(source=NODE, type=5, data="fine")
    assert station.last_reason()[0] == 0


@pytest.mark.parametrize("bad", ["events", 4, -1])
def test_an_unknown_queue_is_a_value_error(station, bad):
    with pytest.raises(ValueError):
        station.reader(bad)


def test_too_long_a_payload_is_refused_before_the_library(station):
    with pytest.raises(ValueError):
        station.send(source=NODE, type=17, data=b"\0" * 497)


def test_the_historian_writes_every_record(station, tmp_path):
    db = tmp_path / "plant.db"
    env = dict(os.environ, PYTHONPATH=os.path.join(HERE, ".."))
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "..", "examples", "historian.py"), str(db),
                             "--count", "5", "--seconds", "20"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    # Sent only once the historian says it reads: it starts at the tail.
    line = proc.stderr.readline()
    assert "RTDB queue from entry" in line
    for i in range(5):
        station.send(source=NODE, type=17, data=veltram.wide_records([(i, 100 + i, 0), (i, 200 + i, 1)]))
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err
    assert "5 entries, 10 records" in out
    with sqlite3.connect(db) as c:
        rows = c.execute("SELECT first, second, third FROM rtdb WHERE source = ? ORDER BY rowid",
                         (NODE,)).fetchall()
    assert rows == [(i, base + i, k) for i in range(5) for k, base in ((0, 100), (1, 200))]


def _next_from(reader, source, kind, timeout=5.0):
    """The next entry from `source` of type `kind`, passing others by."""
    import time
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        entry = reader.next(timeout=end - time.monotonic())
        if entry is not None and entry.source == source and entry.type == kind:
            return entry
    pytest.fail(f"no entry of type {kind} from {source} within {timeout} s")
