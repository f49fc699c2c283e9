"""Every tool run of the window (Round Stars, Remove Stars, Reduce Noise, a
FITS file, a time series, Solve as Reference and Solve and Align) ends clean
after success, failure and a Cancel clicked while it works: no work file, no
partial or temporary file in the job folder, the frames folder or the
temporary folder, and no process of the run left behind."""
import json
import os
import shutil
import subprocess
import time
import unittest
import uuid

import numpy as np

import starfield as SF
from support import SAMPLES, read_json
from test_tool_stars import write_tiff16
from xserver import APP, AppUnderXvfb, wait_for

WORK_NAMES = {"round-in.f32", "round-starless.f32", "round-stars.f32", "round-starless.fits", "round-stars.fits",
              "round-report.json", "hh-perf.json", "sorvenna-compat.tif", "fits-solve-ps", "align-layer-page.tif",
              "align-layer.tif"}


def text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def scratch_in(folder):
    """The entries of a folder that only a run under way may hold."""
    out = []
    for name in os.listdir(folder):
        if (name in WORK_NAMES or name.startswith(".") or ".tmp" in name or name.endswith(".part")
                or name.startswith("first-")):
            out.append(name)
    return out


def processes_marked(mark):
    """The processes whose environment carries the mark: the app's children
    and theirs, wherever they were re-parented."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if mark.encode() not in f.read():
                    continue
            with open(f"/proc/{pid}/stat") as f:
                if f.read().split(") ", 1)[1].startswith("Z"):
                    continue
        except OSError:
            continue
        found.append(int(pid))
    return found


# A stand-in for the Round Stars script's interpreter (it passes the import
# probe): "ok" hands the layer back as both results, "fail" writes part of its
# results and exits 3, "wait" starts a process of its own and works on.
STAND_IN = """#!/usr/bin/python3
import os, subprocess, sys, time
a = sys.argv[1:]
if '-c' in a: sys.exit(0)
def arg(k): return a[a.index(k) + 1]
how = os.environ['STAND_IN']
if how == 'ok':
    data = open(arg('--input-f32'), 'rb').read()
    open(arg('--output-stars-f32'), 'wb').write(data)
    open(arg('--output-starless-f32'), 'wb').write(data)
    open(arg('--report-json'), 'w').write('{"stars": 4, "rounded": 4, "before": 1.5, "after": 1.1}')
    sys.exit(0)
