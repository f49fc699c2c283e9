"""brevant's headless Lightroom runs end to end, with the real sorvenna of the
build tree and the default index of the build pack: metadata only, the
metadata batch, the FITS import, and the runs' failures as the plug-in sees
them (one result line, exit status, apply.json)."""
import json
import math
import os
import re
import subprocess
import unittest

import numpy as np
from PIL import Image

import pictures as P
from support import SAMPLES, TempHome, read_json, samples

APP = os.environ.get("BREVANT_APP", "")
META_TOOL = "Plate Solve & Tag Metadata"


def sky_distance_deg(ra1, de1, ra2, de2):
    r1, d1, r2, d2 = map(math.radians, (ra1, de1, ra2, de2))
    s = math.sin((d2 - d1) / 2) ** 2 + math.cos(d1) * math.cos(d2) * math.sin((r2 - r1) / 2) ** 2
    return math.degrees(2 * math.asin(math.sqrt(min(1.0, s))))


def sample(name):
    return next(s for s in samples() if s["file"] == name)


class Headless(TempHome):
    def app(self, *args, timeout=300):
        if not APP:
            self.skipTest("BREVANT_APP is not set")
        return subprocess.run([APP, *args], capture_output=True, text=True, timeout=timeout,
                              env=self.env(BREVANT_AUTOTEST="1"))

    def lr_job(self, name, request, picture=None):
        job = self.job(name)
        with open(os.path.join(job, "lr-request.json"), "w") as f:
            json.dump(request, f)
        if picture is not None:
            picture.save(os.path.join(job, "input.tif"))
        return job

    def starless(self):
        return Image.fromarray(np.full((384, 512, 3), 40, np.uint8))

    def assert_placed(self, meta, s):
        off = sky_distance_deg(meta["ra_deg"], meta["dec_deg"], s["center_ra_deg"], s["center_dec_deg"])
        self.assertLess(off * 3600, 6 * s["scale_arcsec_per_px"], meta)

    def test_metadata_only_solved_and_unsolved(self):
        s = sample("m42.png")
        job = self.lr_job("solved", {"mode": "metadata-only"},
                          Image.open(os.path.join(SAMPLES, s["file"])).convert("RGB"))
        r = self.app("--lr-job", job, "--headless")
        self.assertEqual((r.returncode, r.stdout.splitlines()[-1]), (0, "HEADLESS_OK metadata-only"), r.stderr)
        apply = read_json(os.path.join(job, "apply.json"))
        self.assertEqual(list(apply), ["status", "output_path", "metadata_path", "tool_label", "plate_solved"])
        self.assertEqual((apply["status"], apply["output_path"], apply["tool_label"], apply["plate_solved"]),
                         ("ok", "", META_TOOL, True))
        meta = read_json(apply["metadata_path"])
        self.assertEqual((meta["plate_solved"], meta["tool"]), (True, META_TOOL))
        self.assert_placed(meta, s)

        # No stars, and the picture handed over as input_path only.
        dark = os.path.join(self.tmp, "dark.png")
        self.starless().save(dark)
        job = self.lr_job("dark", {"mode": "metadata-only", "input_path": dark})
        r = self.app("--headless", "--lr-job", job)
        self.assertEqual((r.returncode, r.stdout.splitlines()[-1]), (0, "HEADLESS_OK metadata-only (unsolved)"))
        apply = read_json(os.path.join(job, "apply.json"))
        self.assertEqual((apply["output_path"], apply["plate_solved"]), ("", False))
        self.assertEqual(read_json(os.path.join(job, "lr-metadata.json")), {"plate_solved": False, "tool": META_TOOL})

    def test_failures_as_the_plug_in_sees_them(self):
        job = self.lr_job("bad", {"mode": "metadata-only"}, self.starless())
        r = self.app("--lr-job", job, "--headless", "--mode", "Annotate")
        self.assertEqual((r.returncode, r.stderr), (1, "HEADLESS_ERROR: Unsupported headless mode: Annotate\n"))
        self.assertEqual(read_json(os.path.join(job, "apply.json")),
                         {"status": "error", "error": "Unsupported headless mode: Annotate"})
        os.remove(os.path.join(job, "apply.json"))
        r = self.app("--lr-job", job, "--headless", "--mode", "noise")
        noise = "Reduce Noise needs an Apple-silicon Mac for now; an Intel version follows."
        self.assertEqual((r.returncode, r.stderr.splitlines()[-1]), (1, "HEADLESS_ERROR: " + noise))
        self.assertEqual(read_json(os.path.join(job, "apply.json")), {"status": "error", "error": noise})
        # An answer already in the folder stays.
        r = self.app("--lr-job", job, "--headless", "--mode", "fits")
        self.assertEqual(r.stderr, "HEADLESS_ERROR: No FITS or XISF files specified.\n")
        self.assertEqual(read_json(os.path.join(job, "apply.json"))["error"], noise)

    def test_metadata_batch_of_three(self):
        s = sample("m42.png")
        dark = os.path.join(self.tmp, "dark.png")
        self.starless().save(dark)
        batch = os.path.join(self.tmp, "lr-batch.json")
        with open(batch, "w") as f:
            json.dump([{"id": "orion", "input_path": os.path.join(SAMPLES, s["file"])},
                       {"id": "dark", "input_path": "/no/such.jpg", "source_path": dark},
                       {"input_path": os.path.join(self.tmp, "gone.jpg")}], f)
        r = self.app("--lr-batch", batch)
        self.assertEqual((r.returncode, r.stdout.splitlines()[-1]),
                         (0, "HEADLESS_OK metadata-batch solved=1 unsolved=1 errors=1"), r.stderr)
        job = os.path.join(self.tmp, "lr-batch-job")
        results = read_json(os.path.join(job, "batch-results.json"))["results"]
        self.assertEqual([(x["id"], x["status"], x["plate_solved"]) for x in results],
                         [("orion", "ok", True), ("dark", "ok", False), ("item_0002", "error", False)])
        self.assertEqual(list(results[0]), ["id", "status", "plate_solved", "metadata_path", "metadata", "error"])
        self.assert_placed(results[0]["metadata"], s)
        self.assertEqual(results[1]["metadata"], {"plate_solved": False, "tool": META_TOOL})
        self.assertEqual((results[2]["metadata_path"], results[2]["error"]),
                         (None, "No input image found for metadata-only plate solve."))
        self.assertFalse(os.path.exists(os.path.join(job, "items", "item_0002", "lr-metadata.json")))
        apply = read_json(os.path.join(job, "apply.json"))
        self.assertEqual({k: apply[k] for k in ("solved", "unsolved", "errors", "item_count", "metadata_path")},
                         {"solved": 1, "unsolved": 1, "errors": 1, "item_count": 3, "metadata_path": None})
        self.assertEqual(apply["batch_results_path"], os.path.join(job, "batch-results.json"))

    def test_fits_and_xisf_import(self):
        from astropy.io import fits

        out_dir = os.path.join(self.tmp, "converted")
        files = []
        cards = [("TELESCOP", "RedCat 51"), ("INSTRUME", "ASI2600MC"), ("DATE-OBS", "2024-03-05T21:14:07.25"),
                 ("OBJECT", "Orion Nebula"), ("EXPTIME", 300.0)]
        for s, ext in ((sample("m42.png"), "fits"), (sample("pleiades.png"), "xisf")):
            rgb = np.asarray(Image.open(os.path.join(SAMPLES, s["file"])).convert("RGB"), np.uint16) * 257
            planes = np.moveaxis(rgb, -1, 0)
            path = os.path.join(self.tmp, os.path.splitext(s["file"])[0] + "." + ext)
            if ext == "fits":
                h = fits.Header()
                for k, v in cards:
                    h[k] = v
                # FITS rows run from the bottom.
                fits.PrimaryHDU(planes[:, ::-1, :].astype(np.float32) / 65535, header=h).writeto(path)
            else:
                kw = "".join(f'<FITSKeyword name="{k}" value="\'{v}\'"/>' for k, v in cards[:4])
                with open(path, "wb") as f:
                    f.write(P.xisf_bytes(planes, "UInt16", colour="RGB", children=kw))
            files.append(path)
        job = self.lr_job("fits", {"mode": "fits", "files": files, "out_dir": out_dir, "stretch": False})
        r = self.app("--lr-job", job, "--headless")
        self.assertEqual((r.returncode, r.stdout.splitlines()[-1]), (0, "HEADLESS_OK imported 2"), r.stderr)
        # Each file has 85 % / 2 of the run; its conversion starts a tenth into it.
        self.assertEqual(r.stdout.splitlines()[0], "[  9.2%] Converting 1/2: m42.fits\u2026")
        apply = read_json(os.path.join(job, "apply.json"))
        self.assertEqual(list(apply), ["status", "imported"])
        self.assertEqual([os.path.basename(i["output_path"]) for i in apply["imported"]], ["m42.tif", "pleiades.tif"])
        tags = json.loads(subprocess.run(["exiftool", "-j", "-ImageDescription", "-Make", "-Model", "-ModifyDate",
                                          "-Software", *[i["output_path"] for i in apply["imported"]]],
                                         capture_output=True, text=True, check=True).stdout)
        for item, t in zip(apply["imported"], tags):
            with self.subTest(file=item["source"]):
                self.assertEqual(list(item), ["source", "output_path", "info", "fits_meta", "plate_meta",
                                              "metadata_path"])
                self.assertTrue(item["plate_meta"]["plate_solved"], item["plate_meta"])
                self.assertRegex(t["ImageDescription"], r"RA .*Object: Orion Nebula")
                self.assertEqual((t["Make"], t["Model"], t["ModifyDate"]), ("RedCat 51", "ASI2600MC",
                                                                          "2024:03:05 21:14:07"))
                self.assertRegex(t["Software"], r"^Loomstead \S+ \(build \S+\)$")
        self.assert_placed(apply["imported"][0]["plate_meta"], sample("m42.png"))
        # A second import into the same folder never replaces the first.
        r = self.app("--lr-job", job, "--headless")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(out_dir)), ["m42-2.tif", "m42.tif", "pleiades-2.tif", "pleiades.tif"])


if __name__ == "__main__":
    unittest.main()
