"""The hostile table's own checks, each against a small stand-in program that
commits one fault: the table must name the fault, and must pass a program
that ends in its ordinary error and touches nothing."""
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile_table as H  # noqa: E402

SH = "/bin/sh"


def sh(script, *args):
    return [SH, "-c", script, "sh", *args]


ERROR = 'echo "prog: $1: too large to read" >&2; exit 1'


class Checks(unittest.TestCase):
    def setUp(self):
        self.files = tempfile.mkdtemp(prefix="hostile-self-")
        self.addCleanup(shutil.rmtree, self.files, True)
        self.input = os.path.join(self.files, "in.fits")
        self.sparse = os.path.join(self.files, "sparse.fits")
        self.link = os.path.join(self.files, "link.fits")
        self.fresh()

    def fresh(self):
        """The input folder as each row starts: a small file, a sparse
        terabyte and a link to the small file."""
        for n in os.listdir(self.files):
            os.remove(os.path.join(self.files, n))
        self.input = os.path.join(self.files, "in.fits")
        with open(self.input, "wb") as f:
            f.write(b"SIMPLE  =                    T" + bytes(100))
        with open(self.sparse, "wb") as f:
            f.truncate(1 << 40)
            f.write(b"SIMPLE")
        os.symlink(self.input, self.link)

    def table(self):
        t = H.Table(self.files, H.prefixed_error("prog: "))
        t.time_limit = 2
        t.peak_limit_kb = 64 << 10
        return t

    def test_faults_are_named(self):
        i, sparse, link = self.input, self.sparse, self.link
        py = sys.executable
        cases = [
            # (what, argv, row options, fragment of the failure; None: passes)
            ("an ordinary error", sh(ERROR, i), dict(status=1, file=i, cause="too large"), None),
            ("any failure", sh(ERROR, i), dict(status=H.FAILED, cause=("bad", "too large")), None),
            ("the wrong status", sh(ERROR, i), dict(status=3), "exit status 1, not 3"),
            ("success where a failure is due", sh("exit 0"), dict(status=H.FAILED), "exit status 0"),
            ("an error without the file", sh(ERROR, "other"), dict(status=1, file=i), "does not name in.fits"),
            ("an error without the cause", sh(ERROR, i), dict(status=1, cause="truncated"), "does not say"),
            ("no error line", sh("exit 1"), dict(status=1), "does not end with a \"prog: \" line"),
            ("a crash", sh("kill -SEGV $$"), dict(status=1), "killed by signal 11"),
            ("a hang", sh("sleep 60"), dict(status=1), "still running after 2 s"),
            ("a child left running", sh("sleep 60 >/dev/null 2>&1 & " + ERROR, i), dict(status=1),
             "left a process running"),
            ("a scratch file in TMPDIR", sh('touch "$TMPDIR/scratch"; ' + ERROR, i), dict(status=1),
             "left behind: TMPDIR/scratch"),
            ("a partial output", sh('echo x > "$2/part.tif"; ' + ERROR, i, "{out}"), dict(status=1),
             "left behind: part.tif"),
            ("a kept output", sh('echo x > "$2/report.json"; ' + ERROR, i, "{out}"),
             dict(status=1, keep=("report.json",)), None),
            ("a temporary file beside the input", sh('touch "$1.tmp"; ' + ERROR, i), dict(status=1),
             "created " + i + ".tmp"),
            ("an input written", sh('printf x >> "$1"; ' + ERROR, i), dict(status=1), "changed " + i),
            ("an input replaced by a rename", sh('cp "$1" "$1.new"; mv "$1.new" "$1"; ' + ERROR, i),
             dict(status=1), "changed " + i),
            ("an input written as declared writable", sh('printf x >> "$1"; ' + ERROR, i),
             dict(status=1, writable=(i,)), None),
            ("a byte of a sparse terabyte changed", sh('printf Z | dd of="$1" bs=1 seek=3 conv=notrunc 2>/dev/null; '
                                                      + ERROR, sparse), dict(status=1), "changed " + sparse),
            ("a link replaced by a file", sh('rm "$1"; echo x > "$1"; ' + ERROR, link), dict(status=1),
             "replaced " + link),
            ("a link's target written through it", sh('printf x >> "$1"; ' + ERROR, link), dict(status=1),
             "changed " + i),
            ("peak memory", [py, "-c", "b = bytearray(200 << 20); b[::4096] = b'x' * len(b[::4096]); "
                                       "import sys; sys.exit('prog: in.fits: too large')"],
             dict(status=1), "peak memory"),
            ("standard input from a file", sh('head -c 6 | grep -q SIMPLE && ' + ERROR, i),
             dict(status=1, stdin=i), None),
            ("standard input piped", sh('grep -q ping && ' + ERROR, i), dict(status=1, stdin=b"ping\n"), None),
        ]
        for what, argv, options, fault in cases:
            with self.subTest(what):
                self.fresh()
                t = self.table()
                start = time.monotonic()
                t.row(what, argv, **options)
                self.assertLess(time.monotonic() - start, 15)
                self.assertEqual(t.rows, 1)
                if fault is None:
                    self.assertEqual(t.failures, [])
                    self.assertEqual(len(t.passed), 1)
                else:
                    self.assertEqual(len(t.failures), 1, t.failures)
                    self.assertIn(fault, t.failures[0])

    def test_known_failure_marks(self):
        t = self.table()
        t.known = {"still failing", "mended"}
        t.row("still failing", sh("exit 0"), status=1)
        t.row("mended", sh(ERROR, self.input), status=1)
        self.assertEqual(len(t.known_failures), 1)
        self.assertEqual(len(t.failures), 1)
        self.assertIn("mended: passes now", t.failures[0])
        t.row("marked by its row", sh("exit 0"), status=1, known_fault="being mended")
        self.assertEqual(len(t.known_failures), 2)
        self.assertIn("[known: being mended]", t.known_failures[1])


if __name__ == "__main__":
    unittest.main()
