"""The Lightroom window end to end under a private Xvfb, with real clicks:
every way a picture reaches the window leaves the user's photo byte for byte
as it was, unless it is the copy Lightroom's Edit In made for this edit; the
folders the app makes for opened pictures are gone when it ends; a second
start takes no window that serves a job, nor the work staged or under way in
a window without its user's word, and a result stays with its picture; Save
As never writes over the open photo."""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import unittest

import numpy as np
from PIL import Image

import lr_plugin
from support import SAMPLES, needs, read_json
from xserver import APP, AppUnderXvfb

ACCENT = np.array([0x3A, 0x5B, 0xD9])  # the face of the panel's primary buttons
PANEL_WIDTH = 352


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def end_group(pgid):
    try:
        os.killpg(pgid, signal.SIGTERM)
    except ProcessLookupError:
        pass


def size_of(path):
    with Image.open(path) as im:
        return im.size


def tiff_size(path):
    """The picture's size once the file is a whole picture, else None."""
    try:
        return size_of(path)
    except (OSError, SyntaxError):
        return None


# A stand-in for the Round Stars script's interpreter (it passes the import
# probe): it reports progress, waits until the gate file is there (and takes
# it away), then hands the layer back as both results.
GATED_ROUND = """#!/usr/bin/python3
import os, sys, time
a = sys.argv[1:]
if '-c' in a: sys.exit(0)
def arg(k): return a[a.index(k) + 1]
print('progress 10 Working', flush=True)
gate = os.environ['ROUND_GATE']
while not os.path.exists(gate): time.sleep(0.05)
os.remove(gate)
data = open(arg('--input-f32'), 'rb').read()
open(arg('--output-stars-f32'), 'wb').write(data)
open(arg('--output-starless-f32'), 'wb').write(data)
open(arg('--report-json'), 'w').write('{"stars": 60, "rounded": 46, "before": 1.5, "after": 1.1}')
"""
DROP_QUESTION = "Drop the staged work?"


