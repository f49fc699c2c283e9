"""Every tool run of the window (Round Stars, Remove Stars, Reduce Noise, a
FITS file, a time series, Solve as Reference and Solve and Align) ends clean
after success, failure and a Cancel clicked while it works: the job folder,
the temporary folder, the app's state folder and the folders the run reads
(the frames, the FITS file's) hold nothing new but the run's own results, and
no process of the run is left behind."""
import fnmatch
import json
import os
import unittest
import uuid

import numpy as np

import starfield as SF
from support import SAMPLES, read_json
from test_tool_stars import write_tiff16
from xserver import APP, AppUnderXvfb, wait_for

# What a finished run leaves in the job folder for the host (the answer, the
# tools' results, the report and its files, the
# logs), and in the state folder for later runs (the solve cache, the checks'
# and set-up's records, the window's size); anything else new is scratch left
# behind.
JOB_RESULTS = ["apply.json", "alive.json", "gpu-info.json", "progress.json", "align-result.json", "round-log.txt",
               "starless.tif", "stars.tif", "loaded-fits.tif", "input.tif", "aligned.tif",
               "camera-meta.json", "sorvenna-log.txt", "sorvenna-failure.txt", "sorvenna.json", "index-path.txt",
               "online-catalogs.json", "field-constellations.json", "field-dsos.json", "preview.html", "preview.jpg",
               "preview.json"]
SOLVE_CACHE = ["sorvenna.json", "index-path.txt", "field-constellations.json", "field-dsos.json", "preview.html",
               "preview.jpg", "preview.json", "used.txt"]
# A series also leaves the overlay its last frame was drawn with (the report
# the window then shows, which Save as writes).
SERIES_RESULTS = JOB_RESULTS + ["overlay.png", "overlay-size.json"]
STATE = ".local/share/Ondrelle"
STATE_RESULTS = (["solves/*/" + n for n in SOLVE_CACHE]
                 + ["update-status.json", "affinity-job/update-status.json", "photoshop-job/update-status.json",
                    "gpu-info-cache.json", "online-catalogs.json", "setup-log.txt", "window-size.json"])


def text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def tree(folder):
    """Every entry under the folder as a path relative to it (a folder's ends
    in "/")."""
    out = set()
    for root, dirs, files in os.walk(folder):
        rel = os.path.relpath(root, folder)
        out.update(os.path.normpath(os.path.join(rel, d)) + "/" for d in dirs)
        out.update(os.path.normpath(os.path.join(rel, f)) for f in files)
    return out


def new_entries(before, folder, results):
    """The entries under the folder that were not there before and match
    none of the result patterns; a folder holding a result is none."""
    made = tree(folder) - before if os.path.isdir(folder) else set()
    left = {e for e in made if not any(fnmatch.fnmatchcase(e.rstrip("/"), r) for r in results)}
    # A result folder is no leftover.
    return sorted(e for e in left if not (e.endswith("/") and any(m.startswith(e) and m not in left for m in made)))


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


