"""The Round Stars script on its own, on small synthetic frames (elliptical
stars over a smooth background): stars found and rounded, pixels outside the
footprints untouched, the sky mask honoured, the nebula's fine structure
brought back on request, the same bytes twice, bad input
refused with one line; and on the galaxy samples, the galaxy's body left as it
was while the field stars are rounded."""
import json
import os
import struct
import subprocess
import sys
import tempfile
import shutil
import unittest

import numpy as np
from scipy import ndimage

import starfield as SF
from PIL import Image

from support import ASSETS, DATA

SCRIPT = os.path.join(ASSETS, "handheld", "handheld_round.py")
PY = sys.executable


def raw(planes):
    c, h, w = planes.shape
    return struct.pack("<4I", 0x52463332, c, w, h) + planes.astype("<f4").tobytes()


def read_raw(path):
    with open(path, "rb") as f:
        b = f.read()
    magic, c, w, h = struct.unpack_from("<4I", b)
    assert magic == 0x52463332
    return np.frombuffer(b, "<f4", count=c * w * h, offset=16).reshape(c, h, w)


class HandheldRound(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.frame, cls.stars = SF.render(size=(256, 200), count=80, seed=3)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="handheld-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_script(self, data, *extra, quality="high"):
        inp = os.path.join(self.tmp, "in.f32")
        with open(inp, "wb") as f:
            f.write(data)
        out = {k: os.path.join(self.tmp, k) for k in ("sl.f32", "st.f32", "sl.fits", "st.fits", "report.json")}
        r = subprocess.run([PY, "-B", SCRIPT, "--input-f32", inp, "--output-starless-f32", out["sl.f32"],
                            "--output-stars-f32", out["st.f32"], "--output-starless-fits", out["sl.fits"],
                            "--output-stars-fits", out["st.fits"], "--report-json", out["report.json"],
                            "--quality", quality, "--doc-path", "/nowhere/doc.psd", *extra],
                           capture_output=True, text=True, timeout=120)
        return r, out

    def test_stars_found_rounded_and_the_rest_untouched(self):
        r, out = self.run_script(raw(self.frame))
        self.assertEqual(r.returncode, 0, r.stderr)
        pcs = [float(l.split()[1]) for l in r.stdout.splitlines() if l.startswith("progress ")]
        self.assertEqual((pcs[0], pcs[-1]), (0, 100))
        self.assertEqual(pcs, sorted(pcs))
        with open(out["report.json"]) as f:
            rep = json.load(f)
        self.assertGreaterEqual(rep["stars"], 76)
        self.assertGreaterEqual(rep["rounded"], 70)
        self.assertGreaterEqual(rep["before"], 1.4)
        self.assertLessEqual(rep["after"], 1.15)
        self.assertIsInstance(rep["before"], float)
        self.assertIn(f"{rep['rounded']} of {rep['stars']} stars rounded, elongation ", rep["summary"])
        sl, st = read_raw(out["sl.f32"]), read_raw(out["st.f32"])
        changed = np.any(sl != self.frame, axis=0)
        far = SF.distance_to_stars(self.frame.shape[1:], self.stars) > 15
        self.assertEqual(int(changed[far].sum()), 0)  # exactly as they came
        self.assertTrue(np.all(st >= 0))
        self.assertFalse(os.path.exists(out["sl.fits"]))
        # The same input gives the same bytes.
        with open(out["sl.f32"], "rb") as f:
            first = f.read()
        self.run_script(raw(self.frame))
        with open(out["sl.f32"], "rb") as f:
            self.assertEqual(f.read(), first)

    def test_sky_mask_is_honoured(self):
        h, w = self.frame.shape[1:]
        mask = np.full((h, w), 255, np.uint8)
        mask[h // 2:] = 0
        pgm = os.path.join(self.tmp, "sky.pgm")
        with open(pgm, "wb") as f:
            f.write(f"P5 {w} {h} 255\n".encode() + mask.tobytes())
        r, out = self.run_script(raw(self.frame), "--sky-mask", pgm)
        self.assertEqual(r.returncode, 0, r.stderr)
        sl, st = read_raw(out["sl.f32"]), read_raw(out["st.f32"])
        below = slice(h // 2 + 16, h)  # past the footprints of stars just above the edge
        np.testing.assert_array_equal(sl[:, below], self.frame[:, below])
        self.assertEqual(float(st[:, below].max()), 0.0)
        self.assertGreater(float(st[:, : h // 2].max()), 0.05)

    def test_enhance_nebula_brings_back_fine_structure_in_the_footprints(self):
        # A background with fine structure of its own, which the plain fill smooths away.
        frame, stars = SF.render(size=(256, 200), count=60, seed=5, blur=1.0, noise=0.0005)
        truth = SF.render.background
        data = raw(frame)

        def starless(*extra, **env):
            saved = {k: os.environ.get(k) for k in env}
            os.environ.update(env)
            try:
                r, out = self.run_script(data, *extra)
            finally:
                for k, v in saved.items():
                    os.environ.pop(k) if v is None else os.environ.__setitem__(k, v)
            self.assertEqual(r.returncode, 0, r.stderr)
            return read_raw(out["sl.f32"]).copy()

        plain = starless()
        full = starless("--enhance-nebula", HH_NEBULA_RECON="hybrid", HH_NEBULA_STRENGTH="1.0")
        half = starless("--enhance-nebula", HH_NEBULA_RECON="hybrid", HH_NEBULA_STRENGTH="0.5")
        off = starless("--enhance-nebula", HH_NEBULA_RECON="0", HH_NEBULA_STRENGTH="1.0")
        np.testing.assert_array_equal(off, plain)
        hole = np.any(plain != frame, axis=0)
        self.assertGreater(int(hole.sum()), 1000)
        # Only the filled footprints change, and in proportion to the strength.
        np.testing.assert_array_equal(full[:, ~hole], frame[:, ~hole])
        np.testing.assert_allclose(half - plain, 0.5 * (full - plain), atol=2e-6)

        def fine(p):
            return (p - ndimage.gaussian_filter(p, (0, 1.5, 1.5)))[:, hole].std()

        self.assertLess(fine(plain), 0.5 * fine(truth))
        self.assertLess(abs(fine(full) - fine(truth)), abs(fine(plain) - fine(truth)) * 0.5)

    def test_a_galaxys_body_is_left_as_it_was(self):
        # The arms' star clouds and knots are wider than the picture's stars:
        # on the body (well above the sky once smoothed) every changed patch
        # larger than a faint star's footprint (150 pixels) is a bright
        # star's (its peak in the top quarter of the range); the field stars
        # around are still found and rounded.
        for name in ("m31", "m33"):
            with self.subTest(name):
                rgb = np.asarray(Image.open(os.path.join(DATA, "samples", name + ".png")).convert("RGB"))
                frame = np.ascontiguousarray(rgb.transpose(2, 0, 1), dtype=np.float32) / 255
                r, out = self.run_script(raw(frame), quality="medium")
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(out["report.json"]) as f:
                    rep = json.load(f)
                self.assertGreaterEqual(rep["rounded"], 1000, rep)
                self.assertLessEqual(rep["after"], 1.15, rep)
                lum = frame.mean(axis=0)
                changed = np.abs(read_raw(out["sl.f32"]) - frame).max(axis=0) > 4 / 255  # past the 8-bit steps
                smooth = ndimage.gaussian_filter(lum, 16)
                body = smooth > np.percentile(smooth, 20) + 0.10
                labels, n = ndimage.label(changed)
                idx = np.arange(1, n + 1)
                sizes = ndimage.sum(changed, labels, idx)
                on_body = ndimage.mean(body, labels, idx) > 0.5
                peaks = ndimage.maximum(lum, labels, idx)
                self.assertGreater(int((~on_body).sum()), 500, "the field stars are not touched")
                filled = [(int(s), round(float(p), 2)) for s, b, p in zip(sizes, on_body, peaks)
                          if b and s >= 150 and p < 0.75]
                self.assertEqual(filled, [], "patches of the body filled (size, peak)")

    def test_a_frame_without_stars_comes_back_as_it_was(self):
        flat = np.full((3, 64, 80), 0.1, np.float32)
        r, out = self.run_script(raw(flat))
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out["report.json"]) as f:
            self.assertEqual(json.load(f)["stars"], 0)
        np.testing.assert_array_equal(read_raw(out["sl.f32"]), flat)

    def test_bad_input_is_refused_with_one_line(self):
        cases = [
            (b"x" * 15, "truncated header"),
            (struct.pack("<4I", 0x12345678, 3, 2, 2) + b"\0" * 48, "magic 12345678"),
            (struct.pack("<4I", 0x52463332, 3, 10, 10) + b"\0" * 20, "shorter than its header says"),
        ]
        for data, words in cases:
            with self.subTest(words):
                r, out = self.run_script(data)
                self.assertEqual(r.returncode, 1)
                lines = r.stderr.strip().splitlines()
                self.assertEqual(len(lines), 1, r.stderr)
                self.assertTrue(lines[0].startswith("handheld_round: "), lines[0])
                self.assertIn(words, lines[0])
                self.assertFalse(os.path.exists(out["sl.f32"]))
        r, _ = self.run_script(raw(self.frame), quality="ultra")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("handheld_round: "))
        self.assertEqual(len(r.stderr.strip().splitlines()), 1)

    def test_help_names_the_options_it_does_not_need(self):
        r = subprocess.run([PY, "-B", SCRIPT, "--help"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0)
        for word in ("--doc-path", "--sorvenna", "--catalog-dir", "QY_SUPPORT_ROOT", "GANTRIX_DEVICE"):
            self.assertIn(word, r.stdout)


if __name__ == "__main__":
    unittest.main()
