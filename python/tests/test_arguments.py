"""Arguments are checked before they reach ctypes, which would cut an
integer to its 16 bits without a word (dest=-1 a broadcast, type=65542 a
time set). These run without a station and without the library: a stand-in
records every call, so a refused argument is seen to call nothing.
"""
import math

import pytest

import veltram
from veltram import _native


class FakeLibrary:
    """Every export a stand-in that records its call; the queue calls give
    a queue of 8 entries whose tail moves to 1 at the first wait."""

    def __init__(self):
        self.calls = []
        self.tail = 0

    def __getattr__(self, name):
        def call(*args):
            self.calls.append((name, args))
            if name == "GetQueueSize":
                return 8
            if name == "GetQueueTail":
                return self.tail
            if name == "WaitQueueTail":
                self.tail = 1
                return 1
            return 1
        return call


@pytest.fixture
def station():
    st = veltram.Station.__new__(veltram.Station)
    st._lib = FakeLibrary()
    st._started = None
    return st


SEND = dict(source=11, type=17, data=b"", dest=veltram.BROADCAST, param1=0, param2=0)

# (what is called, the arguments, the error, what its text names)
CASES = [
    ("send", dict(SEND, dest=-1), ValueError, "dest is from 0 to 65535, not -1"),
    ("send", dict(SEND, dest=65536), ValueError, "dest is from 0 to 65535, not 65536"),
    ("send", dict(SEND, type=65542), ValueError, "type is from 0 to 65535, not 65542"),
    ("send", dict(SEND, type=-1), ValueError, "type is from 0 to 65535"),
    ("send", dict(SEND, source=65547), ValueError, "source is from 0 to 127, not 65547"),
    ("send", dict(SEND, source=128), ValueError, "source is from 0 to 127, not 128"),
    ("send", dict(SEND, source=-1), ValueError, "source is from 0 to 127"),
    ("send", dict(SEND, param1=65536), ValueError, "param1 is from 0 to 65535"),
    ("send", dict(SEND, param2=-5), ValueError, "param2 is from 0 to 65535, not -5"),
    ("send", dict(SEND, type=17.0), TypeError, "type is an integer from 0 to 65535, not 17.0"),
    ("send", dict(SEND, dest=True), TypeError, "dest is an integer"),
    ("send", dict(SEND, source="11"), TypeError, "source is an integer"),
    ("send", dict(SEND, data=b"\0" * 497), ValueError, "at most 496 payload bytes"),
    ("reader", dict(queue=True), ValueError, "no queue True"),
    ("reader", dict(queue=4), ValueError, "no queue 4"),
    ("reader", dict(queue="events"), ValueError, "no queue 'events'"),
    ("reader", dict(queue="rtdb", from_start=1), TypeError, "from_start is True or False, not 1"),
]


@pytest.mark.parametrize("method,kwargs,error,text", CASES)
def test_a_wrong_argument_is_refused_before_the_library(station, method, kwargs, error, text):
    with pytest.raises(error) as e:
        getattr(station, method)(**kwargs)
    assert text in str(e.value)
    assert station._lib.calls == []


@pytest.mark.parametrize("kwargs,text", [
    (dict(node=65549), "node is from 0 to 127, not 65549"),
    (dict(node=128), "node is from 0 to 127, not 128"),
    (dict(node=-1), "node is from 0 to 127"),
    (dict(node=12, mode=7), "mode is from 0 to 1, not 7"),
    (dict(node=12, mode=-1), "mode is from 0 to 1"),
])
def test_a_start_with_a_wrong_node_or_mode_loads_nothing(kwargs, text):
    # Checked before the library is loaded: no OSError for the missing file.
    with pytest.raises(ValueError) as e:
        veltram.Station.start(library="/nonexistent/libveltram.so", **kwargs)
    assert text in str(e.value)


@pytest.mark.parametrize("kwargs", [dict(source=0, dest=0), dict(source=127, type=65535, dest=65535,
                                                                 param1=65535, param2=65535)])
def test_the_edges_of_each_range_reach_the_library(station, kwargs):
    station.send(**dict(SEND, **kwargs))
    assert [name for name, _ in station._lib.calls if name == "SendDataPacket"] == ["SendDataPacket"]


@pytest.mark.parametrize("records,make,text", [
    ([(1, 2, 65536)], veltram.wide_records, "record 0's third is from 0 to 65535, not 65536"),
    ([(0, 0, 0), (-1, 0, 0)], veltram.wide_records, "record 1's first is from 0 to 4294967295"),
    ([(1, 2**32)], veltram.narrow_records, "record 0's second is from 0 to 65535"),
    ([(1, 2)], veltram.wide_records, "record 0 has 3 fields, not 2"),
])
def test_a_record_out_of_range_is_a_value_error(records, make, text):
    with pytest.raises(ValueError) as e:
        make(records)
    assert text in str(e.value)


@pytest.mark.parametrize("timeout", [math.inf, 1e308, None])
def test_a_reader_waits_for_ever_or_long_without_overflow(station, timeout):
    reader = station.reader("rtdb")
    entry = reader.next(timeout=timeout)
    assert entry is not None and entry.index == 0
    waits = [args[2] for name, args in station._lib.calls if name == "WaitQueueTail"]
    assert waits and all(1 <= ms <= 1000 for ms in waits)


@pytest.mark.parametrize("timeout", [0, -1.5, -math.inf])
def test_a_reader_with_no_time_left_does_not_wait(station, timeout):
    assert station.reader("rtdb").next(timeout=timeout) is None
    assert not [name for name, _ in station._lib.calls if name == "WaitQueueTail"]


@pytest.mark.parametrize("timeout,error", [(math.nan, ValueError), ("1", TypeError), (True, TypeError)])
def test_a_timeout_that_is_no_time_is_refused(station, timeout, error):
    reader = station.reader("rtdb")
    with pytest.raises(error, match="timeout is seconds or None"):
        reader.next(timeout=timeout)


@pytest.mark.parametrize("path,text", [("libc.so.6", "is not the VELTRAM library: it lacks CreateBrdThread"),
                                       ("/nonexistent/libveltram.so", "/nonexistent/libveltram.so")])
def test_a_wrong_or_missing_library_is_an_os_error(path, text):
    with pytest.raises(OSError, match=text):
        _native.load(path)
