#!/usr/bin/env python3
"""Benchmark of gantrix's GPU filters against scipy.ndimage, numpy and
OpenCV on the same planes in the same run, and of the worker's start-up with
all its pipelines.

  desktop/bench/gantrix_filters_bench.py [--gantrix build/release/desktop/gantrix] [--repeat 3] [--starts 5]

Start-up: the time from starting the worker to its hello line, median of
`--starts` cold starts (a fresh pipeline-cache folder each), with
QY_PERF_HOST_V2 on and off; the goal is on at most 0.75 of off, and under 1 s.

Filters: 4096 × 4096 planes (2048 × 2048 for the stripe corrections, and
512 × 512 for detect_lines, whose 36 directions of 31 samples on three lines
take minutes at 2048 × 2048 on a software device); a GPU time is taken at the client, from the request line sent
to the reply read (uploads from the shared file and the read-back included),
best of `--repeat`. The goal is faster than scipy.ndimage (or numpy) on every
op; OpenCV's ratio is printed too. Exits 1 when a required goal is missed:
gaussian of sigma 1 on 4096 × 4096 or median 5 on 2048 × 2048 slower than
scipy.ndimage."""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../tests/py"))
import gantrix_client  # noqa: E402
from gantrix_bench import best, cv2, ndimage  # noqa: E402

f32 = np.float32
SHM = {"in": "__shm__", "out": "__shm__"}


