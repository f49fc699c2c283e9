"""The suite's scripts on their own: field_catalog.py against astropy's
projection of a synthetic TAN-SIP solution, its batch mode, its online search
through a loopback service; sky_icons.py's camera facts."""
import json
import math
import os
import subprocess
import sys
import unittest

import numpy as np
from PIL import Image

from loopback import RecordedService
from support import ASSETS, TempHome, read_json, wcs_of

sys.path.insert(0, ASSETS)
import skywcs  # noqa: E402

PY = sys.executable


def synthetic_solution(width=800, height=600):
    """A solved result with a rotated TAN-SIP solution around Orion."""
    cards = {"CTYPE1": "'RA---TAN-SIP'", "CTYPE2": "'DEC--TAN-SIP'", "CRVAL1": "83.8", "CRVAL2": "-5.4",
             "CRPIX1": "400.5", "CRPIX2": "300.5", "CD1_1": "-1.2E-3", "CD1_2": "3.0E-4", "CD2_1": "-2.9E-4",
             "CD2_2": "-1.21E-3", "A_ORDER": "2", "B_ORDER": "2", "AP_ORDER": "2", "BP_ORDER": "2",
             "A_2_0": "2.0E-6", "A_0_2": "-1.0E-6", "B_1_1": "1.5E-6", "B_0_2": "1.0E-6",
             "AP_2_0": "-2.0E-6", "AP_0_2": "1.0E-6", "BP_1_1": "-1.5E-6", "BP_0_2": "-1.0E-6"}
    return {"status": "solved", "solution": {"ra_deg": 83.8, "dec_deg": -5.4, "width": width, "height": height,
                                             "wcs": cards}}


def fisheye_solution(a3, a5, mirrored=False, width=1200, height=800, corner_deg=85.0):
    """A solved result with the cards of a fisheye lens around Orion, as the
    solver writes them: 'RA---ZPN' with PV2_1, PV2_3 and PV2_5 for a lens with
    odd terms, else 'RA---ARC'; the corner `corner_deg` off the axis."""
    t = math.radians(corner_deg)
    f = math.hypot(width / 2, height / 2) / (t + a3 * t ** 3 + a5 * t ** 5)  # px per radian
    s, r = math.degrees(1 / f), math.radians(25)
    hand = -1 if mirrored else 1
    code = "ZPN" if a3 or a5 else "ARC"
    cards = {"CTYPE1": f"'RA---{code}'", "CTYPE2": f"'DEC--{code}'", "CUNIT1": "'deg'", "CUNIT2": "'deg'",
             "CRVAL1": "83.8", "CRVAL2": "-5.4", "CRPIX1": f"{width / 2 + 3.5:.4f}", "CRPIX2": f"{height / 2 - 2:.4f}",
             "CD1_1": f"{-s * math.cos(r) * hand:.12E}", "CD1_2": f"{s * math.sin(r):.12E}",
             "CD2_1": f"{s * math.sin(r) * hand:.12E}", "CD2_2": f"{s * math.cos(r):.12E}"}
    if code == "ZPN":
        cards.update({"PV2_1": "1.0", "PV2_3": f"{a3:.12E}", "PV2_5": f"{a5:.12E}"})
    cards.update({"VXPROJ": "'FISHEYE'", "VXFEFPX": f"{f:.4f}", "VXFEA3": f"{a3:.7f}", "VXFEA5": f"{a5:.7f}"})
    return {"status": "solved", "solution": {"ra_deg": 83.8, "dec_deg": -5.4, "width": width, "height": height,
                                             "projection": "fisheye", "wcs": cards}}


def pack(root, stars, dsos):
    ann = os.path.join(root, "annotation")
    os.makedirs(ann, exist_ok=True)
    with open(os.path.join(ann, "NamedStars.csv"), "w") as f:
        f.write("name,ra_deg,dec_deg,mag\n")
        for n, ra, de, m in stars:
            f.write(f"{n},{ra},{de},{m}\n")
    with open(os.path.join(ann, "DeepSky.csv"), "w") as f:
        f.write("# licence line\nkind,name,messier,ra_deg,dec_deg,mag,major_arcmin,type\n")
        for k, n, alt, ra, de, m in dsos:
            f.write(f"{k},{n},{alt},{ra},{de},{m},5.0,Neb\n")
    data = os.environ.get("LOOMSTEAD_DATA", os.path.join(os.path.dirname(__file__), "../../../data"))
    for src, dst in (("roman87-boundaries.dat", "ConstellationBounds.dat"), ("names.dat", "ConstellationNames.dat")):
        with open(os.path.join(data, "constellations", src)) as a, open(os.path.join(ann, dst), "w") as b:
            b.write(a.read())


