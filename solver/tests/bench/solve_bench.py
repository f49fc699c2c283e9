#!/usr/bin/env python3
"""Times sorvenna against astrometry.net's solve-field on pictures with known truth.

Each set is a truth list (JSON array of objects with "file", "width", "height",
"center_ra_deg", "center_dec_deg", "scale_arcsec_per_px"; files relative to
the list's folder), given as NAME=PATH. Every picture is solved by each tool
in turn, one after the other, and checked against its truth: the centre pixel
of the solved WCS against the true centre, and the solved scale.

A solve is "ok" when the centre lies within --tol-px pixels' worth of the true
scale and the scale within --tol-scale; "WRONG" when the centre is off by more
than 2 % of the field diagonal or the scale by more than 10 %; "off" between
the two. Prints one line per picture and tool, then per set and tool the solve
rate, wrong solutions, median and worst time, and the time ratio.

A truth entry may carry a "group" (synth-frame's frames of one field); the
summary then also counts each group on its own.

A truth entry with a "grid" member (the fisheye, panorama and seeded sets of
synth-frame) is judged on that grid of (pixel, sky) samples instead: each
sample's sky position through the solved model against its true pixel
(sorvenna's full model, warp included, through SORVENNA_TRUTH_CP; the peer's
WCS through astropy). "ok" (right) when the model maps at least 95 % of the
samples with a median error of at most 3 px and a 90th percentile of at most
10 px; "WRONG" when it is not right and its median exceeds 1 % or its 90th
percentile 3 % of the frame diagonal; "off" (loose) between. The centre error
is the median over the samples within 0.4 of the half diagonal from the frame
centre, the edge error the 90th percentile beyond 0.8. An entry with
"seeded": [x, y, w, h] runs --wide-solve on that crop instead of sorvenna
(the peer solves the whole frame blind). Grid sets run sorvenna with
SORVENNA_CYL_DEBUG set, and each line says which road gave the result: "arch"
when the arch solver's "ACCEPTED" line was written (with the result's
fallback mode), else the result's fallback mode or "first".

sorvenna runs in one of these modes (--mode, repeatable, each a column):
  blind       no hints
  hint        the true centre (radius --hint-radius-fields x the diagonal
              field) and the true scale +-10 %
  wrong-hint  a centre 60 degrees away and the scale x 2 (must not solve wrongly)
  header      the picture's own FITS header hints, with --solver2
  wrong-header  a copy of the picture whose header hints point 60 degrees away
              with twice the focal length, with --solver2 (the metadata attempt
              must fail and fall back, never solve wrongly)
  arch        grid sets only: the arch solver alone, through --wide-solve --arch

--baseline SORVENNA,INDEX adds a column "baseline blind": another sorvenna
(and the wide-solve beside it) with its own index, blind, on the same
pictures in the same pool, for comparing two builds under the same load.
"""
import argparse
import concurrent.futures
import json
import math
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

try:
    import numpy as np
    from astropy.io import fits
    from astropy.wcs import WCS
    from astropy.utils.exceptions import AstropyWarning
    import warnings
    warnings.simplefilter("ignore", AstropyWarning)
except ImportError as e:  # pragma: no cover
    sys.exit(f"solve_bench: needs numpy and astropy ({e})")


def angular_sep_deg(ra1, dec1, ra2, dec2):
    r = math.radians
    a = math.sin(r(dec2 - dec1) / 2) ** 2 + math.cos(r(dec1)) * math.cos(r(dec2)) * math.sin(r(ra2 - ra1) / 2) ** 2
    return math.degrees(2 * math.asin(min(1.0, math.sqrt(a))))


def run_timed(cmd, timeout, env=None):
    """Runs cmd without a shell; returns (exit status or None, stdout, stderr, wall seconds, note)."""
    t0 = time.monotonic()
    try:
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                             start_new_session=True, env=env)
    except OSError as e:
        return None, "", "", 0.0, f"cannot start {cmd[0]}: {e.strerror}"
    try:
        out, err = p.communicate(timeout=timeout)
        note = ""
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, 9)
        out, err = p.communicate()
        note = f"timed out after {timeout:.0f} s"
    wall = time.monotonic() - t0
    return p.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace"), wall, note


