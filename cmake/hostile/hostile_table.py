#!/usr/bin/env python3
"""Runs one program over the hostile files of make_hostile.py under a 4 GB
address-space limit (ulimit -v 4000000) and checks every row: the run ends
within 30 s, answers in the program's ordinary error form, and leaves no
file behind in its output folder or in its temporary folder (TMPDIR).

    hostile_table.py sorvenna PATH --index DIR
    hostile_table.py sorvenna-convert PATH
    hostile_table.py starhush PATH --models DIR
    hostile_table.py gantrix PATH

--known-failure LABEL (repeatable) marks a row whose fault is known and
mended elsewhere: it is reported as a known failure while it fails, and
fails the table once it passes, so the mark is removed with the fault.
Exit status 0 when every row passes; otherwise one line per failed row."""
import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_hostile  # noqa: E402

LIMIT_KB = 4000000
TIME_LIMIT_S = 30

# The pictures every picture reader is run over, and the devices that stand for
# an endless stream.
PICTURES = [
    "deflate-strips-100000.tif",
    "truncated-65500.jpg",
    "truncated-20000.jpg",
    "declared-60000.png",
    "declared-30000.png",
    "declared-1000000-compressed.xisf",
    "declared-1000000.xisf",
    "nested-jpeg-starts.nef",
    "marker-chains.nef",
    "sparse-1000000.fits",
    "sparse-20000.fits",
    "truncated-header.fits",
    "/dev/zero",
]
FITS = [p for p in PICTURES if p.endswith(".fits")] + ["/dev/zero"]


def sanitized(program):
    """Whether the program carries AddressSanitizer."""
    try:
        with open(program, "rb") as f:
            return b"AddressSanitizer" in f.read()
    except OSError:
        return False


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (LIMIT_KB * 1024, LIMIT_KB * 1024))
    os.setpgrp()


def run(argv, env, stdin=b""):
    """(status, stdout, stderr, timed out)."""
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                         preexec_fn=limit_memory)
    try:
        out, err = p.communicate(stdin, timeout=TIME_LIMIT_S)
        return p.returncode, out, err, False
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, 9)
        out, err = p.communicate()
        return p.returncode, out, err, True


def leftovers(folder):
    found = []
    for root, dirs, files in os.walk(folder):
        found += [os.path.relpath(os.path.join(root, n), folder) for n in dirs + files]
    return found


def one_line(data):
    text = data.decode("utf-8", "replace").strip()
    return text.splitlines()


class Table:
    def __init__(self, files, known=()):
        self.files = files
        self.known = set(known)
        self.failures = []
        self.known_failures = []
        self.rows = 0

    def path(self, name):
        return name if name.startswith("/") else os.path.join(self.files, name)

    def row(self, label, argv, check, stdin=b"", keep=()):
        """Runs argv with a fresh output folder (argv may name it as {out})
        and a fresh TMPDIR; `check` gets (status, stdout, stderr) and returns
        a complaint or None. `keep`: names the output folder may hold."""
        self.rows += 1
        work = tempfile.mkdtemp(prefix="hostile-")
        try:
            out_dir = os.path.join(work, "out")
            tmp_dir = os.path.join(work, "tmp")
            os.makedirs(out_dir)
            os.makedirs(tmp_dir)
            env = dict(os.environ, TMPDIR=tmp_dir)
            args = [a.replace("{out}", out_dir) for a in argv]
            status, out, err, timed_out = run(args, env, stdin)
            why = []
            if timed_out:
                why.append("still running after %d s" % TIME_LIMIT_S)
            else:
                complaint = check(status, out, err)
                if complaint:
                    why.append(complaint)
            left = [n for n in leftovers(out_dir) if n not in keep] + ["TMPDIR/" + n for n in leftovers(tmp_dir)]
            if left:
                why.append("left behind: " + ", ".join(sorted(left)[:5]))
            if why:
                tail = err.decode("utf-8", "replace").strip().splitlines()[-1:] or [""]
                line = "%s: %s (status %s; stderr: %s)" % (label, "; ".join(why), status, tail[0][:200])
                (self.known_failures if label in self.known else self.failures).append(line)
            elif label in self.known:
                self.failures.append("%s: passes now; remove its --known-failure mark" % label)
        finally:
            shutil.rmtree(work, ignore_errors=True)