class FisheyeCards(unittest.TestCase):
    """skywcs reads the solver's fisheye cards as astropy does, both ways,
    over the whole frame."""

    def test_zenithal_cards_follow_astropy(self):
        cases = [(0.0, 0.0, False), (1 / 12, 1 / 120, False), (-1 / 24, 1 / 1920, True), (-0.12, 0.004, True),
                 (0.0, -0.01, False)]
        xs, ys = np.meshgrid(np.linspace(0, 1199, 25), np.linspace(0, 799, 17))
        xs, ys = xs.ravel(), ys.ravel()
        for a3, a5, mirrored in cases:
            with self.subTest(a3=a3, a5=a5, mirrored=mirrored):
                result = fisheye_solution(a3, a5, mirrored)
                ours, theirs = skywcs.SkyWcs.from_result(result), wcs_of(result["solution"])
                scale = math.hypot(ours.cd[0][0], ours.cd[1][0])  # degrees per px on the axis
                ra, de = ours.pixel_to_sky(xs, ys)
                ra2, de2 = theirs.all_pix2world(xs, ys, 0)
                self.assertLess(float(np.max(skywcs.angular_distance(ra, de, ra2, de2))) / scale, 0.01)
                x, y = ours.sky_to_pixel(ra2, de2)
                self.assertLess(float(np.max(np.hypot(x - xs, y - ys))), 0.01)

    def test_beyond_the_law_there_is_no_position(self):
        # A law that stops rising 60 degrees off the axis (1 - 3 * 0.3 c^2 = 0 at c = 1.054): pixels past
        # its reach and directions beyond it have no counterpart.
        result = fisheye_solution(-0.3, 0.0, corner_deg=55)
        w = skywcs.SkyWcs.from_result(result)
        ra, de = w.pixel_to_sky(np.array([600.0, -4000.0]), np.array([400.0, 400.0]))
        self.assertTrue(np.isfinite(ra[0]) and np.isnan(ra[1]))
        x, y = w.sky_to_pixel(np.array([83.8, 83.8]), np.array([-5.4, 84.0]))
        self.assertTrue(np.isfinite(x[0]) and np.isnan(x[1]) and np.isnan(y[1]))
        bad = fisheye_solution(0.0, 0.0)
        bad["solution"]["wcs"]["CTYPE1"] = "'RA---STG'"
        with self.assertRaisesRegex(skywcs.WcsError, "unsupported projection RA---STG"):
            skywcs.SkyWcs.from_result(bad)


