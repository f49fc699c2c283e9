#!/usr/bin/env python3
"""Times SEP's sum_circle with a background annulus at the positions that
report_bench wrote (frame.f32, positions.txt), the same radii (4.5; 18 .. 27)
and subpix=1. Prints the best of five runs in milliseconds, wall-clock and
process CPU time (the CPU figure is the one to compare on a busy machine)."""
import sys
import time

import numpy as np
import sep

d = sys.argv[1]
data = np.fromfile(d + "/frame.f32", dtype=np.float32).reshape(4000, 6000).astype(np.float64)
xy = np.loadtxt(d + "/positions.txt")
x, y = xy[:, 0].copy(), xy[:, 1].copy()
best = best_cpu = float("inf")
for _ in range(5):
    t0, c0 = time.perf_counter(), time.process_time()
    sep.sum_circle(data, x, y, 4.5, bkgann=(18.0, 27.0), subpix=1)
    best = min(best, time.perf_counter() - t0)
    best_cpu = min(best_cpu, time.process_time() - c0)
print(f"sep_sum_circle_ms={best * 1000:.1f} cpu_ms={best_cpu * 1000:.1f} positions={len(x)}")
