#!/usr/bin/env python3
"""Centre and corner errors of sorvenna's solutions, read through astropy.

Solves each picture of a truth list blind and reads the result's "wcs" cards
with astropy (all_pix2world, every correction of the cards applied); prints
per picture the distance in pixels (of the true scale) of the centre pixel and
of the four corner pixels from the truth, and the model's radial terms. The
truth list is a JSON array like data/samples/samples.json ("corners_ra_dec"
with bottom_left = first pixel of the last row, top_left = first pixel of
row 0).

    corner_check.py --sorvenna BIN --index FILE [--list data/samples/samples.json]
                    [--tol-corner 1.5] [--tol-centre 1.0] [-- MORE SORVENNA ARGS]

Exit status 0 when every picture solved within both tolerances, 1 otherwise.
"""
import argparse
import json
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from solve_bench import angular_sep_deg, header_from_cards, run_timed  # noqa: E402

import numpy as np  # noqa: E402
from astropy.wcs import WCS  # noqa: E402

CORNERS = ("top_left", "top_right", "bottom_right", "bottom_left")


def corner_pixels(w, h):
    return {"top_left": (0, 0), "top_right": (w - 1, 0), "bottom_right": (w - 1, h - 1), "bottom_left": (0, h - 1)}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sorvenna", required=True)
    ap.add_argument("--index", required=True)
    ap.add_argument("--list", default="data/samples/samples.json")
    ap.add_argument("--tol-corner", type=float, default=1.5)
    ap.add_argument("--tol-centre", type=float, default=1.0)
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("extra", nargs="*")
    args = ap.parse_args()
    with open(args.list) as f:
        truths = json.load(f)
    root = os.path.dirname(os.path.abspath(args.list))
    all_ok = True
    print(f"{'picture':10} {'centre':>7} " + " ".join(f"{c:>12}" for c in CORNERS) + "   k1, k2, k3")
    for t in truths:
        path = os.path.join(root, t["file"])
        cmd = [args.sorvenna, "--index", args.index, "--image", path] + args.extra
        status, out, err, wall, note = run_timed(cmd, args.timeout)
        name = os.path.splitext(t["file"])[0]
        try:
            result = json.loads(out.strip().splitlines()[-1])
        except (IndexError, json.JSONDecodeError):
            result = {}
        if result.get("status") != "solved":
            print(f"{name:10} not solved ({result.get('status', note or 'no result')})")
            all_ok = False
            continue
        sol = result["solution"]
        w = WCS(header_from_cards(sol["wcs"]), relax=True)
        W, H, s = t["width"], t["height"], t["scale_arcsec_per_px"]
        pts = [((W - 1) / 2, (H - 1) / 2)] + [corner_pixels(W, H)[c] for c in CORNERS]
        sky = w.all_pix2world(np.array(pts, dtype=float), 0)
        centre = angular_sep_deg(t["center_ra_deg"], t["center_dec_deg"], sky[0][0], sky[0][1]) * 3600 / s
        errs = []
        for k, c in enumerate(CORNERS, start=1):
            ra, dec = t["corners_ra_dec"][c]
            errs.append(angular_sep_deg(ra, dec, sky[k][0], sky[k][1]) * 3600 / s)
        ok = centre <= args.tol_centre and max(errs) <= args.tol_corner
        all_ok &= ok
        ks = ", ".join(f"{sol.get(k, 0):.4f}" for k in ("k1", "k2", "k3"))
        print(f"{name:10} {centre:7.2f} " + " ".join(f"{e:12.2f}" for e in errs) +
              f"   {ks}{'' if ok else '   <- out of tolerance'}")
    return 0 if all_ok else 1


if __name__ == "__main__":
    sys.exit(main())
