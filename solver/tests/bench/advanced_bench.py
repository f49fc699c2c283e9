#!/usr/bin/env python3
"""Accuracy and time of the Advanced refinement against astrometry.net's SIP.

For every picture of a truth list (data/samples/samples.json by default) it
solves three ways, one after the other:
  plain     sorvenna, blind
  advanced  sorvenna --advanced, blind
  peer      solve-field --tweak-order 3 --crpix-center with the known centre
            and scale (its SIP fit is the yardstick's rival)
and measures every WCS with one yardstick:
  - detections: source-extractor's windowed centroids (DETECT_THRESH 3,
    BACK_SIZE 32, FLAGS < 4, FLAGS_WIN 0, ELONGATION < 2, the 1500 brightest);
  - the bundled catalogue projected through each WCS as astropy reads its
    cards (all_world2pix, origin 0);
  - the pairs: the union, over the WCSs compared, of the mutual-nearest pairs
    within 3 px; each WCS's figure is the RMS of its distances over those
    pairs, a distance capped at 5 px (5 px too where the star falls outside
    the frame).
Prints per picture the three figures, the refined/plain ratio, the
"advanced" block's outcome and both runs' entry model (fallback mode, tier,
log-odds), then the medians and the time ratio of the whole --advanced run
against the peer's hinted solve.

    advanced_bench.py --sorvenna BIN --index DIR [--list FILE] [--peer solve-field]
"""
import argparse
import gzip
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from solve_bench import header_from_cards, run_timed  # noqa: E402

import numpy as np  # noqa: E402
from astropy.io import fits  # noqa: E402
from astropy.wcs import WCS  # noqa: E402
from scipy.spatial import cKDTree  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
CAP_PX = 5.0
PAIR_PX = 3.0


