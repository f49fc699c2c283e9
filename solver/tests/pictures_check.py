#!/usr/bin/python3
"""Checks the pictures and exports of one solver run with reference readers.

pictures_check.py IMAGE OUTDIR GRID_SIZE ANNOTATIONS_CSV [WCS_COPY]

OUTDIR holds the run's g.jpg, o.png, cp.csv and r.json, and x/y/ its exports
e.fits, e.xisf, e.tif and e.jpg. Prints one line per measured figure; exits 1 with the reasons when a
check fails.
"""
import json
import math
import os
import sys
import warnings
import xml.etree.ElementTree as ET

import numpy as np
from PIL import Image
from astropy.io import fits
from astropy.wcs import WCS

warnings.simplefilter("ignore")
image, out, grid_size, catalogue = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
wcs_copy = sys.argv[5] if len(sys.argv) > 5 else None
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def path(name):
    return os.path.join(out, "x", "y", name) if name.startswith("e.") else os.path.join(out, name)


result = json.load(open(path("r.json")))
sol = result["solution"]
for key in ("grid", "overlay", "export_fits", "export_xisf", "export_tiff", "export_jpeg"):
    check(key in sol, "result lacks " + key)
W, H = sol["width"], sol["height"]
scale = sol["scale_arcsec_px"]

# ---- FITS export: astropy, the primary cards, the full model ----
hdul = fits.open(path("e.fits"))
hdul.verify("exception")
primary = hdul[0].header
for key, value in sol["wcs"].items():
    if key in ("HISTORY", "COMMENT"):
        continue
    check(key in primary, "primary header lacks " + key)
pixels = hdul[0].data.astype(np.float32)
check(pixels.shape == (H, W), "FITS export size %s" % (pixels.shape,))
cp = np.loadtxt(path("cp.csv"), delimiter=",", skiprows=1)
inside = (cp[:, 0] >= 0) & (cp[:, 0] <= W - 1) & (cp[:, 1] >= 0) & (cp[:, 1] <= H - 1)
cp_in = cp[inside]


def miss(w, pts):
    px = w.all_world2pix(pts[:, 2], pts[:, 3], 0, tolerance=1e-10, maxiter=200, quiet=True)
    return float(np.max(np.hypot(px[0] - pts[:, 0], px[1] - pts[:, 1])))


model = WCS(primary)
if "VXWCSFULL" in hdul:
    full = WCS(hdul["VXWCSFULL"].header, hdul)
    full_miss, prim_miss = miss(full, cp_in), miss(model, cp_in)
    print("full_model_miss_px %.5f primary_miss_px %.4f vxlutmax %.4f"
          % (full_miss, prim_miss, hdul["VXWCSFULL"].header["VXLUTMAX"]))
    check(full_miss <= 0.01, "full model misses the control points by %.4f px" % full_miss)
    model = full
    if wcs_copy:
        copy = fits.open(wcs_copy)
        copy.verify("exception")
        copy_miss = miss(WCS(copy["VXWCSFULL"].header, copy), cp_in)
        print("wcs_copy_full_model_miss_px %.5f" % copy_miss)
        check(copy_miss <= 0.01, "WCS copy's full model misses by %.4f px" % copy_miss)

# ---- XISF export ----
raw = open(path("e.xisf"), "rb").read()
check(raw[:8] == b"XISF0100", "XISF signature")
hlen = int.from_bytes(raw[8:12], "little")
root = ET.fromstring(raw[16:16 + hlen].decode("utf-8"))
img = root[0]
check(img.tag.endswith("Image") and img.get("geometry") == "%d:%d:1" % (W, H), "XISF Image element")
loc = img.get("location").split(":")
at, size = int(loc[1]), int(loc[2])
check(at % 4096 == 0 and size == 4 * W * H, "XISF attachment %s" % img.get("location"))
names = [k.get("name") for k in img]
want = ["SORVENNA", "WCSAXES", "RADESYS", "EQUINOX"] + list(sol["wcs"].keys())
check(names[:len(want)] == want, "XISF keywords out of card order")
xisf = np.frombuffer(raw[at:at + size], dtype="<f4").reshape(H, W)
check(np.array_equal(xisf.view(np.uint32), pixels.astype(">f4").astype("<f4").view(np.uint32)),
      "XISF pixels differ from the FITS export")

