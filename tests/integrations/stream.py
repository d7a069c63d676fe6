#!/usr/bin/env python3
"""Judges a numbered stream as an MQTT subscriber saw it.

usage: stream.py FILE COUNT | stream.py --ids FILE

FILE holds mosquitto_sub -v lines ("TOPIC PAYLOAD"), the payload the
bridge's JSON form of RTDB entries sent with `veltram send --counter`, so
the first word of the first record is the entry's number, 0 to COUNT - 1.
Prints one line: received (messages), lost (numbers never seen), twice
(messages of a number already seen), order (whether the numbers' first
arrivals rise), and exits 0 when none is lost and the order holds.

With --ids: whether each entry's id (station, generation, queue, number)
names one number of the stream, and each number one id, so that a consumer
can drop what the bridge published again by its id alone: "ids=ok".
"""
import json
import sys


def judge(path, count):
    seen = set()
    received = twice = 0
    last = -1
    in_order = True
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            _, _, payload = line.rstrip("\n").partition(" ")
            try:
                entry = json.loads(payload)
                number = entry["records"][0]["first"]
            except (ValueError, KeyError, IndexError, TypeError):
                continue
            received += 1
            if number in seen:
                twice += 1
                continue
            seen.add(number)
            if number < last:
                in_order = False
            last = number
    lost = sum(1 for n in range(count) if n not in seen)
    return received, lost, twice, in_order


def same_ids(path):
    by_id, by_number = {}, {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            _, _, payload = line.rstrip("\n").partition(" ")
            try:
                entry = json.loads(payload)
                number = entry["records"][0]["first"]
                key = (entry["station"], entry["generation"], entry["queue"], entry["number"])
            except (ValueError, KeyError, IndexError, TypeError):
                continue
            if by_id.setdefault(key, number) != number or by_number.setdefault(number, key) != key:
                return f"ids=broken ({key} and {number})"
    return "ids=ok" if by_id else "ids=none"


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--ids":
        print(same_ids(sys.argv[2]))
        return 0
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    received, lost, twice, in_order = judge(sys.argv[1], int(sys.argv[2]))
    print(f"received={received} lost={lost} twice={twice} order={'ok' if in_order else 'broken'}")
    return 0 if lost == 0 and in_order else 1


if __name__ == "__main__":
    sys.exit(main())
