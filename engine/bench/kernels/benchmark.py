#!/usr/bin/python3
"""The star kernels against their peers on the same frames, in one run:

  detect_at_scale (quillan_lab)         vs source-extractor          6000 x 4000 star field
  fill_masked_multiscale (quillan_lab)  vs cv2.inpaint (Telea, r 3)  6000 x 4000 colour frame, 5 % masked
  median_star_profile (quillan_lab)     vs photutils EPSFBuilder     400 stars

  engine/bench/kernels/setup.sh          # once: the peers
  engine/bench/kernels/benchmark.py [--threads N] [--only detect,fill,profile]

Our time is quillan_lab's median wall time over 7 runs in one process (file reading and writing excluded; the
detection line also gives the first run, which pays for the fresh planes' pages); a peer's is its wall time in
this run. ratio = peer time / our time (>= 1: we are faster).

cv2.inpaint runs as its authors intend it for this data. Its Telea step adds a rounding half and a unit-length
gradient term in grey levels, so [0, 1] floats are scaled to 16-bit levels (x 65535) and back; unscaled, the fill
is off by about 1.2. And its narrow band is a sorted linked list that each insertion walks, so one call over a
whole 6000 x 4000 frame of scattered discs grows with the square of the frame (9 s at 1500 x 1000, not done in 9
minutes at 6000 x 4000). The peer therefore fills 256 px tiles with 32 px margins (wider than any disc and its
reach of 3 px) on as many threads as we use; the result equals one whole-frame call (checked on a crop).
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "imgops"))
from common import lab_binary, read_fits  # noqa: E402

W, H = 6000, 4000


def write_fits(path, planes):
    planes = np.ascontiguousarray(planes, dtype=">f4")
    cards = ["SIMPLE  =                    T", "BITPIX  =                  -32"]
    if planes.ndim == 3:
        n, h, w = planes.shape
        cards += ["NAXIS   =                    3", f"NAXIS1  = {w:>20}", f"NAXIS2  = {h:>20}", f"NAXIS3  = {n:>20}"]
    else:
        h, w = planes.shape
        cards += ["NAXIS   =                    2", f"NAXIS1  = {w:>20}", f"NAXIS2  = {h:>20}"]
    header = "".join(c.ljust(80) for c in cards + ["END"])
    header += " " * (-len(header) % 2880)
    data = planes.tobytes()
    with open(path, "wb") as f:
        f.write(header.encode("ascii"))
        f.write(data)
        f.write(b"\0" * (-len(data) % 2880))


def lab(args, threads):
    cmd = [lab_binary()] + (["--threads", str(threads)] if threads else []) + args
    res = subprocess.run(cmd, capture_output=True, text=True)
    if res.returncode != 0:
        sys.exit(f"quillan_lab failed: {res.stderr.strip()}")
    import json
    return json.loads(res.stdout)


def stars(rng, n, w, h, fwhm, amp_lo, amp_hi, edge=20):
    xs = rng.uniform(edge, w - edge, n)
    ys = rng.uniform(edge, h - edge, n)
    amps = np.exp(rng.uniform(np.log(amp_lo), np.log(amp_hi), n))
    return xs, ys, amps


def paint(p, xs, ys, amps, fwhm):
    s = fwhm / 2.3548
    r = int(5 * s) + 2
    h, w = p.shape
    for cx, cy, a in zip(xs, ys, amps):
        x0, x1, y0, y1 = max(0, int(cx) - r), min(w, int(cx) + r + 1), max(0, int(cy) - r), min(h, int(cy) + r + 1)
        yy, xx = np.mgrid[y0:y1, x0:x1]
        p[y0:y1, x0:x1] += (a * np.exp(-((xx - cx) ** 2 + (yy - cy) ** 2) / (2 * s * s))).astype(np.float32)


def nebula(rng, w, h):
    """Smooth blobs over a gradient: a coarse random grid blown up smoothly."""
    import cv2
    g = rng.uniform(0, 1, (h // 200 + 2, w // 200 + 2)).astype(np.float32)
    g = cv2.resize(g, (w, h), interpolation=cv2.INTER_CUBIC)
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    return (0.1 + 0.03 * x / w + 0.15 * np.clip(g, 0, 1) ** 2).astype(np.float32)


def match_recall(found_xy, xs, ys, sel, radius=2.0):
    from scipy.spatial import cKDTree
    if len(found_xy) == 0:
        return 0.0
    tree = cKDTree(found_xy)
    d, _ = tree.query(np.stack([xs[sel], ys[sel]], axis=1), k=1)
    return float(np.mean(d <= radius))


def bench_detect(tmp, threads):
    rng = np.random.default_rng(5)
    noise, fwhm = 0.005, 3.0
    p = np.full((H, W), 0.1, np.float32) + rng.normal(0, noise, (H, W)).astype(np.float32)
    xs, ys, amps = stars(rng, 40000, W, H, fwhm, 0.01, 0.5)
    paint(p, xs, ys, amps, fwhm)
    path = os.path.join(tmp, "stars.fits")
    write_fits(path, p)
    ours = lab(["op", "detect_at_scale", "--in", path, "--out", os.path.join(tmp, "flags.fits"), f"fwhm={fwhm}",
                "--repeat", "7"], threads)
    flags = read_fits(os.path.join(tmp, "flags.fits"))
    fy, fx = np.nonzero(flags > 0.5)
    sel = amps >= 10 * noise
    rec_ours = match_recall(np.stack([fx, fy], axis=1), xs, ys, sel)
    cat = os.path.join(tmp, "cat.txt")
    params = os.path.join(tmp, "sex.param")
    with open(params, "w") as f:
        f.write("X_IMAGE\nY_IMAGE\nFWHM_IMAGE\n")
    t0 = time.perf_counter()
    subprocess.run(["source-extractor", path, "-CATALOG_NAME", cat, "-CATALOG_TYPE", "ASCII", "-PARAMETERS_NAME",
                    params, "-DETECT_THRESH", "4", "-ANALYSIS_THRESH", "4", "-DETECT_MINAREA", "3", "-FILTER", "N",
                    "-NTHREADS", str(threads or os.cpu_count()), "-VERBOSE_TYPE", "QUIET"], check=True)
    peer_ms = (time.perf_counter() - t0) * 1000.0
    c = np.loadtxt(cat, ndmin=2)
    rec_peer = match_recall(c[:, :2] - 1.0, xs, ys, sel)
    print(f"detect_at_scale  {W}x{H} fwhm {fwhm}: ours {ours['median_ms']:.0f} ms (first run {ours['ms'][0]:.0f} ms), source-extractor {peer_ms:.0f} ms, "
          f"ratio {peer_ms / ours['median_ms']:.1f}; recall of stars >= 10 sigma: ours {rec_ours:.3f}, "
          f"source-extractor {rec_peer:.3f}")


TELEA_SCALE = 65535.0


def telea(plane, mask):
    """cv2.inpaint (Telea, radius 3) of one [0, 1] float plane, in 16-bit grey levels."""
    import cv2
    return cv2.inpaint(np.ascontiguousarray(plane) * TELEA_SCALE, np.ascontiguousarray(mask), 3,
                       cv2.INPAINT_TELEA) / TELEA_SCALE


def telea_tiled(planes, mask, workers, core=256, margin=32):
    """telea() of every plane in 256 px tiles, each read with a 32 px margin, all on one pool of `workers`
    threads (cv2 drops the GIL)."""
    from concurrent.futures import ThreadPoolExecutor
    h, w = mask.shape
    out = np.array(planes, np.float32)
    tiles = [(k, y, x) for k in range(len(planes)) for y in range(0, h, core) for x in range(0, w, core)
             if mask[y:y + core, x:x + core].any()]

    def run(t):
        k, y, x = t
        y0, x0, y1, x1 = max(0, y - margin), max(0, x - margin), min(h, y + core + margin), min(w, x + core + margin)
        r = telea(planes[k][y0:y1, x0:x1], mask[y0:y1, x0:x1])
        ch, cw = min(core, h - y), min(core, w - x)
        out[k, y:y + ch, x:x + cw] = r[y - y0:y - y0 + ch, x - x0:x - x0 + cw]

    with ThreadPoolExecutor(workers) as ex:
        list(ex.map(run, tiles))
    return out


def bench_fill(tmp, threads):
    import cv2
    rng = np.random.default_rng(7)
    bg = nebula(rng, W, H)
    tint = [1.0, 0.9, 1.1]
    truth = np.stack([bg * t for t in tint])
    planes = truth + rng.normal(0, 0.005, truth.shape).astype(np.float32)
    xs, ys, amps = stars(rng, 20000, W, H, 3.0, 0.02, 0.6)
    for k in range(3):
        paint(planes[k], xs, ys, amps, 3.0)
    mask = np.zeros((H, W), np.uint8)
    radii = np.clip(4 + 3 * np.log1p(amps / 0.02), 4, 14)
    for j, (cx, cy, r) in enumerate(zip(xs, ys, radii)):
        cv2.circle(mask, (int(round(cx)), int(round(cy))), int(r), 1, -1)
        if j % 250 == 249 and mask.mean() >= 0.05:
            break
    share = mask.mean()
    src, mpath, out = os.path.join(tmp, "frame.fits"), os.path.join(tmp, "mask.fits"), os.path.join(tmp, "filled.fits")
    write_fits(src, planes)
    write_fits(mpath, mask.astype(np.float32))
    ours = lab(["op", "fill_masked_multiscale", "--in", src, "--out", out, f"mask={mpath}", "--repeat", "7"], threads)
    filled = read_fits(out)
    workers = threads or os.cpu_count()
    cv2.setNumThreads(1)
    t0 = time.perf_counter()
    peer = telea_tiled(planes, mask, workers)
    peer_ms = (time.perf_counter() - t0) * 1000.0
    # The tiles against one call on a 1000 x 700 crop of the first plane.
    crop = (slice(1000, 1700), slice(2000, 3000))
    same = np.array_equal(telea_tiled([planes[0][crop]], mask[crop], workers)[0], telea(planes[0][crop], mask[crop]))
    m = mask.astype(bool)
    rms = lambda a: float(np.sqrt(np.mean([(a[k][m] - truth[k][m]) ** 2 for k in range(3)])))
    print(f"fill_masked_multiscale {W}x{H}x3, {100 * share:.1f} % masked: ours {ours['median_ms']:.0f} ms, "
          f"cv2.inpaint Telea r3 ({workers} threads of tiles) {peer_ms:.0f} ms, ratio {peer_ms / ours['median_ms']:.1f}; "
          f"RMS error against the true background: ours {rms(filled):.5f}, cv2 {rms(peer):.5f}; "
          f"tiles equal one call on a crop: {'yes' if same else 'NO'}")


def bench_profile(tmp, threads):
    try:
        from astropy.nddata import NDData
        from astropy.table import Table
        from photutils.psf import EPSFBuilder, extract_stars
    except ImportError as e:
        print(f"median_star_profile: skipped ({e}); run engine/bench/kernels/setup.sh")
        return
    rng = np.random.default_rng(9)
    w = h = 2000
    fwhm = 3.5
    p = np.full((h, w), 0.1, np.float32) + rng.normal(0, 0.003, (h, w)).astype(np.float32)
    g = np.stack(np.meshgrid(np.arange(60, w - 60, 90), np.arange(60, h - 60, 90)), -1).reshape(-1, 2)[:400]
    xs = g[:, 0] + rng.uniform(-0.5, 0.5, len(g))
    ys = g[:, 1] + rng.uniform(-0.5, 0.5, len(g))
    paint(p, xs, ys, np.full(len(g), 0.4), fwhm)
    path, out, csv = os.path.join(tmp, "p.fits"), os.path.join(tmp, "prof.fits"), os.path.join(tmp, "stars.csv")
    write_fits(path, p)
    with open(csv, "w") as f:
        f.write("x,y\n")
        for x, y in zip(xs, ys):
            f.write(f"{x:.3f},{y:.3f}\n")
    ours = lab(["op", "median_star_profile", "--in", path, "--out", out, f"stars={csv}", "--repeat", "3"], threads)
    prof = np.array(ours["profile"])
    k = np.argmax(prof <= 0.5)
    r_ours = 0.5 * ((k - 1) + (prof[k - 1] - 0.5) / (prof[k - 1] - prof[k]))
    t0 = time.perf_counter()
    data = p - np.median(p)
    tab = Table()
    tab["x"], tab["y"] = xs, ys
    st = extract_stars(NDData(data=data), tab, size=25)
    epsf, _ = EPSFBuilder(oversampling=1, maxiters=5, progress_bar=False)(st)
    peer_ms = (time.perf_counter() - t0) * 1000.0
    e = epsf.data
    c = np.array(e.shape) // 2
    yy, xx = np.indices(e.shape)
    rr = np.hypot(yy - c[0], xx - c[1]).ravel()
    v = (e / e.max()).ravel()
    order = np.argsort(rr)
    r_peer = float(np.interp(0.5, v[order][::-1], rr[order][::-1]))
    print(f"median_star_profile 400 stars: ours {ours['median_ms']:.1f} ms, EPSFBuilder {peer_ms:.0f} ms, ratio "
          f"{peer_ms / ours['median_ms']:.0f}; half-maximum radius: PSF {fwhm / 2:.2f} px, ours {r_ours:.2f} px, "
          f"EPSFBuilder {r_peer:.2f} px")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--only", default="detect,fill,profile")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="quillan-kernels-") as tmp:
        for name in a.only.split(","):
            {"detect": bench_detect, "fill": bench_fill, "profile": bench_profile}[name](tmp, a.threads)


if __name__ == "__main__":
    main()
