"""brevant-tool frame: a picture becomes input.tif, its EXIF data the solver's
scale seed, and its camera facts camera-meta.json."""
import math
import os
import unittest

from PIL import Image

from exif_files import jpeg_with_exif, png_without_exif, tiff_with_exif
from support import TempHome, read_json

FULL_FRAME = 43.266615305


def expected_range(sensor_mm, focal, w, h):
    d = math.hypot(w, h)
    s = sensor_mm / focal / d * 206264.806247
    return s / 1.8, s * 1.8


def fractional_year(y, month, day, hh=12, mm=0, ss=0):
    days = [31, 29 if (y % 4 == 0 and y % 100 != 0) or y % 400 == 0 else 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31]
    n = sum(days[: month - 1]) + day
    return y + (n - 1 + (3600 * hh + 60 * mm + ss) / 86400) / (366 if days[1] == 29 else 365)


class Frame(TempHome):
    def frame(self, picture):
        job = self.job()
        self.tool("frame", "--job", job, picture)
        return job

    def seed(self, job):
        return read_json(os.path.join(job, "exif-scale.json"))

    def test_exif_seeds_in_both_byte_orders_and_both_formats(self):
        w, h = 600, 400
        cases = [
            # (tags, sensor diagonal)
            (dict(make="NIKON CORPORATION", model="NIKON Z 6_2", focal=50, f35=75), FULL_FRAME / 1.5),
            (dict(make="NIKON CORPORATION", model="NIKON Z 6_2", focal=50), FULL_FRAME),
            (dict(make="Canon", model="Canon EOS R10", focal=35), 26.82),
            (dict(make="Canon", model="Canon EOS 5D Mark IV", focal=35), FULL_FRAME),
            (dict(make="NIKON CORPORATION", model="NIKON D7500", focal=35), 28.21),
            (dict(make="NIKON CORPORATION", model="NIKON D750", focal=35), FULL_FRAME),
            (dict(make="NIKON CORPORATION", model="NIKON D780", focal=35), FULL_FRAME),
            (dict(make="OLYMPUS CORPORATION", model="E-M1MarkII", focal=12), 21.633),
        ]
        # Every byte order and format with the first camera; the sensor table's
        # makes through one of them.
        runs = [(order, kind, cases[0]) for order in ("<", ">") for kind in ("jpg", "tif")]
        runs += [(">" if i % 2 else "<", "tif" if i % 3 == 0 else "jpg", c) for i, c in enumerate(cases[1:])]
        writers = {"jpg": jpeg_with_exif, "tif": tiff_with_exif}
        for n, (order, kind, (tags, sensor)) in enumerate(runs):
            with self.subTest(order=order, kind=kind, tags=tags):
                pic = os.path.join(self.tmp, f"p{n}.{kind}")
                writers[kind](pic, (w, h), order, date="2024:05:17 22:13:05", **tags)
                job = self.frame(pic)
                lo, hi = expected_range(sensor, tags["focal"], w, h)
                s = self.seed(job)
                self.assertEqual(list(s), ["scale_min_aspp", "scale_max_aspp", "epoch_jyear"])
                self.assertAlmostEqual(s["scale_min_aspp"], lo, places=6)
                self.assertAlmostEqual(s["scale_max_aspp"], hi, places=6)
                self.assertAlmostEqual(s["epoch_jyear"], fractional_year(2024, 5, 17, 22, 13, 5), places=9)
                with Image.open(os.path.join(job, "input.tif")) as im:
                    self.assertEqual((im.mode, im.size), ("RGB", (w, h)))
                meta = read_json(os.path.join(job, "camera-meta.json"))
                self.assertEqual(meta.get("model"), tags["model"])
                self.assertAlmostEqual(meta.get("focal_length_mm"), tags["focal"])

    def test_date_alone_and_no_exif(self):
        pic = os.path.join(self.tmp, "d.jpg")
        jpeg_with_exif(pic, (64, 48), "<", date="2024:01:01 12:00:00")
        job = self.frame(pic)
        s = self.seed(job)
        self.assertEqual((s["scale_min_aspp"], s["scale_max_aspp"]), (0, 0))
        self.assertAlmostEqual(s["epoch_jyear"], 2024 + 0.5 / 366, places=12)
        # The next frame, a PNG without EXIF, leaves no seed of the earlier picture.
        png = os.path.join(self.tmp, "plain.png")
        png_without_exif(png, (64, 48))
        self.tool("frame", "--job", job, png)
        self.assertFalse(os.path.exists(os.path.join(job, "exif-scale.json")))
        self.assertTrue(os.path.exists(os.path.join(job, "input.tif")))
        meta = read_json(os.path.join(job, "camera-meta.json"))
        self.assertEqual(meta, {"width": 64, "height": 48})

    def test_unreadable_picture_fails(self):
        bad = os.path.join(self.tmp, "bad.jpg")
        with open(bad, "wb") as f:
            f.write(b"\xff\xd8\xff\xe0 not really a jpeg")
        r = self.tool("frame", "--job", self.job(), bad, check=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(len(r.stderr.strip().splitlines()), 1)


if __name__ == "__main__":
    unittest.main()
