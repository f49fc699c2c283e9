#!/usr/bin/env python3
"""Records sorvenna's result JSON for a set of pictures without its timings,
so that two builds can be compared byte for byte.

    result_identity.py record --sorvenna BIN --index DIR --out FILE [--args "..."] PICTURE...
    result_identity.py compare BEFORE AFTER

record runs BIN on each picture (blind, one after the other), drops every
member whose name ends in "_ms" or "_ms_total" (timings) and writes one line per picture:
the picture's name, a tab, the remaining JSON with sorted keys. compare
prints the pictures whose lines differ and exits 1 when any does. With a
generous budget (--args "--timeout-ms 60000") no deadline cuts a search
short, so the comparison does not depend on how loaded the machine is.
"""
import json
import os
import shlex
import subprocess
import sys


def strip_timings(value):
    if isinstance(value, dict):
        return {k: strip_timings(v) for k, v in value.items() if not (k.endswith("_ms") or k.endswith("_ms_total"))}
    if isinstance(value, list):
        return [strip_timings(v) for v in value]
    return value


def record(argv):
    import argparse
    ap = argparse.ArgumentParser(prog="result_identity.py record")
    ap.add_argument("--sorvenna", required=True)
    ap.add_argument("--index", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--args", default="", help="more sorvenna arguments, one shell-quoted string")
    ap.add_argument("pictures", nargs="+")
    args = ap.parse_args(argv)
    lines = []
    for path in args.pictures:
        p = subprocess.run([args.sorvenna, "--index", args.index, "--image", path] + shlex.split(args.args),
                           stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, check=False)
        text = p.stdout.decode("utf-8", "replace").strip().splitlines()
        try:
            result = strip_timings(json.loads(text[-1])) if text else {"no_output": p.returncode}
        except json.JSONDecodeError:
            result = {"bad_output": text[-1][:200]}
        result["exit_status"] = p.returncode
        lines.append(f"{path}\t{json.dumps(result, sort_keys=True)}")
        print(f"{path}: {result.get('status', '?')} (exit {p.returncode})", flush=True)
    with open(args.out, "w") as f:
        f.write("\n".join(lines) + "\n")


def compare(before, after):
    def load(path):
        with open(path) as f:
            return dict(line.rstrip("\n").split("\t", 1) for line in f if line.strip())
    a, b = load(before), load(after)
    differ = sorted(n for n in set(a) | set(b) if a.get(n) != b.get(n))
    for n in differ:
        print(f"differs: {n}")
    print(f"{len(set(a) | set(b)) - len(differ)} identical, {len(differ)} different")
    return 1 if differ else 0


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "record":
        record(sys.argv[2:])
        return 0
    if len(sys.argv) == 4 and sys.argv[1] == "compare":
        return compare(sys.argv[2], sys.argv[3])
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main())
