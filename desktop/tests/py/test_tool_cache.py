"""brevant-tool's solve road and the solve cache: a picture solved before is
reopened without the solver, timed cold runs skip the cache, and a broken
picture has no key."""
import os
import unittest

from PIL import Image

from support import SAMPLES, TempHome, samples


class SolveCache(TempHome):
    def test_second_solve_reopens_from_the_cache(self):
        s = [c for c in samples() if c["file"] == "m31.png"][0]
        job = self.hand_over(s, "m31")
        first = self.tool("solve", "--job", job).stdout.splitlines()
        key = first[0].split()[1]
        entry = os.path.join(self.home, ".local/share/Ondrelle/solves", key)
        self.assertTrue(os.path.isfile(os.path.join(entry, "sorvenna.json")))
        self.assertTrue(os.path.isfile(os.path.join(entry, "field-dsos.json")))
        # The solver's report marks a usable entry.
        with open(os.path.join(entry, "preview.html"), "w") as f:
            f.write("<html></html>")
        log = os.path.join(job, "sorvenna-log.txt")
        def state():
            with open(log, "rb") as f:
                return os.stat(log).st_mtime_ns, f.read()

        before = state()
        again = self.tool("solve", "--job", job).stdout.splitlines()
        self.assertEqual(again, [f"key {key}", "reused"])
        self.assertEqual(state(), before)
        self.assertTrue(os.path.isfile(os.path.join(job, "preview.html")))
        # Timed cold runs: caching is off only together with tracing.
        self.assertEqual(self.tool("solve", "--job", job, QY_PERF_COLD="1").stdout.splitlines()[-1], "reused")
        cold = self.tool("solve", "--job", job, QY_PERF_COLD="1", QY_PERF_TRACE="1").stdout.splitlines()
        self.assertEqual(cold[0], "key none")
        self.assertEqual(cold[-1], "solved 0")

    def test_same_size_picture_solves_through_the_hint(self):
        s = [c for c in samples() if c["file"] == "m31.png"][0]
        self.tool("solve", "--job", self.hand_over(s, "first"))
        turned = self.job("turned")
        Image.open(os.path.join(SAMPLES, "m31.png")).convert("RGB").rotate(180).save(os.path.join(turned, "input.tif"))
        lines = self.tool("solve", "--job", turned).stdout.splitlines()
        self.assertIn("status Same size as a picture solved before: checking that part of the sky\u2026", lines)
        self.assertFalse([ln for ln in lines if ln.startswith("status Solving with")])
        self.assertEqual(lines[-1], "solved 0")
        with open(os.path.join(turned, "index-path.txt"), encoding="utf-8") as f:
            self.assertTrue(f.read().endswith(os.path.join("catalogs", "ucac4-min")))

    def test_truncated_picture_has_no_key_and_no_entry(self):
        job = self.job("broken")
        Image.open(os.path.join(SAMPLES, "m33.png")).convert("RGB").save(os.path.join(job, "input.tif"))
        with open(os.path.join(job, "input.tif"), "r+b") as f:
            f.truncate(os.path.getsize(os.path.join(job, "input.tif")) // 3)
        r = self.tool("solve", "--job", job, check=False)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "key none")
        code = int(lines[-1].split()[1])
        self.assertNotEqual(code, 0)
        self.assertEqual(r.returncode, code)
        with open(os.path.join(job, "sorvenna-log.txt"), encoding="utf-8", errors="replace") as f:
            self.assertTrue(f.read().startswith(f"sorvenna exit {code}, index "))
        self.assertFalse(os.path.exists(os.path.join(self.home, ".local/share/Ondrelle/solves")))

    def test_missing_picture_is_one_error_line(self):
        r = self.tool("solve", "--job", self.job("empty"), check=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(len(r.stderr.strip().splitlines()), 1)



if __name__ == "__main__":
    unittest.main()
