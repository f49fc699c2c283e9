#!/usr/bin/env python3
"""Benchmark of the layer alignment: one lens-route registration of two
6000 x 4000 frames sharing about 3000 catalogue stars, and the rendering of
the 6000 x 4000 RGBA16 aligned layer, side by side in the same run with
siril-cli registering the same two frames (global star alignment with a
homography) and writing the registered frame. Prints both wall times, the
ratio and the lens-warped accuracy of our mesh against the known map.

    align_bench.py --align-tool build/release/desktop/align-tool [--stars 3000] [--keep DIR]

siril-cli comes from Debian's siril package (scripts/bench-peer-setup.sh);
without it only our figures are printed."""
import argparse
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image

W, H = 6000, 4000


def to_ref(x, y):
    """The known layer-to-reference map: a 2 % radial lens term, a turn of
    0.4 degrees and a shift."""
    cx, cy, rmax = W / 2, H / 2, math.hypot(W / 2, H / 2)
    dx, dy = x - cx, y - cy
    g = 1 + 0.02 * (dx * dx + dy * dy) / rmax ** 2
    a = math.radians(0.4)
    ux, uy = g * dx, g * dy
    return cx + math.cos(a) * ux - math.sin(a) * uy + 17.5, cy + math.sin(a) * ux + math.cos(a) * uy - 11.25


def render_stars(xs, ys, flux, path):
    """A 16-bit grey star field with Gaussian stars (sigma 1.3 px) on a sky of 1000."""
    img = np.full((H, W), 1000.0, dtype=np.float32)
    r = 5
    gy, gx = np.mgrid[-r:r + 1, -r:r + 1]
    for x, y, f in zip(xs, ys, flux):
        ix, iy = int(round(x)), int(round(y))
        if ix < r or iy < r or ix >= W - r or iy >= H - r:
            continue
        fx, fy = x - ix, y - iy
        img[iy - r:iy + r + 1, ix - r:ix + r + 1] += f * np.exp(-((gx - fx) ** 2 + (gy - fy) ** 2) / (2 * 1.3 ** 2))
    rng = np.random.default_rng(3)
    img += rng.normal(0, 8, img.shape).astype(np.float32)
    Image.fromarray(np.clip(img, 0, 65535).astype(np.uint16)).save(path)


def tan_radec(x, y, scale_deg=2.0 / 3600, ra0=83.8, de0=-5.4):
    """The reference's own TAN model: pixel to (RA, Dec) in degrees."""
    xi, eta = np.radians(-(x - W / 2) * scale_deg), np.radians(-(y - H / 2) * scale_deg)
    a0, d0 = math.radians(ra0), math.radians(de0)
    den = math.cos(d0) - eta * math.sin(d0)
    ra = a0 + np.arctan2(xi, den)
    de = np.arctan2(math.sin(d0) + eta * math.cos(d0), np.hypot(xi, den))
    return np.degrees(ra) % 360, np.degrees(de)


