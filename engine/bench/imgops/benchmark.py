#!/usr/bin/python3
"""quillan_lab against scipy.ndimage and OpenCV, side by side on the same 4000 x 3000 planes in one run.

  engine/bench/imgops/setup.sh            # once: the peers (python3-scipy, python3-opencv)
  engine/bench/imgops/benchmark.py [--threads N] [--repeat K]

Our time is quillan_lab's median wall time of the operation (file reading and writing excluded); a peer's
is the median of K calls in this process. OpenCV runs with the same thread count (scipy.ndimage has one
thread); labelling runs at one thread on every side. Each row is printed against every peer, the best one
marked: ratio = peer time / our time (>= 1: we are faster).
"""
import argparse
import os
import statistics
import sys
import time

import numpy as np
from scipy import ndimage

from common import Lab, rank_footprint, star_field


def timed(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t0) * 1000.0)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--repeat", type=int, default=5)
    a = ap.parse_args()
    try:
        import cv2
    except ImportError:
        sys.exit("OpenCV missing: run engine/bench/imgops/setup.sh")
    p = star_field()
    feat = (star_field(seed=2, stars=3000) > 0.3).astype(np.float32)
    mask8 = (feat > 0.5).astype(np.uint8)
    inv8 = (feat <= 0).astype(np.uint8)
    small = np.ascontiguousarray(p[:750, :1000])
    fp, rank = rank_footprint(3.0)
    lab = Lab(a.threads)
    lab1 = Lab(1)

    rows = [
        ("gaussian_blur sigma 2", lambda: lab.run(p, "gaussian_blur", a.repeat, sigma=2), [
            ("scipy gaussian_filter", lambda: ndimage.gaussian_filter(p, 2.0, mode="mirror", truncate=3.0)),
            ("cv2 GaussianBlur", lambda: cv2.GaussianBlur(p, (13, 13), 2.0, borderType=cv2.BORDER_REFLECT_101))]),
        ("gaussian_blur_decimated sigma 24", lambda: lab.run(p, "gaussian_blur_decimated", a.repeat, sigma=24,
                                                              min_coarse_sigma=6), [
            ("scipy gaussian_filter", lambda: ndimage.gaussian_filter(p, 24.0, mode="mirror", truncate=3.0)),
            ("cv2 GaussianBlur", lambda: cv2.GaussianBlur(p, (145, 145), 24.0, borderType=cv2.BORDER_REFLECT_101))]),
        ("max_filter side 31", lambda: lab.run(p, "max_filter", a.repeat, side=31), [
            ("scipy maximum_filter", lambda: ndimage.maximum_filter(p, size=31, mode="nearest")),
            ("cv2 dilate", lambda: cv2.dilate(p, np.ones((31, 31), np.uint8), borderType=cv2.BORDER_REPLICATE))]),
        ("box_mean side 31", lambda: lab.run(p, "box_mean", a.repeat, side=31), [
            ("scipy uniform_filter", lambda: ndimage.uniform_filter(p, size=31, mode="nearest")),
            ("cv2 blur", lambda: cv2.blur(p, (31, 31), borderType=cv2.BORDER_REPLICATE))]),
        ("distance_transform", lambda: lab.run(feat, "distance_transform", a.repeat), [
            ("scipy distance_transform_edt", lambda: ndimage.distance_transform_edt(inv8)),
            ("cv2 distanceTransform precise", lambda: cv2.distanceTransform(inv8, cv2.DIST_L2, cv2.DIST_MASK_PRECISE))]),
        ("label_components (1 thread)", lambda: lab1.run(feat, "label_components", a.repeat), [
            ("scipy label", lambda: ndimage.label(mask8, structure=np.ones((3, 3), int))),
            ("cv2 connectedComponents", lambda: cv2.connectedComponents(mask8, connectivity=8))]),
        ("resize_bilinear x4", lambda: lab.run(small, "resize_bilinear", a.repeat, width=4000, height=3000), [
            ("cv2 resize linear", lambda: cv2.resize(small, (4000, 3000), interpolation=cv2.INTER_LINEAR))]),
        (f"footprint_rank_filter fwhm 3 ({int(fp.sum())} px)", lambda: lab.run(p, "footprint_rank_filter", a.repeat,
                                                                                fwhm=3), [
            ("scipy rank_filter", lambda: ndimage.rank_filter(p, rank, footprint=fp, mode="nearest"))]),
    ]
    print(f"4000 x 3000 f32 planes, {a.threads} threads, median of {a.repeat}")
    print(f"{'operation':40} {'ours ms':>9}  {'peer':32} {'peer ms':>9} {'ratio':>7}")
    for name, ours, peers in rows:
        one_thread = "1 thread" in name
        cv2.setNumThreads(1 if one_thread else a.threads)
        _, info = ours()
        mine = info["median_ms"]
        times = [(label, timed(fn, a.repeat)) for label, fn in peers]
        best = min(t for _, t in times)
        for label, t in times:
            mark = "  (best peer)" if len(times) > 1 and t == best else ""
            print(f"{name:40} {mine:9.1f}  {label:32} {t:9.1f} {t / mine:7.2f}{mark}")


if __name__ == "__main__":
    main()
