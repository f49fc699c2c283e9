#!/usr/bin/env python3
"""The pixel road on rendered frames with known truth, beside the peer.

Every frame of each set (a folder written by synth-frame with --stars-out:
truth.json and frame-NNN.stars.csv with the rendered stars' sky positions) is
solved, one run after the other:
  image   sorvenna --image FRAME, blind (the run's own road, refinement included)
  stars   sorvenna --stars LIST --width W --height H with source-extractor's
          windowed centroids (DETECT_THRESH 3, BACK_SIZE 32, FLAGS < 4,
          FLAGS_WIN 0, ELONGATION < 2, the 1500 brightest)
  peer    solve-field blind (--downsample 2)
and judged by the RMS over the rendered stars inside the frame up to --mag and
above the highest point of the ground ("horizon_y") of the angle between each
star's sky position and the sky position the WCS gives its rendered pixel (as
astropy reads the cards: all_pix2world, origin 0), in pixels of the cards'
local scale: "ok" within --ok-px (1 px; 2 px beyond 90
degrees), "WRONG" beyond --wrong-px (10 px), "off" between. Prints per frame
and tool the outcome, the RMS, the time and (for sorvenna) the fallback mode,
the export SIP's RMS against the model (VXSIPRMS: the cards of a model
they cannot follow are refused, never shipped) and the "advanced" block's
outcome, then per tool the solve rate, wrong count and median time. A
fisheye solution's 'RA---ZPN' cards carry its lens law but not the residual
warp of its full model: sorvenna's fisheye results are judged through its own
reading of its model instead (SORVENNA_TRUTH_CP: each star's sky position
through the full model against its rendered pixel), on the same stars and
bounds.

    pixel_road_bench.py --sorvenna BIN --index DIR --set NAME=DIR [--set ...]
"""
import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from solve_bench import header_from_cards, run_timed  # noqa: E402
from advanced_bench import detections, read_plane  # noqa: E402

import numpy as np  # noqa: E402
from astropy.io import fits  # noqa: E402
from astropy.wcs import WCS  # noqa: E402


def truth_stars(path, mag, horizon_y):
    rows = np.genfromtxt(path, delimiter=",", names=True)
    keep = (rows["inside"] == 1) & (rows["mag"] <= mag) & (rows["y"] < horizon_y)
    return np.column_stack([rows["x"][keep], rows["y"][keep]]), np.column_stack([rows["ra_deg"][keep],
                                                                                 rows["dec_deg"][keep]])


def sep_deg(world_a, world_b):
    ra1, dec1 = np.radians(world_a[:, 0]), np.radians(world_a[:, 1])
    ra2, dec2 = np.radians(world_b[:, 0]), np.radians(world_b[:, 1])
    a = np.sin((dec2 - dec1) / 2) ** 2 + np.cos(dec1) * np.cos(dec2) * np.sin((ra2 - ra1) / 2) ** 2
    return np.degrees(2 * np.arcsin(np.minimum(1.0, np.sqrt(a))))


def model_rms(header, xy, sky):
    """RMS and median, in pixels, of the angle between each rendered star's
    sky position and where the cards put its pixel (all_pix2world, origin 0:
    the forward mapping, which cannot fail to converge as the inverse can far
    out in a wide field), divided by the cards' own local scale at that pixel
    (central differences of one pixel along both axes)."""
    w = WCS(header, relax=True)
    with np.errstate(all="ignore"):
        world = w.all_pix2world(xy, 0)
        steps = [w.all_pix2world(xy + np.array(o), 0) for o in ((1, 0), (-1, 0), (0, 1), (0, -1))]
        local = np.sqrt(sep_deg(steps[0], steps[1]) * sep_deg(steps[2], steps[3])) / 2
        d = sep_deg(world, sky) / local
    d = np.where(np.isfinite(d), d, 1e6)
    return float(np.sqrt(np.mean(d ** 2))), float(np.median(d))


def own_model_rms(dump_path, n_stars):
    """RMS and median, in pixels, of sorvenna's own mapping of the judged
    stars (the SORVENNA_TRUTH_DUMP lines "x,y,dx,dy"); a star it does not
    map counts as 1e6 px, as a card that does not evaluate does above."""
    d = []
    if os.path.exists(dump_path):
        with open(dump_path) as f:
            for line in f:
                parts = line.strip().split(",")
                if len(parts) == 4:
                    d.append(math.hypot(float(parts[2]), float(parts[3])))
    d += [1e6] * max(0, n_stars - len(d))
    if not d:
        return float("nan"), float("nan")
    d = np.array(d)
    return float(np.sqrt(np.mean(d ** 2))), float(np.median(d))


