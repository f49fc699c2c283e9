#!/usr/bin/python3
"""The deblur road's figures through starhush, each peer in the same run:

  the test network that returns the tile hook's deconvolution (channel 7) on a mono frame rendered sharp
  (Moffat, beta 3.5, FWHM 1.74 px), blurred by a Moffat kernel to FWHM 4 px, with noise: half-light radius
  of isolated unsaturated stars and PSNR against the sharp frame, beside scikit-image's richardson_lucy
  (30 iterations, the exact kernel), wall times side by side; saturated pixels kept; the spike note on a
  frame with a spiked saturated star;
  the colour "ratio" run (n 0.5): luminance half-light radius, colour ratios at the peaks of stars of
  150 sigma and more, chroma noise (R - G) of empty sky beside cv2.fastNlMeansDenoisingColored;
  the two-pass run (two_pass 1.5, n 0.5): its notes, timings and half-light radius;
  --large: the stage on a 4000 x 3000 mono frame against richardson_lucy on the same frame.

  cmake --build build/release -j3 --target starhush quillan_test_models
  engine/bench/deblur/benchmark.py [--build build/release] [--large] [--threads N]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
from astropy.io import fits

ALPHA_PER_FWHM = 0.935978  # 2 sqrt(2^(1/3.5) - 1)


def moffat_kernel(fwhm, radius):
    a = fwhm / ALPHA_PER_FWHM
    y, x = np.mgrid[-radius:radius + 1, -radius:radius + 1]
    k = (1.0 + (x * x + y * y) / (a * a)) ** -3.5
    return (k / k.sum()).astype(np.float32)


def render(w, h, seed, stars, fwhm, amp=(0.05, 4.0), sky=0.05, grid=0):
    """Moffat stars at sub-pixel positions (on a jittered grid of that spacing when grid > 0); returns the
    image (sky included) and the star list."""
    rng = np.random.default_rng(seed)
    if grid:
        gy, gx = np.mgrid[grid // 2:h - grid // 2:grid, grid // 2:w - grid // 2:grid]
        xs = gx.ravel() + rng.uniform(-3, 3, gx.size)
        ys = gy.ravel() + rng.uniform(-3, 3, gy.size)
        stars = xs.size
    else:
        xs = rng.uniform(12, w - 12, stars)
        ys = rng.uniform(12, h - 12, stars)
    amps = np.exp(rng.uniform(np.log(amp[0]), np.log(amp[1]), stars))
    img = np.full((h, w), sky, np.float64)
    a2 = (fwhm / ALPHA_PER_FWHM) ** 2
    r = 24
    for x, y, a in zip(xs, ys, amps):
        x0, x1 = int(max(0, x - r)), int(min(w, x + r + 1))
        y0, y1 = int(max(0, y - r)), int(min(h, y + r + 1))
        yy, xx = np.mgrid[y0:y1, x0:x1]
        img[y0:y1, x0:x1] += a * (1.0 + ((xx - x) ** 2 + (yy - y) ** 2) / a2) ** -3.5
    return img, np.stack([xs, ys, amps], 1)


def blur(img, kernel):
    from scipy.signal import fftconvolve
    return fftconvolve(np.pad(img, kernel.shape[0] // 2, mode="reflect"), kernel, mode="valid")


def isolated(stars, w, h, sep=30.0, border=20):
    keep = []
    for i, (x, y, a) in enumerate(stars):
        if x < border or y < border or x > w - border or y > h - border:
            continue
        d = np.hypot(stars[:, 0] - x, stars[:, 1] - y)
        if np.sum(d < sep) == 1:
            keep.append(i)
    return keep


def half_light_radius(img, x, y, sky, rmax=12.0):
    y0, x0 = int(round(y)), int(round(x))
    r = int(rmax) + 1
    cut = img[y0 - r:y0 + r + 1, x0 - r:x0 + r + 1].astype(np.float64) - sky
    yy, xx = np.mgrid[-r:r + 1, -r:r + 1]
    d = np.hypot(xx + y0 - y if False else xx + x0 - x, yy + y0 - y)
    inside = d <= rmax
    order = np.argsort(d[inside])
    flux = np.cumsum(cut[inside][order])
    return float(np.interp(0.5 * flux[-1], flux, d[inside][order]))


def median_hlr(img, stars, idx, sky):
    return float(np.median([half_light_radius(img, stars[i, 0], stars[i, 1], sky) for i in idx]))


def psnr(a, ref):
    rng = float(ref.max() - ref.min())
    return 10.0 * np.log10(rng * rng / float(np.mean((a - ref) ** 2)))


class Road:
    def __init__(self, build, threads):
        self.bin = os.path.join(build, "engine", "starhush")
        self.models = os.path.join(build, "engine", "test-models")
        self.threads = threads

    def run(self, planes, model, cond=None, edit=None, tile=256, overlap=32, env=None):
        with tempfile.TemporaryDirectory() as d:
            m = json.load(open(os.path.join(self.models, "manifest.json")))
            # A manifest names model files inside its own folder: they are copied in.
            os.makedirs(os.path.join(d, "models"))
            for e in m["models"].values():
                for f in e["files"].values():
                    shutil.copy(os.path.join(self.models, f["file"]), os.path.join(d, "models", f["file"]))
            m["models"][model].update({"tile": tile, "overlap": overlap})
            if edit:
                m["models"][model].update(edit)
            m["stages"] = {"deblur_v1": {"model": model, **({"cond": cond} if cond else {})}}
            json.dump(m, open(os.path.join(d, "models", "manifest.json"), "w"))
            data = np.stack(planes).astype(np.float32) if len(planes) > 1 else planes[0].astype(np.float32)
            fits.PrimaryHDU(data).writeto(os.path.join(d, "x.fits"))
            cmd = [self.bin, "--models", os.path.join(d, "models"), "--stage", "deblur_v1", "--input",
                   os.path.join(d, "x.fits"), "--out-dir", os.path.join(d, "o")]
            if self.threads:
                cmd += ["--threads", str(self.threads)]
            t0 = time.perf_counter()
            r = subprocess.run(cmd, capture_output=True, text=True, env={**os.environ, **(env or {})})
            seconds = time.perf_counter() - t0
            if r.returncode != 0:
                sys.exit(f"starhush failed: {r.stderr.strip()}")
            out = fits.getdata(os.path.join(d, "o", "x.deblur_v1.fits")).astype(np.float64)
            return (list(out) if out.ndim == 3 else [out]), json.loads(r.stdout), seconds


def richardson_lucy(img, kernel, iters=30):
    from skimage import restoration
    t0 = time.perf_counter()
    out = restoration.richardson_lucy(img, kernel, num_iter=iters, clip=False)
    return out, time.perf_counter() - t0


def mono(road, w=640, h=512):
    print(f"== mono {w}x{h}: sharp FWHM 1.74 px, blurred to 4 px, the channel-7 network")
    sharp, stars = render(w, h, 1, 220, 1.74)
    kernel = moffat_kernel(float(np.sqrt(4.0 ** 2 - 1.74 ** 2)), 14)
    rng = np.random.default_rng(2)
    blurred = blur(sharp, kernel) + rng.normal(0, 0.002, sharp.shape)
    (out,), report, secs = road.run([blurred], "db3deconv")
    rl, rl_secs = richardson_lucy(blurred, kernel)
    idx = [i for i in isolated(stars, w, h) if blurred[int(stars[i, 1]), int(stars[i, 0])] < 0.9]
    h_in, h_out, h_rl = (median_hlr(a, stars, idx, 0.05) for a in (blurred, out, rl))
    print(f"  isolated unsaturated stars: {len(idx)}")
    print(f"  half-light radius px: input {h_in:.3f}  ours {h_out:.3f} ({100 * (1 - h_out / h_in):.1f} % down, "
          f"goal >= 30)  richardson_lucy {h_rl:.3f} (ours {100 * (h_out / h_rl - 1):+.1f} %, goal <= +10)")
    p_in, p_out, p_rl = psnr(blurred, sharp), psnr(out, sharp), psnr(rl, sharp)
    print(f"  PSNR dB: input {p_in:.2f}  ours {p_out:.2f} ({p_out - p_in:+.2f}, goal >= +1.5)  richardson_lucy {p_rl:.2f}")
    print(f"  seconds: the whole stage {secs:.2f}  richardson_lucy {rl_secs:.2f}  ratio {rl_secs / secs:.2f} (goal >= 2)")
    print(f"  notes {report['notes']}")
    # Saturated pixels come back exactly.
    sat = np.minimum(blurred, 1.0)
    sat[200:206, 300:306] = 1.0
    (out_s,), _, _ = road.run([sat], "db3deconv")
    top = sat >= 0.999 * sat.max()
    print(f"  pixels >= 0.999 max: {int(top.sum())}, changed {int(np.sum(out_s[top] != sat.astype(np.float32)[top]))} (goal 0)")
    # A spiked saturated star.
    spiked = blurred.copy()
    yy, xx = np.mgrid[0:h, 0:w]
    cx, cy = 330.3, 260.6
    r = np.hypot(xx - cx, yy - cy)
    across = np.minimum(np.abs(xx - cx), np.abs(yy - cy))
    spiked += 40.0 * (1 + r * r / (4 / ALPHA_PER_FWHM) ** 2) ** -3.5
    spiked += np.where((r > 3) & (r < 90), 0.6 * np.exp(-across ** 2 / 0.8) * np.exp(-r / 40.0), 0.0)
    spiked = np.minimum(spiked, 1.0)
    _, rep_s, _ = road.run([spiked], "db3deconv")
    print(f"  spiked star notes {rep_s['notes']} (goal spikes >= 2, plateau px > 0)")


def colour(road, w=640, h=512):
    print(f"== colour {w}x{h}, rgb ratio, n 0.5")
    # Stars on a 40-px grid: every one isolated, a fifth of them of 150 sigma and more.
    sharp, stars = render(w, h, 3, 0, 1.74, amp=(0.05, 3.0), grid=40)
    kernel = moffat_kernel(float(np.sqrt(4.0 ** 2 - 1.74 ** 2)), 14)
    rng = np.random.default_rng(4)
    cols = rng.uniform(0.5, 1.5, (len(stars), 3))
    a2 = (1.74 / ALPHA_PER_FWHM) ** 2
    noise = (0.003, 0.002, 0.004)
    planes = []
    for c in range(3):
        p = np.full((h, w), 0.05)
        for (x, y, a), k in zip(stars, cols[:, c]):
            x0, x1, y0, y1 = int(max(0, x - 24)), int(min(w, x + 25)), int(max(0, y - 24)), int(min(h, y + 25))
            yy, xx = np.mgrid[y0:y1, x0:x1]
            p[y0:y1, x0:x1] += a * k * (1.0 + ((xx - x) ** 2 + (yy - y) ** 2) / a2) ** -3.5
        planes.append(blur(p, kernel) + rng.normal(0, noise[c], (h, w)))
    outs, report, secs = road.run(planes, "db3deconv", cond={"n": 0.5}, edit={"rgb": "ratio"})
    wts = np.array([1 / n ** 2 for n in noise]); wts /= wts.sum()
    lum_in = sum(wk * p for wk, p in zip(wts, planes))
    lum_out = sum(wk * p for wk, p in zip(wts, outs))
    idx = [i for i in isolated(stars, w, h) if lum_in[int(stars[i, 1]), int(stars[i, 0])] < 0.9]
    h_in, h_out = median_hlr(lum_in, stars, idx, 0.05), median_hlr(lum_out, stars, idx, 0.05)
    print(f"  luminance half-light radius: {h_in:.3f} -> {h_out:.3f} ({100 * (1 - h_out / h_in):.1f} % down, goal >= 25)")
    changes = []
    for i in idx:
        x, y = int(round(stars[i, 0])), int(round(stars[i, 1]))
        if (planes[1][y, x] - 0.05) < 150 * noise[1]:
            continue
        for c in (0, 2):
            before = (planes[c][y, x] - 0.05) / (planes[1][y, x] - 0.05)
            after = (outs[c][y, x] - 0.05) / (outs[1][y, x] - 0.05)
            changes.append(abs(after / before - 1))
    print(f"  colour ratio change at peaks of {len(changes) // 2} stars >= 150 sigma: median "
          f"{100 * np.median(changes):.2f} % (goal <= 3)")
    # Empty sky: far from every star.
    yy, xx = np.mgrid[0:h, 0:w]
    far = np.ones((h, w), bool)
    for x, y, a in stars:
        far &= np.hypot(xx - x, yy - y) > 16
    ch_in = float(np.std((planes[0] - planes[1])[far]))
    ch_out = float(np.std((outs[0] - outs[1])[far]))
    import cv2
    rgb8 = np.clip(np.stack(planes, 2) * 255 * 4, 0, 255).astype(np.uint8)
    t0 = time.perf_counter()
    nl = cv2.fastNlMeansDenoisingColored(rgb8, None, 3, 10, 7, 21).astype(np.float64) / (255 * 4)
    nl_secs = time.perf_counter() - t0
    ch_nl = float(np.std((nl[..., 0] - nl[..., 1])[far]))
    ch_in8 = float(np.std((rgb8[..., 0] / 1020.0 - rgb8[..., 1] / 1020.0)[far]))
    print(f"  chroma noise (R - G) of empty sky: {ch_in:.5f} -> {ch_out:.5f} (x{ch_out / ch_in:.3f}, goal <= 0.8); "
          f"cv2.fastNlMeansDenoisingColored on 8 bits: {ch_in8:.5f} -> {ch_nl:.5f} (x{ch_nl / ch_in8:.3f}), "
          f"{nl_secs:.2f} s against our {secs:.2f} s")
    labels = [t[0] if isinstance(t, list) else t["label"] for t in report["timings"]["pre"]]
    print(f"  timings: rgb1_luma {labels.count('db3:rgb1_luma')}, rgb1_plane {labels.count('db3:rgb1_plane')}")


def two_pass(road, w=640, h=512):
    print(f"== two-pass {w}x{h}, two_pass 1.5, n 0.5")
    sharp, stars = render(w, h, 5, 220, 1.74)
    kernel = moffat_kernel(float(np.sqrt(4.0 ** 2 - 1.74 ** 2)), 14)
    blurred = blur(sharp, kernel) + np.random.default_rng(6).normal(0, 0.002, sharp.shape)
    (out,), report, secs = road.run([blurred], "db3deconv", cond={"n": 0.5}, edit={"two_pass": 1.5})
    idx = [i for i in isolated(stars, w, h) if blurred[int(stars[i, 1]), int(stars[i, 0])] < 0.9]
    h_in, h_out = median_hlr(blurred, stars, idx, 0.05), median_hlr(out, stars, idx, 0.05)
    labels = [t[0] if isinstance(t, list) else t["label"] for t in report["timings"]["pre"]]
    print(f"  notes {report['notes']}")
    print(f"  pass2 timings: {[l for l in labels if 'pass2' in l]}")
    print(f"  half-light radius {h_in:.3f} -> {h_out:.3f} ({100 * (1 - h_out / h_in):.1f} % down, goal >= 30); {secs:.2f} s")


def large(road):
    w, h = 4000, 3000
    print(f"== large {w}x{h} mono")
    sharp, _ = render(w, h, 7, 6000, 1.74)
    kernel = moffat_kernel(float(np.sqrt(4.0 ** 2 - 1.74 ** 2)), 14)
    blurred = blur(sharp, kernel) + np.random.default_rng(8).normal(0, 0.002, sharp.shape)
    _, report, secs = road.run([blurred], "db3deconv", tile=512, overlap=64)
    _, rl_secs = richardson_lucy(blurred, kernel)
    print(f"  seconds: the whole stage {secs:.2f}  richardson_lucy {rl_secs:.2f}  ratio {rl_secs / secs:.2f} (goal >= 3)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--large", action="store_true")
    args = ap.parse_args()
    road = Road(args.build, args.threads)
    mono(road)
    colour(road)
    two_pass(road)
    if args.large:
        large(road)


if __name__ == "__main__":
    main()