def read_plane(path):
    """Luminance of a picture as float32, row 0 the top row (as sorvenna loads it)."""
    if path.lower().endswith((".fit", ".fits")):
        with fits.open(path) as h:
            return np.asarray(h[0].data, dtype=np.float32)
    pnm = subprocess.run(["pngtopnm", path], check=True, capture_output=True).stdout
    pgm = subprocess.run(["ppmtopgm"], input=pnm, check=True, capture_output=True).stdout
    # P5 header: magic, width, height, maxval, then one whitespace.
    fields, pos = [], 0
    while len(fields) < 4:
        while pgm[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not pgm[pos:pos + 1].isspace():
            pos += 1
        fields.append(pgm[start:pos])
    pos += 1
    w, h, maxval = int(fields[1]), int(fields[2]), int(fields[3])
    dtype = ">u2" if maxval > 255 else "u1"
    return np.frombuffer(pgm, dtype=dtype, count=w * h, offset=pos).reshape(h, w).astype(np.float32)


def detections(fits_path, workdir):
    """source-extractor's windowed centroids, 0-based, the 1500 brightest."""
    params = os.path.join(workdir, "sex.param")
    with open(params, "w") as f:
        f.write("XWIN_IMAGE\nYWIN_IMAGE\nFLUX_AUTO\nFLAGS\nFLAGS_WIN\nELONGATION\n")
    cat = os.path.join(workdir, "sex.cat")
    subprocess.run(["source-extractor", fits_path, "-c", "/dev/null", "-PARAMETERS_NAME", params, "-CATALOG_NAME", cat,
                    "-CATALOG_TYPE", "ASCII", "-DETECT_THRESH", "3", "-BACK_SIZE", "32", "-FILTER", "N",
                    "-VERBOSE_TYPE", "QUIET"], check=True)
    rows = np.atleast_2d(np.loadtxt(cat))
    keep = (rows[:, 3] < 4) & (rows[:, 4] == 0) & (rows[:, 5] < 2)
    rows = rows[keep]
    rows = rows[np.argsort(-rows[:, 2], kind="stable")][:1500]
    return rows[:, :2] - 1.0


_CATALOG = None


def catalogue():
    global _CATALOG
    if _CATALOG is None:
        with gzip.open(os.path.join(ROOT, "data", "stars", "stars-mag10.csv.gz"), "rt") as f:
            next(f)
            _CATALOG = np.array([[float(v) for v in line.split(",")[:2]] for line in f])
    return _CATALOG


def project(header, centre, radius_deg):
    """Pixels (0-based) of the catalogue stars within radius of the centre."""
    cat = catalogue()
    ra0, dec0 = map(math.radians, centre)
    ra, dec = np.radians(cat[:, 0]), np.radians(cat[:, 1])
    cosd = np.sin(dec0) * np.sin(dec) + np.cos(dec0) * np.cos(dec) * np.cos(ra - ra0)
    sel = cosd > math.cos(math.radians(radius_deg))
    w = WCS(header, relax=True)
    px = np.full((len(cat), 2), np.nan)
    with np.errstate(all="ignore"):
        try:
            px[sel] = w.all_world2pix(cat[sel], 0, quiet=True)
        except Exception:  # a model that cannot invert everywhere
            px[sel] = w.wcs_world2pix(cat[sel], 0)
    return px


def mutual_pairs(det, px, width, height):
    inside = np.isfinite(px).all(axis=1) & (px[:, 0] >= -0.5) & (px[:, 0] < width - 0.5) & \
        (px[:, 1] >= -0.5) & (px[:, 1] < height - 0.5)
    idx = np.nonzero(inside)[0]
    if len(idx) == 0 or len(det) == 0:
        return set()
    tc, td = cKDTree(px[idx]), cKDTree(det)
    d1, j = td.query(px[idx], distance_upper_bound=PAIR_PX)
    d2, i = tc.query(det, distance_upper_bound=PAIR_PX)
    pairs = set()
    for a, (dist, b) in enumerate(zip(d1, j)):
        if np.isfinite(dist) and i[b] == a:
            pairs.add((int(b), int(idx[a])))
    return pairs


def figure(det, px, pairs, width, height):
    if not pairs:
        return float("nan")
    total = 0.0
    for d, c in pairs:
        p = px[c]
        if not np.isfinite(p).all() or not (-0.5 <= p[0] < width - 0.5 and -0.5 <= p[1] < height - 0.5):
            r = CAP_PX
        else:
            r = min(math.hypot(p[0] - det[d][0], p[1] - det[d][1]), CAP_PX)
        total += r * r
    return math.sqrt(total / len(pairs))


def run_sorvenna(args, path, extra):
    cmd = [args.sorvenna, "--index", args.index, "--image", path] + extra
    status, out, err, wall, note = run_timed(cmd, 600)
    try:
        res = json.loads(out.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return None, wall, note or "no result"
    if res.get("status") != "solved":
        return None, wall, res.get("status", "?")
    return res["solution"], wall, ""


def run_peer(args, fits_path, truth, workdir):
    out_dir = os.path.join(workdir, "peer")
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    s = truth["scale_arcsec_per_px"]
    fov = s * math.hypot(truth["width"], truth["height"]) / 3600
    cmd = [args.peer, "--no-plots", "--overwrite", "--dir", out_dir, "--temp-dir", out_dir, "--new-fits", "none",
           "--index-xyls", "none", "--rdls", "none", "--match", "none", "--corr", "none", "--solved", "none",
           "--tweak-order", "3", "--crpix-center", "--downsample", "2", "--ra", str(truth["center_ra_deg"]),
           "--dec", str(truth["center_dec_deg"]), "--radius", f"{max(fov, 1.0):.3f}", "--scale-units",
           "arcsecperpix", "--scale-low", f"{0.9 * s:.4f}", "--scale-high", f"{1.1 * s:.4f}", "--cpulimit", "120",
           fits_path]
    status, out, err, wall, note = run_timed(cmd, 300)
    wcs_path = os.path.join(out_dir, os.path.splitext(os.path.basename(fits_path))[0] + ".wcs")
    if not os.path.exists(wcs_path):
        return None, wall, note or "no solution"
    with fits.open(wcs_path) as h:
        return h[0].header, wall, ""


def entry_of(sol):
    s2 = sol["solver2"]
    return f"{s2['fallback_mode']}/{sol['tier_fov_deg']:.3g}/{sol['log_odds']:.1f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sorvenna", required=True)
    ap.add_argument("--index", required=True)
    ap.add_argument("--list", default=os.path.join(ROOT, "data", "samples", "samples.json"))
    ap.add_argument("--peer", default="solve-field", help="'none' skips the peer")
    args = ap.parse_args()
    with open(args.list) as f:
        truths = json.load(f)
    base = os.path.dirname(os.path.abspath(args.list))
    rows = []
    with tempfile.TemporaryDirectory(prefix="advanced-bench-") as work:
        for t in truths:
            path = os.path.join(base, t["file"])
            name = os.path.splitext(t["file"])[0]
            plane = read_plane(path)
            H, W = plane.shape
            fits_path = os.path.join(work, name + ".fits")
            fits.PrimaryHDU(plane).writeto(fits_path, overwrite=True)
            det = detections(fits_path, work)
            plain, t_plain, n_plain = run_sorvenna(args, path, [])
            adv, t_adv, n_adv = run_sorvenna(args, path, ["--advanced"])
            peer, t_peer, n_peer = (None, float("nan"), "skipped")
            if args.peer != "none":
                peer, t_peer, n_peer = run_peer(args, fits_path, t, work)
            headers = {"plain": header_from_cards(plain["wcs"]) if plain else None,
                       "advanced": header_from_cards(adv["wcs"]) if adv else None, "peer": peer}
            radius = 1.5 * t["scale_arcsec_per_px"] * math.hypot(W, H) / 3600 / 2 + 0.5
            centre = (t["center_ra_deg"], t["center_dec_deg"])
            pix = {k: project(h, centre, radius) for k, h in headers.items() if h is not None}
            pairs = set()
            for p in pix.values():
                pairs |= mutual_pairs(det, p, W, H)
            fig = {k: figure(det, p, pairs, W, H) for k, p in pix.items()}
            a = adv.get("advanced", {}) if adv else {}
            row = {"name": name, "pairs": len(pairs), "det": len(det), **fig, "t_adv": t_adv, "t_peer": t_peer,
                   "selected": a.get("selected", "-"), "note": a.get("note", ""),
                   "entry_plain": entry_of(plain) if plain else n_plain,
                   "entry_adv": entry_of(adv) if adv else n_adv, "peer_note": n_peer}
            rows.append(row)
            ratio = row.get("advanced", float("nan")) / row.get("plain", float("nan")) if plain and adv else float("nan")
            print(f"{name:<10} pairs {len(pairs):>4}  plain {row.get('plain', float('nan')):.3f}  "
                  f"advanced {row.get('advanced', float('nan')):.3f}  peer {row.get('peer', float('nan')):.3f} px  "
                  f"ratio {ratio:.3f}  [{row['selected']}{': ' + row['note'] if row['note'] else ''}]  "
                  f"entry {row['entry_plain']} | {row['entry_adv']}  time adv {t_adv:.2f} s peer {t_peer:.2f} s "
                  f"{row['peer_note']}", flush=True)

    def med(key):
        v = [r[key] for r in rows if key in r and math.isfinite(r[key])]
        return statistics.median(v) if v else float("nan")

    print(f"median RMS: plain {med('plain'):.3f}  advanced {med('advanced'):.3f}  peer {med('peer'):.3f} px")
    ratios = [r["advanced"] / r["plain"] for r in rows if "advanced" in r and "plain" in r and r["plain"] > 0]
    if ratios:
        print(f"refined/plain: median {statistics.median(ratios):.3f}, worst {max(ratios):.3f}")
    tr = [r["t_peer"] / r["t_adv"] for r in rows if math.isfinite(r["t_peer"]) and r["t_adv"] > 0]
    if tr:
        print(f"time: --advanced median {med('t_adv'):.2f} s, peer hinted median {med('t_peer'):.2f} s, "
              f"peer/advanced median {statistics.median(tr):.1f}x")


if __name__ == "__main__":
    main()
