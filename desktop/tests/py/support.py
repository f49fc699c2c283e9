"""Shared helpers of the desktop's Python tests: running brevant-tool with a
private HOME, the sample pictures, and WCS cards as astropy reads them."""
import functools
import json
import os
import shutil
import subprocess
import tempfile
import unittest

TOOL = os.environ.get("BREVANT_TOOL", "")
RESOURCES = os.environ.get("BREVANT_RESOURCES", "")
DATA = os.environ.get("LOOMSTEAD_DATA", os.path.join(os.path.dirname(__file__), "../../../data"))
SAMPLES = os.path.join(DATA, "samples")
ASSETS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../src/assets")


# Under CI every test must run: a test that cannot for want of something the
# set-up installs fails, naming it, instead of counting as passed.
IN_CI = os.environ.get("CI") == "true"


class MissingTool(AssertionError):
    pass


def missing(what):
    """Ends the test (or the class's set-up) that cannot run without `what`:
    under CI=true it fails naming it; elsewhere it is skipped, saying so."""
    if IN_CI:
        raise MissingTool(f"{what} is missing (scripts/setup.sh installs it); under CI every test must run")
    raise unittest.SkipTest(f"{what} is missing (scripts/setup.sh installs it)")


def require(*programs, modules=()):
    """Goes to missing() unless each program is on PATH and each Python
    module imports."""
    gone = [p for p in programs if not shutil.which(p)]
    for m in modules:
        try:
            __import__(m)
        except ImportError:
            gone.append(f"Python's {m}")
    if gone:
        missing(" and ".join(gone))


def needs(*programs, modules=()):
    """A test class or method that runs only with each program on PATH and
    each Python module importable (see require())."""
    def check():
        require(*programs, modules=modules)

    def wrap(obj):
        if isinstance(obj, type):
            own = obj.__dict__.get("setUpClass")

            def setUpClass(cls):
                check()
                if own is not None:
                    own.__func__(cls)
                else:
                    super(obj, cls).setUpClass()
            obj.setUpClass = classmethod(setUpClass)
            return obj

        @functools.wraps(obj)
        def test(*args, **kwargs):
            check()
            return obj(*args, **kwargs)
        return test
    return wrap


class TempHome(unittest.TestCase):
    """Each test gets a temporary folder with an empty HOME inside it."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brevant-py-")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def env(self, **extra):
        e = dict(os.environ)
        e["HOME"] = self.home
        e.pop("XDG_DATA_HOME", None)
        for k in ("QY_PERF_TRACE", "QY_PERF_COLD", "QY_PERF_SOLVE_V2", "QY_PERF_HOST_IO"):
            e.pop(k, None)
        e.update(extra)
        return e

    def tool(self, *args, check=True, timeout=300, **env):
        if not TOOL:
            self.skipTest("BREVANT_TOOL is not set")
        r = subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=timeout, env=self.env(**env))
        if check and r.returncode != 0:
            self.fail(f"brevant-tool {' '.join(args)} exited {r.returncode}: {r.stderr}")
        return r

    def job(self, name="job"):
        d = os.path.join(self.tmp, name)
        os.makedirs(d, exist_ok=True)
        return d

    def hand_over(self, sample, name):
        """A job folder holding the sample as a host panel hands it over: an
        8-bit RGB TIFF."""
        from PIL import Image

        job = self.job(name)
        Image.open(os.path.join(SAMPLES, sample["file"])).convert("RGB").save(os.path.join(job, "input.tif"))
        return job


def samples():
    with open(os.path.join(SAMPLES, "samples.json"), encoding="utf-8") as f:
        return json.load(f)


def wcs_of(solution):
    """astropy's WCS of the solver's cards."""
    from astropy.io import fits
    from astropy.wcs import WCS

    h = fits.Header()
    for k, v in solution["wcs"].items():
        v = v.strip()
        if v.startswith("'"):
            h[k] = v.strip("'").strip()
        elif any(c in v for c in ".eE"):
            h[k] = float(v)
        else:
            h[k] = int(v)
    h["NAXIS"] = 2
    h["NAXIS1"] = solution["width"]
    h["NAXIS2"] = solution["height"]
    return WCS(h)


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)
