"""The brevant executable's modes without a window: the Affinity watcher with
fake apps, the headless star run, and the update check, Lightroom plug-in
install and the Lightroom mode's window entry of this build."""
import json
import os
import stat
import subprocess
import time
import unittest

import numpy as np

import starfield as SF
from support import TempHome
from test_tool_stars import write_tiff16

APP = os.environ.get("BREVANT_APP", "")


class AppModes(TempHome):
    def app(self, *args, timeout=120, **env):
        if not APP:
            self.skipTest("BREVANT_APP is not set")
        return subprocess.run([APP, *args], capture_output=True, text=True, timeout=timeout, env=self.env(**env))

    def script(self, name, body):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
        return path

    def test_watcher_starts_the_app_for_each_go_file(self):
        folder = os.path.join(self.tmp, "watched")
        os.makedirs(folder)
        record = os.path.join(self.tmp, "calls.txt")
        # The fake app notes its arguments, takes go.txt as the real one does,
        # and removes itself on its second start, which ends the watcher.
        fake = self.script("fake-app", f"""
printf '%s|' "$@" >> "{record}"; echo >> "{record}"
rm -f "$3/go.txt"
if [ "$(wc -l < "{record}")" -ge 2 ]; then rm -f "$0"; else touch "{self.tmp}/first-done"; fi
""")
        open(os.path.join(folder, "go.txt"), "w").close()
        p = subprocess.Popen([APP, "--affinity-watch", "--job", folder, "--exe", fake, "--check-update"],
                             env=self.env(QY_PERF_HOST_IO="1"), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            deadline = time.time() + 60
            while not os.path.exists(os.path.join(self.tmp, "first-done")) and time.time() < deadline:
                time.sleep(0.05)
            open(os.path.join(folder, "go.txt"), "w").close()
            self.assertEqual(p.wait(timeout=60), 0)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        with open(record) as f:
            self.assertEqual(f.read().splitlines(), [f"--affinity|--job|{folder}|"] * 2)
        out, _ = p.communicate()
        self.assertEqual(out, b"")  # the update check never ran

    def test_watcher_reports_an_app_that_cannot_start(self):
        folder = os.path.join(self.tmp, "watched")
        os.makedirs(folder)
        # Present but not executable: the start fails with the system's text.
        fake = os.path.join(self.tmp, 'not "runnable"\\app')
        with open(fake, "w") as f:
            f.write("plain text\n")
        os.chmod(fake, stat.S_IRUSR | stat.S_IWUSR)
        open(os.path.join(folder, "go.txt"), "w").close()
        p = subprocess.Popen([APP, "--affinity-watch", "--job", folder, "--exe", fake], env=self.env(QY_PERF_HOST_IO="1"))
        try:
            deadline = time.time() + 60
            while os.path.exists(os.path.join(folder, "go.txt")) and time.time() < deadline:
                time.sleep(0.05)
            os.unlink(fake)  # the watcher ends once the executable is gone
            self.assertEqual(p.wait(timeout=60), 0)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        with open(os.path.join(folder, "apply.json"), encoding="utf-8") as f:
            text = f.read()
        self.assertTrue(text.endswith("}\n"))
        v = json.loads(text)
        self.assertEqual(v["status"], "error")
        self.assertTrue(v["error"].startswith("Loomstead could not start: "), v["error"])
        self.assertNotIn('"', v["error"])
        with open(os.path.join(self.home, ".local/share/Ondrelle/setup-log.txt")) as f:
            self.assertIn("Affinity watcher could not start Loomstead: ", f.read())

    def test_watcher_without_an_app_and_affinity_without_go(self):
        folder = os.path.join(self.tmp, "made", "by", "watcher")
        t0 = time.time()
        r = self.app("--affinity-watch", "--job", folder, timeout=60)
        self.assertEqual(r.returncode, 0)
        self.assertLess(time.time() - t0, 30)  # it ends by itself, on a loaded machine too
        self.assertEqual(os.listdir(folder), [])
        # The default app is a Windows path that never exists here.
        r = self.app("--affinity-watch", "--job", folder, timeout=60)
        self.assertEqual((r.returncode, os.listdir(folder)), (0, []))

        job = self.job("aff")
        r = self.app("--affinity", "--job", job, timeout=30)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        self.assertNotIn("apply.json", os.listdir(job))

    def test_modes_of_other_parts_answer_one_line(self):
        # The forced update check goes first; the test's service address is a
        # closed local port.
        r = self.app("--check-update", "--install-lr-plugin", timeout=60)
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertTrue(r.stderr.startswith("Could not check for updates right now ("), r.stderr)
        self.assertTrue(r.stderr.endswith(f"Visit {os.environ['BREVANT_SITE_URL']} to check manually.\n"), r.stderr)
        # Without a display the Lightroom window cannot open: one line and
        # status 1, and a job named by Lightroom gets the failure handed back.
        no_display = "brevant: window: cannot open the display (DISPLAY is not set)\n"
        r = self.app("--lightroom", timeout=30, DISPLAY="", WAYLAND_DISPLAY="")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", no_display))
        job = self.job("lr")
        r = self.app("--lr-job", job, timeout=30, DISPLAY="", WAYLAND_DISPLAY="")
        self.assertEqual((r.returncode, r.stderr), (1, no_display))
        with open(os.path.join(job, "apply.json")) as f:
            self.assertEqual(json.load(f), {"status": "error", "error": "window: cannot open the display (DISPLAY is not set)"})
        # A picture path as the only argument starts the Lightroom mode too.
        picture = os.path.join(self.tmp, "photo.tif")
        open(picture, "wb").close()
        r = self.app(picture, timeout=30, DISPLAY="", WAYLAND_DISPLAY="")
        self.assertEqual((r.returncode, r.stderr), (1, no_display))

    def hand_over_stars(self, request, name):
        job = self.job(name)
        layer, _ = SF.render(size=(256, 200), count=60)
        write_tiff16(os.path.join(job, "input.tif"), layer.astype(np.float32))
        with open(os.path.join(job, "star-request.json"), "w") as f:
            json.dump(request, f)
        with open(os.path.join(job, "apply.json"), "w") as f:
            f.write('{"status":"ok"}\n')  # left over from the previous request
        return job

    def test_headless_star_run(self):
        # A request that is not JSON reads as the empty one: Remove Stars.
        for i, request in enumerate(({"mode": "remove"}, "not json")):
            job = self.hand_over_stars({}, f"remove-{i}")
            with open(os.path.join(job, "star-request.json"), "w") as f:
                f.write(request if isinstance(request, str) else json.dumps(request))
            r = self.app("--headless-stars", "--job", job, BREVANT_AUTOTEST="1")
            self.assertEqual(r.returncode, 1)
            message = "Star Removal needs an Apple-silicon Mac for now; an Intel version follows."
            self.assertEqual(r.stderr, f"HEADLESS_ERROR: {message}\n")
            with open(os.path.join(job, "apply.json")) as f:
                text = f.read()
            self.assertFalse(text.endswith("\n"))
            self.assertEqual(json.loads(text), {"status": "error", "error": message})
            self.assertIn("\n  ", text)  # pretty-printed

        job = self.hand_over_stars({"mode": "round", "strength": 7, "quality": "low"}, "round")
        seen = []
        p = subprocess.Popen([APP, "--headless-stars", "--job", job], env=self.env(BREVANT_AUTOTEST="1"),
                             stdout=subprocess.PIPE, text=True)
        first = p.stdout.readline()
        seen.append(os.path.exists(os.path.join(job, "apply.json")))
        rest = p.stdout.read()
        p.stdout.close()
        self.assertEqual(p.wait(timeout=120), 0)
        lines = [first] + rest.splitlines(keepends=True)
        self.assertEqual(seen, [False])  # the stale answer went when the run started
        self.assertTrue(lines[0].startswith("[  3.0%] "), lines[0])
        self.assertTrue(lines[-1].startswith("HEADLESS_OK {"), lines[-1])
        result = json.loads(lines[-1][len("HEADLESS_OK "):])
        with open(os.path.join(job, "align-result.json")) as f:
            self.assertEqual(json.load(f), result)
        with open(os.path.join(job, "apply.json")) as f:
            self.assertEqual(f.read(), '{"status":"ok"}\n')
        self.assertEqual(result["mode"], "round")


if __name__ == "__main__":
    unittest.main()
