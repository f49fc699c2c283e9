"""The small update window (brevant --update) under a private Xvfb: the
running release in its title, the update status as its line, and the
Install Update button that installs the signed update of a local HTTPS
server on a real click, with the install's progress and outcome as the
window shows them (read back from the page under BREVANT_DUMP_PAGE). A close
asked for during an install waits for it."""
import json
import os
import shutil
import signal
import unittest

import numpy as np

import test_install
from https_server import HttpsServer, Route
from support import RESOURCES
from xserver import APP, AppUnderXvfb

UPDATE_FACE = np.array([0x2F, 0x8F, 0x5B])  # the Install Update button, as in the bar
CLOSE_WAITS = "The update is being installed; this window closes when it has finished."


@unittest.skipUnless(APP, "BREVANT_APP is not set")
class UpdateWindow(AppUnderXvfb):
    def setUp(self):
        super().setUp()
        self.support = os.path.join(self.home, ".local/share/Ondrelle")

    def start(self, **extra):
        env = self.env(DISPLAY=self.x.display, BREVANT_DUMP_PAGE="1", **extra)
        env.pop("BREVANT_AUTOTEST", None)  # the window's own update check runs
        return self.spawn(["--update"], env)

    def served(self, fault=None):
        """The environment of a signed update served locally; (env, Applications folder)."""
        apps, pub = test_install.serve_signed_update(self, fault)
        return {"BREVANT_UPDATE_URL": self.server.url("/updates/loomstead.json"),
                "BREVANT_SITE_URL": self.server.origin, "BREVANT_APPLICATIONS_DIR": apps,
                "BREVANT_CA_FILE": self.server.cert}, apps, pub

    def shown(self):
        """What the page has shown, one record after each change."""
        try:
            with open(os.path.join(self.support, "update-window.jsonl"), encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def last_shown(self, **want):
        """The last record once it has each of the values, else None."""
        now = self.shown()
        return now[-1] if now and all(now[-1].get(k) == v for k, v in want.items()) else None

    def button(self, p):
        """The centre of the window's Install Update button as drawn, or None."""
        return self.face_centre(p, UPDATE_FACE, 520, 300)

    def running(self):
        with open(os.path.join(RESOURCES, "RELEASE")) as f:
            return test_install.release_of(f.read())

    def installed_version(self, apps):
        with open(os.path.join(apps, "Loomstead.app/Contents/Resources/RELEASE")) as f:
            return test_install.release_of(f.read())["version"]

    def test_a_click_installs_the_served_update(self):
        env, apps, pub = self.served()
        p = self.start(BREVANT_UPDATE_KEY=pub, **env)
        button = self.until(p, lambda: self.button(p), "no Install Update button while an update is available",
                            step=0.3)
        r = self.running()
        self.assertEqual(self.x.window_name(self.x.window_id("Loomstead")),
                         f"Loomstead {r['version']} \u00b7 b{r['build']}")
        self.assertEqual(self.last_shown()["status"], "Update available \u00b7 99.1.0 b7")

        self.x.click(*button)
        self.until(p, lambda: self.installed_version(apps) == "99.1.0", "the click installed nothing", step=0.2)
        self.until(p, lambda: self.last_shown(button="hidden", error=False)
                   and self.last_shown()["status"].startswith("Updated to Loomstead 99.1.0 (build 7)"),
                   "the window never showed the update installed", step=0.2)
        self.assertTrue(self.last_shown()["status"].endswith("Quit and reopen your host app(s) once to load the "
                                                             "updated plugin."))
        # From the press on: each progress text in turn, the button disabled
        # until the outcome.
        shown = self.shown()
        pressed = next(i for i, s in enumerate(shown) if s["button"] == "disabled")
        lines = [s["status"] for s in shown[pressed:]]
        steps = ["Checking for updates\u2026", "Verifying update package checksum\u2026",
                 "Verifying update signature\u2026", "Unpacking update\u2026", "Updating host plugins\u2026",
                 "Update installed."]
        for step in steps:
            self.assertIn(step, lines)
        at = [lines.index(step) for step in steps]
        self.assertEqual(at, sorted(at), lines)
        self.assertTrue(any(t.startswith("Downloading update ") for t in lines), lines)
        self.assertEqual([s["button"] for s in shown[pressed:]], ["disabled"] * (len(lines) - 1) + ["hidden"])
        # The window as drawn: the button is gone.
        self.until(p, lambda: self.x.window_id("Loomstead") and self.button(p) is None,
                   "the button stayed after the install", step=0.3)
        self.assertEqual(os.listdir(os.path.join(self.support, "downloads")), [])
        p.send_signal(signal.SIGTERM)
        code, log = self.ended(p)
        self.assertEqual(code, 0, log[-2000:])

    def test_a_refused_update_says_why_and_offers_the_button_again(self):
        env, apps, _ = self.served()
        _, other = test_install.Installers.key_pair(self, "other")
        p = self.start(BREVANT_UPDATE_KEY=other, **env)
        button = self.until(p, lambda: self.button(p), "no Install Update button while an update is available",
                            step=0.3)
        self.x.click(*button)
        refused = "Update signature verification failed; existing install kept untouched."
        self.until(p, lambda: self.last_shown(status=refused, error=True, button="enabled"),
                   "the refusal was not shown with the button offered again", step=0.2)
        self.assertEqual(self.installed_version(apps), "0.0.1")
        p.send_signal(signal.SIGTERM)
        code, log = self.ended(p)
        self.assertEqual(code, 0, log[-2000:])

    def test_no_button_without_an_update(self):
        server = HttpsServer(self.tmp).__enter__()
        self.addCleanup(server.__exit__, None, None, None)
        r = self.running()
        server.routes["/updates/loomstead.json"] = Route(json.dumps({"version": r["version"],
                                                                     "build": r["build"]}).encode())
        cases = [
            ("the server has nothing newer", {"BREVANT_UPDATE_URL": server.url("/updates/loomstead.json"),
                                              "BREVANT_SITE_URL": server.origin, "BREVANT_CA_FILE": server.cert},
             "Loomstead is up to date."),
            ("the server is unreachable", {"BREVANT_UPDATE_URL": "https://127.0.0.1:9/updates/loomstead.json",
                                           "BREVANT_SITE_URL": "https://127.0.0.1:9"},
             "Could not check for updates: the update server did not answer."),
        ]
        for why, env, line in cases:
            with self.subTest(why):
                shutil.rmtree(self.support, ignore_errors=True)
                p = self.start(**env)
                self.until(p, lambda: self.last_shown(status=line), f"the window never said {line!r}", step=0.2)
                self.assertEqual(self.last_shown()["button"], "hidden")
                self.assertIsNone(self.button(p))
                p.send_signal(signal.SIGTERM)
                code, log = self.ended(p)
                self.assertEqual(code, 0, log[-2000:])

    def test_a_close_during_the_install_waits_for_it(self):
        env, apps, pub = self.served(fault="hold")
        archive = self.server.routes["/dl/Loomstead-99.1.0.zip"]
        p = self.start(BREVANT_UPDATE_KEY=pub, **env)
        button = self.until(p, lambda: self.button(p), "no Install Update button while an update is available",
                            step=0.3)
        self.x.click(*button)
        self.assertTrue(archive.asked.wait(60), "the click started no download")
        self.x.close_window(self.x.window_id("Loomstead"))
        self.until(p, lambda: self.last_shown(note=CLOSE_WAITS), "the window never said the close waits", step=0.2)
        self.assertIsNone(p.poll(), "the window closed while the install ran")
        self.assertEqual(self.installed_version(apps), "0.0.1")
        # The rest of the archive: the install ends, and the window with it.
        archive.released.set()
        code, log = self.ended(p)
        self.assertEqual(code, 0, log[-2000:])
        self.assertEqual(self.installed_version(apps), "99.1.0")
        self.assertEqual(sorted(os.listdir(apps)), ["Loomstead.app"])
        self.assertEqual(os.listdir(os.path.join(self.support, "downloads")), [])

    def test_without_a_display_one_line_and_status_1(self):
        env = self.env()
        env.pop("DISPLAY", None)
        code, log = self.ended(self.spawn(["--update"], env))
        self.assertEqual(code, 1)
        self.assertEqual(log.strip().splitlines(), ["brevant: cannot open the display (DISPLAY is not set)"])


if __name__ == "__main__":
    unittest.main()
