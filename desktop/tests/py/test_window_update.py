"""The Photoshop/Affinity window's installing roads under a private Xvfb:
the bar's Install Update button, shown while the update check offers an
update, installs the signed update of a local HTTPS server on a real click
and is gone once the update is in; and set-up started from an app bundle
outside the applications folder places the bundle there and carries on in
the placed copy."""
import json
import os
import shutil
import signal
import subprocess
import unittest

import test_install
from support import RESOURCES, samples
from xserver import APP, AppUnderXvfb, wait_for

UPDATE_FACE = (0x2F, 0x8F, 0x5B)


def m42():
    return next(s for s in samples() if s["file"].startswith("m42"))


@unittest.skipUnless(APP, "BREVANT_APP is not set")
class UpdateFromTheWindow(AppUnderXvfb):
    def update_button(self, p):
        now = self.bar_now(p)
        if not now:
            return None
        for x0, x1, y, face in now[1]:
            if max(abs(a - b) for a, b in zip(face, UPDATE_FACE)) <= 6:
                return (x0 + x1) // 2, y
        return None

    def test_install_update_button_in_the_bar(self):
        apps, pub = test_install.serve_signed_update(self)
        env = self.env(DISPLAY=self.x.display, BREVANT_UPDATE_URL=self.server.url("/updates/loomstead.json"),
                       BREVANT_SITE_URL=self.server.origin, BREVANT_APPLICATIONS_DIR=apps,
                       BREVANT_CA_FILE=self.server.cert, BREVANT_UPDATE_KEY=pub)
        for k in ("BREVANT_AUTOTEST", "BREVANT_DUMP_PAGE", "BREVANT_AUTOTEST_INSTALL"):
            env.pop(k, None)  # the window's own update check runs
        job = self.hand_over(m42(), "job")
        with open(os.path.join(job, "job.json"), "w", encoding="utf-8") as f:
            json.dump({"source": "uxp"}, f)
        p = self.launch(job, [], env)
        # The bar gains buttons as the solve ends (Help with the report): the
        # click waits for the bar to stand still, and for the same place in
        # two looks, so it lands on the button.
        self.apply_ready(p)
        last = [None]

        def settled_button():
            now = self.update_button(p)
            same, last[0] = now == last[0], now
            return same and now
        button = self.until(p, settled_button, "no Install Update button while an update is available", step=0.5)
        self.x.click(*button)
        release_file = os.path.join(apps, "Loomstead.app/Contents/Resources/RELEASE")

        def installed():
            with open(release_file) as f:
                return "version=99.1.0" in f.read()
        self.until(p, installed, "the click installed nothing", step=0.2)
        # Once the outcome is shown the button is gone: nothing in the bar
        # wears its face, busy or not.
        def gone():
            if self.update_button(p):
                return False
            window = self.x.window_id("Loomstead")
            faces = [b[3] for b in self.x.bar_buttons(window)] if window else []
            return window and not any(abs(f[1] - f[0]) > 30 and f[1] > f[2] for f in faces)
        self.until(p, gone, "the button stayed after the install", step=0.3)
        self.assertEqual(os.listdir(os.path.join(self.home, ".local/share/Ondrelle/downloads")), [])
        p.send_signal(signal.SIGTERM)
        self.ended(p)


    def test_setup_from_a_bundle_elsewhere_places_it_in_applications(self):
        bundle = os.path.join(self.tmp, "Downloads/Loomstead.app")
        exe = os.path.join(bundle, "Contents/MacOS/Ondrelle")
        os.makedirs(os.path.dirname(exe))
        shutil.copy2(APP, exe)
        shutil.copytree(RESOURCES, os.path.join(bundle, "Contents/Resources"))
        apps = os.path.join(self.tmp, "Applications")
        placed = os.path.join(apps, "Loomstead.app/Contents/MacOS/Ondrelle")
        env = self.env(DISPLAY=self.x.display, BREVANT_APPLICATIONS_DIR=apps,
                       BREVANT_UPDATE_URL="https://127.0.0.1:9/updates/loomstead.json",
                       BREVANT_SITE_URL="https://127.0.0.1:9")
        for k in ("BREVANT_AUTOTEST", "BREVANT_DUMP_PAGE", "BREVANT_AUTOTEST_INSTALL"):
            env.pop(k, None)
        log = open(os.path.join(self.tmp, "first.log"), "w+", encoding="utf-8")
        first = subprocess.Popen([exe, "--setup"], env=env, stdout=subprocess.DEVNULL, stderr=log)
        first.log = log
        self.procs.append(first)
        # The first app ends once the copy is placed and started.
        self.finish(first)
        with open(placed, "rb") as a, open(exe, "rb") as b:
            self.assertTrue(a.read() == b.read(), "the placed app is not the one that ran")
        self.assertTrue(os.path.isfile(os.path.join(apps, "Loomstead.app/Contents/Resources/RELEASE")))
        self.assertFalse(os.path.exists(os.path.join(apps, ".Loomstead.app.new")))
        # The placed copy runs the set-up on; it is ended here.
        def running_copies():
            pids = []
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    if os.readlink(f"/proc/{pid}/exe") == os.path.realpath(placed):
                        pids.append(int(pid))
                except OSError:
                    pass
            return pids
        copies = wait_for(running_copies, 60, step=0.2)
        self.assertTrue(copies, "the placed app was not started")
        for pid in copies:
            os.kill(pid, signal.SIGTERM)
        self.assertTrue(wait_for(lambda: not running_copies(), 60, step=0.2), "the placed app did not end")


if __name__ == "__main__":
    unittest.main()