class FieldCatalog(TempHome):
    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.tmp, "catalogs")
        rng = np.random.default_rng(7)
        ras = 83.8 + rng.uniform(-1.0, 1.0, 60)
        des = -5.4 + rng.uniform(-0.8, 0.8, 60)
        self.stars = [(f"S{i}", ra, de, 3 + i * 0.01) for i, (ra, de) in enumerate(zip(ras[:30], des[:30]))]
        self.dsos = [("NGC", f"NGC {i}", "M 42" if i == 1 else "", ra, de, "" if i % 5 == 0 else 6 + i * 0.1)
                     for i, (ra, de) in enumerate(zip(ras[30:], des[30:]))]
        self.dsos.append(("IC", "IC far", "", 200.0, 40.0, 1.0))  # the other side of the sky
        pack(self.root, self.stars, self.dsos)

    def run_script(self, *args, **env):
        e = self.env(**env)
        return subprocess.run([PY, os.path.join(ASSETS, "field_catalog.py"), *args], capture_output=True, text=True,
                              env=e, timeout=120)

    def solved_job(self, name="job"):
        job = self.job(name)
        with open(os.path.join(job, "sorvenna.json"), "w") as f:
            json.dump(synthetic_solution(), f)
        return job

    def test_objects_agree_with_astropy(self):
        job = self.solved_job()
        r = self.run_script("--job", job, "--catalog-root", self.root, "--local-only")
        self.assertEqual(r.returncode, 0, r.stderr)
        got = read_json(os.path.join(job, "field-dsos.json"))
        sol = synthetic_solution()["solution"]
        w = wcs_of(sol)
        allobj = [(n, ra, de) for n, ra, de, _ in self.stars] + [(n, ra, de) for _, n, _, ra, de, _ in self.dsos]
        allobj = [o for o in allobj if skywcs.angular_distance(83.8, -5.4, o[1], o[2]) < 5]
        x, y = w.all_world2pix([o[1] for o in allobj], [o[2] for o in allobj], 0)
        inside = {o[0] for o, xx, yy in zip(allobj, x, y) if -0.5 <= xx < 799.5 and -0.5 <= yy < 599.5}
        self.assertEqual({g["n"] for g in got}, inside)
        self.assertGreater(len(inside), 5)
        xs, ys = w.all_world2pix([g["ra"] for g in got], [g["de"] for g in got], 0)
        self.assertLess(float(np.max(np.hypot(np.array([g["x"] for g in got]) - xs,
                                              np.array([g["y"] for g in got]) - ys))), 0.05)
        mags = [g.get("m", 99.0) for g in got]
        self.assertEqual(mags, sorted(mags))
        kinds = {g["k"] for g in got}
        self.assertTrue(kinds <= {"NGC", "star"})
        for g in got:
            self.assertTrue({"n", "k", "ra", "de", "x", "y"} <= set(g))
        cons = read_json(os.path.join(job, "field-constellations.json"))
        self.assertEqual(cons["names"][0]["c"], "Ori")
        self.assertEqual(cons["names"][0]["n"], "Orion")
        self.assertTrue(cons["names"][0]["near"])
        self.assertEqual([l["c"] for l in cons["lines"]], [n["c"] for n in cons["names"]])
        self.assertFalse(os.path.exists(os.path.join(job, "field-online.json")))
        self.assertEqual([n for n in os.listdir(job) if "tmp" in n], [])

    def test_local_runs_start_without_numpy(self):
        # The scripts the annotate road runs after every solve import no
        # numpy: with one that cannot be imported they give the same files.
        blocker = os.path.join(self.tmp, "no-numpy", "numpy")
        os.makedirs(blocker)
        with open(os.path.join(blocker, "__init__.py"), "w") as f:
            f.write("raise ImportError('numpy is blocked for this test')\n")
        no_numpy = os.path.dirname(blocker)
        plain, blocked = self.solved_job("plain"), self.solved_job("blocked")
        r = self.run_script("--job", plain, "--catalog-root", self.root, "--local-only")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.run_script("--job", blocked, "--catalog-root", self.root, "--local-only",
                            PYTHONPATH=no_numpy)
        self.assertEqual(r.returncode, 0, r.stderr)
        for name in ("field-dsos.json", "field-constellations.json"):
            self.assertEqual(read_json(os.path.join(blocked, name)), read_json(os.path.join(plain, name)), name)
        src = os.path.join(self.tmp, "p.png")
        Image.new("RGB", (5, 4)).save(src)
        out = os.path.join(self.tmp, "camera-meta.json")
        r = subprocess.run([PY, os.path.join(ASSETS, "sky_icons.py"), "extract", "--src", src, "--out", out],
                           capture_output=True, text=True, timeout=60, env=self.env(PYTHONPATH=no_numpy))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read_json(out), {"width": 5, "height": 4})

    def test_pixel_and_sky_round_trip(self):
        wcs = skywcs.SkyWcs.from_result(synthetic_solution())
        xs, ys = np.meshgrid(np.linspace(0, 799, 9), np.linspace(0, 599, 7))
        ra, de = wcs.pixel_to_sky(xs.ravel(), ys.ravel())
        x, y = wcs.sky_to_pixel(ra, de)
        # The inverse terms are an approximation of the forward ones.
        self.assertLess(float(np.max(np.hypot(x - xs.ravel(), y - ys.ravel()))), 0.05)

    def test_fisheye_objects_agree_with_astropy(self):
        job = self.job("fisheye")
        result = fisheye_solution(-1.0 / 24, 1.0 / 1920)
        with open(os.path.join(job, "sorvenna.json"), "w") as f:
            json.dump(result, f)
        r = self.run_script("--job", job, "--catalog-root", self.root, "--local-only")
        self.assertEqual(r.returncode, 0, r.stderr)
        got = read_json(os.path.join(job, "field-dsos.json"))
        w = wcs_of(result["solution"])
        names = {n for n, *_ in self.stars} | {n for _, n, *_ in self.dsos if n != "IC far"}
        self.assertEqual({g["n"] for g in got}, names)  # the whole patch lies near the axis
        xs, ys = w.all_world2pix([g["ra"] for g in got], [g["de"] for g in got], 0)
        self.assertLess(float(np.max(np.hypot(np.array([g["x"] for g in got]) - xs,
                                              np.array([g["y"] for g in got]) - ys))), 0.05)

    def test_constellations_match_astropy(self):
        from astropy.coordinates import SkyCoord, get_constellation
        import astropy.units as u

        c = skywcs.Constellations(os.path.join(self.root, "annotation/ConstellationBounds.dat"),
                                  os.path.join(self.root, "annotation/ConstellationNames.dat"))
        rng = np.random.default_rng(3)
        ra = rng.uniform(0, 360, 400)
        de = np.degrees(np.arcsin(rng.uniform(-1, 1, 400)))
        want = get_constellation(SkyCoord(ra * u.deg, de * u.deg), short_name=True)
        self.assertEqual(list(c.of(ra, de)), list(want))

    def test_batch_and_errors(self):
        a, b = self.solved_job("a"), self.job("b")  # b holds no solution
        batch = os.path.join(self.tmp, "fc-batch.json")
        with open(batch, "w") as f:
            json.dump({"jobs": [a, b], "local_only": True, "no_overlay": True}, f)
        r = self.run_script("--batch", batch, "--catalog-root", self.root, "--local-only", "--no-overlay")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(len(r.stderr.strip().splitlines()), 1)
        self.assertIn(b, r.stderr)
        self.assertTrue(os.path.exists(os.path.join(a, "field-dsos.json")))
        with open(os.path.join(b, "sorvenna.json"), "w") as f:
            f.write('{"status":"nosolution"}')
        r = self.run_script("--job", b, "--catalog-root", self.root)
        self.assertEqual(r.returncode, 1)
        self.assertIn("not solved", r.stderr)

    def test_online_search_through_a_loopback_service(self):
        job = self.solved_job()
        with open(os.path.join(job, "online-catalogs.json"), "w") as f:
            json.dump({"gaia": True, "apass": False, "ned": True, "v": 8}, f)
        gaia = "Source,RA_ICRS,DE_ICRS,Gmag\n1,83.8,-5.4,11.5\n2,83.81,-5.41,12.0\n3,100.0,10.0,9.0\n"
        with RecordedService({"vizier": gaia}) as svc:
            r = self.run_script("--job", job, "--catalog-root", self.root, LOOMSTEAD_VIZIER_TAP=svc.url("vizier"),
                                LOOMSTEAD_NED_TAP="http://127.0.0.1:9/sync", LOOMSTEAD_ONLINE_TIMEOUT="2")
        self.assertEqual(r.returncode, 0, r.stderr)
        online = read_json(os.path.join(job, "field-online.json"))
        self.assertEqual(online["counts"], {"ned": 0, "gaia": 2})
        self.assertIn("No network connection", online["error"])
        stars = read_json(os.path.join(job, "field-gaia.json"))
        self.assertEqual([s["n"] for s in stars], ["1", "2"])
        self.assertEqual(stars[0]["g"], 11.5)
        self.assertEqual(read_json(os.path.join(job, "field-apass.json")), [])
        self.assertTrue(any("I/355/gaiadr3" in q for q in svc.requests))