def start_time(exe, host_v2):
    env = dict(os.environ, GANTRIX_DEVICE="auto", QY_PERF_HOST_V2="1" if host_v2 else "0")
    with tempfile.TemporaryDirectory() as root:
        env["QY_SUPPORT_ROOT"] = root
        t0 = time.perf_counter()
        p = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             env=env, text=True)
        hello = json.loads(p.stdout.readline())
        t = time.perf_counter() - t0
        p.stdin.write('{"op":"quit"}\n')
        p.stdin.close()
        p.wait(timeout=60)
        p.stdout.close()
    assert hello.get("ok"), hello
    return t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gantrix", default=os.path.join(os.path.dirname(__file__), "../../build/release/desktop/gantrix"))
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--starts", type=int, default=5)
    ap.add_argument("--only", default="", help="comma-separated name prefixes of the rows to run (start-up: 'start')")
    args = ap.parse_args()
    exe = os.path.abspath(args.gantrix)
    gantrix_client.GANTRIX = exe
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")

    wanted = [w for w in args.only.split(",") if w]

    def want(name):
        return not wanted or any(name.startswith(w) for w in wanted)

    on, off = [], []
    for _ in range(args.starts if want("start") else 0):  # interleaved, so that load changes touch both alike
        on.append(start_time(exe, True))
        off.append(start_time(exe, False))
    if on:
        m_on, m_off = statistics.median(on), statistics.median(off)
        print(f"start-up to hello, median of {args.starts}: QY_PERF_HOST_V2 on {m_on * 1e3:.0f} ms, "
              f"off {m_off * 1e3:.0f} ms, on/off {m_on / m_off:.2f} (goal at most 0.75; under 1 s)")

    g = gantrix_client.Gantrix("auto", size=400 << 20)
    print(f"GPU: {g.hello.get('adapter')} ({g.hello.get('backend')})")
    rng = np.random.default_rng(3)
    missed = []

    def gpu_time(op, img, **keys):
        if not want(op):
            return None
        g.next = 0
        h, w = img.shape
        i = g.put(img)
        o = g.alloc(16 * h * w)
        extra = {}
        if op == "detect_lines":
            extra["inv_sig_offset"] = g.put(np.ones_like(img))
        if op.startswith("stripe"):
            extra["grid_offset"] = g.put(np.tile(np.array([1, 0, 0, 1], f32), (4, 4, 1)))
            extra.update(ny=4, nx=4, tile_step=h // 4)

        def call():
            rep = g.request(op=op, **SHM, in_offset=i, out_offset=o, h=h, w=w, **keys, **extra)
            assert rep.get("ok"), rep
        call()  # lazy pipelines are made at the first use
        return best(call, args.repeat)

    def row(what, ours, peers, required=False):
        """`peers`: (name, callable) pairs, timed only when the GPU row ran."""
        if ours is None:
            return
        parts = [f"{what:<34} GPU {ours * 1e3:8.1f} ms"]
        for k, (name, fn) in enumerate(peers):
            t = best(fn, args.repeat)
            parts.append(f"{name} {t * 1e3:8.1f} ms (x{t / ours:5.2f})")
            if k == 0 and t < ours:
                (missed if required else goal_missed).append(what)
        print("   ".join(parts), flush=True)

    goal_missed = []
    have_cv = cv2 is not None
    try:
        n = 4096
        a = rng.standard_normal((n, n)).astype(f32)
        mask = (rng.random((n, n)) > 0.999).astype(f32)
        for s in (1, 4):
            k = 2 * int(4 * s + 0.5) + 1
            peers = [("scipy", lambda: ndimage.gaussian_filter(a, s, truncate=4))]
            if have_cv:
                peers.append(("cv2", lambda: cv2.GaussianBlur(a, (k, k), s, borderType=cv2.BORDER_REFLECT)))
            row(f"gaussian sigma {s} {n}x{n}", gpu_time("gaussian", a, sigma=s), peers, required=s == 1)
        for size in (3, 15):
            box = np.ones((size, size), np.uint8)
            for op, sp, cv in (("uniform", ndimage.uniform_filter, lambda: cv2.blur(a, (size, size))),
                               ("maximum", ndimage.maximum_filter, lambda: cv2.dilate(a, box)),
                               ("minimum", ndimage.minimum_filter, lambda: cv2.erode(a, box))):
                peers = [("scipy", lambda: sp(a, size))] + ([("cv2", cv)] if have_cv else [])
                row(f"{op} {size} {n}x{n}", gpu_time(op, a, size_y=size), peers)
        for nn in (4096, 2048):
            b = a[:nn, :nn].copy()
            peers = [("scipy", lambda: ndimage.median_filter(b, 5))]
            if have_cv:
                peers.append(("cv2", lambda: cv2.medianBlur(b, 5)))
            row(f"median 5 {nn}x{nn}", gpu_time("median", b, size=5), peers, required=nn == 2048)
        row(f"percentile5 30 {n}x{n}", gpu_time("percentile5", a, pct=30),
            [("scipy", lambda: ndimage.rank_filter(a, 7, 5))])
        fg = mask > 0.5
        bg_u8 = (~fg).astype(np.uint8)
        peers = [("scipy", lambda: ndimage.distance_transform_edt(~fg))]
        if have_cv:
            peers.append(("cv2", lambda: cv2.distanceTransform(bg_u8, cv2.DIST_L2, cv2.DIST_MASK_PRECISE)))
        row(f"edt {n}x{n}", gpu_time("edt", 1 - mask), peers)
        cross = ndimage.generate_binary_structure(2, 1)
        fg_u8 = fg.astype(np.uint8)
        diamond = (np.abs(np.mgrid[-3:4, -3:4]).sum(0) <= 3).astype(np.uint8)
        peers = [("scipy", lambda: ndimage.binary_dilation(fg, cross, iterations=3))]
        if have_cv:
            peers.append(("cv2", lambda: cv2.dilate(fg_u8, diamond)))
        row(f"binary_dilation 3 {n}x{n}", gpu_time("binary_dilation", mask, iterations=3), peers)
        row(f"block_median4 {n}x{n}", gpu_time("block_median4", a),
            [("numpy", lambda: np.median(a.reshape(n // 4, 4, n // 4, 4).transpose(0, 2, 1, 3)
                                         .reshape(n // 4, n // 4, 16), axis=2))])

        def np_stats():
            blocks = a.reshape(n // 32, 32, n // 32, 32).transpose(0, 2, 1, 3).reshape(n // 32, n // 32, 1024)
            med = np.median(blocks, axis=2)
            return med, 1.4826 * np.median(np.abs(blocks - med[..., None]), axis=2)
        row(f"block_stats32 {n}x{n}", gpu_time("block_stats32", a), [("numpy", np_stats)])
        row("detect_lines 512x512 (36 directions)", gpu_time("detect_lines", a[:512, :512].copy()), [])
        m2 = 2048
        b = a[:m2, :m2].copy()
        row(f"stripe_line_1d {m2}x{m2}", gpu_time("stripe_line_1d", b), [])
        row(f"stripe_line_1d open {m2}x{m2}", gpu_time("stripe_line_1d", b, kind="open"), [])
        row(f"stripe_cross_bilat {m2}x{m2}", gpu_time("stripe_cross_bilat", b), [])
    finally:
        g.close()
    if goal_missed:
        print("goal missed (slower than scipy.ndimage or numpy): " + ", ".join(goal_missed))
    if missed:
        print("required goal missed (slower than scipy.ndimage): " + ", ".join(missed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