@unittest.skipUnless(APP, "BREVANT_APP is not set")
@needs("xdotool")
class LrWindow(AppUnderXvfb):
    def start(self, *args, **extra):
        runtime = os.path.join(self.tmp, "run")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        return self.start_lightroom(runtime, *args, **extra)

    def titled(self, p, title, what):
        """The window of that title once it shows; the wait lasts while `p`
        works (until()), and `what` says what failed."""
        return self.until(p, lambda: p.poll() is None and self.x.window_id(title), what)

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=self.x.display), check=True, timeout=30)

    def keys_to(self, p, title, *keys):
        """Keys typed into brevant `p`'s window of that title, a dialog
        already asked for, once it shows (the wait lasts while `p` works: no
        window manager runs, so the keyboard goes to the window under the
        pointer)."""
        _, x, y = self.until(p, lambda: self.x.window_at(title), f"no window {title!r}")
        self.xdotool("mousemove", str(x + 30), str(y + 30))
        self.xdotool("key", "--clearmodifiers", *keys)

    def answer_question(self, p, keys):
        self.keys_to(p, DROP_QUESTION, keys)
        self.until(p, lambda: not self.x.window_id(DROP_QUESTION), "the question stays")

    def shoot(self, name):
        """Keeps what the screen shows when BREVANT_SHOTS names a folder."""
        folder = os.environ.get("BREVANT_SHOTS")
        if folder:
            os.makedirs(folder, exist_ok=True)
            Image.fromarray(self.x.screenshot()).save(os.path.join(folder, name + ".png"))

    def under_way(self, log):
        """Whether the Round Stars script has reported progress in its log."""
        if not os.path.exists(log):
            return False
        with open(log, encoding="utf-8", errors="replace") as f:
            return "progress" in f.read()

    def noise_under_way(self, job):
        """Whether the job's progress.json is the Reduce Noise run's: its
        denoiser's first step (a new run's record lists its own steps)."""
        try:
            steps = read_json(os.path.join(job, "progress.json")).get("step", [])
        except (OSError, ValueError):
            return False
        return any(str(step).startswith("Reading the layer") for step in steps)

    def folder_of(self, photo):
        """The job folder the app made for the photo (by its request)."""
        root = os.path.join(self.home, ".local/share/Ondrelle/lightroom-job")
        for name in self.open_folders():
            request = os.path.join(root, name, "lr-request.json")
            if os.path.isfile(request) and read_json(request).get("source_path") == photo:
                return os.path.join(root, name)
        return None

    def second_start(self, photo):
        """A bare start of the photo beside the running window."""
        return self.start(photo)

    def start_plugin(self, photo):
        """The plug-in's menu item run by Lua against the stand-in for the
        host, on the photo; the host's process, what it records and the
        folders it keeps."""
        plugin = lr_plugin.install_plugin(self.env())
        lr_plugin.place_app(self.home)
        temp, kept = os.path.join(self.tmp, "host-temp"), os.path.join(self.tmp, "kept")
        os.makedirs(temp)
        os.makedirs(kept)
        runtime = os.path.join(self.tmp, "run")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        dump = os.path.join(self.tmp, "dump.json")
        env = lr_plugin.host_env(self.env(DISPLAY=self.x.display, BREVANT_AUTOTEST="1", XDG_RUNTIME_DIR=runtime),
                                 temp, kept)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        log = open(os.path.join(self.tmp, "host.log"), "w+", encoding="utf-8")
        p = subprocess.Popen(lr_plugin.host_command(plugin, lr_plugin.MENU, [photo], dump), env=env,
                             stdout=subprocess.DEVNULL, stderr=log, start_new_session=True)
        p.log = log
        self.procs.append(p)
        self.addCleanup(end_group, p.pid)  # the app the plug-in started, should the test stop early
        return p, dump, temp, kept

    def photo(self, name):
        return self.m42_photo(name)

    def primary_buttons(self, p, count, what):
        """The centres of the panel's enabled primary buttons, top to bottom,
        once there are `count` of them: the blocks of their face colour. The
        wait lasts while the app works (until()); `what` says what failed."""
        self.last_blocks = None

        def found():
            origin = self.origin_now(p)
            if not origin:
                return None
            wx, wy = origin
            shot = self.x.screenshot()[wy:, wx:wx + PANEL_WIDTH].astype(int)
            ys, xs = np.nonzero(np.abs(shot - ACCENT).max(axis=2) <= 3)
            blocks, start = [], 0
            for i in range(1, len(ys) + 1):
                if i == len(ys) or ys[i] - ys[i - 1] > 3:
                    bx, by = xs[start:i], ys[start:i]
                    # A button's face, not a slider's track.
                    if len(bx) and by.max() - by.min() >= 12 and bx.max() - bx.min() >= 60:
                        blocks.append((wx + int(bx.mean()), wy + int(by.mean())))
                    start = i
            # The same faces in two looks half a second apart: the layout has settled.
            settled = blocks == self.last_blocks
            self.last_blocks = blocks
            return blocks if len(blocks) == count and settled else None
        return self.until(p, found, what, step=0.5)

    def annotate_apply_and_end(self, p):
        """Annotate Sky, then Apply once it is enabled, as clicks; the window ends."""
        # Round Stars, Reduce Noise, Annotate Sky
        buttons = self.primary_buttons(p, 3, "the panel's tools never showed")
        self.click(buttons[2])
        buttons = self.primary_buttons(p, 4, "Apply was never enabled")  # and Apply, enabled by the annotation
        self.click_and_end(p, buttons[3])

    def click(self, at):
        """A real click; the pointer then leaves, so that no face shows its hover colour."""
        self.x.click(*at)
        subprocess.run(["xdotool", "mousemove", "1590", "1190"], env=dict(os.environ, DISPLAY=self.x.display),
                       check=True)

    def click_and_end(self, p, at):
        self.click(at)
        self.finish(p)

    def open_folders(self):
        root = os.path.join(self.home, ".local/share/Ondrelle/lightroom-job")
        return sorted(n for n in os.listdir(root) if n.startswith("open-")) if os.path.isdir(root) else []

    def test_every_road_leaves_the_photo_as_it_was_unless_it_is_the_edit_in_copy(self):
        roads = [
            ("picture path (any start)", "M42 final.tif", lambda photo: [photo]),
            ("a job folder asking to write over its source", "M31.tif", None),
        ]
        for why, name, args in roads:
            with self.subTest(why):
                photo = self.photo(name)
                before = digest(photo)
                if args is None:
                    job = self.job("plugin-job")
                    Image.open(photo).save(os.path.join(job, "input.tif"))
                    with open(os.path.join(job, "lr-request.json"), "w") as f:
                        json.dump({"source_path": photo, "output_path": photo}, f)
                    argv = ["--lr-job", job]
                else:
                    argv = args(photo)
                self.annotate_apply_and_end(self.start(*argv))
                self.assertEqual(digest(photo), before)
                stem = os.path.splitext(photo)[0]
                if args is None:
                    edited = read_json(os.path.join(job, "apply.json"))["output_path"]
                    self.assertEqual(edited, stem + "-QY-Annotated.tif")
                else:
                    edited = stem + "-QY-Edited.tif"
                self.assertEqual(size_of(edited), size_of(photo))

        # A path that is no UTF-8 keeps its bytes: the new file lands beside the photo, in no look-alike folder.
        folder = os.path.join(os.fsencode(self.tmp), b"ph\xf6tos")
        os.makedirs(folder)
        photo = os.path.join(folder, b"M42 \xe9dit.tif")
        shutil.copy(self.photo("plain.tif"), photo)
        before = digest(photo)
        self.annotate_apply_and_end(self.start(photo))
        self.assertEqual(digest(photo), before)
        # (a stem that is no UTF-8 names the new file "Loomstead")
        self.assertEqual(sorted(os.listdir(folder)), [b"Loomstead-QY-Edited.tif", b"M42 \xe9dit.tif"])
        self.assertEqual(sorted(n for n in os.listdir(self.tmp) if "\ufffd" in n), [])

        # Lightroom's Edit In copy, and only that, is written in place.
        copy = self.photo("M42-Edit.tif")
        inode = os.stat(copy).st_ino
        self.annotate_apply_and_end(self.start("--edit-in", copy))
        self.assertNotEqual(os.stat(copy).st_ino, inode)
        self.assertEqual(size_of(copy), size_of(os.path.join(SAMPLES, "m42.png")))
        self.assertFalse(os.path.exists(os.path.splitext(copy)[0] + "-QY-Edited.tif"))

        # The folders made for the opened pictures went with their windows.
        self.assertEqual(self.open_folders(), [])

    @needs(*lr_plugin.LUAS)
    def test_the_plug_in_menu_item_round_trip(self):
        """The plug-in's scripts, run by Lua against the stand-in for the host,
        start the window on the rendered photo; Annotate Sky and Apply as
        clicks; the new picture comes into the catalogue stacked with the photo
        and carries the sky metadata the app wrote, and the photo is as it was."""
        photo = self.photo("M42 final.tif")
        before = digest(photo)
        p, dump, temp, kept = self.start_plugin(photo)
        self.annotate_apply_and_end(p)

        recorded = read_json(dump)
        self.assertEqual((recorded.get("error"), recorded["dialogs"]), (None, []))
        made = os.path.splitext(photo)[0] + "-QY-Annotated.tif"
        self.assertEqual([(a["path"], a["stack_with"], a["position"]) for a in recorded["added"]],
                         [(made, 100, "above")])
        self.assertEqual(size_of(made), size_of(photo))
        self.assertEqual(digest(photo), before)
        job = lr_plugin.kept_job(self, kept)
        self.assertEqual(read_json(os.path.join(job, "lr-request.json")),
                         {"mode": "loomstead", "source_path": photo, "output_path": "", "edit_in": False,
                          "input_path": os.path.join(temp, os.path.basename(job), "input.tif")})
        answer = read_json(os.path.join(job, "apply.json"))
        self.assertEqual((answer["status"], answer["output_path"]), ("ok", made))
        meta = read_json(os.path.join(job, "lr-metadata.json"))
        self.assertTrue(meta["plate_solved"])
        source, added = recorded["photos"]
        self.assertEqual((source["props"], source["keywords"]), ({}, []))
        self.assertEqual(added["props"], lr_plugin.props_of(meta))
        self.assertEqual(added["keywords"], [k["name"] for k in meta["object_keywords"]])
        self.assertEqual(os.listdir(temp), [])

    def test_round_stars_then_reduce_noise_on_the_rounded_picture_leave_no_scratch(self):
        photo = self.photo("M42.tif")
        before = digest(photo)
        p = self.start(photo)
        buttons = self.primary_buttons(p, 3, "the panel's tools never showed")
        self.click(buttons[0])  # Round Stars, on its worker
        buttons = self.primary_buttons(p, 4, "Round Stars never finished")
        folders = self.open_folders()
        self.assertEqual(len(folders), 1)
        job = os.path.join(self.home, ".local/share/Ondrelle/lightroom-job", folders[0])
        for name in ("starless.tif", "stars.tif", "preview-round.jpg"):
            self.assertTrue(os.path.isfile(os.path.join(job, name)), name)
        self.assertFalse([n for n in os.listdir(job) if n.endswith(".f32")])
        # Reduce Noise chained on the rounded picture: it stages a composite
        # and, on this system, fails; the stage goes with the run.
        # Its start clears Round Stars' progress.json and its denoiser writes
        # one of its own: only that one says the run is under way (a look for
        # the file gone could miss the moment or come before the click).
        self.click(buttons[1])
        self.until(p, lambda: self.noise_under_way(job), "Reduce Noise never started")
        self.until(p, lambda: not os.path.exists(os.path.join(job, "denoise-stage")), "denoise-stage stayed behind")
        self.primary_buttons(p, 4, "the window never came back from Reduce Noise")
        # Closing the window: nothing written, nothing left.
        self.x.close_window(self.x.window_id("Loomstead"))
        self.until(p, lambda: p.poll() is not None, "the window did not end when closed")
        self.assertEqual(digest(photo), before)
        self.assertEqual(os.listdir(os.path.dirname(photo)), ["M42.tif"])
        self.assertEqual(self.open_folders(), [])

    def test_apply_after_round_stars_hands_back_the_rounded_picture(self):
        # Pointing at Apply shows its long hint; the buttons must stay under
        # the pointer, so the click lands on Apply.
        photo = self.photo("M42.tif")
        before = digest(photo)
        p = self.start(photo)
        buttons = self.primary_buttons(p, 3, "the panel's tools never showed")
        self.click(buttons[0])  # Round Stars
        buttons = self.primary_buttons(p, 4, "Round Stars never finished")
        job = os.path.join(self.home, ".local/share/Ondrelle/lightroom-job", self.open_folders()[0])
        handed_back = []
        # The folder goes with the window: read the hand-back while it is there.
        def apply_written():
            if os.path.isfile(os.path.join(job, "apply.json")):
                handed_back.append(read_json(os.path.join(job, "apply.json")))
                return True
            return p.poll() is not None
        x, y = buttons[3]
        subprocess.run(["xdotool", "mousemove", str(x), str(y - 8), "mousemove", str(x), str(y + 8)],
                       env=dict(os.environ, DISPLAY=self.x.display), check=True)
        self.click(buttons[3])
        self.until(p, apply_written, "Apply did not end the window", step=0.02)
        self.finish(p)
        edited = os.path.splitext(photo)[0] + "-QY-Edited.tif"
        self.assertEqual(size_of(edited), size_of(photo))
        if handed_back:
            self.assertEqual(handed_back[0]["status"], "ok")
            self.assertEqual(handed_back[0]["output_path"], edited)
            self.assertEqual(handed_back[0]["tool_label"], "Round Stars")
        self.assertEqual(digest(photo), before)
        self.assertEqual(self.open_folders(), [])

    def test_a_fits_file_opened_by_path_is_converted_beside_itself(self):
        from astropy.io import fits

        with Image.open(os.path.join(SAMPLES, "m42.png")) as im:
            rgb = np.asarray(im.convert("RGB"), np.float32) / 255
        source = os.path.join(self.tmp, "m42.fits")
        fits.PrimaryHDU(np.moveaxis(rgb, -1, 0)[:, ::-1, :]).writeto(source)
        p = self.start(source)
        buttons = self.primary_buttons(p, 3, "the converted picture never opened")  # with the tools
        self.until(p, lambda: os.path.isfile(os.path.join(self.tmp, "m42.tif")), "no m42.tif")
        self.assertEqual(size_of(os.path.join(self.tmp, "m42.tif")), (rgb.shape[1], rgb.shape[0]))
        self.click(buttons[2])  # Annotate Sky on the converted picture
        buttons = self.primary_buttons(p, 4, "Apply was never enabled")
        self.click_and_end(p, buttons[3])
        self.assertTrue(os.path.isfile(os.path.join(self.tmp, "m42-QY-Edited.tif")))
        self.assertEqual(self.open_folders(), [])


    @needs(*lr_plugin.LUAS)
    def test_a_second_start_never_takes_a_window_that_serves_a_job(self):
        # The plug-in's window keeps its photo: the second start opens a
        # window of its own, and the round trip then hands M 42's picture to
        # the catalogue.
        photo = self.photo("M42 final.tif")
        host, dump, temp, kept = self.start_plugin(photo)
        self.titled(host, "Loomstead: M42 final.tif", "the plug-in's window never showed")
        other = self.photo("Pleiades.tif")
        second = self.second_start(other)
        self.titled(second, "Loomstead: Pleiades.tif", "the second start got no window")
        self.assertTrue(self.x.window_id("Loomstead: M42 final.tif"), "the plug-in's window lost its photo")
        second.send_signal(signal.SIGTERM)
        self.assertEqual(self.ended(second)[0], 0)
        self.annotate_apply_and_end(host)
        recorded = read_json(dump)
        self.assertEqual((recorded.get("error"), recorded["dialogs"]), (None, []))
        made = os.path.splitext(photo)[0] + "-QY-Annotated.tif"
        self.assertEqual([a["path"] for a in recorded["added"]], [made])
        self.assertFalse(os.path.exists(os.path.splitext(other)[0] + "-QY-Edited.tif"))

        # An Edit In window keeps the copy it writes back to.
        copy = self.photo("M42-Edit.tif")
        before = digest(copy)
        edit = self.start("--edit-in", copy)
        self.titled(edit, "Loomstead: M42-Edit.tif", "the Edit In window never showed")
        second = self.second_start(self.photo("M31.tif"))
        self.titled(second, "Loomstead: M31.tif", "the second start got no window")
        self.assertTrue(self.x.window_id("Loomstead: M42-Edit.tif"), "the Edit In window lost its copy")
        for p in (second, edit):
            p.send_signal(signal.SIGTERM)
            self.assertEqual(self.ended(p)[0], 0)
        self.assertEqual(digest(copy), before)
        self.assertEqual(self.open_folders(), [])

    @needs("xdotool")
    def test_a_second_start_asks_before_work_is_dropped_and_results_stay_with_their_picture(self):
        gate = os.path.join(self.tmp, "round-gate")
        stand_in = os.path.join(self.tmp, "gated-python")
        with open(stand_in, "w") as f:
            f.write(GATED_ROUND)
        os.chmod(stand_in, 0o755)
        big = os.path.join(self.tmp, "photos", "big.tif")
        os.makedirs(os.path.dirname(big), exist_ok=True)
        Image.open(os.path.join(SAMPLES, "m42.png")).convert("RGB").resize((3000, 3000)).save(big)
        window = self.start(big, SKY_HANDHELD_PYTHON=stand_in, ROUND_GATE=gate)
        buttons = self.primary_buttons(window, 3, "the panel's tools never showed")
        self.click(buttons[0])  # Round Stars on big.tif, held at the gate
        big_job = self.until(window, lambda: self.folder_of(big), "big.tif got no job folder")
        log = os.path.join(big_job, "round-log.txt")
        self.until(window, lambda: self.under_way(log), "Round Stars never got under way")

        # Under way: the window asks; Return keeps the run, and the small
        # picture gets a window of its own.
        small = self.photo("small.tif")
        before = digest(small)
        second = self.second_start(small)
        self.until(window, lambda: self.x.window_id(DROP_QUESTION), "the window did not ask")
        self.shoot("drop-question")
        self.answer_question(window, "Return")
        self.titled(second, "Loomstead: small.tif", "the second start got no window")
        self.assertTrue(self.x.window_id("Loomstead: big.tif"))
        small_job = self.folder_of(small)
        # The run ends: its result is big.tif's, in big.tif's folder only.
        with open(gate, "w"):
            pass
        self.until(window, lambda: os.path.exists(os.path.join(big_job, "preview-round.jpg")),
                   "Round Stars never finished")
        for name in ("starless.tif", "stars.tif", "preview-round.jpg"):
            self.assertFalse(os.path.exists(os.path.join(small_job, name)), name)
        second.send_signal(signal.SIGTERM)
        self.assertEqual(self.ended(second)[0], 0)
        self.assertEqual(digest(small), before)
        self.primary_buttons(window, 4, "big.tif's result never reached its window")

        # Staged: the user drops it (Alt+D) for the next picture, which the
        # window opens with nothing staged; the start ends at once.
        third = self.photo("third.tif")
        second = self.second_start(third)
        self.until(window, lambda: self.x.window_id(DROP_QUESTION), "the window did not ask")
        self.answer_question(window, "alt+d")
        self.assertEqual(self.ended(second)[0], 0)
        self.titled(window, "Loomstead: third.tif", "the window did not open the picture")
        buttons = self.primary_buttons(window, 3, "the dropped work is still staged")

        # Under way and dropped: the run stops, and nothing of it reaches the
        # picture that follows.
        self.click(buttons[0])
        third_job = self.until(window, lambda: self.folder_of(third), "third.tif got no job folder")
        log = os.path.join(third_job, "round-log.txt")
        self.until(window, lambda: self.under_way(log), "Round Stars never got under way")
        fourth = self.photo("fourth.tif")
        second = self.second_start(fourth)
        self.until(window, lambda: self.x.window_id(DROP_QUESTION), "the window did not ask")
        self.answer_question(window, "alt+d")
        self.assertEqual(self.ended(second)[0], 0)
        self.titled(window, "Loomstead: fourth.tif", "the window did not open the picture")
        with open(gate, "w"):
            pass
        self.primary_buttons(window, 3, "the window shows a result for the new picture")
        fourth_job = self.folder_of(fourth)
        for name in ("starless.tif", "stars.tif", "preview-round.jpg"):
            self.assertFalse(os.path.exists(os.path.join(fourth_job, name)), name)
        self.x.close_window(self.x.window_id("Loomstead"))
        self.assertEqual(self.ended(window)[0], 0)
        self.assertEqual(self.open_folders(), [])

    @needs("xdotool")
    def test_save_as_never_writes_over_the_open_photo(self):
        stand_in = os.path.join(self.tmp, "gated-python")
        with open(stand_in, "w") as f:
            f.write(GATED_ROUND)
        os.chmod(stand_in, 0o755)
        gate = os.path.join(self.tmp, "round-gate")
        with open(gate, "w"):
            pass
        photo = self.photo("M42 final.tif")
        link = os.path.join(self.tmp, "link.tif")
        os.symlink(photo, link)
        before = digest(photo)
        p = self.start(photo, SKY_HANDHELD_PYTHON=stand_in, ROUND_GATE=gate)
        buttons = self.primary_buttons(p, 3, "the panel's tools never showed")
        self.click(buttons[0])  # Round Stars: something to save
        buttons = self.primary_buttons(p, 4, "Round Stars never finished")
        # Save As… is the middle one of Apply's row, as wide as Apply.
        ax, ay = buttons[3]
        wx, _ = self.origin_now(p)
        row = np.abs(self.x.screenshot()[ay, wx:wx + PANEL_WIDTH].astype(int) - ACCENT).max(axis=1) <= 3
        lit = np.nonzero(row)[0]
        width = int(lit.max() - lit.min())
        save_as = (ax + width + 8, ay)
        out = os.path.join(self.tmp, "copy.tif")
        self.click(save_as)
        for refused in (photo, link):
            self.keys_to(p, "Save As", "ctrl+a")
            self.xdotool("type", "--delay", "5", refused)
            self.shoot("save-as-typed")
            self.xdotool("key", "Return")
            self.until(p, lambda: self.x.window_id("Cannot Save Here"), f"{refused} was not refused")
            self.shoot("save-as-refused")
            self.keys_to(p, "Cannot Save Here", "Return")
            self.until(p, lambda: not self.x.window_id("Cannot Save Here"), "the refusal stays")
            self.assertTrue(self.x.window_id("Save As"), "the save dialog went with the refusal")
        self.keys_to(p, "Save As", "ctrl+a")
        self.xdotool("type", "--delay", "5", out)
        self.xdotool("key", "Return")
        self.until(p, lambda: os.path.exists(out), "the copy was not saved")
        self.assertEqual(size_of(out), size_of(photo))
        self.assertEqual(digest(photo), before)
        self.assertTrue(os.path.islink(link))

        # A link the user confirms replacing is written through: the picture
        # lands in the file at its end, and the link stays a link.
        final = os.path.join(self.tmp, "elsewhere", "final.tif")
        os.makedirs(os.path.dirname(final))
        with open(final, "wb") as f:
            f.write(b"an earlier save")
        named = os.path.join(self.tmp, "saved-link.tif")
        os.symlink(final, named)
        self.click(save_as)
        self.keys_to(p, "Save As", "ctrl+a")
        self.xdotool("type", "--delay", "5", named)
        self.xdotool("key", "Return")
        question = self.until(p, self.x.untitled_window, "the toolkit never asked about replacing the file")
        self.shoot("save-as-replace")
        x, y, w, h = question
        self.click((x + 3 * w // 4, y + h - 16))  # Replace: the right one of the question's two buttons
        self.until(p, lambda: tiff_size(final) == size_of(photo), "the picture never reached the link's file")
        self.assertTrue(os.path.islink(named))
        self.assertEqual(os.readlink(named), final)
        self.assertEqual(sorted(os.listdir(os.path.dirname(final))), ["final.tif"])
        self.assertEqual(digest(photo), before)
        self.x.close_window(self.x.window_id("Loomstead"))
        self.assertEqual(self.ended(p)[0], 0)


if __name__ == "__main__":
    unittest.main()