@unittest.skipUnless(APP, "BREVANT_APP is not set")
class ScratchFiles(AppUnderXvfb):
    def setUp(self):
        super().setUp()
        self.stand_in = os.path.join(self.tmp, "stand-in-python")
        with open(self.stand_in, "w") as f:
            f.write(STAND_IN)
        os.chmod(self.stand_in, 0o755)

    def start(self, job, watch=(), **env):
        """Starts the app on the job with its own HOME and temporary folder,
        after noting what the job folder, the temporary folder, the state
        folder and the `watch` folders (results pattern by folder) hold."""
        mark = "LOOMSTEAD_SCRATCH_TEST=" + uuid.uuid4().hex
        name = os.path.basename(job)
        tmpdir = os.path.join(self.tmp, "tmp-" + name)
        home = os.path.join(self.tmp, "home-" + name)
        os.makedirs(tmpdir)
        os.makedirs(home)
        e = self.env(DISPLAY=self.x.display, TMPDIR=tmpdir, SKY_HANDHELD_PYTHON=self.stand_in, HOME=home, **env)
        for k in ("BREVANT_AUTOTEST", "BREVANT_DUMP_PAGE", "BREVANT_AUTOTEST_INSTALL"):
            e.pop(k, None)
        k, v = mark.split("=")
        e[k] = v
        watched = {job: JOB_RESULTS, tmpdir: [], os.path.join(home, STATE): STATE_RESULTS}
        watched.update(dict(watch))
        before = {f: tree(f) if os.path.isdir(f) else set() for f in watched}
        p = self.launch(job, [], e)
        p.mark, p.watched, p.before = mark, watched, before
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

    def cancel_when(self, p, ready, late_ok=False):
        """Clicks the bar's Cancel once the run is under way, where two looks
        in a row find it (a window that grows meanwhile moves its buttons).
        With late_ok, a run that ends before the click is no failure: it
        answers False (the caller tries again)."""
        self.until(p, ready, "the run never got under way", step=0.05)
        if late_ok and p.poll() is not None:
            return False
        self.assertIsNone(p.poll(), "the run ended before it could be cancelled")
        window = self.x.window_id("Loomstead")
        seen = []

        def settled():
            seen.append((self.x.window_origin(window), self.x.bar_buttons(window)))
            return len(seen) >= 2 and seen[-1] == seen[-2] and len(seen[-1][1]) >= 3 and seen[-1][1]
        try:
            buttons = self.until(p, settled, "no bar buttons")
        except AssertionError:
            if late_ok and p.poll() is not None:
                return False
            raise
        x0, x1, y, _ = buttons[2]
        self.x.click((x0 + x1) // 2, y)
        return True

    def assert_clean(self, p, what):
        """Waits for the app to end, then until nothing of the run is left
        (its children may still be unwinding): in each watched folder nothing
        new but the results, no process of the run; fails when something stays."""
        self.finish(p)

        def clean():
            left = {f: new_entries(p.before[f], f, results) for f, results in p.watched.items()}
            left = {f: names for f, names in left.items() if names}
            procs = processes_marked(p.mark)
            return (not left and not procs), (left, procs)
        # Once no process of the run is left nothing more goes: the wait
        # lasts while one is still unwinding.
        wait_for(lambda: not processes_marked(p.mark), self.CAP)
        got, left = clean()
        self.assertTrue(got, f"{what}: left behind {left}")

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
            self.assert_clean(p, name)
            self.assertEqual(read_json(os.path.join(job, "apply.json"))["status"], status, name)

        # Cancel while the script, and a process it started, work.
        job = self.request("round-cancel", "star-request.json", {"mode": "round", "strength": 1})
        p = self.start(job, STAND_IN="wait")
        log = os.path.join(job, "round-log.txt")
        self.cancel_when(p, lambda: os.path.exists(log) and "progress" in text(log))
        self.assert_clean(p, "round-cancel")
        self.assertEqual(read_json(os.path.join(job, "apply.json")), {"status": "cancel"})

    def fits_file(self, path):
        from astropy.io import fits
        from PIL import Image

        rgb = np.asarray(Image.open(os.path.join(SAMPLES, "n7000.png")).convert("RGB"), dtype=np.uint16)
        fits.PrimaryHDU(np.moveaxis(rgb * 257, -1, 0).astype(np.uint16)).writeto(path)

    def test_fits_runs(self):
        # Each FITS file in a folder of its own: the runs go on side by side.
        good = os.path.join(self.tmp, "good-fits", "sky.fits")
        cut = os.path.join(self.tmp, "cut-fits", "cut.fits")
        os.makedirs(os.path.dirname(good))
        os.makedirs(os.path.dirname(cut))
        self.fits_file(good)
        with open(good, "rb") as f, open(cut, "wb") as g:
            g.write(f.read()[:2880 + 1000])
        runs = []
        for name, path, status in (("fits-ok", good, "ok"), ("fits-cut", cut, "error")):
            job = self.request(name, "fits-request.json", {"path": path}, layer=False)
            runs.append((self.start(job, {os.path.dirname(path): []}), job, name, status))
        for p, job, name, status in runs:
            self.assert_clean(p, name)
            self.assertEqual(read_json(os.path.join(job, "apply.json"))["status"], status, name)

        # Cancel while the picture is solved. A solve that ends before the
        # click lands (a fast machine, or a click held up by a loaded one) ends
        # "ok", also cleanly; the cancel is then tried again on a fresh job, so
        # that it is the cancel's road that is checked.
        answers = []
        for attempt in range(3):
            name = f"fits-cancel-{attempt}"
            job = self.request(name, "fits-request.json", {"path": good}, layer=False)
            p = self.start(job, {os.path.dirname(good): []})
            self.cancel_when(p, lambda: os.path.isdir(os.path.join(job, "fits-solve-ps")), late_ok=True)
            self.assert_clean(p, name)
            answers.append(read_json(os.path.join(job, "apply.json")))
            if answers[-1] != {"status": "ok"}:
                break
        self.assertEqual(answers[-1], {"status": "cancel"}, f"the answers of the tries: {answers}")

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
        self.until(p, lambda: os.path.exists(os.path.join(job, "apply.json")), "no answer")
        window = self.x.window_id("Loomstead")
        if window:
            self.x.close_window(window)

    def test_time_series_runs(self):
        # One window at a time: a series' window stays open after its answer.
        for name, frames, status in (("series-ok", ["sky", "sky"], "ok"), ("series-fail", ["dark", "dark"], "error")):
            job, folder = self.series(name, frames)
            made = ["annotated/*.png", "annotated/Loomstead.mp4"] if status == "ok" else []
            p = self.start(job, {folder: made, job: SERIES_RESULTS})
            self.close_after_answer(p, job)
            self.assert_clean(p, name)
            self.assertEqual(read_json(os.path.join(job, "apply.json"))["status"], status, name)

        job, folder = self.series("series-cancel", ["sky"] * 5)
        # The folder the series made stays only with a saved frame in it.
        p = self.start(job, {folder: ["annotated/*.png"], job: SERIES_RESULTS})
        # Cancel once the first frame is saved: its report has been shown by
        # then, so the window has taken its full size and its bar stays put.
        self.cancel_when(p, lambda: os.path.exists(os.path.join(folder, "annotated", "f0.png")))
        self.assert_clean(p, "series-cancel")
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
            self.assert_clean(p, name)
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
        self.assert_clean(p, "align-cancel")
        self.assertEqual(read_json(os.path.join(job, "apply.json")), {"status": "cancel"})
        with open(os.path.join(job, "input.tif"), "rb") as f:
            self.assertEqual(f.read(), layer, "the handed-over layer was not put back")
        self.assertFalse(os.path.exists(os.path.join(job, "align-layer.tif")))


if __name__ == "__main__":
    unittest.main()
