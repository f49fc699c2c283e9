#!/usr/bin/env python3
"""Writes the reports the browser tests open, each with `sorvenna --html`:

  sample/     the m31 sample picture;
  linear/     a rendered linear FITS frame of the real sky (valid photometry);
  wide/       a rendered 6000 x 4000 wide frame whose solution carries a warp;
  landscape/  a star field over a textured bright band (band edges in band.json);
  nophot/     the sample report with its calibration taken away;
  nobg/       the sample report without its background picture;
  big/        the wide report with 3000 deep-sky objects and 60,000 catalogue stars;
  bench/      (only when asked for) the same with 20,000 catalogue stars, for the benchmark.

usage: make_reports.py --sorvenna BIN --synth BIN --index DIR --out DIR [--only a,b]
"""
import argparse
import json
import os
import random
import re
import shutil
import subprocess
import sys

import numpy as np
from PIL import Image

SAMPLE = os.path.join(os.environ.get("LOOMSTEAD_DATA_DIR", os.path.join(os.path.dirname(__file__), "../../../data")), "samples", "m31.png")


def solve(a, folder, image):
    os.makedirs(folder, exist_ok=True)
    r = subprocess.run([a.sorvenna, "--index", a.index, "--image", image, "--html", os.path.join(folder, "preview.html"),
                        "--json-out", os.path.join(folder, "result.json")], capture_output=True, text=True, timeout=300)
    res = json.load(open(os.path.join(folder, "result.json")))
    if res.get("status") != "solved" or not os.path.exists(os.path.join(folder, "preview.html")):
        sys.exit(f"make_reports: {image} did not solve: {r.stdout[-400:]} {r.stderr[-400:]}")


def synth(a, folder, *args):
    os.makedirs(folder, exist_ok=True)
    subprocess.run([a.synth, "--out-dir", folder, "--count", "1", *args], check=True, capture_output=True, timeout=300)
    return os.path.join(folder, "frame-000." + ("png" if "png" in args else "fits"))


# Replaces one block of the page's data line (and of the data file).
def replace_blocks(folder, blocks):
    page = os.path.join(folder, "preview.html")
    text = open(page, encoding="utf-8").read()
    for name, value in blocks.items():
        enc = json.dumps(value, separators=(",", ":")).replace("<", "\\u003c")
        start = text.index(("const " if name == "META" else ", ") + name + "=") + len(name) + (7 if name == "META" else 3)
        end = json.JSONDecoder().raw_decode(text, start)[1]
        text = text[:start] + enc + text[end:]
    open(page, "w", encoding="utf-8").write(text)


