"""The Lightroom plug-in's scripts run by a Lua interpreter against the
stand-in for the host calls they make (desktop/tests/lua/lr_host.lua), in a
HOME where set-up installed the plug-in and the app stands where the scripts
start it."""
import json
import os
import subprocess
import sys

from support import TempHome, require

# Both dialects the scripts must run in: the host itself runs Lua 5.1.
LUAS = ["lua5.4", "lua5.1"]
HOST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../lua/lr_host.lua")
APP = os.environ.get("BREVANT_APP", "")
MENU = "Plate-solve with Loomstead"
TAG = "Tag Sky Metadata with Loomstead"
NOT_STARTED = "Loomstead could not be started. Install it from its setup page."
FIELDS = {"skyRa": "ra_hms", "skyDec": "dec_dms", "fieldOfView": "fov", "pixelScale": "pixel_scale",
          "rotation": "rotation", "projection": "projection", "constellations": "constellations_str",
          "skyObjects": "objects_str"}


def props_of(meta):
    """The plug-in fields a solved lr-metadata.json gives a photo."""
    out = {field: meta[key] for field, key in FIELDS.items() if meta.get(key)}
    out["plateSolved"] = "yes"
    return out


def install_plugin(env):
    """Runs the app's set-up of the plug-in in env's HOME; the plug-in's folder."""
    r = subprocess.run([APP, "--install-lr-plugin"], capture_output=True, text=True, timeout=60, env=env)
    if r.returncode != 0:
        raise AssertionError(f"the plug-in did not install: {r.stderr}")
    return os.path.join(env["HOME"], "Library/Application Support/Adobe/Lightroom/Modules/Loomstead.lrplugin")


def app_path(home):
    """Where the plug-in starts the app."""
    return os.path.join(home, "Applications/Loomstead.app/Contents/MacOS/Ondrelle")


def place_app(home, program=None):
    """A launcher to the program (the built app by default) where the plug-in
    starts the app, as set-up places one for an unpacked app."""
    path = app_path(home)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexec '%s' \"$@\"\n" % (program or APP).replace("'", "'\\''"))
    os.chmod(path, 0o755)


def host_command(plugin, menu, photos, dump, lua=None):
    """The stand-in running the menu item on the photos (all selected),
    writing what it recorded to dump."""
    return [lua or LUAS[0], HOST, plugin, menu, dump, *photos]


def host_env(env, temp, kept=None):
    """The environment the stand-in needs beside env: its temporary folder, the
    Python that renders, and a folder that keeps what the plug-in removes."""
    env = dict(env, LR_HOST_TEMP=temp, LR_HOST_PYTHON=sys.executable)
    if kept:
        env["LR_HOST_KEEP"] = kept
    return env


def kept_job(test, kept):
    """The one job folder the plug-in made (kept by the stand-in)."""
    names = os.listdir(kept)
    test.assertEqual(len(names), 1, names)
    return os.path.join(kept, names[0])


class PluginHome(TempHome):
    def setUp(self):
        super().setUp()
        require(*LUAS)
        if not APP:
            self.skipTest("BREVANT_APP is not set")
        self.temp = os.path.join(self.tmp, "host-temp")
        self.kept = os.path.join(self.tmp, "kept")
        os.makedirs(self.temp)
        os.makedirs(self.kept)
        self.app_path = app_path(self.home)
        self.plugin = install_plugin(self.env())

    def run_plugin(self, menu, photos, lua=None, keep=True, **extra):
        """Runs the menu item on the photos (all selected); what the stand-in
        recorded."""
        dump = os.path.join(self.tmp, "dump.json")
        if os.path.exists(dump):
            os.remove(dump)
        env = host_env(self.env(BREVANT_AUTOTEST="1", **extra), self.temp, self.kept if keep else None)
        r = subprocess.run(host_command(self.plugin, menu, photos, dump, lua), capture_output=True, text=True,
                           timeout=600, env=env)
        self.assertEqual(r.returncode, 0, r.stderr[-3000:])
        with open(dump, encoding="utf-8") as f:
            return json.load(f)
