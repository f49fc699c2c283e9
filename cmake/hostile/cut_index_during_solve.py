#!/usr/bin/env python3
"""Runs sorvenna on a copy of its index and cuts the copy short while the
solve reads it: the copy is truncated once sorvenna has mapped it, and the
search then reads past the new end. Prints sorvenna's standard output and
standard error and ends with its exit status; the copy and the star list are
removed afterwards.

    cut_index_during_solve.py SORVENNA INDEX_DIR WORK_DIR"""
import glob
import os
import random
import shutil
import subprocess
import sys
import time


def main(argv):
    exe, index_dir, work = argv[1:4]
    source = max(glob.glob(os.path.join(index_dir, "*.vxidx")), key=os.path.getsize)
    copy = os.path.join(work, "cut-short.vxidx")
    stars = os.path.join(work, "unsolvable-stars.csv")
    try:
        shutil.copyfile(source, copy)
        rng = random.Random(1)
        with open(stars, "w") as f:
            f.write("x,y,flux\n")
            for i in range(300):
                f.write("%.2f,%.2f,%d\n" % (rng.uniform(0, 2000), rng.uniform(0, 1500), 1000 - i))
        p = subprocess.Popen([exe, "--index", copy, "--stars", stars, "--width", "2000", "--height", "1500",
                              "--timeout-ms", "20000"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        maps = "/proc/%d/maps" % p.pid
        while p.poll() is None:
            try:
                with open(maps) as m:
                    if copy in m.read():
                        break
            except OSError:
                break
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
