#!/usr/bin/env python3
"""Compares the results of two builds of the solver, picture by picture.

    compare_builds.py --old BUILD_DIR --new BUILD_DIR [--list NAME=TRUTH.json ...]
                      [--bench-sets SETS] [--bench-counts ARGS] [--arch N]
                      [--timeout-ms MS] [--jobs N] [--keep-going]

Each build folder is a configured build tree (build/release, or a copy of its
solver/ and data/index/ folders) with solver/sorvenna, solver/wide-solve and
data/index. Every picture is solved by both builds with the same arguments and
a long time budget (--timeout-ms, default ten minutes), so that no deadline
decides a result; the JSON result lines are compared member by member, with
the members that measure time left out. The tier workers race, so a few
pictures end on another tier's answer from run to run of one build: a
picture whose results differ is run again (--reruns times by each build),
and counts as the same ("varies") when the old build's own runs differ and
the two builds' answers overlap. Prints one line per picture and, at the
first difference, the picture, the command, the member path and both
values; exits 1 when any picture differs.

The pictures: the bundled samples, the truth lists given with --list, and the
frames of scripts/bench-solve.sh's sets (--bench-sets, default
narrow,wide,fisheye,panorama,seeded,landscape,deep, rendered once by that
script with a fixed seed; --bench-counts passes its count options, for
example "--narrow 10 --wide 2"). Entries with "seeded": [x, y, w, h] run
wide-solve --seeded on that crop; the first --arch pictures of the grid sets
also run wide-solve --arch.
"""
import argparse
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))

# Members that measure the run rather than describe its result.
TIME_KEY = re.compile(r"(^|_)ms(_|$)|^(timing|timings|elapsed)$")


def strip_times(value):
    if isinstance(value, dict):
        return {k: strip_times(v) for k, v in value.items() if not TIME_KEY.search(k)}
    if isinstance(value, list):
        return [strip_times(v) for v in value]
    return value


def first_difference(a, b, path="$"):
    """The path and the two values of the first place where a and b differ, or None."""
    if type(a) is not type(b):
        return path, a, b
    if isinstance(a, dict):
        for k in list(a) + [k for k in b if k not in a]:
            if k not in a or k not in b:
                return f"{path}.{k}", a.get(k, "<absent>"), b.get(k, "<absent>")
            d = first_difference(a[k], b[k], f"{path}.{k}")
            if d:
                return d
        return None
    if isinstance(a, list):
        for i, (x, y) in enumerate(zip(a, b)):
            d = first_difference(x, y, f"{path}[{i}]")
            if d:
                return d
        if len(a) != len(b):
            return f"{path}.length", len(a), len(b)
        return None
    # Floats compare bit for bit through their JSON text, NaN included.
    if a != b and not (isinstance(a, float) and a != a and b != b):
        return path, a, b
    return None


def load_list(name, path):
    with open(path) as f:
        entries = json.load(f)
    base = os.path.dirname(os.path.abspath(path))
    return [(name, os.path.join(base, e["file"]), e) for e in entries]


def bench_lists(sets, counts):
    cmd = [os.path.join(ROOT, "scripts", "bench-solve.sh"), "--render-only", "--sets", sets] + shlex.split(counts)
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout
    lists = []
    for line in out.splitlines():
        if line.startswith("bench-solve:") or "=" not in line:
            continue
        name, path = line.split("=", 1)
        lists.append((name, path))
    return lists


def tool(build, name):
    return os.path.join(os.path.abspath(build), "solver", name)


def commands(build, picture, entry, arch, timeout_ms):
    """(label, argv) of every run of one picture on one build."""
    index = os.path.join(os.path.abspath(build), "data", "index")
    budget = ["--timeout-ms", str(timeout_ms)]
    if "seeded" in entry:
        crop = ",".join(str(int(v)) for v in entry["seeded"])
        return [("seeded", [tool(build, "wide-solve"), "--index", index, "--image", picture, "--seeded", crop] + budget)]
    runs = [("blind", [tool(build, "sorvenna"), "--index", index, "--image", picture] + budget)]
    if arch:
        runs.append(("arch", [tool(build, "wide-solve"), "--index", index, "--image", picture, "--arch"] + budget))
    return runs


