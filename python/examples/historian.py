#!/usr/bin/env python3
"""A small historian: every RTDB record this station files, into SQLite.

usage: historian.py DATABASE [--count N] [--seconds S]

One row per record: when it was read, the source node, the packet type and
the record's words. Reads the RTDB queue from its current tail, waiting in
WaitQueueTail, until N entries or S seconds (or Ctrl-C); commits once a
second so a reader of the database sees it fill.
"""
import argparse
import sqlite3
import sys
import time

import veltram


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[1])
    p.add_argument("database")
    p.add_argument("--count", type=int, default=0, help="stop after N entries")
    p.add_argument("--seconds", type=float, default=0, help="stop after S seconds")
    a = p.parse_args()

    db = sqlite3.connect(a.database)
    db.execute("""CREATE TABLE IF NOT EXISTS rtdb (
                    arrival REAL NOT NULL,   -- seconds since 1970, when read
                    source INTEGER NOT NULL,
                    type INTEGER NOT NULL,
                    first INTEGER NOT NULL,
                    second INTEGER NOT NULL,
                    third INTEGER)""")
    station = veltram.Station()
    reader = station.reader("rtdb")
    print(f"historian: RTDB queue from entry {reader.position} of {reader.size}", file=sys.stderr, flush=True)
    end = time.monotonic() + a.seconds if a.seconds else None
    entries = rows = 0
    last_commit = time.monotonic()
    try:
        while not a.count or entries < a.count:
            left = None if end is None else end - time.monotonic()
            if left is not None and left <= 0:
                break
            entry = reader.next(timeout=1.0 if left is None else min(1.0, left))
            if entry is not None:
                entries += 1
                records = entry.records()
                db.executemany("INSERT INTO rtdb VALUES (?, ?, ?, ?, ?, ?)",
                               [(entry.arrival, entry.source, entry.type, r.first, r.second, r.third)
                                for r in records])
                rows += len(records)
            if time.monotonic() - last_commit >= 1.0:
                db.commit()
                last_commit = time.monotonic()
    except KeyboardInterrupt:
        pass
    db.commit()
    db.close()
    print(f"historian: {entries} entries, {rows} records written to {a.database}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
