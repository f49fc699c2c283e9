#!/usr/bin/env python3
"""Names what is in a solved picture.

Reads the plate solution (the WCS cards of sorvenna.json in the job folder),
projects the catalogue pack's deep-sky list and named stars into the frame and
writes, in the job folder:

  field-dsos.json            the objects inside the frame, brightest first:
                             {"n": name, "k": kind ("M", "NGC", "IC", "star"),
                              "ra", "de" (degrees), "x", "y" (0-based pixels,
                              row 0 at the top), "m" (magnitude, when known),
                              "t" (type), "s" and "size_arcmin" (size in
                              arcminutes, when known), "alt" (Messier name of an
                              NGC or IC object), "common" (its common name) and
                              "ids" (its other designations), when known}
  field-constellations.json  the constellations the frame covers:
                             {"names": [{"c": abbreviation, "n": name, "ra",
                              "de": label position (degrees, the middle of the
                              frame's part in it), "near": true, "share": its
                              share of the frame}, ...] (largest share first),
                              "lines": [{"c": abbreviation, "p": [[ra, de], ...]
                              the frame's sample positions inside it}, ...]}

Without --local-only it also searches the network catalogues ticked in the
job's online-catalogs.json (through online_catalogs.py) and writes
field-online.json ({"counts": {key: number}, "objects": [...], "error": text
when a service could not be reached}), field-gaia.json, field-apass.json and
field-twomass.json (stars with their pixel positions).

Bundled in the pack: NGC, IC and Messier objects (OpenNGC), the named bright
stars and the IAU constellation boundaries. The other local catalogue ticks
(HECATE, Arp, Sharpless, vdB, LBN, Barnard, ...) need data the pack does not
hold and yield nothing.

--no-overlay is accepted for the app's command line: this script never draws
into overlay.png (the page draws the labels).

Every file is written through a temporary file and a rename. An error is one
line on standard error and exit status 1.
"""
import argparse
import csv
import functools
import json
import math
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import skywcs  # noqa: E402

NETWORK_KEYS = ("glade", "ned", "gaia", "simbad", "apass", "twomass", "leda", "ldn", "wds", "qso")
STAR_FILES = {"gaia": "field-gaia.json", "apass": "field-apass.json", "twomass": "field-twomass.json"}


class Failure(Exception):
    pass


def _float(text):
    try:
        v = float(text)
    except (TypeError, ValueError):
        return None
    return v if math.isfinite(v) else None


# A designation rather than a common name: catalogue letters, then a number ("PGC 778", "Sh2-25").
DESIGNATION = re.compile(r"^[A-Za-z]+(\s?2-)?[\s-]?\d")


def names_of(long_name):
    """The common name and the other designations in an OpenNGC long name."""
    common, ids = "", []
    for part in (p.strip() for p in (long_name or "").split(",")):
        if not part:
            continue
        if DESIGNATION.match(part):
            ids.append(part)
        elif not common:
            common = part
    return common, ids


class Rows:
    """Catalogue rows as positions (lists of degrees) and a maker of row i's
    record, so that a record is built only for a row that lands in the frame."""

    def __init__(self, ra, de, record):
        self.ra, self.de, self.record = ra, de, record

    @classmethod
    def of_records(cls, records):
        return cls([r["ra"] for r in records], [r["de"] for r in records], lambda i: dict(records[i]))

    @classmethod
    def joined(cls, parts):
        ra, de, makers = [], [], []
        for p in parts:
            ra += p.ra
            de += p.de
            makers += [(p, i) for i in range(len(p.ra))]
        return cls(ra, de, lambda i: makers[i][0].record(makers[i][1]))


