"""A test client of gantrix: creates the shared file, maps it with numpy,
starts the worker, writes arrays at chosen offsets, sends requests and reads
the replies and results."""
import json
import os
import shutil
import subprocess
import tempfile

import numpy as np

GANTRIX = os.environ.get("GANTRIX", "")


class Gantrix:
    def __init__(self, device="cpu-cores", size=1 << 20, cores=None, map_file=True):
        self.tmp = tempfile.mkdtemp(prefix="gantrix-py-")
        self.path = os.path.join(self.tmp, "shm.bin")
        with open(self.path, "wb") as f:
            f.truncate(size)
        self.size = size
        self._map()
        env = dict(os.environ)
        env["GANTRIX_DEVICE"] = device
        cmd = [GANTRIX]
        if cores is not None:
            cmd = ["taskset", "-c", cores] + cmd
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, text=True, encoding="utf-8")
        self.hello = json.loads(self.proc.stdout.readline())
        self.next = 0
        if map_file and self.hello.get("ok"):
            assert self.request(op="set_shm", path=self.path) == {"ok": True}

    def _map(self):
        self.mm = np.memmap(self.path, dtype=np.uint8, mode="r+") if self.size else None

    def line(self, text):
        """Sends one raw line and returns the raw reply line."""
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().rstrip("\n")

    def request(self, **keys):
        return json.loads(self.line(json.dumps(keys)))

    def alloc(self, nbytes, odd=False):
        """A fresh range of the file; `odd` starts it at an odd offset."""
        at = self.next + (1 if odd else 0)
        self.next = (at + nbytes + 15) // 16 * 16
        assert self.next <= self.size, "shared file too small for the test"
        return at

    def put(self, arr, odd=False):
        arr = np.ascontiguousarray(arr)
        at = self.alloc(arr.nbytes, odd)
        self.mm[at:at + arr.nbytes] = np.frombuffer(arr.tobytes(), np.uint8)
        return at

    def write(self, at, arr):
        arr = np.ascontiguousarray(arr)
        self.mm[at:at + arr.nbytes] = np.frombuffer(arr.tobytes(), np.uint8)

    def get(self, at, dtype, count):
        n = np.dtype(dtype).itemsize * int(count)
        return np.frombuffer(self.mm[at:at + n].tobytes(), dtype=dtype)

    def resize(self, size):
        del self.mm
        os.truncate(self.path, size)
        self.size = size
        self._map()

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write('{"op":"quit"}\n')
                self.proc.stdin.flush()
            except BrokenPipeError:
                pass
            self.proc.wait(timeout=60)
        self.proc.stdin.close()
        self.proc.stdout.close()
        self.mm = None
        shutil.rmtree(self.tmp, ignore_errors=True)
        return self.proc.returncode
