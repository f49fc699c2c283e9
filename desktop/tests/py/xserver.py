"""A private Xvfb for the window tests, with its frame buffer in a file
(XWD) so that a test can read what the screen shows."""
import ctypes
import os
import re
import shutil
import subprocess
import tempfile
import time

import signal
import unittest

import numpy as np
from PIL import Image

from support import SAMPLES, TempHome, missing, require


class Xvfb:
    def __init__(self, width=1600, height=1200):
        self.fbdir = tempfile.mkdtemp(prefix="brevant-xvfb-")
        r, w = os.pipe()
        # -noreset: by default the server resets when its last client leaves,
        # and the reset drops every connection still in its handshake. A test
        # starts one app after another while xwininfo comes and goes, so an
        # app connecting as the last xwininfo left would find no display
        # ("cannot open the display"); a slower machine widens that window.
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp",
             "-noreset", "-fbdir", self.fbdir],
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

    def untitled_window(self):
        """Where brevant's shown top-level window without a title is (the
        toolkit's question about replacing a file has none): (x, y, width,
        height), or None."""
        run = subprocess.run(["xwininfo", "-root", "-children", "-display", self.display], capture_output=True,
                             text=True)
        for line in run.stdout.splitlines():
            m = re.match(r'\s*0x[0-9a-f]+ \(has no name\): \("brevant" "Brevant"\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)',
                         line)
            if m and int(m[1]) > 1 and int(m[2]) > 1:
                return int(m[3]), int(m[4]), int(m[1]), int(m[2])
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

    def window_origin(self, window):
        """The window's top-left corner on the screen."""
        out = subprocess.run(["xwininfo", "-id", str(window), "-display", self.display], capture_output=True,
                             text=True, check=True).stdout
        at = {}
        for line in out.splitlines():
            k, _, v = line.strip().partition(":")
            if k in ("Absolute upper-left X", "Absolute upper-left Y"):
                at[k[-1]] = int(v)
        return at["X"], at["Y"]

    def window_at(self, title_start):
        """The first top-level window whose name begins with the text and its
        top-left corner on the screen: (id, x, y), or None while there is none
        (or it went between the two looks)."""
        window = self.window_id(title_start)
        if not window:
            return None
        try:
            return (window, *self.window_origin(window))
        except subprocess.CalledProcessError:
            return None

    def window_name(self, window):
        out = subprocess.run(["xwininfo", "-id", str(window), "-display", self.display], capture_output=True,
                             text=True).stdout
        for line in out.splitlines():
            if line.startswith("xwininfo: Window id:"):
                name = line.split('"', 1)
                return name[1].rsplit('"', 1)[0] if len(name) == 2 else ""
        return None

    def click(self, x, y):
        """A left click at a screen point, through the X server's test
        extension: the pointer moves there, the button goes down and up."""
        x11 = ctypes.CDLL("libX11.so.6")
        xtst = ctypes.CDLL("libXtst.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
        xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        d = x11.XOpenDisplay(self.display.encode())
        if not d:
            raise RuntimeError("cannot open " + self.display)
        try:
            xtst.XTestFakeMotionEvent(d, -1, int(x), int(y), 0)
            x11.XSync(d, 0)
            time.sleep(0.15)
            xtst.XTestFakeButtonEvent(d, 1, 1, 0)
            x11.XSync(d, 0)
            time.sleep(0.05)
            xtst.XTestFakeButtonEvent(d, 1, 0, 0)
            x11.XSync(d, 0)
        finally:
            x11.XCloseDisplay(d)

    def bar_buttons(self, window, bar_height=54):
        """The shown buttons of the window's bar, right to left, as (x0, x1, y)
        screen spans with the colour of each one's face: what stands apart
        from the bar's background along the row through the buttons."""
        wx, wy = self.window_origin(window)
        shot = self.screenshot()
        y = wy + 16 + 19  # the bar's padding, then the middle of its 38-point row
        row = shot[y, wx:]
        bg = np.array([0x1A, 0x1C, 0x29])
        ink = np.abs(row.astype(int) - bg).max(axis=1) > 12
        spans, start, gap = [], None, 0
        for x, on in enumerate(ink):
            if on:
                if start is None:
                    start = x
                gap = 0
            elif start is not None:
                gap += 1
                if gap > 6:
                    spans.append((start, x - gap))
                    start = None
        spans = [s for s in spans if s[1] - s[0] >= 30]
        out = []
        for x0, x1 in reversed(spans):
            face = shot[y - 8, wx + x0 + 3]  # above the label, inside the border
            out.append((wx + x0, wx + x1, y, tuple(int(c) for c in face)))
        return out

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


def process_tree(root):
    """The pids of the process and all its descendants, with the name and the
    CPU time (seconds) of each, from /proc: its own and that of its ended
    children, so the sum over the tree does not drop when a child ends."""
    parent, info = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        pid = int(entry)
        parent[pid] = int(fields[1])
        info[pid] = (name, sum(int(t) for t in fields[11:15]) / os.sysconf("SC_CLK_TCK"))
    tree, todo = {}, [root]
    while todo:
        pid = todo.pop()
        if pid in info and pid not in tree:
            tree[pid] = info[pid]
            todo.extend(c for c, pp in parent.items() if pp == pid)
    return tree


def files_state(folder, ignore=("alive.json",)):
    """The (path, size, modification time) of every file under the folder,
    but the heartbeat's, which changes while nothing else goes on."""
    out = set()
    for root, dirs, files in os.walk(folder):
        for name in files:
            if name in ignore:
                continue
            path = os.path.join(root, name)
            try:
                st = os.lstat(path)
            except OSError:
                continue
            out.add((path, st.st_size, st.st_mtime_ns))
    return frozenset(out)


# The programs brevant starts for the work a test waits on: while one runs,
# that work is under way (each has its own time budget).
WORKERS = ("sorvenna", "starhush", "brevant-tool", "lr-tool", "setup-tool", "align-tool")


class AppUnderXvfb(TempHome):
    """Runs brevant in a private Xvfb. A build configured without GTK says so
    instead of opening a window, and the tests then fail under CI (skip
    elsewhere); every app a test started is stopped at its end.

    A wait on the app lasts while it works, not a fixed time: see until()."""

    # No sign of work for this long ends a wait; CAP ends any wait.
    QUIET = 120
    CAP = 900

    @classmethod
    def setUpClass(cls):
        require("Xvfb", "xwininfo")
        with tempfile.TemporaryDirectory() as d:
            probe = subprocess.run([APP, "--job", d], capture_output=True, text=True, timeout=300,
                                   env={k: v for k, v in os.environ.items() if k != "DISPLAY"})
        if "has no window" in probe.stderr:
            missing("brevant's window (GTK 3 and WebKitGTK 4.1, from libgtk-3-dev and libwebkit2gtk-4.1-dev)")
        cls.x = Xvfb()

    def until(self, p, check, what, step=0.2, quiet=None, cap=None):
        """Polls check() until it answers something true, and returns that.
        The wait lasts while brevant `p` works: it fails at once when the app
        has ended (unless check() then holds), after `quiet` seconds without a
        sign of work, and after `cap` seconds in all. Signs of work: a worker
        program (the solver, the engine, a tool) running under the app, a
        file under the test's folder (the job, the home, the app's log)
        written, or the app's processes busy (see below)."""
        quiet = self.QUIET if quiet is None else quiet
        cap = self.CAP if cap is None else cap
        start = last_sign = last_look = time.monotonic()
        files, cpu = None, None
        while True:
            v = check()
            if v:
                return v
            if p.poll() is not None:
                v = check()
                if v:
                    return v
                self.fail(f"{what}: brevant ended (exit {p.returncode}): {self.log_tail(p)}")
            now = time.monotonic()
            # The look for signs of work costs more than a check: once a second.
            if cpu is not None and now - last_look < 1:
                time.sleep(step)
                continue
            last_look = now
            tree = process_tree(p.pid)
            busy = sum(t for _, t in tree.values())
            state = files_state(self.tmp)
            # An idle window spends a little CPU on its timers: a tenth of a
            # core since the last sign is work.
            spent = cpu is None or busy - cpu >= max(1.0, 0.1 * (now - last_sign))
            if spent or state != files or any(name in WORKERS for name, _ in tree.values()):
                last_sign, files, cpu = now, state, busy
            if now - last_sign > quiet:
                self.fail(f"{what}: no sign of work for {quiet} s: {self.log_tail(p)}")
            if now - start > cap:
                self.fail(f"{what}: not after {cap} s: {self.log_tail(p)}")
            time.sleep(step)

    def log_tail(self, p, n=2000):
        p.log.flush()
        with open(p.log.name, encoding="utf-8", errors="replace") as f:
            return f.read()[-n:]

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

    def spawn(self, args, env, cwd=None):
        """Starts brevant with the arguments and environment; standard error
        goes to a file (a pipe nobody reads could fill), kept as `p.log`."""
        log = open(os.path.join(self.tmp, f"brevant-{len(self.procs)}.log"), "w+", encoding="utf-8")
        p = subprocess.Popen([APP, *args], env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=log)
        p.log = log
        self.procs.append(p)
        return p

    def launch(self, job, extra, env):
        """Starts brevant on the job with the given environment."""
        return self.spawn(["--job", job, *extra], env)

    def start_lightroom(self, runtime, *args, **extra):
        """Starts brevant's Lightroom window with its own runtime folder, so a
        picture never goes to another test's running window."""
        env = self.env(DISPLAY=self.x.display, BREVANT_AUTOTEST="1", XDG_RUNTIME_DIR=runtime, **extra)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")  # GTK and WebKit keep theirs for the process's life
        return self.spawn(list(args), env)

    def m42_photo(self, name):
        """The M 42 sample as an 8-bit TIFF (or the format `name` says) in a photos folder."""
        folder = os.path.join(self.tmp, "photos")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        Image.open(os.path.join(SAMPLES, "m42.png")).convert("RGB").save(path)
        return path

    def bar_now(self, p):
        """The window and its bar buttons (right to left) as they are drawn
        now, or None while the app runs without them (or has ended)."""
        if p.poll() is not None:
            return None
        window = self.x.window_id("Loomstead")
        if not window:
            return None
        try:
            return window, self.x.bar_buttons(window)
        except (subprocess.CalledProcessError, KeyError, ValueError, IndexError):
            return None

    def origin_now(self, p):
        """The Loomstead window's top-left corner on screen now, or None while
        the app runs without its window (or has ended)."""
        if p.poll() is not None:
            return None
        at = self.x.window_at("Loomstead")
        return at and at[1:]

    def face_centre(self, p, face, width, height=None):
        """The centre of the pixels wearing `face` (within 3 in each channel)
        in the top-left width x height of the Loomstead window as drawn now,
        or None while there are fewer than 300 (no such button) or the app
        runs without its window (or has ended)."""
        origin = self.origin_now(p)
        if not origin:
            return None
        wx, wy = origin
        shot = self.x.screenshot()[wy:wy + height if height else None, wx:wx + width].astype(int)
        ys, xs = np.nonzero(np.abs(shot - face).max(axis=2) <= 3)
        if len(ys) < 300:
            return None
        return wx + int(xs.mean()), wy + int(ys.mean())

    def apply_ready(self, p, what="Apply never came on after the solve"):
        """Waits while the app works (until()) until the window's Apply
        button is enabled (its face in the accent colour) and the bar stands
        still (the same buttons in two screenshots running, so a click lands
        where they are drawn); the window and its bar buttons, right to left."""
        last = [None]

        def ready():
            now = self.bar_now(p)
            if not now:
                return None
            window, buttons = now
            seen, last[0] = last[0], now
            if buttons and max(abs(a - b) for a, b in zip(buttons[0][3], (0x2F, 0x7C, 0xF6))) <= 6:
                if seen == (window, buttons):
                    return window, buttons
            return None
        return self.until(p, ready, what, step=0.5)

    def click_button(self, button):
        x0, x1, y, _ = button
        self.x.click((x0 + x1) // 2, y)

    def ended(self, p):
        """The exit status and standard error of the app once it has ended,
        waiting while it works (until())."""
        self.until(p, lambda: p.poll() is not None, "brevant did not end")
        p.log.seek(0)
        return p.returncode, p.log.read()

    def finish(self, p):
        code, log = self.ended(p)
        self.assertEqual(code, 0, log[-2000:])
