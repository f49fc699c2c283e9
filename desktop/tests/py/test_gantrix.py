"""gantrix end to end: start-up lines, every CPU operation against an
independent reference, the same bytes in every mode, and bad requests."""
import json
import os
import subprocess
import unittest

import numpy as np

import gantrix_cases as cases
from gantrix_client import GANTRIX, Gantrix


def run(*args, device=None):
    env = dict(os.environ)
    env.pop("GANTRIX_DEVICE", None)
    if device is not None:
        env["GANTRIX_DEVICE"] = device
    return subprocess.run([GANTRIX, *args], input="", capture_output=True, text=True, env=env, timeout=120)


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


class WithClient(unittest.TestCase):
    device = "cpu-cores"

    def setUp(self):
        if not GANTRIX:
            self.skipTest("GANTRIX is not set")
        self.g = Gantrix(self.device, size=4 << 20)
        self.rng = np.random.default_rng(11)

    def tearDown(self):
        self.assertEqual(self.g.close(), 0)


class Operations(WithClient):
    """Every CPU operation against its reference, on the CPU pool."""

    def ok(self, rep):
        self.assertIs(rep.get("ok"), True, rep)
        self.assertEqual(list(rep)[-1], "ok")

    def test_grids(self):
        rep, out, inp = cases.case_upsample(self.g, self.rng)
        self.ok(rep)
        ref = cases.ref_upsample(inp["grid"], inp["h"], inp["w"])
        self.assertLessEqual(np.max(np.abs(out["out"].view(np.int32) - ref.view(np.int32))), 1)
        rep, out, inp = cases.case_upsample_add(self.g, self.rng)
        self.ok(rep)
        ref = cases.ref_upsample_add(inp["a"], inp["b"], inp["h"], inp["w"])
        self.assertTrue(np.array_equal(np.isnan(out["out"]), np.isnan(ref)))
        fin = ~np.isnan(ref)
        self.assertLessEqual(np.max(np.abs(out["out"][fin].view(np.int32) - ref[fin].view(np.int32))), 1)
        for masked in (False, True):
            rep, out, inp = cases.case_block_median(self.g, self.rng, masked)
            self.ok(rep)
            ref = cases.ref_block_median(inp["img"], inp["bg"], inp["mask"])
            np.testing.assert_array_equal(out["out"], ref)

    def test_masks(self):
        for radius in (None, 0, 3, 15, 200):
            rep, out, inp = cases.case_dilation(self.g, self.rng, radius)
            self.ok(rep)
            np.testing.assert_array_equal(out["out"], cases.ref_dilation(inp["mask"], inp["radius"]), str(radius))
        for overlap_only in (False, True):
            rep, out, inp = cases.case_remnant(self.g, self.rng, overlap_only)
            ref, counts = cases.ref_remnant(**inp)
            self.assertEqual(rep, {**counts, "ok": True})
            self.assertEqual(list(rep), ["n_small", "added_px", "n_large", "ok"])
            np.testing.assert_array_equal(out["out"], ref)
        rep, out, inp = cases.case_clones(self.g, self.rng)
        ref, counts = cases.ref_clones(**inp)
        self.assertEqual(rep, {**counts, "ok": True})
        self.assertGreater(counts["nclone"], 0)
        self.assertGreater(counts["nfail"] + counts["nsmooth"], 0)
        np.testing.assert_array_equal(out["out"], ref)

    def test_star_kernels(self):
        rep, out, ctx = cases.case_build_kernels(self.g, self.rng)
        self.assertEqual(list(rep), ["out_floats", "ok"])
        inp = ctx["inp"]
        meta, flat = out["meta"], out["flat"]
        self.assertEqual(rep["out_floats"], len(flat))
        for s in range(inp["n"]):
            (ph, pw, x0, y0), values = cases.ref_kernel(inp, s)
            off = meta[s, 0]
            self.assertEqual(tuple(meta[s, 1:]), (ph, pw, x0, y0), f"star {s}")
            got = flat[off:off + ph * pw].reshape(ph, pw)
            np.testing.assert_allclose(got, values, rtol=1e-5, atol=1e-6 * values.max(), err_msg=f"star {s}")
        self.assertGreater(meta[1, 2], 500)  # convolved directly: its transform would be 1024 wide
        k = inp["kernels"][inp["m_idx"][0]]
        self.assertEqual(meta[0, 3:].tolist(), [40 - k.shape[1] // 2, 30 - k.shape[0] // 2])
        # One float short: the exact count, nothing written.
        keys = dict(ctx["keys"], out_flat_cap=len(flat) - 1)
        self.g.write(keys["out_flat_offset"], np.zeros(len(flat), np.float32))
        self.assertEqual(self.g.request(**keys), {"ok": False, "error": f"need_floats:{len(flat)}"})
        self.assertFalse(self.g.get(keys["out_flat_offset"], np.float32, len(flat)).any())

        rep, out, inp = cases.case_splat(self.g, self.rng)
        self.assertEqual(rep, {"ok": True})
        np.testing.assert_array_equal(out["out"], cases.ref_splat(inp["flat"], inp["meta"], inp["sf"], 40, 52))
        rep, out, inp = cases.case_snr(self.g, self.rng)
        self.assertEqual(rep, {"ok": True})
        ref = cases.ref_snr(**inp)
        self.assertEqual(out["out"][0], 0.0)
        np.testing.assert_allclose(out["out"], ref, rtol=1e-12)

    def test_photometry(self):
        rep, out, inp = cases.case_phot(self.g, self.rng)
        self.assertEqual(list(rep), ["total_nnz", "ok"])
        tiles = cases.ref_phot(**inp)
        at = 0
        self.assertEqual(out["nnz"].tolist(), [len(t[0]) for t in tiles])
        for t, (trip, atb) in enumerate(tiles):
            n = out["nnz"][t]
            got = {(int(r), int(c)): v for r, c, v in zip(out["rows"][at:at + n], out["cols"][at:at + n],
                                                          out["vals"][at:at + n])}
            self.assertEqual(set(got), set(trip), f"tile {t}")
            for key, v in trip.items():
                self.assertAlmostEqual(got[key], v, delta=1e-9 * abs(v))
            at += n
        ref_atb = np.concatenate([t[1] for t in tiles])
        np.testing.assert_allclose(out["atb"], ref_atb, rtol=1e-10, atol=1e-12)
        self.assertTrue(any(r != c for t in tiles for r, c in t[0]))  # some pairs overlap

        rep, out, inp = cases.case_geom(self.g, self.rng)
        self.assertEqual(rep, {"ok": True})
        ref = cases.ref_geom(**inp)
        np.testing.assert_array_equal(out["out"], ref)
        self.assertTrue(0 < ref.sum() < len(ref))

    def test_em(self):
        reps, out, e = cases.case_em(self.g, self.rng)
        self.assertEqual(reps, ({"ok": True},) * 3)
        ref = cases.ref_em(e)
        np.testing.assert_array_equal(out["valid"], ref["valid"])
        self.assertEqual(out["valid"][3] + out["valid"][4], 0)
        for key in ("A", "B", "newd", "newsigi"):
            np.testing.assert_allclose(out[key], ref[key], rtol=2e-5, atol=1e-9, err_msg=key)
        self.assertEqual(self.g.request(op="em_step", k=1), {"ok": False, "error": "no_em_state"})


@unittest.skipUnless(GANTRIX, "GANTRIX is not set")
class Modes(unittest.TestCase):
    def test_every_mode_writes_the_same_bytes(self):
        runs = {}
        for label, device, cores in (("cpu pool", "cpu-cores", None), ("gpu", "auto", None),
                                     ("one thread", "cpu-cores", "0")):
            g = Gantrix(device, size=4 << 20, cores=cores)
            if label == "one thread":
                self.assertEqual(g.hello["cpu_threads"], 1)
            runs[label] = cases.run_all(g)
            self.assertEqual(g.close(), 0)
        base = runs["cpu pool"]
        for label, res in runs.items():
            for name, (rep, outs) in base.items():
                self.assertEqual(res[name][0], rep, f"{label}: {name}")
                self.assertEqual(res[name][1], outs, f"{label}: {name}")


class BadRequests(WithClient):
    def check(self, line, error, g=None):
        g = g or self.g
        before = g.mm.tobytes()
        reply = json.loads(g.line(line))
        self.assertEqual(list(reply), ["ok", "error"], line)
        self.assertIs(reply["ok"], False)
        if error.endswith("…"):
            self.assertTrue(reply["error"].startswith(error[:-1]), (line, reply["error"]))
        else:
            self.assertEqual(reply["error"], error, line)
        self.assertEqual(g.mm.tobytes(), before, line)
        self.assertEqual(g.request(op="bilinear_upsample", in_offset=0, out_offset=64, hb=1, wb=1, h=2, w=2),
                         {"ok": True})

    def test_table(self):
        size = self.g.size
        name = self.g.path
        table = [
            ("not json", "json: …"),
            ('{"op":"em_free"} {"op":"em_free"}', "json: …"),
            ("[1, 2]", "cpu_cores_only"),
            ('{"op":"gaussian"}', "cpu_cores_only"),
            ('{"op":"no_such_op"}', "cpu_cores_only"),
            ('{"op":"em_step","k":1}', "no_em_state"),
            ('{"op":"em_init","ndof":4}', "invalid ndof=4"),
            ('{"op":"em_init","ndof":3.0}', "invalid ndof=0"),
            (json.dumps({"op": "bilinear_upsample", "hb": 1, "wb": 1, "h": 4, "w": 4, "out_offset": size}),
             f"shm {name} too small: need {size + 64} bytes, file has {size} bytes"),
            (json.dumps({"op": "binary_dilation_u8", "h": 1 << 33, "w": 1 << 33}), "dilation overflow"),
            (json.dumps({"op": "remnant_growth", "h": 1 << 33, "w": 1 << 33}),
             "remnant_growth: h*w pixel count overflows"),
            (json.dumps({"op": "plan_isolated_clones", "h": 1 << 31, "w": 1 << 31}),
             "plan_isolated_clones: output byte count overflows"),
            (json.dumps({"op": "em_step", "k": 1 << 62}), "no_em_state"),
        ]
        for line, error in table:
            self.check(line, error)

    def test_counts_and_positions_that_would_overflow(self):
        g = self.g
        # p = nj = 2^32 − 1 for two stars: their sample-point sum overflows 64 bits.
        pc = g.put(np.array([-1, -1], np.int32))
        self.check(json.dumps({"op": "em_init", "n_stars": 2, "ndof": 3, "p_counts_offset": pc, "nj_counts_offset": pc}),
                   "em_init: sample-point count overflows")
        e = cases.em_inputs(self.rng)
        self.assertEqual(g.request(op="em_init", n_stars=1, ndof=3, p_counts_offset=g.put(np.array([1], np.int32)),
                                   nj_counts_offset=g.put(np.array([1], np.int32)), qj_offset=g.put(e["qj"][:2]),
                                   qj2_offset=g.put(e["qj2"][:1]), wv_offset=g.put(e["wv"][:1]),
                                   log_wj_offset=g.put(e["lw"][:1]), js_offset=g.put(np.zeros(6))), {"ok": True})
        self.check(json.dumps({"op": "em_step", "k": 1 << 63}), "em_step: k*ndof count overflows")
        self.check(json.dumps({"op": "em_step", "k": 1 << 62}), "em_step: k*ndof*ndof count overflows")
        # A star far off to the left has a grid origin beyond 32 bits; a NaN
        # star gets a one-pixel zero patch.
        inp = cases.kernel_inputs(self.rng)
        keys = dict(op="build_kernels_batch", n_part=1, ndof=3, n_stars=2, n_mof=1, mof_buf_len=81,
                    omega_offset=g.put(np.zeros(3)), ja_offset=g.put(np.zeros(12)),
                    m_idx_offset=g.put(np.zeros(2, np.int32)), mof_buf_offset=g.put(inp["mof_buf"][:81]),
                    mof_meta_offset=g.put(np.array([0, 9, 9], np.int32)), out_flat_offset=g.alloc(800),
                    out_flat_cap=200, out_meta_offset=g.alloc(40))
        keys.update(px_offset=g.put(np.array([-1e300, 5.0])), py_offset=g.put(np.array([5.0, 5.0])))
        self.check(json.dumps(keys), "build_kernels_batch: star 0 origin beyond 32 bits")
        keys.update(px_offset=g.put(np.array([np.nan, 5.0])))
        rep = g.request(**keys)
        self.assertIs(rep["ok"], True, rep)
        meta = g.get(keys["out_meta_offset"], np.int32, 10)
        self.assertEqual(meta[:5].tolist(), [0, 1, 1, -4, 1])
        self.assertEqual(g.get(keys["out_flat_offset"], np.float32, 1)[0], 0.0)

    def test_shm_frame(self):
        g = self.g
        self.check('{"op":"set_shm","path":"/no/such/file"}', "open shm /no/such/file: No such file or directory")
        self.assertEqual(g.request(op="unmap_shm"), {"ok": True})
        self.assertEqual(g.request(op="unmap_shm"), {"ok": True})
        self.assertEqual(g.request(op="em_init", ndof=3), {"ok": False, "error": "shm not initialized"})
        self.assertEqual(g.request(op="set_shm", path=g.path), {"ok": True})
        # Grown between requests: served without a new set_shm.
        old = g.size
        g.resize(old + 4096)
        g.write(old + 1, np.array([2.5], np.float32))
        self.assertEqual(g.request(op="bilinear_upsample", in_offset=old + 1, out_offset=old + 101, hb=1, wb=1, h=2, w=3),
                         {"ok": True})
        self.assertEqual(g.get(old + 101, np.float32, 6).tolist(), [2.5] * 6)
        # Shortened while mapped: the next range past the new end is refused,
        # never a crash.
        g.resize(old)
        self.assertEqual(g.request(op="bilinear_upsample", in_offset=0, out_offset=old + 101, hb=1, wb=1, h=2, w=3),
                         {"ok": False, "error": f"shm {g.path} too small: need {old + 125} bytes, file has {old} bytes"})
        self.assertEqual(g.request(op="bilinear_upsample", in_offset=0, out_offset=64, hb=1, wb=1, h=2, w=2),
                         {"ok": True})

    def test_blank_lines_and_pipelining(self):
        g = self.g
        g.proc.stdin.write("\n   \n" + '{"op":"em_free"}\n' * 3 + '{"op":"nope"}\n')
        g.proc.stdin.flush()
        replies = [g.proc.stdout.readline() for _ in range(4)]
        self.assertEqual(replies, ['{"ok":true}\n'] * 3 + ['{"ok":false,"error":"cpu_cores_only"}\n'])

    def test_failing_splat_leaves_the_image(self):
        g = self.g
        h, w = 8, 9
        flat = np.ones(4, np.float32)
        meta = np.array([[0, 2, 2, 1, 1], [0, 3, 3, 0, 0]], np.int32)  # the second reaches past the buffer
        for odd in (False, True):
            out = g.alloc(h * w * 12, odd=odd)
            g.write(out, np.full(h * w * 3, 7.0, np.float32))
            line = json.dumps({"op": "splat_kernels_rgb", "h": h, "w": w, "n_items": 2, "kp_floats": 4,
                               "kp_buf_offset": g.put(flat), "kp_meta_offset": g.put(meta),
                               "sf_offset": g.put(np.ones(6, np.float32)), "out_offset": out})
            self.check(line, "splat_kernels_rgb: kp_buf out of bounds")
            self.assertTrue((g.get(out, np.float32, h * w * 3) == 7.0).all())


class GpuModeBadRequests(BadRequests):
    device = "auto"

    def test_table(self):
        for line, error in (("[1]", "unknown op: "), ('{"op":"gaussian"}', "unknown op: gaussian"),
                            ('{"op":"corr_sparse"}', "unknown op: corr_sparse")):
            self.check(line, error)

    test_counts_and_positions_that_would_overflow = None
    test_failing_splat_leaves_the_image = None
    test_blank_lines_and_pipelining = None


if __name__ == "__main__":
    unittest.main()