def key(result):
    return json.dumps(result, sort_keys=True)


def settle(a, b, first_a, first_b, reruns):
    """Whether two builds that gave different results agree once the old
    build's own spread is seen: the old build varies by itself and the two
    builds' answers overlap."""
    olds, news = {key(first_a)}, {key(first_b)}
    for _ in range(reruns):
        olds.add(key(run(a)))
        news.add(key(run(b)))
    return len(olds) > 1 and bool(olds & news), len(olds), len(news)


def run(argv):
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    lines = p.stdout.strip().splitlines()
    try:
        result = json.loads(lines[-1]) if lines else None
    except json.JSONDecodeError:
        result = {"unparsed": lines[-1]}
    return {"exit": p.returncode, "result": strip_times(result)}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--old", required=True)
    ap.add_argument("--new", required=True)
    ap.add_argument("--list", action="append", default=[], help="NAME=TRUTH.json, repeatable")
    ap.add_argument("--bench-sets", default="narrow,wide,fisheye,panorama,seeded,landscape,deep")
    ap.add_argument("--bench-counts", default="", help="count options for scripts/bench-solve.sh")
    ap.add_argument("--arch", type=int, default=2, help="grid pictures per set also run through --arch")
    ap.add_argument("--timeout-ms", type=float, default=600000)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--reruns", type=int, default=4, help="runs of each build on a picture whose results differ")
    ap.add_argument("--keep-going", action="store_true", help="compare every picture, not up to the first difference")
    args = ap.parse_args()

    lists = [("samples", os.path.join(ROOT, "data", "samples", "samples.json"))]
    lists += [tuple(s.split("=", 1)) for s in args.list]
    if args.bench_sets:
        lists += bench_lists(args.bench_sets, args.bench_counts)
    pictures = []
    for name, path in lists:
        arch_left = args.arch
        for set_name, picture, entry in load_list(name, path):
            arch = "grid" in entry and "seeded" not in entry and arch_left > 0
            arch_left -= arch
            pictures.append((set_name, picture, entry, arch))

    jobs = []
    for set_name, picture, entry, arch in pictures:
        old = commands(args.old, picture, entry, arch, args.timeout_ms)
        new = commands(args.new, picture, entry, arch, args.timeout_ms)
        for (label, a), (_, b) in zip(old, new):
            jobs.append((set_name, picture, label, a, b))

    differ = varied = 0
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = [(j, pool.submit(run, j[3]), pool.submit(run, j[4])) for j in jobs]
        for (set_name, picture, label, a, b), fa, fb in futures:
            ra, rb = fa.result(), fb.result()
            d = first_difference(ra, rb)
            status = (ra["result"] or {}).get("status", "?") if isinstance(ra["result"], dict) else "?"
            shown = os.path.relpath(picture, ROOT)
            if d is None:
                print(f"same    {set_name:<10} {label:<7} {status:<10} {shown}", flush=True)
                continue
            varies, n_old, n_new = settle(a, b, ra, rb, args.reruns)
            if varies:
                varied += 1
                print(f"varies  {set_name:<10} {label:<7} {status:<10} {shown} "
                      f"({n_old} answers of the old build, {n_new} of the new, shared)", flush=True)
                continue
            differ += 1
            path, va, vb = d
            print(f"DIFFERS {set_name:<10} {label:<7} {shown}\n  command: {shlex.join(b)}\n"
                  f"  at {path}: old {json.dumps(va)[:200]}  new {json.dumps(vb)[:200]}", flush=True)
            if not args.keep_going:
                for _, fa2, fb2 in futures:
                    fa2.cancel()
                    fb2.cancel()
                break
    pics = len({p for _, p, _, _ in pictures})
    print(f"compare_builds: {len(jobs)} runs on {pics} pictures, {differ} differing, "
          f"{varied} varying run to run within the old build's own answers"
          + ("" if differ == 0 or args.keep_going else " (stopped at the first)"))
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
