"""The nineteen GPU filters of gantrix through real requests over the shared
file (gaussian also from and to plain files), against scipy.ndimage and the
numpy references of gantrix_filter_refs on the same planes; strips against
one pass; and the bad requests, after which the loop goes on."""
import os
import tempfile
import unittest

import numpy as np
from scipy import ndimage as ndi

import gantrix_filter_refs as ref
from gantrix_client import GANTRIX, Gantrix
from gantrix_filter_refs import SHM, f32, run

ALL_OPS = ("gaussian", "uniform", "maximum", "minimum", "grey_opening", "grey_closing", "median", "percentile5",
           "binary_dilation", "edt", "block_median4", "block_stats32", "detect_lines", "stripe_cross_bilat",
           "stripe_line_1d", "bg_stage1", "bg_stage2", "bg_stage3", "inpaint_sky_smooth")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def close(test, got, want, tol, what, scale=None):
    got = np.asarray(got, np.float64)
    want = np.asarray(want, np.float64)
    test.assertEqual(got.shape, want.shape, what)
    if scale is None:
        scale = max(float(np.nanmax(want) - np.nanmin(want)), float(np.nanmax(np.abs(want))), 1e-30)
    test.assertTrue(np.array_equal(np.isnan(got), np.isnan(want)), what)
    err = np.nanmax(np.abs(got - want)) / scale if got.size else 0.0
    test.assertLessEqual(err, tol, what)


