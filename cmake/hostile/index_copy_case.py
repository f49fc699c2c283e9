#!/usr/bin/env python3
"""Runs sorvenna, over an unsolvable star list, on a copy of its index that
is damaged one of two ways, prints sorvenna's standard output and standard
error and ends with its exit status; the copy and the star list are removed
afterwards.

    index_copy_case.py cut SORVENNA INDEX_DIR WORK_DIR
        the copy is cut short once sorvenna has mapped it, so that the
        search reads past its new end
    index_copy_case.py flip SORVENNA INDEX_DIR WORK_DIR
        300,000 bytes of the copy after its tier descriptors are set to
        random values (a fixed seed) before the run"""
import glob
import mmap
import os
import random
import shutil
import subprocess
import sys
import time

FLIPS = 300000


def flip(path):
    rng = random.Random(7)
    first = 64 + 128 * 64  # past any header and descriptors the copy may have
    with open(path, "r+b") as f:
        with mmap.mmap(f.fileno(), 0) as m:
            for _ in range(FLIPS):
                m[rng.randrange(first, len(m))] = rng.randrange(256)


def mapped(pid, path):
    try:
        with open("/proc/%d/maps" % pid) as m:
            return path in m.read()
    except OSError:
        return True  # gone: nothing more to wait for


def main(argv):
    mode, exe, index_dir, work = argv[1:5]
    source = max(glob.glob(os.path.join(index_dir, "*.vxidx")), key=os.path.getsize)
    copy = os.path.join(work, "damaged.vxidx")
    stars = os.path.join(work, "unsolvable-stars.csv")
    try:
        shutil.copyfile(source, copy)
        if mode == "flip":
            flip(copy)
        rng = random.Random(1)
        with open(stars, "w") as f:
            f.write("x,y,flux\n")
            for i in range(300):
                f.write("%.2f,%.2f,%d\n" % (rng.uniform(0, 2000), rng.uniform(0, 1500), 1000 - i))
        p = subprocess.Popen([exe, "--index", copy, "--stars", stars, "--width", "2000", "--height", "1500",
                              "--timeout-ms", "20000"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if mode == "cut":
            while p.poll() is None and not mapped(p.pid, copy):
                time.sleep(0.01)
            os.truncate(copy, 1 << 20)
        out, err = p.communicate()
        sys.stdout.buffer.write(out)
        sys.stderr.buffer.write(err)
        return p.returncode if p.returncode >= 0 else 128 - p.returncode
    finally:
        for f in (copy, stars):
            if os.path.exists(f):
                os.remove(f)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
