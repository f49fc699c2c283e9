#!/usr/bin/env python3
"""The catalogue gate's star positions against astropy.

Writes TAN and TAN-SIP headers and synthetic UCAC4 u4b zone files (78-byte records: right ascension,
south polar distance, model magnitude; the rest zero) from the repository's star catalogue, asks
`quillan_lab catalog_positions` where the stars fall, and compares every star that astropy's
all_world2pix places inside the frame within 0.01 px. Frames: plain TAN, TAN-SIP (AP/BP fitted as the
inverse of A/B), one across RA 0/360 and one that holds the north pole.

Exit status 0 on success, 1 on a failed check, 77 when astropy is missing (the test is skipped; under
CI=true it fails).
"""
import argparse
import gzip
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile

try:
    import numpy as np
    from astropy.io import fits
    from astropy.wcs import WCS
except ImportError as e:  # pragma: no cover
    from missing_tool import missing
    missing(f"Python's {e.name} (python3-numpy, python3-astropy)")

W, H = 1000, 800
SCALE = 10.0 / 3600.0  # degrees per pixel
FAILURES = []


def check(ok, what):
    if not ok:
        FAILURES.append(what)
        print("FAIL:", what)


def load_stars(path):
    ra, dec, mag = [], [], []
    with gzip.open(path, "rt") as f:
        next(f)
        for line in f:
            a, d, m = line.split(",")[:3]
            ra.append(float(a))
            dec.append(float(d))
            mag.append(float(m))
    return np.array(ra), np.array(dec), np.array(mag)


def zone_of(dec):
    return np.floor((dec + 90.0) / 0.2).astype(int) + 1


def write_zones(folder, stars, zmin, zmax):
    """Zones zmin..zmax (every one written, empty ones too), stars in catalogue order."""
    ra, dec, mag = stars
    z = np.minimum(zone_of(dec), 900)
    keep = (z >= zmin) & (z <= zmax)
    ra_mas = np.round(ra[keep] * 3.6e6).astype(np.int64) % (360 * 3600000)
    spd_mas = np.round((dec[keep] + 90.0) * 3.6e6).astype(np.int64)
    mmag = np.round(mag[keep] * 1000.0).astype(np.int64)
    zk = z[keep]
    records = {}
    for zone in range(zmin, zmax + 1):
        sel = zk == zone
        rec = np.zeros(int(sel.sum()), dtype=[("ra", "<i4"), ("spd", "<i4"), ("mag", "<i2"), ("rest", "V68")])
        rec["ra"] = ra_mas[sel]
        rec["spd"] = spd_mas[sel]
        rec["mag"] = mmag[sel]
        with open(os.path.join(folder, f"z{zone:03d}"), "wb") as f:
            f.write(rec.tobytes())
        records[zone] = rec
    return records


def decoded(records):
    """(ra, dec) of every stored star in zone order and file order, as the engine decodes them."""
    out = []
    for zone in sorted(records):
        rec = records[zone]
        for r in rec:
            if -5.0 < r["mag"] / 1000.0 < 16.0:
                out.append((r["ra"] / 3.6e6, r["spd"] / 3.6e6 - 90.0))
    return np.array(out).reshape(-1, 2)


def sip_poly(coeffs, u, v):
    return sum(c * u**p * v**q for (p, q), c in coeffs.items())


def fit_inverse(a, b, order=4):
    """AP/BP of the given order as the least-squares inverse of A/B over the frame (u, v relative to CRPIX)."""
    u, v = np.meshgrid(np.linspace(-W / 2 - 20, W / 2 + 20, 60), np.linspace(-H / 2 - 20, H / 2 + 20, 50))
    u, v = u.ravel(), v.ravel()
    U, V = u + sip_poly(a, u, v), v + sip_poly(b, u, v)
    terms = [(p, d - p) for d in range(order + 1) for p in range(d, -1, -1)]
    M = np.stack([U**p * V**q for p, q in terms], axis=1)
    ap, *_ = np.linalg.lstsq(M, u - U, rcond=None)
    bp, *_ = np.linalg.lstsq(M, v - V, rcond=None)
    err = max(np.abs(M @ ap - (u - U)).max(), np.abs(M @ bp - (v - V)).max())
    return dict(zip(terms, ap)), dict(zip(terms, bp)), err