def header_from_cards(cards):
    """A FITS header from sorvenna's "wcs" object (card values as text)."""
    h = fits.Header()
    for key, value in cards.items():
        v = value.strip()
        if v.startswith("'"):
            h[key] = v.strip("'").replace("''", "'").rstrip()
            continue
        try:
            h[key] = int(v)
        except ValueError:
            try:
                h[key] = float(v)
            except ValueError:
                h[key] = v
    return h


def centre_and_scale(header, width, height):
    """Sky position of the centre pixel and the scale (arcsec/px) there.

    The scale is a central difference over 1 % of the diagonal each way along
    both axes, so the wiggle of a fitted polynomial within a pixel or two does
    not count as a scale error.
    """
    w = WCS(header, relax=True)
    cx, cy = (width - 1) / 2.0, (height - 1) / 2.0
    d = max(1.0, 0.01 * math.hypot(width, height))
    pts = np.array([[cx, cy], [cx - d, cy], [cx + d, cy], [cx, cy - d], [cx, cy + d]])
    sky = w.all_pix2world(pts, 0)
    ra, dec = float(sky[0][0]), float(sky[0][1])
    sx = angular_sep_deg(sky[1][0], sky[1][1], sky[2][0], sky[2][1]) * 3600 / (2 * d)
    sy = angular_sep_deg(sky[3][0], sky[3][1], sky[4][0], sky[4][1]) * 3600 / (2 * d)
    return ra, dec, math.sqrt(sx * sy)


def judge(truth, solved, tol_px, tol_scale):
    ra, dec, scale = solved
    sep = angular_sep_deg(truth["center_ra_deg"], truth["center_dec_deg"], ra, dec)
    err_px = sep * 3600 / truth["scale_arcsec_per_px"]
    err_scale = scale / truth["scale_arcsec_per_px"] - 1
    diag_px = math.hypot(truth["width"], truth["height"])
    if err_px <= tol_px and abs(err_scale) <= tol_scale:
        verdict = "ok"
    elif err_px > 0.02 * diag_px or abs(err_scale) > 0.10:
        verdict = "WRONG"
    else:
        verdict = "off"
    return verdict, err_px, err_scale


def hint_args(truth, mode, args):
    ra, dec, scale = truth["center_ra_deg"], truth["center_dec_deg"], truth["scale_arcsec_per_px"]
    diag_deg = math.hypot(truth["width"], truth["height"]) * scale / 3600
    radius = max(0.5, args.hint_radius_fields * diag_deg)
    if mode == "hint":
        return ["--hint-ra", f"{ra:.6f}", "--hint-dec", f"{dec:.6f}", "--hint-radius", f"{radius:.4f}",
                "--scale-min", f"{scale * 0.9:.6f}", "--scale-max", f"{scale * 1.1:.6f}"]
    if mode == "wrong-hint":
        wdec = dec - 60 if dec > 0 else dec + 60
        return ["--hint-ra", f"{(ra + 60) % 360:.6f}", "--hint-dec", f"{wdec:.6f}", "--hint-radius", f"{radius:.4f}",
                "--scale-min", f"{scale * 1.8:.6f}", "--scale-max", f"{scale * 2.2:.6f}"]
    if mode in ("header", "wrong-header"):
        return ["--solver2"]
    return []


