"""brevant-tool stars and gpu-probe end to end: the real Round Stars script on a
rendered star field handed over as a 16-bit RGB input.tif, blending by strength
and sky mask, cancel through apply.json, the answers of the engines this build
lacks, and the GPU adapter probe with fake workers."""
import json
import os
import shutil
import subprocess
import threading
import time
import unittest

import numpy as np
from PIL import Image

import pictures as P
import starfield as SF
from support import TempHome

HERE = os.path.dirname(os.path.abspath(__file__))


def write_tiff16(path, planes):
    """A 16-bit RGB TIFF through libtiff's own tool-free path: PIL cannot
    write 16-bit RGB, so the samples go in as a raw strip."""
    import struct

    c, h, w = planes.shape
    data = np.moveaxis(np.clip(np.round(planes * 65535), 0, 65535).astype("<u2"), 0, -1).tobytes()
    entries = [(256, 4, 1, w), (257, 4, 1, h), (258, 3, 3, None), (259, 3, 1, 1), (262, 3, 1, 2),
               (273, 4, 1, None), (277, 3, 1, 3), (278, 4, 1, h), (279, 4, 1, len(data)), (284, 3, 1, 1)]
    ifd_at = 8
    ifd_len = 2 + 12 * len(entries) + 4
    bits_at = ifd_at + ifd_len
    data_at = bits_at + 6
    out = bytearray(b"II*\0" + struct.pack("<I", ifd_at))
    out += struct.pack("<H", len(entries))
    for tag, typ, count, value in entries:
        if tag == 258:
            value = bits_at
        if tag == 273:
            value = data_at
        if typ == 3 and count == 1:
            out += struct.pack("<HHIHH", tag, typ, count, value, 0)
        else:
            out += struct.pack("<HHII", tag, typ, count, value)
    out += struct.pack("<I", 0)
    out += struct.pack("<3H", 16, 16, 16)
    out += data
    with open(path, "wb") as f:
        f.write(out)