def header_for(ra0, dec0, rot_deg, sip=None):
    h = fits.Header()
    c, s = math.cos(math.radians(rot_deg)), math.sin(math.radians(rot_deg))
    h["CTYPE1"] = "RA---TAN-SIP" if sip else "RA---TAN"
    h["CTYPE2"] = "DEC--TAN-SIP" if sip else "DEC--TAN"
    h["CRVAL1"], h["CRVAL2"] = ra0, dec0
    h["CRPIX1"], h["CRPIX2"] = W / 2 + 0.5, H / 2 + 0.5
    h["CD1_1"], h["CD1_2"] = -SCALE * c, SCALE * s
    h["CD2_1"], h["CD2_2"] = SCALE * s, SCALE * c
    if sip:
        a, b = sip
        ap, bp, err = fit_inverse(a, b)
        check(err < 0.001, f"AP/BP inverse of A/B within 0.001 px (got {err:.2e})")
        for name, poly, order in (("A", a, 2), ("B", b, 2), ("AP", ap, 4), ("BP", bp, 4)):
            h[f"{name}_ORDER"] = order
            for (p, q), v in poly.items():
                h[f"{name}_{p}_{q}"] = float(v)
    return h


def run_lab(lab, path, env):
    out = subprocess.run([lab, "catalog_positions", path], capture_output=True, text=True, env=env, check=True)
    return json.loads(out.stdout)


def compare(name, lab, folder, header, stars, zone_margin=1.5, pole=False):
    tmp = os.path.join(folder, name)
    os.makedirs(tmp)
    u4b = os.path.join(tmp, "u4b")
    os.makedirs(u4b)
    w = WCS(header)
    corners = w.all_pix2world([[0, 0], [W - 1, 0], [0, H - 1], [W - 1, H - 1], [W / 2, H / 2]], 0)
    dlo, dhi = corners[:, 1].min() - zone_margin, corners[:, 1].max() + zone_margin
    if pole:
        dhi = 90.0
    zmin, zmax = max(int(zone_of(np.array([dlo]))[0]), 1), min(int(zone_of(np.array([dhi]))[0]), 900)
    records = write_zones(u4b, stars, zmin, zmax)
    path = os.path.join(tmp, "frame.fits")
    fits.PrimaryHDU(np.zeros((H, W), np.float32), header=header).writeto(path)
    env = dict(os.environ, QUILLAN_UCAC4_U4B=u4b)
    env.pop("QUILLAN_FDML_CAT_XY", None)
    got = run_lab(lab, path, env)
    check("positions" in got, f"{name}: positions returned ({got if 'positions' not in got else ''})")
    eng = np.array(got.get("positions", []), dtype=float).reshape(-1, 2)
    sky = decoded(records)
    # Stars more than 5 degrees from the reference point are far outside the frame; the iterative inverse
    # of SIP need not converge there.
    r0, d0 = np.radians(header["CRVAL1"]), np.radians(header["CRVAL2"])
    rs, ds = np.radians(sky[:, 0]), np.radians(sky[:, 1])
    cosd = np.sin(d0) * np.sin(ds) + np.cos(d0) * np.cos(ds) * np.cos(rs - r0)
    sky = sky[cosd > math.cos(math.radians(5.0))]
    xy = w.all_world2pix(sky, 0, tolerance=1e-10, maxiter=200)
    inside = (xy[:, 0] >= 0) & (xy[:, 0] < W) & (xy[:, 1] >= 0) & (xy[:, 1] < H)
    ref = xy[inside]
    worst = 0.0
    for x, y in ref:
        d = np.hypot(eng[:, 0] - x, eng[:, 1] - y).min() if len(eng) else math.inf
        worst = max(worst, d)
    print(f"{name}: {len(ref)} stars inside by astropy, {len(eng)} by the engine, worst offset {worst:.2e} px")
    check(len(ref) >= 20, f"{name}: enough stars in the frame ({len(ref)})")
    check(worst <= 0.01, f"{name}: every star within 0.01 px (worst {worst:.3g})")
    check(len(eng) == len(ref), f"{name}: the same stars ({len(eng)} vs {len(ref)})")
    if pole:
        px = w.all_world2pix([[0.0, 90.0]], 0)[0]
        check(0 <= px[0] < W and 0 <= px[1] < H, f"{name}: the pole is inside the frame ({px})")
        ras = sky[inside][:, 0]
        check(ras.max() - ras.min() > 300, f"{name}: stars all around the pole (RA {ras.min():.1f}..{ras.max():.1f})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lab", required=True)
    ap.add_argument("--stars", required=True)
    args = ap.parse_args()
    stars = load_stars(args.stars)
    folder = tempfile.mkdtemp(prefix="catalog_gate_")
    try:
        sip = ({(2, 0): 2.0e-6, (1, 1): -1.5e-6, (0, 2): 1.0e-6},
               {(2, 0): -1.0e-6, (1, 1): 2.0e-6, (0, 2): 1.5e-6})
        compare("tan", args.lab, folder, header_for(83.8, -5.4, 20.0), stars)
        compare("tan_sip", args.lab, folder, header_for(83.8, -5.4, -35.0, sip), stars)
        compare("ra_seam", args.lab, folder, header_for(0.3, 30.0, 10.0, sip), stars)
        compare("pole", args.lab, folder, header_for(40.0, 89.3, 0.0, sip), stars, pole=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if FAILURES:
        print(f"{len(FAILURES)} checks failed")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
