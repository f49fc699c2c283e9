#!/usr/bin/python3
"""The starless-repair stages on one 4000 x 3000 colour frame, in one run:

  quillan_repair_accept                      renders the frame with its flawed starless result and prints
                                             the acceptance figures of between_floor and rim_fix
  between_floor, rim_fix (quillan_lab)       vs the yardstick: one scipy Gaussian blur (sigma 8) of one plane
  ridge_scale B=13 (quillan_lab)             vs the 20 line openings by OpenCV (morphologyEx) and by
                                             scipy.ndimage (grey_erosion, grey_dilation), with an equality check

  engine/bench/repair/setup.sh               # once: numpy, scipy and OpenCV
  engine/bench/repair/benchmark.py [--threads N] [--repeat K]

Our times are quillan_lab's median wall times of the stage alone (file reading and writing excluded); a
peer's is its best wall time in this run. ratio = peer time / our time (>= 1: we are faster).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import scipy.ndimage as ndi

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "imgops"))
from common import lab_binary, read_fits, write_fits  # noqa: E402

DIRECTIONS = [(0, 1), (1, 4), (1, 3), (1, 2), (2, 3), (1, 1), (3, 2), (2, 1), (3, 1), (4, 1),
              (1, 0), (4, -1), (3, -1), (2, -1), (3, -2), (1, -1), (2, -3), (1, -2), (1, -3), (1, -4)]


def steps(B, a, b):
    n = int(np.rint(0.5 * B / np.sqrt(a * a + b * b)))  # ties to even, as the filter rounds
    return max(n, 1)


def footprint(B, a, b):
    n = steps(B, a, b)
    fp = np.zeros((2 * n * a + 1, 2 * n * abs(b) + 1), dtype=bool)
    for t in range(-n, n + 1):
        fp[n * a + t * a, n * abs(b) + t * b] = True
    return fp


def scipy_ridge(plane, B):
    out = np.full(plane.shape, -np.inf, dtype=np.float32)
    for a, b in DIRECTIONS:
        fp = footprint(B, a, b)
        e = ndi.grey_erosion(plane, footprint=fp, mode="constant", cval=np.inf)
        o = ndi.grey_dilation(e, footprint=fp, mode="constant", cval=-np.inf)
        np.maximum(out, o, out=out)
    return out


def opencv_ridge(cv2, plane, B):
    out = np.full(plane.shape, -np.inf, dtype=np.float32)
    for a, b in DIRECTIONS:
        k = footprint(B, a, b).astype(np.uint8)
        o = cv2.morphologyEx(plane, cv2.MORPH_OPEN, k)  # borders: +max for the erosion, -max for the dilation
        np.maximum(out, o, out=out)
    return out


def timed(f, repeat):
    times, result = [], None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = f()
        times.append((time.perf_counter() - t0) * 1000.0)
    return times, result


def best(f, repeat):
    times, result = timed(f, repeat)
    return min(times), result


def stage_figures(name, run, yard_times, goal):
    """One stage against the yardstick, each side by the same statistic:
    the median of the repeats (the first, cold run included) and the best."""
    ours_med, yard_med = statistics.median(run["ms"]), statistics.median(yard_times)
    ours_best, yard_best = min(run["ms"]), min(yard_times)
    return (f"{name} median {ours_med:.0f} ms = {ours_med / yard_med:.2f} x the yardstick's median, "
            f"best {ours_best:.0f} ms = {ours_best / yard_best:.2f} x its best (goal <= {goal})")


def lab(args, threads, env=None):
    cmd = [lab_binary()] + ["--threads", str(threads)] + args
    res = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if res.returncode != 0:
        sys.exit(f"quillan_lab failed: {res.stderr.strip()}")
    return json.loads(res.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    import cv2
    cv2.setNumThreads(args.threads)
    build = os.path.dirname(os.path.dirname(os.path.dirname(lab_binary())))
    accept = os.path.join(build, "bench", "quillan_repair_accept")
    with tempfile.TemporaryDirectory() as d:
        print(f"load average {os.getloadavg()[0]:.1f}, threads {args.threads}")
        res = subprocess.run([accept, "--out", d, "--threads", str(args.threads)], capture_output=True, text=True)
        if res.returncode != 0:
            sys.exit(f"quillan_repair_accept failed: {res.stderr.strip()}")
        print(res.stdout.strip())
        plane = read_fits(os.path.join(d, "in.fits"))
        plane = np.ascontiguousarray(plane[0] if plane.ndim == 3 else plane, dtype=np.float32)
        yard_times, _ = timed(lambda: ndi.gaussian_filter(plane, 8.0), args.repeat)
        print(f"yardstick: scipy gaussian_filter sigma 8 of one plane, median {statistics.median(yard_times):.0f} ms, "
              f"best {min(yard_times):.0f} ms")
        files = ["--in", f"{d}/in.fits", "--starless", f"{d}/starless.fits", "--stars", f"{d}/stars.json"]
        floor = lab(["stage", "between_floor"] + files + ["--out", f"{d}/floor.fits", "--bright-mask", f"{d}/mask.fits",
                     "--star-fix", "on", "--starfix-mode", "on", "--halo-law", "on", "--repeat", str(args.repeat)],
                    args.threads)
        print(stage_figures("between_floor", floor, yard_times, 2))
        env = dict(os.environ, FDML_RIM_FIX="1")
        rim = lab(["stage", "rim_fix"] + files + ["--out", f"{d}/rim.fits", "--repeat", str(args.repeat)], args.threads, env)
        print(stage_figures("rim_fix (full)", rim, yard_times, 1) + f", {rim['lifted']} px lifted")
        write_fits(f"{d}/plane.fits", plane)
        ours = lab(["op", "ridge_scale", "B=13", "--in", f"{d}/plane.fits", "--out", f"{d}/ridge.fits",
                    "--repeat", str(args.repeat)], args.threads)
        ridge = read_fits(f"{d}/ridge.fits")
        sp_ms, sp = best(lambda: scipy_ridge(plane, 13.0), 1)
        cv_ms, cv = best(lambda: opencv_ridge(cv2, plane, 13.0), args.repeat)
        print(f"ridge_scale B=13: ours {ours['median_ms']:.0f} ms, OpenCV {cv_ms:.0f} ms, scipy {sp_ms:.0f} ms; "
              f"ratio best peer / ours {min(cv_ms, sp_ms) / ours['median_ms']:.2f} (goal >= 1.0)")
        print(f"ridge_scale B=13 equals scipy's openings: {np.array_equal(ridge, sp)} "
              f"(differing pixels {int(np.count_nonzero(ridge != sp))}); equals OpenCV's: {np.array_equal(ridge, cv)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
