#!/usr/bin/env python3
"""How close TAN-SIP cards of each order can come to a rendered wide frame.

For every frame of a synth-frame set written with --stars-out it fits, to the
rendered stars themselves (every star inside the frame), the best TAN-SIP of
each order: the tangent point at the optical axis (the frame centre of
truth.json), the reference pixel at the frame centre and a full polynomial of
the order from pixel offsets to standard coordinates (the CD matrix and the
SIP tables together), by least squares weighted with the inverse of the
fitted map's local scale, so that what is minimised is the error in pixels.
It then prints, per frame and order, the RMS, median and largest error in
pixels over the stars that pixel_road_bench.py judges (inside, up to --mag,
above the ground). No solver is involved: the figures are the floor that any
cards of that order meet on the frame.

    sip_reach.py DIR [DIR ...] [--orders 5,7,9] [--mag 8]
"""
import argparse
import json
import os

import numpy as np
from numpy.polynomial import chebyshev


def terms(order):
    return [(d - q, q) for d in range(order + 1) for q in range(d + 1)]


def design(u, v, order, su, sv):
    return np.array([chebyshev.chebval(u / su, [0] * p + [1]) * chebyshev.chebval(v / sv, [0] * q + [1])
                     for p, q in terms(order)]).T


def gnomonic(ra, dec, ra0, dec0):
    ra, dec, ra0, dec0 = map(np.radians, (ra, dec, ra0, dec0))
    c = np.sin(dec0) * np.sin(dec) + np.cos(dec0) * np.cos(dec) * np.cos(ra - ra0)
    xi = np.cos(dec) * np.sin(ra - ra0) / c
    eta = (np.cos(dec0) * np.sin(dec) - np.sin(dec0) * np.cos(dec) * np.cos(ra - ra0)) / c
    return xi, eta, c


def reach(u, v, xi, eta, fit, judge, order):
    su, sv = np.abs(u[fit]).max(), np.abs(v[fit]).max()
    M = design(u[fit], v[fit], order, su, sv)
    w = np.ones(len(M))
    for _ in range(4):  # the first pass unweighted, then by 1 / local scale
        cx = np.linalg.lstsq(M * w[:, None], xi[fit] * w, rcond=None)[0]
        ce = np.linalg.lstsq(M * w[:, None], eta[fit] * w, rcond=None)[0]
        Mx = design(u[fit] + 1, v[fit], order, su, sv)
        My = design(u[fit], v[fit] + 1, order, su, sv)
        sx = np.hypot((Mx - M) @ cx, (Mx - M) @ ce)
        sy = np.hypot((My - M) @ cx, (My - M) @ ce)
        w = 1 / np.sqrt(sx * sy)
    J = design(u[judge], v[judge], order, su, sv)
    Jx = design(u[judge] + 1, v[judge], order, su, sv)
    Jy = design(u[judge], v[judge] + 1, order, su, sv)
    local = np.sqrt(np.hypot((Jx - J) @ cx, (Jx - J) @ ce) * np.hypot((Jy - J) @ cx, (Jy - J) @ ce))
    e = np.hypot(J @ cx - xi[judge], J @ ce - eta[judge]) / local
    return float(np.sqrt(np.mean(e ** 2))), float(np.median(e)), float(e.max())


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("sets", nargs="+")
    ap.add_argument("--orders", default="5,7,9")
    ap.add_argument("--mag", type=float, default=8.0)
    args = ap.parse_args()
    orders = [int(o) for o in args.orders.split(",")]
    for folder in args.sets:
        with open(os.path.join(folder, "truth.json")) as f:
            truths = json.load(f)
        for t in truths:
            stem = os.path.splitext(t["file"])[0]
            r = np.genfromtxt(os.path.join(folder, stem + ".stars.csv"), delimiter=",", names=True)
            xi, eta, c = gnomonic(r["ra_deg"], r["dec_deg"], t["center_ra_deg"], t["center_dec_deg"])
            u = r["x"] - (t["width"] - 1) / 2
            v = r["y"] - (t["height"] - 1) / 2
            fit = (r["inside"] == 1) & (c > 0.05)
            judge = fit & (r["mag"] <= args.mag) & (r["y"] < t.get("horizon_y", t["height"]))
            cells = []
            for o in orders:
                rms, med, mx = reach(u, v, xi, eta, fit, judge, o)
                cells.append(f"order {o}: rms {rms:7.3f} median {med:6.3f} max {mx:7.2f}")
            print(f"{os.path.basename(os.path.normpath(folder))} {stem} {t['fov_diag_deg']:5.0f} deg "
                  f"{t['width']}x{t['height']} k1 {t['k1']:+.3f}  " + " | ".join(cells), flush=True)


if __name__ == "__main__":
    main()
