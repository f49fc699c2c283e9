"""brevant's window end to end under a private Xvfb: the host's annotate
request solved by the real sorvenna, the report shown with the app's page
scripts, Apply's hand-back, the reopen from the solve cache with the saved
label edits, Save as, and requests that cannot be served."""
import json
import os
import signal
import shutil
import subprocess
import unittest

import numpy as np
from PIL import Image

from support import needs, read_json, samples
from xserver import APP, AppUnderXvfb, wait_for

LAYER_KEYS = {"grid", "constellations", "const_lines", "const_bounds", "const_names", "objects", "stars", "moon",
              "furniture"}
# A label the user made on an earlier visit: a named sky position near M 42.
EDIT_ID = "sky|83.900000|-5.500000"
EDIT = {"v": 1, "labels": [{"id": EDIT_ID, "shown": True, "text": "Test label", "kind": "sky",
                            "sky": {"n": "Test label", "ra": 83.9, "de": -5.5}}]}


def text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def m42():
    return next(s for s in samples() if s["file"] == "m42.png")


@unittest.skipUnless(APP, "BREVANT_APP is not set")
class Window(AppUnderXvfb):
    def start(self, job, *extra, **env):
        e = self.env(DISPLAY=self.x.display, **env)
        for k in ("BREVANT_AUTOTEST", "BREVANT_DUMP_PAGE", "BREVANT_AUTOTEST_INSTALL"):
            if k not in env:
                e.pop(k, None)
        return self.launch(job, extra, e)

    def host_job(self, name="job"):
        job = self.hand_over(m42(), name)
        with open(os.path.join(job, "job.json"), "w", encoding="utf-8") as f:
            json.dump({"source": "uxp"}, f)
        return job

    def solves(self):
        d = os.path.join(self.home, ".local/share/Ondrelle/solves")
        return sorted(os.listdir(d)) if os.path.isdir(d) else []

    def alive_twice(self, p, job):
        """Waits for two different heartbeats: the app is still running."""
        path = os.path.join(job, "alive.json")
        first = self.until(p, lambda: os.path.exists(path) and text(path), "no heartbeat")
        self.until(p, lambda: text(path) != first, "the heartbeat stopped")

    def check_apply(self, job):
        self.assertEqual(text(os.path.join(job, "apply.json")), '{"status":"ok"}\n')
        overlay = Image.open(os.path.join(job, "overlay.png"))
        self.assertEqual((overlay.mode, overlay.size), ("RGBA", (1024, 1024)))
        alpha = np.asarray(overlay)[..., 3]
        ngc1976 = next(o for o in read_json(os.path.join(job, "field-dsos.json")) if o["n"] == "NGC 1976")
        ys, xs = np.nonzero(alpha)
        self.assertGreater(len(xs), 1000)
        self.assertTrue(np.any(np.hypot(xs - ngc1976["x"], ys - ngc1976["y"]) <= 60), "nothing drawn at M 42")
        self.assertEqual(read_json(os.path.join(job, "overlay-size.json")), {"w": 1024, "h": 1024})
        layers = read_json(os.path.join(job, "overlay-layers.json"))["layers"]
        self.assertGreaterEqual(len(layers), 1)
        for layer in layers:
            self.assertIn(layer["key"], LAYER_KEYS)
            with Image.open(os.path.join(job, layer["file"])) as im:
                self.assertEqual(im.size, (1024, 1024))

    def test_apply_then_reopen_from_the_cache_then_save_as(self):
        job = self.host_job()
        p = self.start(job, BREVANT_AUTOTEST="apply", BREVANT_DUMP_PAGE="1")
        self.until(p, lambda: os.path.exists(os.path.join(job, "page-test.html")), "the report did not load")
        # The report is on screen: the picture, not the splash's few colours.
        self.until(p, lambda: self.x.distinct_colours() > 2000, "the picture is not on screen")
        self.finish(p)
        with open(os.path.join(job, "sorvenna-log.txt"), encoding="utf-8") as f:
            self.assertTrue(f.read().startswith("sorvenna exit 0"))
        self.check_apply(job)

        # The second start reopens the picture from the solve cache, with the
        # labels of the earlier visit.
        (key,) = self.solves()
        with open(os.path.join(self.home, ".local/share/Ondrelle/solves", key, "edits.json"), "w") as f:
            json.dump(EDIT, f)
        log_time = os.stat(os.path.join(job, "sorvenna-log.txt")).st_mtime_ns
        os.remove(os.path.join(job, "page-test.html"))
        p = self.start(job, BREVANT_AUTOTEST="apply", BREVANT_DUMP_PAGE="1")
        self.finish(p)
        self.assertTrue(os.path.exists(os.path.join(job, "page-test.html")))
        self.assertEqual(os.stat(os.path.join(job, "sorvenna-log.txt")).st_mtime_ns, log_time)
        self.check_apply(job)
        # Apply hands the restored label back with the layer.
        edits = read_json(os.path.join(self.home, ".local/share/Ondrelle/solves", key, "edits.json"))
        self.assertIn(EDIT_ID, [e["id"] for e in edits["labels"]])

        # Save as, each format from its own copy of the request; the app stays open.
        picture = np.asarray(Image.open(os.path.join(job, "input.tif")).convert("RGB"))
        runs = []
        for ext, fmt in (("png", "PNG"), ("jpg", "JPEG"), ("tif", "TIFF")):
            copy = os.path.join(self.tmp, "save-" + ext)
            shutil.copytree(job, copy)
            out = os.path.join(self.tmp, "out." + ext)
            runs.append((self.start(copy, BREVANT_AUTOTEST="save:" + out), out, fmt, copy))
        for p, out, fmt, copy in runs:
            self.until(p, lambda: os.path.exists(out), "nothing saved")
            self.assertIsNone(p.poll(), "Save as ended the app")
            saved = Image.open(out)
            self.assertEqual((saved.format, saved.size), (fmt, (1024, 1024)))
            diff = np.abs(np.asarray(saved.convert("RGB")).astype(int) - picture).max(axis=-1)
            self.assertGreater(int((diff > 40).sum()), 500, "no labels in the saved picture")
        for p, out, fmt, copy in runs:
            self.alive_twice(p, copy)
            self.assertIsNone(p.poll())

    def shoot(self, name):
        """Keeps what the screen shows when BREVANT_SHOTS names a folder."""
        folder = os.environ.get("BREVANT_SHOTS")
        if folder:
            os.makedirs(folder, exist_ok=True)
            Image.fromarray(self.x.screenshot()).save(os.path.join(folder, name + ".png"))

    def fresh_request(self, job, launch=None):
        """The host hands the same picture over again: a new job.json, and its
        launch.json when given."""
        with open(os.path.join(job, "job.json"), "w", encoding="utf-8") as f:
            json.dump({"source": "uxp"}, f)
        if launch is not None:
            with open(os.path.join(job, "launch.json"), "w", encoding="utf-8") as f:
                json.dump(launch, f)

    def test_clicks_hand_back_a_picture_reopened_from_the_cache(self):
        # As a user meets it, without the automatic test: solve, Cancel; the
        # same picture again from the solve cache, Apply; then as an edit.
        job = self.host_job("clicks")
        p = self.start(job)
        window, buttons = self.apply_ready(p)
        self.assertEqual(self.x.window_name(window), "Loomstead: Annotations")
        self.shoot("solved")
        self.assertGreaterEqual(len(buttons), 3)
        self.click_button(buttons[2])  # Cancel, left of Save as…
        self.finish(p)
        self.assertEqual(text(os.path.join(job, "apply.json")), '{"status":"cancel"}\n')
        self.assertTrue(wait_for(self.solves, 10), "the solve was not cached")
        log_time = os.stat(os.path.join(job, "sorvenna-log.txt")).st_mtime_ns

        for launch, label in ((None, "reopened"), ({"edit": True}, "edit")):
            self.fresh_request(job, launch)
            p = self.start(job)
            window, buttons = self.apply_ready(p, f"Apply stays off on the {label} picture")
            self.shoot(label)
            self.assertEqual(self.x.window_name(window), "Loomstead: Annotations")
            self.click_button(buttons[0])
            self.finish(p)
            self.check_apply(job)
            self.assertEqual(os.stat(os.path.join(job, "sorvenna-log.txt")).st_mtime_ns, log_time, "solved again")
            self.assertFalse(os.path.exists(os.path.join(job, "launch.json")))

    def save_through_the_dialog(self, p, window, buttons, path, format_down=0):
        """Save as… in the bar, then the name typed into the system's save
        dialog and Enter, as a user does; waits until the dialog is gone.
        With `format_down`, the format is first picked from the dialog's
        list that many entries below the first."""
        self.click_button(buttons[1])
        dialog, dx, dy = self.until(p, lambda: self.x.window_at("Save as"), "no save dialog")
        env = dict(os.environ, DISPLAY=self.x.display)
        # No window manager runs: the keyboard goes to the window under the pointer.
        if format_down:
            info = subprocess.run(["xwininfo", "-id", str(dialog)], env=env, capture_output=True, text=True).stdout
            w, h = (int(line.split(":")[1]) for line in info.splitlines() if line.strip().split(":")[0] in ("Width", "Height"))
            # The format list sits at the dialog's bottom right, above its buttons.
            subprocess.run(["xdotool", "mousemove", str(dx + w - 43), str(dy + h - 71), "click", "1"], env=env, check=True)

            def menu_open():  # the list is a shown window of the app's own name
                return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^brevant$"], env=env,
                                      capture_output=True, text=True).stdout.strip()
            self.until(p, menu_open, "the format list did not open")
            subprocess.run(["xdotool", "key", *["Down"] * format_down, "Return"], env=env, check=True)
            self.until(p, lambda: not menu_open(), "the format list stays open")
        subprocess.run(["xdotool", "mousemove", str(dx + 40), str(dy + 40)], env=env, check=True)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+a"], env=env, check=True)
        subprocess.run(["xdotool", "type", "--delay", "5", path], env=env, check=True)
        subprocess.run(["xdotool", "key", "Return"], env=env, check=True)
        self.until(p, lambda: not self.x.window_id("Save as"), "the save dialog stays")

    @needs("xdotool")
    def test_save_as_refuses_a_format_it_cannot_write(self):
        job = self.host_job("dialog")
        p = self.start(job)
        window, buttons = self.apply_ready(p)
        webp, png = os.path.join(self.tmp, "a.webp"), os.path.join(self.tmp, "b.png")
        self.save_through_the_dialog(p, window, buttons, webp)
        # The next save goes through: by then the refused one was answered.
        self.save_through_the_dialog(p, window, self.x.bar_buttons(window), png)
        self.until(p, lambda: os.path.exists(png), "the PNG was not saved")
        self.assertFalse(os.path.exists(webp), "JPEG data written under a .webp name")
        with Image.open(png) as im:
            self.assertEqual((im.format, im.size), ("PNG", (1024, 1024)))
        # A name typed without its extension takes the one of the format
        # picked in the dialog (PNG, two below JPEG).
        self.save_through_the_dialog(p, window, self.x.bar_buttons(window), os.path.join(self.tmp, "c"), format_down=2)
        picked = os.path.join(self.tmp, "c.png")
        self.until(p, lambda: os.path.exists(picked), "no c.png")
        with Image.open(picked) as im:
            self.assertEqual(im.format, "PNG")
        self.shoot("after-dialog")
        self.click_button(self.x.bar_buttons(window)[2])
        self.finish(p)

    def test_closing_the_window_is_cancel(self):
        # The Affinity hand-over: one go.txt opens one window for the request.
        job = self.job("close")
        with open(os.path.join(job, "job.json"), "w") as f:
            json.dump({"source": "affinity"}, f)
        with open(os.path.join(job, "go.txt"), "w") as f:
            f.write("go")
        p = self.start(job, "--affinity")
        window = self.until(p, lambda: self.x.window_id("Loomstead"), "no window")
        self.assertFalse(os.path.exists(os.path.join(job, "go.txt")))
        self.until(p, lambda: os.path.exists(os.path.join(job, "alive.json")), "no heartbeat")
        self.x.close_window(window)
        self.finish(p)
        self.assertEqual(text(os.path.join(job, "apply.json")), '{"status":"cancel"}\n')

    def test_requests_that_cannot_be_served(self):
        # No picture: nothing but the heartbeat (and the GPU report) is written.
        empty = self.job("empty")
        with open(os.path.join(empty, "job.json"), "w") as f:
            json.dump({"source": "uxp"}, f)
        # A cut picture: the solve fails, nothing is handed back or cached.
        cut = self.host_job("cut")
        with open(os.path.join(cut, "input.tif"), "r+b") as f:
            f.truncate(4000)
        a = self.start(empty, BREVANT_AUTOTEST="apply")
        b = self.start(cut, BREVANT_AUTOTEST="apply")
        self.alive_twice(a, empty)
        self.assertLessEqual(set(os.listdir(empty)), {"job.json", "alive.json", "gpu-info.json"})
        self.assertIsNone(a.poll())
        # The failed solve is handed back with the solver's own reason; the
        # window stays to show it.
        apply_path = os.path.join(cut, "apply.json")
        self.until(b, lambda: os.path.exists(apply_path), "no answer for the host")
        answer = read_json(apply_path)
        self.assertEqual(answer["status"], "error")
        self.assertTrue(answer["error"].startswith("This picture could not be solved: "), answer)
        self.assertNotIn("UCAC4 did not lock", answer["error"])
        self.alive_twice(b, cut)
        self.assertIsNone(b.poll())
        self.assertFalse(os.path.exists(os.path.join(cut, "overlay.png")))
        self.assertEqual(self.solves(), [])

    def test_terminating_the_window_is_cancel(self):
        # A host (or the system) ends the app while it serves a request: the
        # host hears back as when the window is closed.
        job = self.host_job("term")
        p = self.start(job)
        # The signal follows the first heartbeat as closely as a host's can.
        self.until(p, lambda: os.path.exists(os.path.join(job, "alive.json")), "no heartbeat", step=0.001)
        p.send_signal(signal.SIGTERM)
        self.finish(p)
        self.assertEqual(text(os.path.join(job, "apply.json")), '{"status":"cancel"}\n')


if __name__ == "__main__":
    unittest.main()