open(arg('--output-starless-f32'), 'wb').write(b'23FR')
if how == 'fail': sys.exit(3)
child = subprocess.Popen(['sleep', '300'])
print('progress 10 Working', flush=True)
time.sleep(300)
"""


@unittest.skipUnless(APP and shutil.which("Xvfb"), "needs brevant and Xvfb")
class ScratchFiles(AppUnderXvfb):
    def setUp(self):
        super().setUp()
        self.stand_in = os.path.join(self.tmp, "stand-in-python")
        with open(self.stand_in, "w") as f:
            f.write(STAND_IN)
        os.chmod(self.stand_in, 0o755)

    def start(self, job, **env):
        mark = "LOOMSTEAD_SCRATCH_TEST=" + uuid.uuid4().hex
        tmpdir = os.path.join(self.tmp, "tmp-" + os.path.basename(job))
        os.makedirs(tmpdir)
        e = self.env(DISPLAY=self.x.display, TMPDIR=tmpdir, SKY_HANDHELD_PYTHON=self.stand_in, **env)
        for k in ("BREVANT_AUTOTEST", "BREVANT_DUMP_PAGE", "BREVANT_AUTOTEST_INSTALL"):
            e.pop(k, None)
        k, v = mark.split("=")
        e[k] = v
        p = self.launch(job, [], e)
        p.mark, p.tmpdir = mark, tmpdir
        return p

    def request(self, name, request_file, request, layer=True):
        job = self.job(name)
        with open(os.path.join(job, "job.json"), "w") as f:
            json.dump({"source": "uxp"}, f)
        if request_file:
            with open(os.path.join(job, request_file), "w") as f:
                json.dump(request, f)
        if layer:
            frame, _ = SF.render(size=(160, 120), count=12)
            write_tiff16(os.path.join(job, "input.tif"), frame)
        return job

    def cancel_when(self, p, ready, timeout=120):
        """Clicks the bar's Cancel once the run is under way."""
        self.assertTrue(wait_for(lambda: ready() or p.poll() is not None, timeout), "the run never got under way")
        self.assertIsNone(p.poll(), "the run ended before it could be cancelled")
        window = self.x.window_id("Loomstead")
        buttons = wait_for(lambda: len(self.x.bar_buttons(window)) >= 3 and self.x.bar_buttons(window), 10)
        self.assertTrue(buttons, "no bar buttons")
        x0, x1, y, _ = buttons[2]
        self.x.click((x0 + x1) // 2, y)

    def assert_clean(self, p, folders, what):
        """Waits for the app to end, then until nothing of the run is left
        (its children may still be unwinding); fails when something stays."""
        self.finish(p, 60)

        def clean():
            left = {f: scratch_in(f) for f in folders + [p.tmpdir] if os.path.isdir(f)}
            left = {f: names for f, names in left.items() if names}
            left.update({"tmp": os.listdir(p.tmpdir)} if os.listdir(p.tmpdir) else {})
            procs = processes_marked(p.mark)
            return (not left and not procs), (left, procs)
        got = wait_for(lambda: clean()[0], 15)
        self.assertTrue(got, f"{what}: left behind {clean()[1]}")

    def test_star_runs(self):
        cases = [("round-ok", {"mode": "round", "strength": 1}, "ok", "ok"),
                 ("round-fail", {"mode": "round", "strength": 1}, "fail", "error"),
                 ("round-noise", {"mode": "round", "strength": 1, "denoise": True}, "ok", "error"),
                 ("remove", {"mode": "remove"}, "ok", "error"),
                 ("noise", {"mode": "denoise"}, "ok", "error")]
        runs = []
        for name, request, how, status in cases:
            job = self.request(name, "star-request.json", request)
            runs.append((self.start(job, STAND_IN=how), job, name, status))
        for p, job, name, status in runs:
            self.assert_clean(p, [job], name)
            self.assertEqual(read_json(os.path.join(job, "apply.json"))["status"], status, name)

        # Cancel while the script, and a process it started, work.
        job = self.request("round-cancel", "star-request.json", {"mode": "round", "strength": 1})
        p = self.start(job, STAND_IN="wait")
        log = os.path.join(job, "round-log.txt")
        self.cancel_when(p, lambda: os.path.exists(log) and "progress" in text(log))
        self.assert_clean(p, [job], "round-cancel")
        self.assertEqual(read_json(os.path.join(job, "apply.json")), {"status": "cancel"})

    def fits_file(self, path):
        from astropy.io import fits
        from PIL import Image

        rgb = np.asarray(Image.open(os.path.join(SAMPLES, "n7000.png")).convert("RGB"), dtype=np.uint16)
        fits.PrimaryHDU(np.moveaxis(rgb * 257, -1, 0).astype(np.uint16)).writeto(path)

    def test_fits_runs(self):
        good = os.path.join(self.tmp, "sky.fits")
        self.fits_file(good)
        cut = os.path.join(self.tmp, "cut.fits")
        with open(good, "rb") as f, open(cut, "wb") as g:
            g.write(f.read()[:2880 + 1000])
        runs = []
        for name, path, status in (("fits-ok", good, "ok"), ("fits-cut", cut, "error")):
            job = self.request(name, "fits-request.json", {"path": path}, layer=False)
            runs.append((self.start(job), job, name, status))
        for p, job, name, status in runs:
            self.assert_clean(p, [job, self.tmp], name)
            self.assertEqual(read_json(os.path.join(job, "apply.json"))["status"], status, name)

        job = self.request("fits-cancel", "fits-request.json", {"path": good}, layer=False)
        p = self.start(job)
        self.cancel_when(p, lambda: os.path.isdir(os.path.join(job, "fits-solve-ps")))
        self.assert_clean(p, [job, self.tmp], "fits-cancel")
        self.assertEqual(read_json(os.path.join(job, "apply.json")), {"status": "cancel"})

    def series(self, name, frames):
        from PIL import Image

        folder = os.path.join(self.tmp, name + "-frames")
        os.makedirs(folder)
        picture = Image.open(os.path.join(SAMPLES, "m42.png")).convert("RGB")
        for i, frame in enumerate(frames):
            if frame == "sky":
                picture.crop((20 * i, 20 * i, 700 + 20 * i, 700 + 20 * i)).save(os.path.join(folder, f"f{i}.png"))
            else:
                Image.new("RGB", (200, 150), (20, 20, 24)).save(os.path.join(folder, f"f{i}.png"))
        job = self.job(name)
        with open(os.path.join(job, "job.json"), "w") as f:
            json.dump({"source": "uxp", "timeSeriesFolder": folder, "makeMp4": True}, f)
        return job, folder

    def close_after_answer(self, p, job):
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(job, "apply.json")) or p.poll() is not None,
                                 240), "no answer")
        window = self.x.window_id("Loomstead")
        if window:
            self.x.close_window(window)

    def test_time_series_runs(self):
        # One window at a time: a series' window stays open after its answer.
        for name, frames, status in (("series-ok", ["sky", "sky"], "ok"), ("series-fail", ["dark", "dark"], "error")):
            job, folder = self.series(name, frames)
            p = self.start(job)
            self.close_after_answer(p, job)
            self.assert_clean(p, [job, folder] + ([os.path.join(folder, "annotated")] if status == "ok" else []),
                              name)
            self.assertEqual(read_json(os.path.join(job, "apply.json"))["status"], status, name)

        job, folder = self.series("series-cancel", ["sky", "sky", "sky"])
        p = self.start(job)
        self.cancel_when(p, lambda: os.path.exists(os.path.join(job, "input.tif")))
        self.assert_clean(p, [job, folder], "series-cancel")
        # The folder the series made stays only with a saved frame in it.
        out = os.path.join(folder, "annotated")
        if os.path.isdir(out):
            self.assertEqual(scratch_in(out), [])
            self.assertTrue(os.listdir(out), "an empty annotated folder stays")
        self.assertEqual(read_json(os.path.join(job, "apply.json")), {"status": "cancel"})

    def test_align_runs(self):
        from PIL import Image

        ref = Image.open(os.path.join(SAMPLES, "m31.png")).convert("RGB")
        w, h = ref.size

        def align_job(name, request, layer):
            job = self.request(name, "align-request.json", request, layer=False)
            ref.save(os.path.join(job, "reference.tif"))
            Image.open(os.path.join(SAMPLES, layer)).convert("RGB").save(os.path.join(job, "input.tif"))
            return job
        full = {"frame": [0, 0, w, h], "layer_origin": [0, 0], "reference_origin": [0, 0], "render": [w, h]}
        runs = []
        for name, request, layer, status in (("reference-ok", {"mode": "reference"}, "m42.png", "ok"),
                                             ("align-ok", full, "m31.png", "ok"),
                                             ("align-other", full, "m33.png", "error")):
            job = align_job(name, request, layer)
            with open(os.path.join(job, "input.tif"), "rb") as f:
                handed = f.read()
            runs.append((self.start(job), job, name, status, handed))
        for p, job, name, status, handed in runs:
            self.assert_clean(p, [job], name)
            self.assertEqual(read_json(os.path.join(job, "apply.json"))["status"], status, name)
            # The layer is back as it was handed over, with no copy beside it.
            with open(os.path.join(job, "input.tif"), "rb") as f:
                self.assertEqual(f.read(), handed, name)

        # Cancel while the reference is solved in the layer's place (pictures
        # the solve cache has not seen): the handed-over layer is put back.
        ref = Image.open(os.path.join(SAMPLES, "n7000.png")).convert("RGB")
        job = align_job("align-cancel", full, "m42.png")
        with open(os.path.join(job, "input.tif"), "rb") as f:
            layer = f.read()
        p = self.start(job)
        self.cancel_when(p, lambda: os.path.exists(os.path.join(job, "align-layer.tif")))
        self.assert_clean(p, [job], "align-cancel")
        self.assertEqual(read_json(os.path.join(job, "apply.json")), {"status": "cancel"})
        with open(os.path.join(job, "input.tif"), "rb") as f:
            self.assertEqual(f.read(), layer, "the handed-over layer was not put back")
        self.assertFalse(os.path.exists(os.path.join(job, "align-layer.tif")))


if __name__ == "__main__":
    unittest.main()
