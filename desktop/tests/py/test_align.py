"""Layer alignment end to end on real pictures: a sample photograph as the
reference, a copy moved by a known map as the layer, both solved by the real
sorvenna of the build tree; align-tool registers and renders, and the mesh is
held against the known map and against a global homography of the matched
stars (what the common stacking tools fit)."""
import json
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

import numpy as np
from PIL import Image
from scipy import ndimage

from support import RESOURCES, SAMPLES

ALIGN_TOOL = os.environ.get("ALIGN_TOOL", "")
SORVENNA = os.environ.get("SORVENNA", "")
INDEX = os.path.join(RESOURCES, "catalogs", "ucac4-min")


def solve(picture, html):
    r = subprocess.run([SORVENNA, "--index", INDEX, "--image", picture, "--html", html],
                       capture_output=True, text=True, timeout=300)
    if r.returncode != 0:
        raise AssertionError(f"sorvenna on {picture}: {r.stdout[-300:]} {r.stderr[-300:]}")


def tool(*args):
    return subprocess.run([ALIGN_TOOL, *args], capture_output=True, text=True, timeout=600)


def warped(ref, to_ref):
    """The layer picture whose pixel p shows the reference at to_ref(p)."""
    h, w = ref.shape[:2]
    ys, xs = np.mgrid[0:h, 0:w].astype(np.float64)
    rx, ry = to_ref(xs, ys)
    out = np.stack([ndimage.map_coordinates(ref[..., c].astype(np.float64), [ry, rx], order=3, cval=0.0)
                    for c in range(ref.shape[2])], axis=-1)
    return np.clip(np.rint(out), 0, 255).astype(np.uint8)


def bernstein(s):
    r = 1 - s
    return np.stack([r ** 3, 3 * s * r * r, 3 * s * s * r, s ** 3])


def mesh_map(result, x, y):
    """The result's Bezier patch mesh at layer document positions."""
    fx, fy, fw, fh = result["frame"]
    nx, ny = result["nx"], result["ny"]
    pts = np.array(result["mesh"], dtype=np.float64).reshape(3 * ny + 1, 3 * nx + 1, 2)
    u = np.clip((x - fx) / fw, 0, 1) * nx
    v = np.clip((y - fy) / fh, 0, 1) * ny
    i = np.minimum(np.floor(u), nx - 1).astype(int)
    j = np.minimum(np.floor(v), ny - 1).astype(int)
    bs, bt = bernstein(u - i), bernstein(v - j)
    out = np.zeros(x.shape + (2,))
    for k in range(4):
        for l in range(4):
            out += (bs[k] * bt[l])[..., None] * pts[3 * j + l, 3 * i + k]
    return out[..., 0], out[..., 1]


def homography_peer(pairs):
    """Normalised DLT of (layer x, layer y, reference x, reference y) rows."""
    p = np.asarray(pairs, dtype=np.float64)
    def norm(a):
        c = a.mean(axis=0)
        s = np.sqrt(2) / np.sqrt(((a - c) ** 2).sum(axis=1).mean())
        return np.array([[s, 0, -s * c[0]], [0, s, -s * c[1]], [0, 0, 1]])
    Ta, Tb = norm(p[:, :2]), norm(p[:, 2:])
    a = (Ta @ np.c_[p[:, :2], np.ones(len(p))].T).T
    b = (Tb @ np.c_[p[:, 2:], np.ones(len(p))].T).T
    rows = []
    for (x, y, _), (u, v, _) in zip(a, b):
        rows.append([-x, -y, -1, 0, 0, 0, u * x, u * y, u])
        rows.append([0, 0, 0, -x, -y, -1, v * x, v * y, v])
    H = np.linalg.svd(np.array(rows))[2][-1].reshape(3, 3)
    H = np.linalg.inv(Tb) @ H @ Ta
    def apply(x, y):
        d = H[2, 0] * x + H[2, 1] * y + H[2, 2]
        return (H[0, 0] * x + H[0, 1] * y + H[0, 2]) / d, (H[1, 0] * x + H[1, 1] * y + H[1, 2]) / d
    return apply


def tagged(report, tag):
    with open(report, encoding="utf-8") as f:
        text = f.read()
    at = text.index(tag) + len(tag)
    return json.JSONDecoder().raw_decode(text[at:])[0]


