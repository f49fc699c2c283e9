"""brevant's tool requests end to end in the real window under a private Xvfb:
Round Stars with the real script, the fixed answers of Remove Stars and Reduce
Noise, Solve as Reference with the real sorvenna (and again from the solve
cache), Solve and Align of a moved copy and of another sky, and a FITS file
handed over by its path."""
import json
import math
import os
import subprocess
import time
import unittest

import numpy as np

import pictures as P
import starfield as SF
from support import SAMPLES, needs, read_json, samples
from test_tool_stars import write_tiff16
from xserver import APP, AppUnderXvfb

REMOVE_ANSWER = "Star Removal needs an Apple-silicon Mac for now; an Intel version follows."
NOISE_ANSWER = "Reduce Noise needs an Apple-silicon Mac for now; an Intel version follows."


def text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def sample(name):
    return next(s for s in samples() if s["file"] == name)


@unittest.skipUnless(APP, "BREVANT_APP is not set")
class Requests(AppUnderXvfb):
    def start(self, job, autotest=True, **env):
        e = self.env(DISPLAY=self.x.display, BREVANT_AUTOTEST="1", **env)
        if not autotest:
            e.pop("BREVANT_AUTOTEST")
        e.pop("BREVANT_DUMP_PAGE", None)
        e.pop("BREVANT_AUTOTEST_INSTALL", None)
        return self.launch(job, [], e)

    def host_job(self, name, request_file=None, request=None):
        job = self.job(name)
        with open(os.path.join(job, "job.json"), "w", encoding="utf-8") as f:
            json.dump({"source": "uxp"}, f)
        if request_file:
            with open(os.path.join(job, request_file), "w", encoding="utf-8") as f:
                f.write(request if isinstance(request, str) else json.dumps(request))
        return job

    def test_round_stars(self):
        layer, _ = SF.render(size=(384, 320), count=220)
        job = self.host_job("round", "star-request.json", {"mode": "round", "strength": 1, "quality": "super"})
        write_tiff16(os.path.join(job, "input.tif"), layer)
        with open(os.path.join(job, "apply.json"), "w") as f:
            f.write('{"status":"ok"}\n')  # the previous request's answer
        p = self.start(job)
        self.until(p, lambda: not os.path.exists(os.path.join(job, "star-request.json")), "the request was not taken")
        self.until(p, lambda: not os.path.exists(os.path.join(job, "apply.json")), "the previous answer is still there")
        result_path = os.path.join(job, "align-result.json")
        self.until(p, lambda: os.path.exists(result_path), "no result")
        at = time.monotonic()
        self.finish(p)
        self.assertLess(time.monotonic() - at, 20)  # ends by itself after its pause, on a loaded machine too
        self.assertGreater(time.monotonic() - at, 1.5)
        raw = text(result_path)
        self.assertIn("\n  ", raw)  # pretty-printed
        result = json.loads(raw)
        self.assertEqual(result["mode"], "round")
        self.assertIn("rounding", result)
        self.assertEqual(text(os.path.join(job, "apply.json")), '{"status":"ok"}\n')
        for name in ("starless.tif", "stars.tif"):
            self.assertEqual(P.read_tiff16(os.path.join(job, name)).shape, (320, 384, 3))
        self.assertTrue(os.path.exists(os.path.join(job, "progress.json")), "the run's progress was not kept")

    def test_fixed_answers_and_requests_that_do_not_parse(self):
        """Each request file is answered with its own reason. A star request
        that cannot be read, or whose mode is not "round" or "denoise" to the
        letter, is a Remove Stars request and gets the fixed answer of the
        engine this build lacks, as noise reduction does; an align or FITS
        request that does not parse, or holds a value of the wrong type, is
        answered with what is wrong."""
        layer, _ = SF.render(size=(96, 80), count=10)
        star = "star-request.json"
        cases = [
            (star, {"mode": "Round"}, REMOVE_ANSWER),
            (star, {"mode": "remove"}, REMOVE_ANSWER),
            (star, {"mode": "denoise", "strength": 0.3, "blend": "screen"}, NOISE_ANSWER),
            (star, "not json", REMOVE_ANSWER),
            (star, '{"mode":"round","strength":', REMOVE_ANSWER),
            (star, "", REMOVE_ANSWER),
            (star, "[]", REMOVE_ANSWER),
            ("align-request.json", "nope", "align-request.json: not valid JSON"),
            ("fits-request.json", '{"path":', "fits-request.json: not valid JSON"),
            ("fits-request.json", {"path": 7}, "fits-request.json: path must be a text"),
            ("fits-request.json", {"stretch": False}, "No file was handed over."),
        ]
        runs = []
        for i, (name, request, answer) in enumerate(cases):
            job = self.host_job(f"answer-{i}", name, request)
            write_tiff16(os.path.join(job, "input.tif"), layer)
            runs.append((job, name, request, answer))
        for at in range(0, len(runs), 5):  # a few windows at a time
            batch = [(self.start(r[0]),) + r for r in runs[at:at + 5]]
            for p, *_ in batch:
                self.finish(p)
        for job, name, request, answer in runs:
            self.assertFalse(os.path.exists(os.path.join(job, name)))
            raw = text(os.path.join(job, "apply.json"))
            self.assertEqual(list(json.loads(raw).items()), [("status", "error"), ("error", answer)], request)
            self.assertIn("\n  ", raw)
            self.assertFalse(os.path.exists(os.path.join(job, "align-result.json")))

    def test_solve_as_reference_then_from_the_cache(self):
        from PIL import Image

        known = sample("m42.png")
        job = self.host_job("reference", "align-request.json", {"mode": "reference"})
        Image.open(os.path.join(SAMPLES, known["file"])).convert("RGB").save(os.path.join(job, "input.tif"))
        self.finish(self.start(job))
        result = read_json(os.path.join(job, "align-result.json"))
        self.assertEqual(list(result)[:3], ["status", "mode", "ra"])
        self.assertEqual((result["status"], result["mode"]), ("ok", "reference"))
        self.assertEqual(list(result), ["status", "mode", "ra", "dec", "scale", "stars", "names"])
        scale = known["scale_arcsec_per_px"]
        dra = (result["ra"] - known["center_ra_deg"]) * math.cos(math.radians(known["center_dec_deg"])) * 3600
        ddec = (result["dec"] - known["center_dec_deg"]) * 3600
        self.assertLess(math.hypot(dra, ddec), 2 * scale)
        self.assertLess(abs(result["scale"] / scale - 1), 0.01)
        self.assertIsInstance(result["stars"], int)
        self.assertTrue(1 <= len(result["names"]) <= 9)
        self.assertTrue(all(isinstance(n, str) and n.strip() for n in result["names"]))
        self.assertEqual(text(os.path.join(job, "apply.json")), '{"status":"ok"}\n')

        # The same picture again: answered from the solve cache, no solver run.
        log_time = os.stat(os.path.join(job, "sorvenna-log.txt")).st_mtime_ns
        with open(os.path.join(job, "align-request.json"), "w") as f:
            json.dump({"mode": "reference"}, f)
        os.remove(os.path.join(job, "align-result.json"))
        self.finish(self.start(job))
        self.assertEqual(os.stat(os.path.join(job, "sorvenna-log.txt")).st_mtime_ns, log_time)
        again = read_json(os.path.join(job, "align-result.json"))
        self.assertEqual(again["names"], result["names"])

    def align_job(self, name, layer_png):
        from PIL import Image

        ref = Image.open(os.path.join(SAMPLES, "m31.png")).convert("RGB")
        w, h = ref.size
        job = self.host_job(name, "align-request.json",
                            {"frame": [0, 0, w, h], "layer_origin": [0, 0], "reference_origin": [0, 0],
                             "render": [w, h]})
        ref.save(os.path.join(job, "reference.tif"))
        Image.open(layer_png).convert("RGB").save(os.path.join(job, "input.tif"))
        return job, w, h

    def test_solve_and_align_to_the_reference(self):
        from PIL import Image
        from scipy import ndimage

        ref = np.asarray(Image.open(os.path.join(SAMPLES, "m31.png")).convert("RGB"), dtype=np.float64)
        h, w = ref.shape[:2]
        ys, xs = np.mgrid[0:h, 0:w].astype(np.float64)
        th = math.radians(1.5)
        dx, dy = xs - w / 2, ys - h / 2
        rx = math.cos(th) * dx - math.sin(th) * dy + w / 2 + 11.5
        ry = math.sin(th) * dx + math.cos(th) * dy + h / 2 - 6.25
        layer = np.stack([ndimage.map_coordinates(ref[..., c], [ry, rx], order=3) for c in range(3)], axis=-1)
        png = os.path.join(self.tmp, "layer.png")
        Image.fromarray(np.clip(np.rint(layer), 0, 255).astype(np.uint8)).save(png)
        job, w, h = self.align_job("align", png)
        self.finish(self.start(job))
        self.assertEqual(text(os.path.join(job, "apply.json")), '{"status":"ok"}\n')
        result = read_json(os.path.join(job, "align-result.json"))
        self.assertEqual(result["status"], "ok")
        self.assertEqual(result["frame"], [0, 0, w, h])
        self.assertTrue(os.path.exists(os.path.join(job, "aligned.tif")))
        info = subprocess.run(["tiffinfo", os.path.join(job, "aligned.tif")], capture_output=True, text=True).stdout
        self.assertIn(f"Image Width: {w} Image Length: {h}", info)
        self.assertIn("Extra Samples: 1<unassoc-alpha>", info)

        # A layer of another sky is not placed.
        job, _, _ = self.align_job("other", os.path.join(SAMPLES, "m33.png"))
        self.finish(self.start(job))
        self.assertEqual(read_json(os.path.join(job, "apply.json")),
                         {"status": "error", "error": "This layer is outside the reference's frame: none of its "
                          "stars are on the reference, so it is not placed. Align it to a reference that covers "
                          "its sky."})
        self.assertFalse(os.path.exists(os.path.join(job, "aligned.tif")))

    def test_align_without_a_frame(self):
        job = self.host_job("align", "align-request.json", {"frame": [0, 0, 100, 0]})
        self.finish(self.start(job))
        self.assertEqual(read_json(os.path.join(job, "apply.json")),
                         {"status": "error", "error": "The panel sent no layer frame. Update the Loomstead panel."})

    def test_fits_from_the_host(self):
        from astropy.io import fits
        from PIL import Image

        known = sample("n7000.png")
        rgb = np.asarray(Image.open(os.path.join(SAMPLES, known["file"])).convert("RGB"), dtype=np.uint16)
        data = np.moveaxis(rgb * 257, -1, 0).astype(np.uint16)  # a 16-bit RGB cube
        path = os.path.join(self.tmp, "frame.fits")
        header = fits.Header()
        header["OBJECT"] = "North America & Pelican"
        header["TELESCOP"] = "RedCat 51"
        fits.PrimaryHDU(data, header=header).writeto(path)
        job = self.host_job("fits", "fits-request.json", {"path": path, "stretch": False})
        self.finish(self.start(job))
        result = read_json(os.path.join(job, "align-result.json"))
        self.assertEqual((result["mode"], result["width"], result["height"]),
                         ("fits", rgb.shape[1], rgb.shape[0]))
        self.assertIs(result["plate_solved"], True)
        self.assertEqual(text(os.path.join(job, "apply.json")), '{"status":"ok"}\n')
        self.assertFalse(os.path.exists(os.path.join(job, "fits-solve-ps")))
        loaded = P.read_tiff16(os.path.join(job, "loaded-fits.tif")).astype(np.int64)
        # FITS rows go bottom-up; the TIFF's rows top-down.
        want = np.moveaxis(data, 0, -1).astype(np.int64)
        diff = np.minimum(np.abs(loaded - want).max(), np.abs(loaded - want[::-1]).max())
        self.assertLessEqual(diff, 1)
        # The sky facts ride along: in the result, and in the picture's XMP packet.
        self.assertEqual(result["fits_meta"]["object"], "North America & Pelican")
        self.assertIn("Cygnus", result["constellations_str"])
        self.assertTrue(result["ra_hms"])
        with Image.open(os.path.join(job, "loaded-fits.tif")) as picture:
            xmp = picture.tag_v2[700]
        xmp = xmp if isinstance(xmp, bytes) else bytes(xmp)
        head = (b'<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?>\n<x:xmpmeta xmlns:x="adobe:ns:meta/">\n'
                b' <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">\n'
                b'  <rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/" '
                b'xmlns:xmp="http://ns.adobe.com/xap/1.0/">\n')
        tail = b'  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>\n<?xpacket end="w"?>'
        self.assertEqual((len(head), len(tail)), (273, 65))
        self.assertTrue(xmp.startswith(head + b"   <xmp:CreatorTool>Loomstead "), xmp[:400])
        self.assertTrue(xmp.endswith(b"   </rdf:Bag></dc:subject>\n" + tail), xmp[-200:])
        self.assertIn(b"    <rdf:li>Cygnus</rdf:li>\n", xmp)
        self.assertIn(b"Object: North America &amp; Pelican", xmp)

        # A cut file and a request without a path.
        cut = os.path.join(self.tmp, "cut.fits")
        with open(path, "rb") as f, open(cut, "wb") as g:
            g.write(f.read()[: 2880 + 1000])
        jobs = [(self.host_job("fits-cut", "fits-request.json", {"path": cut}),
                 f"{cut}: That FITS file is shorter than its header says."),
                (self.host_job("fits-none", "fits-request.json", {"stretch": True}), "No file was handed over.")]
        runs = [(self.start(j), j, e) for j, e in jobs]
        for p, j, e in runs:
            self.finish(p)
            self.assertEqual(read_json(os.path.join(j, "apply.json")), {"status": "error", "error": e})

    @needs("ffprobe")
    def test_time_series(self):
        from PIL import Image

        picture = Image.open(os.path.join(SAMPLES, "m42.png")).convert("RGB")
        folder = os.path.join(self.tmp, "frames")
        os.makedirs(folder)
        for name, box in (("frame1.png", (0, 0, 900, 900)), ("frame2.png", (60, 40, 960, 940)),
                          ("frame10.png", (124, 124, 1024, 1024))):
            picture.crop(box).save(os.path.join(folder, name))
        with open(os.path.join(folder, "._frame3.png"), "wb") as f:
            f.write(b"resource fork")
        with open(os.path.join(folder, "notes.txt"), "w") as f:
            f.write("notes")
        job = self.job("series")
        with open(os.path.join(job, "job.json"), "w") as f:
            json.dump({"source": "uxp", "timeSeriesFolder": folder, "makeMp4": True}, f)
        # As the panel hands it over: no input.tif, and no automatic test.
        p = self.start(job, autotest=False)
        apply_path = os.path.join(job, "apply.json")
        self.until(p, lambda: os.path.exists(apply_path), "no answer")
        self.assertIsNone(p.poll(), "the series ended the app")
        self.assertEqual(text(apply_path), '{"status":"ok"}\n')
        # The last frame's report is shown with Save as on; the answer given
        # is final, so Cancel afterwards leaves it.
        window, buttons = self.bar(p)
        self.until(p, lambda: self.on(self.x.bar_buttons(window)[1]), "Save as stays off after a good series")
        self.cancel_by_click(p, self.x.bar_buttons(window))
        self.assertEqual(text(apply_path), '{"status":"ok"}\n')
        out = os.path.join(folder, "annotated")
        self.assertEqual(sorted(os.listdir(out)), ["Loomstead.mp4", "frame1.png", "frame10.png", "frame2.png"])
        for name in ("frame1.png", "frame2.png", "frame10.png"):
            with Image.open(os.path.join(out, name)) as im:
                self.assertEqual(im.size, (900, 900))
        # The last frame processed is frame10: its objects are the job's, and
        # its labels are drawn near them.
        objects = read_json(os.path.join(job, "field-dsos.json"))
        self.assertTrue(objects)
        src = np.asarray(Image.open(os.path.join(folder, "frame10.png")).convert("RGB")).astype(int)
        got = np.asarray(Image.open(os.path.join(out, "frame10.png")).convert("RGB")).astype(int)
        changed = np.abs(got - src).max(axis=-1) > 40
        ys, xs = np.nonzero(changed)
        near = np.zeros(len(xs), bool)
        for o in objects:
            near |= np.hypot(xs - o["x"], ys - o["y"]) < 120
        self.assertGreater(int(near.sum()), 50, "no labels near the named objects")
        # The frame was drawn as the window draws its report: the page's
        # grid (its colour at the page's line alpha) and its information
        # panels (boxes of the panel colour, partly see-through) are in the
        # last frame's overlay.
        ovl = np.asarray(Image.open(os.path.join(job, "overlay.png")).convert("RGBA")).astype(int)
        self.assertEqual(ovl.shape[:2], (900, 900))
        rgb, a = ovl[..., :3], ovl[..., 3]
        grid = (np.abs(rgb - [0x50, 0xDC, 0xAE]).max(axis=-1) <= 3) & (a > 0) & (a < 200)
        self.assertGreater(int(grid.sum()), 1000, "no grid of the page in the frame")
        panel = (rgb.max(axis=-1) <= 24) & (np.abs(a - 158) <= 4)
        self.assertGreater(int(panel.sum()), 20000, "no information panel of the page in the frame")
        r = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-of", "json", os.path.join(out, "Loomstead.mp4")],
                           capture_output=True, text=True, check=True)
        (video,) = [s for s in json.loads(r.stdout)["streams"] if s["codec_type"] == "video"]
        self.assertEqual((video["width"], video["height"]), (900, 900))

    def test_plain_start_shows_the_setup_page(self):
        # No host request (and no automatic test, which counts as one): the
        # setup page as the start page.
        job = self.job("plain")
        p = self.start(job, autotest=False)
        self.until(p, lambda: self.x.window_id("Loomstead: Setup"), "no setup window")
        self.assertIsNone(p.poll())
        self.assertFalse(os.path.exists(os.path.join(job, "apply.json")))

    def bar(self, p):
        """The window and its bar buttons (right to left: Apply, Save as…,
        Cancel) once the bar is drawn."""
        def shown():
            now = self.bar_now(p)
            return now if now and len(now[1]) >= 3 else None
        return self.until(p, shown, "no window with its bar", step=0.2)

    @staticmethod
    def on(button):
        """Whether a plain bar button is enabled: its face in its own colour,
        not dimmed into the bar's."""
        return max(abs(a - b) for a, b in zip(button[3], (0x2A, 0x2D, 0x3D))) <= 4

    def cancel_by_click(self, p, buttons):
        x0, x1, y, _ = buttons[2]
        self.x.click((x0 + x1) // 2, y)
        self.finish(p)

    def series_job(self, name, folder):
        job = self.job(name)
        with open(os.path.join(job, "job.json"), "w") as f:
            json.dump({"source": "uxp", "timeSeriesFolder": folder, "makeMp4": True}, f)
        return job

    def test_time_series_that_saves_nothing_is_an_error(self):
        """Frames that cannot solve: the host hears an error naming the frames
        and the solver's reason, the series takes back the "annotated" folder
        it made, Save as stays off, and Cancel afterwards leaves the answer."""
        from PIL import Image

        folder = os.path.join(self.tmp, "dark")
        os.makedirs(folder)
        for i, name in enumerate(("a.png", "b.jpg", "c.tif")):
            Image.new("RGB", (320, 240), (20 + i, 20, 24)).save(os.path.join(folder, name))
        job = self.series_job("series-dark", folder)
        p = self.start(job, autotest=False)
        apply_path = os.path.join(job, "apply.json")
        self.until(p, lambda: os.path.exists(apply_path), "no answer")
        answer = read_json(apply_path)
        self.assertEqual(answer["status"], "error", answer)
        self.assertTrue(answer["error"].startswith(
            "The time series saved no frame: 3 of 3 failed. Not solved: a.png, b.jpg, c.tif. a.png: "), answer)
        self.assertEqual(sorted(os.listdir(folder)), ["a.png", "b.jpg", "c.tif"])
        window, buttons = self.bar(p)
        self.assertFalse(self.on(buttons[1]), "Save as is on with nothing to save")
        self.cancel_by_click(p, buttons)
        self.assertEqual(read_json(apply_path), answer)

    def test_time_series_of_an_empty_folder(self):
        folder = os.path.join(self.tmp, "none")
        os.makedirs(folder)
        job = self.series_job("series-empty", folder)
        p = self.start(job)
        apply_path = os.path.join(job, "apply.json")
        self.until(p, lambda: os.path.exists(apply_path), "no answer")
        self.assertIsNone(p.poll(), "the window did not stay to show why")
        answer = {"status": "error", "error": "No images in that folder (jpg, png, tif)."}
        self.assertEqual(read_json(apply_path), answer)
        self.assertFalse(os.path.exists(os.path.join(folder, "annotated")))
        # Closing the window afterwards leaves the answer as it was.
        window, _ = self.bar(p)
        self.x.close_window(window)
        self.finish(p)
        self.assertEqual(read_json(apply_path), answer)

if __name__ == "__main__":
    unittest.main()
