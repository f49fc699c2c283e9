"""gantrix start-up: the version line, the adapter list, the hello lines and
the start-up failures."""
import json
import unittest

from gantrix_client import GANTRIX
from gantrix_support import run


@unittest.skipUnless(GANTRIX, "GANTRIX is not set")
class StartUp(unittest.TestCase):
    def test_version_wins_over_the_adapter_list(self):
        for args in (["--version"], ["--list-adapters", "--version"], ["--version", "--list-adapters"]):
            r = run(*args)
            self.assertEqual((r.returncode, r.stdout), (0, "gantrix 0.0.0\n"), args)

    def test_adapter_list_names_the_software_gl_device(self):
        r = run("--list-adapters")
        self.assertEqual(r.returncode, 0)
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), 1)
        j = json.loads(lines[0])
        self.assertEqual(list(j), ["ok", "recommended_index", "adapters"])
        self.assertEqual(j["recommended_index"], 0)
        self.assertEqual(len(j["adapters"]), 1)
        a = j["adapters"][0]
        self.assertEqual(list(a), ["id", "index", "name", "backend", "device_type", "vendor", "device"])
        self.assertEqual((a["id"], a["index"], a["backend"], a["device_type"]), ("gpu:0", 0, "Gl", "Other"))

    def test_hello_lines_and_start_up_failures(self):
        cpu = json.loads(run(device="CPU_cores").stdout.splitlines()[0])
        self.assertEqual(list(cpu), ["ok", "id", "index", "adapter", "backend", "device_type", "max_buf_bytes",
                                     "memory_arch", "sys_ram_bytes", "work_bytes", "tile_size", "strip_max_bytes",
                                     "cpu_threads"])
        self.assertEqual((cpu["id"], cpu["index"], cpu["backend"], cpu["device_type"], cpu["memory_arch"],
                          cpu["tile_size"], cpu["max_buf_bytes"], cpu["strip_max_bytes"]),
                         ("cpu-cores", -1, "Cores", "Cpu", "cpu_host", 384, 1073741824, 268435456))
        self.assertIn(f"({cpu['cpu_threads']} threads)", cpu["adapter"])
        gpu = run("--device", "gpu:7", "--device", "auto")
        hello = json.loads(gpu.stdout.splitlines()[0])
        self.assertEqual(list(hello), list(cpu))
        self.assertEqual((hello["id"], hello["backend"], hello["device_type"], hello["max_buf_bytes"],
                          hello["memory_arch"], hello["tile_size"]),
                         ("gpu:0", "Gl", "Other", 134217728, "discrete_vram", 512))
        self.assertEqual(len(gpu.stdout.splitlines()), 1)
        for device, error in ((" cpu ", "cpu_selected"), ("gpu:7", "GPU index 7 not found"),
                              ("no-such-card", "GPU matching 'no-such-card' not found")):
            r = run(device=device)
            self.assertEqual(r.returncode, 0)
            self.assertEqual(r.stdout, json.dumps({"ok": False, "error": error}, separators=(",", ":")) + "\n")


if __name__ == "__main__":
    unittest.main()
