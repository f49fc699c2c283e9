"""The desktop command-line tools with the user's own files: an output that is
the input, a device, a FIFO or a folder is refused before any work and left
as it was, a link is written through; endless and oversized inputs, picture
bombs, sparse raw planes and pictures past classic TIFF's 4 GB each end at
once with one error line naming the file and the cause, and leave nothing."""
import base64
import os
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np
from astropy.io import fits

from support import TOOL

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../cmake/hostile"))
import make_hostile  # noqa: E402

SETUP_TOOL = os.environ.get("SETUP_TOOL", "")
LR_TOOL = os.environ.get("LR_TOOL", "")


def run(*argv):
    started = time.monotonic()
    p = subprocess.run(list(argv), capture_output=True, text=True, timeout=120)
    return p, time.monotonic() - started


@unittest.skipUnless(TOOL and SETUP_TOOL and LR_TOOL, "needs brevant-tool, setup-tool and lr-tool")
class ToolFiles(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.d = self.dir.name
        self.fits = os.path.join(self.d, "in.fits")
        fits.PrimaryHDU(np.arange(20 * 30, dtype=np.int16).reshape(20, 30)).writeto(self.fits)

    def tearDown(self):
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.d, name)

    def one_error(self, p, *words):
        lines = p.stderr.strip().splitlines()
        self.assertNotEqual(p.returncode, 0, p.stdout)
        self.assertEqual(len(lines), 1, p.stderr)
        for w in words:
            self.assertIn(w, lines[0])
        return lines[0]

    def test_outputs_refuse_what_is_not_a_plain_file_and_follow_links(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        folder = self.path("folder")
        os.mkdir(folder)
        link_to_in = self.path("link-to-in.tif")
        os.symlink("in.fits", link_to_in)
        cases = [(self.fits, "in.fits"), (link_to_in, "link-to-in.tif"), ("/dev/null", "a character device"),
                 (fifo, "a FIFO"), (folder, "a folder")]
        before = sorted(os.listdir(self.d))
        with open(self.fits, "rb") as f:
            original = f.read()
        for target, word in cases:
            with self.subTest(target=target):
                p, _ = run(TOOL, "fits-load", self.fits, target)
                self.one_error(p, word)
                lr, _ = run(LR_TOOL, "transcode", "--source", self.fits, "--out", target)
                self.one_error(lr, word)
        self.assertEqual(sorted(os.listdir(self.d)), before, "nothing made or removed")
        with open(self.fits, "rb") as f:
            self.assertEqual(f.read(), original)
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))

        os.mkdir(self.path("sub"))
        link = self.path("out.tif")
        os.symlink("sub/real.tif", link)
        p, _ = run(TOOL, "fits-load", self.fits, link)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(os.path.islink(link), "the link stays a link")
        self.assertEqual(os.listdir(self.path("sub")), ["real.tif"])
        with open(self.path("sub/real.tif"), "rb") as f:
            self.assertEqual(f.read(4), b"II*\0")

    def test_hostile_inputs_end_at_once_with_one_line(self):
        d = self.d
        with open(self.path("sparse-plane.f32"), "wb") as f:
            f.write(struct.pack("<4I", 0x52463332, 1, 40000, 40000))
            f.truncate(16 + 40000 * 40000 * 4)
        with open(self.path("many-planes.f32"), "wb") as f:
            f.write(struct.pack("<4I", 0x52463332, 500_000_000, 1, 1))
            f.truncate(16 + 500_000_000 * 4)
        make_hostile.write_sparse_fits(self.path("big.fits"), 30000, 30000, 16)
        with open(self.path("big.xisf"), "wb") as f:  # a small compressed block said to hold 30000 x 30000
            f.write(make_hostile.xisf_declaring(30000, 30000, "zlib:1800000000"))
        for name, data in (("bomb.png", make_hostile.png_declaring(60000, 60000)),
                           ("bomb.jpg", make_hostile.jpeg_declaring(65500, 65500))):
            with open(self.path(name), "wb") as f:
                f.write(data)
            with open(self.path(name + ".url"), "w") as f:
                f.write("data:image/png;base64," + base64.b64encode(data).decode())
        job = self.path("job")
        os.mkdir(job)
        tif = self.path("in.tif")
        p, _ = run(TOOL, "fits-load", self.fits, tif)
        self.assertEqual(p.returncode, 0, p.stderr)
        cases = [
            ((TOOL, "raw-f32", self.path("sparse-plane.f32")), ("sparse-plane.f32", "plane too large")),
            ((TOOL, "raw-f32", self.path("many-planes.f32")), ("many-planes.f32", "bad plane count 500000000")),
            ((TOOL, "fits-load", self.path("big.fits"), self.path("o.tif")),
             ("o.tif", "30000 x 30000", "classic TIFF")),
            ((TOOL, "fits-load", self.path("big.xisf"), self.path("o.tif")),
             ("o.tif", "30000 x 30000", "classic TIFF")),
            ((TOOL, "overlay", "--job", job, "/dev/zero"), ("/dev/zero", "a character device, not a regular file")),
            ((TOOL, "overlay", "--job", job, self.path("bomb.png.url")), ("bomb.png.url", "too large",
                                                                         "60000 x 60000")),
            ((TOOL, "overlay", "--job", job, self.path("bomb.jpg.url")), ("bomb.jpg.url", "too large",
                                                                         "65500 x 65500")),
            ((TOOL, "frame", "--job", job, self.path("bomb.png")), ("bomb.png", "too large to open (60000 x 60000)")),
            ((TOOL, "frame", "--job", job, self.path("bomb.jpg")), ("bomb.jpg", "too large to open (65500 x 65500)")),
            ((SETUP_TOOL, "install-parts", "--manifest", "/dev/zero", "--root", self.path("root")),
             ("/dev/zero", "a character device, not a regular file")),
            ((LR_TOOL, "stamp", "--file", tif, "--xmp", "/dev/zero", "--label", "x"),
             ("/dev/zero", "a character device, not a regular file")),
        ]
        for argv, words in cases:
            with self.subTest(argv=argv[1:]):
                p, took = run(*argv)
                self.one_error(p, *words)
                self.assertLess(took, 20)
        self.assertEqual(sorted(os.listdir(job)), [], "the job folder holds nothing")
        self.assertFalse(os.path.exists(self.path("o.tif")))
        self.assertFalse(os.path.exists(self.path("root")))
        leftovers = [n for n in os.listdir(d) if "tmp" in n or n.startswith(".")]
        self.assertEqual(leftovers, [])

    def test_run_timeout_takes_a_limit_past_the_clock(self):
        p, took = run(SETUP_TOOL, "run-timeout", "9223372036", "--", "/bin/true")
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, "ok\n", ""))


if __name__ == "__main__":
    unittest.main()
