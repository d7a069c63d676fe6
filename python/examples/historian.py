#!/usr/bin/env python3
"""A small historian: every RTDB record this station files, into SQLite.

usage: historian.py DATABASE [--count N] [--seconds S] [--from-bridge]

One row per record: when it was read, the source node, the packet type and
the record's words. Reads the RTDB queue from its current tail, waiting in
WaitQueueTail, until N entries or S seconds (or Ctrl-C); commits once a
second so a reader of the database sees it fill.

With --from-bridge it reads the MQTT bridge's JSON entries instead, as
`mosquitto_sub -v` prints them ("TOPIC PAYLOAD" lines) on standard input,
of any station. The bridge may publish an entry twice (QoS 1, or after a
crash); each entry's id (station, generation, queue, number) is kept, and
an entry whose id is already there is dropped, so each is written once.
"""
import argparse
import json
import sqlite3
import sys
import time

import veltram


def open_database(path):
    db = sqlite3.connect(path)
    db.execute("""CREATE TABLE IF NOT EXISTS rtdb (
                    arrival REAL NOT NULL,   -- seconds since 1970, when read
                    source INTEGER NOT NULL,
                    type INTEGER NOT NULL,
                    first INTEGER NOT NULL,
                    second INTEGER NOT NULL,
                    third INTEGER)""")
    # The ids of the bridged entries written so far.
    db.execute("""CREATE TABLE IF NOT EXISTS bridged (
                    station INTEGER NOT NULL, generation INTEGER NOT NULL,
                    queue TEXT NOT NULL, number INTEGER NOT NULL,
                    PRIMARY KEY (station, generation, queue, number))""")
    return db


def first_time(db, entry):
    """True once per entry id: false for an entry published again."""
    key = (entry["station"], entry["generation"], entry["queue"], entry["number"])
    return db.execute("INSERT OR IGNORE INTO bridged VALUES (?, ?, ?, ?)", key).rowcount == 1


def from_bridge(db, lines, count):
    entries = rows = dropped = 0
    last_commit = time.monotonic()
    try:
        for entry in bridge_entries(lines):
            if not first_time(db, entry):
                dropped += 1
                continue
            entries += 1
            arrival = entry.get("time", "")
            db.executemany("INSERT INTO rtdb VALUES ((julianday(?) - 2440587.5) * 86400.0, ?, ?, ?, ?, ?)",
                           [(arrival.rstrip("Z"), entry["source"], entry["type"], r["first"], r["second"],
                             r.get("third")) for r in entry["records"]])
            rows += len(entry["records"])
            if time.monotonic() - last_commit >= 1.0:
                db.commit()
                last_commit = time.monotonic()
            if count and entries >= count:
                break
    except KeyboardInterrupt:
        pass
    return entries, rows, dropped


def bridge_entries(lines):
    """The RTDB entries among the lines, as dicts."""
    for line in lines:
        _, _, payload = line.rstrip("\n").partition(" ")
        try:
            entry = json.loads(payload)
            if entry["queue"] == "rtdb" and "records" in entry and "number" in entry:
                yield entry
        except (ValueError, KeyError, TypeError):
            continue


def from_station(db, count, seconds):
    station = veltram.Station()
    reader = station.reader("rtdb")
    print(f"historian: RTDB queue from entry {reader.position} of {reader.size}", file=sys.stderr, flush=True)
    end = time.monotonic() + seconds if seconds else None
    entries = rows = 0
    last_commit = time.monotonic()
    try:
        while not count or entries < count:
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
    return entries, rows


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[1])
    p.add_argument("database")
    p.add_argument("--count", type=int, default=0, help="stop after N entries")
    p.add_argument("--seconds", type=float, default=0, help="stop after S seconds")
    p.add_argument("--from-bridge", action="store_true",
                   help="read the bridge's entries (mosquitto_sub -v lines) from standard input")
    a = p.parse_args()

    db = open_database(a.database)
    if a.from_bridge:
        entries, rows, dropped = from_bridge(db, sys.stdin, a.count)
        print(f"historian: {dropped} entries published again dropped", file=sys.stderr)
    else:
        entries, rows = from_station(db, a.count, a.seconds)
    db.commit()
    db.close()
    print(f"historian: {entries} entries, {rows} records written to {a.database}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