def load_deep_sky(root):
    path = os.path.join(root, "annotation", "DeepSky.csv")
    if not os.path.exists(path):
        return Rows([], [], None)
    ras, des, kept = [], [], []
    with open(path, encoding="utf-8") as f:
        lines = (line for line in f if not line.startswith("#"))
        reader = csv.reader(lines)
        header = next(reader, [])
        col = {name: i for i, name in enumerate(header)}
        i_ra, i_de = col.get("ra_deg"), col.get("dec_deg")
        if i_ra is None or i_de is None:
            return Rows([], [], None)
        for fields in reader:
            try:
                ra, de = float(fields[i_ra]), float(fields[i_de])
            except (IndexError, ValueError):
                continue
            if not (math.isfinite(ra) and math.isfinite(de)):
                continue
            ras.append(ra)
            des.append(de)
            kept.append(fields)

    def get(fields, name):
        i = col.get(name)
        return fields[i] if i is not None and i < len(fields) else None

    def record(i):
        fields = kept[i]
        common, ids = names_of(get(fields, "long_name"))
        alt = get(fields, "messier") or ""
        size = _float(get(fields, "major_arcmin"))
        row = {"n": get(fields, "name"), "k": get(fields, "kind"), "ra": ras[i], "de": des[i],
               "m": _float(get(fields, "mag")), "t": get(fields, "type") or "", "s": size,
               "size_arcmin": size, "alt": alt}
        if common:
            row["common"] = common
        if alt or ids:
            row["ids"] = ([alt] if alt else []) + ids
        return row

    return Rows(ras, des, record)


def load_named_stars(root):
    path = os.path.join(root, "annotation", "NamedStars.csv")
    rows = []
    with open(path, encoding="utf-8") as f:
        for r in csv.DictReader(f):
            ra, de = _float(r.get("ra_deg")), _float(r.get("dec_deg"))
            if ra is None or de is None:
                continue
            rows.append({"n": r["name"], "k": "star", "ra": ra, "de": de, "m": _float(r.get("mag")), "t": "star"})
    return Rows.of_records(rows)


@functools.lru_cache(maxsize=4)
def sky_rows(root):
    """The pack's deep-sky objects and named stars, read once per pack for a
    whole batch (each record is made afresh when a frame keeps it)."""
    return Rows.joined([load_deep_sky(root), load_named_stars(root)])


@functools.lru_cache(maxsize=4)
def constellation_table(bounds, names):
    return skywcs.Constellations(bounds, names)


def project(wcs, rows):
    """The rows (a Rows or a list of records) inside the frame, each with x
    and y, brightest first."""
    if not isinstance(rows, Rows):
        rows = Rows.of_records(rows)
    if not rows.ra:
        return []
    cra, cde, radius = wcs.centre_and_radius()
    reach = radius * 1.2 + 0.1
    # No row further in declination than the reach can be within it.
    band = [i for i, d in enumerate(rows.de) if abs(d - cde) <= reach]
    near = skywcs.angular_distance(cra, cde, [rows.ra[i] for i in band], [rows.de[i] for i in band])
    idx = [i for i, d in zip(band, near) if d <= reach]
    x, y = wcs.sky_to_pixel([rows.ra[i] for i in idx], [rows.de[i] for i in idx])
    keep = wcs.inside(x, y)
    out = []
    for i, xx, yy, k in zip(idx, x, y, keep):
        if not k:
            continue
        r = rows.record(i)
        r["x"] = round(float(xx), 2)
        r["y"] = round(float(yy), 2)
        for key in ("m", "s", "size_arcmin"):
            if key in r and r[key] is None:
                del r[key]
        if not r.get("alt"):
            r.pop("alt", None)
        out.append(r)
    out.sort(key=lambda r: (r.get("m", 99.0), r["n"]))
    return out


def constellations(wcs, root):
    """The constellations the frame covers: a label for each at the middle of its part of the frame, and
    as its line the frame's sample positions inside it."""
    bounds = os.path.join(root, "annotation", "ConstellationBounds.dat")
    names = os.path.join(root, "annotation", "ConstellationNames.dat")
    if not (os.path.exists(bounds) and os.path.exists(names)):
        return {"names": [], "lines": []}
    c = constellation_table(bounds, names)
    n = 24
    xs = [(wcs.width - 1) * i / (n - 1) for i in range(n)] * n
    ys = [(wcs.height - 1) * j / (n - 1) for j in range(n) for _ in range(n)]
    ra, de = wcs.pixel_to_sky(xs, ys)
    found = c.of(ra, de)
    points = {}
    for a, r, d in zip(found, ra, de):
        points.setdefault(a, []).append((float(r), float(d)))
    order = sorted(points, key=lambda a: (-len(points[a]), a))
    labels, lines = [], []
    for a in order:
        p = [(math.radians(r), math.radians(d)) for r, d in points[a]]
        mx = sum(math.cos(d) * math.cos(r) for r, d in p) / len(p)
        my = sum(math.cos(d) * math.sin(r) for r, d in p) / len(p)
        mz = sum(math.sin(d) for r, d in p) / len(p)
        lra = math.degrees(math.atan2(my, mx)) % 360.0
        lde = math.degrees(math.atan2(mz, math.hypot(mx, my)))
        labels.append({"c": a, "n": c.names.get(a, a), "ra": round(lra, 5), "de": round(lde, 5), "near": True,
                       "share": round(len(points[a]) / len(found), 4)})
        lines.append({"c": a, "p": [[round(r, 5), round(d, 5)] for r, d in points[a]]})
    return {"names": labels, "lines": lines}


