#!/usr/bin/env python3
"""Benchmark of gantrix's two operations with a GPU and a CPU path, both
paths in the same run on the same data, and the sparse correlation's CPU
path against scipy.ndimage.correlate and cv2.filter2D (one region, the same
taps). Planes are 4096 × 4096; a time is taken at the client, from the
request line sent to the reply read, best of a few runs.

  desktop/bench/gantrix_gpu_bench.py [--gantrix build/release/desktop/gantrix] [--repeat 3]

Prints each time and ratio. Exits 1 when a required goal is missed: the GPU
path above 10 times the CPU path's time on either operation. (On a machine
whose "GPU" is a software device on the same cores the ratio measures the
GPU path's own costs; the goal there is within 2 times.)"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../tests/py"))
import gantrix_client  # noqa: E402
import gantrix_gpu_cases as cases  # noqa: E402
from gantrix_bench import best, cv2, ndimage  # noqa: E402

N = 4096
f32 = np.float32


def timed(g, repeat, **keys):
    def call():
        rep = g.request(**keys)
        assert rep.get("ok"), rep
    return best(call, repeat)


def line(what, a_name, a, b_name, b):
    print(f"{what:<40} {a_name} {a * 1e3:9.1f} ms   {b_name:<22} {b * 1e3:9.1f} ms   ratio {b / a:6.2f}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gantrix", default=os.path.join(os.path.dirname(__file__), "../../build/release/desktop/gantrix"))
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    gantrix_client.GANTRIX = os.path.abspath(args.gantrix)
    gpu = gantrix_client.Gantrix("auto", size=768 << 20)
    cpu = gantrix_client.Gantrix("cpu-cores", size=768 << 20)
    print(f"GPU path: {gpu.hello.get('adapter')} ({gpu.hello.get('backend')}); CPU path: {cpu.hello.get('adapter')}")
    rng = np.random.default_rng(1)
    missed = []
    try:
        a = rng.standard_normal((N, N), dtype=f32)
        b = rng.standard_normal((N, N), dtype=f32)
        kern = rng.standard_normal((5, 5)).astype(f32)
        ys, xs = np.mgrid[-2:3, -2:3]
        taps, offs = [], [0]
        for r in range(9):
            k = kern if r == 0 else rng.standard_normal((5, 5)).astype(f32)
            taps += [[dy, dx, k[dy + 2, dx + 2], k[dx + 2, dy + 2]] for dy, dx in zip(ys.ravel(), xs.ravel())]
            offs.append(len(taps))
        taps = np.array(taps, f32)
        grid = {"ry_bounds": [0, 1365, 2730, N], "rx_bounds": [0, 1365, 2730, N], "tap_offsets": offs}
        for dual in (False, True):
            t = {}
            for name, g in (("GPU", gpu), ("CPU", cpu)):
                g.next = 0
                keys = cases.put_corr(g, a, taps, b=b if dual else None)
                t[name] = timed(g, args.repeat, op="corr_sparse", **keys, **grid)
            what = f"corr_sparse 9 regions x 25 taps {'dual' if dual else 'single'}"
            line(what, "CPU", t["CPU"], "GPU path", t["GPU"])
            if t["GPU"] > 10 * t["CPU"]:
                missed.append(what)
        # One region against the peers: the same 25 taps over the whole image.
        cpu.next = 0
        keys = cases.put_corr(cpu, a, taps[:25])
        ours = timed(cpu, args.repeat, op="corr_sparse", **keys)
        line("corr_sparse 1 region x 25 taps", "CPU", ours, "scipy.ndimage.correlate",
             best(lambda: ndimage.correlate(a, kern, mode="constant"), args.repeat))
        if cv2 is not None:
            line("corr_sparse 1 region x 25 taps", "CPU", ours, "cv2.filter2D",
                 best(lambda: cv2.filter2D(a, -1, kern, borderType=cv2.BORDER_CONSTANT), args.repeat))

        n = 20000
        stars = cases.star_records(
            [[rng.random() * N, rng.random() * N, rng.integers(2, 16), 0.2, 100, 80, 60, rng.uniform(0.8, 3),
              rng.uniform(1.5, 4), rng.uniform(2, 8), rng.uniform(1.2, 3)] for _ in range(n)])
        t = {}
        for name, g in (("GPU", gpu), ("CPU", cpu)):
            g.next = 0
            keys = {"stars_offset": g.put(stars), "out_rgb_offset": g.alloc(12 * N * N)}
            t[name] = timed(g, args.repeat, op="render_stars_tiled", h=N, w=N, n_stars=n, **keys)
        line("render_stars_tiled 20,000 stars", "CPU", t["CPU"], "GPU path", t["GPU"])
        if t["GPU"] > 10 * t["CPU"]:
            missed.append("render_stars_tiled")
    finally:
        gpu.close()
        cpu.close()
    if missed:
        print("required goal missed (GPU path above 10x the CPU path): " + ", ".join(missed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