def report(path, catalog, meas):
    model = {"kind": "tan", "crpix": [W / 2, H / 2], "crval": [math.radians(83.8), math.radians(-5.4)],
             "cd": [-math.radians(2 / 3600), 0, 0, -math.radians(2 / 3600)], "k": [0, 0, 0],
             "rmax": math.hypot(W, H) / 2}
    with open(path, "w") as f:
        f.write("<!doctype html><title>bench</title><script>\nconst META=" + json.dumps({"w": W, "h": H}) +
                ", MODEL=" + json.dumps(model) + ", DSO=[], CATALOG=" + json.dumps(catalog) +
                ", INPUT_META={}, PHOT={}, MEAS=" + json.dumps(meas) + ";\n</script>")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--align-tool", required=True)
    ap.add_argument("--stars", type=int, default=3000)
    ap.add_argument("--keep")
    args = ap.parse_args()
    work = args.keep or tempfile.mkdtemp(prefix="align-bench-")
    os.makedirs(work, exist_ok=True)
    rng = np.random.default_rng(11)
    n = int(args.stars * 1.25)
    lx, ly = rng.uniform(40, W - 40, n), rng.uniform(40, H - 40, n)
    rx, ry = to_ref(lx, ly)
    keep = (rx > 40) & (ry > 40) & (rx < W - 40) & (ry < H - 40)
    lx, ly, rx, ry = lx[keep], ly[keep], rx[keep], ry[keep]
    flux = rng.uniform(300, 20000, len(lx))
    ra, de = tan_radec(rx, ry)
    jitter = lambda: rng.normal(0, 0.05, len(lx))
    def catalog(x, y):
        sx, sy = x + jitter(), y + jitter()
        return [{"x": float(a), "y": float(b), "wx": float(c), "wy": float(d), "snap": 0.2, "ra": float(r),
                 "de": float(e)} for a, b, c, d, r, e in zip(sx, sy, x, y, ra, de)]
    meas = lambda x, y: [{"x": float(a), "y": float(b), "f": float(f)} for a, b, f in zip(x, y, flux)]
    report(os.path.join(work, "ref.html"), catalog(rx, ry), meas(rx, ry))
    report(os.path.join(work, "layer.html"), catalog(lx, ly), meas(lx, ly))
    render_stars(rx, ry, flux, os.path.join(work, "ref.tif"))
    render_stars(lx, ly, flux, os.path.join(work, "layer.tif"))
    print(f"frames {W} x {H}, {len(lx)} shared catalogue stars", flush=True)

    t0 = time.perf_counter()
    r = subprocess.run([args.align_tool, "register", "--reference", os.path.join(work, "ref.html"),
                        "--reference-origin", "0,0", "--layer", os.path.join(work, "layer.html"),
                        "--layer-origin", "0,0", "--frame", f"0,0,{W},{H}"], capture_output=True, text=True)
    t1 = time.perf_counter()
    if r.returncode != 0:
        sys.exit(f"align-tool register failed: {r.stderr}")
    result = json.loads(r.stdout)
    with open(os.path.join(work, "result.json"), "w") as f:
        json.dump(result, f)
    r = subprocess.run([args.align_tool, "render", "--layer", os.path.join(work, "layer.tif"), "--result",
                        os.path.join(work, "result.json"), "--size", f"{W},{H}", "--out",
                        os.path.join(work, "aligned.tif")], capture_output=True, text=True)
    t2 = time.perf_counter()
    if r.returncode != 0:
        sys.exit(f"align-tool render failed: {r.stderr}")

    # Accuracy of the mesh against the known map over the overlap.
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../tests/py"))
    from test_align import mesh_map
    gy, gx = np.mgrid[8:H:16, 8:W:16].astype(np.float64)
    ex, ey = to_ref(gx, gy)
    inside = (ex > 8) & (ey > 8) & (ex < W - 8) & (ey < H - 8)
    mx, my = mesh_map(result, gx + 0.5, gy + 0.5)
    p99 = float(np.quantile(np.hypot(mx - ex - 0.5, my - ey - 0.5)[inside], 0.99))
    ours = t2 - t0
    print(f"ours: register {t1 - t0:.2f} s (model {result.get('model')}, mesh {result['nx']} x {result['ny']}), "
          f"render {t2 - t1:.2f} s, total {ours:.2f} s; mesh p99 deviation {p99:.3f} px", flush=True)

    siril = shutil.which("siril-cli")
    if not siril:
        print("siril-cli not found: run scripts/bench-peer-setup.sh for the side-by-side figure")
    else:
        sdir = os.path.join(work, "siril")
        shutil.rmtree(sdir, ignore_errors=True)
        os.makedirs(sdir)
        shutil.copy(os.path.join(work, "ref.tif"), os.path.join(sdir, "f_00001.tif"))
        shutil.copy(os.path.join(work, "layer.tif"), os.path.join(sdir, "f_00002.tif"))
        script = os.path.join(sdir, "align.ssf")
        with open(script, "w") as f:
            f.write("requires 1.0.0\nconvert f -out=.\nregister f_ -transf=homography\nclose\n")
        t3 = time.perf_counter()
        s = subprocess.run([siril, "-d", sdir, "-s", script], capture_output=True, text=True)
        t4 = time.perf_counter()
        if s.returncode != 0:
            print(f"siril-cli failed ({s.returncode}): {(s.stdout + s.stderr)[-400:]}")
        else:
            peer = t4 - t3
            print(f"siril-cli: {peer:.2f} s; ratio ours / siril = {ours / peer:.2f} (goal at most 0.5)")
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
