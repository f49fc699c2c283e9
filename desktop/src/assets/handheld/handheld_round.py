"""Round Stars: a classical star reduction for hand-held and tracked frames
with elongated stars.

The script reads a picture as raw float planes, finds the stars over a smooth
background model, measures each one (centroid, flux, second moments, axes,
elongation, angle), fills every star's footprint from its surroundings to
make a starless layer, and resamples each elongated star about its centroid
so that both axes take their geometric mean, keeping its flux. It writes the
starless layer and the layer of the rounded stars as raw float plane files
(FITS as a fallback), and a report of what it rounded.

Raw float plane file, little-endian: u32 magic 0x52463332, u32 planes,
u32 width, u32 height, then the planes, each width x height float32 values
row by row.

Progress goes to standard output as "progress P text" lines (P from 0 to
100). A bad argument or an unreadable input is one line on standard error
and status 1. Outputs appear under their final names only when complete.

--doc-path, --sorvenna and --catalog-dir, and the variables QY_SUPPORT_ROOT
and GANTRIX_DEVICE, are accepted and not needed: the reduction works on the
pixels alone.
"""
import argparse
import json
import math
import os
import statistics
import struct
import sys
import time

MAGIC = 0x52463332
QUALITY = {"low": (0, 2), "medium": (1, 4), "high": (2, 8), "super": (3, 16)}  # (margin px, fill passes)
ROUND_ABOVE = 1.05
PIXEL_VARIANCE = 1.0 / 12.0
# A star's ring of sky may scatter this many times the frame's pixel noise
# before its surroundings count as structure (a galaxy's arms and knots, dust
# lanes) whose candidates are not stars to reshape.
STRUCTURED_RING = 3.0
# A candidate wider than the picture's stars by this factor (its mean axis
# against theirs) is a knot or a cloud, not a star, and is left as it is: on
# the light of a galaxy or a nebula (a background this many pixel noises
# above the frame's sky) against the picture's typical star, elsewhere
# against the stars of its own brightness (a star's measured width grows
# with its flux, and bright field stars are wider than faint ones).
WIDER_THAN_STARS = 1.6
ON_LIGHT = 10.0
BRIGHTNESS_BANDS = 10


class Refusal(Exception):
    pass


def refuse(message):
    print(f"handheld_round: {message}", file=sys.stderr, flush=True)
    sys.exit(1)


class Parser(argparse.ArgumentParser):
    def error(self, message):
        refuse(message)


def parse_args(argv):
    p = Parser(prog="handheld_round", description=__doc__.split("\n\n")[0],
               epilog="--doc-path, --sorvenna, --catalog-dir, QY_SUPPORT_ROOT and GANTRIX_DEVICE are "
                      "accepted and not needed.")
    p.add_argument("--input-f32", required=True, help="the picture, a raw float plane file (values 0..1)")
    p.add_argument("--output-starless-f32", required=True)
    p.add_argument("--output-stars-f32", required=True)
    p.add_argument("--output-starless-fits", required=True, help="written only when the raw file cannot be")
    p.add_argument("--output-stars-fits", required=True, help="written only when the raw file cannot be")
    p.add_argument("--report-json", required=True)
    p.add_argument("--sky-mask", help="binary 8-bit PGM of the picture's size: stars are looked for where it is set")
    p.add_argument("--quality", default="medium", choices=sorted(QUALITY))
    p.add_argument("--star-ramp", type=float, default=50.0,
                   help="0: only the brightest stars .. 100: down to about 3 sigma")
    p.add_argument("--field-uniformity", type=float, default=50.0,
                   help="0: the background follows large-scale gradients closely .. 100: nearly flat")
    p.add_argument("--enhance-nebula", action="store_true",
                   help="restore the fine nebula structure inside the filled footprints")
    p.add_argument("--nebula-strength", type=float, default=100.0)
    p.add_argument("--doc-path", help="accepted, not needed")
    p.add_argument("--sorvenna", help="accepted, not needed")
    p.add_argument("--catalog-dir", help="accepted, not needed")
    a = p.parse_args(argv)
    for name in ("star_ramp", "field_uniformity", "nebula_strength"):
        if not math.isfinite(getattr(a, name)):
            refuse(f"--{name.replace('_', '-')} must be a finite number")
    return a


