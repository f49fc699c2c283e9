#!/usr/bin/python3
"""Installing one catalogue part against the plain tools, in one run: setup-tool
install-parts fetching a 1 GB part from a local HTTPS server (download,
SHA-256, unpack) against curl -o, sha256sum and tar -x of the same file from
the same server. Goal: ours at most 1.15x the tools' time. Pin it to a few
cores with taskset; each side runs --repeat times and the medians are
compared.

  taskset -c 11-14 desktop/bench/install_bench.py [--tool build/release/desktop/setup-tool] [--mb 1024]
"""
import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../tests/py"))
from https_server import HttpsServer, Route  # noqa: E402


def make_part(folder, mb):
    """A tar holding ucac4-min/ with one file of incompressible bytes."""
    payload = os.path.join(folder, "z001")
    with open(payload, "wb") as f:
        block = os.urandom(1 << 20)
        for i in range(mb):
            f.write(block[i % 251:] + block[:i % 251])
    tar = os.path.join(folder, "ucac4-min.tar")
    with tarfile.open(tar, "w", format=tarfile.GNU_FORMAT) as t:
        t.add(payload, arcname="ucac4-min/z001")
    os.remove(payload)
    h = hashlib.sha256()
    with open(tar, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return tar, h.hexdigest()


def timed(cmd, env):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, env=env, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", default=os.path.join(here, "../../build/release/desktop/setup-tool"))
    ap.add_argument("--mb", type=int, default=1024)
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="install-bench-")
    try:
        tar, sha = make_part(work, a.mb)
        size = os.path.getsize(tar)
        with HttpsServer(work, {"/ucac4-min.tar": Route(tar)}) as srv:
            url = srv.url("/ucac4-min.tar")
            manifest = os.path.join(work, "catalogs.json")
            with open(manifest, "w") as f:
                json.dump({"parts": [{"name": "ucac4-min", "url": url, "bytes": size, "sha256": sha}]}, f)
            home = os.path.join(work, "home")
            env = dict(os.environ, HOME=home, BREVANT_CA_FILE=srv.cert)
            env.pop("XDG_DATA_HOME", None)
            ours, tools = [], []
            for _ in range(a.repeat):
                root = os.path.join(work, "root")
                ours.append(timed([a.tool, "install-parts", "--manifest", manifest, "--root", root], env))
                shutil.rmtree(root)
                shutil.rmtree(home)
                out = os.path.join(work, "plain")
                os.makedirs(out)
                got = os.path.join(work, "got.tar")
                t = timed(["curl", "-sS", "-f", "--cacert", srv.cert, "-o", got, url], env)
                t += timed(["sha256sum", got], env)
                t += timed(["tar", "-x", "-f", got, "-C", out], env)
                tools.append(t)
                shutil.rmtree(out)
                os.remove(got)
        mo, mt = statistics.median(ours), statistics.median(tools)
        print(f"part of {size / 1e6:.0f} MB: setup-tool install-parts {mo:.2f} s, curl + sha256sum + tar {mt:.2f} s "
              f"(medians of {a.repeat}); ratio {mo / mt:.2f} (goal <= 1.15)")
        print("runs:", " ".join(f"{x:.2f}" for x in ours), "|", " ".join(f"{x:.2f}" for x in tools))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
