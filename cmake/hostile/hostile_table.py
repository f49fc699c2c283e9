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
import hashlib
import json
import os
import resource
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import zlib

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


def no_raw_hint(check):
    """The check, and no word of a raw decoder: a JPEG or PNG file is the
    converter's own format, whose refusal is the whole answer."""
    def both(status, out, err):
        if b"dcraw" in out:
            return "a JPEG or PNG refusal that points at a raw decoder"
        return check(status, out, err)
    return both


def sorvenna_rows(t, exe, index):
    for name in PICTURES:
        check = sorvenna_error(name)
        t.row("sorvenna --image " + name,
              [exe, "--index", index, "--image", t.path(name), "--json-out", "{out}/result.json",
               "--html", "{out}/report.html", "--timeout-ms", "2000"],
              no_raw_hint(check) if name.endswith((".jpg", ".png")) else check)
    t.row("sorvenna --stars non-finite-stars.csv",
          [exe, "--index", index, "--stars", t.path("non-finite-stars.csv"), "--width", "100", "--height", "100",
           "--json-out", "{out}/result.json"], sorvenna_error("non-finite-stars.csv"))
    sorvenna_path_rows(t, exe, index)


def unchanged(path, check):
    """The check, and the file at path as it was when the row was made."""
    with open(path, "rb") as f:
        before = hashlib.sha256(f.read()).hexdigest()

    def both(status, out, err):
        with open(path, "rb") as f:
            if hashlib.sha256(f.read()).hexdigest() != before:
                return os.path.basename(path) + " changed"
        return check(status, out, err)
    return both


def special_targets(t):
    """A FIFO nobody writes to, a folder and a character device nobody can be
    hurt by (a private node when run as root, who could replace /dev/full)."""
    fifo, folder = t.path("no-writer.fifo"), t.path("a-folder")
    if not os.path.exists(fifo):
        os.mkfifo(fifo)
        os.makedirs(folder)
    device = "/dev/full"
    if os.geteuid() == 0:
        device = t.path("full-device")
        if not os.path.exists(device):
            os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 7))
    return fifo, folder, device


def small_fits(t):
    path = t.path("small.fits")
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(make_hostile.fits_header(64, 64, 8) + bytes(64 * 64).ljust(2880 * 2, b"\0"))
    return path


def small_png(t):
    """A whole 8 x 8 grey PNG, which the converter reads."""
    path = t.path("small.png")
    if not os.path.exists(path):
        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
        rows = b"".join(b"\0" + bytes(range(8)) for _ in range(8))
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 8, 8, 8, 0, 0, 0, 0)) +
                    chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
    return path


def sorvenna_path_rows(t, exe, index):
    """Outputs onto the input, a folder, a device or one another, and inputs
    that are pipes, are refused at once with one line naming them."""
    fifo, folder, device = special_targets(t)
    picture = small_fits(t)
    solve = [exe, "--index", index, "--image", picture]
    t.row("sorvenna --json-out onto the input picture", solve + ["--json-out", picture],
          unchanged(picture, sorvenna_error(picture)))
    t.row("sorvenna --json-out onto a folder", solve + ["--json-out", folder], sorvenna_error(folder))
    t.row("sorvenna --json-out onto a device", solve + ["--json-out", device], sorvenna_error(device))
    t.row("sorvenna --grid onto a FIFO", solve + ["--grid", fifo], sorvenna_error(fifo))
    t.row("sorvenna --grid and --export-tiff onto one file",
          solve + ["--grid", "{out}/same.tif", "--export-tiff", "{out}/./same.tif"], sorvenna_error("same.tif"))
    t.row("sorvenna --image a FIFO with no writer", [exe, "--index", index, "--image", fifo], sorvenna_error(fifo))
    t.row("sorvenna --stars a FIFO with no writer",
          [exe, "--index", index, "--stars", fifo, "--width", "10", "--height", "10"], sorvenna_error(fifo))
    with open(picture, "rb") as f:
        piped = f.read()
    t.row("sorvenna --image /dev/stdin from a pipe", [exe, "--index", index, "--image", "/dev/stdin"],
          sorvenna_error("/dev/stdin"), stdin=piped)

    def refused_utf8(status, out, err):
        if status != 3:
            return "exit status %s, not 3" % status
        try:
            result = json.loads(out.decode("utf-8"))
        except ValueError:
            return "standard output is not a UTF-8 JSON result"
        if "--json-out" not in result.get("error", ""):
            return "the error does not name the option: %r" % result.get("error", "")[:200]
        return None
    t.row("sorvenna --json-out a Latin-1 name", solve + ["--json-out", os.fsdecode(b"{out}/r\xe9.json")],
          refused_utf8)


def converter_rows(t, exe):
    for name in PICTURES:
        if name.endswith((".fits", ".xisf")):
            continue  # the converter refuses them by their first bytes
        t.row("sorvenna-convert " + name, [exe, "-s", "format", "tiff", t.path(name), "--out", "{out}/picture.tiff"],
              converter_error)
    fifo, folder, device = special_targets(t)
    picture = small_png(t)
    for label, target in (("the input", picture), ("a FIFO", fifo), ("a folder", folder), ("a device", device)):
        t.row("sorvenna-convert --out onto " + label, [exe, "-s", "format", "tiff", picture, "--out", target],
              unchanged(picture, converter_error))


def starhush_rows(t, exe, models):
    for name in FITS:
        t.row("starhush --input " + name,
              [exe, "--models", models, "--stage", "starless", "--input", t.path(name), "--out-dir", "{out}",
               "--device", "cpu"], starhush_error)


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
