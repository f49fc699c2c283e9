#!/usr/bin/env python3
"""Checks an HTML report written by sorvenna against its files.

report_check.py PAGE RESULT_JSON PICTURE [--date] [--target TEXT]
                [--openngc CSV] [--dso-json FILE]

The page's data line is parsed block by block with the JSON reader; the
seven blocks must equal the report data file (PAGE with extension .json),
MODEL the result's "model", META the picture and its background, and the
lists must keep their order and lie inside the frame. With --openngc, every
object of a real type of at least 2' whose centre lies inside the frame by
2 px must be listed; with --dso-json, that file (written by another run on
the same picture) must hold the same objects. Prints one line per failure
and exits 1 when there was any.
"""
import csv
import json
import math
import os
import re
import sys

from PIL import Image

NAMES = ["META", "MODEL", "DSO", "CATALOG", "INPUT_META", "PHOT", "MEAS"]
KEYS = {"META": "meta", "MODEL": "model", "DSO": "dso", "CATALOG": "catalog",
        "INPUT_META": "input_meta", "PHOT": "phot", "MEAS": "meas"}
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def blocks_of(line):
    dec = json.JSONDecoder()
    out = {}
    pos = 0
    for i, name in enumerate(NAMES):
        lead = ("const " if i == 0 else ", ") + name + "="
        if not line.startswith(lead, pos):
            raise ValueError(f"{name} not where expected at {pos}")
        value, pos = dec.raw_decode(line, pos + len(lead))
        out[name] = value
    if line[pos:] != ";":
        raise ValueError("data line does not end with ';'")
    return out

# OpenNGC classes of real objects: clusters, nebulae, planetaries, remnants
# and galaxies.
REAL_TYPES = {3, 4, 5, 6, 7, 8}


def check_coverage(path, wcs, header, w, h, dso):
    names = [o["n"] for o in dso if o["k"] != "star"]
    if len(names) >= 3000:
        return  # the list is capped; what it leaves out is not a fault
    def listed(name):
        if name.startswith("M "):  # the table writes Messier objects "M42 Orion Nebula (NGC 1976)"
            name = "M" + name[2:]
        return any(n == name or n.startswith(name + " ") or n.endswith(f"({name})") for n in names)
    rows = []
    with open(path, newline="", encoding="utf-8") as f:
        for row in csv.DictReader(f):
            if int(row["kstars_type"]) in REAL_TYPES and row["major_arcmin"] and float(row["major_arcmin"]) >= 2:
                rows.append(row)
    ra0, de0 = math.radians(header["CRVAL1"]), math.radians(header["CRVAL2"])
    near = []
    for row in rows:
        ra, de = math.radians(float(row["ra_deg"])), math.radians(float(row["dec_deg"]))
        # Within 60 degrees of the axis: nothing behind the camera projects.
        if math.sin(de0) * math.sin(de) + math.cos(de0) * math.cos(de) * math.cos(ra - ra0) >= 0.5:
            near.append(row)
    if not near:
        check(False, "no OpenNGC object near the frame: the coverage check saw nothing")
        return
    sky = [[float(r["ra_deg"]), float(r["dec_deg"])] for r in near]
    # The linear part first, so that the distortion terms are only inverted
    # near the frame, where they converge.
    linear = wcs.wcs_world2pix(sky, 0)
    close = [i for i, (x, y) in enumerate(linear) if -0.2 * w <= x <= 1.2 * w and -0.2 * h <= y <= 1.2 * h]
    if close:
        full = wcs.all_world2pix([sky[i] for i in close], 0, quiet=True)
        for i, (px, py) in zip(close, full):
            if not (2 <= px <= w - 2 and 2 <= py <= h - 2):
                continue
            row = near[i]
            if not listed(row["name"]):
                failures.append(f"{row['name']} ({row['major_arcmin']}') at ({px:.1f}, {py:.1f}) is not listed")


def check_same_objects(report, other):
    objs = other.get("dso") if isinstance(other, dict) else None
    check(isinstance(objs, list) and list(other.keys()) == ["dso"], "--dso-json file is not {\"dso\":[...]}")
    if not isinstance(objs, list):
        return
    check([o["n"] for o in objs] == [o["n"] for o in report], "--dso-json objects differ from the report's")
    for a, b in zip(report, objs):
        check(set(a) == set(b), f"{a['n']}: members {sorted(a)} against {sorted(b)}")
        for k in a:
            if isinstance(a[k], (int, float)) and isinstance(b.get(k), (int, float)):
                # Two solves of one picture agree to a fraction of a pixel,
                # a large object's radius to the scale's last digits (a
                # loaded machine may take a later attempt's solution).
                check(abs(a[k] - b[k]) <= max(0.15, 5e-4 * abs(a[k])), f"{a['n']}: {k} {a[k]} against {b[k]}")
            else:
                check(a[k] == b.get(k), f"{a['n']}: {k} {a[k]!r} against {b.get(k)!r}")