@unittest.skipUnless(GANTRIX, "GANTRIX is not set")
class Filters(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.g = Gantrix("auto", size=160 << 20)
        assert cls.g.hello["backend"] != "Cores"

    @classmethod
    def tearDownClass(cls):
        assert cls.g.close() == 0

    def setUp(self):
        self.g.next = 0
        self.rng = np.random.default_rng(11)

    def ok(self, rep, what):
        self.assertEqual(rep, {"ok": True}, what)

    # ---- separable and rank filters ----

    def test_separable_filters_against_scipy(self):
        a = self.rng.standard_normal((23, 31)).astype(f32)
        a64 = a.astype(np.float64)
        g2 = lambda sy, sx, mode="reflect": ndi.gaussian_filter(  # noqa: E731
            a64, (sy, sx), truncate=4, mode=mode)
        cases = [
            ("gaussian", {}, g2(1, 1)),
            ("gaussian", {"sigma": 2.5}, g2(2.5, 2.5)),
            ("gaussian", {"sigma_y": 2.0, "sigma_x": 0.7}, g2(2.0, 0.7)),
            ("gaussian", {"sigma_y": 0, "sigma_x": 1.2}, g2(0, 1.2)),
            ("gaussian", {"sigma": 1.5, "mode": "nearest"}, g2(1.5, 1.5, "nearest")),
            ("gaussian", {"sigma": 6.0}, g2(6, 6)),  # kernel wider than the image keeps folding
            ("uniform", {}, ndi.uniform_filter(a64, 3)),
            ("uniform", {"size_y": 4}, ndi.uniform_filter(a64, 4)),
            ("uniform", {"size_y": 5, "size_x": 2, "mode": "nearest"},
             ndi.uniform_filter(a64, (5, 2), mode="nearest")),
            ("uniform", {"size_y": 0}, a64),
            ("maximum", {"size_y": 4}, ndi.maximum_filter(a, 4)),
            ("maximum", {"size_y": 3, "size_x": 6, "mode": "Nearest"}, ndi.maximum_filter(a, (3, 6))),
            ("minimum", {}, ndi.minimum_filter(a, 3)),
            ("minimum", {"size_y": 2, "size_x": 5, "mode": "nearest"},
             ndi.minimum_filter(a, (2, 5), mode="nearest")),
        ]
        for op, keys, want in cases:
            rep, got = run(self.g, op, a, **keys)
            self.ok(rep, (op, keys))
            close(self, got.reshape(a.shape), want, 1e-5, (op, keys))
        for op, first, second in (("grey_opening", ndi.minimum_filter, ndi.maximum_filter),
                                  ("grey_closing", ndi.maximum_filter, ndi.minimum_filter)):
            for size in (3, 4):
                tmp = self.g.alloc(a.nbytes)
                rep, got = run(self.g, op, a, size_y=size, tmp="__shm__", tmp_offset=tmp)
                self.ok(rep, op)
                np.testing.assert_array_equal(got.reshape(a.shape), second(first(a, size), size), op)
        # One row and one column: every index maps to 0 along the short axis.
        for shape in ((1, 17), (19, 1)):
            b = self.rng.standard_normal(shape).astype(f32)
            rep, got = run(self.g, "gaussian", b, sigma=1.3)
            close(self, got.reshape(shape), ndi.gaussian_filter(b.astype(np.float64), 1.3, truncate=4), 1e-5, shape)

    def test_grey_opening_on_the_shared_file_without_tmp_uses_offset_0(self):
        a = self.rng.standard_normal((20, 24)).astype(f32)
        self.g.next = 4096
        rep, got = run(self.g, "grey_opening", a)
        self.ok(rep, "opening")
        want = ndi.maximum_filter(ndi.minimum_filter(a, 3), 3)
        np.testing.assert_array_equal(got.reshape(a.shape), want)
        np.testing.assert_array_equal(self.g.get(0, f32, a.size).reshape(a.shape), ndi.minimum_filter(a, 3))

    def test_gaussian_from_and_to_plain_files(self):
        a = self.rng.standard_normal((40, 33)).astype(f32)
        with tempfile.TemporaryDirectory() as d:
            src, dst = os.path.join(d, "in.raw"), os.path.join(d, "out.raw")
            with open(src, "wb") as f:
                f.write(b"\0" * 12 + a.tobytes())
            with open(dst, "wb") as f:
                f.write(b"x" * 100000)  # emptied on opening
            rep = self.g.request(op="gaussian", **{"in": src, "out": dst}, in_offset=12, out_offset=64, h=40, w=33,
                                 sigma_y=1.7, sigma_x=0.9)
            self.ok(rep, "files")
            data = read_bytes(dst)
            self.assertEqual(len(data), 64 + a.nbytes)
            self.assertEqual(data[:64], b"\0" * 64)
            got = np.frombuffer(data[64:], f32).reshape(a.shape)
            close(self, got, ndi.gaussian_filter(a.astype(np.float64), (1.7, 0.9), truncate=4), 1e-5, "files")
            self.assertEqual(self.g.request(op="gaussian", **{"in": src, "out": src}, h=4, w=4),
                             {"ok": False, "error": "out %s is the input %s, not written" % (src, src)})
            self.assertEqual(os.path.getsize(src), 12 + a.nbytes, "the input is untouched")
            self.assertEqual(self.g.request(op="grey_closing", **{"in": src, "out": dst}, in_offset=12, h=40, w=33),
                             {"ok": False, "error": "tmp %s is the input %s, not written" % (src, src)})
            self.assertEqual(os.path.getsize(src), 12 + a.nbytes)
            tmp = os.path.join(d, "tmp.raw")
            rep = self.g.request(op="grey_closing", **{"in": src, "out": dst}, tmp=tmp, in_offset=12, h=40, w=33)
            self.ok(rep, "closing through a tmp file")
            got = np.frombuffer(read_bytes(dst), f32).reshape(a.shape)
            np.testing.assert_array_equal(got, ndi.minimum_filter(ndi.maximum_filter(a, 3), 3))
            self.assertEqual(self.g.request(op="grey_closing", **{"in": src, "out": tmp}, tmp=tmp, in_offset=12,
                                            h=40, w=33), {"ok": False, "error": "out %s is the tmp %s, not written" % (tmp, tmp)})

    def test_rank_filters_against_scipy(self):
        a = self.rng.standard_normal((29, 35)).astype(f32)
        a[3, 4] = a[3, 5]  # ties
        cases = [
            ("median", {}, ndi.median_filter(a, 3)),
            ("median", {"size": 3, "mode": "nearest"}, ndi.median_filter(a, 3, mode="nearest")),
            ("median", {"size": 5.0}, ndi.median_filter(a, 3)),
            ("median", {"size": 4}, ndi.median_filter(a, 5)),
            ("median", {"size": 7, "mode": "nearest"}, ndi.median_filter(a, 5, mode="nearest")),
        ]
        for pct, rank in ((0, 0), (18.75, 5), (50, 12), (100, 24), (-5, 0), (150, 24), (2.1, 1), (45, 11)):
            cases.append(("percentile5", {"pct": pct}, ndi.rank_filter(a, rank, 5)))
        cases.append(("percentile5", {"pct": 30, "mode": "nearest"}, ndi.rank_filter(a, 7, 5, mode="nearest")))
        for op, keys, want in cases:
            rep, got = run(self.g, op, a, **keys)
            self.ok(rep, (op, keys))
            np.testing.assert_array_equal(got.reshape(a.shape), want, str((op, keys)))
        row = self.rng.standard_normal((1, 12)).astype(f32)
        rep, got = run(self.g, "percentile5", row, pct=80)
        np.testing.assert_array_equal(got.reshape(row.shape), ndi.rank_filter(row, 19, 5))

    def test_strips_give_the_one_pass_result(self):
        h, w = 2100, 4096  # more rows than one strip of this device's budget
        a = self.rng.standard_normal((h, w)).astype(f32)
        cases = [
            ("gaussian", {"sigma": 2.0}, lambda: ndi.gaussian_filter(a.astype(np.float64), 2.0, truncate=4), 1e-5),
            ("maximum", {"size_y": 5}, lambda: ndi.maximum_filter(a, 5), 0),
            ("median", {"size": 5}, lambda: ndi.median_filter(a, 5), 0),
            ("median", {}, lambda: ndi.median_filter(a, 3), 0),
            ("percentile5", {"pct": 30}, lambda: ndi.rank_filter(a, 7, 5), 0),
        ]
        i = self.g.put(a)
        o = self.g.alloc(a.nbytes)
        for op, keys, want, tol in cases:
            rep = self.g.request(op=op, **SHM, in_offset=i, out_offset=o, h=h, w=w, **keys)
            self.ok(rep, op)
            got = self.g.get(o, f32, h * w).reshape(h, w)
            if tol:
                close(self, got, want(), tol, op)
            else:
                np.testing.assert_array_equal(got, want(), op)
        # Several strips in place in the shared file would read rows already written.
        for op in ("gaussian", "median"):
            self.assertEqual(self.g.request(op=op, **SHM, in_offset=i, out_offset=i, h=h, w=w),
                             {"ok": False, "error": "out overlaps in"}, op)
        self.assertEqual(self.g.request(op="grey_opening", **SHM, in_offset=i, tmp_offset=i + 4 * w, out_offset=o,
                                        h=h, w=w), {"ok": False, "error": "tmp overlaps in"})
        # Far enough behind the rows still to be read, it runs.
        rep = self.g.request(op="maximum", **SHM, in_offset=i + 8 * w * 200, out_offset=i, h=h - 200, w=w)
        self.ok(rep, "output behind the input")

    def test_one_strip_works_in_place(self):
        a = self.rng.standard_normal((30, 40)).astype(f32)
        i = self.g.put(a)
        for op, keys, want in (("gaussian", {"sigma": 1.2}, ndi.gaussian_filter(a.astype(np.float64), 1.2,
                                                                                truncate=4)),
                               ("median", {"size": 5}, ndi.median_filter(a, 5))):
            self.g.write(i, a)
            self.ok(self.g.request(op=op, **SHM, in_offset=i, out_offset=i, h=30, w=40, **keys), op)
            close(self, self.g.get(i, f32, a.size).reshape(a.shape), want, 1e-5, op)

    # ---- distance transforms ----

    def test_binary_dilation_against_the_taxicab_transform(self):
        m = (self.rng.random((37, 53)) > 0.96).astype(f32)
        m[5, 5] = 0.5  # background
        fg = m > 0.5
        for it in (0, 1, 2, 5, 40):
            rep, got = run(self.g, "binary_dilation", m, iterations=it)
            self.ok(rep, it)
            want = ndi.distance_transform_cdt(~fg, metric="taxicab") <= it
            np.testing.assert_array_equal(got.reshape(m.shape), want.astype(f32), it)
        one = np.zeros((9, 9), f32)
        one[4, 4] = 1
        rep, got = run(self.g, "binary_dilation", one, iterations=2)
        self.assertEqual(int(got.sum()), 13)
        rep, got = run(self.g, "binary_dilation", np.zeros((5, 6), f32))
        self.assertTrue(np.all(got == 0))

    def test_edt_against_scipy(self):
        single = np.ones((64, 64), f32)
        single[20, 10] = 0
        rep, got = run(self.g, "edt", single)
        self.ok(rep, "single")
        np.testing.assert_array_equal(got.reshape(64, 64), ndi.distance_transform_edt(single > 0.5).astype(f32))
        allfg = np.ones((13, 17), f32)
        rep, got = run(self.g, "edt", allfg)
        ys, xs = np.mgrid[0:13, 0:17]
        np.testing.assert_array_equal(got.reshape(13, 17), np.sqrt((xs + 1.0) ** 2 + (ys + 1.0) ** 2).astype(f32))
        rep, got = run(self.g, "edt", np.full((6, 7), 0.5, f32))
        self.assertTrue(np.all(got == 0), "0.5 is background")
        rep, got = run(self.g, "edt", np.zeros((1, 1), f32))
        self.assertEqual(got.tolist(), [0.0])
        for p in (0.9, 0.99, 0.999):
            m = (self.rng.random((97, 131)) < p).astype(f32)
            m[0, 0] = 0
            rep, got = run(self.g, "edt", m)
            want = ndi.distance_transform_edt(m > 0.5)
            err = np.abs(got.reshape(m.shape) - want)
            self.assertLessEqual(np.mean(err > 1e-4), 0.005, p)
            self.assertLessEqual(err.max(), 1.5, p)

    # ---- block statistics ----

    def test_block_median4_against_numpy(self):
        a = self.rng.standard_normal((37, 50)).astype(f32)
        a[self.rng.random(a.shape) < 0.2] = np.nan
        a[4:8, 8:12] = np.nan  # an all-NaN block
        for img in (a, a[:3, :10], a[:2, :3], a[:9, :2]):
            h, w = img.shape
            rep, got = run(self.g, "block_median4", img, out_floats=max(h // 4, 1) * max(w // 4, 1))
            self.ok(rep, img.shape)
            want = ref.block_median4(img)
            np.testing.assert_array_equal(got.reshape(want.shape), want, str(img.shape))

    def test_block_stats32_against_numpy(self):
        h, w = 70, 100  # a 2 × 3 grid: the last rows and columns belong to no block
        a = (self.rng.standard_normal((h, w)) * 3 + 10).astype(f32)
        a[self.rng.random(a.shape) < 0.05] = np.nan
        a[40, 40], a[41, 41], a[1, 1] = 3.1e38, -np.inf, 2.9e38
        a[0:32, 64:96] = 7.0  # constant block: sigma 0
        fmask = (self.rng.random((h, w)) < 0.3).astype(f32)
        fmask[32:64, 32:64] = 1  # an all-masked block
        bmask = (fmask * self.rng.integers(1, 256, (h, w))).astype(np.uint8)
        for what, keys, mask in (("no mask", {}, None), ("f32 mask", "f", fmask), ("u8 mask", "u", bmask)):
            extra = {}
            if mask is not None:
                extra = {"mask_offset": self.g.put(mask), "mask_u8": keys == "u"}
            rep, got = run(self.g, "block_stats32", a, out_floats=12, **extra)
            self.ok(rep, what)
            med, sig = ref.block_stats32(a, None if mask is None else mask.astype(f32))
            np.testing.assert_array_equal(got[:6].reshape(2, 3), med, what)
            close(self, got[6:].reshape(2, 3), sig, 1e-6, what, scale=np.nanmax(sig))
        self.assertTrue(np.isnan(got[3 + 1]) and np.isnan(got[9 + 1]), "all-masked block")

    # ---- background model ----

    def test_background_stages_as_a_client_runs_them(self):
        h, w = 100, 134
        ys, xs = np.mgrid[0:h, 0:w]
        img = (5 + 0.02 * xs + 0.03 * ys + self.rng.standard_normal((h, w)) * 0.3).astype(f32)
        img[30:34, 50:54] += 50  # a star
        mask = np.zeros((h, w), f32)
        mask[28:36, 48:56] = 1
        mask[0:4, 0:4] = 1  # a fully masked 4-block
        hb, wb = h // 32, w // 32
        h4, w4 = h // 4, w // 4
        for has_mask in (True, False):
            g = self.g
            mk = mask if has_mask else None
            i = g.put(img)
            keys = {"has_mask": True, "mask_offset": g.put(mask)} if has_mask else {}
            o1 = g.alloc(8 * hb * wb)
            self.ok(g.request(op="bg_stage1", **SHM, in_offset=i, out_offset=o1, h=h, w=w, **keys), "stage1")
            stats = g.get(o1, f32, 2 * hb * wb)
            med, sig = ref.block_stats32(img, mk)
            np.testing.assert_array_equal(stats[:hb * wb].reshape(hb, wb), med)
            # The client's own grid work: the medians less half a sigma.
            grid = (med - 0.5 * sig).astype(f32)
            gi = g.put(grid)
            o2 = g.alloc(4 * h4 * w4)
            self.ok(g.request(op="bg_stage2", **SHM, bg_grid_offset=gi, out_offset=o2, h=h, w=w,
                              has_mask=has_mask), "stage2")
            full, sub4 = ref.bg_stage2(img, grid, mk)
            got4 = g.get(o2, f32, h4 * w4).reshape(h4, w4)
            close(self, got4, sub4, 1e-5, "stage2", scale=float(np.nanmax(img) - np.nanmin(img)))
            self.assertEqual(np.isnan(got4[0, 0]), has_mask)
            sub = np.nan_to_num(sub4, nan=0.0).astype(f32)
            si = g.put(sub)
            sg = (sig * 2).astype(f32)
            sgi = g.put(sg)
            ob, osg = g.alloc(4 * h * w), g.alloc(4 * h * w)
            for pct, smooth in ((45, 1.2), (50, 0), (90, 2.5)):
                keys3 = {"pct": pct, "smooth": smooth, "sub4_offset": si, "out_bg_offset": ob}
                if pct == 45:
                    keys3.update(sg_grid_offset=sgi, out_sg_offset=osg)
                self.ok(g.request(op="bg_stage3", **SHM, h=h, w=w, **keys3), "stage3")
                bgd, sgf = ref.bg_stage3(full, sub, pct, smooth, sg if pct == 45 else None)
                close(self, g.get(ob, f32, h * w).reshape(h, w), bgd, 1e-5, ("stage3", pct))
                if pct == 45:
                    close(self, g.get(osg, f32, h * w).reshape(h, w), sgf, 1e-5, "second grid")
        # A file output keeps both results, each at its offset.
        with tempfile.TemporaryDirectory() as d:
            dst = os.path.join(d, "bg.raw")
            rep = g.request(op="bg_stage3", **{"in": "__shm__", "out": dst}, h=h, w=w, sub4_offset=si,
                            sg_grid_offset=sgi, out_bg_offset=0, out_sg_offset=4 * h * w)
            self.ok(rep, "file")
            both = np.frombuffer(read_bytes(dst), f32)
            self.assertEqual(both.size, 2 * h * w)
            close(self, both[:h * w].reshape(h, w), ref.bg_stage3(full, sub)[0], 1e-5, "file background")
            close(self, both[h * w:].reshape(h, w), ref.grid_sample(sg, h, w), 1e-5, "file second grid")

    def test_background_stages_refuse_a_missing_stage(self):
        g = Gantrix("auto", size=4 << 20)
        try:
            img = self.rng.standard_normal((64, 96)).astype(f32)
            for op, text in (("bg_stage2", "bg_stage2 needs bg_stage1 of this image first"),
                             ("bg_stage3", "bg_stage3 needs bg_stage2 of this image first")):
                self.assertEqual(g.request(op=op, **SHM, h=64, w=96), {"ok": False, "error": text})
            i = g.put(img)
            o = g.alloc(1 << 16)
            self.ok(g.request(op="bg_stage1", **SHM, in_offset=i, out_offset=o, h=64, w=96), "stage1")
            self.assertEqual(g.request(op="bg_stage3", **SHM, h=64, w=96, out_bg_offset=o),
                             {"ok": False, "error": "bg_stage3 needs bg_stage2 of this image first"})
            for keys in ({"h": 64, "w": 64}, {"h": 64, "w": 96, "has_mask": True}):
                self.assertEqual(g.request(op="bg_stage2", **SHM, out_offset=o, **keys),
                                 {"ok": False, "error": "bg_stage2 needs bg_stage1 of this image first"}, keys)
            self.ok(g.request(op="bg_stage2", **SHM, bg_grid_offset=o, out_offset=o, h=64, w=96), "stage2")
            self.assertEqual(g.request(op="bg_stage3", **SHM, h=32, w=96, out_bg_offset=o)["error"],
                             "bg_stage3 needs bg_stage2 of this image first")
            self.ok(g.request(op="bg_stage3", **SHM, h=64, w=96, out_bg_offset=o), "stage3")
            self.assertEqual(g.request(op="bg_stage1", **SHM, h=64, w=96, has_mask=True, reuse_mask=True)["error"],
                             "reuse_mask needs the mask of an earlier bg_stage1 of this image")
            self.assertEqual(g.request(op="bg_stage1", **SHM, h=31, w=96)["error"], "image too small for bg_stage1")
        finally:
            self.assertEqual(g.close(), 0)

    # ---- lines and stripes ----

    def test_detect_lines_against_numpy(self):
        h, w = 40, 48
        img = (self.rng.random((h, w)) * 0.5).astype(f32)
        img[20, 5:40] += 4
        img[5:35, 30] += 3
        inv = (0.5 + self.rng.random((h, w))).astype(f32)
        keys = {"half": 6, "q": 3, "off": 3, "nang": 12}
        i, s = self.g.put(img), self.g.put(inv)
        o = self.g.alloc(8 * h * w)
        self.ok(self.g.request(op="detect_lines", **SHM, in_offset=i, inv_sig_offset=s, out_offset=o, h=h, w=w,
                               **keys), "lines")
        got = self.g.get(o, f32, 2 * h * w).reshape(2, h, w)
        best, bang = ref.detect_lines(img, inv, **keys)
        off = np.abs(got[0] - best) > 1e-3 * best.max()
        self.assertLessEqual(off.mean(), 0.005)
        same = ~off & (best > 0)
        self.assertGreater(same.sum(), 20)
        self.assertLessEqual(np.mean(got[1][same] != bang[same]), 0.005)

    def test_detect_lines_cases(self):
        h, w = 32, 32
        inv = np.ones((h, w), f32)
        s = self.g.put(inv)
        horiz = np.zeros((h, w), f32)
        horiz[16, :] = 1
        vert = horiz.T.copy()
        for what, img, keys, check in (
            ("horizontal", horiz, {}, lambda sc, d: self.assertEqual((d[16, 16], sc[16, 16] > 0), (0, True))),
            ("vertical", vert, {}, lambda sc, d: self.assertEqual((d[16, 16], sc[16, 16] > 0), (18, True))),
            ("no line", np.full((h, w), 2, f32), {}, lambda sc, d: self.assertTrue(np.all(sc == 0) & np.all(d == 0))),
            ("q not below half", horiz, {"q": 15}, lambda sc, d: self.assertTrue(np.all(sc == 0))),
            ("nang 0", horiz, {"nang": 0},
             lambda sc, d: self.assertTrue(np.all(sc == f32(-1e30)) & np.all(d == 0))),
        ):
            i = self.g.put(img)
            o = self.g.alloc(8 * h * w)
            self.ok(self.g.request(op="detect_lines", **SHM, in_offset=i, inv_sig_offset=s, out_offset=o, h=h, w=w,
                                   **keys), what)
            out = self.g.get(o, f32, 2 * h * w).reshape(2, h, w)
            check(out[0], out[1])

    def stripe_inputs(self):
        h, w = 24, 30
        img = self.rng.standard_normal((h, w)).astype(f32)
        img[10:12, :] += 3
        grid = self.rng.standard_normal((2, 3, 4)).astype(f32)
        grid[0, 0] = (1, 0, 0, 1)  # axis-aligned: offsets with exact halves
        valid = (self.rng.random((h, w)) > 0.25).astype(f32)
        return img, grid, valid, 12

    def test_stripe_line_1d_against_numpy(self):
        img, grid, valid, step = self.stripe_inputs()
        h, w = img.shape
        i, gi, vi = self.g.put(img), self.g.put(grid), self.g.put(valid)
        base = {"in_offset": i, "grid_offset": gi, "h": h, "w": w, "ny": 2, "nx": 3, "tile_step": step}
        cases = [
            ("mean", {}, ref.stripe_line_1d(img, grid, step, 8)),
            ("mean along the normal", {"use_normal": True, "half_r": 3},
             ref.stripe_line_1d(img, grid, step, 3, True)),
            ("half_r 0 walks r 1", {"half_r": 0}, ref.stripe_line_1d(img, grid, step, 1)),
            ("valid mean", {"valid_offset": vi, "half_r": 4}, ref.stripe_line_1d(img, grid, step, 4, op=1,
                                                                                 valid=valid)),
            ("open", {"kind": "open", "half_r": 3},
             ref.stripe_line_1d(ref.stripe_line_1d(img, grid, step, 3, op=2), grid, step, 3, op=3)),
        ]
        for what, keys, want in cases:
            o = self.g.alloc(4 * h * w)
            self.ok(self.g.request(op="stripe_line_1d", **SHM, out_offset=o, **base, **keys), what)
            close(self, self.g.get(o, f32, h * w).reshape(h, w), want, 1e-5, what)
        # The other text's cell-count keys are read when ny and nx are absent.
        o = self.g.alloc(4 * h * w)
        alt = {k: v for k, v in base.items() if k not in ("ny", "nx")}
        self.ok(self.g.request(op="stripe_line_1d", **SHM, out_offset=o, ny_g=2, nx_g=3, **alt), "ny_g")
        close(self, self.g.get(o, f32, h * w).reshape(h, w), cases[0][2], 1e-5, "ny_g, nx_g")

    def test_stripe_cross_bilat_against_numpy(self):
        img, grid, valid, step = self.stripe_inputs()
        h, w = img.shape
        i, gi, vi = self.g.put(img), self.g.put(grid), self.g.put(valid)
        base = {"in_offset": i, "grid_offset": gi, "h": h, "w": w, "ny": 2, "nx": 3, "tile_step": step}
        for what, keys, kw in (
            ("two sides", {}, {}),
            ("two sides with validity", {"valid_offset": vi}, {"valid": valid}),
            ("joint median", {"joint_median": True, "d0": 2.5, "d1": 7}, {"joint": True, "d0": 2.5, "d1": 7}),
            ("joint with validity", {"joint_median": True, "valid_offset": vi}, {"joint": True, "valid": valid}),
        ):
            want = ref.stripe_cross_bilat(img, grid, step, **kw)
            o = self.g.alloc(16 * h * w)
            self.ok(self.g.request(op="stripe_cross_bilat", **SHM, out_offset=o, **base, **keys), what)
            close(self, self.g.get(o, f32, 4 * h * w).reshape(4, h, w), want, 1e-5, what,
                  scale=float(np.ptp(img)))
            if "valid_offset" not in keys:
                self.assertTrue(np.all(want[3] == 1))
            o = self.g.alloc(4 * h * w)
            self.ok(self.g.request(op="stripe_cross_bilat", **SHM, out_offset=o, bg_only=True, **base, **keys), what)
            close(self, self.g.get(o, f32, h * w).reshape(h, w), want[0], 1e-5, ("bg only", what),
                  scale=float(np.ptp(img)))

    # ---- sky inpainting ----

    def inpaint_request(self, h, w, c=3, **keys):
        ys, xs = np.mgrid[0:h, 0:w]
        mask = np.clip(self.rng.random((h, w)) * 1.5, 0, 1).astype(f32)
        mask[h // 3:h // 3 + 40, w // 4:w // 4 + 50] = 0  # a hole to fill
        diffs = [(np.sin(xs / 17.0 + k) + np.cos(ys / 23.0) + self.rng.standard_normal((h, w)) * 0.2).astype(f32)
                 for k in range(c)]
        g = self.g
        req = {"h": h, "w": w, "c": c, "m_offset": g.put(mask), "diff_offset": g.put(np.stack(diffs)),
               "out_delta_offset": g.alloc(4 * h * w * c), "out_lstd_offset": g.alloc(4 * h * w),
               "out_cstd_offset": g.alloc(4 * h * w * c)}
        req.update(keys)
        return mask, diffs, req

    def check_inpaint(self, mask, diffs, req, sigmas=(26, 11, 4.5, 2), grain=True, eval_idx=None):
        g = self.g
        h, w, c = req["h"], req["w"], req["c"]
        self.ok(g.request(op="inpaint_sky_smooth", **SHM, **req), req)
        delta, lstd, cstd = ref.inpaint(mask, diffs, sigmas, grain)
        n = h * w if eval_idx is None else len(eval_idx)
        pick = (lambda p: p.ravel()) if eval_idx is None else (lambda p: p.ravel()[eval_idx])
        got = g.get(req["out_delta_offset"], f32, n * c).reshape(c, n)
        for k in range(c):
            close(self, got[k], pick(delta[k]), 1e-4, ("delta", k), scale=np.abs(diffs[k]).max())
        if grain:
            close(self, g.get(req["out_lstd_offset"], f32, h * w), lstd.ravel(), 1e-3, "lstd")
            got = g.get(req["out_cstd_offset"], f32, n * c).reshape(c, n)
            for k in range(c):
                if c == 1:
                    self.assertTrue(np.all(got[k] == 0), "c 1: no chroma noise")
                else:
                    close(self, got[k], pick(cstd[k]), 1e-3, ("cstd", k))

    def test_inpaint_full_size_passes(self):
        mask, diffs, req = self.inpaint_request(200, 240)
        self.check_inpaint(mask, diffs, req)
        mask, diffs, req = self.inpaint_request(200, 240, c=1, sigmas=[2, "x", 26])
        self.check_inpaint(mask, diffs, req, sigmas=(26, 2))
        mask, diffs, req = self.inpaint_request(64, 80, c=2, grain=False, sigmas=[8.0, 3])
        lstd_before = self.g.get(req["out_lstd_offset"], f32, 64 * 80).copy()
        self.check_inpaint(mask, diffs, req, sigmas=(8, 3), grain=False)
        np.testing.assert_array_equal(self.g.get(req["out_lstd_offset"], f32, 64 * 80), lstd_before)

    def test_inpaint_half_size_passes_and_noise_maps(self):
        mask, diffs, req = self.inpaint_request(512, 512, c=2)
        self.check_inpaint(mask, diffs, req)

    def test_inpaint_evaluation_mode(self):
        h, w = 96, 120
        idx = np.array([0, 5, w * 40 + 60, h * w - 1, w * 50 + 30], np.uint32)
        mask, diffs, req = self.inpaint_request(h, w, c=2, n_eval=5)
        req["eval_idx_offset"] = self.g.put(idx)
        self.check_inpaint(mask, diffs, req, eval_idx=idx)
        mask, diffs, req = self.inpaint_request(h, w, c=2, n_eval=0, eval_idx_offset=0)
        self.g.write(req["out_delta_offset"], np.full(4, 7, f32))
        self.ok(self.g.request(op="inpaint_sky_smooth", **SHM, **req), "n_eval 0")
        self.assertEqual(self.g.get(req["out_delta_offset"], f32, 4).tolist(), [7] * 4, "nothing written")
        close(self, self.g.get(req["out_lstd_offset"], f32, h * w), ref.inpaint(mask, diffs)[1].ravel(), 1e-3,
              "lstd still written")
        bad = np.array([1, h * w], np.uint32)
        mask, diffs, req = self.inpaint_request(h, w, c=1, n_eval=2)
        req["eval_idx_offset"] = self.g.put(bad)
        self.assertEqual(self.g.request(op="inpaint_sky_smooth", **SHM, **req),
                         {"ok": False, "error": f"eval index {h * w} at position 1 is outside the 96 × 120 image"})

    def test_without_the_gpu_switch_the_results_are_the_same(self):
        """QY_PERF_GPU_V2 off: uploads through a host copy, inpainting pass by
        pass with host zeroing; the planes come out bit for bit the same."""
        mask, diffs, req = self.inpaint_request(96, 100, c=2)
        a = self.rng.standard_normal((300, 70)).astype(f32)
        outs = []
        for v2 in (None, "0"):
            old = os.environ.pop("QY_PERF_GPU_V2", None)
            if v2 is not None:
                os.environ["QY_PERF_GPU_V2"] = v2
            try:
                g = Gantrix("auto", size=16 << 20)
            finally:
                os.environ.pop("QY_PERF_GPU_V2", None)
                if old is not None:
                    os.environ["QY_PERF_GPU_V2"] = old
            try:
                keys = {"m_offset": g.put(mask), "diff_offset": g.put(np.stack(diffs))}
                n = 96 * 100
                keys.update(out_delta_offset=g.alloc(8 * n), out_lstd_offset=g.alloc(4 * n),
                            out_cstd_offset=g.alloc(8 * n))
                self.ok(g.request(op="inpaint_sky_smooth", **SHM, h=96, w=100, c=2, **keys), v2)
                planes = [g.get(keys["out_delta_offset"], f32, 2 * n), g.get(keys["out_lstd_offset"], f32, n),
                          g.get(keys["out_cstd_offset"], f32, 2 * n)]
                rep, got = run(g, "gaussian", a, sigma=2)
                self.ok(rep, v2)
                rep, med = run(g, "median", a, size=5)
                outs.append(planes + [got, med])
            finally:
                self.assertEqual(g.close(), 0)
        for k, (on, off) in enumerate(zip(*outs)):
            np.testing.assert_array_equal(on, off, k)

    # ---- bad requests ----

    def test_bad_requests_answer_and_the_loop_goes_on(self):
        g = self.g
        big = {"h": 8192, "w": 4097}  # one plane above 127 MiB
        cases = [(op, {"h": 0, "w": 5}, "empty image") for op in
                 ("gaussian", "uniform", "maximum", "minimum", "grey_opening", "grey_closing", "median",
                  "percentile5", "binary_dilation", "edt", "block_median4", "detect_lines", "stripe_line_1d",
                  "stripe_cross_bilat", "inpaint_sky_smooth")]
        cases += [
            ("edt", big, "image exceeds single buffer limit for edt"),
            ("binary_dilation", big, "image exceeds single buffer limit for l1_edt"),
            ("block_median4", big, "image exceeds single buffer limit for block_median4"),
            ("block_stats32", big, "image exceeds single buffer limit for block_stats32"),
            ("bg_stage1", big, "image exceeds single buffer limit for bg_stage1"),
            ("detect_lines", {"h": 4096, "w": 4096}, "image exceeds single buffer limit for detect_lines"),
            ("stripe_line_1d", {"h": 4096, "w": 4096, "valid_offset": 0},
             "image exceeds single buffer limit for stripe_line_1d"),
            ("stripe_cross_bilat", {"h": 2048, "w": 4096}, "image exceeds single buffer limit for stripe_cross_bilat"),
            ("inpaint_sky_smooth", big, "image exceeds single buffer limit for inpaint_sky_smooth"),
            ("gaussian", {"h": 4, "w": 1 << 23}, "image exceeds single buffer limit for gaussian"),
            ("block_stats32", {"h": 31, "w": 64}, "image too small for block_stats32"),
            ("edt", {"h": 65536, "w": 1}, "edt: image sides must be below 65536 pixels"),
            ("stripe_line_1d", {"h": 4, "w": 4, "ny": 65536}, "stripe_line_1d: grid counts must be 1 to 65535 "
                                                              "(got 65536 × 1)"),
            ("stripe_cross_bilat", {"h": 4, "w": 4, "nx_g": 70000},
             "stripe_cross_bilat: grid counts must be 1 to 65535 (got 1 × 70000)"),
            ("inpaint_sky_smooth", {"h": 4, "w": 4, "c": 0}, "c must be at least 1"),
            ("gaussian", {"h": 4, "w": 4, "in_offset": g.size}, None),
        ]
        for op, keys, text in cases:
            rep = g.request(op=op, **SHM, **keys)
            self.assertFalse(rep["ok"], (op, keys))
            if text is None:
                self.assertIn("too small", rep["error"], op)
            else:
                self.assertEqual(rep["error"], text, (op, keys))
        rep = g.request(op="inpaint_sky_smooth", **SHM, h=4, w=4, c=0, grain=False)
        self.ok(rep, "c 0 without grain")
        rep = g.request(op="gaussian", **{"in": "/no/such/file", "out": "__shm__"}, h=2, w=2)
        self.assertTrue(rep["error"].startswith("open /no/such/file: "), rep)
        self.ok(run(g, "gaussian", np.ones((3, 3), f32))[0], "the loop goes on")
        fresh = Gantrix("auto", size=1 << 16, map_file=False)
        try:
            for op in ALL_OPS:
                rep = fresh.request(op=op, **SHM, h=64, w=64, bg_grid_offset=0, out_bg_offset=0)
                if op in ("bg_stage2", "bg_stage3"):
                    self.assertIn("needs", rep["error"], op)
                else:
                    self.assertEqual(rep, {"ok": False, "error": "shm not initialized"}, op)
        finally:
            self.assertEqual(fresh.close(), 0)

    def test_cpu_pool_only_mode_refuses_every_filter(self):
        cpu = Gantrix("cpu-cores", size=1 << 16)
        try:
            for op in ALL_OPS:
                self.assertEqual(cpu.request(op=op, **SHM, h=8, w=8), {"ok": False, "error": "cpu_cores_only"}, op)
        finally:
            self.assertEqual(cpu.close(), 0)


if __name__ == "__main__":
    unittest.main()
