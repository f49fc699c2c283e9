"""brevant-tool overlay: the page's overlay PNG fitted to the picture's size."""
import base64
import io
import os
import unittest

from PIL import Image

from support import TempHome


def png_bytes(size, corner_alpha=255, fill=(200, 10, 10, 255)):
    im = Image.new("RGBA", size, (0, 0, 0, 0))
    w, h = size
    for x in range(w // 4, w // 2):
        for y in range(h // 4, h // 4 + 3):
            im.putpixel((x, y), fill)
    for p in ((0, 0), (w - 1, 0), (0, h - 1), (w - 1, h - 1)):
        im.putpixel(p, (5, 6, 7, corner_alpha))
    out = io.BytesIO()
    im.save(out, format="PNG")
    return out.getvalue()


class Overlay(TempHome):
    def setUp(self):
        super().setUp()
        self.jobdir = self.job()
        Image.new("RGB", (2000, 1000), (1, 1, 1)).save(os.path.join(self.jobdir, "input.tif"))
        self.overlay = os.path.join(self.jobdir, "overlay.png")

    def hand(self, payload_text, check=True):
        url = os.path.join(self.tmp, "url.txt")
        with open(url, "w") as f:
            f.write(payload_text)
        return self.tool("overlay", "--job", self.jobdir, url, check=check)

    def url(self, data, wrap=False):
        b = base64.b64encode(data).decode()
        if wrap:
            b = "\n".join(b[i:i + 76] for i in range(0, len(b), 76))
        return "data:image/png;base64," + b

    def size_file(self):
        with open(os.path.join(self.jobdir, "overlay-size.json"), encoding="utf-8") as f:
            return f.read()

    def test_picture_sized_opaque_corners_land_byte_for_byte(self):
        data = png_bytes((2000, 1000))
        self.hand(self.url(data, wrap=True))
        with open(self.overlay, "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(self.size_file(), '{"w": 2000, "h": 1000}')

    def test_transparent_corners_are_marked(self):
        self.hand(self.url(png_bytes((2000, 1000), corner_alpha=0)))
        with Image.open(self.overlay) as im:
            im = im.convert("RGBA")
            for p in ((0, 0), (1999, 0), (0, 999), (1999, 999)):
                self.assertEqual(im.getpixel(p)[3], 1)

    def test_fitting_rule(self):
        self.hand(self.url(png_bytes((1000, 500))))
        with Image.open(self.overlay) as im:
            self.assertEqual((im.mode, im.size), ("RGBA", (2000, 1000)))
            self.assertGreater(im.getpixel((600, 253))[3], 200)  # the bar, scaled by 2
        self.hand(self.url(png_bytes((1000, 1000))))
        with Image.open(self.overlay) as im:
            im = im.convert("RGBA")
            self.assertEqual(im.size, (2000, 1000))
            self.assertEqual(im.getpixel((999, 999))[:3], (5, 6, 7))  # placed top left at scale 1
            self.assertEqual(im.getpixel((1500, 500))[3], 0)           # the strip on the right
            self.assertEqual(im.getpixel((1999, 999))[3], 1)           # corner marked
        self.assertEqual(self.size_file(), '{"w": 2000, "h": 1000}')

    def test_bad_payloads_leave_the_old_overlay(self):
        self.hand(self.url(png_bytes((2000, 1000))))
        with open(self.overlay, "rb") as f:
            before = f.read()
        for bad in ("data:image/png;base64,not*base64!", self.url(b"these bytes are no picture at all"),
                    self.url(png_bytes((20, 10)))[:-1]):
            r = self.hand(bad, check=False)
            # Said as a failure, never a path printed as if written.
            self.assertEqual((r.returncode, r.stdout), (1, ""))
            self.assertIn("the overlay", r.stderr)
            with open(self.overlay, "rb") as f:
                self.assertEqual(f.read(), before)


class StarLookup(TempHome):
    def test_offline_answer_within_seconds(self):
        import time

        t0 = time.monotonic()
        r = self.tool("star-lookup", "83.8221", "-5.3911", timeout=60, check=False,
                      LOOMSTEAD_SIMBAD_TAP="http://127.0.0.1:9/sync")
        self.assertLess(time.monotonic() - t0, 15)
        self.assertEqual(r.returncode, 1)  # the look-up found nothing
        import json

        answer = json.loads(r.stdout)
        self.assertEqual(answer, {"ok": False,
                                  "error": "No network connection: the online catalogues could not be reached."})
        self.assertEqual(r.stdout.count("\n"), 1)

    def test_recorded_star_through_a_loopback_service(self):
        import json

        from loopback import RecordedService

        with RecordedService({"sync": "main_id,ra,dec,V,plx_value,sep\n"
                                      '"* tet01 Ori C",83.81860,-5.38968,5.13,2.4,0.0012\n'}) as svc:
            r = self.tool("star-lookup", "83.8221", "-5.3911", LOOMSTEAD_SIMBAD_TAP=svc.url("sync"))
            answer = json.loads(r.stdout)
            self.assertTrue(answer["ok"])
            self.assertEqual(answer["id"], "* tet01 Ori C")
            self.assertEqual(answer["mag"], 5.13)
            self.assertEqual(answer["plx_mas"], 2.4)
            self.assertAlmostEqual(answer["distance_ly"], 1359.0, delta=1)


if __name__ == "__main__":
    unittest.main()
