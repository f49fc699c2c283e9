#!/usr/bin/env python3
"""Checks a catalogue-stars file against the UCAC4-format test folder.

usage: ucac4_check.py STARS.json RESULT.json FOLDER [--epoch Y] [--cap N]
                      [--missing-zone Z] [--records K]

Reads the file with Python's json, the result's WCS cards with astropy, and
the folder's table.csv (the label each star should get and its catalogue
position at the epoch). Checks that stars_catalog_n equals the star count,
that every named star is the star its label names (a star of that label
projects within 1 px of the listed x, y), that at least 99.5 % of the listed
stars the folder names uniquely are named, and that every Hipparcos star
brighter than 9.0 is "HIP n". With --cap N only the N brightest stars of the
frame can be named, and every listed one of them is expected. With --missing-zone Z the zone file of Z is
gone: stars of that zone are not named, and some stars near it are unavailable. With
--records K the zone records of K named stars are read back with struct at
the published offsets and compared with the table, independently of the
solver's reader.
"""
import argparse
import csv
import json
import math
import os
import struct
import sys

import numpy as np
from astropy.io import fits
from astropy.wcs import WCS


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("stars")
    ap.add_argument("result")
    ap.add_argument("folder")
    ap.add_argument("--epoch", type=float, default=2016.0)
    ap.add_argument("--cap", type=int, default=0)
    ap.add_argument("--missing-zone", type=int, default=0)
    ap.add_argument("--records", type=int, default=0)
    a = ap.parse_args()
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    with open(a.stars, encoding="utf-8") as f:
        doc = json.load(f)
    with open(a.result, encoding="utf-8") as f:
        result = json.load(f)["solution"]
    stars = doc["stars"]
    check(result.get("stars_catalog_n") == len(stars) == doc["n_stars"],
          f"stars_catalog_n {result.get('stars_catalog_n')}, {len(stars)} stars, n_stars {doc['n_stars']}")
    check(doc["n_matched"] == sum(1 for s in stars if s["matched"]), "n_matched")
    mags = [s["mag"] for s in stars]
    check(mags == sorted(mags), "stars not brightest first")

    header = fits.Header()
    for k, v in result["wcs"].items():
        header[k] = v.strip("'") if v.startswith("'") else float(v)
    w, h = doc["width"], doc["height"]
    header["NAXIS"], header["NAXIS1"], header["NAXIS2"] = 2, w, h
    wcs = WCS(header)

    rows = []
    with open(os.path.join(a.folder, "table.csv"), newline="") as f:
        for r in csv.DictReader(f):
            rows.append(r)
    ra = np.array([float(r["ra_deg"]) for r in rows])
    dec = np.array([float(r["dec_deg"]) for r in rows])
    # Table stars near the frame, projected through the result's cards.
    cx, cy = wcs.all_pix2world([[w / 2, h / 2]], 0)[0]
    cosd = np.sin(np.radians(dec)) * math.sin(math.radians(cy)) + \
        np.cos(np.radians(dec)) * math.cos(math.radians(cy)) * np.cos(np.radians(ra - cx))
    near = np.nonzero(cosd > math.cos(math.radians(0.8 * math.hypot(w, h) * float(result["scale_arcsec_px"]) / 3600)))[0]
    px = wcs.all_world2pix(np.column_stack([ra[near], dec[near]]), 0)
    by_label = {}
    for k, i in enumerate(near):
        by_label.setdefault(rows[i]["label"], []).append((px[k][0], px[k][1], i))

    def nearest(x, y):
        d = np.hypot(px[:, 0] - x, px[:, 1] - y)
        k = int(np.argmin(d))
        return near[k], d[k]

    zone_lo = zone_hi = None
    if a.missing_zone:
        reach = (abs(a.epoch - 2000) * 20 + 1) / 3600 + 0.01
        zone_lo = -90 + 0.2 * (a.missing_zone - 1) - reach
        zone_hi = -90 + 0.2 * a.missing_zone + reach

    # The cap: the solver resolves the `cap` brightest stars of the frame and its margin, by magnitude
    # and then index star number ("key" - 1), out to x = w + m and y = h + m; the file lists them out
    # to w - 1 + m and h - 1 + m only. A listed star's rank is its place in that order (the catalogue
    # magnitude of its table star, of which the file's is the rounding to 0.01, and its key); the
    # table stars on the strip between the listed and the resolved edges (half a pixel wider each
    # way, for the readers' rounding) may take the cap's last places, as many as lie no fainter than
    # the magnitude at the cap. Every listed star ranked before those places is resolved, and none
    # ranked at or after the cap is named.
    matched = [nearest(s["x"], s["y"]) for s in stars]
    rank = [0] * len(stars)
    strip = 0
    if a.cap:
        def mag_of(k):
            i, d = matched[k]
            return float(rows[i]["mag"]) if d <= 0.5 else float(stars[k]["mag"])
        order = sorted(range(len(stars)), key=lambda k: (mag_of(k), stars[k]["key"]))
        for r, k in enumerate(order):
            rank[k] = r
        m = float(doc["margin_px"])
        at_cap = mag_of(order[min(a.cap, len(order)) - 1])
        allpx = wcs.all_world2pix(np.column_stack([ra, dec]), 0)
        mags = np.array([float(r["mag"]) for r in rows])
        x, y = allpx[:, 0], allpx[:, 1]
        inside = (x >= -m) & (x <= w + m + 0.5) & (y >= -m) & (y <= h + m + 0.5)
        beyond = (x > w - 1 + m - 0.5) | (y > h - 1 + m - 0.5)
        strip = int(np.count_nonzero(inside & beyond & (mags <= min(at_cap, float(doc["mag_limit"])))))
    expected = named = hip_bright = hip_named = moving = in_zone = 0
    for n, s in enumerate(stars):
        i, d = matched[n]
        t = rows[i]
        if s["id"] is not None:
            hits = [p for p in by_label.get(s["id"], []) if math.hypot(p[0] - s["x"], p[1] - s["y"]) <= 1.0]
            check(hits, f"{s['id']} at ({s['x']}, {s['y']}) names no star within 1 px")
            check(not a.cap or rank[n] < a.cap, f"{s['id']} named beyond the cap (rank {rank[n]})")
        if d > 0.5 or (a.cap and rank[n] >= a.cap - strip):
            continue
        if zone_lo is not None and zone_lo <= float(t["dec_deg"]) <= zone_hi:
            # Their search may reach a bin of the missing zone (an empty bin
            # needs no file); none can be named from that zone.
            check(s["id"] is None or not s["id"].startswith(f"UCAC4 {a.missing_zone:03d}-"),
                  f"{s['id']} named from the missing zone")
            in_zone += s["id"] is None
            continue
        expected += 1
        named += s["id"] == t["label"]
        if s["id"] == t["label"] and (float(t["pmra"]) or float(t["pmdec"])):
            moving += 1
        if int(t["hip"]) > 0 and float(t["mag"]) < 9.0:
            hip_bright += 1
            hip_named += s["id"] == f"HIP {t['hip']}"
    check(expected > 0 and named >= 0.995 * expected, f"named {named} of {expected}")
    check(hip_named == hip_bright, f"HIP stars brighter than 9.0: {hip_named} of {hip_bright} named")
    check(moving > 0, "no star with proper motion named")
    if a.missing_zone:
        check(in_zone > 0, "no star near the missing zone is unavailable")

    # The zone records of named stars, read at the published offsets.
    hpm = {}
    with open(os.path.join(a.folder, "u4i", "u4hpm.dat")) as f:
        for line in f:
            p = line.split()
            hpm[int(p[0])] = (float(p[3]) / 10, float(p[4]) / 10)
    checked = 0
    for s in stars:
        if checked >= a.records or not s["id"] or not s["id"].startswith("UCAC4 ") or "-" not in s["id"]:
            continue
        zone, number = (int(v) for v in s["id"][6:].split("-"))
        with open(os.path.join(a.folder, "u4b", f"z{zone:03d}"), "rb") as f:
            f.seek((number - 1) * 78)
            rec = f.read(78)
        ra_mas, spd_mas = struct.unpack_from("<ii", rec, 0)
        pmrac, pmdc = struct.unpack_from("<hh", rec, 24)
        (rnm,) = struct.unpack_from("<I", rec, 68)
        pm = hpm.get(rnm, (0.0, 0.0)) if 32767 in (pmrac, pmdc) else (pmrac / 10, pmdc / 10)
        d0 = math.radians(spd_mas / 3.6e6 - 90)
        dt = a.epoch - 2000
        r1 = math.radians(ra_mas / 3.6e6) + math.radians(pm[0] * dt / 3.6e6) / math.cos(d0)
        d1 = d0 + math.radians(pm[1] * dt / 3.6e6)
        x, y = wcs.all_world2pix([[math.degrees(r1) % 360, math.degrees(d1)]], 0)[0]
        check(math.hypot(x - s["x"], y - s["y"]) <= 1.0, f"record of {s['id']} lies at ({x:.2f}, {y:.2f})")
        check(zone == int(math.floor(spd_mas / 720000)) + 1, f"record of {s['id']} is in another zone")
        checked += 1
    check(checked == a.records, f"read {checked} records, wanted {a.records}")

    print(f"{len(stars)} stars, named {named} of {expected}, HIP {hip_named} of {hip_bright}, moving {moving}"
          + (f", cap {a.cap}: {strip} places may go to the strip beyond the listed edge" if a.cap else ""))
    for f in failures[:20]:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
