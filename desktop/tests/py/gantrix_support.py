"""Shared pieces of the gantrix tests: running the program and a test case
with a client on a fresh shared file."""
import os
import subprocess
import unittest

import numpy as np

from gantrix_client import GANTRIX, Gantrix


def run(*args, device=None):
    env = dict(os.environ)
    env.pop("GANTRIX_DEVICE", None)
    if device is not None:
        env["GANTRIX_DEVICE"] = device
    return subprocess.run([GANTRIX, *args], input="", capture_output=True, text=True, env=env, timeout=120)


class WithClient(unittest.TestCase):
    device = "cpu-cores"

    def setUp(self):
        if not GANTRIX:
            self.skipTest("GANTRIX is not set")
        self.g = Gantrix(self.device, size=4 << 20)
        self.rng = np.random.default_rng(11)

    def tearDown(self):
        self.assertEqual(self.g.close(), 0)