class SkyIcons(TempHome):
    def extract(self, src):
        out = os.path.join(self.tmp, "camera-meta.json")
        r = subprocess.run([PY, os.path.join(ASSETS, "sky_icons.py"), "extract", "--src", src, "--out", out],
                           capture_output=True, text=True, timeout=60)
        return r, out

    def test_camera_facts_with_gps(self):
        im = Image.new("RGB", (32, 24))
        exif = Image.Exif()
        exif[0x010F] = "Canon"
        exif[0x0110] = "Canon EOS R6"
        exif[0x8769] = {0x920A: 50.0, 0xA405: 50, 0x829D: 2.8, 0x829A: 30.0, 0x8827: 1600,
                        0x9003: "2024:05:17 22:13:05", 0xA434: "RF50mm F1.8 STM"}
        exif[0x8825] = {1: "S", 2: (33.0, 30.0, 0.0), 3: "W", 4: (70.0, 15.0, 36.0), 5: 0, 6: 2400.0}
        src = os.path.join(self.tmp, "a.jpg")
        im.save(src, exif=exif)
        r, out = self.extract(src)
        self.assertEqual(r.returncode, 0, r.stderr)
        facts = read_json(out)
        self.assertEqual(facts["make"], "Canon")
        self.assertEqual(facts["model"], "Canon EOS R6")
        self.assertEqual(facts["lens"], "RF50mm F1.8 STM")
        self.assertEqual(facts["focal_length_mm"], 50.0)
        self.assertEqual(facts["focal_length_35mm"], 50)
        self.assertEqual(facts["f_number"], 2.8)
        self.assertEqual(facts["exposure_s"], 30.0)
        self.assertEqual(facts["iso"], 1600)
        self.assertEqual(facts["date"], "2024:05:17 22:13:05")
        self.assertEqual(facts["gps"], {"lat": -33.5, "lon": -70.26, "alt_m": 2400.0})

    def test_no_exif_and_unreadable(self):
        src = os.path.join(self.tmp, "p.png")
        Image.new("RGB", (5, 4)).save(src)
        r, out = self.extract(src)
        self.assertEqual(read_json(out), {"width": 5, "height": 4})
        os.remove(out)
        bad = os.path.join(self.tmp, "bad.tif")
        with open(bad, "wb") as f:
            f.write(b"II*\0garbage")
        r, out = self.extract(bad)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(len(r.stderr.strip().splitlines()), 1)
        self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
