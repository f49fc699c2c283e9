"""brevant's window at 1366 x 768, as a user meets it, on the real solve of
the M 42 sample. Save as: a click on the bar's Save as…, the file's name
typed into the dialog; the saved picture, brought down to the size the
window shows it at, has the window's labels and rings where the window has
them, and nothing (no information panel) covers them. A star the catalogue
could not name: clicked, labelled with Add Label, applied; its label is its
magnitude, never the catalogue's reason."""
import json
import os
import re
import subprocess
import time
import unittest

import numpy as np
from PIL import Image
from scipy import ndimage

from support import needs, samples
from xserver import APP, AppUnderXvfb, Xvfb

CANVAS_BACKGROUND = (6, 8, 13)  # the page's colour around the picture


def picture_on_screen(shot, window_origin):
    """The picture's rectangle (left, top, size) on the screen: the longest
    run without the page's background along the rows through the middle of
    the window, then the run down the picture's middle column."""
    bg = np.all(shot == CANVAS_BACKGROUND, axis=-1)
    wx, wy = window_origin

    def longest(line, start):
        best, at = (0, 0), None
        for i, v in enumerate(list(line) + [True]):
            if not v and at is None:
                at = i
            elif v and at is not None:
                best = max(best, (i - at, at))
                at = None
        return start + best[1], best[0]

    h, w = bg.shape
    rows = [longest(bg[y, wx:], wx) for y in range(wy + (h - wy) // 3, wy + 2 * (h - wy) // 3, 9)]
    left, width = max(set(rows), key=rows.count)
    cols = [longest(bg[wy:, x], wy) for x in range(left + width // 3, left + 2 * width // 3, 9)]
    top, height = max(set(cols), key=cols.count)
    return left, top, width, height


@unittest.skipUnless(APP, "BREVANT_APP is not set")
@needs("xdotool")
class SaveAsInTheWindow(AppUnderXvfb):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.x.close()
        cls.x = Xvfb(1366, 768)

    def start(self, job):
        e = self.env(DISPLAY=self.x.display)
        for k in ("BREVANT_AUTOTEST", "BREVANT_DUMP_PAGE", "BREVANT_AUTOTEST_INSTALL"):
            e.pop(k, None)
        return self.launch(job, [], e)

    def host_job(self, name):
        job = self.hand_over(m42(), name)
        with open(os.path.join(job, "job.json"), "w", encoding="utf-8") as f:
            json.dump({"source": "uxp"}, f)
        return job

    def shoot(self, name):
        """Keeps what the screen shows when BREVANT_SHOTS names a folder."""
        folder = os.environ.get("BREVANT_SHOTS")
        if folder:
            os.makedirs(folder, exist_ok=True)
            Image.fromarray(self.x.screenshot()).save(os.path.join(folder, name + ".png"))

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": self.x.display}, check=True, timeout=30)

    def test_the_saved_picture_is_what_the_window_shows(self):
        job = self.host_job("saved")
        p = self.start(job)
        window, buttons = self.apply_ready(p)
        # The report is drawn (the picture, not the splash's few colours) and
        # has settled: two looks at the screen a moment apart agree.
        self.until(p, lambda: self.x.distinct_colours() > 2000, "the picture is not on screen")
        looks = [self.x.screenshot()]

        def settled():
            time.sleep(0.3)
            looks.append(self.x.screenshot())
            return np.array_equal(looks[-1], looks[-2])
        self.until(p, settled, "the window keeps changing")
        shot = looks[-1]
        self.shoot("saved-window")
        left, top, width, height = picture_on_screen(shot, self.x.window_origin(window))
        self.assertAlmostEqual(width, height, delta=2)  # the sample is square
        self.assertGreater(width, 300)

        out = os.path.join(self.tmp, "saved.png")
        self.click_button(buttons[1])  # Save as…, left of Apply
        self.until(p, lambda: self.x.window_id("Save as"), "no Save as dialog")
        self.xdotool("key", "--clearmodifiers", "ctrl+a")
        self.xdotool("type", "--delay", "15", out)
        self.xdotool("key", "Return")
        self.until(p, lambda: os.path.exists(out), "nothing saved")
        self.assertIsNone(p.poll(), "Save as ended the app")

        picture = Image.open(os.path.join(job, "input.tif")).convert("RGB")
        saved = Image.open(out).convert("RGB")
        self.assertEqual(saved.size, picture.size)
        size = (width, height)
        ref = np.asarray(picture.resize(size, Image.BILINEAR)).astype(int)
        small = np.asarray(saved.resize(size, Image.BILINEAR)).astype(int)
        screen = shot[top:top + height, left:left + width].astype(int)
        # What the window drew over the picture: its labels, rings and grid.
        drawn = np.abs(screen - ref).max(axis=-1) > 60
        self.assertGreater(int(drawn.sum()), 2000, "nothing drawn in the window")
        near = ndimage.binary_dilation(drawn, iterations=2)
        saved_drawn = np.abs(small - ref).max(axis=-1) > 40
        # The saved picture has the window's drawing at the same places...
        found = ndimage.binary_dilation(saved_drawn, iterations=2)[drawn].mean()
        self.assertGreater(found, 0.85, f"only {found:.0%} of the window's drawing is in the saved picture")
        # ...in the same colours: no panel lies over a label or a ring.
        alike = (np.abs(small - screen).max(axis=-1) < 90)[drawn].mean()
        self.assertGreater(alike, 0.75, f"only {alike:.0%} of the window's drawing looks the same when saved")
        # What the saved picture has beyond the window's drawing is its two
        # information panels, and they lie on the sky, away from the marked
        # objects of the field.
        extra = saved_drawn & ~near
        with open(os.path.join(job, "field-dsos.json"), encoding="utf-8") as f:
            field = json.load(f)
        dsos = [o for o in field
                if 0 <= o["x"] < picture.size[0] and 0 <= o["y"] < picture.size[1]]
        k = width / picture.size[0]
        labels, n = ndimage.label(ndimage.binary_closing(extra, iterations=3))
        big = [i + 1 for i, s in enumerate(ndimage.sum(extra, labels, range(1, n + 1))) if s > 0.01 * width * height]
        self.assertLessEqual(len(big), 2, "more than the two panels were added")
        for i in big:
            ys, xs = np.nonzero(labels == i)
            box = (xs.min(), ys.min(), xs.max(), ys.max())
            for o in dsos:
                x, y = o["x"] * k, o["y"] * k
                if drawn[max(0, int(y) - 3):int(y) + 4, max(0, int(x) - 12):int(x) + 13].any():
                    inside = box[0] <= x <= box[2] and box[1] <= y <= box[3]
                    self.assertFalse(inside, f"a panel {box} covers {o['n']} at {x:.0f}, {y:.0f}")

        # Saved again onto a link, replacing it when asked: the picture lands
        # in the file at the link's end, and the link stays a link.
        final = os.path.join(self.tmp, "elsewhere", "final.png")
        os.makedirs(os.path.dirname(final))
        with open(final, "wb") as f:
            f.write(b"an earlier save")
        named = os.path.join(self.tmp, "saved-link.png")
        os.symlink(final, named)
        self.click_button(buttons[1])
        self.until(p, lambda: self.x.window_id("Save as"), "no Save as dialog")
        self.xdotool("key", "--clearmodifiers", "ctrl+a")
        self.xdotool("type", "--delay", "15", named)
        self.xdotool("key", "Return")
        question = self.until(p, self.x.untitled_window, "the toolkit never asked about replacing the file")
        self.shoot("saved-replace")
        x, y, w, h = question
        self.x.click(x + 3 * w // 4, y + h - 16)  # Replace: the right one of the question's two buttons

        def landed():
            try:
                with Image.open(final) as im:
                    return im.size
            except (OSError, SyntaxError):
                return None
        self.until(p, lambda: landed() == picture.size, "the picture never reached the link's file")
        self.assertTrue(os.path.islink(named))
        self.assertEqual(os.readlink(named), final)
        self.assertEqual(sorted(os.listdir(os.path.dirname(final))), ["final.png"])
        self.assertIsNone(p.poll(), "Save as ended the app")

    def test_a_star_without_a_name_is_labelled_by_its_magnitude(self):
        job = self.host_job("unnamed")
        p = self.start(job)
        window, buttons = self.apply_ready(p)
        self.until(p, lambda: self.x.distinct_colours() > 2000, "the picture is not on screen")
        wx, wy = self.x.window_origin(window)
        left, top, width, _ = picture_on_screen(self.x.screenshot(), (wx, wy))
        with open(os.path.join(job, "preview.html"), encoding="utf-8") as f:
            catalog = json.loads(re.search(r", CATALOG=(\[.*?\]), INPUT_META=", f.read()).group(1))
        unnamed = [c for c in catalog if c["id"].startswith("unavailable") and not c["n"]]
        self.assertTrue(unnamed, "the report has no star without an identity")
        star = min(unnamed, key=lambda c: c["v"])
        k = width / 1024
        sx, sy = left + (star["x"] + 0.5) * k, top + (star["y"] + 0.5) * k
        self.x.click(sx, sy)

        # The details panel opens at the top of the right column; its label
        # tools are at the end of its body, scrolled into view with the wheel.
        self.xdotool("mousemove", str(wx + 1180), str(wy + 180))

        def add_label_button():
            self.xdotool("click", "--repeat", "4", "5")
            shot = self.x.screenshot()
            faces = np.zeros(shot.shape[:2], bool)
            for colour in ((0x16, 0x24, 0x3A), (0x1E, 0x31, 0x50), (0x2C, 0x43, 0x66)):  # face, hovered, border
                faces |= np.all(shot == colour, axis=-1)
            faces[:, :wx + 900] = False
            labels, _ = ndimage.label(ndimage.binary_closing(faces))
            wide = [(sl[1].start, sl[0].start, sl[1].stop, sl[0].stop) for sl in ndimage.find_objects(labels)
                    if 40 <= sl[1].stop - sl[1].start <= 140 and 14 <= sl[0].stop - sl[0].start <= 32]
            rows = {}
            for b in wide:
                rows.setdefault(b[1] // 6, []).append(b)
            row = next((sorted(r) for _, r in sorted(rows.items()) if len(r) >= 3), None)
            return row[0] if row else None
        button = self.until(p, add_label_button, "no Add Label button in the details panel", step=0.3)
        # Apply only once the label is drawn: the bar and the page are two
        # views, and a loaded machine may take the bar's click first.
        x0, x1 = int(max(left, sx - 200)), int(min(wx + 900, sx + 200))
        y0, y1 = int(max(top, sy - 120)), int(sy + 120)
        near_star = self.x.screenshot()[y0:y1, x0:x1]
        self.x.click((button[0] + button[2]) // 2, (button[1] + button[3]) // 2)
        self.until(p, lambda: (self.x.screenshot()[y0:y1, x0:x1] != near_star).any(), "the label was never drawn",
                   step=0.2)
        self.click_button(buttons[0])  # Apply
        self.finish(p)

        name = f"Star V {star['v']:.2f}"
        solves = os.path.join(self.home, ".local/share/Ondrelle/solves")
        (key,) = os.listdir(solves)
        with open(os.path.join(solves, key, "edits.json"), encoding="utf-8") as f:
            edits = json.load(f)
        self.assertEqual([e["text"] for e in edits["labels"]], [name])
        # The label is drawn beside the star in the handed-back overlay.
        alpha = np.asarray(Image.open(os.path.join(job, "overlay.png")))[..., 3]
        near = alpha[int(star["y"]) - 40:int(star["y"]) + 40, int(star["x"]):int(star["x"]) + 160]
        self.assertGreater(int((near > 128).sum()), 100)


def m42():
    return next(s for s in samples() if s["file"] == "m42.png")


if __name__ == "__main__":
    unittest.main()