def progress(pc, text, step):
    # The step's tag leads the text, so that the app's checklist follows the
    # steps: a new tag ticks off the ones before it.
    print(f"progress {pc:.0f} [{step}] {text}", flush=True)


# --- files ---

def read_raw(path):
    import numpy as np

    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise Refusal(f"cannot read {path}: {e.strerror}")
    if len(data) < 16:
        raise Refusal(f"{path} is not a raw float plane file (truncated header)")
    magic, c, w, h = struct.unpack_from("<4I", data)
    if magic != MAGIC:
        raise Refusal(f"{path} is not a raw float plane file (magic {magic:x})")
    need = 16 + 4 * c * w * h
    if len(data) < need:
        raise Refusal(f"{path} is shorter than its header says ({len(data)} < {need})")
    if c == 0 or w == 0 or h == 0:
        raise Refusal(f"{path} holds an empty picture")
    planes = np.frombuffer(data, dtype="<f4", count=c * w * h, offset=16).reshape(c, h, w).astype(np.float32)
    if c >= 3:
        planes = planes[:3]
    else:
        planes = np.repeat(planes[:1], 3, axis=0)
    return np.nan_to_num(planes, nan=0.0, posinf=1.0, neginf=0.0)


def read_mask(path, shape):
    import numpy as np

    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise Refusal(f"cannot read {path}: {e.strerror}")
    tokens, at = [], 0
    ws = b" \t\n\f\r"
    for _ in range(4):
        while at < len(data) and data[at] in ws:
            at += 1
        start = at
        while at < len(data) and data[at] not in ws:
            at += 1
        tokens.append(data[start:at])
    h, w = shape
    if tokens[0] != b"P5" or tokens[3] != b"255" or tokens[1] != str(w).encode() or tokens[2] != str(h).encode():
        raise Refusal(f"{path} is not an 8-bit PGM of {w}x{h}")
    body = data[at + 1:at + 1 + w * h]
    if len(body) < w * h:
        raise Refusal(f"{path} is shorter than its header says")
    m = np.frombuffer(body, np.uint8).reshape(h, w)
    top = int(m.max())
    t = 128 if top > 249 else 1 if top < 3 else (top + 1) // 2
    return (m >= t) & (top > 0)


def replace_into(path, payload):
    tmp = f"{path}.part-{os.getpid()}"
    try:
        with open(tmp, "wb") as f:
            f.write(payload)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def raw_bytes(planes):
    c, h, w = planes.shape
    return struct.pack("<4I", MAGIC, c, w, h) + planes.astype("<f4").tobytes()


def fits_bytes(planes):
    c, h, w = planes.shape
    cards = [("SIMPLE", "T"), ("BITPIX", "-32"), ("NAXIS", "3"), ("NAXIS1", str(w)), ("NAXIS2", str(h)),
             ("NAXIS3", str(c)), ("BZERO", "0.0"), ("BSCALE", "1.0")]
    head = b"".join(f"{k:<8}= {v:>20}".ljust(80).encode() for k, v in cards) + b"END".ljust(80)
    head += b" " * (-len(head) % 2880)
    data = planes.astype(">f4").tobytes()
    return head + data + b"\0" * (-len(data) % 2880)


def write_result(planes, raw_path, fits_path):
    try:
        replace_into(raw_path, raw_bytes(planes))
    except OSError:
        replace_into(fits_path, fits_bytes(planes))


# --- the reduction ---

