"""One request of every CPU operation of gantrix on random data, and the
independent references the tests check them against (from the operations'
formulas, with numpy and scipy)."""
import math

import numpy as np
from scipy import ndimage, signal

f32 = np.float32


# ----- grids -----------------------------------------------------------------

def axis_taps(s, n):
    scale = f32(s / n)
    t = (np.arange(n, dtype=f32) + f32(0.5)) * scale - f32(0.5)
    t = np.minimum(np.maximum(t, f32(0)), f32(s - 1))
    i0 = np.minimum(np.floor(t).astype(np.int64), s - 1)
    i1 = np.minimum(i0 + 1, s - 1)
    return i0, i1, t.astype(np.float64) - i0


def ref_upsample(g, h, w):
    g = g.astype(np.float64)
    y0, y1, fy = axis_taps(g.shape[0], h)
    x0, x1, fx = axis_taps(g.shape[1], w)
    fy, fx = fy[:, None], fx[None, :]
    g00, g01 = g[y0][:, x0], g[y0][:, x1]
    g10, g11 = g[y1][:, x0], g[y1][:, x1]
    return ((fy * g11 + (1 - fy) * g01) * fx + (1 - fx) * (fy * g10 + (1 - fy) * g00)).astype(f32)


def ref_upsample_add(a, b, h, w):
    ub = ref_upsample(b, h, w)
    ub = np.where(ub < 0, f32(0), ub)
    return ref_upsample(a, h, w) + ub


