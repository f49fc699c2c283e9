"""brevant-tool lr-setup: the Lightroom setup thread's events for catalogues
already present, a pack copied from the --hint folder, and a copy that fails."""
import os
import shutil
import subprocess
import unittest

from support import RESOURCES, TOOL, TempHome

SUPPORT = ".local/share/Ondrelle"
LR = "Library/Application Support/Adobe/Lightroom"


@unittest.skipUnless(TOOL and RESOURCES, "needs brevant-tool and its resources")
class LrSetup(TempHome):
    def lone_tool(self):
        """A copy of the tool in a folder of its own: no catalogues beside it."""
        d = os.path.join(self.tmp, "bin")
        os.makedirs(d, exist_ok=True)
        tool = os.path.join(d, "brevant-tool")
        shutil.copy2(TOOL, tool)
        return tool

    def run_setup(self, tool, *extra):
        job = self.job()
        r = subprocess.run([tool, "lr-setup", "--job", job, *extra], capture_output=True, text=True, timeout=120,
                           env=self.env())
        return r.returncode, r.stdout.splitlines()

    def test_catalogues_present(self):
        code, lines = self.run_setup(TOOL)
        lr = os.path.join(self.home, LR)
        self.assertEqual(lines, [
            "step 2 active Checking star catalogues\u2026",
            "step 2 done Star catalogues already installed (shared).",
            "step 3 active Installing Lightroom Classic plugin & preset\u2026",
            f"step 3 done Installed Lightroom plugin to {lr}/Modules/Loomstead.lrplugin and preset to "
            f"{lr}/External Editor Presets/Loomstead.lrtemplate",
        ] + lines[4:])
        self.assertEqual(code, 0)

    def test_pack_copied_from_the_hint(self):
        hint = os.path.join(self.tmp, "download")
        shutil.copytree(os.path.join(RESOURCES, "catalogs"), os.path.join(hint, "catalogs"))
        code, lines = self.run_setup(self.lone_tool(), "--hint", hint)
        self.assertEqual(lines[0], "step 2 active Checking star catalogues\u2026")
        self.assertEqual(lines[1], "progress 0.05 Copying local star catalogues\u2026")
        copies = [l for l in lines[2:] if l.startswith("progress ")]
        self.assertTrue(copies)
        for l in copies:
            fraction = float(l.split()[1])
            self.assertLessEqual(fraction, 1.0)
            self.assertIn(" Copying catalogues  ", l)
        self.assertIn("step 2 done Star catalogues copied.", lines)
        # The lone tool has no resources beside it, so no plug-in to install.
        self.assertEqual(lines[-1], "failed 3 Loomstead.lrplugin bundle not found in resources.")
        target = os.path.join(self.home, SUPPORT, "catalogs")
        with open(os.path.join(self.home, SUPPORT, "catalog-root.txt")) as f:
            self.assertEqual(f.read().strip(), target)
        self.assertTrue(os.path.exists(os.path.join(target, "annotation", "NamedStars.csv")))
        # A second run finds the copied catalogues.
        code, lines = self.run_setup(self.lone_tool())
        self.assertEqual(lines[1], "step 2 done Star catalogues already installed (shared).")

    def test_an_empty_manifest_is_named_as_such(self):
        # No pack anywhere, and the shipped catalogs.json lists no parts.
        code, lines = self.run_setup(self.lone_tool())
        self.assertEqual(code, 1)
        self.assertEqual(lines[-1], "failed 2 This build has no catalogue download list.")

    def test_copy_error_stops_before_the_plugin(self):
        hint = os.path.join(self.tmp, "download")
        shutil.copytree(os.path.join(RESOURCES, "catalogs"), os.path.join(hint, "catalogs"))
        # The catalogue folder's place is taken by a file.
        os.makedirs(os.path.join(self.home, SUPPORT))
        with open(os.path.join(self.home, SUPPORT, "catalogs"), "w") as f:
            f.write("in the way")
        code, lines = self.run_setup(self.lone_tool(), "--hint", hint)
        self.assertEqual(code, 1)
        self.assertTrue(lines[-1].startswith("failed 2 Could not copy catalogues: "), lines)
        self.assertFalse([l for l in lines if l.startswith("step 3")])
        self.assertFalse(os.path.exists(os.path.join(self.home, SUPPORT, "catalog-root.txt")))


if __name__ == "__main__":
    unittest.main()