# ---- TIFF export: the export stretch computed here ----
tif = np.asarray(Image.open(path("e.tif")).convert("RGB")).astype(np.int32)
flat = pixels.ravel()
n = flat.size
step = max(n // 200000, 1)
sample = np.sort(flat[::step][np.isfinite(flat[::step])])
m = sample.size
black = sample[m // 200]
white = sample[min(m - 1, m * 995 // 1000)]
if not white > black:
    white = sample[m - 1]
rng = np.float32(max(np.float32(white - black), np.float32(1e-6)))
v = np.where(np.isfinite(flat), (flat - black) / rng, 0).astype(np.float32)
v = np.clip(v, 0, 1)
expect = np.clip(np.floor(np.sqrt(v) * np.float32(255) + 0.5), 0, 255).reshape(H, W)
diff = np.abs(tif[:, :, 0] - expect)
exact = float(np.mean(diff == 0))
print("tiff_max_diff %d tiff_exact %.5f" % (diff.max(), exact))
check(diff.max() <= 1 and exact >= 0.99, "TIFF stretch differs")

# ---- JPEG export ----
jpg = np.asarray(Image.open(path("e.jpg")).convert("L")).astype(np.float64)
check(jpg.shape == (H, W), "JPEG size %s" % (jpg.shape,))
jmean = float(np.mean(np.abs(jpg - tif[:, :, 0])))
print("jpeg_mean_diff %.3f" % jmean)
check(jmean <= 4, "JPEG differs from the TIFF by %.2f levels" % jmean)

# ---- grid picture ----
grid = Image.open(path("g.jpg"))
gw, gh = grid.size
check(max(gw, gh) <= max(grid_size, 1) and gw <= W and gh <= H, "grid picture size %dx%d" % (gw, gh))
g = np.asarray(grid.convert("RGB")).astype(np.int32)
colour_input = not image.lower().endswith((".fits", ".fit", ".fts", ".xisf"))
if colour_input:
    src = np.asarray(Image.open(image).convert("RGB")).astype(np.int32)
    if np.any(src[:, :, 0] != src[:, :, 1]):
        check(np.mean(np.abs(g[:, :, 0] - g[:, :, 1])) > 0.5, "grid picture of a colour input is grey")
if not colour_input:
    k = -(-max(W, H) // max(grid_size, 1))
    check((gw, gh) == (W // k, H // k), "grey grid picture %dx%d, k %d" % (gw, gh, k))
print("grid_size %dx%d" % (gw, gh))

# ---- overlay ----
raw_len = H * (4 * W + 1)
blocks = max(1, -(-raw_len // 65535))
check(os.path.getsize(path("o.png")) == raw_len + 5 * blocks + 63, "overlay file length")
ov = np.asarray(Image.open(path("o.png")))
check(ov.shape == (H, W, 4), "overlay shape %s" % (ov.shape,))
alpha = ov[:, :, 3]
rgb = ov[:, :, :3].astype(np.int32)
check(np.all(rgb[alpha == 0] == 0), "transparent overlay pixels carry colour")
colour = (rgb[:, :, 0] << 16) | (rgb[:, :, 1] << 8) | rgb[:, :, 2]
once = (colour == (80 << 16 | 220 << 8 | 170)) & (alpha == 217)
ys, xs = np.nonzero(once)


def field_diameter():
    ra0, dec0 = model.all_pix2world([[W / 2, H / 2]], 0)[0]
    c = np.array([math.cos(math.radians(dec0)) * math.cos(math.radians(ra0)),
                  math.cos(math.radians(dec0)) * math.sin(math.radians(ra0)), math.sin(math.radians(dec0))])
    r = 0
    for kk in range(33):
        t = kk / 32
        b = [(t * W, 0), (t * W, H - 1), (0, t * H), (W - 1, t * H)][kk % 4]
        ra, dec = model.all_pix2world([b], 0)[0]
        u = np.array([math.cos(math.radians(dec)) * math.cos(math.radians(ra)),
                      math.cos(math.radians(dec)) * math.sin(math.radians(ra)), math.sin(math.radians(dec))])
        r = max(r, math.atan2(np.linalg.norm(np.cross(c, u)), c.dot(u)))
    return 2 * min(r, 1.65) * 180 / math.pi, dec0


def first(span, steps, fallback):
    for s in steps:
        if 4 <= span / s <= 9.5:
            return s
    return fallback


D, dec0 = field_diameter()
sd = first(D, [45, 30, 15, 10, 5, 2, 1, 0.5, 0.25, 1 / 6, 1 / 12], 1 / 30)
sr = first(D / max(math.cos(math.radians(dec0)), 0.05), [90, 45, 30, 15, 7.5, 5, 2.5, 1.25, 0.5, 0.25, 0.125, 1 / 24], 1 / 60)
sky = model.all_pix2world(np.column_stack([xs, ys]).astype(np.float64), 0)
ra, dec = sky[:, 0], sky[:, 1]
px_deg = scale / 3600
to_par = np.abs(dec - np.round(dec / sd) * sd) / px_deg
to_mer = np.abs(((ra - np.round(ra / sr) * sr) + 180) % 360 - 180) * np.cos(np.radians(dec)) / px_deg
near = float(np.mean(np.minimum(to_par, to_mer) <= 1.0)) if len(xs) else 0
print("grid_pixels %d on_lines %.4f steps %.4f %.4f" % (len(xs), near, sd, sr))
check(len(xs) > 100 and near >= 0.98, "grid pixels off their lines: %.4f" % near)

# Catalogue circles (alpha 230: hit once) against the objects' projected centres.
objects = []
for line in open(catalogue).read().splitlines()[1:]:
    f = line.split(",")
    if len(f) >= 7 and f[0] in ("M", "N", "I"):
        try:
            objects.append((f[0], float(f[2]), float(f[3]), float(f[5])))
        except ValueError:
            pass
colours = {"M": (255, 150, 70), "N": (120, 185, 255), "I": (200, 150, 255)}
circle_total = circle_near = 0
for kind, (cr, cg, cb) in colours.items():
    sel = (colour == (cr << 16 | cg << 8 | cb)) & (alpha == 230)
    cy, cx = np.nonzero(sel)
    if not len(cx):
        continue
    objs = [o for o in objects if o[0] == kind]
    pos = model.all_world2pix(np.array([[o[1], o[2]] for o in objs]), 0, quiet=True)
    radii = np.maximum(np.array([o[3] for o in objs]) * 60 / scale * 0.5, 6)
    ok = np.isfinite(pos[:, 0]) & (pos[:, 0] > -1000) & (pos[:, 0] < W + 1000) & (pos[:, 1] > -1000) & (pos[:, 1] < H + 1000)
    pos, radii = pos[ok], radii[ok]
    d = np.abs(np.hypot(cx[:, None] - pos[None, :, 0], cy[:, None] - pos[None, :, 1]) - radii[None, :])
    circle_total += len(cx)
    circle_near += int(np.sum(d.min(axis=1) <= 1.5))
if circle_total:
    print("circle_pixels %d near %.4f" % (circle_total, circle_near / circle_total))
    check(circle_near / circle_total >= 0.97, "circle pixels off their circles")
cross = ov[int(round(H / 2)), int(math.floor(W / 2 + 0.5)) + 5]
check(tuple(cross) == (255, 220, 90, 255), "centre cross %s" % (cross,))

if failures:
    print("FAILED: " + "; ".join(failures))
    sys.exit(1)
print("ok")
