#!/usr/bin/env python3
"""Runs one program over hostile inputs (the files of make_hostile.py and the
rows' own) and checks every row the same way:

  - the exit status the row expects (a death by a signal always fails);
  - the program's error in its ordinary form (a `PROG: ` line on standard
    error, sorvenna's JSON result, gantrix's reply line), naming the file the
    row names and holding the fragment of the cause it names;
  - the run ends within 30 s (the program and its children are killed then);
  - peak memory within 2 GB, by the kernel's own accounting of the child and
    the children it waited for (wait4's ru_maxrss), while the address space is
    capped at 4 GB (as `ulimit -v 4000000`) so a bomb ends in an error, not in
    a machine out of memory;
  - nothing left in the row's output folder (beyond its `keep` names), in its
    fresh TMPDIR or in the folder of the hostile files, and no process left
    in its group;
  - every input unchanged: each file of the hostile folder and each path the
    command line names, by SHA-256 of its content (a sparse file by its data
    extents) for regular files, by kind, device, inode, and for a link its
    target, for everything else.

    hostile_table.py PROGRAM PATH [--index DIR] [--models DIR] [--sorvenna PATH]

A row is one call in the program's `*_rows` function:

    t.row("sorvenna --stars /dev/zero", [exe, "--stars", "/dev/zero", "--json-out", "{out}/r.json"],
          status=3, file="/dev/zero", cause="too large")

argv (and bytes piped in) may name the row's fresh output folder as {out};
`stdin` is bytes piped in or a path opened as standard input; `status` an exit status, a tuple of
them, or FAILED (any non-zero status); `file` the path or name the error must
name (matched by its last component), `cause` a fragment (or a tuple of
alternatives) the error must hold, case ignored; the error's form is checked
whenever the row expects a failure, names a file or a cause, or says
error=True (gantrix answers a bad request and exits 0); `check(status, out, err)`
an extra check returning a complaint or None; `writable` paths the row may
change (they are not checked as inputs); `known_fault` a few words on a fault
known and being mended, which marks the row as --known-failure does.

--known-failure LABEL (repeatable) marks a row whose fault is known and
mended elsewhere: it is reported as a known failure while it fails, and
fails the table once it passes, so the mark is removed with the fault.
Exit status 0 when every row passes, 77 (skipped) for a table without rows or
a sanitized program; otherwise 1, with one line per failed row."""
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
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_hostile  # noqa: E402

LIMIT_KB = 4000000
TIME_LIMIT_S = 30
PEAK_LIMIT_KB = 2 * 1024 * 1024
# Regular files up to this size are hashed whole; larger ones (the index, a
# sparse bomb's holes) by their data extents up to it, and by their stat key.
HASH_LIMIT = 64 << 20

# Any non-zero exit status (not a death by a signal).
FAILED = "non-zero"

