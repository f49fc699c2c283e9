#!/usr/bin/env bash
# Budget benchmark: sorvenna on the same pictures with the default budget,
# --timeout-ms 15000 and --timeout-ms 180000 (what brevant passes), each run
# --runs times (default 3; once for the picture nothing solves), pinned to
# --cores (default 0-3). Pictures: the
# five samples; m42 enlarged to 6000 x 4000, whose first attempt fails and a
# later one of the ladder solves; n7000 enlarged to 6000 x 4000, solved at
# once; a 1024 x 1024 field of random stars that no attempt solves. Prints
# per picture and budget the median wall time, the status and the centre,
# then checks what a longer budget must keep: the same solution as the
# default, a median within 1.2 x the default's + 0.5 s when the default
# solves, and never more than the budget (+ 0.5 s) when nothing solves.
#
# --parts brevant (or both, the default) then times brevant's solve road
# against the bare solver: three samples solved in turn through
# `brevant-tool solve` (the second and third are the size of the first, so
# the solve cache first tries the first one's part of the sky as a hint,
# which is wrong for them), then m42 and n7000 enlarged to 6000 x 4000, each
# against a bare `sorvenna` blind solve of the same picture with its
# default options, in the same run, --runs times (medians), each round from
# an empty solve cache. It also prints how much of each brevant solve went
# to the hinted attempts. The check: every brevant solve within 1.5 x the
# bare solve.
# Exit status 1 when a check fails.
#
#   scripts/bench-budget.sh [--parts solver|brevant|both] [--runs N] [--cores LIST] [--build DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

parts=both
runs=3
cores=0-3
build=build/release
while (($#)); do
  case "$1" in
    --parts) parts=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set /p' "$0" | grep '^#' | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench-budget: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "bench-budget: --runs must be a whole number" >&2; exit 2; }
case "$parts" in solver|brevant|both) ;; *) echo "bench-budget: --parts is solver, brevant or both" >&2; exit 2 ;; esac

cmake --build "$build" -j 4 --target sorvenna default_index brevant-tool brevant_resources >/dev/null
frames=$build/bench-frames/budget
mkdir -p "$frames"
# Debian's python3, which has PIL and numpy (a python3 earlier on PATH may not).
python=${PYTHON:-/usr/bin/python3}
status=0

if [ "$parts" != brevant ]; then
"$python" - "$build" "$frames" "$runs" "$cores" <<'PY' || status=1
import json, os, statistics, subprocess, sys, time
import numpy as np
from PIL import Image

build, frames, runs, cores = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
solver = os.path.join(build, "solver", "sorvenna")
index = os.path.join(build, "data", "index")

def enlarged(name):
    out = os.path.join(frames, f"{name}-6000x4000.tif")
    if not os.path.exists(out):
        im = Image.open(f"data/samples/{name}.png").convert("RGB")
        im.resize((6000, 6000), Image.BICUBIC).crop((0, 1000, 6000, 5000)).save(out)
    return out

def random_stars():
    out = os.path.join(frames, "random-stars-1024.png")
    if not os.path.exists(out):
        rng = np.random.default_rng(7)
        yy, xx = np.mgrid[0:1024, 0:1024]
        img = rng.normal(20, 3, (1024, 1024))
        for _ in range(300):
            x, y, f = rng.uniform(0, 1024), rng.uniform(0, 1024), rng.uniform(30, 230)
            x0, y0 = int(x), int(y)
            sl = (slice(max(0, y0 - 6), y0 + 7), slice(max(0, x0 - 6), x0 + 7))
            img[sl] += f * np.exp(-((xx[sl] - x) ** 2 + (yy[sl] - y) ** 2) / (2 * 1.3 ** 2))
        Image.fromarray(np.clip(img, 0, 255).astype(np.uint8)).save(out)
    return out

pictures = [(n, f"data/samples/{n}.png") for n in ("m31", "m33", "m42", "n7000", "pleiades")]
pictures += [("m42 6000x4000", enlarged("m42")), ("n7000 6000x4000", enlarged("n7000")),
             ("random stars", random_stars())]
budgets = [None, 15000, 180000]

def once(path, budget):
    cmd = ["taskset", "-c", cores, solver, "--index", index, "--image", path]
    if budget is not None:
        cmd += ["--timeout-ms", str(budget)]
    t0 = time.monotonic()
    p = subprocess.run(cmd, capture_output=True, text=True)
    wall = time.monotonic() - t0
    try:
        r = json.loads(p.stdout)
    except ValueError:
        return wall, "error", None
    s = r.get("solution")
    centre = (round(s["ra_deg"], 6), round(s["dec_deg"], 6), round(s["scale_arcsec_px"], 6)) if s else None
    return wall, r.get("status"), centre

