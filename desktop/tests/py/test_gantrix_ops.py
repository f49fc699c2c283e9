"""gantrix's CPU operations against independent references on random data,
and the same bytes in GPU mode, on the CPU pool and on one thread."""
import unittest

import numpy as np

import gantrix_cases as cases
from gantrix_client import GANTRIX, Gantrix
from gantrix_support import WithClient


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
        # Rows one and two words of bits long, just under and over, and one pixel wide or high.
        for (h, w, seed_frac) in ((60, 75, 0.01), (9, 128, 0.05), (5, 129, 0.05), (1, 70, 0.1), (70, 1, 0.1)):
            for overlap_only in (False, True):
                rep, out, inp = cases.case_remnant(self.g, self.rng, overlap_only, h, w, seed_frac)
                ref, counts = cases.ref_remnant(**inp)
                self.assertEqual(rep, {**counts, "ok": True}, (h, w, overlap_only))
                self.assertEqual(list(rep), ["n_small", "added_px", "n_large", "ok"])
                np.testing.assert_array_equal(out["out"], ref, str((h, w, overlap_only)))
        # Seeds that reach a run only across the edge of a 64-pixel word, diagonally and in line, each way.
        cand = np.zeros((4, 200), np.uint8)
        seed = np.zeros_like(cand)
        cand[1, 64:66] = 1   # reached from the seed at column 63 of the row above
        seed[0, 63] = 1
        cand[1, 125:128] = 1  # reached from column 128 of the same row
        seed[1, 128] = 1
        cand[3, 140:150] = 1  # a seed two columns away does not reach it
        seed[3, 138] = 1
        h, w = cand.shape
        for overlap_only in (False, True):
            ci, si, bi, oi = self.g.put(cand), self.g.put(seed), self.g.put(np.zeros_like(cand)), self.g.alloc(h * w)
            rep = self.g.request(op="remnant_growth", cand_offset=ci, seed_offset=si, ext_offset=bi, amax=25,
                                 overlap_only=overlap_only, out_offset=oi, h=h, w=w)
            ref, counts = cases.ref_remnant(cand, seed, np.zeros_like(cand), 25, overlap_only)
            self.assertEqual(rep, {**counts, "ok": True}, overlap_only)
            self.assertEqual(counts["n_small"], 0 if overlap_only else 2)
            np.testing.assert_array_equal(self.g.get(oi, np.uint8, h * w).reshape(h, w), ref)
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


if __name__ == "__main__":
    unittest.main()
