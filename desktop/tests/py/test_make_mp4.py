"""make_mp4.py with Debian's ffmpeg: the frames of a folder in natural order
joined into Loomstead.mp4 (read back by ffprobe), and its one-line failures."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np
from PIL import Image

from support import ASSETS, SAMPLES, needs

SCRIPT = os.path.join(ASSETS, "make_mp4.py")


def probe(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", path],
                       capture_output=True, text=True, check=True)
    return json.loads(r.stdout)


@needs("ffmpeg", "ffprobe")
class MakeMp4(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="make-mp4-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_script(self, folder, **env):
        e = dict(os.environ)
        e.update(env)
        return subprocess.run([sys.executable, SCRIPT, folder], capture_output=True, text=True, env=e, timeout=120)

    def test_frames_become_one_movie(self):
        picture = Image.open(os.path.join(SAMPLES, "m42.png")).convert("RGB")
        # An odd first size, a smaller and a differently shaped frame.
        picture.crop((0, 0, 301, 201)).save(os.path.join(self.dir, "frame1.png"))
        picture.crop((100, 100, 250, 200)).save(os.path.join(self.dir, "frame2.png"))
        picture.crop((0, 0, 200, 400)).save(os.path.join(self.dir, "frame10.jpg"))
        with open(os.path.join(self.dir, "._frame3.png"), "wb") as f:
            f.write(b"not a picture")
        with open(os.path.join(self.dir, "notes.txt"), "w") as f:
            f.write("notes")
        r = self.run_script(self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        movie = os.path.join(self.dir, "Loomstead.mp4")
        self.assertEqual(r.stdout.strip(), movie)
        info = probe(movie)
        (video,) = [s for s in info["streams"] if s["codec_type"] == "video"]
        self.assertEqual((video["codec_name"], video["pix_fmt"]), ("h264", "yuv420p"))
        self.assertEqual((video["width"], video["height"]), (300, 200))
        self.assertAlmostEqual(float(info["format"]["duration"]), 1.5, delta=0.3)
        self.assertEqual(int(video["nb_frames"]), 3)
        self.assertFalse([n for n in os.listdir(self.dir) if n.endswith(".part")])
        # A second run leaves the movie itself out of the frames.
        self.assertEqual(self.run_script(self.dir).returncode, 0)
        self.assertEqual(int(probe(movie)["streams"][0]["nb_frames"]), 3)

    def test_failures_are_one_line(self):
        r = self.run_script(self.dir)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(len(r.stderr.strip().splitlines()), 1)
        Image.fromarray(np.zeros((20, 20, 3), np.uint8)).save(os.path.join(self.dir, "a.png"))
        empty_path = os.path.join(self.dir, "bin")
        os.makedirs(empty_path)
        r = self.run_script(self.dir, PATH=empty_path)
        self.assertEqual((r.returncode, r.stderr), (1, "make_mp4: ffmpeg was not found\n"))
        with open(os.path.join(empty_path, "ffmpeg"), "w") as f:
            f.write("#!/bin/sh\necho 'Unknown encoder' >&2\nexit 1\n")
        os.chmod(os.path.join(empty_path, "ffmpeg"), 0o755)
        r = self.run_script(self.dir, PATH=empty_path)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "make_mp4: ffmpeg failed: Unknown encoder\n")
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.png", "bin"])


if __name__ == "__main__":
    unittest.main()
