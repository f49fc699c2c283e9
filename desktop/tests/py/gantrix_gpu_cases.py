"""Requests and independent numpy references for the two operations with a
GPU and a CPU path: the sparse correlation and the tiled star renderer."""
import numpy as np

f32 = np.float32


def put_corr(g, a, taps, b=None, sky=None):
    """Writes the planes, taps and mask; returns the request's offsets."""
    h, w = a.shape
    keys = {"h": h, "w": w, "src_a_offset": g.put(a), "taps_offset": g.put(np.asarray(taps, f32)),
            "n_taps": len(taps), "out_a_offset": g.alloc(a.nbytes)}
    if b is not None:
        keys["src_b_offset"] = g.put(b)
        keys["out_b_offset"] = g.alloc(b.nbytes)
    if sky is not None:
        keys["sky_offset"] = g.put(sky)
    return keys


def corr_outputs(g, keys):
    n = keys["h"] * keys["w"]
    shape = (keys["h"], keys["w"])
    out_a = g.get(keys["out_a_offset"], f32, n).reshape(shape)
    out_b = g.get(keys["out_b_offset"], f32, n).reshape(shape) if "out_b_offset" in keys else None
    return out_a, out_b


def shifted(img, dy, dx):
    """out[y, x] = img[y + dy, x + dx], 0 outside."""
    h, w = img.shape
    out = np.zeros_like(img)
    ys, ye = max(0, -dy), min(h, h - dy)
    xs, xe = max(0, -dx), min(w, w - dx)
    if ys < ye and xs < xe:
        out[ys:ye, xs:xe] = img[ys + dy:ye + dy, xs + dx:xe + dx]
    return out


def ref_corr(a, taps, ry, rx, offs, b=None, sky=None):
    """The per-pixel rule in float64 with whole-number taps, region by
    region; rows and columns past the last bound belong to the last region."""
    h, w = a.shape
    nx = len(rx) - 1
    m = int(max([abs(t[0]) for t in taps] + [abs(t[1]) for t in taps] + [0]))
    planes = [(np.pad(a.astype(np.float64), m), 2)]
    if b is not None:
        planes.append((np.pad(b.astype(np.float64), m), 3))
    outs = [np.zeros((h, w)) for _ in planes]
    ry = list(ry[:-1]) + [h]
    rx = list(rx[:-1]) + [w]
    for i in range(len(ry) - 1):
        for j in range(nx):
            y0, y1, x0, x1 = ry[i], ry[i + 1], rx[j], rx[j + 1]
            for t in taps[offs[i * nx + j]:offs[i * nx + j + 1]]:
                dy, dx = int(t[0]), int(t[1])
                for out, (src, k) in zip(outs, planes):
                    out[y0:y1, x0:x1] += src[y0 + dy + m:y1 + dy + m, x0 + dx + m:x1 + dx + m] * float(t[k])
    if sky is not None:
        for out in outs:
            out[sky == 0] = 0
    return outs[0], (outs[1] if b is not None else None)


def star_records(rows):
    """StarGpu records: cx, cy, r_cut, w_halo, flux rgb, a_core, b_core,
    a_halo, b_halo, pad."""
    return np.array([list(r) + [0.0] * (12 - len(r)) for r in rows], f32)


def ref_stars(stars, h, w, sky=None):
    """The nine-sample Moffat sum of every star over its cut radius, float64."""
    out = np.zeros((3, h, w))
    for s in stars.astype(np.float64):
        cx, cy, rc, wh, fr, fg, fb, ac, bc, ah, bh = s[:11]
        x0, x1 = max(0, int(np.floor(cx - rc - 1))), min(w, int(np.ceil(cx + rc + 2)))
        y0, y1 = max(0, int(np.floor(cy - rc - 1))), min(h, int(np.ceil(cy + rc + 2)))
        if x0 >= x1 or y0 >= y1:
            continue
        yy, xx = np.mgrid[y0:y1, x0:x1].astype(np.float64)
        dx, dy = xx - cx, yy - cy
        inside = dx * dx + dy * dy <= (rc + 0.5) ** 2
        halo = wh > 0 and ah > 0
        acc = np.zeros_like(dx)
        for v in (-1, 0, 1):
            for u in (-1, 0, 1):
                r2 = (dx + u / 3) ** 2 + (dy + v / 3) ** 2
                core = (bc - 1) / np.pi / max(ac * ac, 1e-8) * (1 + r2 / max(ac * ac, 1e-8)) ** -bc
                if halo:
                    hv = (bh - 1) / np.pi / (ah * ah) * (1 + r2 / (ah * ah)) ** -bh
                    acc += (1 - wh) * core + wh * hv
                else:
                    acc += core
        q = np.where(inside, acc / 9, 0)
        for c, f in enumerate((fr, fg, fb)):
            out[c, y0:y1, x0:x1] += f * q
    if sky is not None:
        out[:, sky == 0] = 0
    return out


def ref_tiles(stars, h, w, tile_size, sky=None):
    """(active tiles, total tiles) of the binning rule."""
    t = max(tile_size, 16)
    tx, ty = -(-w // t), -(-h // t)
    enabled = np.ones((ty, tx), bool)
    if sky is not None:
        pad = np.zeros((ty * t, tx * t), bool)
        pad[:h, :w] = sky != 0
        enabled = pad.reshape(ty, t, tx, t).any(axis=(1, 3))
    hit = np.zeros((ty, tx), bool)
    for s in stars.astype(np.float64):
        cx, cy, rc = s[:3]
        c0, c1 = int(np.floor(max(cx - rc, 0))), min(int(np.ceil(cx + rc)), w - 1)
        r0, r1 = int(np.floor(max(cy - rc, 0))), min(int(np.ceil(cy + rc)), h - 1)
        if c0 > c1 or r0 > r1:
            continue
        hit[min(r0 // t, ty - 1):min(r1 // t, ty - 1) + 1, min(c0 // t, tx - 1):min(c1 // t, tx - 1) + 1] = True
    return int((hit & enabled).sum()), tx * ty
