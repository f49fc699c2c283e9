#!/usr/bin/env python3
"""Every path a program of the suite takes, over the paths that hurt: each
program's path options (and gantrix's file keys) are read from the program
itself, each is given in turn

    a FIFO with no writer, /dev/zero (as root a node of its own with the
    same device numbers, which no faulty output can replace), a folder, '',
    a dangling link, a read-only file, a 250-byte name, the input itself, a member of an input
    folder, a file on a full file system

in a command that otherwise works, and every row is checked by the hostile
table's machinery (hostile_table.Table: exit status, one error line naming the
path and the cause, 30 s, 2 GB, inputs unchanged, nothing left, no process
left).

Where the options come from:
  sorvenna --list-text-options     its option table's text options
  lr-tool --list-options           each command's option table
  starhush --list-options          its table of value-taking options
  gantrix --list-file-keys         its table of request keys that name files
  brevant-tool, setup-tool, align-tool, vxidx-build, sorvenna-convert:
                                   their usage text (a word in capitals after
                                   an option, or alone, is its value)
  brevant                          its start modes' files, listed here
An option a program lists that this file does not map to a kind fails the
table, so an option added later gets its rows.

A row that a program fails today and that is being mended is listed in
path_faults.py: it is reported as a known failure while it fails, and fails the
table once it passes, so that its mark goes with the fault.

Rows run in parallel, min(8, cores) at a time (--jobs N to say): each worker
has its own fixtures folder and full file system, and each row its own output
folder, TMPDIR and process group.

    path_table.py --index DIR --models DIR [--jobs N] [--only P,...] [--PROGRAM PATH]...
"""
import argparse
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile_table as H  # noqa: E402

# The user the read-only rows run as when the table runs as root (root may
# write any file, so the kernel enforces no mode bits for it).
NOBODY = 65534
LONG = 250  # bytes of the long file name, extension included

INPUT_KINDS = ["a FIFO", "/dev/zero", "a folder", "''", "a dangling link"]
FOLDER_KINDS = ["a FIFO", "/dev/zero", "''", "a dangling link", "a file"]
OUTPUT_KINDS = INPUT_KINDS + ["a read-only file", "a 250-byte name", "the input", "a member of an input folder",
                              "a full disk"]
OUTPUT_FOLDER_KINDS = ["a FIFO", "/dev/zero", "''", "a file", "a read-only folder", "a 250-byte name",
                       "a full disk"]
# A file the program reads and then writes in place.
IN_PLACE_KINDS = INPUT_KINDS + ["a read-only file"]

KIND_SETS = {"input": INPUT_KINDS, "folder": FOLDER_KINDS, "output": OUTPUT_KINDS,
             "output-folder": OUTPUT_FOLDER_KINDS, "in-place": IN_PLACE_KINDS}

CAUSES = {
    "a FIFO": ("fifo", "pipe"),
    "/dev/zero": ("device", "not a regular", "larger than", "too large"),
    "a folder": ("folder", "directory"),
    "a dangling link": ("no such", "dangling", "does not exist", "missing", "not found"),
    "a file": ("not a folder", "not a directory", "is a file", "regular file"),
    "a read-only file": ("permission", "read-only", "not writable", "may not write", "no write"),
    "a read-only folder": ("permission", "read-only", "not writable", "may not write", "no write"),
    "the input": ("input", "same file"),
    "a member of an input folder": ("input", "same file", "index", "inside"),
    "a full disk": ("no space", "space left", "disk full", "file system is full"),
}

# Rows that fail today, each with how it fails (in path_faults.py, the list
# the mending changes).
from path_faults import KNOWN_FAULTS  # noqa: E402


class Fixtures:
    """The files every row starts from, made afresh before each row in the
    table's folder (a row that harms them harms no later row)."""

    def __init__(self, folder, cache):
        self.folder = folder
        self.cache = cache

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def fresh(self):
        for n in os.listdir(self.folder):
            p = os.path.join(self.folder, n)
            if os.path.isdir(p) and not os.path.islink(p):
                for root, dirs, _ in os.walk(p):
                    for d in dirs:
                        os.chmod(os.path.join(root, d), 0o755)
                shutil.rmtree(p)
            else:
                os.remove(p)
        os.chmod(self.folder, 0o755)
        for n in os.listdir(self.cache):
            src = os.path.join(self.cache, n)
            (shutil.copytree if os.path.isdir(src) else shutil.copy2)(src, self.path(n))
        os.mkfifo(self.path("no-writer.fifo"))
        # /dev/zero as root is a node of its own: an output a program would
        # put in its place must never replace the system's.
        if os.geteuid() == 0:
            os.mknod(self.path("zero-device"), 0o666 | stat.S_IFCHR, os.makedev(1, 5))
        os.makedirs(self.path("a-folder"))
        os.symlink(self.path("nothing-here"), self.path("dangling-link"))
        # A folder the user may write holding the read-only targets: the
        # folder's permission alone would let a rename replace them.
        os.makedirs(self.path("shared"))
        os.chmod(self.path("shared"), 0o777)
        os.makedirs(self.path("closed"))
        os.chmod(self.path("closed"), 0o555)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return path