def read_ticks(job):
    try:
        v = skywcs.read_json(os.path.join(job, "online-catalogs.json"))
        return v if isinstance(v, dict) else {}
    except (OSError, ValueError):
        return {}


def search_online(wcs, job):
    import online_catalogs  # the suite's online module, beside this script

    ticks = read_ticks(job)
    wanted = [k for k in NETWORK_KEYS if ticks.get(k) is True]
    cra, cde, radius = wcs.centre_and_radius()
    counts, objects, stars, errors = {}, [], {k: [] for k in STAR_FILES}, []
    for key in wanted:
        try:
            found = online_catalogs.search(key, cra, cde, radius)
        except online_catalogs.OfflineError as e:
            errors.append(str(e))
            counts[key] = 0
            continue
        rows = [dict(r, k=key) for r in found]
        inside = project(wcs, rows)
        counts[key] = len(inside)
        if key in STAR_FILES:
            stars[key] = inside
        else:
            objects.extend(inside)
    online = {"counts": counts, "objects": objects}
    if errors:
        online["error"] = errors[0]
    return online, stars


def run_job(job, root, local_only):
    job = os.path.abspath(job)
    try:
        result = skywcs.read_json(os.path.join(job, "sorvenna.json"))
    except (OSError, ValueError) as e:
        raise Failure(f"{job}: no readable sorvenna.json ({e})")
    try:
        wcs = skywcs.SkyWcs.from_result(result)
    except skywcs.WcsError as e:
        raise Failure(f"{job}: {e}")
    try:
        dsos = project(wcs, sky_rows(root))
    except OSError as e:
        raise Failure(f"{root}: {e}")
    skywcs.write_json_whole(os.path.join(job, "field-dsos.json"), dsos)
    skywcs.write_json_whole(os.path.join(job, "field-constellations.json"), constellations(wcs, root))
    if not local_only:
        online, stars = search_online(wcs, job)
        skywcs.write_json_whole(os.path.join(job, "field-online.json"), online)
        for key, name in STAR_FILES.items():
            skywcs.write_json_whole(os.path.join(job, name), stars[key])


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--job", help="the job folder of one solved picture")
    ap.add_argument("--batch", help="fc-batch.json naming several job folders")
    ap.add_argument("--catalog-root", required=True, help="the catalogue pack (holds annotation/NamedStars.csv)")
    ap.add_argument("--local-only", action="store_true", help="search no network catalogue")
    ap.add_argument("--no-overlay", action="store_true", help="leave overlay.png alone (always the case)")
    a = ap.parse_args(argv)
    if bool(a.job) == bool(a.batch):
        print("field_catalog.py: give either --job or --batch", file=sys.stderr)
        return 2
    jobs, local_only = [a.job], a.local_only
    if a.batch:
        try:
            batch = skywcs.read_json(a.batch)
            jobs = [str(j) for j in batch["jobs"]]
            local_only = local_only or bool(batch.get("local_only", False))
        except (OSError, ValueError, KeyError, TypeError) as e:
            print(f"field_catalog.py: {a.batch}: not a batch file ({e})", file=sys.stderr)
            return 1
    status = 0
    for job in jobs:
        try:
            run_job(job, a.catalog_root, local_only)
        except Failure as e:
            print(f"field_catalog.py: {e}", file=sys.stderr)
            status = 1
        except OSError as e:
            print(f"field_catalog.py: {job}: {e}", file=sys.stderr)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
