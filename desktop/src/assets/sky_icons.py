#!/usr/bin/env python3
"""Camera facts of a picture for the annotation.

  sky_icons.py extract --src PICTURE --out camera-meta.json

writes one JSON object with the picture's "width" and "height" and, from its
EXIF data when present: "make", "model", "lens", "focal_length_mm",
"focal_length_35mm", "f_number", "exposure_s", "iso", "date" (the original
date and time as written by the camera) and "gps" ({"lat", "lon" in degrees,
north and east positive, "alt_m" when present}). A picture without EXIF gives
an object without those members. A picture that cannot be read gives no file,
one line on standard error and exit status 1. The file is written through a
temporary file and a rename.
"""
import argparse
import math
import os
import sys
import warnings

from PIL import Image, UnidentifiedImageError

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from skyfiles import write_json_whole  # noqa: E402

EXIF_IFD = 0x8769
GPS_IFD = 0x8825

TAGS = {
    0x010F: "make",
    0x0110: "model",
}
EXIF_TAGS = {
    0xA434: "lens",
    0x920A: "focal_length_mm",
    0xA405: "focal_length_35mm",
    0x829D: "f_number",
    0x829A: "exposure_s",
    0x8827: "iso",
    0x9003: "date",
}


def _text(v):
    if isinstance(v, bytes):
        v = v.decode("utf-8", "replace")
    if not isinstance(v, str):
        return None
    v = v.replace("\x00", "").strip()
    return v or None


def _number(v):
    if isinstance(v, tuple) and v:
        v = v[0]
    try:
        f = float(v)
    except (TypeError, ValueError, ZeroDivisionError):
        return None
    return f if math.isfinite(f) else None


def _dms(v, ref):
    try:
        d, m, s = (float(x) for x in v)
    except (TypeError, ValueError, ZeroDivisionError):
        return None
    deg = d + m / 60.0 + s / 3600.0
    if not math.isfinite(deg):
        return None
    if _text(ref) in ("S", "W"):
        deg = -deg
    return round(deg, 7)


def camera_facts(path):
    with Image.open(path) as im:
        facts = {"width": im.width, "height": im.height}
        exif = im.getexif()
        return _facts_of(facts, exif)


def _facts_of(facts, exif):
    for tag, key in TAGS.items():
        t = _text(exif.get(tag))
        if t:
            facts[key] = t
    sub = exif.get_ifd(EXIF_IFD) if exif else {}
    for tag, key in EXIF_TAGS.items():
        v = sub.get(tag)
        if v is None:
            continue
        if key in ("lens", "date"):
            t = _text(v)
            if t:
                facts[key] = t
        elif key in ("iso", "focal_length_35mm"):
            n = _number(v)
            if n is not None and n > 0:
                facts[key] = int(n)
        else:
            n = _number(v)
            if n is not None and n > 0:
                facts[key] = round(n, 6)
    if "date" not in facts and _text(exif.get(0x0132)):
        facts["date"] = _text(exif.get(0x0132))
    gps = exif.get_ifd(GPS_IFD) if exif else {}
    if gps:
        lat, lon = _dms(gps.get(2), gps.get(1)), _dms(gps.get(4), gps.get(3))
        if lat is not None and lon is not None:
            g = {"lat": lat, "lon": lon}
            alt = _number(gps.get(6))
            if alt is not None:
                g["alt_m"] = round(-alt if gps.get(5) in (1, b"\x01") else alt, 2)
            facts["gps"] = g
    return facts


def main(argv=None):
    # PIL warns about damaged EXIF data on standard error; the outcome speaks.
    warnings.simplefilter("ignore")
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)
    ex = sub.add_parser("extract", help="write the camera facts of a picture")
    ex.add_argument("--src", required=True)
    ex.add_argument("--out", required=True)
    a = ap.parse_args(argv)
    try:
        facts = camera_facts(a.src)
    except (OSError, UnidentifiedImageError, ValueError, SyntaxError) as e:
        print(f"sky_icons.py: {a.src}: cannot read the picture ({e})", file=sys.stderr)
        return 1
    try:
        write_json_whole(a.out, facts, pretty=True)
    except OSError as e:
        print(f"sky_icons.py: {a.out}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
