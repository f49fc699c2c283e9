#!/usr/bin/python3
"""The bright-star removal on its acceptance frame, against a yardstick in the same run:

  remove_bright (quillan_lab stage, star-fix mode, halo law and spike fit on)   4000 x 3000 colour frame
  yardstick: one scipy.ndimage.gaussian_filter (sigma 8, truncate 3) of one plane of the same frame

  cmake -S . -B build/release -DLOOMSTEAD_BENCHMARKS=ON && cmake --build build/release -j3 \\
      --target quillan_lab quillan_halo_frame
  engine/bench/halolaw/setup.sh          # once: scipy
  engine/bench/halolaw/benchmark.py [--threads N] [--repeat K]

The frame (36 bright saturated stars with wide halos, half of them with four spikes, three bright stars
just beyond the edges, nebula, faint stars) comes from quillan_halo_frame with its true table, bright-region
mask and star profile. Our time is quillan_lab's median wall time of remove_bright alone (file reading and
writing excluded); the yardstick's is the median of K blurs. ratio = yardstick time / our time (>= 1: we are
no slower). The acceptance figures of the result are printed beside the times.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy import ndimage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "imgops"))
from common import lab_binary, read_fits  # noqa: E402


def frame_binary():
    path = os.environ.get("QUILLAN_HALO_FRAME",
                          os.path.join(os.path.dirname(lab_binary()), "..", "..", "bench", "quillan_halo_frame"))
    if not os.access(path, os.X_OK):
        sys.exit(f"quillan_halo_frame not found at {path}: configure with -DLOOMSTEAD_BENCHMARKS=ON and build it, "
                 "or set QUILLAN_HALO_FRAME")
    return path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="quillan-halo-") as d:
        made = json.loads(subprocess.run([frame_binary(), "make", d], check=True, capture_output=True,
                                         text=True).stdout)
        cmd = [lab_binary()]
        if args.threads:
            cmd += ["--threads", str(args.threads)]
        cmd += ["stage", "remove_bright", "--in", f"{d}/in.fits", "--stars", f"{d}/stars.json", "--out",
                f"{d}/out.fits", "--bright-mask", f"{d}/mask.fits", "--profile", f"{d}/profile.json",
                "--starfix-mode", "on", "--halo-law", "on", "--spike-fit", "on", "--repeat", str(args.repeat)]
        ours = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)
        figures = json.loads(subprocess.run([frame_binary(), "measure", d, f"{d}/out.fits"], check=True,
                                            capture_output=True, text=True).stdout)
        plane = read_fits(f"{d}/in.fits")
        plane = np.ascontiguousarray(plane[0] if plane.ndim == 3 else plane)
        times = []
        for _ in range(args.repeat):
            t0 = time.perf_counter()
            ndimage.gaussian_filter(plane, sigma=8, truncate=3)
            times.append((time.perf_counter() - t0) * 1000)
    yard = sorted(times)[(len(times) - 1) // 2]
    ms = ours["median_ms"]
    print(f"frame {made['width']} x {made['height']}, {made['bright']} bright stars, {made['spikes']} spikes, "
          f"threads {ours['threads']}, load {os.getloadavg()[0]:.1f}")
    print(f"remove_bright   {ms:9.1f} ms  ({ms / made['bright']:.1f} ms per star, {ms / made['spikes']:.1f} ms per spike)")
    print(f"yardstick blur  {yard:9.1f} ms  (scipy gaussian_filter sigma 8, one plane)")
    print(f"ratio {yard / ms:.2f} (goal >= 1.0)")
    print("messages: " + "; ".join(ours["messages"]))
    print(f"halo left {figures['halo_left']:.3f} (<= 0.25), below {figures['halo_below']:.3f} (<= 0.15)")
    print(f"spike left {figures['spike_left']:.3f} (<= 0.40), below {figures['spike_below']:.3f} (<= 0.15)")
    print(f"edge left {figures['edge_left']:.3f} (<= 0.50), below {figures['edge_below']:.3f} (<= 0.15)")
    away = figures["away_px"]
    print(f"away from the bright stars: {figures['away_changed']} of {away} px changed "
          f"({100.0 * figures['away_changed'] / max(away, 1):.4f} %, <= 0.01 %)")


if __name__ == "__main__":
    main()
