#!/usr/bin/env python3
"""Reads what `veltram watch --json` and `veltram status --json` printed.

  entries.py count FILE [--type T] [--source S]
      the number of entries that match
  entries.py has FILE --type T --source S --data HEX [--dest D]
      the number of entries that match exactly
  entries.py stream FILE --type T --source S --sent N [--numbered text]
      checks a numbered stream (payload bytes 0..3, little-endian, as
      `veltram send --counter` writes them; with --numbered text, the number
      that ends the text): prints "filed F lost L
      duplicated D out-of-order O" and exits 0 only when every number 0..N-1
      was filed once and in order
  entries.py alarm FILE --type T --source S --item HEX
      the number of alarm records whose bytes from 4 on begin with HEX
  entries.py link FILE NET
      the link state (0 or 255) of net A or B in a status line
  entries.py recv FILE NET
      the received count of net A or B in a status line
  entries.py value FILE EXPR
      EXPR (Python) of the last JSON line, as `d`, e.g. 'd["nets"][0]["invalid"]'
      or '[p["heard_on"] for p in d["peers"] if p["node"] == 14]'
"""
import json
import sys


def load(path):
    out = []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                line = line.strip()
                if line.startswith("{"):
                    try:
                        out.append(json.loads(line))
                    except ValueError:
                        pass
    except OSError:
        pass
    return out


def options(argv):
    opts = {}
    i = 0
    while i < len(argv):
        if argv[i].startswith("--") and i + 1 < len(argv):
            opts[argv[i][2:]] = argv[i + 1]
            i += 2
        else:
            i += 1
    return opts


def matches(e, opts):
    for key in ("type", "source", "dest"):
        if key in opts and e.get(key) != int(opts[key]):
            return False
    return True


def number(e, numbered="bytes"):
    raw = bytes.fromhex(e.get("data", e.get("record", "")))
    if numbered == "text":
        words = raw.split(b"\0")[0].split()
        return int(words[-1]) if words and words[-1].isdigit() else -1
    return int.from_bytes(raw[0:4].ljust(4, b"\0"), "little")


def net_status(path, net):
    lines = load(path)
    if not lines:
        return None
    for n in lines[-1].get("nets", []):
        if n.get("net") == net.upper():
            return n
    return None


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    cmd, path, rest = argv[1], argv[2], argv[3:]
    opts = options(rest)
    if cmd == "count":
        print(sum(1 for e in load(path) if matches(e, opts)))
        return 0
    if cmd == "has":
        data = opts["data"].lower()
        print(sum(1 for e in load(path) if matches(e, opts) and e.get("data") == data))
        return 0
    if cmd == "alarm":
        item = opts["item"].lower()
        print(sum(1 for e in load(path)
                  if matches(e, opts) and e.get("record", "")[8:8 + len(item)] == item))
        return 0
    if cmd == "stream":
        sent = int(opts["sent"])
        seen = [number(e, opts.get("numbered", "bytes")) for e in load(path) if matches(e, opts)]
        filed = len(seen)
        distinct = set(seen)
        lost = sum(1 for k in range(sent) if k not in distinct)
        duplicated = filed - len(distinct)
        disorder = sum(1 for a, b in zip(seen, seen[1:]) if b <= a)
        stray = sum(1 for k in distinct if k >= sent or k < 0)
        print(f"filed {filed} lost {lost} duplicated {duplicated} out-of-order {disorder}"
              + (f" unknown {stray}" if stray else ""))
        return 0 if (lost, duplicated, disorder, stray, filed) == (0, 0, 0, 0, sent) else 1
    if cmd in ("link", "recv"):
        n = net_status(path, rest[0] if rest else "A")
        if n is None:
            print("none")
            return 1
        print(n["link"] if cmd == "link" else n["recv"])
        return 0
    if cmd == "value":
        lines = load(path)
        if not lines:
            print("none")
            return 1
        try:
            v = eval(rest[0], {}, {"d": lines[-1]})
        except (KeyError, IndexError, TypeError, ValueError) as e:
            print(f"none ({e!r})")
            return 1
        print(" ".join(map(str, v)) if isinstance(v, list) else v)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