failed = []
print(f"{'picture':18} {'budget':>8} {'median s':>9} {'status':>11}  centre (ra, dec, scale)")
for name, path in pictures:
    seen = {}
    for b in budgets:
        # The picture nothing solves runs once: it takes its whole budget.
        got = [once(path, b) for _ in range(1 if name == "random stars" else runs)]
        med = statistics.median(w for w, _, _ in got)
        statuses = {st for _, st, _ in got}
        centres = {c for _, _, c in got}
        seen[b] = (med, statuses, centres)
        print(f"{name:18} {('default' if b is None else b):>8} {med:9.2f} {'/'.join(sorted(statuses)):>11}  "
              f"{' | '.join(str(c) for c in sorted(centres, key=str))}")
    dmed, dstat, dcent = seen[None]
    for b in budgets[1:]:
        med, stat, cent = seen[b]
        if dstat == {"solved"}:
            if stat != dstat or cent != dcent:
                failed.append(f"{name}: {b} ms gives {stat} {cent}, the default {dstat} {dcent}")
            if med > 1.2 * dmed + 0.5:
                failed.append(f"{name}: {b} ms takes {med:.2f} s, the default {dmed:.2f} s")
        elif "solved" not in stat and med > b / 1000 + 0.5:
            failed.append(f"{name}: nothing solved, yet {b} ms takes {med:.2f} s")
print()
for f in failed:
    print("FAIL", f)
print("all checks pass" if not failed else f"{len(failed)} checks failed")
sys.exit(1 if failed else 0)
PY
fi

if [ "$parts" != solver ]; then
echo
"$python" - "$build" "$frames" "$runs" "$cores" <<'PY' || status=1
import os, shutil, statistics, subprocess, sys, tempfile, time
from PIL import Image

build, frames, runs, cores = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
tool = os.path.join(build, "desktop", "brevant-tool")
solver = os.path.join(build, "solver", "sorvenna")
index = os.path.join(build, "desktop", "resources", "catalogs", "ucac4-min")

def tiff(name, big):
    out = os.path.join(frames, f"{name}{'-6000x4000' if big else ''}.tif")
    if not os.path.exists(out):
        im = Image.open(f"data/samples/{name}.png").convert("RGB")
        if big:
            im = im.resize((6000, 6000), Image.BICUBIC).crop((0, 1000, 6000, 5000))
        im.save(out)
    return out

pictures = [("m31", tiff("m31", False)), ("m42", tiff("m42", False)), ("pleiades", tiff("pleiades", False)),
            ("m42 6000x4000", tiff("m42", True)), ("n7000 6000x4000", tiff("n7000", True))]

def timed(cmd, env=None):
    t0 = time.monotonic()
    p = subprocess.run(["taskset", "-c", cores, *cmd], capture_output=True, text=True, env=env)
    return time.monotonic() - t0, p

def timed_solve(cmd, env):
    """Wall time, the last line, and the time of the hinted attempts: from
    brevant's first "Same size" status to its first candidate status (or to
    the solve's end when a hint solved); 0 when no hint was tried."""
    t0 = time.monotonic()
    p = subprocess.Popen(["taskset", "-c", cores, *cmd], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, env=env)
    lines, hint_start, hint_end = [], None, None
    for line in p.stdout:
        now = time.monotonic()
        lines.append(line.rstrip("\n"))
        if line.startswith("status Same size") and hint_start is None:
            hint_start = now
        elif hint_start is not None and hint_end is None and \
                line.startswith(("status Solving with", "status Solved")):
            hint_end = now
    err = p.stderr.read()
    p.wait()
    wall = time.monotonic() - t0
    hinted = 0.0 if hint_start is None else (hint_end or t0 + wall) - hint_start
    last = lines[-1] if lines else err.strip()
    return wall, last, hinted

bare = {n: [] for n, _ in pictures}
app = {n: [] for n, _ in pictures}
hinted = {n: [] for n, _ in pictures}
results = {}
for r in range(runs):
    home = tempfile.mkdtemp(prefix="bench-brevant-")
    env = dict(os.environ, HOME=home)
    for k in ("XDG_DATA_HOME", "QY_PERF_TRACE", "QY_PERF_COLD"):
        env.pop(k, None)
    for name, path in pictures:
        t, p = timed([solver, "--index", index, "--image", path])
        bare[name].append(t)
        job = os.path.join(home, "job-" + name.replace(" ", "-"))
        os.makedirs(job)
        shutil.copy(path, os.path.join(job, "input.tif"))
        t, last, h = timed_solve([tool, "solve", "--job", job], env)
        app[name].append(t)
        hinted[name].append(h)
        results[name] = last
    shutil.rmtree(home, ignore_errors=True)

failed = []
# "hinted s": the part of brevant's time spent on the solve cache's hints
# of same-size pictures before the blind attempt (0 when none was tried).
print(f"{'picture':18} {'sorvenna s':>10} {'brevant s':>10} {'ratio':>6} {'hinted s':>9}  brevant's last line")
for name, _ in pictures:
    b, a, h = statistics.median(bare[name]), statistics.median(app[name]), statistics.median(hinted[name])
    print(f"{name:18} {b:10.2f} {a:10.2f} {a / b:6.2f} {h:9.2f}  {results[name]}")
    if a > 1.5 * b:
        failed.append(name)
print()
print("all within 1.5 x" if not failed else "over 1.5 x: " + ", ".join(failed))
sys.exit(1 if failed else 0)
PY
fi
exit $status
