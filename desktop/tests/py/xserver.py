"""A private Xvfb for the window tests, with its frame buffer in a file
(XWD) so that a test can read what the screen shows."""
import ctypes
import os
import shutil
import subprocess
import tempfile
import time

import signal
import unittest

import numpy as np

from support import TempHome


class Xvfb:
    def __init__(self, width=1600, height=1200):
        self.fbdir = tempfile.mkdtemp(prefix="brevant-xvfb-")
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp",
             "-fbdir", self.fbdir],
            pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        with os.fdopen(r, "rb") as f:
            while not number.endswith(b"\n"):
                c = f.read(1)
                if not c:
                    break
                number += c
        if not number.strip():
            self.close()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode().strip()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        shutil.rmtree(self.fbdir, ignore_errors=True)

    def screenshot(self):
        """The screen as an H x W x 3 array of 8-bit RGB."""
        with open(os.path.join(self.fbdir, "Xvfb_screen0"), "rb") as f:
            data = f.read()
        h = np.frombuffer(data[:100], dtype=">u4")
        header_size, width, height = int(h[0]), int(h[4]), int(h[5])
        bits_per_pixel, bytes_per_line, ncolors = int(h[11]), int(h[12]), int(h[19])
        if bits_per_pixel != 32:
            raise RuntimeError(f"unexpected XWD depth {bits_per_pixel}")
        start = header_size + 12 * ncolors
        px = np.frombuffer(data[start:start + bytes_per_line * height], dtype="<u4")
        px = px.reshape(height, bytes_per_line // 4)[:, :width]
        return np.stack([(px >> 16) & 255, (px >> 8) & 255, px & 255], axis=-1).astype(np.uint8)

    def window_id(self, title_start):
        """The X id of the first top-level window whose name begins with the text."""
        # A window that goes away while xwininfo walks the tree makes it fail
        # with BadWindow: that walk says nothing, and the caller asks again.
        run = subprocess.run(["xwininfo", "-root", "-tree", "-display", self.display], capture_output=True,
                             text=True)
        if run.returncode != 0:
            if self.proc.poll() is not None:
                raise RuntimeError(f"Xvfb {self.display} has ended: {run.stderr.strip()}")
            return None
        out = run.stdout
        for line in out.splitlines():
            parts = line.strip().split(" ", 1)
            if len(parts) == 2 and parts[1].startswith('"' + title_start):
                return int(parts[0], 16)
        return None

    def close_window(self, window):
        """Asks the window to close as a window manager's close button does
        (a WM_DELETE_WINDOW client message), through libX11."""
        x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

        d = x.XOpenDisplay(self.display.encode())
        if not d:
            raise RuntimeError("cannot open " + self.display)
        try:
            ev = ClientMessage()
            ev.type = 33  # ClientMessage
            ev.window = window
            ev.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
            ev.format = 32
            ev.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
            ev.data[1] = 0  # CurrentTime
            x.XSendEvent(d, window, 0, 0, ctypes.byref(ev))
            x.XFlush(d)
        finally:
            x.XCloseDisplay(d)

    def distinct_colours(self):
        s = self.screenshot().reshape(-1, 3).astype(np.uint32)
        return len(np.unique((s[:, 0] << 16) | (s[:, 1] << 8) | s[:, 2]))


def wait_for(check, timeout, step=0.05):
    """Polls until check() answers something true; that value, or None."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = check()
        if v:
            return v
        time.sleep(step)
    return None


APP = os.environ.get("BREVANT_APP", "")


class AppUnderXvfb(TempHome):
    """Runs brevant in a private Xvfb. A build configured without GTK says so
    instead of opening a window, and the tests are skipped; every app a test
    started is stopped at its end."""

    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory() as d:
            probe = subprocess.run([APP, "--job", d], capture_output=True, text=True, timeout=60,
                                   env={k: v for k, v in os.environ.items() if k != "DISPLAY"})
        if "has no window" in probe.stderr:
            raise unittest.SkipTest("this brevant has no window")
        cls.x = Xvfb()

    @classmethod
    def tearDownClass(cls):
        cls.x.close()

    def setUp(self):
        super().setUp()
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            p.log.close()
        super().tearDown()

    def launch(self, job, extra, env):
        """Starts brevant on the job with the given environment; standard
        error goes to a file (a pipe nobody reads could fill)."""
        log = open(os.path.join(self.tmp, f"brevant-{len(self.procs)}.log"), "w+", encoding="utf-8")
        p = subprocess.Popen([APP, "--job", job, *extra], env=env, stdout=subprocess.DEVNULL, stderr=log)
        p.log = log
        self.procs.append(p)
        return p

    def finish(self, p, timeout=120):
        try:
            p.wait(timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            self.fail("brevant did not end in time")
        p.log.seek(0)
        self.assertEqual(p.returncode, 0, p.log.read()[-2000:])
