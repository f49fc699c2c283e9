#!/usr/bin/env python3
"""Benchmarks of the headless Lightroom runs, each against its baseline in the
same run:

  solo   brevant --lr-job J --headless (metadata-only) of a 6000 x 4000 picture
         rendered from the real catalogue, against the bare sorvenna solve of
         the same picture with the same index (`--index I --image P
         --json-out R`); prints both medians and the ratio (goal: at most 1.2).
  batch  a metadata batch of 8 real pictures (the five samples and three of
         them mirrored) with QY_PERF_BATCH on against off; prints both
         medians and the speed-up (goal: at least 2.5 on 8 cores).

    lr_headless_bench.py --app build/release/desktop/brevant \
        --sorvenna build/release/solver/sorvenna --synth build/release/solver/synth-frame \
        [--part solo|batch|both] [--repeat 3] [--keep DIR]

Pin it to the cores to be measured (taskset -c ...). Each run gets a fresh
HOME (the solve cache and hints start empty) and BREVANT_AUTOTEST=1."""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image, ImageOps

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "../../data")


def env_for(home, **extra):
    e = dict(os.environ)
    e["HOME"] = home
    e.pop("XDG_DATA_HOME", None)
    for k in ("QY_PERF_TRACE", "QY_PERF_COLD", "QY_PERF_BATCH"):
        e.pop(k, None)
    e["BREVANT_AUTOTEST"] = "1"
    e.update(extra)
    return e


def timed(cmd, env):
    t0 = time.perf_counter()
    r = subprocess.run(cmd, capture_output=True, text=True, env=env)
    dt = time.perf_counter() - t0
    if r.returncode != 0:
        sys.exit(f"{' '.join(cmd)} exited {r.returncode}: {r.stderr.strip()}")
    return dt, r.stdout


def default_index(app):
    return os.path.join(os.path.dirname(os.path.abspath(app)), "resources", "catalogs", "ucac4-min")


def solo(args, work):
    frames = os.path.join(work, "frames")
    subprocess.run([args.synth, "--out-dir", frames, "--count", "1", "--seed", "7", "--width", "6000", "--height",
                    "4000", "--fovs", "8", "--format", "png", "--min-abs-b", "20"], check=True, capture_output=True)
    png = os.path.join(frames, sorted(f for f in os.listdir(frames) if f.endswith(".png"))[0])
    picture = os.path.join(work, "input.tif")
    # The plug-in hands over an 8-bit RGB TIFF of the stretched picture.
    a = np.asarray(Image.open(png), np.float64)
    bg = float(np.median(a))
    v = np.sqrt(np.clip((a - bg) / (a.max() - bg), 0, 1)) * 255
    Image.fromarray(np.repeat(v.astype(np.uint8)[..., None], 3, axis=2)).save(picture)
    index = default_index(args.app)
    ours, bare = [], []
    for i in range(args.repeat):
        home = tempfile.mkdtemp(dir=work)
        job = os.path.join(home, "job")
        os.makedirs(job)
        shutil.copy(picture, os.path.join(job, "input.tif"))
        with open(os.path.join(job, "lr-request.json"), "w") as f:
            json.dump({"mode": "metadata-only"}, f)
        dt, out = timed([args.app, "--lr-job", job, "--headless"], env_for(home))
        if out.splitlines()[-1] != "HEADLESS_OK metadata-only":
            sys.exit(f"the headless run did not solve: {out}")
        ours.append(dt)
        dt, _ = timed([args.sorvenna, "--index", index, "--image", picture, "--json-out",
                       os.path.join(home, "bare.json")], env_for(home))
        bare.append(dt)
    o, b = statistics.median(ours), statistics.median(bare)
    print(f"solo 6000x4000 metadata-only: brevant {o:.3f} s, bare sorvenna {b:.3f} s, ratio {o / b:.3f} "
          f"(medians of {args.repeat})")


def batch(args, work):
    samples = json.load(open(os.path.join(DATA, "samples", "samples.json"), encoding="utf-8"))
    pictures = []
    for s in samples:
        pictures.append(os.path.join(DATA, "samples", s["file"]))
    for s in samples[:3]:
        mirrored = os.path.join(work, "mirrored-" + s["file"])
        ImageOps.mirror(Image.open(os.path.join(DATA, "samples", s["file"])).convert("RGB")).save(mirrored)
        pictures.append(mirrored)
    times = {"on": [], "off": []}
    for i in range(args.repeat):
        for switch in ("on", "off"):
            home = tempfile.mkdtemp(dir=work)
            batch_file = os.path.join(home, "lr-batch.json")
            with open(batch_file, "w") as f:
                json.dump([{"id": f"p{n}", "input_path": p} for n, p in enumerate(pictures)], f)
            extra = {} if switch == "on" else {"QY_PERF_BATCH": "off"}
            dt, out = timed([args.app, "--lr-batch", batch_file], env_for(home, **extra))
            if not out.splitlines()[-1].startswith("HEADLESS_OK metadata-batch"):
                sys.exit(f"the batch did not end: {out}")
            times[switch].append(dt)
            print(f"  batch {switch}: {dt:.3f} s  {out.splitlines()[-1]}")
    on, off = statistics.median(times["on"]), statistics.median(times["off"])
    print(f"batch of {len(pictures)}: QY_PERF_BATCH on {on:.3f} s, off {off:.3f} s, speed-up {off / on:.2f} "
          f"(medians of {args.repeat}, {len(os.sched_getaffinity(0))} cores)")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--app", required=True)
    p.add_argument("--sorvenna", required=True)
    p.add_argument("--synth", required=True)
    p.add_argument("--part", default="both", choices=["solo", "batch", "both"])
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--keep")
    args = p.parse_args()
    work = args.keep or tempfile.mkdtemp(prefix="lr-headless-bench-")
    os.makedirs(work, exist_ok=True)
    try:
        if args.part in ("solo", "both"):
            solo(args, work)
        if args.part in ("batch", "both"):
            batch(args, work)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