# The pictures every picture reader is run over, and the devices that stand for
# an endless stream.
PICTURES = [
    "deflate-strips-100000.tif",
    "samples-65535.tif",
    "shared-strips-30000.tif",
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


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except (ProcessLookupError, PermissionError):
        return False


class Run:
    """One finished run: status (negative: killed by that signal), standard
    output and error, wall time, peak memory in KB, whether it was killed at
    the time limit and whether it left processes in its group."""

    def __init__(self, argv, env, stdin, time_limit=TIME_LIMIT_S, cwd=None):
        stdin_file = open(stdin, "rb") if isinstance(stdin, str) else None
        start = time.monotonic()
        # The limit is set by prlimit, which then becomes the program: no
        # Python runs between fork and exec, so rows may run from threads.
        prlimit = shutil.which("prlimit")
        if prlimit:
            p = subprocess.Popen([prlimit, "--as=%d" % (LIMIT_KB * 1024), "--"] + list(argv),
                                 stdin=stdin_file or subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=env, process_group=0, cwd=cwd)
        else:
            p = subprocess.Popen(argv, stdin=stdin_file or subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=env, preexec_fn=limit_memory, cwd=cwd)
        if stdin_file:
            stdin_file.close()
        chunks = {"out": [], "err": []}

        def read(stream, into):
            for block in iter(lambda: stream.read(1 << 16), b""):
                into.append(block)

        def feed():
            try:
                p.stdin.write(stdin or b"")
            except OSError:
                pass  # the program ended or closed its input first
            finally:
                try:
                    p.stdin.close()
                except OSError:
                    pass

        threads = [threading.Thread(target=read, args=(p.stdout, chunks["out"]), daemon=True),
                   threading.Thread(target=read, args=(p.stderr, chunks["err"]), daemon=True)]
        if p.stdin:
            threads.append(threading.Thread(target=feed, daemon=True))
        for t in threads:
            t.start()
        self.timed_out = False

        def kill():
            self.timed_out = True
            try:
                os.killpg(p.pid, 9)
            except ProcessLookupError:
                pass
        timer = threading.Timer(time_limit, kill)
        timer.start()
        _, wait_status, usage = os.wait4(p.pid, 0)
        timer.cancel()
        self.seconds = time.monotonic() - start
        p.returncode = os.waitstatus_to_exitcode(wait_status)
        self.status = p.returncode
        self.peak_kb = usage.ru_maxrss
        # A child the program started and did not end keeps the group alive;
        # one being ended as the program exits is given a moment to go.
        deadline = time.monotonic() + 2
        while group_alive(p.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.left_processes = group_alive(p.pid)
        if self.left_processes:
            try:
                os.killpg(p.pid, 9)
            except ProcessLookupError:
                pass
        for t in threads:
            t.join(10)
        for s in (p.stdout, p.stderr):
            s.close()
        self.out = b"".join(chunks["out"])
        self.err = b"".join(chunks["err"])


def leftovers(folder):
    found = []
    for root, dirs, files in os.walk(folder):
        found += [os.path.relpath(os.path.join(root, n), folder) for n in dirs + files]
    return found


def one_line(data):
    text = data.decode("utf-8", "replace").strip()
    return text.splitlines()


def content_digest(path, size):
    """SHA-256 of a regular file's content: the whole file up to HASH_LIMIT,
    else its data extents (offset and bytes) up to HASH_LIMIT in all."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        if size <= HASH_LIMIT:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
            return h.hexdigest()
        budget = HASH_LIMIT
        at = 0
        while at < size and budget > 0:
            try:
                data = os.lseek(f.fileno(), at, os.SEEK_DATA)
                hole = os.lseek(f.fileno(), data, os.SEEK_HOLE)
            except OSError:
                break  # no data after `at`
            f.seek(data)
            take = min(hole - data, budget)
            h.update(data.to_bytes(8, "little"))
            h.update(f.read(take))
            budget -= take
            at = hole
    return h.hexdigest()


_large_digests = {}


def fingerprint(path):
    """What must not change about an input (see the module's notes)."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return ("missing",)
    if stat.S_ISLNK(st.st_mode):
        return ("link", os.readlink(path), st.st_ino)
    if stat.S_ISREG(st.st_mode):
        key = ("file", st.st_dev, st.st_ino, st.st_size, stat.S_IMODE(st.st_mode))
        if st.st_size > HASH_LIMIT:
            # Too large to hash at every row: hashed once, and known unchanged
            # while its change time stands (it moves with any write,
            # truncation or rename onto the name).
            key += (st.st_mtime_ns, st.st_ctime_ns)
            if key in _large_digests:
                return key + (_large_digests[key],)
        try:
            digest = content_digest(path, st.st_size)
        except OSError as e:
            return key + ("unreadable: %s" % e.strerror,)
        if st.st_size > HASH_LIMIT:
            _large_digests[key] = digest
        return key + (digest,)
    if stat.S_ISDIR(st.st_mode):
        return ("folder", st.st_dev, st.st_ino, stat.S_IMODE(st.st_mode))
    return ("node", stat.S_IFMT(st.st_mode), st.st_dev, st.st_ino, st.st_rdev)


def snapshot(paths):
    """{path: fingerprint} for each path and, for a folder, everything in it;
    a link's target is checked too."""
    seen = {}

    def add(p):
        if p in seen:
            return
        seen[p] = fingerprint(p)
        if seen[p][0] == "link":
            add(os.path.realpath(p))
        elif seen[p][0] == "folder":
            try:
                names = sorted(os.listdir(p))
            except OSError:
                return
            for n in names:
                add(os.path.join(p, n))
    for p in paths:
        add(p)
    return seen


def changes(before, after):
    found = []
    for p in sorted(set(before) | set(after)):
        if p not in before:
            found.append("created " + p)
        elif p not in after:
            found.append("removed " + p)
        elif before[p] != after[p]:
            found.append(("replaced " if before[p][0] != after[p][0] else "changed ") + p)
    return found


def mentions(line, name):
    return os.path.basename(name.rstrip("/")) in line


def has_fragment(line, cause):
    alternatives = cause if isinstance(cause, (tuple, list)) else (cause,)
    return any(a.lower() in line.lower() for a in alternatives)


def prefixed_error(prefix):
    """The error form of the tools: the last line on standard error starts
    with `prefix` (progress lines may come before it)."""
    def form(status, out, err):
        lines = one_line(err)
        if not lines or not lines[-1].startswith(prefix):
            return None, "standard error does not end with a \"%s\" line" % prefix
        return lines[-1], None
    return form


class Table:
    def __init__(self, files, form, known=(), opts=None):
        self.files = files
        self.form = form
        self.opts = opts
        self.known = set(known)
        self.failures = []
        self.known_failures = []
        self.passed = []
        self.rows = 0
        self.slowest = (0.0, "")
        self.largest = (0, "")
        self.time_limit = TIME_LIMIT_S
        self.peak_limit_kb = PEAK_LIMIT_KB

    def path(self, name):
        return name if name.startswith("/") else os.path.join(self.files, name)

    def row(self, label, argv, check=None, stdin=b"", keep=(), status=None, file=None, cause=None,
            error=None, writable=(), known_fault=None, user=None, in_out=False):
        """Runs argv with a fresh output folder (argv may name it as {out})
        and a fresh TMPDIR, and checks it (see the module's notes). `keep`:
        names the output folder may hold (one ending in "/": everything
        below that folder). `user`: a user id the program runs
        as (through setpriv, so it keeps the process the table waits for),
        owning the output folder and TMPDIR. `in_out`: the program runs in
        the output folder, so that a file it makes in its current folder is
        seen as left behind."""
        self.rows += 1
        known = label in self.known or bool(known_fault)
        work = tempfile.mkdtemp(prefix="hostile-")
        try:
            out_dir = os.path.join(work, "out")
            tmp_dir = os.path.join(work, "tmp")
            os.makedirs(out_dir)
            os.makedirs(tmp_dir)
            env = dict(os.environ, TMPDIR=tmp_dir)
            args = [a.replace("{out}", out_dir) for a in argv]
            if isinstance(stdin, bytes):
                stdin = stdin.replace(b"{out}", os.fsencode(out_dir))
            if user is not None:
                os.chmod(work, 0o755)
                for d in (out_dir, tmp_dir):
                    os.chown(d, user, user)
                args = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups", "--"] + args
            skip = {os.path.abspath(w) for w in writable}
            inputs = [self.files] + [a for a in args[1:] if a.startswith("/") and not a.startswith(work)
                                     and os.path.lexists(a)]
            if isinstance(stdin, str):
                inputs.append(stdin)
            inputs = [p for p in inputs if os.path.abspath(p) not in skip]
            before = snapshot(inputs)
            r = Run(args, env, stdin, self.time_limit, cwd=out_dir if in_out else None)
            after = snapshot(inputs)
            for p in list(before) + list(after):
                if os.path.abspath(p) in skip:
                    before.pop(p, None)
                    after.pop(p, None)
            why = []
            if r.timed_out:
                why.append("still running after %g s" % self.time_limit)
            elif r.status < 0:
                why.append("killed by signal %d" % -r.status)
            else:
                if error is None:
                    error = status != 0 or file is not None or cause is not None
                why += self.expect(r, check, status, error, file, cause)
            if r.peak_kb > self.peak_limit_kb:
                why.append("peak memory %d MB, over %d MB" % (r.peak_kb >> 10, self.peak_limit_kb >> 10))
            if r.left_processes:
                why.append("left a process running")
            left = [n for n in leftovers(out_dir) if n not in keep and not any(
                k.endswith("/") and n.startswith(k) for k in keep)] + ["TMPDIR/" + n for n in leftovers(tmp_dir)]
            if left:
                why.append("left behind: " + ", ".join(sorted(left)[:5]))
            changed = changes(before, after)
            if changed:
                why.append("inputs touched: " + ", ".join(changed[:5]))
            figures = "status %s, %.2f s, %d MB" % (r.status, r.seconds, r.peak_kb >> 10)
            if r.seconds > self.slowest[0]:
                self.slowest = (r.seconds, label)
            if r.peak_kb > self.largest[0]:
                self.largest = (r.peak_kb, label)
            if why:
                tail = one_line(r.err)[-1:] or [""]
                line = "%s: %s (%s; stderr: %s)" % (label, "; ".join(why), figures, tail[0][:200])
                if known_fault:
                    line += " [known: %s]" % known_fault
                (self.known_failures if known else self.failures).append(line)
            elif known:
                self.failures.append("%s: passes now; remove its known-failure mark" % label)
            else:
                self.passed.append("%s (%s)" % (label, figures))
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def expect(self, r, check, status, error, file, cause):
        why = []
        if status is not None:
            wanted = status if isinstance(status, (tuple, list)) else (status,)
            if status == FAILED:
                if r.status == 0:
                    why.append("exit status 0, not a failure")
            elif r.status not in wanted:
                why.append("exit status %s, not %s" % (r.status, " or ".join(map(str, wanted))))
        if error:
            line, complaint = self.form(r.status, r.out, r.err)
            if complaint:
                why.append(complaint)
            else:
                if file is not None and not mentions(line, file):
                    why.append("the error does not name %s: %r" % (os.path.basename(file), line[:200]))
                if cause is not None and not has_fragment(line, cause):
                    why.append("the error does not say %r: %r" % (cause, line[:200]))
        if check:
            complaint = check(r.status, r.out, r.err)
            if complaint:
                why.append(complaint)
        return why


def sorvenna_form(status, out, err):
    """sorvenna's error: one JSON result on standard output, status "error"."""
    lines = one_line(out)
    if len(lines) != 1:
        return None, "%d lines on standard output, not one result" % len(lines)
    try:
        result = json.loads(lines[0])
    except ValueError:
        return None, "standard output is not a JSON result"
    if result.get("status") != "error":
        return None, "status %r, not error" % result.get("status")
    return str(result.get("error", "")), None


def converter_form(status, out, err):
    lines = one_line(err)
    if len(lines) != 1 or not lines[0].startswith("Error: "):
        return None, "standard error is not one \"Error: \" line"
    return lines[0], None


def gantrix_form(status, out, err):
    """gantrix's error: the last reply line, ok false with an error."""
    got = one_line(out)
    if not got:
        return None, "no answer line"
    try:
        reply = json.loads(got[-1])
    except ValueError:
        return None, "an answer that is not JSON: %r" % got[-1][:100]
    if reply.get("ok") is not False or not reply.get("error"):
        return None, "answered %r" % got[-1][:160]
    return str(reply["error"]), None


def no_report(status, out, err):
    return "a run report on standard output" if out.strip() else None


# Each program's rows. Add a row to its program's function (and its hostile
# files to make_hostile.py); t.opts holds the table's options (index, models,
# sorvenna).

def no_raw_hint(status, out, err):
    """A JPEG or PNG file is the converter's own format, whose refusal is the
    whole answer: no word of a raw decoder."""
    return "a JPEG or PNG refusal that points at a raw decoder" if b"dcraw" in out else None


def sorvenna_rows(t, exe, index):
    for name in PICTURES:
        t.row("sorvenna --image " + name,
              [exe, "--index", index, "--image", t.path(name), "--json-out", "{out}/result.json",
               "--html", "{out}/report.html", "--timeout-ms", "2000"], status=3, file=name,
              check=no_raw_hint if name.endswith((".jpg", ".png")) else None)
    t.row("sorvenna --stars non-finite-stars.csv",
          [exe, "--index", index, "--stars", t.path("non-finite-stars.csv"), "--width", "100", "--height", "100",
           "--json-out", "{out}/result.json"], status=3, file="non-finite-stars.csv")
    t.row("sorvenna --stars /dev/zero",
          [exe, "--index", index, "--stars", "/dev/zero", "--width", "100", "--height", "100",
           "--json-out", "{out}/result.json"], status=3, file="/dev/zero")
    # Values the number grammar reads that no option can use: refused at once.
    for value in ["NaN", "inf", "-Infinity"]:
        t.row("sorvenna --hint-ra %s --hint-dec %s --hint-radius 5" % (value, value),
              [exe, "--index", index, "--stars", t.path("non-finite-stars.csv"), "--width", "100", "--height", "100",
               "--hint-ra", value, "--hint-dec", value, "--hint-radius", "5", "--json-out", "{out}/result.json"],
              status=3, cause="bad --hint-ra: %s is not a finite number" % value)
    # A copy of the index cut short by another program while the solve reads
    # it, and one with random bytes in its blocks.
    case = os.path.join(os.path.dirname(os.path.abspath(__file__)), "index_copy_case.py")
    t.row("sorvenna with its index cut short during the solve",
          [sys.executable, case, "cut", exe, index, "{out}"], status=3, file="damaged.vxidx",
          cause="the index file shrank while it was read")
    t.row("sorvenna with 300,000 random bytes in its index",
          [sys.executable, case, "flip", exe, index, "{out}"], status=3, file="damaged.vxidx", cause="index corrupt")
    sorvenna_path_rows(t, exe, index)
    sorvenna_value_rows(t, exe, index)


def header_fault_files(t):
    """The FITS files whose size cards hold no size, and an XISF file with a
    negative dimension: {name: (path, the card or attribute to name)}."""
    found = {}
    for name, (data, card) in make_hostile.FITS_SIZE_FAULTS.items():
        path = t.path(name)
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(data)
        found[name] = (path, card)
    path = t.path("geometry-negative.xisf")
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(make_hostile.xisf_geometry("-1:5:1"))
    found["geometry-negative.xisf"] = (path, "geometry")
    return found


def sorvenna_value_rows(t, exe, index):
    """Numbers outside their range, a pair out of order, and header values
    that hold no size: each one error naming the option, card or attribute."""
    picture = small_fits(t)
    solve = [exe, "--index", index, "--image", picture, "--timeout-ms", "2000"]
    for option, value in [("--scale-min", "-3"), ("--hint-radius", "-5"), ("--target-radius", "-1"),
                          ("--grid-size", "0"), ("--grid-size", "18446744073709551615"), ("--epoch", "1e300"),
                          ("--stars-catalog-margin", "1e300"), ("--timeout-ms", "-1"), ("--max-stars", "0")]:
        t.row("sorvenna %s %s" % (option, value), solve + [option, value], status=3,
              cause=("bad %s: %s is not a" % (option, value)))
    t.row("sorvenna --scale-min 50 --scale-max 1", solve + ["--scale-min", "50", "--scale-max", "1"], status=3,
          cause="bad --scale-min: 50 is above --scale-max 1")
    for name, (path, card) in header_fault_files(t).items():
        t.row("sorvenna --image " + name, [exe, "--index", index, "--image", path], status=3, file=name, cause=card)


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


def read_only_file(t, name="read-only.json"):
    """A file with no write permission, which no output may replace."""
    path = t.path(name)
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(b"the user's own read-only bytes\n")
        os.chmod(path, 0o444)
    return path


def long_name(ending):
    """A legal output name of 250 bytes (the folder's limit is 255), whose
    temporary name beside it must still fit."""
    return "n" * (250 - len(ending)) + ending


def index_folder(t):
    """A folder standing for the index folder: its one member, an index by
    its name, is an input of every solve that names the folder."""
    folder = t.path("index-folder")
    member = os.path.join(folder, "sorvenna-tycho2.vxidx")
    if not os.path.exists(member):
        os.makedirs(folder)
        with open(member, "wb") as f:
            f.write(b"VXIDX stands in for the index" + bytes(4096))
    return folder, member


def ucac4_folder(t):
    """A folder in the UCAC4 layout (its zone files stand in)."""
    root = t.path("ucac4-folder")
    zone = os.path.join(root, "u4b", "z001")
    if not os.path.exists(zone):
        os.makedirs(os.path.join(root, "u4b"))
        os.makedirs(os.path.join(root, "u4i"))
        for rel in ("u4b/z001", "u4b/z900", "u4i/u4index.asc", "u4i/u4hpm.dat", "u4i/u4supl.dat",
                    "u4i/hipsupl.dat"):
            with open(os.path.join(root, rel), "wb") as f:
                f.write(b"catalogue bytes\n")
    return root, zone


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
    that are pipes, are refused at once with one line naming them (every
    input is checked unchanged by the table)."""
    fifo, folder, device = special_targets(t)
    picture = small_fits(t)
    solve = [exe, "--index", index, "--image", picture]
    t.row("sorvenna --json-out onto the input picture", solve + ["--json-out", picture], status=3, file=picture)
    t.row("sorvenna --json-out onto a folder", solve + ["--json-out", folder], status=3, file=folder)
    t.row("sorvenna --json-out onto a device", solve + ["--json-out", device], status=3, file=device)
    t.row("sorvenna --grid onto a FIFO", solve + ["--grid", fifo], status=3, file=fifo)
    t.row("sorvenna --grid and --export-tiff onto one file",
          solve + ["--grid", "{out}/same.tif", "--export-tiff", "{out}/./same.tif"], status=3, file="same.tif")
    t.row("sorvenna --image a FIFO with no writer", [exe, "--index", index, "--image", fifo], status=3, file=fifo)
    t.row("sorvenna --stars a FIFO with no writer",
          [exe, "--index", index, "--stars", fifo, "--width", "10", "--height", "10"], status=3, file=fifo)
    with open(picture, "rb") as f:
        piped = f.read()
    t.row("sorvenna --image /dev/stdin from a pipe", [exe, "--index", index, "--image", "/dev/stdin"],
          status=3, file="/dev/stdin", stdin=piped)

    def refused_utf8(status, out, err):
        try:
            result = json.loads(out.decode("utf-8"))
        except ValueError:
            return "standard output is not a UTF-8 JSON result"
        if "--json-out" not in result.get("error", ""):
            return "the error does not name the option: %r" % result.get("error", "")[:200]
        return None
    t.row("sorvenna --json-out a Latin-1 name", solve + ["--json-out", os.fsdecode(b"{out}/r\xe9.json")],
          status=3, check=refused_utf8)

    # The files of a folder input are inputs: no output may land on one.
    folder_index, member = index_folder(t)
    on_index = [exe, "--index", folder_index, "--image", picture]
    for option in ("--json-out", "--export-fits", "--control-points-out"):
        t.row("sorvenna %s onto a file of the --index folder" % option, on_index + [option, member], status=3,
              file=member, cause="is the input")
    # An index folder whose one index-named entry is a FIFO: said for what it is.
    fifo_index = t.path("fifo-index")
    os.makedirs(fifo_index)
    os.mkfifo(os.path.join(fifo_index, "x.vxidx"))
    t.row("sorvenna --index a folder holding a FIFO x.vxidx", [exe, "--index", fifo_index, "--image", picture],
          status=3, file="x.vxidx", cause="a FIFO")
    t.row("sorvenna --json-out a new index-named file in the --index folder",
          on_index + ["--json-out", os.path.join(folder_index, "new.vxidx")], status=3, file="new.vxidx",
          cause="read as an index file")
    ucac4, zone = ucac4_folder(t)
    t.row("sorvenna --json-out onto a file of the --ucac4 folder", solve + ["--ucac4", ucac4, "--json-out", zone],
          status=3, file=zone, cause="is the input")
    # Inputs that are no regular file are said, never passed over.
    for label, path, cause in (("a FIFO", fifo, "a FIFO"), ("/dev/zero", "/dev/zero", "character device"),
                               ("a folder", folder, "a folder")):
        t.row("sorvenna --html-jpeg " + label,
              solve + ["--html", "{out}/r.html", "--html-jpeg", path], status=3, file=path, cause=cause)
    for label, path, cause in (("a FIFO", fifo, "a FIFO"), ("/dev/zero", "/dev/zero", "character device")):
        t.row("sorvenna --ucac4 " + label, solve + ["--ucac4", path, "--stars-catalog-out", "{out}/s.csv"],
              status=3, file=path, cause=cause)
    for option in ("--index", "--image"):
        argv = [exe, "--index", index, "--image", picture]
        argv[argv.index(option) + 1] = ""
        t.row("sorvenna %s ''" % option, argv + ["--json-out", "{out}/r.json"], status=3, file=option,
              cause="empty path")
    read_only = read_only_file(t)
    t.row("sorvenna --json-out onto a read-only file", solve + ["--json-out", read_only], status=3, file=read_only,
          cause="read-only")
    name = long_name(".json")

    def wrote(status, out, err):
        return None if status in (0, 2, 3) and out.strip() else "no result"
    t.row("sorvenna --json-out a 250-byte name", solve + ["--json-out", "{out}/" + name], keep=(name,),
          check=wrote, error=False)


def converter_rows(t, exe):
    for name in PICTURES:
        if name.endswith((".fits", ".xisf")):
            continue  # the converter refuses them by their first bytes
        t.row("sorvenna-convert " + name, [exe, "-s", "format", "tiff", t.path(name), "--out", "{out}/picture.tiff"],
              status=FAILED)
    fifo, folder, device = special_targets(t)
    picture = small_png(t)
    for label, target in (("the input", picture), ("a FIFO", fifo), ("a folder", folder), ("a device", device)):
        t.row("sorvenna-convert --out onto " + label, [exe, "-s", "format", "tiff", picture, "--out", target],
              status=FAILED)
    t.row("sorvenna-convert of a FIFO with no writer", [exe, "-s", "format", "tiff", fifo, "--out", "{out}/p.tiff"],
          status=FAILED, file=fifo, cause="a FIFO")
    t.row("sorvenna-convert --out onto a read-only file",
          [exe, "-s", "format", "tiff", picture, "--out", read_only_file(t)], status=FAILED, file="read-only.json",
          cause="read-only")
    name = long_name(".tiff")
    t.row("sorvenna-convert --out a 250-byte name", [exe, "-s", "format", "tiff", picture, "--out", "{out}/" + name],
          status=0, keep=(name,))


def vxidx_rows(t, exe):
    """The index builder's inputs and output by the suite's file rules."""
    fifo, folder, device = special_targets(t)
    catalog = t.path("catalog.csv")
    with open(catalog, "w") as f:
        f.write("ra_deg,dec_deg,mag\n" + "".join("%g,%g,%g\n" % (i * 7.3 % 360, i * 3.1 % 170 - 85, 5 + i % 6)
                                               for i in range(200)))
    linked = t.path("catalog-link.csv")
    os.link(catalog, linked)
    build = [exe, "build", "--catalog", catalog, "--quiet", "--out"]
    t.row("vxidx-build --out onto its --catalog", build + [catalog], status=FAILED, file=catalog,
          cause="is the input")
    t.row("vxidx-build --out onto a hard link of its --catalog", build + [linked], status=FAILED, file=linked,
          cause="is the input")
    t.row("vxidx-build --catalog a FIFO with no writer", [exe, "build", "--catalog", fifo, "--out", "{out}/i.vxidx"],
          status=FAILED, file=fifo, cause="a FIFO")
    t.row("vxidx-build --out onto a FIFO", build + [fifo], status=FAILED, file=fifo, cause="a FIFO")
    t.row("vxidx-build --out onto a read-only file", build + [read_only_file(t)], status=FAILED,
          file="read-only.json", cause="read-only")


def starhush_rows(t, exe, models):
    # Two threads on every machine: the peak under the address-space cap
    # depends on how much of it the threads' stacks and arenas take.
    for name in FITS:
        t.row("starhush --input " + name,
              [exe, "--models", models, "--stage", "starless", "--input", t.path(name), "--out-dir", "{out}",
               "--device", "cpu", "--threads", "2"], status=FAILED, check=no_report)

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

    # Every failure: exit status 1, one "starhush: " line naming the file and the cause, no report, and
    # no output folder (the runs name one the run would make).
    def refused(label, argv, file, cause, check=no_report):
        t.row("starhush " + label, argv, status=1, file=file, cause=cause, check=check)

    picture = put("starhush/m31.fits", fits_bytes(64, 64))
    run = [exe, "--models", models, "--stage", "denoise", "--input", picture, "--out-dir", "{out}/run",
           "--device", "cpu"]

    def with_models(folder):
        argv = list(run)
        argv[2] = t.path("starhush/" + folder)
        return argv

    # Manifests that nest without end, ask for an impossible tile, or are no regular file.
    put("starhush/nested/manifest.json", b"[" * 50000)
    huge_tile = json.dumps({"schema": 1, "stages": {"denoise": {"model": "net"}}, "models": {"net": {
        "version": "v", "files": {"fp32": {"file": "n.onnx", "sha256": "0" * 64}}, "inputs": ["image"],
        "image_channels": 1, "output": "image", "out_channels": 1, "tile": 18446744073709551615}}})
    put("starhush/tile/manifest.json", huge_tile.encode())
    os.makedirs(t.path("starhush/fifo"))
    fifo = t.path("starhush/fifo/manifest.json")
    os.mkfifo(fifo)
    os.makedirs(t.path("starhush/zero"))
    os.symlink("/dev/zero", t.path("starhush/zero/manifest.json"))
    big = put("starhush/big/manifest.json", b" ")
    os.truncate(big, 1 << 30)
    refused("manifest.json: 50000 nested lists", with_models("nested"), None, "nested more than 64 levels")
    refused("manifest.json: a tile of 2^64 - 1 pixels", with_models("tile"), None, "tile 18446744073709551615")
    refused("manifest.json: a FIFO without a writer", with_models("fifo"), "manifest.json", "a FIFO, not a regular file")
    refused("manifest.json: a link to /dev/zero", with_models("zero"), "manifest.json", "a character device")
    refused("manifest.json: a sparse file of 1 GiB", with_models("big"), "manifest.json", "more than the 1 MiB")

    # Inputs that are endless or no regular file, and text inputs over their cap.
    nebulae = put("starhush/nebulae.json", b" ")
    os.truncate(nebulae, 1 << 30)
    deep = put("starhush/deep-nebulae.json", b'{"nebulae":' + b"[" * 50000 + b"]" * 50000 + b"}")
    refused("--nebulae /dev/zero", run + ["--nebulae", "/dev/zero"], "/dev/zero", "a character device")
    refused("--nebulae FIFO", run + ["--nebulae", fifo], fifo, "a FIFO")
    refused("--nebulae sparse 1 GiB", run + ["--nebulae", nebulae], nebulae, "more than the 16 MiB")
    refused("--nebulae 50000 nested lists", run + ["--nebulae", deep], deep, "nested more than 16 levels")
    refused("--input FIFO", run[:6] + [fifo] + run[7:], fifo, "a FIFO")
    refused("--mask /dev/zero", run + ["--stage", "starless", "--mask", "/dev/zero"], "/dev/zero",
            "a character device")
    refused("--mask FIFO", run + ["--stage", "starless", "--mask", fifo], fifo, "a FIFO")

    # Thread counts beyond the machine are lowered with a warning; the run succeeds.
    def lowered(status, out, err):
        if b"starhush: --threads " not in err:
            return "no warning that the thread count was lowered"
        try:
            json.loads(out)
        except ValueError:
            return "no run report on standard output"
        return None
    for count in ["128", "256", "2147483647"]:
        t.row("starhush --threads " + count, run + ["--threads", count], status=0, check=lowered,
              keep=("run", "run/m31.denoise.fits"))

    # Outputs the run may not write: the input itself through a link, a folder at a preview's name, an
    # output folder below a file; each refused before any work, the files as they were.
    same = t.path("starhush/same/m31.denoise.fits")
    os.makedirs(os.path.dirname(same))
    os.symlink(picture, same)
    argv = list(run)
    argv[argv.index("{out}/run")] = os.path.dirname(same)
    refused("output that is its input", argv, same, "the same file as --input")
    previews = t.path("starhush/previews")
    os.makedirs(os.path.join(previews, "m31.denoise.in.jpg"))
    argv[argv.index(os.path.dirname(same))] = previews
    refused("--preview onto a folder", argv + ["--preview"], "m31.denoise.in.jpg", "a folder, not a regular file")
    argv[argv.index(previews)] = picture + "/o"
    refused("--out-dir below a file", argv, picture + "/o", "Not a directory")
    refused("without --models", run[:1] + run[3:], None, "--models is required")
    # Paths that name nothing, or a stage that names a folder: said for what they are.
    argv = list(run)
    argv[argv.index("--models") + 1] = ""
    refused("--models ''", argv, "--models", "empty")
    argv = list(run)
    argv[argv.index("--stage") + 1] = "../denoise"
    refused("--stage ../denoise", argv, "../denoise", "not a stage name")
    # A read-only file at an output's name is not replaced.
    locked = t.path("starhush/locked")
    os.makedirs(locked)
    with open(os.path.join(locked, "m31.denoise.fits"), "wb") as f:
        f.write(b"the user's own bytes")
    os.chmod(os.path.join(locked, "m31.denoise.fits"), 0o444)
    argv = list(run)
    argv[argv.index("{out}/run")] = locked
    refused("output onto a read-only file", argv, "m31.denoise.fits", "read-only")

    # Long lists of entries the run cannot use: refused at the first, in time proportional to the file.
    for count in (200000, 1000000):
        objects = put("starhush/nebulae-%d.json" % count, b'{"nebulae":[' + b",".join([b"{}"] * count) + b"]}")
        refused("--nebulae of %d empty objects" % count, run + ["--nebulae", objects], None, "entry without x")
    # Size cards that hold no size.
    for name, (path, card) in header_fault_files(t).items():
        if name.endswith(".fits"):
            argv = list(run)
            argv[argv.index(picture)] = path
            refused("--input " + name, argv, name, card)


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

    def answers(n):
        def check(status, out, err):
            got = one_line(out)
            return None if len(got) == n else "%d answer lines, not %d" % (len(got), n)
        return check

    for label, requests in rows:
        stdin = b"".join((json.dumps(r) + "\n").encode() for r in requests)
        t.row("gantrix: " + label, [exe, "--device", "cpu-cores"], check=answers(len(requests) + 1), stdin=stdin,
              status=0, error=True)
    t.row("gantrix: a line that is not UTF-8", [exe, "--device", "cpu-cores"], check=answers(2),
          stdin=b'{"op":"no_such_op","x":"\xff\xfe"}\n', status=0, error=True)
    # Integer values past their range, which a 32-bit cut would have turned
    # into work out of proportion or into another value: refused naming the
    # key and the range derived from the image.
    plane256 = os.path.join(t.files, "plane256.raw")
    with open(plane256, "wb") as f:
        f.truncate(4 * 256 * 256)
    never256 = os.path.join(t.files, "never-made-256.raw")
    ranged = [
        ("detect_lines nang 2^32 - 1", {"op": "detect_lines", "in": plane256, "out": never256, "h": 256, "w": 256,
                                         "nang": 4294967295}, "nang must be a whole number from 0 to 1024 for a 256 x 256 image"),
        ("binary_dilation iterations 2^32 + 1", {"op": "binary_dilation", "in_offset": 0, "out_offset": 65536,
                                                  "h": 256, "w": 256, "iterations": 4294967297},
         "iterations must be a whole number from 0 to 4294967295"),
        ("detect_lines half 2^31", {"op": "detect_lines", "in": plane256, "out": never256, "h": 256, "w": 256,
                                     "half": 2147483648}, "half must be a whole number"),
        ("stripe_line_1d half_r -2^32", {"op": "stripe_line_1d", "h": 16, "w": 16, "half_r": -4294967296},
         "half_r must be a whole number from -2147483648 to 2147483647"),
    ]
    for label, request, cause in ranged:
        stdin = (json.dumps(mapped) + "\n" + json.dumps(request) + "\n").encode()
        t.row("gantrix " + label, [exe, "--device", "cpu-cores"], check=answers(3), stdin=stdin, status=0,
              cause=cause)
    t.row("gantrix: a request nested 1,000,000 objects deep", [exe, "--device", "cpu-cores"], check=answers(2),
          stdin=b'{"a":' * 1000000 + b"\n", status=0, cause="nested more than")
    t.row("gantrix < /dev/zero", [exe, "--device", "cpu-cores"], check=answers(3), stdin="/dev/zero", status=1,
          cause="no end within")
    t.row("gantrix: a request line over the cap", [exe, "--device", "cpu-cores"], check=answers(2),
          stdin=b'{"op":"no_such_op","pad":"' + b"x" * (17 << 20) + b'"}\n', status=0, cause="longer than")

    # The GPU filters with the client's own files as `in` and `out`: refused
    # at once, each existing file left as it was (the table checks them).
    plane = os.path.join(t.files, "plane.raw")
    with open(plane, "wb") as f:
        f.write(bytes(4 * 64 * 64))
    short = os.path.join(t.files, "short.raw")
    with open(short, "wb") as f:
        f.write(bytes(100))
    kept = os.path.join(t.files, "kept.raw")
    with open(kept, "wb") as f:
        f.write(b"the client's own bytes")
    fifo = os.path.join(t.files, "requests.fifo")
    os.mkfifo(fifo)
    # An output that must never appear: the table sees anything made among its files.
    never = os.path.join(t.files, "never-made.raw")
    files = [
        ("an in FIFO without a writer", {"in": fifo, "out": never}, "requests.fifo", "FIFO"),
        ("an out FIFO", {"in": plane, "out": fifo}, "requests.fifo", "FIFO"),
        ("an in folder", {"in": t.files, "out": never}, t.files, "a folder"),
        ("an out device", {"in": plane, "out": "/dev/null"}, "/dev/null", "a character device"),
        ("out the input", {"in": plane, "out": plane}, None, "out %s is the input %s, not written" % (plane, plane)),
        ("out the shared file", {"in": plane, "out": shm}, None, "out is the shared file"),
        ("an input too short, out an existing file", {"in": short, "out": kept}, "short.raw", "fill"),
    ]
    for label, keys, name, cause in files:
        request = dict({"op": "gaussian", "h": 64, "w": 64}, **keys)
        stdin = (json.dumps(mapped) + "\n" + json.dumps(request) + "\n").encode()
        t.row("gantrix gaussian: " + label, [exe, "--device", "auto"], check=answers(3), status=0, file=name,
              cause=cause, stdin=stdin)
    for label, path, cause in (("a FIFO", fifo, "a FIFO"), ("/dev/zero", "/dev/zero", "character device")):
        t.row("gantrix set_shm of " + label, [exe, "--device", "cpu-cores"], check=answers(2), status=0,
              file=path, cause=cause, stdin=(json.dumps({"op": "set_shm", "path": path}) + "\n").encode())
    read_only = read_only_file(t)
    request = {"op": "gaussian", "h": 64, "w": 64, "in": plane, "out": read_only}
    t.row("gantrix gaussian: out a read-only file", [exe, "--device", "auto"], check=answers(3), status=0,
          file=read_only, cause="read-only",
          stdin=(json.dumps(mapped) + "\n" + json.dumps(request) + "\n").encode())
    name = long_name(".raw")

    def served(status, out, err):
        got = one_line(out)
        if len(got) != 3 or json.loads(got[-1]).get("ok") is not True:
            return "not served: %r" % got[-1:]
        return None
    request = {"op": "gaussian", "h": 64, "w": 64, "in": plane, "out": "{out}/" + name}
    t.row("gantrix gaussian: out a 250-byte name", [exe, "--device", "auto"], check=served, status=0, keep=(name,),
          error=False, stdin=(json.dumps(mapped) + "\n" + json.dumps(request) + "\n").encode())
    t.row("gantrix detect_lines without out", [exe, "--device", "auto"], check=answers(2), status=0,
          cause='no "out" file given',
          stdin=(json.dumps({"op": "detect_lines", "in": plane, "h": 64, "w": 64}) + "\n").encode())


def data_url(t, name):
    """A file holding a hostile picture of the table as a data URL."""
    import base64
    path = t.path(name + ".url")
    with open(t.path(name), "rb") as f, open(path, "w") as out:
        out.write("data:image/png;base64," + base64.b64encode(f.read()).decode())
    return path


def tiny_tiff(path):
    """A 1 x 1 uncompressed 8-bit RGB TIFF."""
    import struct
    entries = [(256, 3, 1, 1), (257, 3, 1, 1), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 2), (273, 4, 1, 8),
               (277, 3, 1, 3), (278, 3, 1, 1), (279, 4, 1, 3)]
    ifd = struct.pack("<H", len(entries)) + b"".join(
        struct.pack("<HHI", tag, typ, cnt) + (struct.pack("<HH", v, 0) if typ == 3 else struct.pack("<I", v))
        for tag, typ, cnt, v in entries) + struct.pack("<I", 0)
    with open(path, "wb") as f:
        f.write(b"II*\0" + struct.pack("<I", 12) + b"\x80\x80\x80\0" + ifd)
    return path


def brevant_tool_rows(t, exe):
    import struct
    sparse_plane = t.path("sparse-plane.f32")
    with open(sparse_plane, "wb") as f:
        f.write(struct.pack("<4I", 0x52463332, 1, 40000, 40000))
        f.truncate(16 + 40000 * 40000 * 4)
    many_planes = t.path("many-planes.f32")
    with open(many_planes, "wb") as f:
        f.write(struct.pack("<4I", 0x52463332, 500_000_000, 1, 1))
        f.truncate(16 + 500_000_000 * 4)
    t.row("brevant-tool raw-f32 of a sparse 40000 x 40000 plane", [exe, "raw-f32", sparse_plane], status=FAILED,
          file=sparse_plane, cause="plane too large")
    t.row("brevant-tool raw-f32 of 5 x 10^8 planes", [exe, "raw-f32", many_planes], status=FAILED, file=many_planes,
          cause="bad plane count")
    big = t.path("sparse-30000.fits")
    make_hostile.write_sparse_fits(big, 30000, 30000, 16)
    t.row("brevant-tool fits-load of 30000 x 30000", [exe, "fits-load", big, "{out}/o.tif"], status=FAILED,
          file="o.tif", cause="classic TIFF")
    t.row("brevant-tool overlay /dev/zero", [exe, "overlay", "--job", "{out}", "/dev/zero"], status=FAILED,
          file="/dev/zero", cause="character device")
    for name in ("declared-60000.png", "truncated-65500.jpg"):
        url = data_url(t, name)
        t.row("brevant-tool overlay of " + name, [exe, "overlay", "--job", "{out}", url], status=FAILED, file=url,
              cause="too large")
        t.row("brevant-tool frame " + name, [exe, "frame", "--job", "{out}", t.path(name)], status=FAILED,
              file=name, cause="too large to open")

    # The picture handed over is the job's own input.tif: refused, kept.
    fifo, folder, device = special_targets(t)
    job = t.path("job-folder")
    os.makedirs(job)
    handed = tiny_tiff(os.path.join(job, "input.tif"))
    t.row("brevant-tool frame --job J J/input.tif", [exe, "frame", "--job", job, handed], status=FAILED,
          file="input.tif", cause="is the input")
    # Inputs that are FIFOs with no writer are refused, never waited on.
    for label, argv in (("raw-f32", [exe, "raw-f32", fifo]),
                        ("fits-load", [exe, "fits-load", fifo, "{out}/o.tif"]),
                        ("overlay", [exe, "overlay", "--job", "{out}", fifo]),
                        ("frame", [exe, "frame", "--job", "{out}", fifo])):
        t.row("brevant-tool %s of a FIFO with no writer" % label, argv, status=FAILED, file=fifo, cause="a FIFO")
    t.row("brevant-tool fits-load /dev/stdin from a pipe", [exe, "fits-load", "/dev/stdin", "{out}/o.tif"],
          status=FAILED, file="/dev/stdin", cause="a FIFO", stdin=b"SIMPLE  =                    T")
    # A command that fails on its arguments makes no job folder.
    for cmd in ("frame", "overlay"):
        t.row("brevant-tool %s without its file makes no job folder" % cmd, [exe, cmd, "--job", "{out}/job"],
              status=FAILED, cause="needs one")
    t.row("brevant-tool fits-load onto a read-only file", [exe, "fits-load", small_fits(t), read_only_file(t)],
          status=FAILED, file="read-only.json", cause="read-only")


    # An empty job path, which makes no absolute path.
    t.row("brevant-tool frame --job ''", [exe, "frame", "--job", "", t.path("declared-30000.png")], status=2,
          cause="--job: an empty path names no folder")
    t.row("brevant-tool overlay --job ''", [exe, "overlay", "--job", "", t.path("declared-30000.png")], status=2,
          cause="--job: an empty path names no folder")
    t.row("brevant-tool frame ''", [exe, "frame", "--job", "{out}", ""], status=2, cause="no file given (an empty path)",
          keep=("progress.json",))
    # A small file that decodes to 30000 x 30000 pixels: refused from its header, before the work that would
    # hold it whole, and under a small address space as one that does not fit.
    bilevel = t.path("bilevel-30000.png")
    with open(bilevel, "wb") as f:
        f.write(make_hostile.bilevel_png(30000))
    t.row("brevant-tool frame of a 30000 x 30000 1-bit PNG", [exe, "frame", "--job", "{out}", bilevel],
          status=FAILED, file=bilevel, cause="too large to open", keep=("progress.json",))
    bilevel_url = data_url(t, "bilevel-30000.png")
    t.row("brevant-tool overlay of a 30000 x 30000 1-bit PNG", [exe, "overlay", "--job", "{out}", bilevel_url],
          status=FAILED, file=bilevel_url, cause="too large to open", keep=("progress.json",))
    # Within the budget of one picture, beyond a small address space: said to be more than it has left.
    with open(t.path("bilevel-12000.png"), "wb") as f:
        f.write(make_hostile.bilevel_png(12000))
    small_url = data_url(t, "bilevel-12000.png")
    t.row("brevant-tool overlay of a 12000 x 12000 1-bit PNG under ulimit -v 1000000",
          ["/bin/sh", "-c", 'ulimit -v 1000000 && exec "$0" "$@"', exe, "overlay", "--job", "{out}", small_url],
          status=FAILED, file=small_url, cause="of address space this process has left", keep=("progress.json",))
    # Size cards and geometry that hold no size: a FITS unit whose sizes do not read holds no picture (the
    # reader passes over it to the next unit, which these files do not hold); the XISF geometry is named.
    for name, (path, card) in header_fault_files(t).items():
        t.row("brevant-tool fits-load " + name, [exe, "fits-load", path, "{out}/o.tif"], status=FAILED,
              cause=card if name.endswith(".xisf") else ("has no picture in it", "not a complete FITS file"))


def lr_tool_rows(t, exe):
    tif = tiny_tiff(t.path("tiny.tif"))
    t.row("lr-tool stamp --xmp /dev/zero", [exe, "stamp", "--file", tif, "--xmp", "/dev/zero", "--label", "x"],
          status=FAILED, file="/dev/zero", cause="character device")
    # Numbers outside their range, NaN among them (a clamp lets it through).
    for option, values, cause in [("--round", [tif, tif, "NaN"], "--round: the strength NaN is not a number from 0 to 1"),
                                  ("--round", [tif, tif, "1.5"], "--round: the strength 1.5 is not a number from 0 to 1"),
                                  ("--noise", [tif, "inf"], "--noise: the strength inf is not"),
                                  ("--overlay", [tif, "-1"], "--overlay: the opacity -1 is not a number from 0 to 100"),
                                  ("--master", ["nan"], "--master: the opacity nan is not")]:
        t.row("lr-tool combine %s %s" % (option, values[-1]),
              [exe, "combine", "--source", tif, "--out", "{out}/o.tif", option] + values, status=1, cause=cause)
    t.row("lr-tool preview --long-side 0", [exe, "preview", "--source", tif, "--long-side", "0", "--out",
                                              "{out}/p.jpg"], status=1, cause="--long-side: the length in pixels 0")
    fifo, folder, device = special_targets(t)
    t.row("lr-tool stamp --xmp a FIFO with no writer", [exe, "stamp", "--file", tif, "--xmp", fifo, "--label", "x"],
          status=FAILED, file=fifo, cause="a FIFO")
    t.row("lr-tool tiff-meta of a FIFO", [exe, "tiff-meta", "--file", fifo], status=FAILED, file=fifo,
          cause="a FIFO")
    t.row("lr-tool transcode --source /dev/zero", [exe, "transcode", "--source", "/dev/zero", "--out", "{out}/o.tif"],
          status=FAILED, file="/dev/zero", cause="character device")
    t.row("lr-tool preview --source a folder",
          [exe, "preview", "--source", folder, "--long-side", "10", "--out", "{out}/p.jpg"], status=FAILED,
          file=folder, cause="a folder")
    t.row("lr-tool transcode --out onto a read-only file",
          [exe, "transcode", "--source", tif, "--out", read_only_file(t)], status=FAILED, file="read-only.json",
          cause="read-only")
    name = long_name(".tif")
    t.row("lr-tool transcode --out a 250-byte name", [exe, "transcode", "--source", tif, "--out", "{out}/" + name],
          status=0, keep=(name,))


def setup_tool_rows(t, exe):
    t.row("setup-tool install-parts --manifest /dev/zero",
          [exe, "install-parts", "--manifest", "/dev/zero", "--root", "{out}/root"], status=FAILED, file="/dev/zero",
          cause="character device")

    t.row("setup-tool register-panel --list /dev/zero",
          [exe, "register-panel", "--list", "/dev/zero", "--version", "1", "--build", "1", "--name", "n",
           "--min-version", "1"], status=FAILED, file="/dev/zero", cause="character device")

    fifo, folder, device = special_targets(t)
    t.row("setup-tool install-parts --manifest a FIFO with no writer",
          [exe, "install-parts", "--manifest", fifo, "--root", "{out}/root"], status=FAILED, file=fifo,
          cause="a FIFO")
    t.row("setup-tool register-panel --list a FIFO with no writer",
          [exe, "register-panel", "--list", fifo, "--version", "1", "--build", "1", "--name", "n",
           "--min-version", "1"], status=FAILED, file=fifo, cause="a FIFO")
    # A bare name is a file in the current folder (the row's output folder);
    # the shell changes folder first, so the program goes by its full path.
    exe = os.path.abspath(exe)
    t.row("setup-tool register-panel --list a bare name",
          ["/bin/sh", "-c", 'cd "$1" && exec "$2" register-panel --list ps.json --version 1 --build 1 --name n '
           '--min-version 1', "sh", "{out}", exe], status=0, keep=("ps.json",), error=False)
    # HOME unset or relative: refused, nothing made in the current folder.
    for label, env in (("unset", "-u HOME"), ("relative", "HOME=relhome")):
        t.row("setup-tool install-affinity with HOME " + label,
              ["/bin/sh", "-c", 'cd "$1" && exec env %s "$2" install-affinity --resources . --exe /bin/true' % env,
               "sh", "{out}", exe], status=FAILED, cause="HOME")
    # SIGTERM to the time limit ends the command's whole process group.
    marker = "20.%d" % os.getpid()

    def group_ended(status, out, err):
        for pid in os.listdir("/proc"):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if marker.encode() in f.read().split(b"\0"):
                        os.kill(int(pid), 9)
                        return "the command's process %s outlived setup-tool" % pid
            except (OSError, ValueError):
                continue
        return None
    t.row("setup-tool run-timeout ended by SIGTERM",
          ["/bin/sh", "-c", '"$1" run-timeout 60 -- /bin/sh -c "sleep $2 & sleep $2" & p=$!; '
           'while ! pgrep -f "sleep $2" >/dev/null; do sleep 0.05; done; kill -TERM $p; wait $p; exit 0',
           "sh", exe, marker], status=0, check=group_ended, error=False)

    # Deep JSON, refused before it is parsed; a manifest of another shape.
    deep = t.path("deep-objects.json")
    with open(deep, "wb") as f:
        f.write(b'{"a":' * 1000000)
    t.row("setup-tool register-panel --list of 1,000,000 nested objects",
          [exe, "register-panel", "--list", deep, "--version", "1", "--build", "1", "--name", "n",
           "--min-version", "1"], status=FAILED, file=deep, cause="nested more than")
    t.row("setup-tool install-parts --manifest of 1,000,000 nested objects",
          [exe, "install-parts", "--manifest", deep, "--root", "{out}/root"], status=FAILED, file=deep)
    for label, text in [("a list", b"[]"), ("an object without parts", b'{"items": []}'),
                        ("parts that is no list", b'{"parts": {}}')]:
        manifest = t.path("manifest-%d.json" % len(text))
        with open(manifest, "wb") as f:
            f.write(text)
        t.row("setup-tool install-parts --manifest of " + label,
              [exe, "install-parts", "--manifest", manifest, "--root", "{out}/root"], status=FAILED, file=manifest,
              cause="not a parts manifest")

    def ran(status, out, err):
        return None if out == b"ok\n" else "answered %r" % out[:100]
    t.row("setup-tool run-timeout past the clock", [exe, "run-timeout", "9223372036", "--", "/bin/true"], status=0,
          check=ran)


def vxidx_build_rows(t, exe):
    """Numbers outside their range and a field-of-view pair out of order,
    each refused naming the option; a build that does not fit its address
    space says so."""
    build = [exe, "build", "--out", "{out}/v.vxidx", "--quiet"]
    for option, value in [("--pattern-budget", "1e30"), ("--anchors-per-field", "-5"), ("--noise-px", "inf"),
                          ("--synthetic", "nan"), ("--synthetic", "0.5"), ("--neighbours", "40"),
                          ("--threads", "-1"), ("--min-fov", "0")]:
        argv = build + ([] if option == "--synthetic" else ["--synthetic", "1000"]) + [option, value]
        t.row("vxidx-build %s %s" % (option, value), argv, status=2, cause="%s %s: not a" % (option, value))
    t.row("vxidx-build --min-fov 10 --max-fov 1", build + ["--synthetic", "1000", "--min-fov", "10", "--max-fov", "1"],
          status=2, cause="--min-fov 10 is above --max-fov 1")
    # A small cap, so that the build runs out of room in seconds, not after
    # most of the row's time limit (where it runs out depends on its threads).
    t.row("vxidx-build --synthetic 1000000 under ulimit -v 400000",
          ["/bin/sh", "-c", 'ulimit -v 400000 && exec "$0" "$@"'] + build + ["--synthetic", "1000000"],
          status=1, cause="not enough memory")


# program: (its rows, its error form)
TABLES = {
    "sorvenna": (lambda t, exe: sorvenna_rows(t, exe, t.opts.index), sorvenna_form),
    "sorvenna-convert": (converter_rows, converter_form),
    "starhush": (lambda t, exe: starhush_rows(t, exe, t.opts.models), prefixed_error("starhush: ")),
    "gantrix": (gantrix_rows, gantrix_form),
    "brevant-tool": (brevant_tool_rows, prefixed_error("brevant-tool: ")),
    "lr-tool": (lr_tool_rows, prefixed_error("lr-tool: ")),
    "setup-tool": (setup_tool_rows, prefixed_error("setup-tool: ")),
    "vxidx-build": (lambda t, exe: (vxidx_rows(t, exe), vxidx_build_rows(t, exe)), prefixed_error("vxidx-build: ")),
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program", choices=sorted(TABLES))
    ap.add_argument("exe")
    ap.add_argument("--index")
    ap.add_argument("--models")
    ap.add_argument("--sorvenna")
    ap.add_argument("--known-failure", action="append", default=[])
    ap.add_argument("--verbose", action="store_true", help="a line for each row that passes too")
    a = ap.parse_args()
    if not os.access(a.exe, os.X_OK):
        print(f"{a.exe}: not an executable program")
        return 1
    if sanitized(a.exe):
        # AddressSanitizer's shadow memory takes terabytes of address space, so
        # no address-space limit fits a sanitized program: the release build
        # runs this table.
        print(f"{a.exe}: built with AddressSanitizer, which no address-space limit fits; skipped")
        return 77
    rows, form = TABLES[a.program]
    files = tempfile.mkdtemp(prefix="hostile-files-")
    try:
        make_hostile.write_all(files)
        t = Table(files, form, a.known_failure, a)
        rows(t, a.exe)
    finally:
        shutil.rmtree(files, ignore_errors=True)
    if t.rows == 0:
        print(f"{a.program}: no rows yet; skipped")
        return 77
    if a.verbose:
        for p in t.passed:
            print("ok " + p)
    for f in t.known_failures:
        print("KNOWN FAILURE " + f)
    for f in t.failures:
        print("FAIL " + f)
    print("%d of %d rows pass, %d known failures; slowest %.2f s (%s), largest %d MB (%s)"
          % (len(t.passed), t.rows, len(t.known_failures), t.slowest[0], t.slowest[1], t.largest[0] >> 10,
             t.largest[1]))
    return 1 if t.failures else 0


if __name__ == "__main__":
    sys.exit(main())
