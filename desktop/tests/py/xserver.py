"""A private Xvfb for the window tests, with its frame buffer in a file
(XWD) so that a test can read what the screen shows."""
import os
import shutil
import subprocess
import tempfile
import time

import numpy as np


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
