#!/usr/bin/env python3
"""Benchmark of gantrix's CPU operations against their peers on the same
data, in the same run: scipy (ndimage, signal, spatial), numpy and OpenCV.
A gantrix time is taken at the client, from the request line sent to the
reply read; every figure is the best of a few runs. Planes are 4096 × 4096.

  desktop/bench/gantrix_bench.py [--gantrix build/release/desktop/gantrix] [--device cpu-cores] [--repeat 3]

Peers come from scripts/bench-peer-setup.sh. Prints one line per comparison
with the ratio peer time / gantrix time (above 1: gantrix is faster) and
exits 1 when a required goal is missed (faster than scipy.ndimage for the
radius-15 dilation and the 64 × 64 upsampling)."""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../tests/py"))
import gantrix_client  # noqa: E402

try:
    import cv2
except ImportError:  # the OpenCV comparisons are skipped
    cv2 = None
from scipy import ndimage, signal, spatial  # noqa: E402

N = 4096
f32 = np.float32


def best(fn, repeat):
    t = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        t.append(time.perf_counter() - t0)
    return min(t)


class Bench:
    def __init__(self, g, repeat):
        self.g, self.repeat, self.rows, self.missed = g, repeat, [], []

    def op(self, **keys):
        def call():
            rep = self.g.request(**keys)
            assert rep.get("ok"), rep
        return best(call, self.repeat)

    def compare(self, what, ours, peers, required=()):
        for name, fn in peers:
            t = best(fn, self.repeat)
            ratio = t / ours
            flag = ""
            if name in required and ratio <= 1:
                flag = "  MISSED (required)"
                self.missed.append(f"{what} vs {name}")
            print(f"{what:<34} gantrix {ours * 1e3:9.1f} ms   {name:<34} {t * 1e3:9.1f} ms   ratio {ratio:6.2f}{flag}",
                  flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gantrix", default=os.path.join(os.path.dirname(__file__), "../../build/release/desktop/gantrix"))
    ap.add_argument("--device", default="cpu-cores")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    gantrix_client.GANTRIX = os.path.abspath(args.gantrix)
    g = gantrix_client.Gantrix(args.device, size=640 << 20)
    print(f"gantrix: {g.hello.get('adapter')} ({g.hello.get('backend')}), cpu_threads {g.hello.get('cpu_threads')}")
    b = Bench(g, args.repeat)
    rng = np.random.default_rng(1)
    try:
        masks(b, g, rng)
        grids(b, g, rng)
        kernels(b, g, rng)
        crowding(b, g, rng)
        em(b, g, rng)
    finally:
        g.close()
    if b.missed:
        print("required goals missed: " + ", ".join(b.missed))
        return 1
    return 0


def masks(b, g, rng):
    g.next = 0
    m = (rng.random((N, N)) < 0.003).astype(np.uint8)
    mi, out = g.put(m), g.alloc(N * N)
    cross = ndimage.generate_binary_structure(2, 1)
    inv = (m == 0).astype(np.uint8)
    for r in (1, 15):
        ours = b.op(op="binary_dilation_u8", in_offset=mi, out_offset=out, h=N, w=N, iterations=r)
        peers = [("scipy.ndimage.binary_dilation", lambda: ndimage.binary_dilation(m, cross, iterations=r))]
        if cv2 is not None:
            peers.append(("cv2.distanceTransform L1 + thr",
                          lambda: cv2.distanceTransform(inv, cv2.DIST_L1, 3) <= r))
        b.compare(f"binary_dilation_u8 r={r}", ours, peers, required={"scipy.ndimage.binary_dilation"} if r == 15 else ())
    noise = ndimage.uniform_filter(rng.random((N, N)).astype(f32), 5)
    cand = (noise > np.quantile(noise, 0.7)).astype(np.uint8)
    seed = (rng.random((N, N)) < 0.0005).astype(np.uint8)
    base = np.zeros((N, N), np.uint8)
    ci, si, bi, oi = g.put(cand), g.put(seed), g.put(base), g.alloc(N * N)
    ours = b.op(op="remnant_growth", cand_offset=ci, seed_offset=si, ext_offset=bi, amax=200, out_offset=oi, h=N, w=N)
    peers = [("scipy.ndimage.label (labels only)", lambda: ndimage.label(cand))]
    if cv2 is not None:
        peers.append(("cv2.connectedComponentsWithStats",
                      lambda: cv2.connectedComponentsWithStats(cand, connectivity=4)))
    b.compare("remnant_growth", ours, peers)


def grids(b, g, rng):
    g.next = 0
    grid = rng.normal(size=(64, 64)).astype(f32)
    gi, out = g.put(grid), g.alloc(N * N * 4)
    ours = b.op(op="bilinear_upsample", in_offset=gi, out_offset=out, hb=64, wb=64, h=N, w=N)
    peers = [("scipy.ndimage.zoom order=1", lambda: ndimage.zoom(grid, N / 64, order=1, grid_mode=True, mode="nearest"))]
    if cv2 is not None:
        peers.append(("cv2.resize INTER_LINEAR", lambda: cv2.resize(grid, (N, N), interpolation=cv2.INTER_LINEAR)))
    b.compare("bilinear_upsample 64->4096", ours, peers, required={"scipy.ndimage.zoom order=1"})
    img = rng.normal(1, 1, (N, N)).astype(f32)
    bg = rng.normal(0.5, 0.1, (32, 32)).astype(f32)
    ii, bgi, bo = g.put(img), g.put(bg), g.alloc((N // 4) ** 2 * 4)
    ours = b.op(op="block_median4_sub_bg", in_offset=ii, bg_grid_offset=bgi, hb_bg=32, wb_bg=32, out_offset=bo, h=N, w=N)
    bgfull = ndimage.zoom(bg, N / 32, order=1, grid_mode=True, mode="nearest")

    def numpy_block_median():
        d = np.maximum(img - bgfull, 0)
        return np.median(d.reshape(N // 4, 4, N // 4, 4).transpose(0, 2, 1, 3).reshape(N // 4, N // 4, 16), axis=2)
    b.compare("block_median4_sub_bg", ours, [("numpy block median", numpy_block_median)])


def kernels(b, g, rng):
    g.next = 0
    n, n_part, ndof = 10000, 8, 3
    omega = rng.normal(size=(n_part, ndof))
    px, py = rng.uniform(20, N - 20, n), rng.uniform(20, N - 20, n)
    ja = rng.normal(0, 0.8, (n, 2, ndof))
    y, x = np.mgrid[0:9, 0:9]
    kern = (1 + ((y - 4) ** 2 + (x - 4) ** 2) / 4.0) ** -2.5
    keys = dict(op="build_kernels_batch", n_part=n_part, ndof=ndof, n_stars=n, n_mof=1, mof_buf_len=81,
                omega_offset=g.put(omega), px_offset=g.put(px), py_offset=g.put(py), ja_offset=g.put(ja),
                m_idx_offset=g.put(np.zeros(n, np.int32)), mof_buf_offset=g.put(kern.ravel()),
                mof_meta_offset=g.put(np.array([0, 9, 9], np.int32)), out_flat_cap=4 << 20)
    keys.update(out_flat_offset=g.alloc(4 * keys["out_flat_cap"]), out_meta_offset=g.alloc(20 * n))
    ours = b.op(**keys)
    floats = g.request(**keys)["out_floats"]
    # The peer: deposit grids of one common size for all stars, convolved in one batched FFT.
    side = 24

    def numpy_fftconvolve():
        dx = np.clip(np.einsum("ij,sj->si", omega, ja[:, 0]), -260, 260)
        dy = np.clip(np.einsum("ij,sj->si", omega, ja[:, 1]), -260, 260)
        u = dx - np.floor(dx.min(axis=1, keepdims=True)) + 4
        v = dy - np.floor(dy.min(axis=1, keepdims=True)) + 4
        grid = np.zeros((n, side, side))
        c, r = np.clip(np.floor(u).astype(int), 0, side - 2), np.clip(np.floor(v).astype(int), 0, side - 2)
        fx, fy = u - np.floor(u), v - np.floor(v)
        s = np.repeat(np.arange(n), n_part)
        for rr, cc, wt in ((r, c, (1 - fx) * (1 - fy)), (r, c + 1, fx * (1 - fy)), (r + 1, c, (1 - fx) * fy),
                           (r + 1, c + 1, fx * fy)):
            np.add.at(grid, (s, rr.ravel(), cc.ravel()), wt.ravel() / n_part)
        return signal.fftconvolve(grid, kern[None], mode="same", axes=(1, 2)).astype(f32)
    b.compare("build_kernels_batch 10k", ours, [("numpy deposit + scipy fftconvolve", numpy_fftconvolve)])

    flat = g.get(keys["out_flat_offset"], f32, floats)
    meta = g.get(keys["out_meta_offset"], np.int32, 5 * n).reshape(n, 5)
    kb, km = keys["out_flat_offset"], keys["out_meta_offset"]
    sf = rng.uniform(0.5, 2, (n, 3)).astype(f32)
    out = g.alloc(N * N * 12)
    ours = b.op(op="splat_kernels_rgb", h=N, w=N, n_items=n, kp_floats=floats, kp_buf_offset=kb, kp_meta_offset=km,
                sf_offset=g.put(sf), out_offset=out)
    # The vectorised peer: every patch pixel's index and value, added with np.add.at.
    sizes = meta[:, 1] * meta[:, 2]
    star = np.repeat(np.arange(n), sizes)
    local = np.arange(len(flat)) - np.repeat(meta[:, 0], sizes)
    yy = meta[star, 4] + local // meta[star, 2]
    xx = meta[star, 3] + local % meta[star, 2]
    inside = (yy >= 0) & (yy < N) & (xx >= 0) & (xx < N)
    idx, vals = (yy * N + xx)[inside], flat[inside]
    fac = sf[star[inside]]

    def numpy_splat():
        img = np.zeros((N * N, 3), f32)
        for c in range(3):
            np.add.at(img[:, c], idx, fac[:, c] * vals)
        return img
    b.compare("splat_kernels_rgb 10k", ours, [("numpy np.add.at", numpy_splat)])

    strip = g.put(rng.normal(0, 1, (N, N)).astype(f32))
    sg = g.put(rng.uniform(0.5, 2, (N, N)).astype(f32))
    ay = rng.uniform(1, 10, n)
    ours = b.op(op="eval_snr_eff_batch", h=N, w=N, strip_y0=0, strip_h=N, n_stars=n, kp_floats=floats,
                my_offset=strip, sgy_offset=sg, kp_buf_offset=kb, kp_meta_offset=km, ay_offset=g.put(ay),
                out_offset=g.alloc(8 * n))
    myv = g.get(strip, f32, N * N)
    sgv = g.get(sg, f32, N * N)

    def numpy_snr():
        k = vals.astype(np.float64)
        m, s = myv[idx].astype(np.float64), sgv[idx].astype(np.float64)
        a = ay[star[inside]]
        S = np.bincount(star[inside], k * k, n)
        V = np.bincount(star[inside], (0.01 * (m - a * k) ** 2 + s * s) * k * k, n)
        return ay / np.sqrt(np.maximum(V / np.maximum(S, 1e-30) ** 2, 1e-30))
    b.compare("eval_snr_eff_batch 10k", ours, [("numpy vectorised", numpy_snr)])

    d = g.put(rng.normal(1, 1, (N, N, 3)).astype(f32))
    wm = g.put(np.ones((N, N), np.uint8))
    tiles = 16
    ts = N // tiles
    boxes, sels = [], []
    cx = meta[:, 3] + meta[:, 2] // 2
    cy = meta[:, 4] + meta[:, 1] // 2
    for ty in range(tiles):
        for tx in range(tiles):
            boxes.append([tx * ts, ty * ts, (tx + 1) * ts, (ty + 1) * ts])
            sels.append(np.nonzero((cx // ts == tx) & (cy // ts == ty))[0])
    starts = np.cumsum([0] + [len(s) for s in sels]).astype(np.int32)
    tile_sels = np.concatenate(sels).astype(np.int32)
    cap = 400000
    ours = b.op(op="phot_assemble_tiles", w=N, strip_y0=0, strip_h=N, n_kp=n, kp_floats=floats, n_tiles=len(boxes),
                total_sels=len(tile_sels), total_sel_sum=len(tile_sels), out_triplets_cap=cap, d_offset=d,
                wmask_offset=wm, kp_buf_offset=kb, kp_meta_offset=km,
                tile_boxes_offset=g.put(np.array(boxes, np.int32)), tile_sel_starts_offset=g.put(starts),
                tile_sels_offset=g.put(tile_sels), out_tile_nnz_offset=g.alloc(4 * len(boxes)),
                out_rows_offset=g.alloc(4 * cap), out_cols_offset=g.alloc(4 * cap), out_vals_offset=g.alloc(8 * cap),
                out_atb_offset=g.alloc(24 * len(tile_sels)))
    dv = g.get(d, f32, N * N * 3).reshape(N * N, 3)

    def numpy_phot():
        k = vals.astype(np.float64)
        G = np.bincount(star[inside], k * k, n)
        rhs = [np.bincount(star[inside], dv[idx, c] * k, n) for c in range(3)]
        return G, rhs
    b.compare("phot_assemble_tiles 10k (diag+rhs)", ours, [("numpy vectorised (no pairs)", numpy_phot)])


def crowding(b, g, rng):
    g.next = 0
    n, nb, n_part, ndof = 100000, 20000, 8, 3
    omega = rng.normal(size=(n_part, ndof))
    cx, cy, cm = rng.uniform(0, N, n), rng.uniform(0, N, n), rng.uniform(10, 15, n)
    cj = rng.normal(0, 1, (n, 2, ndof))
    bx, by, bm = rng.uniform(0, N, nb), rng.uniform(0, N, nb), rng.uniform(6, 13, nb)
    ours = b.op(op="geom_filter_crowded", n_part=n_part, ndof=ndof, n_cand=n, n_bright=nb, omega_offset=g.put(omega),
                cand_x_offset=g.put(cx), cand_y_offset=g.put(cy), cand_m_offset=g.put(cm), cand_j_offset=g.put(cj),
                bright_x_offset=g.put(bx), bright_y_offset=g.put(by), bright_m_offset=g.put(bm),
                out_offset=g.alloc(n))

    def kdtree():
        d = np.stack([np.einsum("ij,sj->si", omega, cj[:, 0]), np.einsum("ij,sj->si", omega, cj[:, 1])], axis=2)
        rmax = np.hypot(d[..., 0], d[..., 1]).max(axis=1)
        d = d - d.mean(axis=1, keepdims=True)
        sxx, syy, sxy = (d[..., 0] ** 2).sum(1), (d[..., 1] ** 2).sum(1), (d[..., 0] * d[..., 1]).sum(1)
        th = np.arctan2(2 * sxy, sxx - syy) / 2
        s, co = np.sin(th), np.cos(th)
        along = co[:, None] * d[..., 0] + s[:, None] * d[..., 1]
        perp = co[:, None] * d[..., 1] - s[:, None] * d[..., 0]
        v = (along.max(1) - along.min(1)) / 2
        width = perp.max(1) - perp.min(1)
        R = np.maximum(rmax, 2 * v) + 13
        tree = spatial.cKDTree(np.stack([bx, by], 1))
        hits = tree.query_ball_point(np.stack([cx, cy], 1), R, workers=-1)
        keep = np.ones(n, np.uint8)
        for c, hs in enumerate(hits):
            if not hs:
                continue
            hs = np.asarray(hs)
            ux, uy = bx[hs] - cx[c], by[hs] - cy[c]
            a = np.abs(co[c] * ux + s[c] * uy)
            q = (ux * ux + uy * uy > 2.25) & (np.abs(co[c] * uy - s[c] * ux) < max(14, width[c] + 11))
            if (q & (((bm[hs] < cm[c] - 1.2) & (a < 2 * v[c] + 13)) | ((a < max(2 * v[c], 13)) & (bm[hs] < cm[c] + 0.5)))).any():
                keep[c] = 0
        return keep
    b.compare("geom_filter_crowded 100k/20k", ours, [("scipy.spatial.cKDTree", kdtree)])


def em(b, g, rng):
    g.next = 0
    n, ndof, k, p, nj = 50000, 5, 3, 4, 6
    P = n * p * nj
    qj = rng.normal(0, 2, (n, p, nj, 2)).astype(f32)
    qj2 = (qj ** 2).sum(-1).astype(f32)
    wv = rng.uniform(0.2, 1, (n, p)).astype(f32)
    lw = rng.normal(0, 0.5, (n, nj)).astype(f32)
    js = rng.normal(0, 0.3, (n, 2, ndof))
    rep = g.request(op="em_init", n_stars=n, ndof=ndof, p_counts_offset=g.put(np.full(n, p, np.int32)),
                    nj_counts_offset=g.put(np.full(n, nj, np.int32)), qj_offset=g.put(qj), qj2_offset=g.put(qj2),
                    wv_offset=g.put(wv), log_wj_offset=g.put(lw), js_offset=g.put(js))
    assert rep.get("ok"), rep
    omega = rng.normal(0, 1, (k, ndof))
    delta = rng.normal(0, 0.5, (n, 2))
    sigi = rng.uniform(0.8, 2.5, n)
    ours = b.op(op="em_step", k=k, omega_offset=g.put(omega), delta_offset=g.put(delta), sigi_offset=g.put(sigi),
                out_a_offset=g.alloc(8 * k * ndof * ndof), out_b_offset=g.alloc(8 * k * ndof),
                out_newd_offset=g.alloc(16 * n), out_newsigi_offset=g.alloc(8 * n), out_valid_offset=g.alloc(n))
    del P

    def numpy_em():
        mu = np.einsum("sxa,ca->scx", js, omega)  # n × k × 2
        m = (mu + delta[:, None, :]).astype(f32)
        K = (m ** 2).sum(-1)
        inv = (1 / (2 * sigi ** 2)).astype(f32)
        d2 = np.maximum(0, K[:, None, None, :] + qj2[..., None] - 2 * np.einsum("scx,slmx->slmc", m, qj))
        L = lw[:, None, :, None] - inv[:, None, None, None] * d2
        lmax = np.maximum(L.max(axis=(2, 3), keepdims=True), -4.5)
        e = np.exp(L - lmax)
        Z = np.exp(-4.5 - lmax) + e.sum(axis=(2, 3), keepdims=True)
        r = (wv[..., None, None] / Z) * e
        R = r.sum(axis=(1, 2))
        Y = np.einsum("slmc,slmx->scx", r, qj)
        T = (d2 * r).sum(axis=(1, 2, 3))
        S = r.sum(axis=(1, 2, 3))
        sig = np.clip(np.sqrt(T / (2 * np.maximum(S, 1e-12))), 1.0, 3.2)
        X = Y - delta[:, None, :] * R[..., None]
        B = np.einsum("sxa,scx->ca", js, X)
        jtj = np.einsum("sxa,sxb->sab", js, js)
        A = np.einsum("sc,sab->cab", R, jtj)
        nd = (Y.sum(1) - (R[..., None] * mu).sum(1)) / np.maximum(R.sum(1), 1e-12)[:, None]
        return A, B, nd, sig
    b.compare("em_step 50k", ours, [("numpy vectorised", numpy_em)])


if __name__ == "__main__":
    sys.exit(main())
