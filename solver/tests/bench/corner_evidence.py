#!/usr/bin/env python3
"""Independent check of a sample's corner placement, for when sorvenna's
corners and the truth list disagree.

Detects the picture's stars with scipy (median background, 5-sigma blobs,
intensity centroids), pairs them with the bundled catalogue within 2.5 px of
sorvenna's solution, and fits the pairs with astropy's own fitter
(fit_wcs_from_points) as TAN, TAN-SIP 2 and TAN-SIP 3. For each fit it prints
the RMS on all pairs, the RMS on the outermost fifth when fitted on the inner
four fifths (what a model does where its stars end), and the corner distances
in pixels from the truth list and from sorvenna's cards.

    corner_evidence.py --sorvenna BIN --index FILE --picture NAME
                       [--list data/samples/samples.json]
                       [--catalog data/stars/stars-mag10.csv.gz]
"""
import argparse
import gzip
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from solve_bench import header_from_cards  # noqa: E402

import numpy as np  # noqa: E402
import astropy.units as u  # noqa: E402
from astropy.coordinates import SkyCoord  # noqa: E402
from astropy.wcs import WCS  # noqa: E402
from astropy.wcs.utils import fit_wcs_from_points  # noqa: E402
from PIL import Image  # noqa: E402
from scipy import ndimage  # noqa: E402
from scipy.spatial import cKDTree  # noqa: E402


def detect(path):
    img = np.asarray(Image.open(path).convert("L"), dtype=float)
    d = img - ndimage.median_filter(img, size=31)
    noise = 1.4826 * np.median(np.abs(d - np.median(d)))
    lab, n = ndimage.label(d > 5 * noise)
    idx = range(1, n + 1)
    sizes = ndimage.sum(np.ones_like(d), lab, idx)
    cen = ndimage.center_of_mass(np.clip(d, 0, None), lab, idx)
    peak = ndimage.maximum(img, lab, idx)
    # Neither single hot pixels nor large or saturated blobs.
    return np.array([(c[1], c[0]) for c, s, p in zip(cen, sizes, peak) if 4 <= s <= 400 and p < 250])


def catalogue_near(path, ra0, dec0, radius_deg):
    centre = SkyCoord(ra0 * u.deg, dec0 * u.deg)
    rows = []
    with gzip.open(path, "rt") as f:
        next(f)
        for line in f:
            ra, dec = (float(v) for v in line.split(",")[:2])
            if abs(dec - dec0) <= radius_deg:
                rows.append((ra, dec))
    rows = np.array(rows)
    near = SkyCoord(rows[:, 0] * u.deg, rows[:, 1] * u.deg).separation(centre).deg <= radius_deg
    return rows[near]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sorvenna", required=True)
    ap.add_argument("--index", required=True)
    ap.add_argument("--picture", required=True, help="file name in the truth list, e.g. n7000.png")
    ap.add_argument("--list", default="data/samples/samples.json")
    ap.add_argument("--catalog", default="data/stars/stars-mag10.csv.gz")
    args = ap.parse_args()
    with open(args.list) as f:
        t = next(x for x in json.load(f) if x["file"] == args.picture)
    path = os.path.join(os.path.dirname(os.path.abspath(args.list)), t["file"])
    W, H, S = t["width"], t["height"], t["scale_arcsec_per_px"]
    out = subprocess.run([args.sorvenna, "--index", args.index, "--image", path], capture_output=True, text=True)
    result = json.loads(out.stdout.strip().splitlines()[-1])
    if result.get("status") != "solved":
        print(f"{args.picture}: not solved")
        return 1
    ours = WCS(header_from_cards(result["solution"]["wcs"]), relax=True)

    det = detect(path)
    diag_deg = np.hypot(W, H) * S / 3600
    cat = catalogue_near(args.catalog, t["center_ra_deg"], t["center_dec_deg"], 0.6 * diag_deg + 0.1)
    px = np.array(ours.all_world2pix(cat, 0))
    inside = (px[:, 0] > -3) & (px[:, 0] < W + 2) & (px[:, 1] > -3) & (px[:, 1] < H + 2)
    cat, px = cat[inside], px[inside]
    dist, j = cKDTree(det).query(px, distance_upper_bound=2.5)
    ok = np.isfinite(dist)
    # One catalogue star per detection.
    first = np.unique(j[ok], return_index=True)[1]
    xy = det[j[ok]][first]
    sky = SkyCoord(cat[ok][first, 0] * u.deg, cat[ok][first, 1] * u.deg)
    if len(xy) < 20:
        print(f"{args.picture}: {len(det)} detections, {len(xy)} catalogue pairs: too few for the fits")
        return 0
    r = np.hypot(xy[:, 0] - (W - 1) / 2, xy[:, 1] - (H - 1) / 2)
    print(f"{args.picture}: {len(det)} detections, {len(xy)} catalogue pairs, "
          f"outermost pair {r.max():.0f} px from the centre (corners at {np.hypot(W - 1, H - 1) / 2:.0f})")

    corner_px = np.array([(0, 0), (W - 1, 0), (W - 1, H - 1), (0, H - 1)], dtype=float)
    names = ("top_left", "top_right", "bottom_right", "bottom_left")
    truth = SkyCoord([t["corners_ra_dec"][k][0] for k in names] * u.deg,
                     [t["corners_ra_dec"][k][1] for k in names] * u.deg)
    ours_sky = ours.pixel_to_world(corner_px[:, 0], corner_px[:, 1])
    print(f"  sorvenna's cards: corners from the truth list {np.round(ours_sky.separation(truth).arcsec / S, 2)} px")

    def rms(w, m):
        p = np.array(w.world_to_pixel(sky[m])).T
        return float(np.sqrt(np.mean(np.sum((p - xy[m]) ** 2, axis=1))))

    inner = r <= np.quantile(r, 0.8)
    centre = SkyCoord(t["center_ra_deg"] * u.deg, t["center_dec_deg"] * u.deg)
    for deg in (None, 2, 3):
        kw = {"projection": "TAN", "proj_point": centre}
        if deg:
            kw["sip_degree"] = deg
        w = fit_wcs_from_points((xy[:, 0], xy[:, 1]), sky, **kw)
        wi = fit_wcs_from_points((xy[inner, 0], xy[inner, 1]), sky[inner], **kw)
        c = w.pixel_to_world(corner_px[:, 0], corner_px[:, 1])
        label = "TAN" if not deg else f"TAN-SIP {deg}"
        print(f"  astropy {label:9}: rms {rms(w, np.ones(len(xy), bool)):.3f} px, outer fifth fitted inside "
              f"{rms(wi, ~inner):.3f} px; corners from the truth list {np.round(c.separation(truth).arcsec / S, 2)}"
              f" px, from sorvenna's {np.round(c.separation(ours_sky).arcsec / S, 2)} px")
    return 0


if __name__ == "__main__":
    sys.exit(main())