def sorvenna_error(name):
    """One JSON result, status "error", naming the file; exit status 3."""
    def check(status, out, err):
        lines = one_line(out)
        if status != 3:
            return "exit status %s, not 3" % status
        if len(lines) != 1:
            return "%d lines on standard output, not one result" % len(lines)
        try:
            result = json.loads(lines[0])
        except ValueError:
            return "standard output is not a JSON result"
        if result.get("status") != "error":
            return "status %r, not error" % result.get("status")
        if os.path.basename(name) not in result.get("error", ""):
            return "the error does not name the file: %r" % result.get("error", "")[:200]
        return None
    return check


def converter_error(status, out, err):
    lines = one_line(err)
    if status == 0:
        return "exit status 0"
    if len(lines) != 1 or not lines[0].startswith("Error: "):
        return "standard error is not one \"Error: \" line"
    return None


def starhush_error(status, out, err):
    lines = one_line(err)
    if status == 0:
        return "exit status 0"
    if not lines or not lines[-1].startswith("starhush: "):
        return "standard error does not end with a \"starhush: \" line"
    if out.strip():
        return "a run report on standard output"
    return None


def sorvenna_rows(t, exe, index):
    for name in PICTURES:
        t.row("sorvenna --image " + name,
              [exe, "--index", index, "--image", t.path(name), "--json-out", "{out}/result.json",
               "--html", "{out}/report.html", "--timeout-ms", "2000"], sorvenna_error(name))
    t.row("sorvenna --stars non-finite-stars.csv",
          [exe, "--index", index, "--stars", t.path("non-finite-stars.csv"), "--width", "100", "--height", "100",
           "--json-out", "{out}/result.json"], sorvenna_error("non-finite-stars.csv"))


def converter_rows(t, exe):
    for name in PICTURES:
        if name.endswith((".fits", ".xisf")):
            continue  # the converter refuses them by their first bytes
        t.row("sorvenna-convert " + name, [exe, "-s", "format", "tiff", t.path(name), "--out", "{out}/picture.tiff"],
              converter_error)