def background(lum, uniformity):
    """Median of 4x4 blocks, median-filtered over a window that widens with
    the field uniformity, brought back to full size."""
    import numpy as np
    from scipy import ndimage

    f = 4
    h, w = lum.shape
    ph, pw = -h % f, -w % f
    padded = np.pad(lum, ((0, ph), (0, pw)), mode="edge")
    blocks = padded.reshape(padded.shape[0] // f, f, padded.shape[1] // f, f)
    small = np.median(blocks, axis=(1, 3))
    size = int(round(7 + uniformity / 100.0 * 24)) | 1
    small = ndimage.median_filter(small, size=min(size, 2 * (min(small.shape) // 2) + 1), mode="nearest")
    small = ndimage.gaussian_filter(small, size / 4.0, mode="nearest")
    big = ndimage.zoom(small, f, order=1, mode="nearest", grid_mode=True)
    return big[:h, :w].astype(np.float32)


def robust_sigma(values):
    import numpy as np

    if values.size == 0:
        return 0.0
    med = np.median(values)
    return float(1.4826 * np.median(np.abs(values - med)))


def moments(weights, ys, xs):
    import numpy as np

    flux = float(weights.sum())
    if flux <= 0:
        return None
    cy = float((weights * ys).sum() / flux)
    cx = float((weights * xs).sum() / flux)
    dy, dx = ys - cy, xs - cx
    myy = float((weights * dy * dy).sum() / flux)
    mxx = float((weights * dx * dx).sum() / flux)
    mxy = float((weights * dx * dy).sum() / flux)
    tr, det = mxx + myy, mxx * myy - mxy * mxy
    disc = math.sqrt(max(tr * tr / 4 - det, 0.0))
    # No axis is narrower than one pixel's own footprint (variance 1/12): a
    # star one pixel wide is unresolved across, not infinitely elongated.
    l1, l2 = max(tr / 2 + disc, PIXEL_VARIANCE), max(tr / 2 - disc, PIXEL_VARIANCE)
    angle = 0.5 * math.atan2(2 * mxy, mxx - myy)
    return {"flux": flux, "cx": cx, "cy": cy, "a": math.sqrt(l1), "b": math.sqrt(l2),
            "elongation": math.sqrt(l1 / l2), "angle": angle}


def local_sky(values, dy, dx, ring):
    """The least-squares quadratic surface through the ring's pixels."""
    import numpy as np

    if ring.sum() < 12:
        return float(np.median(values[ring])) if ring.any() else 0.0
    def terms(v, u):
        return np.stack([np.ones_like(v), u, v, u * u, u * v, v * v], axis=-1).astype(np.float64)

    coef, *_ = np.linalg.lstsq(terms(dy[ring], dx[ring]), values[ring].astype(np.float64), rcond=None)
    return (terms(dy, dx) @ coef).astype(np.float32)


def ellipse(ys, xs, m, a, b):
    """Elliptical radius of each pixel about the star, in units of its axes."""
    dx, dy = xs - m["cx"], ys - m["cy"]
    ca, sa = math.cos(m["angle"]), math.sin(m["angle"])
    u = dx * ca + dy * sa
    v = -dx * sa + dy * ca
    return (u * u / (a * a) + v * v / (b * b)) ** 0.5


def find_stars(lum, bg, sky, ramp, sep=4):
    import numpy as np
    from scipy import ndimage

    resid = lum - bg
    smooth = ndimage.gaussian_filter(resid, 1.0)
    region = sky if sky is not None else np.ones(lum.shape, bool)
    sigma_s = robust_sigma(smooth[region]) or 1e-6
    # 0: only the brightest (about 40 sigma), 100: down to about 3 sigma.
    k = 40.0 * (3.0 / 40.0) ** (min(max(ramp, 0.0), 100.0) / 100.0)
    peaks = (smooth == ndimage.maximum_filter(smooth, size=2 * sep + 1)) & (smooth > k * sigma_s) & region
    # Stars are compact: most of their smoothed peak is gone after a wider blur.
    wide = ndimage.gaussian_filter(resid, 5.0)
    compact = (smooth - wide) > 0.62 * smooth
    ys, xs = np.nonzero(peaks & compact)
    order = np.argsort(-smooth[ys, xs], kind="stable")
    return resid, smooth, sigma_s, [(int(ys[i]), int(xs[i])) for i in order]


def footprint(smooth, sigma_s, y, x, half):
    """This star's pixels above the noise, connected to its peak, in a window."""
    import numpy as np
    from scipy import ndimage

    h, w = smooth.shape
    y0, y1, x0, x1 = max(y - half, 0), min(y + half + 1, h), max(x - half, 0), min(x + half + 1, w)
    win = smooth[y0:y1, x0:x1]
    above = win > max(2.0 * sigma_s, 0.04 * smooth[y, x])
    labels, _ = ndimage.label(above)
    lab = labels[y - y0, x - x0]
    if lab == 0:
        return None
    return (y0, y1, x0, x1), labels == lab


def fill(planes, hole, passes):
    """Fills the hole from its surroundings: a normalised convolution from the
    nearest known pixels (wider where the hole is wide), then passes of masked
    smoothing that blend the seams. Every pixel outside the hole stays exactly
    as it is."""
    import numpy as np
    from scipy import ndimage

    known = (~hole).astype(np.float32)
    near_den = ndimage.gaussian_filter(known, 3.0)
    far_den = ndimage.gaussian_filter(known, 8.0)
    out = planes.copy()
    for c in range(planes.shape[0]):
        p = np.where(hole, 0.0, planes[c]).astype(np.float32)
        near = ndimage.gaussian_filter(p, 3.0) / np.maximum(near_den, 1e-6)
        far = ndimage.gaussian_filter(p, 8.0) / np.maximum(far_den, 1e-6)
        cur = np.where(hole, np.where(near_den > 0.05, near, far), planes[c])
        for _ in range(passes):
            cur = np.where(hole, ndimage.uniform_filter(cur, 3, mode="nearest"), planes[c])
        out[c] = cur
    return out


def resample_round(patch, cy, cx, m):
    """The patch resampled about (cy, cx) so that both axes take their
    geometric mean; the mapping keeps area, so it keeps the flux."""
    import numpy as np
    from scipy import ndimage

    g = math.sqrt(m["a"] * m["b"])
    ca, sa = math.cos(m["angle"]), math.sin(m["angle"])
    ys, xs = np.mgrid[0:patch.shape[1], 0:patch.shape[2]].astype(np.float64)
    dx, dy = xs - cx, ys - cy
    u = dx * ca + dy * sa  # along the major axis
    v = -dx * sa + dy * ca
    us, vs = u * (m["a"] / g), v * (m["b"] / g)
    sx = cx + us * ca - vs * sa
    sy = cy + us * sa + vs * ca
    out = np.empty_like(patch)
    for c in range(patch.shape[0]):
        out[c] = ndimage.map_coordinates(patch[c], [sy, sx], order=1, mode="constant", cval=0.0)
    total_in, total_out = patch.sum(axis=(1, 2)), out.sum(axis=(1, 2))
    scale = np.where(total_out > 0, total_in / np.maximum(total_out, 1e-12), 1.0)
    return (out * scale[:, None, None]).astype(np.float32)


def reduce(planes, sky, args, stages):
    import numpy as np
    from scipy import ndimage

    margin, passes = QUALITY[args.quality]
    t = time.monotonic()
    lum = planes.mean(axis=0)
    bg = background(lum, args.field_uniformity)
    stages["background_ms"] = (time.monotonic() - t) * 1000
    progress(20, "Modelling the background", "background")

    t = time.monotonic()
    resid, smooth, sigma_s, peaks = find_stars(lum, bg, sky, args.star_ramp)
    progress(35, f"Found {len(peaks)} star candidates", "stars")
    h, w = lum.shape
    hole = np.zeros((h, w), bool)
    candidates = []
    half = 16
    # The noise of one pixel of the unsmoothed picture, which the ring test
    # compares with (the smoothed sigma is lower by the blur).
    noise_floor = robust_sigma((resid - smooth)[::4, ::4]) or 1e-6
    sky_level = float(np.median(bg if sky is None else bg[sky])) if bg.size else 0.0
    for (y, x) in peaks:
        fp = footprint(smooth, sigma_s, y, x, half)
        if fp is None:
            continue
        (y0, y1, x0, x1), mask = fp
        ys, xs = np.mgrid[y0:y1, x0:x1]
        # The star's own sky: a quadratic surface through a ring around it,
        # so the slope and curvature of a nebula under the star do not widen
        # its moments.
        r2 = (ys - y) ** 2 + (xs - x) ** 2
        ring = (r2 >= 9 ** 2) & (r2 <= 15 ** 2)
        win = resid[y0:y1, x0:x1]
        local = win - local_sky(win, ys - y, xs - x, ring)
        # Knots and lanes of a galaxy or nebula sit in structured light: the
        # ring around them does not follow a smooth surface. Neighbouring
        # stars in the ring are left out of that test (and of the sky).
        sky_ring = ring
        for _ in range(3):  # each pass frees the fit of more of them
            sky_ring = ring & (local < STRUCTURED_RING * noise_floor)
            if not sky_ring.any():
                break
            local = win - local_sky(win, ys - y, xs - x, sky_ring)
        if not sky_ring.any() or robust_sigma(local[sky_ring]) > STRUCTURED_RING * noise_floor:
            continue
        weights = np.maximum(local, 0.0)
        # First moments near the peak, then the star's own elliptical
        # footprint out to where its profile meets the noise.
        near = mask & (r2 <= 8 ** 2) & (local > 2.0 * sigma_s)
        m = moments(np.where(near, weights, 0.0), ys, xs)
        if m is None or near.sum() < 3:
            continue
        reach = math.sqrt(2.0 * math.log(max(smooth[y, x] / (1.5 * sigma_s), 2.0)))
        reach = min(max(reach, 2.5), 3.5) + 0.5
        ell = ellipse(ys, xs, m, 1.1 * m["a"], 1.1 * m["b"]) <= reach
        m = moments(np.where(ell, weights, 0.0), ys, xs)
        # Structures much larger than the stars (nebula knots, galaxy cores).
        if m is None or m["a"] > 6.0:
            continue
        m.update(box=(y0, y1, x0, x1), ell=ell, width=math.sqrt(m["a"] * m["b"]),
                 on_light=bg[y, x] > sky_level + ON_LIGHT * noise_floor)
        candidates.append(m)
    # The picture's stellar profile for each band of brightness: the width of
    # the typical candidate of the band (most are stars). Clusters and star
    # clouds of a galaxy's arms are wider than the stars as bright as they.
    typical = statistics.median(m["width"] for m in candidates) if candidates else 0.0
    by_flux = sorted(candidates, key=lambda m: m["flux"])
    bands = max(1, min(BRIGHTNESS_BANDS, len(by_flux) // 20))
    for b in range(bands):
        band = by_flux[b * len(by_flux) // bands:(b + 1) * len(by_flux) // bands]
        if not band:
            continue
        profile = statistics.median(m["width"] for m in band)
        for m in band:
            m["wide"] = m["width"] > WIDER_THAN_STARS * (typical if m["on_light"] else profile)
    stars = []
    for m in candidates:
        if m["wide"]:
            continue
        y0, y1, x0, x1 = m["box"]
        grown = ndimage.binary_dilation(m.pop("ell"), iterations=margin)
        hole[y0:y1, x0:x1] |= grown
        m["mask"] = grown
        stars.append(m)
    stages["detect_ms"] = (time.monotonic() - t) * 1000
    progress(50, f"Measured {len(stars)} stars", "stars")

    t = time.monotonic()
    starless = fill(planes, hole, passes)
    if args.enhance_nebula and os.environ.get("HH_NEBULA_RECON", "hybrid") != "0":
        strength = float(os.environ.get("HH_NEBULA_STRENGTH", args.nebula_strength / 100.0))
        starless = restore_nebula(planes, starless, hole, strength)
    stages["fill_ms"] = (time.monotonic() - t) * 1000
    progress(70, "Filled the star footprints", "fill")

    t = time.monotonic()
    star_layer = np.clip(planes - starless, 0.0, None).astype(np.float32)
    rounded, before, after = 0, [], []
    for m in stars:
        if m["elongation"] <= ROUND_ABOVE:
            continue
        y0, y1, x0, x1 = m["box"]
        # Room around the star for the minor axis to widen.
        pad = int(math.ceil(m["a"] * 2))
        y0, y1, x0, x1 = max(y0 - pad, 0), min(y1 + pad, h), max(x0 - pad, 0), min(x1 + pad, w)
        region = np.zeros((y1 - y0, x1 - x0), bool)
        by0, by1, bx0, bx1 = m["box"]
        region[by0 - y0:by1 - y0, bx0 - x0:bx1 - x0] = m["mask"]
        patch = np.where(region, star_layer[:, y0:y1, x0:x1], 0.0).astype(np.float32)
        new = resample_round(patch, m["cy"] - y0, m["cx"] - x0, m)
        # Before and after are measured the same way, on the star's own
        # pixels in the stars layer; a star that would not come out rounder
        # stays as it was.
        ys, xs = np.mgrid[y0:y1, x0:x1]
        was = moments(np.maximum(patch.mean(axis=0), 0.0), ys, xs)
        now = moments(np.maximum(new.mean(axis=0), 0.0), ys, xs)
        if was is None or now is None or now["elongation"] >= was["elongation"]:
            continue
        star_layer[:, y0:y1, x0:x1] += new - patch
        before.append(was["elongation"])
        after.append(now["elongation"])
        rounded += 1
    star_layer = np.clip(star_layer, 0.0, None)
    stages["round_ms"] = (time.monotonic() - t) * 1000
    progress(85, f"Rounded {rounded} stars", "round")
    return starless.astype(np.float32), star_layer, len(stars), rounded, before, after


def restore_nebula(planes, starless, hole, strength):
    """Brings back the fine structure of the surrounding nebula inside the
    filled footprints: the picture's own fine detail, taken from just beside
    each hole where no star is, scaled by the strength."""
    import numpy as np
    from scipy import ndimage

    detail = planes - ndimage.gaussian_filter(planes, (0, 1.5, 1.5))
    out = starless.copy()
    shift = 2 * int(np.ceil(ndimage.distance_transform_edt(hole).max())) + 2
    for dy, dx in ((0, shift), (0, -shift), (shift, 0), (-shift, 0)):
        src_ok = ~np.roll(hole, (-dy, -dx), axis=(0, 1))
        take = hole & src_ok
        moved = np.roll(detail, (-dy, -dx), axis=(1, 2))
        out = np.where(take[None], starless + strength * moved, out)
        hole = hole & ~take
    return out.astype(np.float32)


def main(argv):
    args = parse_args(argv)
    stages = {}
    t0 = time.monotonic()
    progress(0, "Reading the picture", "read")
    try:
        import numpy as np  # noqa: F401

        planes = read_raw(args.input_f32)
        sky = read_mask(args.sky_mask, planes.shape[1:]) if args.sky_mask else None
    except Refusal as e:
        refuse(str(e))
    stages["read_ms"] = (time.monotonic() - t0) * 1000
    progress(10, "Picture read", "read")
    starless, star_layer, found, rounded, before, after = reduce(planes, sky, args, stages)

    t = time.monotonic()
    try:
        write_result(starless, args.output_starless_f32, args.output_starless_fits)
        write_result(star_layer, args.output_stars_f32, args.output_stars_fits)
    except OSError as e:
        refuse(f"cannot write the results: {e}")
    # The typical star: the median, which a few odd shapes cannot drag.
    b = float(statistics.median(before)) if before else 1.0
    a = float(statistics.median(after)) if after else 1.0
    report = {"stars": found, "rounded": rounded, "before": round(b, 4), "after": round(a, 4),
              "summary": f"{rounded} of {found} stars rounded, elongation {b:.2f} → {a:.2f}"}
    try:
        replace_into(args.report_json, json.dumps(report).encode())
    except OSError as e:
        refuse(f"cannot write {args.report_json}: {e.strerror}")
    stages["write_ms"] = (time.monotonic() - t) * 1000
    stages["total_ms"] = (time.monotonic() - t0) * 1000
    if os.environ.get("QY_PERF_TRACE") == "1" and os.environ.get("QY_PERF_HH_FILE"):
        try:
            replace_into(os.environ["QY_PERF_HH_FILE"],
                         json.dumps({k: round(v, 1) for k, v in stages.items()}).encode())
        except OSError:
            pass
    progress(100, report["summary"], "round")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
