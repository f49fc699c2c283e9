"""Planes made by code, 32-bit float FITS files and quillan_lab runs for the image-operation comparisons."""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

W, H = 4000, 3000


def star_field(w=W, h=H, seed=1, stars=6000):
    """A sky of 0.1 with noise 0.005, a gentle gradient and Gaussian stars (sigma 1.2 .. 3)."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    p = (0.1 + 0.02 * x / w + 0.01 * y / h + rng.normal(0, 0.005, (h, w))).astype(np.float32)
    for cx, cy, amp, s in zip(rng.uniform(0, w, stars), rng.uniform(0, h, stars),
                              rng.uniform(0.01, 0.8, stars) ** 2, rng.uniform(1.2, 3.0, stars)):
        r = int(4 * s) + 1
        x0, x1, y0, y1 = max(0, int(cx) - r), min(w, int(cx) + r + 1), max(0, int(cy) - r), min(h, int(cy) + r + 1)
        yy, xx = np.mgrid[y0:y1, x0:x1]
        p[y0:y1, x0:x1] += (amp * np.exp(-((xx - cx) ** 2 + (yy - cy) ** 2) / (2 * s * s))).astype(np.float32)
    return p


def write_fits(path, plane):
    plane = np.ascontiguousarray(plane, dtype=">f4")
    h, w = plane.shape
    cards = ["SIMPLE  =                    T", "BITPIX  =                  -32", "NAXIS   =                    2",
             f"NAXIS1  = {w:>20}", f"NAXIS2  = {h:>20}", "END"]
    header = "".join(c.ljust(80) for c in cards)
    header += " " * (-len(header) % 2880)
    data = plane.tobytes()
    with open(path, "wb") as f:
        f.write(header.encode("ascii"))
        f.write(data)
        f.write(b"\0" * (-len(data) % 2880))


def read_fits(path):
    with open(path, "rb") as f:
        raw = f.read()
    keys, off = {}, 0
    while True:
        block = raw[off:off + 2880].decode("ascii")
        off += 2880
        done = False
        for i in range(0, 2880, 80):
            card = block[i:i + 80]
            if card.startswith("END"):
                done = True
                break
            if card[8:10] == "= ":
                keys[card[:8].strip()] = card[10:].split("/")[0].strip()
        if done:
            break
    w, h = int(keys["NAXIS1"]), int(keys["NAXIS2"])
    n = int(keys.get("NAXIS3", "1")) if keys["NAXIS"] == "3" else 1
    a = np.frombuffer(raw, dtype=">f4", count=w * h * n, offset=off).astype(np.float32)
    return a.reshape((n, h, w))[0] if n == 1 else a.reshape((n, h, w))


def lab_binary():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    path = os.environ.get("QUILLAN_LAB", os.path.join(root, "build", "release", "engine", "tools", "quillan_lab",
                                                      "quillan_lab"))
    if not os.access(path, os.X_OK):
        sys.exit(f"quillan_lab not found at {path}: build it (cmake --build build/release --target quillan_lab) "
                 "or set QUILLAN_LAB")
    return path


class Lab:
    """Runs quillan_lab on planes written to a private folder."""

    def __init__(self, threads=None):
        self.dir = tempfile.TemporaryDirectory(prefix="quillan-lab-")
        self.bin = lab_binary()
        self.threads = threads
        self.inputs = {}

    def run(self, plane, op, repeat=1, **keys):
        key = id(plane)
        if key not in self.inputs:
            path = os.path.join(self.dir.name, f"in{len(self.inputs)}.fits")
            write_fits(path, plane)
            self.inputs[key] = (path, plane)
        out = os.path.join(self.dir.name, "out.fits")
        cmd = [self.bin] + (["--threads", str(self.threads)] if self.threads else []) + \
              ["op", op, "--in", self.inputs[key][0], "--out", out, "--repeat", str(repeat)] + \
              [f"{k}={v}" for k, v in keys.items()]
        res = subprocess.run(cmd, capture_output=True, text=True)
        if res.returncode != 0:
            sys.exit(f"quillan_lab {op} failed: {res.stderr.strip()}")
        return read_fits(out), json.loads(res.stdout)


def rank_footprint(fwhm):
    """The round footprint and 20 % rank that quillan_lab's footprint_rank_filter builds from the FWHM."""
    e = int(np.float32(2.5) * np.float32(fwhm))
    side, half = e | 1, e // 2
    r2 = float((side // 2) ** 2)
    fp = np.zeros((2 * half + 1, 2 * half + 1), dtype=bool)
    for dy in range(-half, half + 1):
        for dx in range(-half, half + 1):
            fp[dy + half, dx + half] = dy * dy + dx * dx <= r2
    n = int(fp.sum())
    rank = min(n - 1, int(np.floor(0.2 * (n - 1) + 0.5)))
    return fp, rank
