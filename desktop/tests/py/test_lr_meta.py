"""Sky metadata for Lightroom from real runs: a real picture solved by
brevant-tool (sorvenna, the field catalogue from OpenNGC and the constellation
boundaries) gives lr-metadata.json through lr-tool plate-metadata; FITS headers
written by astropy and an XISF header give their facts and the TIFF
description."""
import json
import os
import struct
import subprocess
import unittest

from support import TempHome

LR_TOOL = os.environ.get("LR_TOOL", "")
MEMBERS = ["plate_solved", "tool", "ra_deg", "dec_deg", "ra_hms", "dec_dms", "fov", "pixel_scale", "rotation",
           "projection", "n_matches", "constellations", "objects", "object_keywords", "constellations_str",
           "objects_str"]


class LrMeta(TempHome):
    def lr(self, *args, check=True):
        if not LR_TOOL:
            self.skipTest("LR_TOOL is not set")
        r = subprocess.run([LR_TOOL, *args], capture_output=True, text=True, timeout=120)
        if check:
            self.assertEqual(r.returncode, 0, r.stderr)
            return json.loads(r.stdout, object_pairs_hook=lambda p: dict(p) | {"__order": [k for k, _ in p]})
        return r

    def test_plate_metadata_of_a_real_solve(self):
        job = self.hand_over({"file": "m42.png"}, "m42")
        self.tool("solve", "--job", job)
        m = self.lr("plate-metadata", "--job", job, "--label", "Plate Solve & Tag Metadata")
        self.assertEqual(m["__order"], MEMBERS)
        self.assertIs(m["plate_solved"], True)
        self.assertRegex(m["ra_hms"], r"^05h 3\dm \d\d\.\ds$")
        self.assertRegex(m["dec_dms"], "^-0[45]° \\d\\d′ \\d\\d″$")
        self.assertRegex(m["fov"], "^\\d\\.\\d\\d° × \\d\\.\\d\\d°$")
        self.assertRegex(m["pixel_scale"], "^\\d+\\.\\d\\d″/px$")
        self.assertEqual(m["projection"], "Rectilinear (TAN)")
        self.assertIn("Orion", m["constellations"])
        self.assertEqual(m["constellations_str"], ", ".join(m["constellations"]))
        self.assertLessEqual(len(m["objects"]), 25)
        first = m["object_keywords"][0]
        self.assertEqual(first["name"], m["objects"][0])
        self.assertIn("M42", first["name"])
        for synonym in ("M 42", "NGC 1976", "NGC1976"):
            self.assertIn(synonym, first["synonyms"])
        with open(os.path.join(job, "lr-metadata.json"), encoding="utf-8") as f:
            stored = json.load(f)
        m.pop("__order")
        for k in m["object_keywords"]:
            k.pop("__order")
        self.assertEqual(stored, m)

    def test_unsolved_job_and_unwritable_folder(self):
        job = self.job("empty")
        m = self.lr("plate-metadata", "--job", job, "--label", "Import FITS / XISF")
        self.assertEqual(m["__order"], ["plate_solved", "tool"])
        self.assertIs(m["plate_solved"], False)
        blocker = os.path.join(self.tmp, "file")
        with open(blocker, "w") as f:
            f.write("x")
        r = self.lr("plate-metadata", "--job", os.path.join(blocker, "job"), "--label", "t", check=False)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, f"lr-tool: {os.path.join(blocker, 'job')}: Not a directory\n")
        # A job folder where the file cannot be written (a folder in its place).
        stuck = self.job("stuck")
        os.makedirs(os.path.join(stuck, "lr-metadata.json"))
        r = self.lr("plate-metadata", "--job", stuck, "--label", "t", check=False)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("lr-tool: lr-metadata.json: could not be written ("), r.stderr)

    def test_fits_headers_written_by_astropy(self):
        from astropy.io import fits
        import numpy as np

        path = os.path.join(self.tmp, "m42.fits")
        h = fits.Header()
        h["OBJECT"] = "Barnard's Loop"
        h["DATE-OBS"] = "2024-03-05T21:14:07.25"
        h["TELESCOP"] = "RedCat 51"
        h["INSTRUME"] = "ASI2600MM Pro"
        h["EXPTIME"] = (300.0, "seconds")
        h["GAIN"] = 100
        h["OBJCTRA"] = "05 35 17"
        h["RA"] = 83.82
        h["OBJCTDEC"] = "-05 23 28"
        fits.PrimaryHDU(np.zeros((8, 8), dtype=np.uint16), header=h).writeto(path)
        m = self.lr("fits-meta", "--file", path)
        self.assertEqual(m["__order"], ["object", "date_obs", "telescope", "instrument", "exptime", "gain", "ra", "dec"])
        self.assertEqual(m["object"], "Barnard's Loop")
        self.assertEqual(m["date_obs"], "2024-03-05T21:14:07.25")
        self.assertEqual(m["exptime"], "300.0")
        self.assertEqual(m["gain"], "100")
        self.assertEqual(m["ra"], "05 35 17")
        self.assertEqual(m["dec"], "-05 23 28")
        job = self.job("fits")
        d = self.lr("fits-description", "--file", path, "--job", job)
        self.assertEqual(d, "Object: Barnard's Loop | Telescope: RedCat 51 | Camera: ASI2600MM Pro | Exp: 300s")
        self.assertTrue(d.isascii())

    def test_xisf_header(self):
        xml = ('<?xml version="1.0" encoding="UTF-8"?><xisf version="1.0"><Image geometry="8:8:1" '
               'sampleFormat="UInt16" location="attachment:4096:128">'
               '<FITSKeyword name="OBJECT" value="\'NGC 7000\' / target"/>'
               '<FITSKeyword name="TELESCOP" value="\'first\'"/><FITSKeyword name="TELESCOP" value="\'second\'"/>'
               '<Property id="Observation:Object:Name" type="String" value="ignored"/>'
               '<Property id="Instrument:Camera:Name" type="String">QHY268M</Property>'
               '<FITSKeyword name="object" value="\'lower\'"/>'
               '</Image></xisf>').encode()
        path = os.path.join(self.tmp, "a.xisf")
        with open(path, "wb") as f:
            f.write(b"XISF0100" + struct.pack("<I", len(xml)) + b"\0" * 4 + xml + b"\0" * 200)
        m = self.lr("fits-meta", "--file", path)
        self.assertEqual((m["object"], m["telescope"], m["instrument"]), ("NGC 7000", "first", "QHY268M"))
        with open(path, "r+b") as f:
            f.seek(8)
            f.write(struct.pack("<I", 10_000_000))
        self.assertEqual(self.lr("fits-meta", "--file", path)["__order"], [])


if __name__ == "__main__":
    unittest.main()