def wrong_header_copy(path, workdir):
    """A copy of a FITS picture with its position and focal-length cards moved."""
    out = os.path.join(workdir, "wrong-" + os.path.basename(path))
    with fits.open(path) as hdul:
        h = hdul[0].header
        if "RA" not in h or "DEC" not in h:
            raise ValueError("the picture has no RA and DEC header cards")
        ra, dec = float(h["RA"]) + 60, float(h["DEC"])
        ra, dec = ra % 360, dec - 60 if dec > 0 else dec + 60
        h["RA"], h["DEC"] = ra, dec
        hours = ra / 15
        h["OBJCTRA"] = f"{int(hours):02d} {int(hours * 60) % 60:02d} {hours * 3600 % 60:05.2f}"
        a = abs(dec)
        h["OBJCTDEC"] = f"{'-' if dec < 0 else '+'}{int(a):02d} {int(a * 60) % 60:02d} {a * 3600 % 60:04.1f}"
        if "FOCALLEN" in h:
            h["FOCALLEN"] = float(h["FOCALLEN"]) * 2
        hdul.writeto(out, overwrite=True)
    return out


def load_grid(path):
    rows = []
    with open(path) as f:
        next(f, None)
        for line in f:
            parts = line.strip().split(",")
            if len(parts) >= 4:
                rows.append(tuple(float(v) for v in parts[:4]))
    return rows


