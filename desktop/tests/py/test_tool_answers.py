"""The tools' answers to bad input, each a failure said as such: one error
line and a non-zero status, nothing written, no folder created where a path
named none; and brevant-tool solve of pictures the solver refuses, with the
solver's own reason and the status of an error."""
import json
import os
import subprocess
import unittest

import hostile_pictures as H
from support import TempHome, TOOL

LR_TOOL = os.environ.get("LR_TOOL", "")
APP = os.environ.get("BREVANT_APP", "")


@unittest.skipUnless(TOOL and LR_TOOL and APP, "needs brevant-tool, lr-tool and brevant")
class BadInput(TempHome):
    def run_program(self, *args):
        return subprocess.run(list(args), capture_output=True, text=True, timeout=120, env=self.env())

    def test_bad_input_is_an_error(self):
        not_tiff = os.path.join(self.tmp, "notes.txt")
        with open(not_tiff, "w") as f:
            f.write("plain text, no picture\n")
        bad_url = os.path.join(self.tmp, "url.txt")
        with open(bad_url, "w") as f:
            f.write("data:image/png;base64,!!!not base64!!!")
        not_png = os.path.join(self.tmp, "url2.txt")
        with open(not_png, "w") as f:
            f.write("data:image/png;base64,aGVsbG8gd29ybGQ=")
        missing = os.path.join(self.tmp, "missing.tif")
        job = self.job("job")
        cases = [
            ([TOOL, "overlay", "--job", job, bad_url], bad_url + ": the overlay is not a base64 data URL"),
            ([TOOL, "overlay", "--job", job, not_png], not_png + ": the overlay's data is not a picture"),
            ([TOOL, "star-lookup", "999", "-95"], "RA must be 0..360 and DEC -90..90 degrees"),
            ([LR_TOOL, "tiff-meta", "--file", missing], missing + ": No such file or directory"),
            ([LR_TOOL, "tiff-meta", "--file", not_tiff], not_tiff + ": not a TIFF file"),
            ([LR_TOOL, "fits-meta", "--file", missing], missing + ": No such file or directory"),
            ([LR_TOOL, "fits-meta", "--file", not_tiff], not_tiff + ": not a FITS or XISF file"),
        ]
        for args, answer in cases:
            with self.subTest(args=args[1:]):
                r = self.run_program(*args)
                self.assertNotEqual(r.returncode, 0, r.stdout)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr.strip().split(": ", 1)[1], answer)
        self.assertFalse(os.path.exists(os.path.join(job, "overlay.png")))

    def test_no_folder_is_made_for_a_mistaken_command(self):
        nowhere = os.path.join(self.tmp, "nowhere")
        cases = [
            ([LR_TOOL, "plate-metadata", "--job", nowhere, "--label", "T"], nowhere + ": No such file or directory"),
            ([TOOL, "bogus", "--job", nowhere], "unknown command: bogus"),
        ]
        for args, answer in cases:
            with self.subTest(args=args[1:]):
                r = self.run_program(*args)
                self.assertNotEqual(r.returncode, 0)
                self.assertEqual(r.stderr.strip().split(": ", 1)[1], answer)
                self.assertFalse(os.path.exists(nowhere))
        # --job without its folder is never the default job folder.
        r = self.run_program(APP, "--headless-stars", "--job")
        self.assertEqual((r.returncode, r.stderr.strip()), (2, "brevant: --job needs a job folder"))
        self.assertFalse(os.path.exists(os.path.join(self.home, ".local/share/Ondrelle/photoshop-job")))


@unittest.skipUnless(TOOL, "needs brevant-tool")
class SolveRefusals(TempHome):
    """The real solver's refusals, as brevant-tool solve shows them."""

    def test_the_solvers_reason_and_the_status_of_an_error(self):
        import numpy as np
        from PIL import Image

        black = self.job("black")
        Image.fromarray(np.zeros((600, 800, 3), np.uint8)).save(os.path.join(black, "input.tif"))
        cases = [("huge", H.tiff_declaring_huge(), "impossible geometry"),
                 ("cut", H.tiff_cut_to_a_third(900, 600), "impossible geometry"),
                 ("black", None, "too few usable stars")]
        for name, data, reason in cases:
            with self.subTest(picture=name):
                job = self.job(name)
                if data is not None:
                    with open(os.path.join(job, "input.tif"), "wb") as f:
                        f.write(data)
                r = self.tool("solve", "--job", job, check=False)
                self.assertEqual(r.returncode, 3, r.stdout + r.stderr)
                self.assertEqual(r.stdout.splitlines()[-1], "solved 3")
                self.assertIn(reason, r.stderr)
                self.assertTrue(r.stderr.startswith("brevant-tool: "), r.stderr)


if __name__ == "__main__":
    unittest.main()
