"""brevant-tool's solve road on the real sorvenna of the build tree: the five
sample pictures as a host panel hands them over, the solve cache, the
catalogue candidates and a broken picture."""
import math
import os
import shutil
import unittest
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from PIL import Image

from support import RESOURCES, SAMPLES, TempHome, read_json, samples, wcs_of


def sky_distance_deg(ra1, de1, ra2, de2):
    r1, d1, r2, d2 = map(math.radians, (ra1, de1, ra2, de2))
    s = math.sin((d2 - d1) / 2) ** 2 + math.cos(d1) * math.cos(d2) * math.sin((r2 - r1) / 2) ** 2
    return math.degrees(2 * math.asin(math.sqrt(min(1.0, s))))


class Candidates(TempHome):
    def test_build_pack_first_with_an_empty_home(self):
        lines = self.tool("candidates", "--job", self.job()).stdout.splitlines()
        self.assertEqual(lines[0], os.path.join(RESOURCES, "catalogs", "ucac4-min"))
        self.assertEqual(lines[-2], "root " + os.path.join(RESOURCES, "catalogs"))
        self.assertEqual(lines[-1], "ucac4 none")

    def test_support_pack_of_a_gaia_home_comes_first(self):
        home = os.path.join(self.tmp, "Gaia-home")
        pack = os.path.join(home, ".local/share/Ondrelle/catalogs")
        os.makedirs(os.path.join(pack, "annotation"))
        shutil.copy(os.path.join(RESOURCES, "catalogs/annotation/NamedStars.csv"), os.path.join(pack, "annotation"))
        os.symlink(os.path.realpath(os.path.join(RESOURCES, "catalogs/ucac4-min")), os.path.join(pack, "ucac4-min"))
        lines = self.tool("candidates", "--job", self.job(), HOME=home).stdout.splitlines()
        self.assertEqual(lines[0], os.path.join(pack, "ucac4-min"))
        self.assertIn(os.path.join(RESOURCES, "catalogs", "ucac4-min"), lines)


class SolveSamples(TempHome):
    def test_five_samples_solve_and_name_their_objects(self):
        cases = samples()
        jobs = [self.hand_over(s, os.path.splitext(s["file"])[0]) for s in cases]
        with ThreadPoolExecutor(max_workers=3) as pool:
            runs = list(pool.map(lambda j: self.tool("solve", "--job", j, check=False), jobs))
        for s, job, r in zip(cases, jobs, runs):
            with self.subTest(sample=s["file"]):
                lines = r.stdout.splitlines()
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertRegex(lines[0], r"^key [0-9a-f]{24}$")
                self.assertEqual(lines[-1], "solved 0")
                self.assertIn("status Solved. Naming what is in the picture\u2026", lines)
                sol = read_json(os.path.join(job, "sorvenna.json"))["solution"]
                scale = s["scale_arcsec_per_px"]
                self.assertLess(abs(sol["scale_arcsec_px"] / scale - 1), 0.01)
                # The solution's centre (its reference point is the picture's
                # centre) within 2 pixels' worth of the recorded one.
                w = wcs_of(sol)
                cra, cde = w.all_pix2world([(sol["width"] - 1) / 2], [(sol["height"] - 1) / 2], 0)
                off = sky_distance_deg(float(cra[0]), float(cde[0]), s["center_ra_deg"], s["center_dec_deg"])
                self.assertLess(off * 3600, 2 * scale)
                with open(os.path.join(job, "sorvenna-log.txt"), encoding="utf-8", errors="replace") as f:
                    self.assertTrue(f.read().startswith("sorvenna exit 0, index "))
                with open(os.path.join(job, "index-path.txt"), encoding="utf-8") as f:
                    self.assertEqual(f.read(), os.path.join(RESOURCES, "catalogs", "ucac4-min"))
                dsos = read_json(os.path.join(job, "field-dsos.json"))
                self.assertTrue(dsos, "no catalogue object in the frame")
                x, y = w.all_world2pix([d["ra"] for d in dsos], [d["de"] for d in dsos], 0)
                err = np.hypot(np.array([d["x"] for d in dsos]) - x, np.array([d["y"] for d in dsos]) - y)
                self.assertLess(float(err.max()), 1.0)
                for d in dsos:
                    self.assertTrue(-0.5 <= d["x"] < sol["width"] - 0.5 and -0.5 <= d["y"] < sol["height"] - 0.5)
                mags = [d.get("m", 99.0) for d in dsos]
                self.assertEqual(mags, sorted(mags))
                self.assertTrue(read_json(os.path.join(job, "field-constellations.json")))
                # The camera facts, taken while the picture was solved, are
                # in place before the road ends: in the job and in the cache.
                facts = read_json(os.path.join(job, "camera-meta.json"))
                self.assertEqual((facts["width"], facts["height"]), (sol["width"], sol["height"]))
                cached = os.path.join(self.home, ".local/share/Ondrelle/solves", lines[0][4:], "camera-meta.json")
                self.assertEqual(read_json(cached), facts)
                if s["file"] == "m42.png":
                    names = {d["n"] for d in dsos}
                    self.assertTrue({"NGC 1976", "NGC 1982"} <= names, names)


if __name__ == "__main__":
    unittest.main()
