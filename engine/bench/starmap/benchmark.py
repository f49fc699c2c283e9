#!/usr/bin/python3
"""The star maps and the PSF cleanup against their peers, each in the same run:

  build_star_maps on a 6000 x 4000 rendered frame    vs  source-extractor's whole run on the same file
  psf_cleanup on a 2000 x 2000 crop of it            vs  photutils' PSF photometry with its residual image
  the whole classical road through starhush on a 4000 x 3000 colour frame (a test network): its wall time
      against the network's time plus the floor-and-grain thread's, which run side by side

  cmake -S . -B build/release -DLOOMSTEAD_BENCHMARKS=ON && cmake --build build/release -j3 \\
      --target quillan_starmap_bench
  engine/bench/starmap/setup.sh            # once: source-extractor, photutils
  engine/bench/starmap/benchmark.py [--repeat K] [--threads N] [--skip-photutils] [--road-only]

The frame (Moffat stars of FWHM 3.2 px, 2 % of them saturated, noise 0.004 over a gradient) comes from
quillan_starmap_bench with its true star list and background. Star maps: our median seconds against
source-extractor's wall time for one whole run (reading the file and writing its catalogue included);
FWHM and recall (true stars of 10 sigma and more marked by the disc map, or within 2 px of a catalogue
entry) side by side. PSF cleanup: median seconds against the wall time of one photometry run with its
residual image; leftover flux = median over isolated unsaturated stars of 30 sigma and more of the flux
left in a 2 FWHM aperture (against the true background), relative to the star's flux, signed and as a
magnitude (over-subtraction counts too). ratio = peer time / our time. Road: the report's pipeline total
against the sum of the tiled runs' model seconds and "pre:floor+grain (overlapped with net)".
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
from astropy.io import fits

# The road's network: the heaviest test model, so that the overlap with the floor thread shows.
ROAD_MODEL = "conv3w"
HERE = os.path.dirname(os.path.abspath(__file__))


def bench_binary():
    path = os.environ.get("QUILLAN_STARMAP_BENCH",
                          os.path.join(HERE, "..", "..", "..", "build", "release", "engine", "bench",
                                       "quillan_starmap_bench"))
    if not os.access(path, os.X_OK):
        sys.exit(f"quillan_starmap_bench not found at {path}: configure with -DLOOMSTEAD_BENCHMARKS=ON and build "
                 "it, or set QUILLAN_STARMAP_BENCH")
    return path


def run_json(cmd):
    return json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)


def source_extractor(d, truth):
    with open(f"{d}/se.param", "w") as f:
        f.write("X_IMAGE\nY_IMAGE\nFWHM_IMAGE\nFLAGS\n")
    start = time.monotonic()
    subprocess.run(["source-extractor", f"{d}/frame.fits", "-c", "/dev/null", "-PARAMETERS_NAME", f"{d}/se.param",
                    "-CATALOG_NAME", f"{d}/se.cat", "-CATALOG_TYPE", "ASCII_HEAD", "-FILTER", "N",
                    "-DETECT_THRESH", "5", "-DETECT_MINAREA", "3", "-VERBOSE_TYPE", "QUIET"], check=True)
    seconds = time.monotonic() - start
    cat = np.loadtxt(f"{d}/se.cat", comments="#", ndmin=2)
    good = cat[cat[:, 3] == 0]
    fwhm = float(np.median(good[:, 2])) if len(good) else float("nan")
    stars = np.array(truth["stars"])
    bright = stars[stars[:, 2] >= 10 * truth["noise"]]
    xy = cat[:, :2] - 1.0  # 1-based
    order = np.argsort(xy[:, 0])
    xs = xy[order]
    found = 0
    for x, y, *_ in bright:
        lo, hi = np.searchsorted(xs[:, 0], [x - 2, x + 2])
        if hi > lo and np.min(np.hypot(xs[lo:hi, 0] - x, xs[lo:hi, 1] - y)) <= 2.0:
            found += 1
    return {"seconds": seconds, "fwhm": fwhm, "recall": found / max(len(bright), 1), "detections": len(cat)}


def leftover(result, frame, bg, truth, x0, y0, side):
    stars = np.array(truth["stars"])
    noise, fwhm = truth["noise"], truth["fwhm"]
    inside = (stars[:, 0] >= x0 + 10) & (stars[:, 0] < x0 + side - 10) & (stars[:, 1] >= y0 + 10) & \
             (stars[:, 1] < y0 + side - 10)
    out = []
    yy, xx = np.mgrid[0:side, 0:side]
    for s in stars[inside]:
        x, y, amp, sat = s[0] - x0, s[1] - y0, s[2], s[3]
        if sat > 0 or amp < 30 * noise:
            continue
        d = np.hypot(stars[:, 0] - s[0], stars[:, 1] - s[1])
        if np.sum(d < 6 * fwhm + 4 * stars[:, 3]) > 1:
            continue
        r = int(2 * fwhm) + 1
        ys, xs = slice(max(int(y) - r, 0), int(y) + r + 1), slice(max(int(x) - r, 0), int(x) + r + 1)
        ap = np.hypot(xx[ys, xs] - x, yy[ys, xs] - y) <= 2 * fwhm
        flux = np.sum((frame[ys, xs] - bg[ys, xs])[ap])
        left = np.sum((result[ys, xs] - bg[ys, xs])[ap])
        out.append(left / flux)
    if not out:
        return float("nan"), float("nan"), 0
    return float(np.median(out)), float(np.median(np.abs(out))), len(out)


def photutils_run(image, truth):
    from astropy.modeling.fitting import LevMarLSQFitter
    from photutils.background import MMMBackground
    from photutils.detection import DAOStarFinder
    from photutils.psf import BasicPSFPhotometry, DAOGroup, IntegratedGaussianPRF
    fwhm = truth["fwhm"]
    start = time.monotonic()
    phot = BasicPSFPhotometry(group_maker=DAOGroup(2.0 * fwhm), bkg_estimator=MMMBackground(),
                              psf_model=IntegratedGaussianPRF(sigma=fwhm / 2.3548), fitshape=(7, 7),
                              finder=DAOStarFinder(threshold=5 * truth["noise"], fwhm=fwhm),
                              fitter=LevMarLSQFitter(), aperture_radius=fwhm)
    table = phot(image)
    residual = phot.get_residual_image()
    return time.monotonic() - start, residual, len(table)


def road(b, d):
    starhush = os.environ.get("STARHUSH_BIN", os.path.join(os.path.dirname(b), "..", "starhush"))
    models = os.path.join(os.path.dirname(b), "..", "test-models")
    rd = os.path.join(d, "road")
    run_json([b, "make", rd, "4000", "3000", "2000", "colour"])
    with open(os.path.join(models, "manifest.json")) as f:
        m = json.load(f)
    # A manifest names model files inside its own folder: they are copied in.
    os.makedirs(f"{rd}/models")
    for model in m["models"].values():
        for file in model.get("files", {}).values():
            shutil.copy(os.path.join(models, file["file"]), os.path.join(rd, "models", file["file"]))
    m["models"][ROAD_MODEL].update({"output": "starless", "tile": 256, "overlap": 16, "pre": ["star_maps"],
                                     "post": ["compose_sr", "psf_cleanup", "harmonize"]})
    m["stages"] = {"starless": {"model": ROAD_MODEL}}
    with open(f"{rd}/models/manifest.json", "w") as f:
        json.dump(m, f)
    start = time.monotonic()
    out = subprocess.run([starhush, "--models", f"{rd}/models", "--stage", "starless", "--input", f"{rd}/frame.fits",
                          "--out-dir", f"{rd}/out"], check=True, capture_output=True, text=True).stdout
    wall = time.monotonic() - start
    t = json.loads(out)["timings"]
    net = sum(s["model_seconds"] for s in t["tiling"])
    floor = sum(s[1] for s in t["pre"] if s[0] == "pre:floor+grain (overlapped with net)")
    net_wall = sum(s["total_seconds"] for s in t["tiling"])
    print(f"road 4000x3000 colour: pipeline {t['total_seconds']:.3f} s (starhush {wall:.3f} s); network "
          f"{net:.3f} s model time in {net_wall:.3f} s of tiled runs, floor+grain {floor:.3f} s beside it; "
          f"tiled run + floor = {net_wall + floor:.3f} s")
    pre = sum(s[1] for s in t["pre"] if s[0] != "pre:floor+grain (overlapped with net)" and "." not in s[0])
    serial = pre + net_wall + floor + t["post_seconds"]
    print(f"  pre stages {pre:.3f} s, post stages {t['post_seconds']:.3f} s; one after the other "
          f"{serial:.3f} s against the pipeline's {t['total_seconds']:.3f} s (the floor thread hidden: "
          f"{serial - t['total_seconds']:.3f} s of {floor:.3f} s)")
    print("  post: " + ", ".join(f"{s[0][5:]} {s[1]:.3f}" for s in t["post"]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--skip-photutils", action="store_true")
    ap.add_argument("--road-only", action="store_true")
    ap.add_argument("--threads", type=int, default=0, help="limit our pool (source-extractor runs on one thread)")
    args = ap.parse_args()
    b = bench_binary()
    pool = ["--threads", str(args.threads)] if args.threads else []
    with tempfile.TemporaryDirectory(prefix="quillan-starmap-") as d:
        if args.road_only:
            return road(b, d)
        run_json([b, "make", d, "6000", "4000", "4000"])
        with open(f"{d}/truth.json") as f:
            truth = json.load(f)
        ours = run_json([b, *pool, "maps", d, str(args.repeat)])
        peer = source_extractor(d, truth)
        print(f"build_star_maps 6000x4000: ours {ours['seconds']:.3f} s, source-extractor {peer['seconds']:.3f} s, "
              f"ratio {peer['seconds'] / ours['seconds']:.2f}")
        print(f"  FWHM (true {truth['fwhm']}): ours {ours['fwhm']:.3f}, source-extractor {peer['fwhm']:.3f}")
        print(f"  recall of the {ours['stars_10sigma']} stars of 10 sigma and more: ours {ours['recall']:.4f}, "
              f"source-extractor {peer['recall']:.4f} ({peer['detections']} detections)")
        print(f"  our steps: " + ", ".join(f"{k} {v:.3f}" for k, v in ours["steps"].items()))

        x0, y0, side = 2000, 1000, 2000
        clean = run_json([b, *pool, "cleanup", d, str(x0), str(y0), str(side), str(args.repeat)])
        crop = fits.getdata(f"{d}/crop.fits").astype(np.float64)
        bg = fits.getdata(f"{d}/crop_bg.fits").astype(np.float64)
        cleaned = fits.getdata(f"{d}/cleaned.fits").astype(np.float64)
        left, aleft, count = leftover(cleaned, crop, bg, truth, x0, y0, side)
        print(f"psf_cleanup 2000x2000: ours {clean['seconds']:.3f} s, leftover {left:.4f} (|.| {aleft:.4f}) "
              f"over {count} stars")
        if not args.skip_photutils:
            seconds, residual, fitted = photutils_run(crop, truth)
            pleft, paleft, _ = leftover(residual, crop, bg, truth, x0, y0, side)
            print(f"  photutils PSF photometry: {seconds:.3f} s ({fitted} stars fitted), leftover {pleft:.4f} "
                  f"(|.| {paleft:.4f}); ratio {seconds / clean['seconds']:.1f}")
        road(b, d)


if __name__ == "__main__":
    main()
