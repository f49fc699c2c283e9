#!/usr/bin/python3
"""The Lightroom preview JPEG against PIL in one run: our 2400 px preview of a
6000 x 4000 picture from its float planes (lr_tiff_bench's Preview), and PIL's
box reduce of the same picture (as 8-bit RGB, already converted: a head start
for the peer) with its JPEG save at quality 90. Goal: ours at least 2x faster.

  desktop/bench/lr_preview_bench.py [--bench build/release/desktop/lr_tiff_bench]
"""
import argparse
import io
import json
import os
import subprocess
import sys
import time

import numpy as np
from PIL import Image


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default=os.path.join(here, "../../build/release/desktop/lr_tiff_bench"))
    ap.add_argument("--repeat", type=int, default=5)
    a = ap.parse_args()
    r = subprocess.run([a.bench, "--benchmark_filter=Preview", "--benchmark_format=json"], capture_output=True,
                       text=True, check=True)
    ours = json.loads(r.stdout)["benchmarks"][0]["real_time"]
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:4000, 0:6000]
    base = (6000 + 3.0 * x + 2.0 * y)[..., None] + 900.0 * np.arange(3)
    rgb = np.clip((base + rng.normal(0, 180, base.shape)) / 257.0, 0, 255).astype(np.uint8)
    img = Image.fromarray(rgb, "RGB")
    best = float("inf")
    for _ in range(a.repeat):
        t0 = time.perf_counter()
        small = img.resize((2400, 1600), Image.BOX)
        small.save(io.BytesIO(), format="JPEG", quality=90, subsampling=0)
        best = min(best, (time.perf_counter() - t0) * 1000.0)
    print(f"load average {os.getloadavg()[0]:.1f}")
    print(f"preview 6000x4000 -> 2400x1600: ours {ours:.0f} ms, PIL {best:.0f} ms; ratio PIL / ours "
          f"{best / ours:.2f} (goal >= 2)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
