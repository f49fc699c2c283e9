"""gantrix's request frame: bad requests answered with one error line that
writes nothing, the shared file growing and shrinking, pipelining."""
import json
import unittest

import numpy as np

import gantrix_cases as cases
from gantrix_support import WithClient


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
            ("[1, 2]", "request is not a JSON object"),
            ('{"op":"gaussian"}', "cpu_cores_only"),
            ('{"op":"no_such_op"}', "unknown op: no_such_op"),
            ("{}", "unknown op: "),
            # Ill-formed GPU requests are answered with what is wrong with them.
            ('{"op":"gaussian","in_offset":-8}', "in_offset must not be negative (got -8)"),
            ('{"op":"gaussian","sigma":1e9}', "gaussian: sigma_y 1000000000 needs a table of 8000000001 taps, "
                                              "more than 33554432"),
            # Negative sizes, counts and offsets are refused, never read as 0.
            ('{"op":"bilinear_upsample","hb":1,"wb":1,"h":2,"w":2,"out_offset":-8}',
             "out_offset must not be negative (got -8)"),
            ('{"op":"render_stars_tiled","n_stars":-1}', "n_stars must not be negative (got -1)"),
            ('{"op":"em_init","ndof":3,"p_counts_offset":-4.5}', "p_counts_offset must not be negative (got -4.5)"),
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
        self.check('{"op":"set_shm","path":""}', 'open shm: no "path" file given (an empty path)')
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
        self.assertEqual(replies, ['{"ok":true}\n'] * 3 + ['{"ok":false,"error":"unknown op: nope"}\n'])

    def test_a_line_that_is_not_utf8_is_answered_and_the_worker_goes_on(self):
        g = self.g
        g.proc.stdin.flush()
        g.proc.stdin.buffer.write(b'{"op":"em_free","x":"\xff\xfe"}\n{"op":"em_free"}\n')
        g.proc.stdin.flush()
        self.assertEqual(g.proc.stdout.readline(), '{"ok":false,"error":"request line is not valid UTF-8"}\n')
        self.assertEqual(g.proc.stdout.readline(), '{"ok":true}\n')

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
        for line, error in (("[1]", "request is not a JSON object"), ('{"op":"gaussian"}', "empty image"),
                            ('{"op":"corr_sparse"}', "corr_sparse invalid shape/regions"),
                            ('{"op":"gaussian","in_offset":-8}', "in_offset must not be negative (got -8)"),
                            ('{"op":"uniform","h":8,"w":8,"size_y":-3}', "size_y must not be negative (got -3)"),
                            ('{"op":"gaussian","in":"__shm__","out":"__shm__","h":8,"w":8,"sigma_x":1e9}',
                             "gaussian: sigma_x 1000000000 needs a table of 8000000001 taps, more than 33554432")):
            self.check(line, error)

    test_counts_and_positions_that_would_overflow = None
    test_failing_splat_leaves_the_image = None
    test_blank_lines_and_pipelining = None
    test_a_line_that_is_not_utf8_is_answered_and_the_worker_goes_on = None


if __name__ == "__main__":
    unittest.main()
