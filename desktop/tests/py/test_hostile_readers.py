"""The desktop's picture readers over small hostile files under a 4 GB
address-space cap (as `ulimit -v 4000000`): brevant-tool frame (brevant's own
codecs), lr-tool write, combine, transcode and preview, and the headless star
run. Each refuses each file at once with one error line, writes no output,
and the headless run hands its error back in apply.json; none is killed or
aborts."""
import json
import os
import re
import resource
import shutil
import subprocess
import tempfile
import unittest

import hostile_pictures as H
from support import TOOL

LR_TOOL = os.environ.get("LR_TOOL", "")
APP = os.environ.get("BREVANT_APP", "")
CAP = 4_000_000 * 1024  # bytes, as ulimit -v 4000000

# The answer each file gets, from every reader.
EXPECTED = {
    "huge-declared.tif": r"impossible geometry: 60000 x 60000 pixels",
    "cut.tif": r"impossible geometry|cannot be decoded|strip cannot be decoded",
    "black-30000.png": r"too large to open \(30000 x 30000\)",
}


def sanitized(program):
    """Whether the program carries AddressSanitizer, whose shadow memory takes
    terabytes of address space: no address-space cap fits it."""
    try:
        with open(program, "rb") as f:
            return b"AddressSanitizer" in f.read()
    except OSError:
        return False


def capped():
    resource.setrlimit(resource.RLIMIT_AS, (CAP, CAP))


@unittest.skipUnless(TOOL and LR_TOOL and APP, "needs brevant-tool, lr-tool and brevant")
@unittest.skipIf(TOOL and sanitized(TOOL), "a sanitized build fits no address-space cap: the release build runs these")
class HostileReaders(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="brevant-hostile-")
        cls.files = H.write_all(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_capped(self, args, **env):
        e = dict(os.environ, HOME=os.path.join(self.tmp, "home"), **env)
        e.pop("XDG_DATA_HOME", None)
        return subprocess.run(args, capture_output=True, text=True, timeout=120, env=e, preexec_fn=capped)

    def refused(self, what, r, pattern):
        self.assertGreater(r.returncode, 0, f"{what}: exit {r.returncode} ({r.stdout[-200:]})")
        lines = [l for l in r.stderr.splitlines() if l.strip()]
        self.assertEqual(len(lines), 1, f"{what}: {r.stderr}")
        self.assertRegex(lines[0], pattern, what)

    def test_every_reader_refuses_every_file(self):
        for name, path in self.files.items():
            pattern = EXPECTED[name]
            with self.subTest(file=name):
                out = os.path.join(self.tmp, f"out-{name}.tif")
                jpg = os.path.join(self.tmp, f"out-{name}.jpg")
                runs = {
                    "lr-tool write": [LR_TOOL, "write", "--source", path, "--out", out, "--compression", "0"],
                    "lr-tool combine": [LR_TOOL, "combine", "--source", path, "--out", out],
                    "lr-tool transcode": [LR_TOOL, "transcode", "--source", path, "--out", out],
                    "lr-tool preview": [LR_TOOL, "preview", "--source", path, "--long-side", "512", "--out", jpg],
                }
                for what, args in runs.items():
                    self.refused(what, self.run_capped(args), pattern)
                    self.assertFalse(os.path.exists(out) or os.path.exists(jpg), f"{what} wrote an output")

                job = os.path.join(self.tmp, f"frame-{name}")
                r = self.run_capped([TOOL, "frame", "--job", job, path])
                self.refused("brevant-tool frame", r, pattern)
                self.assertFalse(os.path.exists(os.path.join(job, "input.tif")))

                job = os.path.join(self.tmp, f"stars-{name}")
                os.makedirs(job)
                shutil.copy(path, os.path.join(job, "input.tif"))
                with open(os.path.join(job, "star-request.json"), "w") as f:
                    json.dump({"mode": "round", "strength": 1}, f)
                r = self.run_capped([APP, "--headless-stars", "--job", job])
                self.assertEqual(r.returncode, 1, r.stderr)
                with open(os.path.join(job, "apply.json")) as f:
                    answer = json.load(f)
                self.assertEqual(answer["status"], "error")
                self.assertRegex(answer["error"], pattern)
                self.assertFalse(os.path.exists(os.path.join(job, "starless.tif")))


if __name__ == "__main__":
    unittest.main()