def sorvenna(args, extra, env=None):
    status, out, err, wall, note = run_timed([args.sorvenna, "--index", args.index] + extra, args.timeout, env)
    try:
        res = json.loads(out.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return None, wall, note or "no result"
    if res.get("status") != "solved":
        return None, wall, res.get("status", "?")
    return res["solution"], wall, ""


def peer(args, fits_path, workdir):
    out_dir = os.path.join(workdir, "peer")
    subprocess.run(["rm", "-rf", out_dir])
    os.makedirs(out_dir)
    cmd = [args.peer, "--no-plots", "--overwrite", "--dir", out_dir, "--temp-dir", out_dir, "--new-fits", "none",
           "--index-xyls", "none", "--rdls", "none", "--match", "none", "--corr", "none", "--solved", "none",
           "--downsample", "2", "--cpulimit", str(args.peer_cpulimit), fits_path]
    status, out, err, wall, note = run_timed(cmd, args.peer_cpulimit * 2 + 60)
    wcs_path = os.path.join(out_dir, os.path.splitext(os.path.basename(fits_path))[0] + ".wcs")
    if not os.path.exists(wcs_path):
        return None, wall, note or "no solution"
    with fits.open(wcs_path) as h:
        return h[0].header, wall, ""


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sorvenna", required=True)
    ap.add_argument("--index", required=True)
    ap.add_argument("--set", action="append", required=True, help="NAME=DIR")
    ap.add_argument("--peer", default="solve-field", help="'none' skips the peer")
    ap.add_argument("--peer-cpulimit", type=int, default=120)
    ap.add_argument("--timeout", type=float, default=600)
    ap.add_argument("--mag", type=float, default=8.0)
    ap.add_argument("--ok-px", type=float, default=1.0)
    ap.add_argument("--wrong-px", type=float, default=10.0)
    ap.add_argument("--no-stars", action="store_true", help="skip the --stars runs")
    args = ap.parse_args()
    tally = {}
    with tempfile.TemporaryDirectory(prefix="pixel-road-") as work:
        for spec in args.set:
            name, folder = spec.split("=", 1)
            with open(os.path.join(folder, "truth.json")) as f:
                truths = json.load(f)
            for t in truths:
                path = os.path.join(folder, t["file"])
                stem = os.path.splitext(t["file"])[0]
                xy, sky = truth_stars(os.path.join(folder, stem + ".stars.csv"), args.mag,
                                      t.get("horizon_y", t["height"]))
                ok_px = args.ok_px if t["fov_diag_deg"] <= 90 else 2 * args.ok_px
                fits_path = os.path.join(work, stem + ".fits")
                fits.PrimaryHDU(read_plane(path)).writeto(fits_path, overwrite=True)
                runs = {}
                # The judged stars for sorvenna's own reading of a fisheye model.
                cp, dumps = os.path.join(work, stem + ".truth.csv"), {}
                with open(cp, "w") as f:
                    f.write("x,y,ra_deg,dec_deg\n")
                    for (x, y), (ra, dec) in zip(xy, sky):
                        f.write(f"{x:.4f},{y:.4f},{ra:.10f},{dec:.10f}\n")

                def own_env(tool):
                    dumps[tool] = os.path.join(work, f"{stem}.{tool}.dump.csv")
                    if os.path.exists(dumps[tool]):
                        os.remove(dumps[tool])
                    return dict(os.environ, SORVENNA_TRUTH_CP=cp, SORVENNA_TRUTH_OFF="0,0",
                                SORVENNA_TRUTH_DUMP=dumps[tool])

                sol, wall, note = sorvenna(args, ["--image", path], own_env("image"))
                runs["image"] = (header_from_cards(sol["wcs"]) if sol else None, wall, note, sol)
                if not args.no_stars:
                    det = detections(fits_path, work)
                    lst = os.path.join(work, stem + ".sex.csv")
                    with open(lst, "w") as f:
                        f.write("x,y,flux\n")
                        for k, (x, y) in enumerate(det):
                            f.write(f"{x:.4f},{y:.4f},{len(det) - k}\n")
                    sol2, wall2, note2 = sorvenna(args, ["--stars", lst, "--width", str(t["width"]), "--height",
                                                         str(t["height"])], own_env("stars"))
                    runs["stars"] = (header_from_cards(sol2["wcs"]) if sol2 else None, wall2, note2, sol2)
                if args.peer != "none":
                    h, wall3, note3 = peer(args, fits_path, work)
                    runs["peer"] = (h, wall3, note3, None)
                for tool, (header, wall, note, sol) in runs.items():
                    if header is None:
                        verdict, rms, med = "none", float("nan"), float("nan")
                    else:
                        if sol and sol.get("projection") == "fisheye":
                            rms, med = own_model_rms(dumps[tool], len(xy))
                        else:
                            rms, med = model_rms(header, xy, sky)
                        verdict = "ok" if rms <= ok_px else ("WRONG" if med > args.wrong_px else "off")
                    extra = ""
                    if sol:
                        a = sol.get("advanced") or {}
                        sip = sol["wcs"].get("VXSIPRMS")
                        extra = (f" mode {sol['solver2']['fallback_mode']} {sol['projection']}"
                                 f"{' export SIP rms ' + sip.strip() + ' px' if sip else ''}"
                                 f" [{a.get('selected', '-')}: {a.get('capture') or a.get('note', '')}]")
                    print(f"{name:<6} {stem} {t['fov_diag_deg']:>5.0f} deg {t['width']}x{t['height']} {tool:<6} "
                          f"{verdict:<5} rms {rms:8.3f} px median {med:8.3f}  {wall:6.1f} s{extra} {note}",
                          flush=True)
                    tally.setdefault(tool, []).append((verdict, wall))
    for tool, rows in tally.items():
        ok = sum(v == "ok" for v, _ in rows)
        wrong = sum(v == "WRONG" for v, _ in rows)
        off = sum(v == "off" for v, _ in rows)
        print(f"{tool:<6} ok {ok}/{len(rows)}  off {off}  WRONG {wrong}  "
              f"median {statistics.median(w for _, w in rows):.1f} s")


if __name__ == "__main__":
    main()