def grid_verdict(truth, errors):
    """errors: (x, y, err_px) of the mapped samples. Returns (verdict, detail, centre, edge)."""
    n_grid = len(load_grid(truth["grid_path"]))
    w, h = truth["width"], truth["height"]
    diag = math.hypot(w, h)
    if not errors:
        return "WRONG", "maps no grid sample", float("nan"), float("nan")
    e = sorted(v for _, _, v in errors)
    med, p90 = e[len(e) // 2], e[min(len(e) - 1, int(0.9 * len(e)))]
    mapped = len(errors) / max(n_grid, 1)
    half = diag / 2
    rad = [(math.hypot(x - w / 2, y - h / 2) / half, v) for x, y, v in errors]
    centre = sorted(v for r, v in rad if r <= 0.4)
    edge = sorted(v for r, v in rad if r > 0.8)
    c = centre[len(centre) // 2] if centre else float("nan")
    ed = edge[min(len(edge) - 1, int(0.9 * len(edge)))] if edge else float("nan")
    if mapped >= 0.95 and med <= 3 and p90 <= 10:
        verdict = "ok"
    elif med <= 0.01 * diag and p90 <= 0.03 * diag:
        verdict = "off"
    else:
        verdict = "WRONG"
    return verdict, f"grid mapped {100 * mapped:5.1f}%, median {med:6.2f} px, p90 {p90:7.2f} px, " \
                    f"centre {c:6.2f} px, edge {ed:7.2f} px", c, ed


def arch_refusal(err):
    """The arch solver's debug line that says why it found nothing, if any: the gate's refusal first."""
    lines = [l for l in err.splitlines() if l.startswith("[ARCH")]
    rejects = [l for l in lines if "] reject" in l]
    if rejects:
        return rejects[-1][:110]
    families = [l.replace("best_cv: ", "").replace("  ", " ")[:95] for l in lines
                if ("pass=false" in l or "best_cv=NONE" in l)]
    if families:
        return " | ".join(families)
    nothing = [l for l in lines if "] NONE" in l]
    return nothing[-1][:110] if nothing else ""


def solve_sorvenna_grid(path, truth, mode, args, workdir):
    dump = os.path.join(workdir, "truth-dump.csv")
    env = dict(os.environ, SORVENNA_TRUTH_CP=truth["grid_path"], SORVENNA_TRUTH_OFF="0,0", SORVENNA_TRUTH_DUMP=dump,
               SORVENNA_CYL_DEBUG="1")
    if "seeded" in truth:
        crop = ",".join(str(int(v)) for v in truth["seeded"])
        cmd = [args.wide_solve, "--index", args.index, "--image", path, "--seeded", crop]
    elif mode == "arch":
        cmd = [args.wide_solve, "--index", args.index, "--image", path, "--arch"]
    else:
        cmd = [args.sorvenna, "--index", args.index, "--image", path] + args.sorvenna_args
    status, out, err, wall, note = run_timed(cmd, args.timeout, env)
    if note or status is None or status < 0:
        return None, wall, note or "did not run"
    text = out.strip().splitlines()[-1] if out.strip() else ""
    try:
        result = json.loads(text)
    except json.JSONDecodeError:
        return None, wall, f"exit {status}, no JSON result"
    if result.get("status") != "solved":
        why = arch_refusal(err)
        return None, wall, f"{result.get('status', '?')} (exit {status}){'; ' + why if why else ''}"
    accepted = any("] ACCEPTED" in l and l.startswith("[ARCH-") for l in err.splitlines())
    fallback = result.get("fallback_mode") or "first"
    road = f"arch/{fallback}" if accepted else fallback
    errors = []
    if os.path.exists(dump):
        with open(dump) as f:
            for line in f:
                x, y, dx, dy = (float(v) for v in line.split(","))
                errors.append((x, y, math.hypot(dx, dy)))
    sol = result.get("solution", {})
    proj = sol.get("projection", "?")
    ctype = str((sol.get("wcs") or {}).get("CTYPE1", "")).strip("' ")
    return (errors, f"{proj} {ctype} via {road}"), wall, ""


def run_peer(path, args, workdir):
    """The peer's blind solve of one picture: (its WCS header or None, wall
    time, a note when it did not run to the end, its exit status, its last
    output line)."""
    stem = os.path.splitext(os.path.basename(path))[0]
    out_dir = os.path.join(workdir, "peer")
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    cmd = [args.peer, "--no-plots", "--overwrite", "--dir", out_dir, "--cpulimit", str(args.peer_cpulimit),
           "--new-fits", "none", "--index-xyls", "none", "--rdls", "none", "--match", "none", "--corr", "none",
           "--temp-dir", out_dir] + args.peer_args + [os.path.abspath(path)]
    status, out, err, wall, note = run_timed(cmd, args.peer_cpulimit * 2 + 60)
    if note:
        return None, wall, note, status, ""
    last = (err.strip().splitlines() or out.strip().splitlines() or ["?"])[-1][:120]
    wcs_path = os.path.join(out_dir, stem + ".wcs")
    if not os.path.exists(wcs_path):
        return None, wall, "", status, last
    with fits.open(wcs_path) as hdul:
        return hdul[0].header, wall, "", status, last


def solve_peer_grid(path, truth, args, workdir):
    header, wall, note, _, _ = run_peer(path, args, workdir)
    if note:
        return None, wall, note
    if header is None:
        return None, wall, "no solution"
    w = WCS(header)
    grid = load_grid(truth["grid_path"])
    sky = np.array([[r[2], r[3]] for r in grid])
    try:
        pix = w.all_world2pix(sky, 0, quiet=True)
    except Exception:  # the SIP inverse may not converge far out
        pix = w.wcs_world2pix(sky, 0)
    errors = []
    for (x, y, _, _), (px, py) in zip(grid, pix):
        if np.isfinite(px) and np.isfinite(py):
            errors.append((x, y, math.hypot(px - x, py - y)))
    return (errors, "tan-sip"), wall, ""


def solve_sorvenna(path, truth, mode, args, workdir):
    if mode != "wrong-header":
        return run_sorvenna(path, truth, mode, args)
    try:
        copy = wrong_header_copy(path, workdir)
    except (OSError, ValueError) as e:
        return None, 0.0, f"no wrong-header copy: {e}"
    try:
        return run_sorvenna(copy, truth, mode, args)
    finally:
        os.remove(copy)


def run_sorvenna(path, truth, mode, args):
    cmd = [args.sorvenna, "--index", args.index, "--image", path] + hint_args(truth, mode, args) + args.sorvenna_args
    status, out, err, wall, note = run_timed(cmd, args.timeout)
    if note:
        return None, wall, note
    if status is None:
        return None, wall, "did not run"
    if status < 0:
        return None, wall, f"killed by signal {-status}"
    text = out.strip().splitlines()[-1] if out.strip() else ""
    try:
        result = json.loads(text)
    except json.JSONDecodeError:
        first = (err.strip().splitlines() or ["no output"])[-1][:120]
        return None, wall, f"exit {status}, no JSON result ({first})"
    kind = result.get("status", "?")
    if kind != "solved":
        extra = result.get("reason") or result.get("error") or ""
        return None, wall, f"{kind} (exit {status}){': ' + extra[:100] if extra else ''}"
    sol = result.get("solution", {})
    try:
        header = header_from_cards(sol["wcs"])
        return centre_and_scale(header, truth["width"], truth["height"]), wall, ""
    except Exception as e:  # a solved result whose cards do not make a WCS
        return None, wall, f"solved, but its WCS cards do not evaluate ({type(e).__name__}: {e})"


def solve_peer(path, truth, args, workdir):
    header, wall, note, status, last = run_peer(path, args, workdir)
    if note:
        return None, wall, note
    if header is None:
        if status not in (0, None):
            return None, wall, f"exit {status}: {last}"
        return None, wall, "no solution"
    return centre_and_scale(header, truth["width"], truth["height"]), wall, ""


def load_set(spec):
    if "=" not in spec:
        sys.exit(f"solve_bench: a set is NAME=TRUTH.json, not {spec!r}")
    name, path = spec.split("=", 1)
    with open(path) as f:
        frames = json.load(f)
    base = os.path.dirname(os.path.abspath(path))
    for fr in frames:
        fr["path"] = os.path.join(base, fr["file"])
        if "grid" in fr:
            fr["grid_path"] = os.path.join(base, fr["grid"])
    return name, frames


def fmt_time(t):
    return f"{t:8.2f}s" if t is not None else "       -"


def fmt_secs(t):
    return f"{t:7.2f}s" if t == t else "      -"


def summarise(name, label, rows):
    n = len(rows)
    ok = sum(1 for r in rows if r["verdict"] == "ok")
    off = sum(1 for r in rows if r["verdict"] == "off")
    wrong = sum(1 for r in rows if r["verdict"] == "WRONG")
    times = [r["wall"] for r in rows]
    solved_times = [r["wall"] for r in rows if r["verdict"] == "ok"]
    med = statistics.median(times) if times else float("nan")
    worst = max(times) if times else float("nan")
    med_ok = statistics.median(solved_times) if solved_times else float("nan")
    print(f"  {name:<10} {label:<22} solved {ok}/{n} ({100.0 * ok / max(n, 1):5.1f}%)  off {off}  wrong {wrong}  "
          f"median {fmt_secs(med)}  worst {fmt_secs(worst)}  median of solved {fmt_secs(med_ok)}")
    def group_key(g):  # "0.7 deg wide" before "1 deg wide"
        head = g.split(" ", 1)[0]
        try:
            return (0, float(head), g)
        except ValueError:
            return (1, 0.0, g)
    groups = sorted({r["group"] for r in rows if r.get("group")}, key=group_key)
    for g in groups:
        part = [r for r in rows if r.get("group") == g]
        ok_g = sum(1 for r in part if r["verdict"] == "ok")
        print(f"  {name:<10} {label:<22}   {g:<14} solved {ok_g}/{len(part)}  "
              f"off {sum(1 for r in part if r['verdict'] == 'off')}  "
              f"wrong {sum(1 for r in part if r['verdict'] == 'WRONG')}  "
              f"median {fmt_secs(statistics.median(r['wall'] for r in part))}")
    centre = [r["centre"] for r in rows if r["verdict"] == "ok" and r.get("centre") == r.get("centre") and "centre" in r]
    edge = [r["edge"] for r in rows if r["verdict"] == "ok" and r.get("edge") == r.get("edge") and "edge" in r]
    if centre or edge:
        print(f"  {name:<10} {label:<22} right {ok}, loose {off}, wrong {wrong}, none {n - ok - off - wrong}; "
              f"median centre error {statistics.median(centre) if centre else float('nan'):.2f} px, "
              f"median edge error {statistics.median(edge) if edge else float('nan'):.2f} px")
    return med


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--set", action="append", required=True, help="NAME=TRUTH.json (repeatable)")
    ap.add_argument("--sorvenna", required=True)
    ap.add_argument("--index", required=True)
    ap.add_argument("--sorvenna-args", default="", help="extra arguments, one shell-quoted string")
    ap.add_argument("--mode", action="append", choices=["blind", "hint", "wrong-hint", "header", "wrong-header", "arch"])
    ap.add_argument("--peer", default="solve-field", help="the peer solver, or 'none' to skip it")
    ap.add_argument("--peer-args", default="--downsample 2", help="extra solve-field arguments, one string")
    ap.add_argument("--peer-cpulimit", type=int, default=60)
    ap.add_argument("--timeout", type=float, default=120, help="wall-clock bound of one sorvenna run, s")
    ap.add_argument("--tol-px", type=float, default=2.0)
    ap.add_argument("--tol-scale", type=float, default=0.01)
    ap.add_argument("--set-tol", action="append", default=[], help="NAME=PX,FRACTION: the bounds for one set")
    ap.add_argument("--hint-radius-fields", type=float, default=1.0)
    ap.add_argument("--wide-solve", default="", help="the wide-solve tool, for sets with seeded crops")
    ap.add_argument("--baseline", default="",
                    help="SORVENNA,INDEX: a second build solving blind beside the first (column 'baseline blind')")
    ap.add_argument("--jobs", type=int, default=1,
                    help="runs at a time (pictures and tools mixed, so both see the same load)")
    args = ap.parse_args()
    args.sorvenna_args = shlex.split(args.sorvenna_args)
    args.peer_args = shlex.split(args.peer_args)
    modes = args.mode or ["blind"]
    use_peer = args.peer != "none"
    if not os.access(args.sorvenna, os.X_OK):
        sys.exit(f"solve_bench: {args.sorvenna} is not an executable (build the release first)")
    if not os.path.isdir(args.index):
        sys.exit(f"solve_bench: no index folder {args.index}")
    if use_peer and not shutil.which(args.peer):
        sys.exit(f"solve_bench: {args.peer} not found (run scripts/bench-peer-setup.sh, or pass --peer none)")

    baseline = None
    if args.baseline:
        try:
            base_bin, base_index = args.baseline.split(",", 1)
        except ValueError:
            sys.exit(f"solve_bench: --baseline is SORVENNA,INDEX, not {args.baseline!r}")
        if not os.access(base_bin, os.X_OK) or not os.path.isdir(base_index):
            sys.exit(f"solve_bench: --baseline needs an executable and an index folder ({args.baseline})")
        baseline = argparse.Namespace(**vars(args))
        baseline.sorvenna, baseline.index = base_bin, base_index
        baseline.wide_solve = os.path.join(os.path.dirname(base_bin), "wide-solve")

    sets = [load_set(s) for s in args.set]
    tolerances = {}
    for spec in args.set_tol:
        try:
            name, values = spec.split("=", 1)
            px, frac = (float(v) for v in values.split(","))
        except ValueError:
            sys.exit(f"solve_bench: --set-tol is NAME=PX,FRACTION, not {spec!r}")
        tolerances[name] = (px, frac)
    labels = [f"sorvenna {m}" for m in modes] + (["baseline blind"] if baseline else []) + \
        (["solve-field blind"] if use_peer else [])
    results = {}  # (set, label) -> rows
    workdir = tempfile.mkdtemp(prefix="solve-bench-")

    def run_one(task):
        number, name, fr, label = task
        tool_args = args
        if label == "baseline blind":
            tool_args, label = baseline, "sorvenna blind"
        own = os.path.join(workdir, str(number))  # each run its own folder: runs may overlap
        os.makedirs(own)
        if "grid_path" in fr:
            if label.startswith("sorvenna"):
                solved, wall, note = solve_sorvenna_grid(fr["path"], fr, label.split(" ", 1)[1], tool_args, own)
            else:
                solved, wall, note = solve_peer_grid(fr["path"], fr, args, own)
            if not solved:
                return {"file": fr["file"], "verdict": "unsolved", "wall": wall}, note
            verdict, detail, c, e = grid_verdict(fr, solved[0])
            return {"file": fr["file"], "verdict": verdict, "wall": wall, "centre": c, "edge": e}, \
                f"{solved[1]}: {detail}"
        if label == "sorvenna arch":
            return {"file": fr["file"], "verdict": "unsolved", "wall": 0.0}, "arch mode runs on grid sets only"
        if label.startswith("sorvenna"):
            solved, wall, note = solve_sorvenna(fr["path"], fr, label.split(" ", 1)[1], tool_args, own)
        else:
            solved, wall, note = solve_peer(fr["path"], fr, args, own)
        if solved:
            verdict, err_px, err_scale = judge(fr, solved, *tolerances.get(name, (args.tol_px, args.tol_scale)))
            detail = f"centre off {err_px:7.2f} px, scale off {100 * err_scale:+6.2f}%"
        else:
            verdict, detail = "unsolved", note
        return {"file": fr["file"], "verdict": verdict, "wall": wall, "group": fr.get("group")}, detail

    tasks = []
    for name, frames in sets:
        for fr in frames:
            if not os.path.exists(fr["path"]):
                sys.exit(f"solve_bench: missing picture {fr['path']}")
            tasks += [(len(tasks) + k, name, fr, label) for k, label in enumerate(labels)]
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            shown = None
            for (number, name, fr, label), (row, detail) in zip(tasks, pool.map(run_one, tasks)):
                if name != shown:
                    print(f"== {name}: {sum(len(f) for n, f in sets if n == name)} pictures, {max(1, args.jobs)} at a time")
                    shown = name
                results.setdefault((name, label), []).append(row)
                print(f"  {fr['file']:<18} {label:<22} {row['verdict']:<8} {fmt_time(row['wall'])}  {detail}",
                      flush=True)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    print("== summary")
    for label in labels:
        rows = [r for name, _ in sets for r in results[(name, label)]]
        ok = [r["wall"] for r in rows if r["verdict"] == "ok"]
        bad = [r["wall"] for r in rows if r["verdict"] == "unsolved"]
        print(f"  all sets   {label:<22} median {fmt_secs(statistics.median(r['wall'] for r in rows))}  "
              f"median of solved {fmt_secs(statistics.median(ok) if ok else float('nan'))}  "
              f"median of unsolved {fmt_secs(statistics.median(bad) if bad else float('nan'))}")
    for name, frames in sets:
        meds = {label: summarise(name, label, results[(name, label)]) for label in labels}
        first = f"sorvenna {modes[0]}"
        base = meds.get(first)
        by_file = {label: {r["file"]: r for r in results[(name, label)]} for label in labels}
        for label in labels[1:]:
            other = meds[label]
            line = f"  {name:<10} time ratio {label} / {first}: median over all pictures {other / base:.2f}" \
                if base > 0 else f"  {name:<10} time ratio {label} / {first}: -"
            pairs = [by_file[label][f]["wall"] / by_file[first][f]["wall"] for f in by_file[first]
                     if by_file[first][f]["verdict"] == "ok" and by_file[label][f]["verdict"] == "ok"
                     and by_file[first][f]["wall"] > 0]
            if pairs:
                line += f"; over the {len(pairs)} pictures both solved: median {statistics.median(pairs):.2f}"
            print(line)
        if use_peer:
            ours = {r["file"]: r["verdict"] for r in results[(name, f"sorvenna {modes[0]}")]}
            missed = [r["file"] for r in results[(name, "solve-field blind")]
                      if r["verdict"] == "ok" and ours.get(r["file"]) != "ok"]
            print(f"  {name:<10} solved by solve-field but not by sorvenna {modes[0]}: "
                  f"{len(missed)}{' (' + ', '.join(missed) + ')' if missed else ''}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