def landscape(a, out):
    work = os.path.join(out, "landscape-src")
    png = synth(a, work, "--width", "1500", "--height", "1000", "--ra", "266", "--dec", "-28", "--fov-min", "12",
                "--fov-max", "12", "--format", "png")
    raw = np.asarray(Image.open(png)).astype(np.float64)
    grey = np.clip((raw - np.median(raw) + 30) / 4000, 0, 1) ** 0.5 * 255   # a display stretch of the linear frame
    img = np.repeat(grey[..., None], 3, axis=2)
    h, w = img.shape[:2]
    rng = np.random.default_rng(5)
    xs = np.arange(w)
    edge = (0.66 + 0.08 * xs / (w - 1)) * h            # a gently tilted ridge line
    # Texture on several scales, bright and brownish: rocks and trees, not stars.
    tex = np.zeros((h, w))
    for s in (3, 9, 27):
        small = rng.random((h // s + 2, w // s + 2))
        tex += np.kron(small, np.ones((s, s)))[:h, :w] * (60 / s ** 0.3)
    base = 70 + tex
    band = np.arange(h)[:, None] >= edge[None, :]
    fore = np.stack([base * 1.05, base * 0.9, base * 0.7], axis=2)
    img = np.where(band[..., None], np.clip(fore, 0, 255), img)
    folder = os.path.join(out, "landscape")
    os.makedirs(folder, exist_ok=True)
    pic = os.path.join(work, "landscape.png")
    Image.fromarray(img.astype(np.uint8)).save(pic)
    solve(a, folder, pic)
    json.dump({"edges": [float(edge[min(w - 1, round(w * i / 16))] / h) for i in range(17)]},
              open(os.path.join(folder, "band.json"), "w"))


def big(out, name="big", n_stars=60000):
    src, folder = os.path.join(out, "wide"), os.path.join(out, name)
    shutil.copytree(src, folder, dirs_exist_ok=True)
    data = json.load(open(os.path.join(src, "preview.json")))
    meta = data["meta"]
    w, h = meta["w"], meta["h"]
    rnd = random.Random(11)
    types = [("G", "Galaxy"), ("OCl", "Open cluster"), ("GCl", "Globular cluster"), ("EmN", "Emission nebula"),
             ("PN", "Planetary nebula"), ("RfN", "Reflection nebula")]
    dso = []
    for i in range(3000):
        kind = "M" if i < 110 else ("NGC" if i < 2200 else "IC")
        tc, t = types[i % len(types)]
        num = i + 1 if kind == "M" else i
        dso.append({"x": round(rnd.uniform(0, w), 1), "y": round(rnd.uniform(0, h), 1),
                    "n": f"{'M' if kind == 'M' else kind + ' '}{num}", "k": kind, "t": t, "tc": tc,
                    "m": round(rnd.uniform(4, 15), 2), "r": round(rnd.uniform(2, 60), 1),
                    "ra": round(rnd.uniform(260, 300), 5), "de": round(rnd.uniform(-10, 30), 5)})
    stars = [{"x": round(rnd.uniform(0, w), 1), "y": round(rnd.uniform(0, h), 1), "v": round(min(18.5, 3 + 15 * rnd.random() ** 0.3), 2),
              "id": f"UCAC4 {400 + i // 1000}-{i:06d}", "n": "", "ra": round(rnd.uniform(260, 300), 6),
              "de": round(rnd.uniform(-10, 30), 6)} for i in range(n_stars)]
    stars.sort(key=lambda s: s["v"])
    replace_blocks(folder, {"DSO": dso, "CATALOG": stars})


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sorvenna", required=True)
    p.add_argument("--synth", required=True)
    p.add_argument("--index", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--only", default="sample,linear,wide,landscape,nophot,nobg,big")
    a = p.parse_args()
    only = set(a.only.split(","))
    os.makedirs(a.out, exist_ok=True)
    if only & {"sample", "nophot", "nobg"}:
        solve(a, os.path.join(a.out, "sample"), SAMPLE)
    if "linear" in only:
        solve(a, os.path.join(a.out, "linear"), synth(a, os.path.join(a.out, "linear-src"), "--width", "1200", "--height", "900",
                                                      "--ra", "83.8", "--dec", "-5.4", "--fov-min", "5", "--fov-max", "5"))
    if only & {"wide", "big"}:
        solve(a, os.path.join(a.out, "wide"), synth(a, os.path.join(a.out, "wide-src"), "--kind", "wide", "--fovs", "30",
                                                    "--seed", "3", "--ra", "280", "--dec", "10"))
        shutil.rmtree(os.path.join(a.out, "wide-src"))
        if '"warp"' not in open(os.path.join(a.out, "wide", "preview.json")).read():
            sys.exit("make_reports: the wide solution carries no warp")
    if "landscape" in only:
        landscape(a, a.out)
    if "nophot" in only:
        folder = os.path.join(a.out, "nophot")
        shutil.copytree(os.path.join(a.out, "sample"), folder, dirs_exist_ok=True)
        replace_blocks(folder, {"PHOT": {"ok": False, "warn": "Too few catalogue stars with photometry"}})
    if "nobg" in only:
        folder = os.path.join(a.out, "nobg")
        shutil.copytree(os.path.join(a.out, "sample"), folder, dirs_exist_ok=True)
        os.remove(os.path.join(folder, "preview.jpg"))
    if "big" in only:
        big(a.out)
    if "bench" in only:   # the drawing benchmark's report: 3000 objects, 20,000 stars
        big(a.out, "bench", 20000)


if __name__ == "__main__":
    main()
