"""corr_sparse and render_stars_tiled in GPU mode (the machine's default
device) and in the CPU-pool-only mode, against each other and against numpy
references; and their bad requests, after which the loop goes on."""
import unittest

import numpy as np

import gantrix_gpu_cases as gc
from gantrix_client import GANTRIX, Gantrix

f32 = np.float32
MODES = ("auto", "cpu-cores")


def close(test, got, ref, rtol, what):
    scale = max(float(np.max(np.abs(ref))), 1e-30)
    err = float(np.max(np.abs(got.astype(np.float64) - ref))) / scale if got.size else 0.0
    test.assertLessEqual(err, rtol, what)


@unittest.skipUnless(GANTRIX, "GANTRIX is not set")
class BothPaths(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.g = {m: Gantrix(m, size=192 << 20) for m in MODES}
        assert cls.g["auto"].hello["backend"] != "Cores"

    @classmethod
    def tearDownClass(cls):
        for g in cls.g.values():
            assert g.close() == 0

    def setUp(self):
        for g in self.g.values():
            g.next = 0
        self.rng = np.random.default_rng(5)

    def run_both(self, op, arrays, **keys):
        """Sends the request to both workers with the arrays written by
        `arrays(g)`; returns {mode: (reply, offsets)}."""
        out = {}
        for m, g in self.g.items():
            offs = arrays(g)
            out[m] = (g.request(op=op, **offs, **keys), offs)
        return out

    def test_corr_sparse_regions_dual_mask_and_strips(self):
        h, w = 2100, 4096  # taller than one strip on the software device
        a = self.rng.standard_normal((h, w), dtype=f32)
        b = self.rng.standard_normal((h, w), dtype=f32)
        sky = (self.rng.random((h, w)) > 0.1).astype(np.uint8) * self.rng.integers(1, 256, (h, w), dtype=np.uint8)
        sky[100:140] = 0  # whole rows off the sky
        ry, rx = [0, 700, 1500, h], [0, 1000, 3000, w]
        taps, offs = [], [0]
        for r in range(9):
            for _ in range(2 + r // 2):
                taps.append([self.rng.integers(-3, 4), self.rng.integers(-4, 5), self.rng.normal(), self.rng.normal()])
            offs.append(len(taps))
        taps = np.array(taps, f32)
        ref_a, ref_b = gc.ref_corr(a, taps, ry, rx, offs, b=b, sky=sky)
        got = self.run_both("corr_sparse", lambda g: gc.put_corr(g, a, taps, b=b, sky=sky),
                            ry_bounds=ry, rx_bounds=rx, tap_offsets=offs)
        outs = {}
        for m, (rep, keys) in got.items():
            self.assertEqual(rep, {"ok": True}, m)
            outs[m] = gc.corr_outputs(self.g[m], keys)
            close(self, outs[m][0], ref_a, 1e-5, f"{m} A")
            close(self, outs[m][1], ref_b, 1e-5, f"{m} B")
        close(self, outs["auto"][0], outs["cpu-cores"][0].astype(np.float64), 1e-5, "GPU against CPU")
        self.assertTrue(np.all(outs["auto"][0][100:140] == 0))

    def test_corr_sparse_small_cases(self):
        h, w = 30, 37
        a = self.rng.standard_normal((h, w), dtype=f32)
        b = self.rng.standard_normal((h, w), dtype=f32)
        one = [[0, 0, 1, 1]]
        cases = [
            # why, taps, keys, b?, per-mode tap rounding
            ("one tap copies both planes", one, {}, True),
            ("no taps give zeros", np.zeros((0, 4)), {}, False),
            ("a tap two rows down", [[2, 0, 1, 0]], {}, False),
            ("B without out_b is single mode", one, {"src_b_offset": 0}, False),
            ("offsets at the image edges", [[-3, 5, 0.5, 1], [1, -36, 2, 1], [0, 36, 1, 1]], {}, True),
        ]
        for why, taps, extra, dual in cases:
            taps = np.array(taps, f32).reshape(-1, 4)
            ref_a, ref_b = gc.ref_corr(a, taps, [0, h], [0, w], [0, len(taps)], b=b if dual else None)
            got = self.run_both("corr_sparse", lambda g: gc.put_corr(g, a, taps, b=b if dual else None), **extra)
            for m, (rep, keys) in got.items():
                self.assertEqual(rep, {"ok": True}, (m, why))
                out_a, out_b = gc.corr_outputs(self.g[m], keys)
                close(self, out_a, ref_a, 1e-6, (m, why))
                if dual:
                    close(self, out_b, ref_b, 1e-6, (m, why))

    def test_corr_sparse_odd_width_and_bounds_inside_a_run(self):
        # The GPU kernel takes eight pixels of a row at a time: bounds that cut
        # such a run and rows that start off vec4 alignment (odd w).
        h, w = 26, 45
        a = self.rng.standard_normal((h, w), dtype=f32)
        b = self.rng.standard_normal((h, w), dtype=f32)
        sky = (self.rng.random((h, w)) > 0.2).astype(np.uint8)
        ry, rx = [0, 11, h], [0, 13, 30, w]
        taps, offs = [], [0]
        for _ in range(6):
            for _ in range(5):
                taps.append([self.rng.integers(-3, 4), self.rng.integers(-9, 10), self.rng.normal(), self.rng.normal()])
            offs.append(len(taps))
        taps = np.array(taps, f32)
        ref_a, ref_b = gc.ref_corr(a, taps, ry, rx, offs, b=b, sky=sky)
        got = self.run_both("corr_sparse", lambda g: gc.put_corr(g, a, taps, b=b, sky=sky),
                            ry_bounds=ry, rx_bounds=rx, tap_offsets=offs)
        for m, (rep, keys) in got.items():
            self.assertEqual(rep, {"ok": True}, m)
            out_a, out_b = gc.corr_outputs(self.g[m], keys)
            close(self, out_a, ref_a, 1e-6, f"{m} A")
            close(self, out_b, ref_b, 1e-6, f"{m} B")

    def test_corr_sparse_where_the_paths_differ(self):
        h, w = 30, 20
        a = self.rng.standard_normal((h, w), dtype=f32)
        # dy 0.5: the CPU path rounds to one row down, the GPU path truncates to 0.
        half = np.array([[0.5, 0, 1, 0]], f32)
        got = self.run_both("corr_sparse", lambda g: gc.put_corr(g, a, half))
        np.testing.assert_array_equal(gc.corr_outputs(self.g["auto"], got["auto"][1])[0], a)
        np.testing.assert_array_equal(gc.corr_outputs(self.g["cpu-cores"], got["cpu-cores"][1])[0],
                                      gc.shifted(a, 1, 0))
        # Rows beyond the last bound: the last region row on the GPU path, region row 0 on the CPU path.
        taps = np.array([[0, 0, 1, 0], [0, 0, 3, 0]], f32)
        got = self.run_both("corr_sparse", lambda g: gc.put_corr(g, a, taps),
                            ry_bounds=[0, 10, 20], tap_offsets=[0, 1, 2])
        gpu = gc.corr_outputs(self.g["auto"], got["auto"][1])[0]
        cpu = gc.corr_outputs(self.g["cpu-cores"], got["cpu-cores"][1])[0]
        np.testing.assert_array_equal(gpu[20:], 3 * a[20:])
        np.testing.assert_array_equal(cpu[20:], a[20:])
        np.testing.assert_array_equal(gpu[:20], cpu[:20])

    def test_render_stars_against_the_reference(self):
        h, w = 1500, 2048  # two strips on the software device
        rng = self.rng
        stars = [
            [100.3, 80.7, 12, 0, 1000, 500, 250, 2.0, 3.0],          # core only
            [400.0, 300.0, 30, 0.3, 5000, 4000, 3000, 1.5, 2.5, 6.0, 1.8],  # core and halo
            [600.5, 200.2, 9, 0.4, 800, 800, 800, 2.0, 3.0, 0.0, 2.0],      # a_halo 0: core alone
            [900.0, 100.0, 0, 0, 50, 60, 70, 0.8, 2.5],               # r_cut 0
            [50.0, 1490.0, 8, 0, 300, 300, 300, 0.0, 3.0],            # a_core 0, near the bottom
        ]
        # Hundreds of stars in one tile.
        for _ in range(300):
            stars.append([1200 + rng.random() * 15, 40 + rng.random() * 15, 2, 0, rng.random() * 50, 10, 5, 1.2, 3.0])
        for _ in range(200):
            stars.append([rng.random() * w, rng.random() * 1300, rng.integers(0, 15), 0.2, 100, 80, 60,
                          rng.uniform(0.5, 3), rng.uniform(1.5, 4), rng.uniform(2, 8), rng.uniform(1.2, 3)])
        stars = gc.star_records(stars)
        sky = np.ones((h, w), np.uint8)
        sky[:, 1500:] = 0  # whole tiles off the sky
        sky[300:320, 380:420] = 0  # pixels off the sky inside active tiles
        for tile_size, mask in ((8, None), (20, sky)):
            ref = gc.ref_stars(stars, h, w, mask)
            tiles = gc.ref_tiles(stars, h, w, tile_size, mask)

            def arrays(g):
                keys = {"stars_offset": g.put(stars), "out_rgb_offset": g.alloc(12 * h * w)}
                g.write(keys["out_rgb_offset"], np.full(3 * h * w, np.nan, f32))  # every byte is rewritten
                if mask is not None:
                    keys["sky_offset"] = g.put(mask)
                return keys

            got = self.run_both("render_stars_tiled", arrays, h=h, w=w, n_stars=len(stars), tile_size=tile_size)
            outs = {}
            for m, (rep, keys) in got.items():
                self.assertEqual(list(rep), ["active_tiles", "total_tiles", "ok"])
                self.assertEqual((rep["active_tiles"], rep["total_tiles"]), tiles, (m, tile_size))
                outs[m] = self.g[m].get(keys["out_rgb_offset"], f32, 3 * h * w).reshape(3, h, w)
                close(self, outs[m], ref, 1e-4, (m, tile_size))
            close(self, outs["auto"], outs["cpu-cores"].astype(np.float64), 1e-4, ("GPU against CPU", tile_size))
            if mask is not None:
                self.assertTrue(np.all(outs["auto"][:, sky == 0] == 0))
            self.assertTrue(np.all(outs["auto"][:, 1310:1480] == 0), "the rows without stars are zeroed")

    def test_render_stars_empty_lists(self):
        def arrays(g):
            at = g.alloc(12 * 40 * 30)
            g.write(at, np.full(3 * 40 * 30, 5, f32))
            return {"out_rgb_offset": at, "stars_offset": g.put(gc.star_records([[10, 10, 3, 0, 1, 1, 1, 1, 3]]))}

        for n_stars, sky, want in ((0, False, (0, 0)), (1, True, (0, 2))):
            def with_sky(g, sky=sky):
                keys = arrays(g)
                if sky:
                    keys["sky_offset"] = g.put(np.zeros((40, 30), np.uint8))
                return keys

            for m, (rep, keys) in self.run_both("render_stars_tiled", with_sky, h=40, w=30, n_stars=n_stars).items():
                self.assertEqual((rep["active_tiles"], rep["total_tiles"], rep["ok"]), (*want, True), m)
                self.assertTrue(np.all(self.g[m].get(keys["out_rgb_offset"], f32, 3600) == 0), m)

    def test_bad_requests_answer_and_the_loop_goes_on(self):
        a = np.ones((8, 8), f32)
        taps = np.zeros((4, 4), f32)
        for bad_keys, gpu_error, cpu_error in (
            ({"ry_bounds": [0]}, "corr_sparse invalid shape/regions", "invalid region tap table"),
            ({"ry_bounds": [0, 4, 8], "tap_offsets": [0, 1, 2, 3]}, "corr_sparse invalid shape/regions",
             "invalid region tap table"),
            ({"ry_bounds": [0, 4, 8], "tap_offsets": [0, 3, 2]}, "corr_sparse invalid shape/regions",
             "invalid region tap table"),
            ({"ry_bounds": [0, 4, 8], "tap_offsets": [0, 2, 5]}, "corr_sparse invalid shape/regions",
             "invalid region tap table"),
        ):
            got = self.run_both("corr_sparse", lambda g: gc.put_corr(g, a, taps), **bad_keys)
            self.assertEqual(got["auto"][0], {"ok": False, "error": gpu_error}, bad_keys)
            self.assertEqual(got["cpu-cores"][0], {"ok": False, "error": cpu_error}, bad_keys)
        for m, g in self.g.items():
            far = g.size - 16
            rep = g.request(op="corr_sparse", h=8, w=8, src_a_offset=far, n_taps=0)
            self.assertFalse(rep["ok"], m)
            self.assertIn("too small", rep["error"], m)
            rep = g.request(op="render_stars_tiled", h=0, w=8, n_stars=1)
            self.assertEqual(rep, {"ok": False, "error": "render_stars_tiled invalid dims"}, m)
            rep = g.request(op="render_stars_tiled", h=8, w=0, n_stars=0)
            if m == "auto":
                self.assertEqual(rep, {"ok": False, "error": "render_stars_tiled invalid dims"})
            else:
                self.assertEqual(rep, {"active_tiles": 0, "total_tiles": 0, "ok": True})
            rep = g.request(op="render_stars_tiled", h=8, w=8, n_stars=1, stars_offset=far)
            self.assertIn("too small", rep["error"], m)
        for m in MODES:
            g = Gantrix(m, size=1 << 16, map_file=False)
            try:
                for op in ("corr_sparse", "render_stars_tiled"):
                    self.assertEqual(g.request(op=op, h=4, w=4, n_stars=1),
                                     {"ok": False, "error": "shm not initialized"}, (m, op))
                self.assertEqual(g.request(op="set_shm", path=g.path), {"ok": True})
                keys = gc.put_corr(g, np.ones((4, 4), f32), [[0, 0, 2, 0]])
                self.assertEqual(g.request(op="corr_sparse", **keys), {"ok": True})
                np.testing.assert_array_equal(gc.corr_outputs(g, keys)[0], np.full((4, 4), 2, f32))
            finally:
                self.assertEqual(g.close(), 0)


if __name__ == "__main__":
    unittest.main()
