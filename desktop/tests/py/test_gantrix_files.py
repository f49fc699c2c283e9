"""gantrix with the client's own files as a filter's `in` and `out`: targets
that are not plain files, the input itself or the shared file are refused
and left as they were; a link is written through; a request that fails
leaves an existing output as it was and no scratch file; an input that is
not a plain file is refused without waiting on it. Also the request loop's
line cap."""
import os
import stat
import subprocess
import tempfile
import unittest

import numpy as np

from gantrix_client import GANTRIX, Gantrix

f32 = np.float32


@unittest.skipUnless(GANTRIX, "GANTRIX is not set")
class FilterFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.g = Gantrix("auto", size=1 << 20)
        assert cls.g.hello["backend"] != "Cores"

    @classmethod
    def tearDownClass(cls):
        assert cls.g.close() == 0

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.d = self.dir.name
        self.a = np.arange(48, dtype=f32).reshape(6, 8)
        self.src = self.file("in.raw", self.a.tobytes())

    def tearDown(self):
        self.dir.cleanup()

    def file(self, name, data):
        path = os.path.join(self.d, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def gaussian(self, src, dst, **keys):
        return self.g.request(op="gaussian", **{"in": src, "out": dst}, h=6, w=8, **keys)

    def listing(self):
        return sorted(os.listdir(self.d))

    def test_targets_that_are_refused(self):
        fifo = os.path.join(self.d, "fifo")
        os.mkfifo(fifo)
        folder = os.path.join(self.d, "folder")
        os.mkdir(folder)
        link_to_in = os.path.join(self.d, "link-to-in")
        os.symlink("in.raw", link_to_in)
        link_to_fifo = os.path.join(self.d, "link-to-fifo")
        os.symlink(fifo, link_to_fifo)
        cases = [
            (self.src, "out %s is the input %s, not written" % (self.src, self.src)),
            (link_to_in, "out %s is the input %s, not written" % (link_to_in, self.src)),
            ("/dev/null", "open /dev/null: a character device, not a regular file"),
            (fifo, "open %s: a FIFO, not a regular file" % fifo),
            (link_to_fifo, "open %s: leads to %s, a FIFO, not a regular file" % (link_to_fifo, fifo)),
            (folder, "open %s: a folder, not a regular file" % folder),
            (self.g.path, "out is the shared file"),
            ("", 'open: no "out" file given'),
        ]
        before = self.listing()
        for target, error in cases:
            self.assertEqual(self.gaussian(self.src, target), {"ok": False, "error": error}, target)
        self.assertEqual(self.listing(), before)
        with open(self.src, "rb") as f:
            self.assertEqual(f.read(), self.a.tobytes(), "the input is untouched")
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        self.assertTrue(os.path.islink(link_to_in))
        rep = self.g.request(op="detect_lines", **{"in": self.src}, h=6, w=8)
        self.assertEqual(rep, {"ok": False, "error": 'open: no "out" file given'})

    def test_a_link_is_written_through(self):
        sub = os.path.join(self.d, "sub")
        os.mkdir(sub)
        real = self.file("sub/real.raw", b"old")
        link = os.path.join(self.d, "link.raw")
        os.symlink("sub/real.raw", link)
        dangling = os.path.join(self.d, "dangling.raw")
        os.symlink("sub/new.raw", dangling)
        for target in (link, dangling):
            self.assertEqual(self.gaussian(self.src, target), {"ok": True}, target)
            self.assertTrue(os.path.islink(target), "the link stays a link")
            self.assertEqual(os.path.getsize(target), self.a.nbytes)
        self.assertEqual(sorted(os.listdir(sub)), ["new.raw", "real.raw"])
        self.assertEqual(os.path.getsize(real), self.a.nbytes)

    def test_a_failed_request_leaves_the_output_as_it_was(self):
        dst = self.file("out.raw", b"keep me")
        os.chmod(dst, 0o640)
        short = self.file("short.raw", b"\0" * 100)  # 6 x 8 floats need 192 bytes
        for src in (short, self.d):
            rep = self.gaussian(src, dst)
            self.assertFalse(rep["ok"], src)
            with open(dst, "rb") as f:
                self.assertEqual(f.read(), b"keep me")
        self.assertEqual(self.listing(), ["in.raw", "out.raw", "short.raw"])
        self.assertEqual(self.gaussian(self.src, dst), {"ok": True})
        self.assertEqual(os.path.getsize(dst), self.a.nbytes)
        self.assertEqual(stat.S_IMODE(os.stat(dst).st_mode), 0o640, "a file replaced keeps its mode")
        self.assertEqual(self.listing(), ["in.raw", "out.raw", "short.raw"])

    def test_inputs_that_are_not_plain_files_are_refused_at_once(self):
        fifo = os.path.join(self.d, "fifo")
        os.mkfifo(fifo)  # no writer: opening it to read in the usual way would wait forever
        dst = os.path.join(self.d, "out.raw")
        for src, kind in ((fifo, "a FIFO"), (self.d, "a folder"), ("/dev/zero", "a character device")):
            self.assertEqual(self.gaussian(src, dst), {"ok": False, "error": "open %s: %s, not a regular file"
                                                       % (src, kind)})
        self.assertFalse(os.path.exists(dst))
        self.assertEqual(self.gaussian("", dst), {"ok": False, "error": 'open: no "in" file given'})


@unittest.skipUnless(GANTRIX, "GANTRIX is not set")
class RequestLines(unittest.TestCase):
    def test_a_line_over_the_cap_is_answered_and_the_loop_goes_on(self):
        cap = 16 << 20
        stdin = b'{"op":"no_such_op","pad":"' + b"x" * cap + b'"}\n{"op":"quit"}\n'
        p = subprocess.run([GANTRIX, "--device", "cpu-cores"], input=stdin, capture_output=True, timeout=120)
        lines = p.stdout.decode().splitlines()
        self.assertEqual(lines[1:], ['{"ok":false,"error":"request line longer than 16777216 bytes"}',
                                     '{"ok":true}'])
        self.assertEqual(p.returncode, 0)

    def test_an_endless_line_ends_the_loop_with_an_error(self):
        with open("/dev/zero", "rb") as zero:
            p = subprocess.run([GANTRIX, "--device", "cpu-cores"], stdin=zero, capture_output=True, timeout=120)
        lines = p.stdout.decode().splitlines()
        self.assertEqual(lines[1:], ['{"ok":false,"error":"request line longer than 16777216 bytes"}',
                                     '{"ok":false,"error":"request line has no end within 33554432 bytes: '
                                     'stopped reading requests"}'])
        self.assertEqual(p.returncode, 1)


if __name__ == "__main__":
    unittest.main()