class StarRun(TempHome):
    @classmethod
    def setUpClass(cls):
        # Above half a megapixel, so the run stores its speed.
        cls.layer, cls.stars = SF.render(size=(820, 640), count=300)
        cls.layer = (np.round(cls.layer * 65535) / 65535).astype(np.float32)

    def hand_over(self, request, sky=None, name="job"):
        job = self.job(name)
        write_tiff16(os.path.join(job, "input.tif"), self.layer)
        with open(os.path.join(job, "star-request.json"), "w") as f:
            json.dump(request, f)
        if sky is not None:
            h, w = sky.shape
            with open(os.path.join(job, "sky.pgm"), "wb") as f:
                f.write(f"P5\n{w} {h}\n255\n".encode() + sky.astype(np.uint8).tobytes())
        return job

    def run_stars(self, job, check=True, **env):
        r = self.tool("stars", "--job", job, check=check, **env)
        lines = r.stdout.strip().splitlines()
        result = json.loads(lines[-1]) if r.returncode == 0 else None
        return r, lines, result

    def outputs(self, job):
        return (P.read_tiff16(os.path.join(job, "starless.tif")).astype(np.int64),
                P.read_tiff16(os.path.join(job, "stars.tif")).astype(np.int64))

    def test_round_stars_end_to_end(self):
        job = self.hand_over({"mode": "round", "strength": 1, "quality": "high"})
        with open(os.path.join(job, "apply.json"), "w") as f:
            f.write('{"status":"cancel"}\n')  # left over from an earlier request
        r, lines, result = self.run_stars(job)
        self.assertEqual((result["mode"], result["sky"], result["blend"]), ("round", False, "add"))
        self.assertEqual(lines[0], "[  3.0%] Selected quality: High — Processing started…")
        self.assertEqual(lines[-2], "[100.0%] ✓ Processing complete")
        pcs = [float(l[1:6]) for l in lines[1:-2]]
        script = [pc for pc in pcs if 15 <= pc <= 85]
        self.assertGreater(len(script), 3)
        starless, stars = self.outputs(job)
        h, w = self.layer.shape[1:]
        self.assertEqual(starless.shape, (h, w, 3))
        self.assertEqual(stars.shape, (h, w, 3))
        layer16 = np.moveaxis(np.round(self.layer * 65535).astype(np.int64), 0, -1)

        kept, flux_ok, elong = [], [], []
        yy, xx = np.mgrid[-7:8, -7:8]
        disk = yy * yy + xx * xx <= 49
        for s in self.stars:
            y, x = int(round(s["y"])), int(round(s["x"]))
            bg = SF.render.background[:, y, x].mean() if hasattr(SF.render, "background") else 0
            kept.append((starless[y, x].mean() / 65535 - bg) / (s["peak"] * 0.95))
            patch = stars[y - 7:y + 8, x - 7:x + 8].mean(axis=2) / 65535 * disk
            flux_ok.append(abs(patch.sum() / (s["flux"] * 0.95) - 1) < 0.2)
            elong.append(SF.elongation(patch))
        self.assertLessEqual(max(kept), 0.15)
        self.assertGreaterEqual(np.mean(flux_ok), 0.95)
        self.assertLessEqual(np.mean(elong), 1.15)
        far = SF.distance_to_stars((h, w), self.stars) > 15
        unchanged = np.all(np.abs(starless - layer16) <= 2, axis=2) & np.all(stars <= 2, axis=2)
        self.assertGreaterEqual(unchanged[far].mean(), 0.995)
        rounding = result["rounding"]
        self.assertGreaterEqual(rounding["before"], 1.4)
        self.assertLessEqual(rounding["after"], 1.15)
        self.assertIn("stars rounded", rounding["summary"])
        left = sorted(os.listdir(job))
        self.assertIn("round-log.txt", left)
        for work in ("round-in.f32", "round-starless.f32", "round-stars.f32", "round-report.json"):
            self.assertNotIn(work, left)
        with open(os.path.join(self.home, ".local/share/Ondrelle/tool-speed.json")) as f:
            self.assertIn("round_hh", json.load(f))

        # Strength 0.5: halfway, stars at half.
        job2 = self.hand_over({"mode": "round", "strength": 0.5, "quality": "high"}, name="half")
        _, _, result2 = self.run_stars(job2)
        half_sl, half_st = self.outputs(job2)
        self.assertLessEqual(int(np.abs(half_sl - (layer16 + starless) / 2).max()), 2)
        self.assertLessEqual(int(np.abs(half_st - stars / 2).max()), 2)

        # A sky mask whose lower half is 0: the layer stays there.
        sky = np.full((h, w), 255, np.uint8)
        sky[h // 2:] = 0
        job3 = self.hand_over({"mode": "round", "strength": 1, "quality": "high"}, sky=sky, name="sky")
        _, _, result3 = self.run_stars(job3)
        self.assertTrue(result3["sky"])
        sky_sl, sky_st = self.outputs(job3)
        np.testing.assert_array_equal(sky_sl[h // 2:], layer16[h // 2:])
        self.assertEqual(int(sky_st[h // 2:].max()), 0)

    def test_cancel_stops_the_script(self):
        fake = os.path.join(self.tmp, "fake-python")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\ncase \"$3\" in 'import numpy, scipy, PIL') exit 0;; esac\n"
                    "echo 'progress 10 Working'\nexec sleep 30\n")
        os.chmod(fake, 0o755)
        job = self.hand_over({"mode": "round", "strength": 1})
        speeds = os.path.join(self.home, ".local/share/Ondrelle/tool-speed.json")
        os.makedirs(os.path.dirname(speeds))
        with open(speeds, "w") as f:
            f.write('{"round_hh":1.25}')

        def cancel_once_started():
            log = os.path.join(job, "round-log.txt")
            for _ in range(200):
                if os.path.exists(log) and os.path.getsize(log) > 0:
                    break
                time.sleep(0.05)
            with open(os.path.join(job, "apply.json"), "w") as f:
                f.write('{"status":"cancel"}\n')
            self.cancelled_at = time.monotonic()

        t = threading.Thread(target=cancel_once_started)
        t.start()
        r, _, _ = self.run_stars(job, check=False, SKY_HANDHELD_PYTHON=fake)
        ended = time.monotonic()
        t.join()
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.strip(), "brevant-tool: Round Stars failed; see round-log.txt in the job folder.")
        # The stand-in sleeps 30 s: ending long before shows the cancel took
        # (within one 200 ms check on a quiet machine; loose here for loaded CI).
        self.assertLess(ended - self.cancelled_at, 10.0)
        with open(speeds) as f:
            self.assertEqual(f.read(), '{"round_hh":1.25}')

    def test_the_samples_come_out_no_more_elongated(self):
        """Real skies, two of them galaxies whose stars are already round:
        a run never hands back stars more elongated than they went in, and
        the galaxy's own structure (its core, knots and lanes) is not taken
        for stars to reshape."""
        from PIL import Image
        from support import SAMPLES

        for name in ("m31", "m33", "m42", "pleiades", "n7000"):
            with self.subTest(sample=name):
                rgb = np.asarray(Image.open(os.path.join(SAMPLES, name + ".png")).convert("RGB"), np.float32) / 255
                h, w, _ = rgb.shape
                crop = rgb[h // 2 - 192:h // 2 + 192, w // 2 - 192:w // 2 + 192]
                layer = np.moveaxis(crop, -1, 0).copy()
                job = self.job(name)
                write_tiff16(os.path.join(job, "input.tif"), layer)
                with open(os.path.join(job, "star-request.json"), "w") as f:
                    json.dump({"mode": "round", "strength": 1, "quality": "high"}, f)
                r, _, result = self.run_stars(job, check=False)
                if r.returncode != 0:
                    self.assertIn("came out more elongated", r.stderr)
                    continue
                rounding = result["rounding"]
                self.assertLessEqual(rounding["after"], rounding["before"], rounding)
                if name in ("m31", "m33"):
                    sl, st = self.outputs(job)
                    want = np.moveaxis(np.round(layer * 65535).astype(np.int64), 0, -1)
                    core = np.abs(sl + st - want)[160:224, 160:224].max(axis=-1)
                    self.assertLess(float((core > 64).mean()), 0.05, "the galaxy's core was reshaped")

    def test_a_result_its_own_figure_calls_worse_is_refused(self):
        # A stand-in that hands the layer back unchanged and reports its stars
        # as more elongated than before.
        job = self.hand_over({"mode": "round", "strength": 1})
        r, _ = self.run_stand_in(job, "worse",
                                 "layer = open(arg('--input-f32'), 'rb').read()\n"
                                 "for k in ('--output-starless-f32', '--output-stars-f32'):\n"
                                 "    open(arg(k), 'wb').write(layer)\n"
                                 "open(arg('--report-json'), 'w').write("
                                 "'{\"stars\": 9, \"rounded\": 9, \"before\": 3.58, \"after\": 4.5}')\n")
        self.assertEqual(r.stderr.strip(), "brevant-tool: Round Stars left the picture as it was: its stars came out "
                                           "more elongated (elongation 3.58 -> 4.50).")
        for name in ("starless.tif", "stars.tif", "round-report.json"):
            self.assertFalse(os.path.exists(os.path.join(job, name)), name)

    def run_stand_in(self, job, name, body, status=1):
        """Runs the star request with a Python stand-in for the script (it
        passes the interpreter's import probe); status 1 expected unless told."""
        fake = os.path.join(self.tmp, name)
        with open(fake, "w") as f:
            f.write("#!/usr/bin/python3\nimport struct, sys\na = sys.argv[1:]\nif '-c' in a: sys.exit(0)\n"
                    "def arg(k): return a[a.index(k) + 1]\n" + body)
        os.chmod(fake, 0o755)
        r, lines, _ = self.run_stars(job, check=False, SKY_HANDHELD_PYTHON=fake)
        self.assertEqual(r.returncode, status, r.stdout + r.stderr)
        return r, lines

    def test_request_values_as_the_run_reads_them(self):
        """A strength, quality or figure out of its range, or of another JSON
        type, is read as the run's own bounds or defaults, never refused: the
        stand-in records what it was given and hands back an empty starless
        picture and the layer as its stars, so the outputs show the strength."""
        record = os.path.join(self.tmp, "given.json")
        body = ("import json, os\n"
                "data = open(arg('--input-f32'), 'rb').read()\n"
                "open(arg('--output-stars-f32'), 'wb').write(data)\n"
                "open(arg('--output-starless-f32'), 'wb').write(data[:16] + bytes(len(data) - 16))\n"
                "open(arg('--report-json'), 'w').write("
                "'{\"stars\": 9, \"rounded\": 9, \"before\": 1.5, \"after\": 1.1}')\n"
                f"json.dump({{'args': a, 'nebula': os.environ.get('HH_NEBULA_STRENGTH')}}, open({record!r}, 'w'))\n")
        layer16 = np.moveaxis(np.round(self.layer * 65535).astype(np.int64), 0, -1)
        # request, strength the outputs show, quality key and label, star ramp, nebula strength
        cases = [
            ({"mode": "round", "strength": 2.5, "quality": "ultra", "starRamp": 120, "nebulaStrength": 200},
             1, "medium", "Medium", "100.0", ("150.0", "1.500")),
            ({"mode": "round", "strength": -1, "quality": "Super High", "starRamp": -5}, 0, "medium", "Medium",
             "0.0", ("100.0", "1.000")),
            ({"mode": "round", "strength": "0.5", "quality": " HIGH ", "starRamp": "20"}, 1, "high", "High", "50.0",
             ("100.0", "1.000")),
            ({"mode": "round", "strength": 1e308, "quality": "super"}, 1, "super", "Super High", "50.0",
             ("100.0", "1.000")),
            ({"mode": "round", "quality": 3}, 1, "medium", "Medium", "50.0", ("100.0", "1.000")),
        ]
        for i, (request, strength, key, label, ramp, nebula) in enumerate(cases):
            with self.subTest(request=request):
                job = self.hand_over(request, name=f"values-{i}")
                _, lines = self.run_stand_in(job, "recorder", body, status=0)
                self.assertEqual(lines[0], f"[  3.0%] Selected quality: {label} — Processing started…")
                with open(record) as f:
                    given = json.load(f)
                args = given["args"]
                after = lambda k: args[args.index(k) + 1]
                self.assertEqual((after("--quality"), after("--star-ramp")), (key, ramp))
                self.assertEqual((after("--nebula-strength"), given["nebula"]), nebula)
                starless, stars = self.outputs(job)
                want_starless, want_stars = (0, layer16) if strength == 1 else (layer16, 0)
                self.assertLessEqual(int(np.abs(starless - want_starless).max()), 1)
                self.assertLessEqual(int(np.abs(stars - want_stars).max()), 1)

    def test_no_work_file_stays(self):
        """Success, a script that fails half-way, a request that also asks for
        noise reduction, and a cancel while the script and a process it
        started run: each leaves only the answer's files and round-log.txt."""
        work = {"round-in.f32", "round-starless.f32", "round-stars.f32", "round-starless.fits",
                "round-stars.fits", "round-report.json", "hh-perf.json"}
        good = ("data = open(arg('--input-f32'), 'rb').read()\n"
                "open(arg('--output-stars-f32'), 'wb').write(data)\n"
                "open(arg('--output-starless-f32'), 'wb').write(data)\n"
                "open(arg('--output-starless-fits'), 'wb').write(b'partial')\n"
                "open(arg('--report-json'), 'w').write("
                "'{\"stars\": 9, \"rounded\": 9, \"before\": 1.5, \"after\": 1.1}')\n")
        half = ("open(arg('--output-starless-f32'), 'wb').write(b'23FR')\n"
                "open(arg('--report-json'), 'w').write('{')\n"
                "sys.exit(3)\n")
        rounded = "Stars rounded: starless.tif and stars.tif are written, without noise reduction. "
        noise = "Reduce Noise needs an Apple-silicon Mac for now; an Intel version follows."
        cases = [("ok", {}, good, 0, None, {"starless.tif", "stars.tif"}),
                 ("half", {}, half, 1, "Round Stars failed; see round-log.txt in the job folder.", set()),
                 ("noise", {"denoise": True}, good, 1, rounded + noise, {"starless.tif", "stars.tif"})]
        for name, extra, body, status, error, made in cases:
            with self.subTest(case=name):
                job = self.hand_over({"mode": "round", "strength": 1, **extra}, name=f"work-{name}")
                r, _ = self.run_stand_in(job, name, body, status=status)
                if error:
                    self.assertEqual(r.stderr.strip(), "brevant-tool: " + error)
                left = set(os.listdir(job))
                self.assertFalse(left & work, left)
                self.assertLessEqual(made, left)
                self.assertIn("round-log.txt", left)
                self.assertFalse([n for n in left if n.startswith(".") or "tmp" in n], left)

        # Cancel: the script has started a process of its own; both end, and
        # nothing the script was writing stays.
        job = self.hand_over({"mode": "round", "strength": 1}, name="work-cancel")
        pids = os.path.join(self.tmp, "pids")
        body = ("import subprocess, os, time\n"
                "child = subprocess.Popen(['sleep', '300'])\n"
                f"open({pids!r}, 'w').write(f'{{os.getpid()}} {{child.pid}}')\n"
                "open(arg('--output-stars-f32'), 'wb').write(b'23FR')\n"
                "print('progress 10 Working', flush=True)\n"
                "time.sleep(300)\n")

        def cancel_once_started():
            log = os.path.join(job, "round-log.txt")
            wait = time.monotonic() + 60
            while time.monotonic() < wait and not (os.path.exists(log) and "progress" in open(log).read()):
                time.sleep(0.02)
            with open(os.path.join(job, "apply.json"), "w") as f:
                f.write('{"status":"cancel"}\n')

        t = threading.Thread(target=cancel_once_started)
        t.start()
        r, _ = self.run_stand_in(job, "cancelled", body, status=1)
        t.join()
        self.assertEqual(r.stderr.strip(), "brevant-tool: Round Stars failed; see round-log.txt in the job folder.")
        left = set(os.listdir(job))
        self.assertFalse(left & work, left)
        with open(pids) as f:
            script, child = (int(v) for v in f.read().split())

        def gone(pid):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    return f.read().split(") ", 1)[1].startswith("Z")  # ended, not yet reaped by init
            except FileNotFoundError:
                return True
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not (gone(script) and gone(child)):
            time.sleep(0.05)
        self.assertTrue(gone(script) and gone(child), "the script or the process it started runs on")

    def test_results_without_three_planes_or_one_are_refused(self):
        job = self.hand_over({"mode": "round", "strength": 1})
        r, _ = self.run_stand_in(job, "two-planes",
                                 "w, h = struct.unpack_from('<2I', open(arg('--input-f32'), 'rb').read(), 8)\n"
                                 "for k in ('--output-starless-f32', '--output-stars-f32'):\n"
                                 "    open(arg(k), 'wb').write(struct.pack('<4I', 0x52463332, 2, w, h) + bytes(8 * w * h))\n")
        self.assertEqual(r.stderr.strip(), "brevant-tool: Round Stars gave a result with 2 planes; "
                                           "see round-log.txt in the job folder.")

    def test_answers_of_the_missing_engines(self):
        cases = [
            ({"mode": "remove"}, True, "Star Removal needs an Apple-silicon Mac for now; an Intel version follows."),
            ({"mode": "denoise"}, True, "Reduce Noise needs an Apple-silicon Mac for now; an Intel version follows."),
            ({"mode": "round"}, False, "No layer was handed over ("),
            # A mode in other capitals, and a file that does not parse, are Remove Stars.
            ({"mode": "Round", "strength": 0.5}, True,
             "Star Removal needs an Apple-silicon Mac for now; an Intel version follows."),
            ('{"mode":"round","strength":', True,
             "Star Removal needs an Apple-silicon Mac for now; an Intel version follows."),
        ]
        for i, (request, layer, answer) in enumerate(cases):
            with self.subTest(request=request, layer=layer):
                job = self.hand_over({}, name=f"answer-{i}")
                with open(os.path.join(job, "star-request.json"), "w") as f:
                    f.write(request if isinstance(request, str) else json.dumps(request))
                if not layer:
                    os.remove(os.path.join(job, "input.tif"))
                r, _, _ = self.run_stars(job, check=False)
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stderr.startswith("brevant-tool: " + answer), r.stderr)
                self.assertTrue(os.path.exists(os.path.join(job, "star-request.json")))


class GpuProbe(TempHome):
    """Fake workers stand beside a copy of brevant-tool, where the probe finds
    gantrix."""

    def setUp(self):
        super().setUp()
        from support import TOOL
        if not TOOL:
            self.skipTest("BREVANT_TOOL is not set")
        self.bin = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin)
        # A copy, since the executable's folder is found through /proc/self/exe.
        self.exe = os.path.join(self.bin, "brevant-tool")
        shutil.copy2(TOOL, self.exe)
        self.worker = os.path.join(self.bin, "gantrix")
        self.count = os.path.join(self.tmp, "runs")

    def fake(self, body):
        with open(self.worker, "w") as f:
            f.write(f"#!/bin/sh\necho run >> '{self.count}'\n{body}\n")
        os.chmod(self.worker, 0o755)

    def runs(self):
        if not os.path.exists(self.count):
            return 0
        with open(self.count) as f:
            return len(f.read().split())

    def probe(self, job, **env):
        e = self.env(**env)
        r = subprocess.run([self.exe, "gpu-probe", "--job", job], capture_output=True, text=True, env=e, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.strip()

    def test_line_picking_and_caches(self):
        job = self.job()
        line = '{"adapters":[{"name":"soft","memory":1}]}'
        self.fake(f"echo 'probing…'\nprintf '  {{\"old\":1}}\\n'\nprintf '   {line}\\r\\n'\necho 'done'")
        self.assertEqual(self.probe(job), line)
        with open(os.path.join(job, "gpu-info.json")) as f:
            self.assertEqual(f.read(), line)
        cache = os.path.join(self.home, ".local/share/Ondrelle/gpu-info-cache.json")
        with open(cache) as f:
            self.assertEqual(list(json.load(f).values()), [line])
        self.assertEqual(self.runs(), 1)
        self.probe(job)
        self.assertEqual(self.runs(), 1)  # the disk cache answers
        st = os.stat(self.worker)
        os.utime(self.worker, ns=(st.st_atime_ns, st.st_mtime_ns + 5_000_000_000))
        self.probe(job)
        self.assertEqual(self.runs(), 2)
        with open(cache) as f:
            self.assertEqual(len(json.load(f)), 2)
        with open(cache, "rb") as f:
            before = f.read()
        self.probe(job, QY_PERF_HOST_IO="0")
        self.probe(job, QY_PERF_HOST_IO="0")
        self.assertEqual(self.runs(), 4)
        with open(cache, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_failing_worker_writes_nothing(self):
        job = self.job()
        self.fake("echo '{\"adapters\":[]}'\nexit 1")
        self.assertEqual(self.probe(job), "none")
        self.assertFalse(os.path.exists(os.path.join(job, "gpu-info.json")))


if __name__ == "__main__":
    unittest.main()
