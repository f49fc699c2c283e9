#!/usr/bin/python3
"""quillan_lab against scipy.ndimage and OpenCV on 4000 x 3000 planes made by code.

Run on a release build:  engine/bench/imgops/reference.py   (OpenCV: engine/bench/imgops/setup.sh first)
Prints one line per check and exits 1 when any check fails.
"""
import sys

import numpy as np
from scipy import ndimage

from common import H, W, Lab, rank_footprint, star_field

failures = []


def check(name, ok, detail):
    print(f"{'ok  ' if ok else 'FAIL'} {name}: {detail}")
    if not ok:
        failures.append(name)


def main():
    lab = Lab()
    p = star_field()

    out, _ = lab.run(p, "gaussian_blur", sigma=2)
    ref = ndimage.gaussian_filter(p, 2.0, mode="mirror", truncate=3.0)
    d = float(np.abs(out - ref).max())
    check("gaussian_blur sigma 2 vs gaussian_filter (mirror, truncate 3)", d <= 2e-5, f"max diff {d:.3g}")

    full, _ = lab.run(p, "gaussian_blur", sigma=24)
    dec, _ = lab.run(p, "gaussian_blur_decimated", sigma=24, min_coarse_sigma=6)
    d = float(np.abs(full - dec).max())
    check("gaussian_blur_decimated sigma 24 vs the full blur", d <= 2e-3, f"max diff {d:.3g}")

    out, _ = lab.run(p, "max_filter", side=31)
    ref = ndimage.maximum_filter(p, size=31, mode="nearest")
    check("max_filter side 31 vs maximum_filter (nearest)", np.array_equal(out, ref),
          f"{int((out != ref).sum())} pixels differ")

    fp, rank = rank_footprint(3.0)
    out, _ = lab.run(p, "footprint_rank_filter", fwhm=3)
    ref = ndimage.rank_filter(p, rank, footprint=fp, mode="nearest")
    check(f"footprint_rank_filter fwhm 3 ({int(fp.sum())} offsets, rank {rank}) vs rank_filter (nearest)",
          np.array_equal(out, ref), f"{int((out != ref).sum())} pixels differ")

    out, _ = lab.run(p, "box_mean", side=31)
    ref = ndimage.uniform_filter(p.astype(np.float64), size=31, mode="nearest")
    d = float(np.abs(out[15:-15, 15:-15] - ref[15:-15, 15:-15]).max())
    check("box_mean side 31 vs uniform_filter, away from the edges", d <= 2e-5, f"max diff {d:.3g}")

    feat = (star_field(seed=2, stars=3000) > 0.3).astype(np.float32)
    out, _ = lab.run(feat, "distance_transform")
    ref = ndimage.distance_transform_edt(feat <= 0)
    rel = float((np.abs(out - ref) / np.maximum(ref, 1e-30)).max())
    check("distance_transform vs distance_transform_edt", rel <= 1e-5, f"max relative diff {rel:.3g}")

    out, info = lab.run(feat, "label_components")
    ref, n = ndimage.label(feat > 0.5, structure=np.ones((3, 3), dtype=int))
    ours = out.astype(np.int64).ravel()
    theirs = ref.ravel()
    pairs = np.unique(np.stack([ours[theirs > 0], theirs[theirs > 0]]), axis=1)
    same = (info["components"] == n and pairs.shape[1] == n and len(np.unique(pairs[0])) == n
            and np.array_equal((ours > 0), (theirs > 0)))
    last = np.zeros(n + 1, dtype=np.int64)
    np.maximum.at(last, ours, np.arange(ours.size))
    check("label_components vs label (8-connected): same partition", same, f"{n} components")
    check("label_components listed by last pixel", bool(np.all(np.diff(last[1:]) > 0)), "ascending last pixels")

    try:
        import cv2
        small = p[:750, :1000].copy()
        out, _ = lab.run(small, "resize_bilinear", width=4000, height=3000)
        ref = cv2.resize(small, (4000, 3000), interpolation=cv2.INTER_LINEAR)
        d = float(np.abs(out - ref).max())
        check("resize_bilinear x4 vs cv2.resize (linear)", d <= 2e-5, f"max diff {d:.3g}")
    except ImportError:
        print("skip resize_bilinear: OpenCV missing (run engine/bench/imgops/setup.sh)")

    q = p.copy()
    q[1500, 2000] = np.nan
    out, _ = lab.run(q, "box_mean", side=5)
    check("one NaN pixel makes 25 windows of a side-5 box_mean NaN", int(np.isnan(out).sum()) == 25,
          f"{int(np.isnan(out).sum())} NaN")

    b = p.copy()
    b[:24, :] = np.nan
    b[-24:, :] = np.nan
    b[:, :24] = np.nan
    b[:, -24:] = np.nan
    out, _ = lab.run(b, "local_sky_background", q=0.2)
    check("a 24 px NaN border leaves local_sky_background finite inside it",
          bool(np.isfinite(out[24:-24, 24:-24]).all()), f"{int((~np.isfinite(out)).sum())} non-finite in all")

    print(f"{len(failures)} of the checks failed" if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