def starhush_rows(t, exe, models):
    for name in FITS:
        t.row("starhush --input " + name,
              [exe, "--models", models, "--stage", "starless", "--input", t.path(name), "--out-dir", "{out}",
               "--device", "cpu"], starhush_error)

    import hashlib

    def put(rel, data):
        path = t.path(rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def fits_bytes(width, height):
        cards = ["SIMPLE  = %20s" % "T", "BITPIX  = %20d" % -32, "NAXIS   = %20d" % 2, "NAXIS1  = %20d" % width,
                 "NAXIS2  = %20d" % height, "END"]
        head = "".join(c.ljust(80) for c in cards).encode()
        head += b" " * (-len(head) % 2880)
        data = b"\x3e\x80\x00\x00" * (width * height)  # 0.25 big-endian
        return head + data + b"\0" * (-len(data) % 2880)

    def digest(path):
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()

    def error_naming(*texts, extra=None):
        """Exit status 1, one "starhush: " line at the end that holds every text, no report."""
        def check(status, out, err):
            complaint = starhush_error(status, out, err)
            if complaint:
                return complaint
            if status != 1:
                return "exit status %s, not 1" % status
            last = one_line(err)[-1]
            for text in texts:
                if text not in last:
                    return "the error does not name %r: %r" % (text, last[:200])
            return extra() if extra else None
        return check

    picture = put("starhush/m31.fits", fits_bytes(64, 64))
    run = [exe, "--models", models, "--stage", "denoise", "--input", picture, "--out-dir", "{out}/run",
           "--device", "cpu"]

    # Manifests that nest without end, ask for an impossible tile, or are no regular file.
    put("starhush/nested/manifest.json", b"[" * 50000)
    huge_tile = json.dumps({"schema": 1, "stages": {"denoise": {"model": "net"}}, "models": {"net": {
        "version": "v", "files": {"fp32": {"file": "n.onnx", "sha256": "0" * 64}}, "inputs": ["image"],
        "image_channels": 1, "output": "image", "out_channels": 1, "tile": 18446744073709551615}}})
    put("starhush/tile/manifest.json", huge_tile.encode())
    os.makedirs(t.path("starhush/fifo"))
    os.mkfifo(t.path("starhush/fifo/manifest.json"))
    os.makedirs(t.path("starhush/zero"))
    os.symlink("/dev/zero", t.path("starhush/zero/manifest.json"))
    big = put("starhush/big/manifest.json", b" ")
    os.truncate(big, 1 << 30)
    for label, folder, texts in [
            ("50000 nested lists", "nested", ("FD-ML manifest", "nested more than 64 levels")),
            ("a tile of 2^64 - 1 pixels", "tile", ("FD-ML manifest", "tile 18446744073709551615")),
            ("a FIFO without a writer", "fifo", ("manifest.json", "a FIFO, not a regular file")),
            ("a link to /dev/zero", "zero", ("manifest.json", "a character device, not a regular file")),
            ("a sparse file of 1 GiB", "big", (big, "more than the 1 MiB a manifest may hold"))]:
        argv = list(run)
        argv[2] = t.path("starhush/" + folder)
        t.row("starhush manifest.json: " + label, argv, error_naming(*texts))

    # Inputs that are endless or no regular file, and text inputs over their cap.
    nebulae = put("starhush/nebulae.json", b" ")
    os.truncate(nebulae, 1 << 30)
    deep = put("starhush/deep-nebulae.json", b'{"nebulae":' + b"[" * 50000 + b"]" * 50000 + b"}")
    fifo = t.path("starhush/fifo/manifest.json")
    for label, extra, texts in [
            ("--nebulae /dev/zero", ["--nebulae", "/dev/zero"], ("--nebulae /dev/zero", "a character device")),
            ("--nebulae FIFO", ["--nebulae", fifo], ("--nebulae " + fifo, "a FIFO")),
            ("--nebulae sparse 1 GiB", ["--nebulae", nebulae], (nebulae, "more than the 16 MiB")),
            ("--nebulae 50000 nested lists", ["--nebulae", deep], (deep, "nested more than 16 levels")),
            ("--input FIFO", ["--input", fifo], ("--input " + fifo, "a FIFO")),
            ("--mask /dev/zero", ["--stage", "starless", "--mask", "/dev/zero"], ("--mask /dev/zero",)),
            ("--mask FIFO", ["--stage", "starless", "--mask", fifo], ("--mask " + fifo, "a FIFO"))]:
        t.row("starhush " + label, run + extra, error_naming(*texts))

    # Thread counts beyond the machine are lowered with a warning; the run succeeds.
    def lowered(status, out, err):
        if status != 0:
            return "exit status %s, not 0" % status
        if b"starhush: --threads " not in err:
            return "no warning that the thread count was lowered"
        try:
            json.loads(out)
        except ValueError:
            return "no run report on standard output"
        return None
    for count in ["128", "256", "2147483647"]:
        t.row("starhush --threads " + count, run + ["--threads", count], lowered,
              keep=("run", "run/m31.denoise.fits"))

    # Outputs the run may not write: the input itself, a folder at a preview's name, an output folder
    # below a file; each refused before any work, the files as they were.
    same = t.path("starhush/same/m31.denoise.fits")
    os.makedirs(os.path.dirname(same))
    os.symlink(picture, same)
    before = digest(picture)

    def unchanged(path, sha):
        return lambda: None if digest(path) == sha else "%s was changed" % path
    t.row("starhush output that is its input",
          [exe, "--models", models, "--stage", "denoise", "--input", picture, "--out-dir", os.path.dirname(same),
           "--device", "cpu"],
          error_naming(same, "the same file as --input", extra=unchanged(picture, before)))
    previews = t.path("starhush/previews")
    os.makedirs(os.path.join(previews, "m31.denoise.in.jpg"))

    def only_the_folder():
        left = sorted(os.listdir(previews))
        return None if left == ["m31.denoise.in.jpg"] else "the output folder holds %s" % left
    argv = list(run)
    argv[argv.index("{out}/run")] = previews
    t.row("starhush --preview onto a folder", argv + ["--preview"],
          error_naming(os.path.join(previews, "m31.denoise.in.jpg"), "a folder, not a regular file",
                       extra=only_the_folder))
    argv = list(run)
    argv[argv.index("{out}/run")] = picture + "/o"
    t.row("starhush --out-dir below a file", argv, error_naming("--out-dir " + picture + "/o", "Not a directory"))
    t.row("starhush without --models", run[:1] + run[3:], error_naming("--models is required"))


def gantrix_rows(t, exe):
    """Each row: the start-up line, a shared file of 1 MB mapped, then one
    hostile request, which must be answered with ok false and an error."""
    big = os.path.join(t.files, "sparse-1000000.fits")
    shm = os.path.join(t.files, "shm.bin")
    with open(shm, "wb") as f:
        f.truncate(1 << 20)
    mapped = {"op": "set_shm", "path": shm}
    rows = [
        ("set_shm on a 1 TB file", [{"op": "set_shm", "path": big}]),
        ("a negative offset", [mapped, {"op": "bilinear_upsample", "in_offset": -8, "out_offset": 0, "w": 4, "h": 4,
                                        "out_w": 8, "out_h": 8}]),
        ("a plane of 10^12 pixels", [mapped, {"op": "bilinear_upsample", "in_offset": 0, "out_offset": 0,
                                              "w": 1000000, "h": 1000000, "out_w": 2000000, "out_h": 2000000}]),
        ("a negative star count", [mapped, {"op": "render_stars_tiled", "n_stars": -1, "w": 16, "h": 16}]),
        ("an unknown op", [{"op": "no_such_op"}]),
    ]

    def answers(skip):
        def check(status, out, err):
            got = one_line(out)
            if len(got) != skip + 1:
                return "%d answer lines, not %d" % (len(got), skip + 1)
            try:
                reply = json.loads(got[-1])
            except ValueError:
                return "an answer that is not JSON: %r" % got[-1][:100]
            if reply.get("ok") is not False or not reply.get("error"):
                return "answered %r" % got[-1][:160]
            return None
        return check

    for label, requests in rows:
        stdin = b"".join((json.dumps(r) + "\n").encode() for r in requests)
        t.row("gantrix: " + label, [exe, "--device", "cpu-cores"], answers(len(requests)), stdin=stdin)
    t.row("gantrix: a line that is not UTF-8", [exe, "--device", "cpu-cores"], answers(1),
          stdin=b'{"op":"no_such_op","x":"\xff\xfe"}\n')


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program", choices=["sorvenna", "sorvenna-convert", "starhush", "gantrix"])
    ap.add_argument("exe")
    ap.add_argument("--index")
    ap.add_argument("--models")
    ap.add_argument("--known-failure", action="append", default=[])
    a = ap.parse_args()
    if sanitized(a.exe):
        # AddressSanitizer's shadow memory takes terabytes of address space, so
        # no address-space limit fits a sanitized program: the release build
        # runs this table.
        print(f"{a.exe}: built with AddressSanitizer, which no address-space limit fits; skipped")
        return 77
    files = tempfile.mkdtemp(prefix="hostile-files-")
    try:
        make_hostile.write_all(files)
        t = Table(files, a.known_failure)
        if a.program == "sorvenna":
            sorvenna_rows(t, a.exe, a.index)
        elif a.program == "sorvenna-convert":
            converter_rows(t, a.exe)
        elif a.program == "starhush":
            starhush_rows(t, a.exe, a.models)
        else:
            gantrix_rows(t, a.exe)
    finally:
        shutil.rmtree(files, ignore_errors=True)
    for f in t.known_failures:
        print("KNOWN FAILURE " + f)
    for f in t.failures:
        print("FAIL " + f)
    print("%d of %d rows pass, %d known failures" % (t.rows - len(t.failures) - len(t.known_failures), t.rows,
                                                      len(t.known_failures)))
    return 1 if t.failures else 0


if __name__ == "__main__":
    sys.exit(main())
