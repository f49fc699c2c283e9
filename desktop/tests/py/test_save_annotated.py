"""save_annotated.py: the annotated picture in the three formats, 16 bits
kept in TIFF (read back by libtiff), the drawn field marks without an overlay,
the script's own TIFF reader against PIL and libtiff, and its one-line
errors."""
import ctypes
import json
import os
import subprocess
import sys
import unittest

import numpy as np
from PIL import Image

from pictures import _tiff, read_tiff16, sample_rgb
from support import ASSETS, TempHome

sys.path.insert(0, ASSETS)
import save_annotated  # noqa: E402

PY = sys.executable
SCRIPT = os.path.join(ASSETS, "save_annotated.py")

_tiff.TIFFWriteEncodedStrip.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_void_p, ctypes.c_ssize_t]
_tiff.TIFFWriteEncodedStrip.restype = ctypes.c_ssize_t


def write_tiff16_libtiff(path, rgb, compression=8, predictor=2, rows=16):
    """A 16-bit RGB TIFF written by libtiff (Deflate with the horizontal
    predictor by default), as other programs hand them over."""
    h, w, _ = rgb.shape
    t = _tiff.TIFFOpen(path.encode(), b"w")
    set_field = _tiff.TIFFSetField
    for tag, value in ((256, w), (257, h), (258, 16), (277, 3), (259, compression), (262, 2), (284, 1),
                       (278, rows), (317, predictor)):
        set_field(ctypes.c_void_p(t), ctypes.c_uint32(tag), ctypes.c_int(value))
    data = np.ascontiguousarray(rgb, dtype="<u2")
    for i, y in enumerate(range(0, h, rows)):
        chunk = data[y:y + rows].tobytes()
        if _tiff.TIFFWriteEncodedStrip(t, i, chunk, len(chunk)) < 0:
            raise AssertionError("libtiff could not write a strip")
    _tiff.TIFFClose(t)