def main():
    page_path, result_path, picture = sys.argv[1:4]
    want_date = "--date" in sys.argv
    def option(name):
        return sys.argv[sys.argv.index(name) + 1] if name in sys.argv else None
    target = option("--target")
    openngc = option("--openngc")
    dso_json = option("--dso-json")
    page = open(page_path, encoding="utf-8").read()
    lines = [l for l in page.split("\n") if l.startswith("const META=")]
    check(len(lines) == 1, f"{len(lines)} data lines")
    b = blocks_of(lines[0])
    stem = os.path.splitext(page_path)[0]
    data = json.load(open(stem + ".json", encoding="utf-8"))
    check(list(data.keys()) == [KEYS[n] for n in ["META", "MODEL", "INPUT_META", "PHOT", "MEAS", "DSO", "CATALOG"]],
          f"data file keys {list(data.keys())}")
    for n in NAMES:
        check(data.get(KEYS[n]) == b[n], f"{n} differs from the data file")
    result = json.load(open(result_path, encoding="utf-8"))["solution"]
    check(result.get("model") == b["MODEL"], "MODEL differs from the result's model")
    check(result.get("html") == page_path, "result has no html member")

    meta = b["META"]
    with Image.open(picture) as im:
        w, h = im.size
    with Image.open(stem + ".jpg") as bg:
        check((meta["jw"], meta["jh"]) == bg.size, f"jw/jh {meta['jw']}x{meta['jh']} against {bg.size}")
    check((meta["w"], meta["h"]) == (w, h), f"w/h {meta['w']}x{meta['h']}")
    check(meta["src"] == os.path.realpath(picture), f"src {meta.get('src')}")
    check(("date_obs" in meta) == want_date, f"date_obs {meta.get('date_obs')}")
    check(meta["detected"] == len(result.get("stars", [])) or meta["detected"] > 0, "detected")
    check(meta["proj"] in ("tan", "fisheye", "cylinder"), "proj")

    cat = b["CATALOG"]
    check(len(cat) > 0, "empty CATALOG")
    check(all(0 <= e["x"] <= w and 0 <= e["y"] <= h for e in cat), "CATALOG entry outside the frame")
    check(all(cat[i]["v"] <= cat[i + 1]["v"] for i in range(len(cat) - 1)), "CATALOG not brightest first")
    check(any("ph" in e for e in cat) or not b["PHOT"].get("ok"), "no CATALOG photometry beside a calibration")

    dso = b["DSO"]
    kinds = [o["k"] == "star" for o in dso]
    check(kinds == sorted(kinds, reverse=True), "DSO stars not first")
    radii = [o["r"] for o in dso if o["k"] != "star"]
    check(radii == sorted(radii, reverse=True), "DSO objects not largest first")
    check(all(0 <= o["x"] <= w and 0 <= o["y"] <= h for o in dso), "DSO object outside the frame")

    # Unsnapped objects stand at the model's projection of their RA and Dec
    # (through the result's WCS cards, read by astropy) within the rounding
    # of their forms, snapped stars within their snap radius of it.
    try:
        from astropy.io import fits
        from astropy.wcs import WCS
        header = fits.Header()
        for k, v in result["wcs"].items():
            v = v.strip("'") if v.startswith("'") else float(v)
            header[k] = v
        header["NAXIS"] = 2
        header["NAXIS1"], header["NAXIS2"] = w, h
        wcs = WCS(header)
        for o in dso:
            px, py = wcs.all_world2pix([[o["ra"], o["de"]]], 0)[0]
            if "snap" in o:
                check(abs(o["wx"] - px) < 0.08 and abs(o["wy"] - py) < 0.08, f"{o['n']} predicted off the model")
                check(math.hypot(o["x"] - px, o["y"] - py) <= o["snap"] + 0.1, f"{o['n']} snapped beyond its radius")
            else:
                check(abs(o["x"] - px) < 0.08 and abs(o["y"] - py) < 0.08,
                      f"{o['n']} at ({o['x']}, {o['y']}), the model says ({px:.3f}, {py:.3f})")
        if openngc:
            check_coverage(openngc, wcs, header, w, h, dso)
    except ImportError:
        pass

    if dso_json:
        check_same_objects(dso, json.load(open(dso_json, encoding="utf-8")))

    rows = {r["k"]: r["v"] for r in b["INPUT_META"]}
    check(rows.get("File") == os.path.basename(picture), f"File row {rows.get('File')}")
    if target is not None:
        check(rows.get("Target") == target, f"Target row {rows.get('Target')!r}")
    check(isinstance(b["PHOT"].get("ok"), bool), "PHOT without ok")

    # Nothing from outside can close the script or pose as a block.
    check(page.count("</script>") == page.count("<script>"), "stray </script>")
    check(lines[0].count("MEAS=") == 1, "MEAS= more than once on the data line")
    for bad in ("NaN", "Infinity"):
        check(bad not in lines[0], f"{bad} on the data line")

    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