def read_rgba16_tiff(path):
    """Tags and pixels of an uncompressed little-endian classic TIFF."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"II*\x00", "classic little-endian TIFF"
    ifd = struct.unpack_from("<I", data, 4)[0]
    n = struct.unpack_from("<H", data, ifd)[0]
    tags = {}
    sizes = {3: 2, 4: 4}
    for k in range(n):
        tag, typ, count, off = struct.unpack_from("<HHII", data, ifd + 2 + 12 * k)
        size = sizes.get(typ, 1) * count
        where = ifd + 2 + 12 * k + 8 if size <= 4 else off
        fmt = {3: "H", 4: "I"}.get(typ, "B")
        tags[tag] = struct.unpack_from(f"<{count}{fmt}", data, where)
    w, h = tags[256][0], tags[257][0]
    raw = b"".join(data[o:o + c] for o, c in zip(tags[273], tags[279]))
    return tags, np.frombuffer(raw, dtype="<u2").reshape(h, w, 4)


@unittest.skipUnless(ALIGN_TOOL and SORVENNA and RESOURCES, "ALIGN_TOOL, SORVENNA and BREVANT_RESOURCES are needed")
class AlignRealPictures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="brevant-align-")
        cls.ref_png = os.path.join(SAMPLES, "m31.png")
        cls.ref = np.asarray(Image.open(cls.ref_png).convert("RGB"))
        cls.ref_html = os.path.join(cls.tmp, "ref.html")
        solve(cls.ref_png, cls.ref_html)
        cls.h, cls.w = cls.ref.shape[:2]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def layer(self, name, to_ref):
        png = os.path.join(self.tmp, name + ".png")
        Image.fromarray(warped(self.ref, to_ref)).save(png)
        html = os.path.join(self.tmp, name + ".html")
        solve(png, html)
        return png, html

    def register(self, html):
        r = tool("register", "--reference", self.ref_html, "--reference-origin", "0,0", "--layer", html,
                 "--layer-origin", "0,0", "--frame", f"0,0,{self.w},{self.h}")
        return r

    def deviations(self, result, to_ref, margin=8):
        """Mesh minus known map over the layer positions that land on the
        reference, in document pixels (pixel centres at +0.5)."""
        ys, xs = np.mgrid[4:self.h:8, 4:self.w:8].astype(np.float64)
        tx, ty = to_ref(xs, ys)
        inside = (tx > margin) & (ty > margin) & (tx < self.w - margin) & (ty < self.h - margin)
        mx, my = mesh_map(result, xs + 0.5, ys + 0.5)
        return np.hypot(mx - (tx + 0.5), my - (ty + 0.5))[inside], (xs, ys, inside)

    def peer_deviations(self, html, to_ref, grid):
        """A global homography of the two reports' detections paired through
        the known map (a perfect triangle match), on the same positions."""
        lm = np.array([[d["x"], d["y"]] for d in tagged(html, "MEAS=")])
        rm = np.array([[d["x"], d["y"]] for d in tagged(self.ref_html, "MEAS=")])
        tx, ty = to_ref(lm[:, 0], lm[:, 1])
        tree = {}
        for k, (x, y) in enumerate(rm):
            tree.setdefault((int(x // 4), int(y // 4)), []).append(k)
        pairs = []
        for (lx, ly), px, py in zip(lm, tx, ty):
            best = None
            for dx in (-1, 0, 1):
                for dy in (-1, 0, 1):
                    for k in tree.get((int(px // 4) + dx, int(py // 4) + dy), []):
                        d = np.hypot(rm[k, 0] - px, rm[k, 1] - py)
                        if d < 2 and (best is None or d < best[0]):
                            best = (d, k)
            if best:
                pairs.append((lx, ly, rm[best[1], 0], rm[best[1], 1]))
        self.assertGreater(len(pairs), 50)
        H = homography_peer(pairs)
        xs, ys, inside = grid
        hx, hy = H(xs, ys)
        ex, ey = to_ref(xs, ys)
        return np.hypot(hx - ex, hy - ey)[inside]

    def render_and_check(self, png, result):
        rpath = os.path.join(self.tmp, "result.json")
        with open(rpath, "w") as f:
            json.dump(result, f)
        out = os.path.join(self.tmp, "aligned.tif")
        r = tool("render", "--layer", png, "--result", rpath, "--size", f"{self.w},{self.h}", "--out", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        info = subprocess.run(["tiffinfo", out], capture_output=True, text=True).stdout
        self.assertIn("Bits/Sample: 16", info)
        self.assertIn("Samples/Pixel: 4", info)
        self.assertIn("Extra Samples: 1<unassoc-alpha>", info)
        tags, px = read_rgba16_tiff(out)
        self.assertEqual(px.shape, (self.h, self.w, 4))
        # Stars of the aligned layer sit on the reference's stars.
        lum_a = px[..., :3].astype(np.float64).mean(axis=2) / 257
        lum_r = self.ref.astype(np.float64).mean(axis=2)
        offs = []
        for d in tagged(self.ref_html, "MEAS=")[:40]:
            x, y = int(round(d["x"])), int(round(d["y"]))
            if not (8 <= x < self.w - 8 and 8 <= y < self.h - 8) or px[y, x, 3] == 0:
                continue
            def centroid(img):
                box = img[y - 4:y + 5, x - 4:x + 5]
                box = box - np.median(img[y - 8:y + 9, x - 8:x + 9])
                box = np.clip(box, 0, None)
                gy, gx = np.mgrid[-4:5, -4:5]
                s = box.sum()
                return (gx * box).sum() / s, (gy * box).sum() / s
            (ax, ay), (bx, by) = centroid(lum_a), centroid(lum_r)
            offs.append(np.hypot(ax - bx, ay - by))
        self.assertGreater(len(offs), 15)
        self.assertLess(float(np.median(offs)), 0.3)

    def test_similarity_layer(self):
        c = np.array([self.w / 2, self.h / 2])
        th, t = np.radians(2.0), np.array([14.3, -9.6])
        def to_ref(x, y):
            dx, dy = x - c[0], y - c[1]
            return (np.cos(th) * dx - np.sin(th) * dy + c[0] + t[0],
                    np.sin(th) * dx + np.cos(th) * dy + c[1] + t[1])
        png, html = self.layer("similar", to_ref)
        r = self.register(html)
        self.assertEqual(r.returncode, 0, r.stderr)
        result = json.loads(r.stdout)
        self.assertEqual(result["status"], "ok")
        dev, _ = self.deviations(result, to_ref)
        p99 = float(np.quantile(dev, 0.99))
        print(f"similarity layer: model {result.get('model')} mesh {result['nx']}x{result['ny']} "
              f"p99 deviation {p99:.3f} px")
        self.assertLessEqual(p99, 0.35)
        sure = tool("sure-pairs", "--reference", self.ref_html, "--layer", html)
        self.assertEqual(sure.returncode, 0, sure.stderr)
        self.assertGreater(int(sure.stdout), 20)
        self.render_and_check(png, result)

    def test_lens_layer(self):
        c = np.array([self.w / 2, self.h / 2])
        rmax = np.hypot(*c)
        def to_ref(x, y):
            dx, dy = x - c[0], y - c[1]
            g = 1 + 0.02 * (dx * dx + dy * dy) / rmax ** 2
            return c[0] + g * dx + 6.2, c[1] + g * dy - 3.1
        png, html = self.layer("lens", to_ref)
        r = self.register(html)
        self.assertEqual(r.returncode, 0, r.stderr)
        result = json.loads(r.stdout)
        self.assertEqual(result["status"], "ok")
        dev, grid = self.deviations(result, to_ref)
        ours = float(np.quantile(dev, 0.99))
        peer = float(np.quantile(self.peer_deviations(html, to_ref, grid), 0.99))
        print(f"lens layer: model {result.get('model')} mesh {result['nx']}x{result['ny']} "
              f"p99 deviation {ours:.3f} px, global homography {peer:.3f} px")
        self.assertLessEqual(ours, 1.0)
        self.assertLessEqual(ours, peer / 4)

    def test_another_sky_is_not_placed(self):
        other = os.path.join(self.tmp, "m33.html")
        solve(os.path.join(SAMPLES, "m33.png"), other)
        r = self.register(other)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.strip(),
                         "align-tool: This layer is outside the reference's frame: none of its stars are on the "
                         "reference, so it is not placed. Align it to a reference that covers its sky.")


if __name__ == "__main__":
    unittest.main()