class SaveAnnotated(TempHome):
    def setUp(self):
        super().setUp()
        self.dir = self.job()
        self.rgb8 = (sample_rgb(2, (160, 120)) * 255).round().astype(np.uint8)

    def run_script(self, out, fmt, job=None):
        return subprocess.run([PY, SCRIPT, "--job", job or self.dir, "--out", out, "--format", fmt],
                              capture_output=True, text=True, timeout=60)

    def put_input8(self):
        Image.fromarray(self.rgb8, "RGB").save(os.path.join(self.dir, "input.tif"))

    def put_overlay(self, size):
        """Half the overlay is an opaque red block, the rest transparent."""
        w, h = size
        a = np.zeros((h, w, 4), dtype=np.uint8)
        a[: h // 2, : w // 2] = (255, 0, 0, 255)
        Image.fromarray(a, "RGBA").save(os.path.join(self.dir, "overlay.png"))

    def test_overlay_composed_in_each_format(self):
        self.put_input8()
        self.put_overlay((80, 60))  # half the picture's size: fitted to it
        for fmt, name, pil_format in (("png", "out.png", "PNG"), ("jpeg", "out.jpg", "JPEG"),
                                      ("tiff", "out.tif", "TIFF")):
            with self.subTest(fmt=fmt):
                out = os.path.join(self.tmp, name)
                r = self.run_script(out, fmt)
                self.assertEqual(r.returncode, 0, r.stderr)
                with Image.open(out) as im:
                    self.assertEqual(im.format, pil_format)
                    self.assertEqual(im.size, (160, 120))
                    a = np.asarray(im.convert("RGB"), dtype=np.int32)
                tol = 12 if fmt == "jpeg" else 0
                # Well inside the red block, and well inside the untouched part.
                self.assertLessEqual(np.abs(a[10:40, 10:60] - [255, 0, 0]).max(), tol + 8)
                self.assertLessEqual(np.abs(a[80:, 100:] - self.rgb8[80:, 100:]).mean(), tol)
                self.assertEqual([f for f in os.listdir(self.tmp) if f.endswith(".part")], [])

    def test_sixteen_bits_kept_in_tiff(self):
        rng = np.random.default_rng(3)
        rgb16 = rng.integers(0, 65536, (90, 70, 3), dtype=np.uint16)
        write_tiff16_libtiff(os.path.join(self.dir, "input.tif"), rgb16)
        self.put_overlay((70, 90))
        out = os.path.join(self.tmp, "out.tiff")
        r = self.run_script(out, "tiff")
        self.assertEqual(r.returncode, 0, r.stderr)
        back = read_tiff16(out)
        self.assertEqual(back.shape, (90, 70, 3))
        np.testing.assert_array_equal(back[45:, 35:], rgb16[45:, 35:])  # transparent: every bit kept
        np.testing.assert_array_equal(back[:45, :35], np.broadcast_to([65535, 0, 0], (45, 35, 3)))
        # The other formats get the high byte of each sample.
        out = os.path.join(self.tmp, "out.png")
        self.assertEqual(self.run_script(out, "png").returncode, 0)
        with Image.open(out) as im:
            a = np.asarray(im.convert("RGB"))
        np.testing.assert_array_equal(a[45:, 35:], (rgb16[45:, 35:] >> 8).astype(np.uint8))

    def test_field_marks_drawn_without_overlay(self):
        self.put_input8()
        dsos = [{"n": "NGC 1976", "alt": "M 42", "k": "NGC", "x": 40.0, "y": 30.0},
                {"n": "far away", "k": "NGC", "x": 5000, "y": 30},  # outside: skipped
                {"n": "broken", "x": "no number"}, "not an object"]
        with open(os.path.join(self.dir, "field-dsos.json"), "w") as f:
            json.dump(dsos, f)
        with open(os.path.join(self.dir, "field-constellations.json"), "w") as f:
            json.dump([{"abbr": "Ori", "name": "Orion", "share": 1.0}], f)
        out = os.path.join(self.tmp, "out.png")
        r = self.run_script(out, "png")
        self.assertEqual(r.returncode, 0, r.stderr)
        with Image.open(out) as im:
            a = np.asarray(im.convert("RGB"), dtype=np.int32)
        changed = np.abs(a - self.rgb8).sum(axis=2) > 30
        self.assertTrue(changed[22:39, 32:49].any(), "no ring around the object")
        self.assertTrue(changed[100:, :80].any(), "no constellation name in the lower left")
        self.assertFalse(changed[60:95, 100:].any(), "marks where nothing lies")

    def test_field_names_never_cover_each_other(self):
        """A crowded field and a long name at the right edge: the names drawn
        keep apart and whole on the picture, the long one moved inward."""
        dsos = [{"n": f"NGC {2000 + i}", "k": "NGC", "x": 60.0 + (i % 6) * 9, "y": 50.0 + (i // 6) * 7}
                for i in range(24)]
        dsos.append({"n": "M 43", "alt": "De Mairan's Nebula", "k": "M", "x": 150.0, "y": 100.0})
        with open(os.path.join(self.dir, "field-dsos.json"), "w") as f:
            json.dump(dsos, f)
        boxes = []
        seat = save_annotated._label_seat

        def recording(*args):
            at = seat(*args)
            if at is not None:
                boxes.append(args[-1][-1])
            return at

        save_annotated._label_seat = recording
        try:
            save_annotated.draw_marks(self.dir, 160, 120)
        finally:
            save_annotated._label_seat = seat
        self.assertGreater(len(boxes), 3)
        for i, a in enumerate(boxes):
            self.assertTrue(a[0] >= 0 and a[1] >= 0 and a[2] <= 160 and a[3] <= 120, a)
            for b in boxes[i + 1:]:
                self.assertFalse(a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3], (a, b))

    def test_own_reader_matches_reference_readers(self):
        img = Image.fromarray(self.rgb8, "RGB")
        for compression in ("raw", "tiff_lzw", "tiff_adobe_deflate", "packbits"):
            with self.subTest(compression=compression):
                path = os.path.join(self.tmp, f"{compression}.tif")
                img.save(path, compression=compression)
                np.testing.assert_array_equal(save_annotated.read_tiff(path), self.rgb8)
        rgb16 = np.random.default_rng(5).integers(0, 65536, (40, 33, 3), dtype=np.uint16)
        for compression, predictor in ((1, 1), (5, 2), (8, 1), (32773, 1)):
            with self.subTest(compression=compression, predictor=predictor):
                path = os.path.join(self.tmp, f"16-{compression}-{predictor}.tif")
                write_tiff16_libtiff(path, rgb16, compression, predictor, rows=7)
                np.testing.assert_array_equal(save_annotated.read_tiff(path), rgb16)
        # The script's writer, read back by libtiff.
        path = os.path.join(self.tmp, "own.tif")
        save_annotated.write_tiff16(path, rgb16)
        np.testing.assert_array_equal(read_tiff16(path), rgb16)

    def test_errors_are_one_line(self):
        out = os.path.join(self.tmp, "out.png")
        with open(out, "wb") as f:
            f.write(b"earlier save")
        r = self.run_script(out, "png")
        self.assertEqual((r.returncode, r.stderr), (1, "input.tif is missing in the job folder\n"))

        rgb16 = np.zeros((64, 64, 3), dtype=np.uint16)
        write_tiff16_libtiff(os.path.join(self.dir, "input.tif"), rgb16, compression=1, predictor=1)
        path = os.path.join(self.dir, "input.tif")
        with open(path, "r+b") as f:
            f.truncate(os.path.getsize(path) // 2)
        cases = [
            ("truncated 16-bit input", out, "png", "cannot read input.tif: "),
            ("folder missing", os.path.join(self.tmp, "nowhere", "out.png"), "png",
             f"cannot write {os.path.join(self.tmp, 'nowhere', 'out.png')}: "),
            ("unknown format", out, "gif", "argument --format: invalid choice"),
        ]
        for why, target, fmt, start in cases:
            with self.subTest(why):
                if why != "truncated 16-bit input":
                    self.put_input8()
                r = self.run_script(target, fmt)
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stderr.startswith(start), r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"earlier save")  # a failed save leaves the earlier file whole
        self.assertEqual([f for f in os.listdir(self.tmp) if f.endswith(".part")], [])

        # An 8-bit picture cut short is PIL's to judge; the answer is still one line.
        Image.fromarray(self.rgb8, "RGB").save(path)
        with open(path, "r+b") as f:
            f.truncate(200)
        r = self.run_script(out, "jpeg")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("cannot read input.tif: "), r.stderr)

    def test_links_are_written_through_and_other_kinds_refused(self):
        self.put_input8()
        elsewhere = os.path.join(self.tmp, "elsewhere")
        os.mkdir(elsewhere)
        with open(os.path.join(elsewhere, "kept.png"), "wb") as f:
            f.write(b"earlier save")
        os.symlink(os.path.join(elsewhere, "kept.png"), os.path.join(self.tmp, "link.png"))
        os.symlink("elsewhere/new.png", os.path.join(self.tmp, "dangling.png"))
        os.mkdir(os.path.join(self.tmp, "folder.png"))
        os.mkfifo(os.path.join(self.tmp, "fifo.png"))
        cases = [  # name, the file the picture must land in, or the refusal's kind
            ("link.png", os.path.join(elsewhere, "kept.png"), None),
            ("dangling.png", os.path.join(elsewhere, "new.png"), None),
            ("folder.png", None, "a folder"),
            ("fifo.png", None, "a FIFO"),
        ]
        for name, lands, kind in cases:
            with self.subTest(name):
                out = os.path.join(self.tmp, name)
                r = self.run_script(out, "png")
                if kind:
                    self.assertEqual((r.returncode, r.stderr), (1, f"{out}: {kind}, not a regular file\n"))
                    continue
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(os.path.islink(out))
                with Image.open(lands) as im:
                    self.assertEqual(im.size, (160, 120))
        self.assertTrue(os.path.isdir(os.path.join(self.tmp, "folder.png")))
        self.assertEqual(sorted(os.listdir(elsewhere)), ["kept.png", "new.png"])
        self.assertEqual([f for f in os.listdir(self.tmp) if f.endswith(".part")], [])


if __name__ == "__main__":
    unittest.main()