def make_cache(cache, exes, index):
    """The inputs the commands read, made once."""
    H.small_fits(type("T", (), {"path": lambda self, n: os.path.join(cache, n)})())
    H.small_png(type("T", (), {"path": lambda self, n: os.path.join(cache, n)})())
    H.tiny_tiff(os.path.join(cache, "tiny.tif"))
    shutil.copy(os.path.join(cache, "small.fits"), os.path.join(cache, "m31.fits"))
    shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data", "samples", "m31.png"),
                os.path.join(cache, "m31.png"))
    shutil.copy(os.path.join(cache, "tiny.tif"), os.path.join(cache, "stamp.tif"))
    write(os.path.join(cache, "stars.csv"), b"".join(b"%d,%d,%d\n" % (10 + 7 * i, 20 + 5 * i, 100 - i)
                                                     for i in range(12)))
    write(os.path.join(cache, "catalog.csv"), b"ra_deg,dec_deg,mag\n" + b"".join(
        b"%.3f,%.3f,%.2f\n" % ((i * 37.1) % 360, ((i * 13.7) % 170) - 85, 5 + (i % 50) / 10) for i in range(400)))
    write(os.path.join(cache, "request.json"), b"{}\n")
    write(os.path.join(cache, "manifest.json"), json.dumps({"parts": []}).encode())
    write(os.path.join(cache, "panels.json"), b"[]\n")
    write(os.path.join(cache, "report.html"), b"<html></html>\n")
    # An alignment that leaves the layer where it is: one cell of 3 x 3
    # steps over a 4 x 4 frame.
    write(os.path.join(cache, "result.json"), json.dumps({"nx": 1, "ny": 1, "frame": [0, 0, 4, 4], "mesh": [
        [4 * i / 3, 4 * j / 3] for j in range(4) for i in range(4)]}).encode())
    write(os.path.join(cache, "xmp.xml"), b"<x:xmpmeta xmlns:x='adobe:ns:meta/'/>\n")
    write(os.path.join(cache, "overlay.url"), b"data:image/png;base64,")
    with open(os.path.join(cache, "small.png"), "rb") as f:
        import base64
        write(os.path.join(cache, "overlay.url"), b"data:image/png;base64," + base64.b64encode(f.read()))
    import struct
    write(os.path.join(cache, "plane.f32"), struct.pack("<4I", 0x52463332, 1, 4, 4) + bytes(64))
    write(os.path.join(cache, "plane.raw"), bytes(4 * 64 * 64))
    with open(os.path.join(cache, "shm.bin"), "wb") as f:
        f.truncate(1 << 20)
    os.makedirs(os.path.join(cache, "job"))
    os.makedirs(os.path.join(cache, "resources"))
    # A FITS picture the index solves, for the options of a FITS source.
    if exes.get("sorvenna"):
        subprocess.run([exes["sorvenna"], "--index", index, "--image", os.path.join(cache, "m31.png"),
                        "--export-fits", os.path.join(cache, "m31-solved.fits")], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # A small index of a synthetic sky, in a folder of its own: the index
    # folder whose members no output may replace.
    if exes.get("vxidx-build"):
        os.makedirs(os.path.join(cache, "index"))
        subprocess.run([exes["vxidx-build"], "build", "--synthetic", "3000", "--out",
                        os.path.join(cache, "index", "synthetic.vxidx"), "--quiet"], check=True,
                       stdout=subprocess.DEVNULL, preexec_fn=None)


class Recipe:
    """A command that works, with one path slot: `argv(value)` answers the
    command with the option's value; `inputs` the files it reads (the first
    is "the input"), `folder` an input folder, `ext` an output's extension,
    `made` whether the ordinary run leaves that output (name `made`)."""

    def __init__(self, argv, kind, status=0, fail=H.FAILED, ext="", inputs=(), folder=None, form=None,
                 stdin=b"", writes=None, made=None, check=None, names=None, keep=(), member_argv=None,
                 writable=(), skip=None, not_kinds=(), companions=(), made_when_missing=False):
        self.argv, self.kind, self.status, self.fail = argv, kind, status, fail
        self.ext, self.inputs, self.folder, self.form = ext, list(inputs), folder, form
        self.stdin, self.writes, self.made, self.check = stdin, writes, made, check
        self.names, self.keep = names, tuple(keep)
        # member_argv: the command for the member rows, whose input folder
        # is a small one of the table's own; skip: why the option has no rows
        # here; not_kinds: kinds that are no fault for this option.
        self.member_argv, self.writable, self.skip, self.not_kinds = member_argv, tuple(writable), skip, not_kinds
        # companions: the extensions of the files written beside the output
        # (its stem kept), which are its own.
        self.companions = tuple(companions)
        # made_when_missing: an in-place file that the first run makes, so an
        # output as well as an input: a dangling link to it is written
        # through (the link kept), as any output is.
        self.made_when_missing = made_when_missing


# --- the option lists, from each program ---

def listed(argv):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return r.stdout.decode(), r.stderr.decode(), r.returncode


def usage_options(text, program, commands):
    """(command, option) for each value of the usage text: "--opt VALUE"
    gives (command, "--opt"), a lone VALUE (command, "VALUE"); a value is a
    word that starts with a capital. `commands`: whether the first word after
    the program's name is a command."""
    found = []
    for form in re.split(r"\n|, or ", text):
        words = [re.sub(r"\[[^\]]*\]$", "", w).strip("[]()|").rstrip(".") for w in form.split()]
        if program not in words:
            continue
        words = words[words.index(program) + 1:]
        command = ""
        if commands and words and not words[0].startswith("-"):
            command, words = words[0], words[1:]
        i = 0
        while i < len(words):
            w = words[i]
            value = lambda x: bool(x) and x[0].isupper()
            if w.startswith("-") and w != "--":
                if i + 1 < len(words) and value(words[i + 1]):
                    found.append((command, w))
                    i += 2
                    continue
                i += 1 + (i + 1 < len(words) and not words[i + 1].startswith("-") and w.startswith("-s"))
                continue
            if value(w):
                found.append((command, w))
            i += 1
    return sorted(set(found))


# --- each program's commands, by option ---

def sorvenna_recipes(exe, f, index):
    pic = f.path("m31.png")  # a picture the index solves
    solve = [exe, "--index", index, "--image", pic]
    # The WCS header is written into a copy of a FITS source only.
    fits_solve = [exe, "--index", index, "--image", f.path("m31-solved.fits")]
    small_index = f.path("index")
    out = lambda ext, source=pic: dict(kind="output", status=0, fail=3, ext=ext, inputs=[source],
                                       folder=small_index, form=H.sorvenna_form)

    def through(option, ext):
        # The member rows aim at a small index folder of the table's own
        # (whose members stand for the index's files), never at the index of
        # the build.
        # (The synthetic sky solves nothing: its search is cut short.)
        return Recipe(lambda v: (fits_solve if option == "--wcs-fits-out" else solve) + [option, v],
                      member_argv=lambda v: [exe, "--index", small_index, "--image", pic, "--timeout-ms", "3000",
                                             option, v], companions=(".json", ".jpg") if option == "--html" else (),
                      **out(ext, f.path("m31-solved.fits") if option == "--wcs-fits-out" else pic))
    r = {
        "--index": Recipe(lambda v: [exe, "--index", v, "--image", pic], "folder", status=(0, 2, 3), fail=3,
                          form=H.sorvenna_form, not_kinds=("a file",)),
        "--ucac4": Recipe(lambda v: solve + ["--ucac4", v], "folder", status=(0, 2, 3), fail=3, form=H.sorvenna_form),
        "--image": Recipe(lambda v: [exe, "--index", index, "--image", v], "input", status=(0, 2, 3), fail=3,
                          form=H.sorvenna_form),
        "--stars": Recipe(lambda v: [exe, "--index", index, "--stars", v, "--width", "100", "--height", "100"],
                          "input", status=(0, 2, 3), fail=3, form=H.sorvenna_form),
        "--html-jpeg": Recipe(lambda v: solve + ["--html", "{out}/r.html", "--html-jpeg", v], "input",
                              status=(0, 2, 3), fail=3, form=H.sorvenna_form),
        "--target": None, "--object": None,
    }
    r["--fits"] = Recipe(lambda v: [exe, "--index", index, "--fits", v], "input", status=(0, 2, 3), fail=3,
                         form=H.sorvenna_form)
    for option, ext in [("--grid", ".tif"), ("--overlay", ".png"), ("--html", ".html"), ("--dso-json", ".json"),
                        ("--wcs-fits-out", ".fits"), ("--export-fits", ".fits"), ("--export-xisf", ".xisf"),
                        ("--export-tiff", ".tif"), ("--export-jpeg", ".jpg"), ("--export-jpg", ".jpg"),
                        ("--json-out", ".json"), ("--control-points-out", ".json"), ("--stars-catalog-out", ".csv")]:
        r[option] = through(option, ext)
    return r


def lr_tool_recipes(exe, f):
    tif = f.path("tiny.tif")
    fits = f.path("small.fits")
    job = f.path("job")
    err = dict(form=H.prefixed_error("lr-tool: "), fail=1)
    out = lambda argv: Recipe(argv, "output", ext=".tif", inputs=[tif], **err)
    return {
        ("plate-metadata", "--job"): Recipe(lambda v: [exe, "plate-metadata", "--job", v, "--label", "x"], "folder",
                                            status=(0, 1), **err),
        ("plate-metadata", "--label"): None,
        ("fits-meta", "--file"): Recipe(lambda v: [exe, "fits-meta", "--file", v], "input", **err),
        ("fits-description", "--file"): Recipe(lambda v: [exe, "fits-description", "--file", v, "--job", job],
                                               "input", **err),
        ("fits-description", "--job"): Recipe(lambda v: [exe, "fits-description", "--file", fits, "--job", v],
                                              "folder", **err),
        ("tiff-meta", "--file"): Recipe(lambda v: [exe, "tiff-meta", "--file", v], "input", **err),
        ("write", "--source"): Recipe(lambda v: [exe, "write", "--source", v, "--out", "{out}/w.tif",
                                                 "--compression", "0"], "input", **err),
        ("write", "--out"): out(lambda v: [exe, "write", "--source", tif, "--out", v, "--compression", "0"]),
        ("write", "--compression"): None, ("write", "--label"): None, ("write", "--bigtiff"): None,
        ("combine", "--source"): Recipe(lambda v: [exe, "combine", "--source", v, "--out", "{out}/c.tif"], "input",
                                        **err),
        ("combine", "--out"): out(lambda v: [exe, "combine", "--source", tif, "--out", v]),
        ("combine", "--round"): Recipe(lambda v: [exe, "combine", "--source", tif, "--out", "{out}/c.tif",
                                                  "--round", v, tif, "0.5"], "input", **err),
        ("combine", "--noise"): Recipe(lambda v: [exe, "combine", "--source", tif, "--out", "{out}/c.tif",
                                                  "--noise", v, "0.5"], "input", **err),
        ("combine", "--overlay"): Recipe(lambda v: [exe, "combine", "--source", tif, "--out", "{out}/c.tif",
                                                    "--overlay", v, "0.5"], "input", **err),
        ("combine", "--master"): None, ("combine", "--label"): None, ("combine", "--bigtiff"): None,
        ("preview", "--source"): Recipe(lambda v: [exe, "preview", "--source", v, "--long-side", "8", "--out",
                                                   "{out}/p.jpg"], "input", **err),
        ("preview", "--out"): Recipe(lambda v: [exe, "preview", "--source", tif, "--long-side", "8", "--out", v],
                                     "output", ext=".jpg", inputs=[tif], **err),
        ("preview", "--long-side"): None,
        ("transcode", "--source"): Recipe(lambda v: [exe, "transcode", "--source", v, "--out", "{out}/t.tif"],
                                          "input", **err),
        ("transcode", "--out"): out(lambda v: [exe, "transcode", "--source", tif, "--out", v]),
        ("stamp", "--file"): Recipe(lambda v: [exe, "stamp", "--file", v, "--label", "x"], "in-place",
                                    ext=".tif", writes=tif, **err),
        ("stamp", "--xmp"): Recipe(lambda v: [exe, "stamp", "--file", f.path("stamp.tif"), "--xmp", v, "--label",
                                              "x"], "input", writable=[f.path("stamp.tif")], **err),
        ("stamp", "--description"): None, ("stamp", "--make"): None, ("stamp", "--model"): None,
        ("stamp", "--date"): None, ("stamp", "--label"): None,
    }


def starhush_recipes(exe, f, models):
    pic = f.path("m31.fits")
    run = lambda **o: [exe, "--models", o.get("models", models), "--stage", "denoise", "--input", o.get("input", pic),
                       "--out-dir", o.get("out", "{out}/run"), "--device", "cpu", "--threads", "2"] + o.get("more", [])
    err = dict(form=H.prefixed_error("starhush: "), fail=1)
    return {
        "--models": Recipe(lambda v: run(models=v), "folder", **err),
        "--input": Recipe(lambda v: run(input=v), "input", **err),
        "--out-dir": Recipe(lambda v: run(out=v), "output-folder", inputs=[pic], made="m31.denoise.fits", **err),
        "--mask": Recipe(lambda v: run(more=["--mask", v]) [:4] + ["starless"] + run(more=["--mask", v])[5:],
                         "input", **err),
        "--nebulae": Recipe(lambda v: run(more=["--nebulae", v]), "input", **err),
        "--stage": None, "--crop": None, "--device": None, "--threads": None, "--star-fix": None,
        "--halo-law": None, "--spike-fit": None, "--rim-fix": None,
    }


def gantrix_recipes(exe, f):
    shm = f.path("shm.bin")
    plane = f.path("plane.raw")

    def requests(*lines):
        return b"".join((json.dumps(r) + "\n").encode() for r in lines)

    def ok(n):
        def check(status, out, err):
            lines = H.one_line(out)
            if len(lines) != n:
                return "%d answer lines, not %d" % (len(lines), n)
            return None
        return check
    mapped = {"op": "set_shm", "path": shm}
    gauss = lambda **k: dict({"op": "gaussian", "h": 64, "w": 64, "sigma": 1.0, "in": plane, "out": "{out}/g.raw"}, **k)
    grey = lambda **k: dict({"op": "grey_opening", "h": 64, "w": 64, "size": 3, "in": plane, "out": "{out}/g.raw",
                             "tmp": "{out}/t.raw"}, **k)
    common = dict(form=H.gantrix_form, status=0, fail=0)
    return {
        "path": Recipe(lambda v: [exe, "--device", "cpu-cores"], "in-place", stdin=lambda v: requests(
            {"op": "set_shm", "path": v}), ext=".bin", check=ok(2), **common),
        "in": Recipe(lambda v: [exe, "--device", "auto"], "input", stdin=lambda v: requests(mapped, gauss(**{"in": v})),
                     check=ok(3), **common),
        "out": Recipe(lambda v: [exe, "--device", "auto"], "output", stdin=lambda v: requests(mapped, gauss(out=v)),
                      ext=".raw", inputs=[plane], check=ok(3), **common),
        "tmp": Recipe(lambda v: [exe, "--device", "auto"], "output", stdin=lambda v: requests(mapped, grey(tmp=v)),
                      ext=".raw", inputs=[plane], check=ok(3), keep=("g.raw",), **common),  # the result of the run
    }


def brevant_tool_recipes(exe, f):
    err = dict(form=H.prefixed_error("brevant-tool: "))
    job = lambda cmd: Recipe(lambda v: [exe, cmd, "--job", v], "folder", status=(0, 1, 2), **err)
    r = {("star-lookup", "RA"): None, ("star-lookup", "DEC"): None, ("fits-load", "--bayer"): None}
    for cmd in ("candidates", "solve", "frame", "overlay", "stars", "gpu-probe", "lr-setup"):
        r[(cmd, "--job")] = job(cmd)
    # The job folder of the commands that read a file is the row's own
    # (what they write in it is theirs).
    job_kept = ("job", "job/")
    r[("frame", "--job")] = Recipe(lambda v: [exe, "frame", "--job", v, f.path("m31.png")], "folder",
                                   status=(0, 1, 2), **err)
    r[("overlay", "--job")] = Recipe(lambda v: [exe, "overlay", "--job", v, f.path("overlay.url")], "folder",
                                     status=(0, 1, 2), **err)
    r[("frame", "PICTURE")] = Recipe(lambda v: [exe, "frame", "--job", "{out}/job", v], "input", keep=job_kept,
                                     **err)
    r[("overlay", "FILE")] = Recipe(lambda v: [exe, "overlay", "--job", "{out}/job", v], "input", keep=job_kept,
                                    **err)
    r[("fits-load", "IN")] = Recipe(lambda v: [exe, "fits-load", v, "{out}/o.tif"], "input", **err)
    r[("fits-load", "OUT")] = Recipe(lambda v: [exe, "fits-load", f.path("small.fits"), v], "output", ext=".tif",
                                     inputs=[f.path("small.fits")], **err)
    r[("raw-f32", "PATH")] = Recipe(lambda v: [exe, "raw-f32", v], "input", **err)
    r[("lr-setup", "--hint")] = Recipe(lambda v: [exe, "lr-setup", "--job", "{out}/job", "--hint", v], "folder",
                                       keep=job_kept, **err)
    return r


def setup_tool_recipes(exe, f):
    err = dict(form=H.prefixed_error("setup-tool: "), fail=1)
    panel = lambda v: [exe, "register-panel", "--list", v, "--version", "1", "--build", "1", "--name", "n",
                       "--min-version", "1"]
    return {
        ("install-parts", "--manifest"): Recipe(lambda v: [exe, "install-parts", "--manifest", v, "--root",
                                                           "{out}/root"], "input", **err),
        ("install-parts", "--root"): Recipe(lambda v: [exe, "install-parts", "--manifest", f.path("manifest.json"),
                                                       "--root", v], "output-folder", skip=(
            "the root is written only with a part downloaded into it (the installer's own tests serve one)"), **err),
        ("install-affinity", "--resources"): Recipe(lambda v: [exe, "install-affinity", "--resources", v, "--exe",
                                                               exe], "folder", skip=(
            "the Affinity agent is installed as systemd user units, which need a user session bus"), **err),
        ("install-affinity", "--exe"): None,  # a program's name, written into the units
        ("run-timeout", "SECONDS"): None, ("run-timeout", "PROGRAM"): None, ("run-timeout", "ARGS"): None,
        # The list is made on the first registration: it is an output as well
        # as an input, so a dangling link is written through (made at the
        # link's target, the link kept) under the output rule, not refused as
        # a missing input.
        ("register-panel", "--list"): Recipe(panel, "in-place", ext=".json", writes=f.path("panels.json"),
                                             made_when_missing=True, **err),
        ("register-panel", "--version"): None, ("register-panel", "--build"): None,
        ("register-panel", "--name"): None, ("register-panel", "--min-version"): None,
        ("retire-panels", "--version"): None,
    }


def align_tool_recipes(exe, f):
    err = dict(form=H.prefixed_error("align-tool: "), fail=1, status=(0, 1))
    html, tif, result = f.path("report.html"), f.path("tiny.tif"), f.path("result.json")
    reg = lambda ref, lay: [exe, "register", "--reference", ref, "--reference-origin", "0,0", "--layer", lay,
                            "--layer-origin", "0,0", "--frame", "0,0,8,8"]
    return {
        ("register", "--reference"): Recipe(lambda v: reg(v, html), "input", **err),
        ("register", "--layer"): Recipe(lambda v: reg(html, v), "input", **err),
        ("register", "--reference-origin"): None, ("register", "--layer-origin"): None, ("register", "--frame"): None,
        ("render", "--layer"): Recipe(lambda v: [exe, "render", "--layer", v, "--result", result, "--size", "4,4",
                                                 "--out", "{out}/a.tif"], "input", **err),
        ("render", "--result"): Recipe(lambda v: [exe, "render", "--layer", tif, "--result", v, "--size", "4,4",
                                                  "--out", "{out}/a.tif"], "input", **err),
        ("render", "--out"): Recipe(lambda v: [exe, "render", "--layer", tif, "--result", result, "--size", "4,4",
                                               "--out", v], "output", ext=".tif", inputs=[tif], **err),
        ("render", "--size"): None,
        ("sure-pairs", "--reference"): Recipe(lambda v: [exe, "sure-pairs", "--reference", v, "--layer", html],
                                              "input", **err),
        ("sure-pairs", "--layer"): Recipe(lambda v: [exe, "sure-pairs", "--reference", html, "--layer", v], "input",
                                          **err),
    }


def vxidx_build_recipes(exe, f):
    err = dict(form=H.prefixed_error("vxidx-build: "), fail=1)
    cat = f.path("catalog.csv")
    return {
        ("build", "--catalog"): Recipe(lambda v: [exe, "build", "--catalog", v, "--out", "{out}/c.vxidx", "--quiet"],
                                       "input", **err),
        ("build", "--out"): Recipe(lambda v: [exe, "build", "--catalog", cat, "--out", v, "--quiet"], "output",
                                   ext=".vxidx", inputs=[cat], **err),
        ("build", "--synthetic"): None, ("build", "--seed"): None, ("build", "--min-fov"): None,
        ("build", "--max-fov"): None, ("build", "--pattern-budget"): None, ("build", "--anchors-per-field"): None,
        ("build", "--neighbours"): None, ("build", "--noise-px"): None, ("build", "--deep-below-fov"): None,
        ("build", "--shallow-mag"): None, ("build", "--threads"): None,
        ("check", "FILE.vxidx"): Recipe(lambda v: [exe, "check", v], "input", form=H.prefixed_error("check failed: "),
                                        fail=1),
    }


def converter_recipes(exe, f):
    png = f.path("small.png")
    err = dict(form=H.converter_form, fail=1)
    return {
        ("", "INPUT"): Recipe(lambda v: [exe, "-s", "format", "tiff", v, "--out", "{out}/c.tiff"], "input", **err),
        ("", "--out"): Recipe(lambda v: [exe, "-s", "format", "tiff", png, "--out", v], "output", ext=".tiff",
                              inputs=[png], **err),
        ("", "-Z"): None, ("", "Q"): None,
    }


def brevant_recipes(exe, f):
    """brevant's start modes that take files (its options are read in
    several places of its start-up, with no table to list)."""
    err = dict(form=H.prefixed_error("HEADLESS_ERROR: "), status=(0, 1), fail=1)
    # The request of a job folder made in the row's output folder, as a link
    # to the path of the row (the answer the run leaves there is kept).
    in_job = ["/bin/sh", "-c", 'mkdir "$1/job" && ln -s "$2" "$1/job/lr-request.json" && exec "$3" --lr-job "$1/job" '
              '--headless', "sh", "{out}"]
    return {
        ("headless", "--lr-job"): Recipe(lambda v: [exe, "--lr-job", v, "--headless"], "folder", **err),
        # A batch's job folder is a --lr-batch of its own (its request is in it).
        ("headless", "--lr-batch"): Recipe(lambda v: [exe, "--lr-batch", v, "--headless"], "input",
                                           not_kinds=("a folder",), **err),
        ("headless", "lr-request.json"): Recipe(lambda v: in_job + [v, exe], "input", names="lr-request.json",
                                                keep=("job", "job/lr-request.json", "job/apply.json"), **err),
    }


# --- the rows ---

class Worker:
    """What one row at a time uses: its own fixtures folder, its own full
    file system and each program's commands over them (rows run in
    parallel, each worker one row at a time)."""

    def __init__(self, folder, cache):
        self.f = Fixtures(folder, cache)
        self.full = None
        self.recipes = {}

    def recipes_of(self, program, make):
        if program not in self.recipes:
            self.recipes[program] = make(self.f)
        return self.recipes[program]


class PathTable:
    def __init__(self, args, work, cache):
        self.args = args
        self.work = work
        self.cache = cache
        self.workers = []
        self.tasks = []  # (program, make, key, kind, label)
        self.forms = {}
        self.unmapped = []
        self.skipped = []
        self.full_refused = None
        self.results = {}

    def add_workers(self, n):
        for i in range(n):
            folder = os.path.join(self.work, "files-%d" % i)
            os.makedirs(folder)
            w = Worker(folder, self.cache)
            self.workers.append(w)
            w.full = self.mount_full_disk(os.path.join(self.work, "full-%d" % i))
            w.f.fresh()

    def mount_full_disk(self, point):
        os.makedirs(point)
        if self.full_refused:
            return None
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0777", "tmpfs", point],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if r.returncode != 0:
            self.full_refused = r.stdout.decode().strip()
            self.skipped.append("the full-disk rows: mounting a 1 MB tmpfs was refused (%s)" % self.full_refused)
            return None
        # Filled to the last block: every write of a row fails for want of space.
        fd = os.open(os.path.join(point, "filler"), os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            while os.write(fd, bytes(4096)) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(fd)
        return point

    def unmount(self):
        for w in self.workers:
            if w.full:
                subprocess.run(["umount", w.full])

    def value_for(self, w, kind, recipe):
        """(path, file the error must name, cause, row options)"""
        f = w.f
        name = "target" + recipe.ext
        if kind == "a FIFO":
            return f.path("no-writer.fifo"), "no-writer.fifo", {}
        if kind == "/dev/zero":
            if os.geteuid() == 0:
                return f.path("zero-device"), "zero-device", {}
            return "/dev/zero", "/dev/zero", {}
        if kind == "a folder":
            return f.path("a-folder"), "a-folder", {}
        if kind == "a file":
            return f.path("tiny.tif"), "tiny.tif", {}
        if kind == "''":
            return "", None, {}
        if kind == "a dangling link":
            return f.path("dangling-link"), "dangling-link", {}
        if kind == "a read-only file":
            if recipe.writes:
                p = f.path("shared", os.path.basename(recipe.writes))
                shutil.copy(recipe.writes, p)
            else:
                p = write(f.path("shared", name), b"the user's own bytes")
            os.chmod(p, 0o444)
            return p, os.path.basename(p), {}
        if kind == "a read-only folder":
            return f.path("closed", "run"), "closed", {}
        if kind == "a 250-byte name":
            long = "n" * (LONG - len(recipe.ext)) + recipe.ext
            beside = tuple(long[:len(long) - len(recipe.ext)] + e for e in recipe.companions)
            return "{out}/" + long, None, {"keep": (long,) + beside + ((long + "/" + recipe.made,) if recipe.made else ())}
        if kind == "the input":
            return recipe.inputs[0], os.path.basename(recipe.inputs[0]), {}
        if kind == "a member of an input folder":
            member = sorted(os.listdir(recipe.folder))[0]
            return os.path.join(recipe.folder, member), member, {}
        if kind == "a full disk":
            return os.path.join(w.full, name), name, {}
        raise ValueError(kind)

    def rows(self, program, make, listed_keys, known_source):
        """Queues the rows of a program; `make(fixtures)` answers its
        commands over a worker's fixtures."""
        recipes = make(self.workers[0].f)
        for key in listed_keys:
            if key not in recipes:
                self.unmapped.append("%s %s (listed by %s)" % (program, " ".join(k for k in key if k) if isinstance(
                    key, tuple) else key, known_source))
        self.forms[program] = next((r.form for r in recipes.values() if r), H.prefixed_error(program + ": "))
        for key in listed_keys:
            recipe = recipes.get(key)
            if recipe is None:
                continue
            option = " ".join(k for k in key if k) if isinstance(key, tuple) else key
            if recipe.skip:
                self.skipped.append("%s %s: %s" % (program, option, recipe.skip))
                continue
            for kind in KIND_SETS[recipe.kind]:
                if kind in recipe.not_kinds:
                    continue
                label = "%s %s: %s" % (program, option, kind)
                self.tasks.append((program, make, key, kind, label))

    def run(self):
        """Runs the queued rows, each worker one at a time; answers the
        tables of the rows in their order."""
        import concurrent.futures
        import queue
        free = queue.Queue()
        for w in self.workers:
            free.put(w)

        def one(task):
            program, make, key, kind, label = task
            w = free.get()
            try:
                recipe = w.recipes_of(program, make)[key]
                t = H.Table(w.f.folder, recipe.form or self.forms[program])
                option = " ".join(k for k in key if k) if isinstance(key, tuple) else key
                self.row(w, t, label, kind, recipe, option)
                return t
            finally:
                free.put(w)
        with concurrent.futures.ThreadPoolExecutor(len(self.workers)) as pool:
            return list(pool.map(one, self.tasks))

    def row(self, w, t, label, kind, recipe, option):
        if kind == "a member of an input folder" and not recipe.folder:
            return
        if kind == "the input" and not recipe.inputs:
            return
        if kind == "a full disk" and not w.full:
            return
        if kind == "''" and recipe.names:
            return  # a link to no name cannot be made
        w.f.fresh()
        user = None
        if kind.startswith("a read-only"):
            if os.geteuid() == 0:
                user = NOBODY
        value, name, extra = self.value_for(w, kind, recipe)
        if recipe.names and name:
            name = recipe.names
        if recipe.keep:
            extra["keep"] = extra.get("keep", ()) + recipe.keep
        argv = (recipe.member_argv if kind == "a member of an input folder" and recipe.member_argv
                else recipe.argv)(value)
        if recipe.writable:
            extra["writable"] = extra.get("writable", ()) + recipe.writable
        stdin = recipe.stdin(value) if callable(recipe.stdin) else recipe.stdin
        checks = [recipe.check] if recipe.check else []
        status, cause, file = recipe.fail, CAUSES.get(kind), name
        error = None
        if recipe.kind == "folder" and kind in ("a FIFO", "/dev/zero", "a file"):
            cause = cause + ("not a folder", "not a directory")
        if kind == "''":
            file = None
            # An empty name names nothing: the error names the option (or
            # says that a name is empty, for a value without an option).
            last = option.split()[-1]
            cause = (last,) if last.startswith("-") else ('"%s"' % last,) if recipe.fail == 0 else ("empty",)
        if kind == "a 250-byte name":
            # A name the file system takes is written as any other.
            status, cause, file, error = recipe.status, None, None, False

            def not_too_long(s, out, err):
                return "refused a name the file system takes" if b"too long" in (out + err).lower() else None
            checks.append(not_too_long)
        if kind == "a dangling link" and (recipe.kind == "output" or recipe.made_when_missing):
            # Written through (the file made where the link points, the link
            # left) or refused naming it.
            target = w.f.path("nothing-here")
            # The report's companions stand beside the name as given, where
            # the page opened by that name looks for them.
            beside = tuple(value + e for e in recipe.companions)
            extra["writable"] = (target,) + beside
            status, cause, file, error = (recipe.status if isinstance(recipe.status, tuple) else (recipe.status,)) + (
                (recipe.fail,) if recipe.fail != H.FAILED else ()), None, None, False
            if recipe.fail == H.FAILED:
                status = None
            if recipe.made_when_missing:
                status = recipe.status  # made where the link points: a refusal is no answer here

            def through_or_named(s, out, err, t=t, link=value, beside=beside):
                made = os.path.exists(target)
                for b in beside:
                    if os.path.lexists(b):
                        os.remove(b)
                if os.path.lexists(target) and not os.path.isdir(target):
                    os.remove(target)
                if not os.path.islink(link):
                    return "the link was replaced"
                if made:
                    return None
                if recipe.made_when_missing:
                    return "not written through the link"
                line, complaint = t.form(s, out, err)
                if complaint:
                    return complaint
                return None if H.mentions(line, "dangling-link") else "the error does not name the link: %r" % line
            checks.append(through_or_named)
        if kind == "a full disk":
            def nothing_left(s, out, err, point=w.full):
                left = [n for n in os.listdir(point) if n != "filler"]
                for n in left:
                    p = os.path.join(point, n)
                    shutil.rmtree(p) if os.path.isdir(p) and not os.path.islink(p) else os.remove(p)
                return "left on the full file system: " + ", ".join(left) if left else None
            checks.append(nothing_left)
        if recipe.kind == "in-place":
            extra["writable"] = extra.get("writable", ()) + ((recipe.writes,) if recipe.writes else ())
        if recipe.fail == 0 and error is None:
            error = True  # gantrix answers a refused request and goes on (a written one is no error)
        check = None
        if checks:
            def check(s, out, err, checks=checks):
                for c in checks:
                    complaint = c(s, out, err)
                    if complaint:
                        return complaint
                return None
        if user is not None:
            for root, dirs, files in os.walk(w.f.folder):
                for d in dirs:
                    p = os.path.join(root, d)
                    if not os.path.islink(p) and os.path.basename(p) not in ("closed",):
                        os.chmod(p, 0o777 if os.path.basename(p) == "shared" else 0o755)
        known = KNOWN_FAULTS.get(label)
        # Run in the row's output folder: a file made in the current folder
        # (an empty name taken for a relative one) is seen.
        t.row(label, argv, check=check, stdin=stdin, status=status, file=file, cause=cause, error=error,
              known_fault=known, user=user, in_out=True, **extra)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--index", required=True)
    ap.add_argument("--models", required=True)
    for p in ("sorvenna", "sorvenna-convert", "vxidx-build", "starhush", "gantrix", "brevant", "brevant-tool",
              "lr-tool", "setup-tool", "align-tool"):
        ap.add_argument("--" + p)
    ap.add_argument("--only", help="programs to run (comma-separated), for a look at one")
    ap.add_argument("--verbose", action="store_true")
    ap.add_argument("--jobs", type=int, help="rows at a time (min(8, cores) unless told)")
    a = ap.parse_args()
    exes = {k.replace("_", "-"): os.path.abspath(v) for k, v in vars(a).items()
            if k not in ("index", "models", "only", "verbose", "jobs") and v}
    for name, exe in exes.items():
        if H.sanitized(exe):
            print(f"{exe}: built with AddressSanitizer, which no address-space limit fits; skipped")
            return 77
    only = set(a.only.split(",")) if a.only else None
    # A time limit's SIGTERM ends the table through its clean-up (the full
    # disk unmounted, the folders removed).
    import signal
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    work = tempfile.mkdtemp(prefix="hostile-paths-")
    os.chmod(work, 0o755)
    cache = os.path.join(work, "cache")
    os.makedirs(cache)
    a.index, a.models = os.path.abspath(a.index), os.path.abspath(a.models)
    t = PathTable(a, work, cache)
    start = time.monotonic()
    try:
        make_cache(cache, exes, a.index)
        t.add_workers(a.jobs or min(8, os.cpu_count() or 1))

        def want(p):
            return p in exes and (only is None or p in only)
        if want("sorvenna"):
            out, _, _ = listed([exes["sorvenna"], "--list-text-options"])
            t.rows("sorvenna", lambda f: sorvenna_recipes(exes["sorvenna"], f, a.index), out.split(),
                   "--list-text-options")
        if want("lr-tool"):
            out, _, _ = listed([exes["lr-tool"], "--list-options"])
            keys = [tuple(line.split()[:2]) for line in out.splitlines() if line.strip()]
            t.rows("lr-tool", lambda f: lr_tool_recipes(exes["lr-tool"], f), keys, "--list-options")
        if want("starhush"):
            out, _, _ = listed([exes["starhush"], "--list-options"])
            t.rows("starhush", lambda f: starhush_recipes(exes["starhush"], f, a.models), out.split(),
                   "--list-options")
        if want("gantrix"):
            out, _, _ = listed([exes["gantrix"], "--list-file-keys"])
            t.rows("gantrix", lambda f: gantrix_recipes(exes["gantrix"], f), out.split(), "--list-file-keys")
        for program, recipes, commands in (("brevant-tool", brevant_tool_recipes, True),
                                           ("setup-tool", setup_tool_recipes, True),
                                           ("align-tool", align_tool_recipes, True),
                                           ("vxidx-build", vxidx_build_recipes, True),
                                           ("sorvenna-convert", converter_recipes, False)):
            if not want(program):
                continue
            _, err, _ = listed([exes[program]])
            keys = usage_options(err, program, commands)
            if not keys:
                t.unmapped.append("%s: no options found in its usage text %r" % (program, err[:200]))
            t.rows(program, lambda f, r=recipes, e=exes[program]: r(e, f), keys, "its usage text")
        if want("brevant"):
            r = brevant_recipes(exes["brevant"], t.workers[0].f)
            t.rows("brevant", lambda f: brevant_recipes(exes["brevant"], f), list(r), "this table")
        t.tables = t.run()
    finally:
        t.unmount()
        shutil.rmtree(work, ignore_errors=True)
    failures = [x for tb in t.tables for x in tb.failures]
    known = [x for tb in t.tables for x in tb.known_failures]
    passed = [x for tb in t.tables for x in tb.passed]
    rows = sum(tb.rows for tb in t.tables)
    if a.verbose:
        for p in passed:
            print("ok " + p)
    for s in t.skipped:
        print("SKIPPED " + s)
    for k in known:
        print("KNOWN FAILURE " + k)
    for u in t.unmapped:
        print("FAIL an option with no row kind mapped: " + u)
    for x in failures:
        print("FAIL " + x)
    print("%d of %d rows pass, %d known failures, %d options unmapped; %d rows at a time, %.0f s" % (
        len(passed), rows, len(known), len(t.unmapped), len(t.workers), time.monotonic() - start))
    return 1 if failures or t.unmapped else 0


if __name__ == "__main__":
    sys.exit(main())