def ref_block_median(img, bg, mask):
    h, w = img.shape
    d = img - ref_upsample(bg, h, w)
    bh, bw = h // 4, w // 4
    out = np.full((bh, bw), np.nan, dtype=f32)
    for by in range(bh):
        for bx in range(bw):
            blk = d[4 * by:4 * by + 4, 4 * bx:4 * bx + 4].ravel()
            if mask is not None:
                blk = blk[mask[4 * by:4 * by + 4, 4 * bx:4 * bx + 4].ravel() == 0]
            blk = np.sort(np.maximum(blk[~np.isnan(blk)], f32(0)))
            n = len(blk)
            if n:
                out[by, bx] = blk[n // 2] if n % 2 else (blk[n // 2 - 1] + blk[n // 2]) * f32(0.5)
    return out


def case_upsample(g, rng):
    grid = rng.normal(size=(7, 5)).astype(f32)
    h, w = 61, 47
    gi, out = g.put(grid, odd=True), g.alloc(h * w * 4, odd=True)
    rep = g.request(op="bilinear_upsample", in_offset=gi, out_offset=out, hb=7, wb=5, h=h, w=w)
    return rep, {"out": g.get(out, f32, h * w).reshape(h, w)}, {"grid": grid, "h": h, "w": w}


def case_upsample_add(g, rng):
    a = rng.normal(size=(6, 9)).astype(f32)
    b = rng.normal(size=(4, 3)).astype(f32)
    b[1, 1] = np.nan
    h, w = 50, 41
    ai, bi, out = g.put(a), g.put(b, odd=True), g.alloc(h * w * 4)
    rep = g.request(op="bilinear_upsample_add", in_a_offset=ai, in_b_offset=bi, out_offset=out,
                    hba=6, wba=9, hbb=4, wbb=3, h=h, w=w)
    return rep, {"out": g.get(out, f32, h * w).reshape(h, w)}, {"a": a, "b": b, "h": h, "w": w}


def case_block_median(g, rng, masked):
    h, w = 45, 38
    img = rng.normal(1.0, 1.0, size=(h, w)).astype(f32)
    img[rng.random((h, w)) < 0.1] = np.nan
    img[0:4, 0:4] = np.nan
    bg = rng.normal(0.5, 0.2, size=(5, 4)).astype(f32)
    mask = (rng.random((h, w)) < 0.2).astype(np.uint8) * 3
    ii, bi, out = g.put(img, odd=True), g.put(bg), g.alloc((h // 4) * (w // 4) * 4, odd=True)
    keys = dict(op="block_median4_sub_bg", in_offset=ii, bg_grid_offset=bi, hb_bg=5, wb_bg=4, out_offset=out, h=h, w=w)
    if masked:
        keys["mask_offset"] = g.put(mask)
    rep = g.request(**keys)
    res = g.get(out, f32, (h // 4) * (w // 4)).reshape(h // 4, w // 4)
    return rep, {"out": res}, {"img": img, "bg": bg, "mask": mask if masked else None}


# ----- masks -----------------------------------------------------------------

def case_dilation(g, rng, radius):
    h, w = 70, 90
    m = (rng.random((h, w)) < 0.01).astype(np.uint8) * 7
    ii, out = g.put(m, odd=True), g.alloc(h * w)
    keys = dict(op="binary_dilation_u8", in_offset=ii, out_offset=out, h=h, w=w)
    if radius is not None:
        keys["iterations"] = radius
    rep = g.request(**keys)
    return rep, {"out": g.get(out, np.uint8, h * w).reshape(h, w)}, {"mask": m, "radius": 1 if radius is None else radius}


def ref_dilation(m, r):
    if r == 0:
        return (m != 0).astype(np.uint8)
    if not m.any():
        return np.zeros_like(m)
    d = ndimage.distance_transform_cdt(m == 0, metric="taxicab")
    return (d <= r).astype(np.uint8)


def blobs(rng, h, w, frac):
    noise = ndimage.gaussian_filter(rng.normal(size=(h, w)), 1.5)
    return (noise > np.quantile(noise, 1 - frac)).astype(np.uint8)


def case_remnant(g, rng, overlap_only, h=60, w=75, seed_frac=0.01):
    cand = blobs(rng, h, w, 0.25)
    seed = (rng.random((h, w)) < seed_frac).astype(np.uint8)
    base = (rng.random((h, w)) < 0.05).astype(np.uint8) * 9
    ci, si, bi, out = g.put(cand), g.put(seed, odd=True), g.put(base), g.alloc(h * w)
    rep = g.request(op="remnant_growth", cand_offset=ci, seed_offset=si, ext_offset=bi, amax=25,
                    overlap_only=overlap_only, out_offset=out, h=h, w=w)
    return rep, {"out": g.get(out, np.uint8, h * w).reshape(h, w)}, {
        "cand": cand, "seed": seed, "base": base, "amax": 25, "overlap_only": overlap_only}


def ref_remnant(cand, seed, base, amax, overlap_only):
    labels, n = ndimage.label(cand)
    touch_src = seed != 0 if overlap_only else ndimage.binary_dilation(seed != 0, np.ones((3, 3), bool))
    idx = labels.ravel()
    area = np.bincount(idx, minlength=n + 1)
    touches = np.bincount(idx, weights=touch_src.ravel(), minlength=n + 1) > 0
    overlaps = np.bincount(idx, weights=(base != 0).ravel(), minlength=n + 1) > 0
    touches[0] = False
    small = touches & (area <= amax)
    large = touches & (area > amax)
    grow = small | (large & overlaps & (not overlap_only))
    grown = grow[labels] & (labels > 0)
    out = np.where(grown, 1, (base != 0).astype(np.uint8)).astype(np.uint8)
    added = int((grown & (base == 0)).sum())
    return out, {"n_small": int(small.sum()), "added_px": added, "n_large": int(large.sum())}


def c_round(v):
    f = math.floor(abs(v))
    r = f + 1 if abs(v) - f >= 0.5 else f
    return int(math.copysign(r, v)) if r else 0


DIRS = [(1.0, 0.0), (0.9659258262890683, 0.25881904510252074), (0.8660254037844387, 0.49999999999999994),
        (0.7071067811865476, 0.7071067811865475), (0.5000000000000001, 0.8660254037844386),
        (0.25881904510252074, 0.9659258262890683), (6.123233995736766e-17, 1.0),
        (-0.25881904510252063, 0.9659258262890683), (-0.49999999999999983, 0.8660254037844387),
        (-0.7071067811865475, 0.7071067811865476), (-0.8660254037844387, 0.49999999999999994),
        (-0.9659258262890682, 0.258819045102521), (-1.0, 1.2246467991473532e-16),
        (-0.9659258262890683, -0.2588190451025208), (-0.8660254037844388, -0.4999999999999998),
        (-0.7071067811865479, -0.7071067811865471), (-0.5000000000000004, -0.8660254037844384),
        (-0.25881904510252063, -0.9659258262890683), (-1.8369701987210297e-16, -1.0),
        (0.2588190451025203, -0.9659258262890684), (0.5000000000000001, -0.8660254037844386),
        (0.7071067811865474, -0.7071067811865477), (0.8660254037844384, -0.5000000000000004),
        (0.9659258262890681, -0.25881904510252157)]


def case_clones(g, rng):
    h, w = 64, 72
    bj = (rng.normal(20, 3, size=(h, w, 3))).astype(f32)
    region = blobs(rng, h, w, 0.04)
    region[0:2, 0:2] = 1
    region[31:33, 29:33] = 1  # touches the fg square: smoothed
    forbid = (rng.random((h, w)) < 0.01).astype(np.uint8)
    fg = np.zeros((h, w), np.uint8)
    fg[30:34, 30:34] = 1
    bi, ri, fi, gi = g.put(bj, odd=True), g.put(region), g.put(forbid), g.put(fg, odd=True)
    out = g.alloc(h * w * 4, odd=True)
    rep = g.request(op="plan_isolated_clones", bj_offset=bi, region_offset=ri, forbid_offset=fi, fg_offset=gi,
                    out_offset=out, h=h, w=w)
    return rep, {"out": g.get(out, np.int16, 2 * h * w).reshape(h, w, 2)}, {
        "bj": bj, "region": region, "forbid": forbid, "fg": fg}


def ref_clones(bj, region, forbid, fg):
    h, w = region.shape
    labels, n = ndimage.label(region)
    out = np.full((h, w, 2), 32767, np.int16)
    counts = {"nclone": 0, "nsmooth": 0, "nfail": 0}
    for lab in range(1, n + 1):
        ys, xs = np.nonzero(labels == lab)  # row-major order
        y0, y1, x0, x1 = ys.min(), ys.max() + 1, xs.min(), xs.max() + 1
        count = len(ys)
        extent = max(y1 - y0, x1 - x0)
        plan, failed = None, False
        if not fg[ys, xs].any() and count <= 700 and extent <= 58:
            inv = 1.0 / count
            m = [sum(float(v) for v in bj[ys, xs, c]) * inv for c in range(3)]
            tol = max(m[0] + m[1] + m[2], 0.0) * 0.28 + 9
            best, seen = None, False
            for mult in (1.2, 1.6, 2.2, 3.0, 4.5, 7.0):
                R = mult * extent + 3.0
                for co, si in DIRS:
                    dx, dy = c_round(co * R), c_round(si * R)
                    if not (y1 + dy <= h and x1 + dx <= w and x0 + dx >= 0 and y0 + dy >= 0):
                        continue
                    seen = True
                    wf = int(forbid[ys + dy, xs + dx].astype(bool).sum()) * inv
                    if best is not None and wf > best[2]:
                        continue
                    s = [sum(float(v) for v in bj[ys + dy, xs + dx, c]) * inv for c in range(3)]
                    dist = abs(s[0] - m[0]) + abs(s[1] - m[1]) + abs(s[2] - m[2])
                    if dist > tol:
                        continue
                    if best is None or wf < best[2] or (wf == best[2] and dist < best[3]):
                        best = (dy, dx, wf, dist)
                if best is not None and best[2] == 0:
                    break
            if best is None:
                failed = not seen
            elif best[2] == 0:
                plan = best
        if plan:
            counts["nclone"] += 1
            out[ys, xs, 0], out[ys, xs, 1] = plan[0], plan[1]
        else:
            counts["nsmooth"] += 1
            counts["nfail"] += int(failed)
    return out, counts


# ----- star kernels and photometry ---------------------------------------------

def moffat(kh, kw, alpha, beta):
    y, x = np.mgrid[0:kh, 0:kw]
    r2 = (y - kh // 2) ** 2 + (x - kw // 2) ** 2
    return (1 + r2 / alpha ** 2) ** (-beta)


def kernel_inputs(rng):
    n, n_part, ndof = 12, 7, 3
    omega = rng.normal(size=(n_part, ndof))
    px = rng.uniform(10, 150, n)
    py = rng.uniform(10, 110, n)
    ja = rng.normal(0, 1.0, size=(n, 2, ndof))
    px[0], py[0] = 40.0, 30.0
    ja[0] = 0  # a point: the kernel itself
    ja[1, 0] = [400.0, 0, 0]  # a long trail along x: a transform above 512
    ja[1, 1] = 0
    m_idx = rng.integers(0, 2, n).astype(np.int32)
    kernels = [moffat(9, 9, 2.0, 2.5), moffat(7, 11, 1.5, 3.0)]
    mof_buf = np.concatenate([k.ravel() for k in kernels])
    mof_meta = np.array([0, 9, 9, 81, 7, 11], np.int32)
    return dict(n=n, n_part=n_part, ndof=ndof, omega=omega, px=px, py=py, ja=ja, m_idx=m_idx, kernels=kernels,
                mof_buf=mof_buf, mof_meta=mof_meta)


def ref_kernel(inp, s):
    omega, ja = inp["omega"], inp["ja"][s]
    k = inp["kernels"][inp["m_idx"][s]]
    kh, kw = k.shape
    xs = inp["px"][s] + np.clip(omega @ ja[0], -260, 260)
    ys = inp["py"][s] + np.clip(omega @ ja[1], -260, 260)
    half = (kh - 1) // 2
    x0, y0 = math.floor(xs.min()) - half, math.floor(ys.min()) - half
    pw = max(math.ceil(xs.max()) - math.floor(xs.min()) + 2 * half + 2, 1)
    ph = max(math.ceil(ys.max()) - math.floor(ys.min()) + 2 * half + 2, 1)
    raster = np.zeros((ph, pw))
    for x, y in zip(xs, ys):
        u, v = x - x0, y - y0
        c, r = math.floor(u), math.floor(v)
        fx, fy = u - c, v - r
        for rr, cc, wt in ((r, c, (1 - fx) * (1 - fy)), (r, c + 1, fx * (1 - fy)), (r + 1, c, (1 - fx) * fy),
                           (r + 1, c + 1, fx * fy)):
            if 0 <= rr < ph and 0 <= cc < pw:
                raster[rr, cc] += wt
    raster *= 1.0 / len(xs)
    o = signal.convolve2d(raster, k, mode="full")[kh // 2:kh // 2 + ph, kw // 2:kw // 2 + pw]
    o = np.where(o > 0, o, 0)
    thr = 0.001 * o.max()
    rows, cols = np.nonzero(o > thr)
    if len(rows) == 0:
        return (1, 1, x0, y0), np.zeros((1, 1), f32)
    r0, r1, c0, c1 = rows.min(), rows.max() + 1, cols.min(), cols.max() + 1
    return (r1 - r0, c1 - c0, x0 + c0, y0 + r0), o[r0:r1, c0:c1]


def case_build_kernels(g, rng):
    inp = kernel_inputs(rng)
    keys = dict(op="build_kernels_batch", n_part=inp["n_part"], ndof=inp["ndof"], n_stars=inp["n"], n_mof=2,
                mof_buf_len=len(inp["mof_buf"]), omega_offset=g.put(inp["omega"], odd=True),
                px_offset=g.put(inp["px"]), py_offset=g.put(inp["py"], odd=True), ja_offset=g.put(inp["ja"]),
                m_idx_offset=g.put(inp["m_idx"], odd=True), mof_buf_offset=g.put(inp["mof_buf"]),
                mof_meta_offset=g.put(inp["mof_meta"], odd=True))
    cap = 20000
    keys.update(out_flat_offset=g.alloc(cap * 4, odd=True), out_flat_cap=cap, out_meta_offset=g.alloc(5 * inp["n"] * 4))
    rep = g.request(**keys)
    f = rep.get("out_floats", 0)
    flat = g.get(keys["out_flat_offset"], f32, f)
    meta = g.get(keys["out_meta_offset"], np.int32, 5 * inp["n"]).reshape(-1, 5)
    return rep, {"flat": flat, "meta": meta}, {"inp": inp, "keys": keys}


def patch_set(rng, n, h, w, y_from=-4, size=9):
    """Random patches, some partly outside an h × w image."""
    metas, flat = [], []
    for _ in range(n):
        ph, pw = rng.integers(1, size, 2)
        x0, y0 = int(rng.integers(-4, w)), int(rng.integers(y_from, h))
        metas.append([sum(len(a) for a in flat), ph, pw, x0, y0])
        flat.append(rng.uniform(0, 1, ph * pw).astype(f32))
    return np.concatenate(flat), np.array(metas, np.int32)


def case_splat(g, rng):
    h, w, n = 40, 52, 30
    flat, meta = patch_set(rng, n, h, w)
    sf = rng.uniform(0.5, 2, (n, 3)).astype(f32)
    out = g.alloc(h * w * 12, odd=True)
    keys = dict(op="splat_kernels_rgb", h=h, w=w, n_items=n, kp_floats=len(flat), kp_buf_offset=g.put(flat),
                kp_meta_offset=g.put(meta, odd=True), sf_offset=g.put(sf), out_offset=out)
    rep = g.request(**keys)
    return rep, {"out": g.get(out, f32, h * w * 3).reshape(h, w, 3)}, {"flat": flat, "meta": meta, "sf": sf}


def ref_splat(flat, meta, sf, h, w):
    out = np.zeros((h, w, 3), f32)
    for i, (off, ph, pw, x0, y0) in enumerate(meta):
        k = flat[off:off + ph * pw].reshape(ph, pw)
        r0, r1 = max(y0, 0), min(y0 + ph, h)
        c0, c1 = max(x0, 0), min(x0 + pw, w)
        if r0 >= r1 or c0 >= c1:
            continue
        kk = k[r0 - y0:r1 - y0, c0 - x0:c1 - x0]
        for c in range(3):
            out[r0:r1, c0:c1, c] += sf[i, c] * kk
    return out


def case_snr(g, rng):
    h, w, n = 60, 50, 25
    flat, meta = patch_set(rng, n, h, w)
    meta[:, 4] = np.clip(meta[:, 4], 10, 40)  # every patch within the strip's rows
    meta[0, 4] = -20  # wholly above the image: 0
    strip_y0, strip_h = 8, 44
    my = rng.normal(0, 1, (strip_h, w)).astype(f32)
    sgy = rng.uniform(0.5, 2, (strip_h, w)).astype(f32)
    ay = rng.uniform(1, 10, n)
    out = g.alloc(8 * n, odd=True)
    rep = g.request(op="eval_snr_eff_batch", h=h, w=w, strip_y0=strip_y0, strip_h=strip_h, n_stars=n,
                    kp_floats=len(flat), eps_snr=0.2, my_offset=g.put(my, odd=True), sgy_offset=g.put(sgy),
                    kp_buf_offset=g.put(flat, odd=True), kp_meta_offset=g.put(meta), ay_offset=g.put(ay, odd=True),
                    out_offset=out)
    return rep, {"out": g.get(out, np.float64, n)}, dict(flat=flat, meta=meta, my=my, sgy=sgy, ay=ay, h=h, w=w,
                                                         strip_y0=strip_y0, eps=0.2)


def ref_snr(flat, meta, my, sgy, ay, h, w, strip_y0, eps):
    out = []
    for s, (off, ph, pw, x0, y0) in enumerate(meta):
        r0, r1 = max(0, -y0), min(ph, h - y0)
        c0, c1 = max(0, -x0), min(pw, w - x0)
        if r0 >= r1 or c0 >= c1:
            out.append(0.0)
            continue
        k = flat[off:off + ph * pw].reshape(ph, pw)[r0:r1, c0:c1].astype(np.float64)
        ys = slice(y0 + r0 - strip_y0, y0 + r1 - strip_y0)
        xs = slice(x0 + c0, x0 + c1)
        m, sg = my[ys, xs].astype(np.float64), sgy[ys, xs].astype(np.float64)
        S = (k * k).sum()
        T = ((eps * eps * (m - ay[s] * k) ** 2 + sg * sg) * k * k).sum()
        out.append(ay[s] / math.sqrt(max(T / max(S, 1e-30) ** 2, 1e-30)))
    return np.array(out)


def case_phot(g, rng):
    w, strip_y0, strip_h, n = 64, 16, 40, 40
    flat, meta = patch_set(rng, n, strip_y0 + strip_h, w, y_from=strip_y0 - 4, size=14)
    d = rng.normal(1, 1, (strip_h, w, 3)).astype(f32)
    wmask = (rng.random((strip_h, w)) < 0.9).astype(np.uint8)
    boxes = np.array([[0, 16, 32, 36], [32, 16, 64, 36], [0, 36, 64, 56], [10, 20, 10, 30]], np.int32)
    sels = [rng.choice(n, 12, replace=False) for _ in range(3)] + [np.array([], np.int64)]
    starts = np.cumsum([0] + [len(s) for s in sels]).astype(np.int32)
    tile_sels = np.concatenate(sels).astype(np.int32)
    cap = 2000
    keys = dict(op="phot_assemble_tiles", w=w, strip_y0=strip_y0, strip_h=strip_h, n_kp=n, kp_floats=len(flat),
                n_tiles=len(boxes), total_sels=len(tile_sels), total_sel_sum=len(tile_sels), out_triplets_cap=cap,
                d_offset=g.put(d, odd=True), wmask_offset=g.put(wmask), kp_buf_offset=g.put(flat, odd=True),
                kp_meta_offset=g.put(meta), tile_boxes_offset=g.put(boxes, odd=True),
                tile_sel_starts_offset=g.put(starts), tile_sels_offset=g.put(tile_sels, odd=True),
                out_tile_nnz_offset=g.alloc(4 * len(boxes), odd=True), out_rows_offset=g.alloc(4 * cap),
                out_cols_offset=g.alloc(4 * cap, odd=True), out_vals_offset=g.alloc(8 * cap),
                out_atb_offset=g.alloc(8 * 3 * len(tile_sels), odd=True))
    rep = g.request(**keys)
    T = rep.get("total_nnz", 0)
    res = {"nnz": g.get(keys["out_tile_nnz_offset"], np.int32, len(boxes)),
           "rows": g.get(keys["out_rows_offset"], np.int32, T), "cols": g.get(keys["out_cols_offset"], np.int32, T),
           "vals": g.get(keys["out_vals_offset"], np.float64, T),
           "atb": g.get(keys["out_atb_offset"], np.float64, 3 * len(tile_sels))}
    return rep, res, dict(flat=flat, meta=meta, d=d, wmask=wmask, boxes=boxes, sels=sels, strip_y0=strip_y0)


def ref_phot(flat, meta, d, wmask, boxes, sels, strip_y0):
    tiles = []
    for box, sel in zip(boxes, sels):
        bx0, by0, bx1, by1 = box
        trip, atb, act = {}, np.zeros((len(sel), 3)), []
        for j, s in enumerate(sel):
            off, ph, pw, x0, y0 = meta[s]
            k = flat[off:off + ph * pw].reshape(ph, pw)
            thr = 0.001 * max(0.0, float(k.max()))
            c0, c1, r0, r1 = max(bx0, x0), min(bx1, x0 + pw), max(by0, y0), min(by1, y0 + ph)
            if c0 >= c1 or r0 >= r1:
                continue
            kk = k[r0 - y0:r1 - y0, c0 - x0:c1 - x0].astype(np.float64)
            use = (wmask[r0 - strip_y0:r1 - strip_y0, c0:c1] != 0) & (kk > thr)
            G = (kk[use] ** 2).sum()
            atb[j] = [(d[r0 - strip_y0:r1 - strip_y0, c0:c1, c].astype(np.float64)[use] * kk[use]).sum()
                      for c in range(3)]
            if G != 0:
                trip[(j, j)] = G
                act.append((j, k, thr, x0, y0, c0, c1, r0, r1))
        for a in act:
            for b in act:
                if a[0] >= b[0]:
                    continue
                c0, c1, r0, r1 = max(a[5], b[5]), min(a[6], b[6]), max(a[7], b[7]), min(a[8], b[8])
                if c0 >= c1 or r0 >= r1:
                    continue
                ka = a[1][r0 - a[4]:r1 - a[4], c0 - a[3]:c1 - a[3]].astype(np.float64)
                kb = b[1][r0 - b[4]:r1 - b[4], c0 - b[3]:c1 - b[3]].astype(np.float64)
                use = (wmask[r0 - strip_y0:r1 - strip_y0, c0:c1] != 0) & (ka > a[2]) & (kb > b[2])
                S = (ka[use] * kb[use]).sum()
                if S != 0:
                    trip[(a[0], b[0])] = S
                    trip[(b[0], a[0])] = S
        tiles.append((trip, atb.ravel()))
    return tiles


def case_geom(g, rng):
    n, nb, n_part, ndof = 1500, 300, 9, 3
    omega = rng.normal(size=(n_part, ndof))
    cx, cy = rng.uniform(0, 800, n), rng.uniform(0, 600, n)
    cm = rng.uniform(8, 14, n)
    cj = rng.normal(0, 2, (n, 2, ndof))
    bx, by = rng.uniform(0, 800, nb), rng.uniform(0, 600, nb)
    bm = rng.uniform(5, 13, nb)
    bx[0] = np.nan
    out = g.alloc(n, odd=True)
    rep = g.request(op="geom_filter_crowded", n_part=n_part, ndof=ndof, n_cand=n, n_bright=nb,
                    omega_offset=g.put(omega, odd=True), cand_x_offset=g.put(cx), cand_y_offset=g.put(cy, odd=True),
                    cand_m_offset=g.put(cm), cand_j_offset=g.put(cj, odd=True), bright_x_offset=g.put(bx),
                    bright_y_offset=g.put(by), bright_m_offset=g.put(bm, odd=True), iso=1.3, srch=4.0, r_val=20,
                    out_offset=out)
    return rep, {"out": g.get(out, np.uint8, n)}, dict(omega=omega, cx=cx, cy=cy, cm=cm, cj=cj, bx=bx, by=by, bm=bm,
                                                       iso=1.3, dm=0.5, srch=4.0, q=9.0)


def ref_geom(omega, cx, cy, cm, cj, bx, by, bm, iso, dm, srch, q):
    ok = np.isfinite(bx) & np.isfinite(by)
    bx, by, bm = bx[ok], by[ok], bm[ok]
    keep = np.ones(len(cx), np.uint8)
    for c in range(len(cx)):
        dvec = np.stack([omega @ cj[c, 0], omega @ cj[c, 1]], axis=1)
        rmax = np.hypot(dvec[:, 0], dvec[:, 1]).max()
        dvec = dvec - dvec.mean(axis=0)
        sxx, syy, sxy = (dvec[:, 0] ** 2).sum(), (dvec[:, 1] ** 2).sum(), (dvec[:, 0] * dvec[:, 1]).sum()
        A, B = sxx - syy, 2 * sxy
        s, co = (0.0, 1.0)
        if math.hypot(A, B) > 1e-30:
            th = math.atan2(B, A) / 2
            s, co = math.sin(th), math.cos(th)
        along = co * dvec[:, 0] + s * dvec[:, 1]
        perp = co * dvec[:, 1] - s * dvec[:, 0]
        v = (along.max() - along.min()) / 2
        width = perp.max() - perp.min()
        R = max(iso * rmax, 2 * v) + srch + 8
        aq, aw, ap = max(q, width + srch + 6), 2 * v + srch + 8, max(2 * iso * v, srch + 8)
        ux, uy = bx - cx[c], by - cy[c]
        d2 = ux * ux + uy * uy
        a = np.abs(co * ux + s * uy)
        hit = (d2 > 2.25) & (d2 <= R * R) & (np.abs(co * uy - s * ux) < aq) & (
            ((bm < cm[c] - 1.2) & (a < aw)) | ((a < ap) & (bm < cm[c] + dm)))
        if hit.any():
            keep[c] = 0
    return keep


# ----- EM ----------------------------------------------------------------------

def em_inputs(rng):
    n, ndof, k = 20, 5, 3
    p = rng.integers(1, 5, n).astype(np.int32)
    nj = rng.integers(1, 6, n).astype(np.int32)
    p[3], nj[4] = 0, 0
    P = int((p * nj).sum())
    qj = rng.normal(0, 2, 2 * P).astype(f32)
    qj2 = (qj[0::2] ** 2 + qj[1::2] ** 2).astype(f32)
    wv = rng.uniform(0.2, 1, int(p.sum())).astype(f32)
    lw = rng.normal(0, 0.5, int(nj.sum())).astype(f32)
    js = rng.normal(0, 0.3, (n, 2, ndof))
    omega = rng.normal(0, 1, (k, ndof))
    delta = rng.normal(0, 0.5, (n, 2))
    sigi = rng.uniform(0.8, 2.5, n)
    return dict(n=n, ndof=ndof, k=k, p=p, nj=nj, qj=qj, qj2=qj2, wv=wv, lw=lw, js=js, omega=omega, delta=delta,
                sigi=sigi, sig=1.0)


def case_em(g, rng):
    e = em_inputs(rng)
    rep1 = g.request(op="em_init", n_stars=e["n"], ndof=e["ndof"], p_counts_offset=g.put(e["p"], odd=True),
                     nj_counts_offset=g.put(e["nj"]), qj_offset=g.put(e["qj"], odd=True), qj2_offset=g.put(e["qj2"]),
                     wv_offset=g.put(e["wv"], odd=True), log_wj_offset=g.put(e["lw"]), js_offset=g.put(e["js"], odd=True))
    n, k, ndof = e["n"], e["k"], e["ndof"]
    outs = dict(out_a_offset=g.alloc(8 * k * ndof * ndof, odd=True), out_b_offset=g.alloc(8 * k * ndof),
                out_newd_offset=g.alloc(16 * n, odd=True), out_newsigi_offset=g.alloc(8 * n),
                out_valid_offset=g.alloc(n, odd=True))
    rep2 = g.request(op="em_step", k=k, sig=e["sig"], omega_offset=g.put(e["omega"]),
                     delta_offset=g.put(e["delta"], odd=True), sigi_offset=g.put(e["sigi"]), **outs)
    rep3 = g.request(op="em_free")
    res = {"A": g.get(outs["out_a_offset"], np.float64, k * ndof * ndof), "B": g.get(outs["out_b_offset"], np.float64, k * ndof),
           "newd": g.get(outs["out_newd_offset"], np.float64, 2 * n),
           "newsigi": g.get(outs["out_newsigi_offset"], np.float64, n),
           "valid": g.get(outs["out_valid_offset"], np.uint8, n)}
    return (rep1, rep2, rep3), res, e


def ref_em(e):
    n, k, ndof = e["n"], e["k"], e["ndof"]
    sig_cap = max(e["sig"] * 1.8, 3.2)
    A, B = np.zeros((k, ndof, ndof)), np.zeros((k, ndof))
    newd, newsigi, valid = np.zeros((n, 2)), e["sigi"].copy(), np.zeros(n, np.uint8)
    aq = aw = al = 0
    for s in range(n):
        p, nj = int(e["p"][s]), int(e["nj"][s])
        qj = e["qj"][2 * aq:2 * (aq + p * nj)].reshape(p, nj, 2)
        qj2 = e["qj2"][aq:aq + p * nj].reshape(p, nj)
        wv, lw = e["wv"][aw:aw + p], e["lw"][al:al + nj]
        aq, aw, al = aq + p * nj, aw + p, al + nj
        if p == 0 or nj == 0:
            continue
        J = e["js"][s]
        dx, dy = e["delta"][s]
        inv = f32(1.0) / f32(2.0 * e["sigi"][s] ** 2)
        mu = e["omega"] @ J.T  # k × 2
        m = (mu + [dx, dy]).astype(f32)
        K = m[:, 0] * m[:, 0] + m[:, 1] * m[:, 1]
        R, Y, T, S = np.zeros(k), np.zeros((k, 2)), 0.0, 0.0
        for l in range(p):
            q = qj[l]  # nj × 2
            d2 = np.maximum(f32(0), K[None, :] + qj2[l][:, None] - f32(2) * (m[None, :, 0] * q[:, 0:1] + m[None, :, 1] * q[:, 1:2]))
            L = lw[:, None] - inv * d2
            lmax = max(f32(-4.5), L.max())
            ex = np.exp(L - lmax)
            Z = np.exp(f32(-4.5) - lmax) + ex.sum(dtype=np.float64)
            r = ((wv[l] / f32(Z)) * ex).astype(np.float64)
            R += r.sum(axis=0)
            Y += np.einsum("mc,md->cd", r, q.astype(np.float64))
            T += (d2.astype(np.float64) * r).sum()
            S += r.sum()
        sn = math.sqrt(T / (2 * max(S, 1e-12)))
        newsigi[s] = min(max(e["sig"], sn), sig_cap)
        X = Y - np.outer(R, [dx, dy])
        valid[s] = 1
        newd[s] = (Y.sum(axis=0) - (R[:, None] * mu).sum(axis=0)) / max(R.sum(), 1e-12)
        jtj = J.T @ J
        for c in range(k):
            A[c] += R[c] * jtj
            B[c] += J[0] * X[c, 0] + J[1] * X[c, 1]
    return dict(A=A.ravel(), B=B.ravel(), newd=newd.ravel(), newsigi=newsigi, valid=valid)


def run_all(g, seed=7):
    """Every case once on one client; the outputs by case name, for comparing
    modes byte for byte."""
    rng = np.random.default_rng(seed)
    results = {}
    for name, fn in [("upsample", case_upsample), ("upsample_add", case_upsample_add),
                     ("median", lambda g, r: case_block_median(g, r, False)),
                     ("median_masked", lambda g, r: case_block_median(g, r, True)),
                     ("dilation1", lambda g, r: case_dilation(g, r, None)),
                     ("dilation15", lambda g, r: case_dilation(g, r, 15)),
                     ("remnant", lambda g, r: case_remnant(g, r, False)),
                     ("remnant_overlap", lambda g, r: case_remnant(g, r, True)),
                     ("clones", case_clones), ("kernels", case_build_kernels), ("splat", case_splat),
                     ("snr", case_snr), ("phot", case_phot), ("geom", case_geom), ("em", case_em)]:
        rep, out, _ = fn(g, rng)
        results[name] = (rep, {k: v.tobytes() for k, v in out.items()})
    return results
