"""numpy and scipy references of gantrix's GPU filters, written from the
operations' definitions (block statistics, the background stages' grid
steps, line detection, the stripe corrections and the sky inpainting), and
small helpers to send a filter request over the shared file."""
import numpy as np
from scipy import ndimage as ndi

f32 = np.float32
SHM = {"in": "__shm__", "out": "__shm__"}


def run(g, op, img, out_floats=None, **keys):
    """Writes `img`, runs `op` on it and returns (reply, output floats)."""
    h, w = img.shape
    i = g.put(np.ascontiguousarray(img, f32))
    n = out_floats if out_floats is not None else h * w
    o = g.alloc(4 * n)
    rep = g.request(op=op, **SHM, in_offset=i, out_offset=o, h=h, w=w, **keys)
    return rep, g.get(o, f32, n)


# ---- block statistics ----

def mid(vals):
    """Median of a sorted float32 vector: the middle one, or the f32 mean of
    the two middle ones."""
    n = len(vals)
    if n == 0:
        return f32(np.nan)
    if n % 2:
        return vals[n // 2]
    return f32(f32(0.5) * (vals[n // 2 - 1] + vals[n // 2]))


def block_median4(img):
    h, w = img.shape
    h4, w4 = max(h // 4, 1), max(w // 4, 1)
    out = np.empty((h4, w4), f32)
    for by in range(h4):
        for bx in range(w4):
            b = img[4 * by:4 * by + 4, 4 * bx:4 * bx + 4].ravel()
            out[by, bx] = mid(np.sort(b[~np.isnan(b)]))
    return out


def block_stats32(img, mask=None):
    h, w = img.shape
    hb, wb = h // 32, w // 32
    med = np.empty((hb, wb), f32)
    sig = np.empty((hb, wb), f32)
    for by in range(hb):
        for bx in range(wb):
            b = img[32 * by:32 * by + 32, 32 * bx:32 * bx + 32].ravel()
            ok = ~np.isnan(b) & (np.abs(b) < 3.0e38)
            if mask is not None:
                ok &= ~(mask[32 * by:32 * by + 32, 32 * bx:32 * bx + 32].ravel() > 0.5)
            v = np.sort(b[ok])
            m = mid(v)
            med[by, bx] = m
            sig[by, bx] = f32(1.4826) * mid(np.sort(np.abs(v - m))) if len(v) else np.nan
    return med, sig


# ---- grid kernels ----

def grid_sample(grid, h, w):
    """Bilinear sample of a gh × gw grid at every pixel of h × w (float32,
    cell centres at (cell + 0.5)·(w/gw) − 0.5, edges held)."""
    gh, gw = grid.shape
    grid = grid.astype(f32)
    u = (np.arange(w, dtype=f32) + f32(0.5)) * f32(f32(gw) / f32(w)) - f32(0.5)
    v = (np.arange(h, dtype=f32) + f32(0.5)) * f32(f32(gh) / f32(h)) - f32(0.5)
    u = np.clip(u, 0, max(gw - 1, 0)).astype(f32)
    v = np.clip(v, 0, max(gh - 1, 0)).astype(f32)
    x0 = np.floor(u).astype(int)
    y0 = np.floor(v).astype(int)
    x1 = np.minimum(x0 + 1, gw - 1)
    y1 = np.minimum(y0 + 1, gh - 1)
    fx = (u - x0).astype(f32)[None, :]
    fy = (v - y0).astype(f32)[:, None]
    g00 = grid[y0][:, x0]
    g01 = grid[y1][:, x0]
    g10 = grid[y0][:, x1]
    g11 = grid[y1][:, x1]
    return ((1 - fx) * ((1 - fy) * g00 + fy * g01) + fx * ((1 - fy) * g10 + fy * g11)).astype(f32)


def gauss(img, sigma):
    """The filters' Gaussian: radius ⌊4σ + 0.5⌋ (at least 1), reflecting."""
    if sigma <= 0:
        return img.astype(np.float64)
    return ndi.gaussian_filter(img.astype(np.float64), sigma, truncate=max(int(4 * sigma + 0.5), 1) / sigma + 1e-9,
                               mode="reflect")


def pct_rank(pct):
    p = min(max(pct, 0.0), 100.0) / 100.0 * 24.0
    return int(np.floor(p + 0.5))


def bg_stage2(img, grid, mask=None):
    h, w = img.shape
    full = grid_sample(grid, h, w)
    pos = np.maximum(img - full, 0).astype(f32)
    if mask is not None:
        pos[mask > 0.5] = np.nan
    return full, block_median4(pos)


def bg_stage3(full, sub4, pct=45.0, smooth=1.2, sg_grid=None):
    h, w = full.shape
    pr = ndi.rank_filter(sub4.astype(f32), pct_rank(pct), size=5, mode="reflect")
    sm = gauss(pr, smooth).astype(f32)
    res = grid_sample(sm, h, w)
    bgd = full + np.maximum(res, 0)
    sg = grid_sample(sg_grid, h, w) if sg_grid is not None else None
    return bgd, sg


# ---- line detection ----

def sample_zero(img, px, py):
    h, w = img.shape
    x0 = np.floor(px).astype(int)
    y0 = np.floor(py).astype(int)
    fx = (px - x0).astype(f32)
    fy = (py - y0).astype(f32)
    out = np.zeros(px.shape, f32)
    for dx, dy, wt in ((0, 0, (1 - fx) * (1 - fy)), (1, 0, fx * (1 - fy)), (0, 1, (1 - fx) * fy), (1, 1, fx * fy)):
        xx, yy = x0 + dx, y0 + dy
        ok = (xx >= 0) & (xx < w) & (yy >= 0) & (yy < h)
        out += np.where(ok, wt * img[np.clip(yy, 0, h - 1), np.clip(xx, 0, w - 1)], 0).astype(f32)
    return out


def detect_lines(img, inv_sig, half=15, q=7, off=5, nang=36):
    h, w = img.shape
    img = img.astype(f32)
    ys, xs = np.mgrid[0:h, 0:w].astype(f32)
    n_outer, n_inner, n_side = f32(max(half - q, 1)), f32(max(q, 1)), f32(2 * half + 1)
    best = np.full((h, w), -1e30, f32)
    bang = np.zeros((h, w), f32)
    for k in range(nang):
        th = f32(k) * f32(f32(np.pi) / f32(nang))
        c, s = f32(np.cos(th)), f32(np.sin(th))
        qs = [np.zeros((h, w), f32) for _ in range(4)]
        s0 = np.zeros((h, w), f32)
        s1 = np.zeros((h, w), f32)
        for t in range(-half, half + 1):
            px = xs + f32(t) * c
            py = ys + f32(t) * s
            if t != 0:
                v = sample_zero(img, px, py)
                qi = 0 if t <= -q - 1 else 1 if t <= -1 else 2 if t <= q else 3
                qs[qi] += v
            s0 += sample_zero(img, px + f32(off) * s, py - f32(off) * c)
            s1 += sample_zero(img, px - f32(off) * s, py + f32(off) * c)
        mq = np.minimum(np.minimum(qs[0] / n_outer, qs[1] / n_inner), np.minimum(qs[2] / n_inner, qs[3] / n_outer))
        side = np.maximum(np.maximum(s0 / n_side, s1 / n_side), 0)
        r = np.where(mq > 3 * side, (mq - side) * inv_sig, 0).astype(f32)
        better = r > best
        best = np.where(better, r, best)
        bang = np.where(better, f32(k), bang)
    return best, bang


# ---- stripe corrections ----

def grid_dirs(grid, h, w, step):
    """Per-pixel unit tangent and normal from an ny × nx × 4 direction grid."""
    ny, nx = grid.shape[:2]
    st = f32(max(step, 1))
    gx = np.clip((np.arange(w, dtype=f32) + f32(0.5)) / st - f32(0.5), 0, max(nx - 1, 0)).astype(f32)
    gy = np.clip((np.arange(h, dtype=f32) + f32(0.5)) / st - f32(0.5), 0, max(ny - 1, 0)).astype(f32)
    x0 = np.floor(gx).astype(int)
    y0 = np.floor(gy).astype(int)
    x1 = np.minimum(x0 + 1, nx - 1)
    y1 = np.minimum(y0 + 1, ny - 1)
    fx = (gx - x0)[None, :, None]
    fy = (gy - y0)[:, None, None]
    g = grid.astype(f32)
    v = (1 - fx) * ((1 - fy) * g[y0][:, x0] + fy * g[y1][:, x0]) + fx * ((1 - fy) * g[y0][:, x1] + fy * g[y1][:, x1])
    t = v[..., :2] / np.maximum(np.linalg.norm(v[..., :2], axis=-1, keepdims=True), 1e-6)
    n = v[..., 2:] / np.maximum(np.linalg.norm(v[..., 2:], axis=-1, keepdims=True), 1e-6)
    return t.astype(f32), n.astype(f32)


def stripe_line_1d(img, grid, step, half_r=8, use_normal=False, op=0, valid=None):
    h, w = img.shape
    t, n = grid_dirs(grid, h, w, step)
    u = n if use_normal else t
    r = max(half_r, 1)
    out = np.empty((h, w), f32)
    for y in range(h):
        for x in range(w):
            ux, uy = u[y, x]
            vals, cnt, prev = [], 0, None
            for s in range(-r, r + 1):
                o = (int(np.round(f32(s) * ux)), int(np.round(f32(s) * uy)))
                if prev is not None and o == prev:
                    continue
                prev = o
                px, py = x + o[0], y + o[1]
                inside = 0 <= px < w and 0 <= py < h
                if op == 0:
                    vals.append(img[min(max(py, 0), h - 1), min(max(px, 0), w - 1)])
                elif op == 1:
                    if inside and valid[py, px] > 0.5:
                        vals.append(img[py, px])
                elif op == 2:
                    vals.append(img[py, px] if inside else f32(0))
                elif inside:
                    vals.append(img[py, px])
            if op in (0, 1):
                out[y, x] = np.sum(np.array(vals, f32), dtype=f32) / f32(max(len(vals), 1)) if vals else img[y, x]
            elif op == 2:
                out[y, x] = min(vals)
            else:
                out[y, x] = max(vals)
    return out


def sample_clamped(img, valid, px, py):
    h, w = img.shape
    x = min(max(px, 0.0), w - 1.0)
    y = min(max(py, 0.0), h - 1.0)
    x0, y0 = int(np.floor(x)), int(np.floor(y))
    x1, y1 = min(x0 + 1, w - 1), min(y0 + 1, h - 1)
    fx, fy = x - x0, y - y0
    ok = valid is None or all(valid[yy, xx] > 0.5 for yy, xx in ((y0, x0), (y0, x1), (y1, x0), (y1, x1)))
    v = (1 - fx) * ((1 - fy) * img[y0, x0] + fy * img[y1, x0]) + fx * ((1 - fy) * img[y0, x1] + fy * img[y1, x1])
    return v, ok


def median_of(vals):
    v = sorted(vals)
    k = len(v)
    return v[k // 2] if k % 2 else 0.5 * (v[k // 2 - 1] + v[k // 2])


def stripe_cross_bilat(img, grid, step, d0=4.0, d1=9.0, valid=None, joint=False):
    """The four planes (bg, negative side, positive side, ok)."""
    h, w = img.shape
    _, n = grid_dirs(grid, h, w, step)
    out = np.zeros((4, h, w), np.float64)
    ds = [d0 + k * 0.25 * (d1 - d0) for k in range(5)]
    for y in range(h):
        for x in range(w):
            nx, ny = (float(c) for c in n[y, x])
            neg, pos = [], []
            for d in ds:
                v, ok = sample_clamped(img, valid, x - nx * d, y - ny * d)
                if ok:
                    neg.append(v)
                v, ok = sample_clamped(img, valid, x + nx * d, y + ny * d)
                if ok:
                    pos.append(v)
            own = float(img[y, x])
            if joint:
                both = neg + pos
                bg = median_of(both) if both else own
                out[:, y, x] = (bg, bg, bg, 1.0 if both else 0.0)
                continue
            mn = median_of(neg) if neg else 0.0
            mp = median_of(pos) if pos else 0.0
            bg = 0.5 * (mn + mp) if neg and pos else mn if neg else mp if pos else own
            out[:, y, x] = (bg, mn if neg else bg, mp if pos else bg, 1.0 if neg and pos else 0.0)
    return out


# ---- sky inpainting ----

def ds2_mean(a):
    h2, w2 = a.shape[0] // 2, a.shape[1] // 2
    b = a[:2 * h2, :2 * w2].astype(np.float64)
    return 0.25 * (b[0::2, 0::2] + b[0::2, 1::2] + b[1::2, 0::2] + b[1::2, 1::2])


def ds2_mask(a):
    h2, w2 = a.shape[0] // 2, a.shape[1] // 2
    b = a[:2 * h2, :2 * w2] > 0.5
    return (b[0::2, 0::2] | b[0::2, 1::2] | b[1::2, 0::2] | b[1::2, 1::2]).astype(np.float64)


def blend_full(cur, num, den):
    conf = np.clip(den / 0.18, 0, 1)
    val = np.where(den > 1e-4, num / np.maximum(den, 1e-4), cur)
    return conf * val + (1 - conf) * cur


def blend_half(cur, num2, den2):
    h, w = cur.shape
    conf = grid_sample(np.clip(den2 / 0.16, 0, 1), h, w).astype(np.float64)
    ratio = np.where(den2 > 1e-4, num2 / np.maximum(den2, 1e-4), 0)
    up = grid_sample(ratio, h, w).astype(np.float64)
    val = np.where(conf > 1e-4, up, cur)
    return conf * val + (1 - conf) * cur


def inpaint(mask, diffs, sigmas=(26, 11, 4.5, 2), grain=True):
    """(delta planes, lstd, cstd planes) in float64."""
    h, w = mask.shape
    m = mask.astype(np.float64)
    c = len(diffs)
    big = h >= 512 and w >= 512
    m2 = ds2_mean(m) if big else None
    out = [np.zeros((h, w)) for _ in range(c)]
    for s in sorted(sigmas, reverse=True):
        if big and s >= 8:
            den2 = gauss(m2, s / 2)
            for i in range(c):
                out[i] = blend_half(out[i], gauss(ds2_mean(diffs[i]), s / 2), den2)
        else:
            den = gauss(m, s)
            for i in range(c):
                out[i] = blend_full(out[i], gauss(diffs[i], s), den)
    delta = [o.copy() for o in out]
    if not grain:
        return delta, None, None
    den_hp = gauss(m, 1.6)
    hp = []
    for i in range(c):
        mean = gauss(diffs[i], 1.6) / np.maximum(den_hp, 0.15)
        hp.append(np.where(m > 0.5, diffs[i] - mean, 0))
    lum = sum(hp) * np.float64(f32(1.0 / c))
    if big:
        den9 = gauss(m2, 9)
        mds2 = ds2_mask(m)
        num2 = ds2_mean(lum) ** 2 * mds2
        lstd = grid_sample(1.45 * np.sqrt(np.maximum(gauss(num2, 9) / np.maximum(den9, 0.05), 0)), h, w)
    else:
        den18 = gauss(m, 18)
        lstd = 1.05 * np.sqrt(np.maximum(gauss(lum ** 2 * m, 18) / np.maximum(den18, 0.05), 0))
    cstd = []
    for i in range(c):
        dv = hp[i] - lum
        if big:
            num2 = ds2_mean(dv) ** 2 * mds2
            cstd.append(grid_sample(1.2 * np.sqrt(np.maximum(gauss(num2, 9) / np.maximum(den9, 0.05), 0)), h, w))
        else:
            cstd.append(0.85 * np.sqrt(np.maximum(gauss(dv ** 2 * m, 18) / np.maximum(den18, 0.05), 0)))
    return delta, lstd.astype(np.float64), cstd
