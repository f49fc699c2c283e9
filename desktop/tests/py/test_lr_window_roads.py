"""Two roads into the running Lightroom window under a private Xvfb: a
second start with a picture hands it to the window that already runs and
ends, and the panel's Install Update button installs an update served by a
local HTTPS server, as a real click."""
import os
import signal
import unittest

import numpy as np

import test_install
from xserver import APP, AppUnderXvfb

UPDATE_FACE = np.array([0x2F, 0x8F, 0x5B])  # the Install Update button
UPDATE_FACE_DISABLED = np.array([32, 87, 60])  # the same while an install runs
PANEL_WIDTH = 352


@unittest.skipUnless(APP, "BREVANT_APP is not set")
class WindowRoads(AppUnderXvfb):
    def setUp(self):
        super().setUp()
        # The user's runtime folder, private as the system makes it.
        self.runtime = os.path.join(self.tmp, "run")
        os.makedirs(self.runtime, mode=0o700)

    def start(self, *args, **extra):
        return self.start_lightroom(self.runtime, *args, **extra)

    def photo(self, name):
        return self.m42_photo(name)

    def titled(self, p, title, what):
        """The window once its title is the text, waiting while the app works
        (until()); `what` says what failed."""
        return self.until(p, lambda: self.x.window_id(title), what, step=0.2)

    def run_to_end(self, args, env, cwd=None):
        """A start of brevant that ends by itself, to its end (the wait lasts
        while it works, until()): its exit status and standard error."""
        return self.ended(self.spawn(args, env, cwd=cwd))

    def beside(self):
        """The environment of a start beside the running window."""
        return self.env(DISPLAY=self.x.display, BREVANT_AUTOTEST="1", XDG_RUNTIME_DIR=self.runtime,
                        ASAN_OPTIONS="detect_leaks=0")

    def sockets(self):
        return sorted(n for n in os.listdir(self.runtime) if n.endswith(".sock"))

    def test_a_second_start_hands_its_picture_to_the_running_window(self):
        first = self.start(self.photo("A.tif"))
        self.titled(first, "Loomstead: A.tif", "the first window never showed its picture")
        self.assertEqual(len(self.sockets()), 1)

        # Relative to the second start's own folder, as a shell passes it.
        code, log = self.run_to_end(["B.tif"], self.beside(), cwd=os.path.dirname(self.photo("B.tif")))
        self.assertEqual(code, 0, log)
        self.titled(first, "Loomstead: B.tif", "the running window did not open the picture")
        self.assertIsNone(self.x.window_id("Loomstead: A.tif"))

        # Another state folder (another HOME) is another window's business.
        other_home = os.path.join(self.tmp, "other-home")
        os.makedirs(other_home)
        other = self.start(self.photo("C.tif"), HOME=other_home)
        self.titled(other, "Loomstead: C.tif", "a start with another HOME got no window")
        self.assertTrue(self.x.window_id("Loomstead: B.tif"))
        self.assertEqual(len(self.sockets()), 2)
        other.send_signal(signal.SIGTERM)
        self.assertEqual(self.ended(other)[0], 0)

        # A window that was killed leaves a socket nobody answers: the next
        # start opens a window of its own and takes the socket over.
        first.kill()
        first.wait()
        third = self.start(self.photo("D.tif"))
        self.titled(third, "Loomstead: D.tif", "a stale socket kept the next window away")
        code, log = self.run_to_end([self.photo("E.tif")], self.beside())
        self.assertEqual(code, 0, log)
        self.titled(third, "Loomstead: E.tif", "the running window did not open the picture of a start beside it")

        # A window that ends takes its socket with it.
        third.send_signal(signal.SIGTERM)
        code, log = self.ended(third)
        self.assertEqual(code, 0, log[-2000:])
        self.assertEqual(self.sockets(), [])

    def update_button(self, p, face=UPDATE_FACE):
        """The centre of the panel's Install Update button, or None."""
        return self.face_centre(p, face, PANEL_WIDTH)

    def test_install_update_button_installs_the_update(self):
        # What the installer's own tests serve: a signed archive of a newer
        # release, and an installed app that it replaces.
        apps, pub = test_install.serve_signed_update(self)
        env = {"BREVANT_UPDATE_URL": self.server.url("/updates/loomstead.json"), "BREVANT_SITE_URL": self.server.origin,
               "BREVANT_APPLICATIONS_DIR": apps, "BREVANT_CA_FILE": self.server.cert, "BREVANT_UPDATE_KEY": pub}
        # The check that finds the update (the window's own runs in the
        # background, and not under the test flag).
        code, log = self.run_to_end(["--check-update"], self.env(**env))
        self.assertEqual(code, 0, log)

        p = self.start(self.photo("A.tif"), **env)
        button = self.until(p, lambda: self.update_button(p), "no Install Update button while an update is available",
                            step=0.3)
        release_file = os.path.join(apps, "Loomstead.app/Contents/Resources/RELEASE")
        self.x.click(*button)
        def installed():
            with open(release_file) as f:
                return "version=99.1.0" in f.read()
        self.until(p, installed, "the click installed nothing", step=0.2)
        # The outcome is in: the button is gone (neither offered nor busy).
        self.until(p, lambda: self.x.window_id("Loomstead") and self.update_button(p) is None
                   and self.update_button(p, UPDATE_FACE_DISABLED) is None, "the button stayed after the install",
                   step=0.3)
        self.assertEqual(os.listdir(os.path.join(self.home, ".local/share/Ondrelle/downloads")), [])
        p.send_signal(signal.SIGTERM)
        code, log = self.ended(p)
        self.assertEqual(code, 0, log[-2000:])


if __name__ == "__main__":
    unittest.main()
