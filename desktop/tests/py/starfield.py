"""A synthetic star field for the Round Stars tests: a real nebula picture,
blurred, as the background, a few hundred elliptical stars of one elongation
at known places, and noise. Deterministic (fixed seed)."""
import math

import numpy as np
from scipy import ndimage

import pictures as P


def render(size=(384, 320), count=220, elongation=1.6, sigma_minor=1.5, seed=7, noise=0.002, blur=6.0):
    w, h = size
    rng = np.random.default_rng(seed)
    base = P.sample_rgb(1)
    ys = np.linspace(0, base.shape[0] - 1, h).astype(int)
    xs = np.linspace(0, base.shape[1] - 1, w).astype(int)
    neb = base[np.ix_(ys, xs)].astype(np.float64)
    neb = ndimage.gaussian_filter(neb, (blur, blur, 0)) * 0.35 + 0.03
    img = np.moveaxis(neb, -1, 0).copy()
    clean = img.copy()
    placed = []
    tries = 0
    while len(placed) < count and tries < count * 200:
        tries += 1
        x, y = rng.uniform(14, w - 14), rng.uniform(14, h - 14)
        if all((x - px) ** 2 + (y - py) ** 2 > 14 ** 2 for px, py, _, _ in placed):
            placed.append((x, y, rng.uniform(0, math.pi), rng.uniform(0.15, 0.5)))
    gy, gx = np.mgrid[0:h, 0:w].astype(np.float64)
    sa, sb = sigma_minor * elongation, sigma_minor
    stars = []
    for x, y, ang, amp in placed:
        y0, y1, x0, x1 = int(y) - 12, int(y) + 13, int(x) - 12, int(x) + 13
        dx, dy = gx[y0:y1, x0:x1] - x, gy[y0:y1, x0:x1] - y
        u = dx * math.cos(ang) + dy * math.sin(ang)
        v = -dx * math.sin(ang) + dy * math.cos(ang)
        prof = amp * np.exp(-0.5 * (u * u / (sa * sa) + v * v / (sb * sb)))
        colour = np.array([1.0, 0.95, 0.9])
        img[:, y0:y1, x0:x1] += prof[None] * colour[:, None, None]
        stars.append({"x": x, "y": y, "peak": amp, "flux": amp * 2 * math.pi * sa * sb})
    img += rng.normal(0, noise, img.shape)
    render.background = clean.astype(np.float32)
    return np.clip(img, 0, 1).astype(np.float32), stars


def distance_to_stars(shape, stars):
    h, w = shape
    seeds = np.ones((h, w), bool)
    for s in stars:
        seeds[int(round(s["y"])), int(round(s["x"]))] = False
    return ndimage.distance_transform_edt(seeds)


def elongation(patch):
    """Major over minor axis of a non-negative patch from its second moments."""
    ys, xs = np.mgrid[0:patch.shape[0], 0:patch.shape[1]]
    f = patch.sum()
    cy, cx = (patch * ys).sum() / f, (patch * xs).sum() / f
    myy = (patch * (ys - cy) ** 2).sum() / f
    mxx = (patch * (xs - cx) ** 2).sum() / f
    mxy = (patch * (xs - cx) * (ys - cy)).sum() / f
    tr, det = mxx + myy, mxx * myy - mxy * mxy
    d = math.sqrt(max(tr * tr / 4 - det, 0))
    return math.sqrt((tr / 2 + d) / max(tr / 2 - d, 1e-9))
