"""brevant-tool fits-load and raw-f32 against reference writers: FITS files
written by astropy from real pictures, XISF files written here with zlib, LZ4
and Zstandard, the 16-bit TIFF read back through libtiff; broken files give
their one sentence and leave the output as it was."""
import glob
import json
import os
import struct
import unittest

import numpy as np
from astropy.io import fits

import pictures as P
from support import TempHome, missing

KEYS = ["status", "mode", "width", "height", "colour", "debayered", "no_pattern", "stretched"]
ASTROPY_DATA = os.path.join(os.path.dirname(fits.__file__), "tests", "data")


class Readers(TempHome):
    def load(self, src, *opts, out=None, check=True):
        out = out or os.path.join(self.tmp, "out.tif")
        r = self.tool("fits-load", src, out, *opts, check=check)
        if check:
            lines = r.stdout.strip().splitlines()
            self.assertEqual(len(lines), 1, r.stdout)
            return json.loads(lines[0]), P.read_tiff16(out), lines[0]
        return r

    def write_fits(self, name, hdus):
        path = os.path.join(self.tmp, name)
        fits.HDUList(hdus).writeto(path, overwrite=True)
        return path

    def assert_close(self, got, want, tol, what):
        diff = np.abs(got.astype(np.int64) - want.astype(np.int64))
        self.assertLessEqual(int(diff.max()), tol, f"{what}: max difference {diff.max()}")


class FitsAgainstAstropy(Readers):
    def test_sample_formats_convert_to_the_scaled_samples(self):
        rgb = P.sample_rgb(0, (200, 150))  # (h, w, 3)
        cube = np.moveaxis(rgb, -1, 0)  # (3, h, w)
        grey = rgb.mean(axis=2)
        cases = [
            ("bitpix 8 mono", lambda: fits.PrimaryHDU(np.round(grey * 255).astype(np.uint8)), 255.0),
            ("bitpix 16 rgb bzero", lambda: fits.PrimaryHDU(np.round(cube * 65535).astype(np.uint16)), 65535.0),
            ("bitpix 32 bzero", lambda: fits.PrimaryHDU(np.round(grey * 4e9).astype(np.uint32)), 4294967295.0),
            ("bitpix -32 unit", lambda: fits.PrimaryHDU(cube.astype(np.float32)), None),
            ("bitpix -32 40000", lambda: fits.PrimaryHDU((cube * 40000).astype(np.float32)), None),
            ("bitpix -64 large", lambda: fits.PrimaryHDU(cube * 90000.0 + 1.0), None),
        ]
        for what, hdu, div in cases:
            with self.subTest(what):
                h = hdu()
                path = self.write_fits(what.replace(" ", "_") + ".fits", [h])
                with fits.open(path, do_not_scale_image_data=False) as f:
                    data = np.asarray(f[0].data, dtype=np.float64)
                d = div if div is not None else P.divisor_of_floats(data)
                want = P.to_u16(P.normalised(data, d))
                result, got, line = self.load(path, "--no-stretch")
                self.assertEqual(list(result), KEYS)
                self.assertEqual(result["width"], data.shape[-1])
                self.assertEqual(result["height"], data.shape[-2])
                self.assertEqual(result["colour"], data.ndim == 3)
                self.assertFalse(result["stretched"])
                self.assert_close(got, want, 1, what)
                self.assertNotIn(" ", line)

    def test_units_planes_and_row_order(self):
        rgb = P.sample_rgb(1, (120, 90))
        cube = np.moveaxis(rgb, -1, 0).astype(np.float32)
        table = fits.BinTableHDU.from_columns([fits.Column(name="a", format="E", array=np.arange(50.0))])
        four = np.concatenate([cube, cube[:1] * 0.5]).astype(np.float32)
        bottom = fits.PrimaryHDU(cube)
        bottom.header["ROWORDER"] = "BOTTOM-UP"
        cd = fits.PrimaryHDU(cube)
        cd.header["CD1_1"] = -1e-4
        cd.header["CD2_2"] = -1e-4  # det > 0: kept
        cdneg = fits.PrimaryHDU(cube)
        cdneg.header["CD1_1"] = 1e-4
        cdneg.header["CD2_2"] = -1e-4
        cases = [
            ("extension after table", [fits.PrimaryHDU(), table, fits.ImageHDU(cube)], cube, False),
            ("naxis3 4", [fits.PrimaryHDU(four)], cube, False),
            ("bottom-up", [bottom], cube, True),
            ("cd positive", [cd], cube, False),
            ("cd negative", [cdneg], cube, True),
        ]
        for what, hdus, want_planes, flipped in cases:
            with self.subTest(what):
                path = self.write_fits(what.replace(" ", "_") + ".fits", hdus)
                result, got, _ = self.load(path, "--no-stretch")
                want = P.to_u16(want_planes[:, ::-1, :] if flipped else want_planes)
                self.assertEqual((result["width"], result["height"], result["colour"]), (120, 90, True))
                self.assert_close(got, want, 1, what)

    def test_mosaics_debayer_by_the_window_rule(self):
        rgb = P.sample_rgb(2, (64, 48))
        h, w = rgb.shape[:2]
        ys, xs = np.mgrid[0:h, 0:w]
        chan = np.array([[0, 1], [1, 2]])[ys % 2, xs % 2]  # RGGB
        mosaic = np.take_along_axis(rgb, chan[..., None], axis=2)[..., 0]
        raw = np.round(mosaic * 65535).astype(np.uint16)
        plane = (raw.astype(np.float64) / 65535).astype(np.float32)

        def hdu(**cards):
            x = fits.PrimaryHDU(raw)
            for k, v in cards.items():
                x.header[k] = v
            return x

        cases = [
            ("rggb", hdu(BAYERPAT="RGGB"), [], ("RGGB", 0, 0), True),
            ("xbayroff 1", hdu(BAYERPAT="RGGB", XBAYROFF=1), [], ("RGGB", 1, 0), True),
            ("forced gbrg", hdu(BAYERPAT="RGGB", XBAYROFF=1), ["--bayer", " gbrg "], ("GBRG", 0, 0), True),
            ("none", hdu(BAYERPAT="RGGB"), ["--bayer", "none"], None, False),
        ]
        for what, x, opts, pat, colour in cases:
            with self.subTest(what):
                path = self.write_fits(what.replace(" ", "_") + ".fits", [x])
                result, got, _ = self.load(path, "--no-stretch", *opts)
                self.assertEqual((result["colour"], result["debayered"], result["no_pattern"]), (colour, colour, False))
                want = P.to_u16(P.demosaic(plane, *pat) if pat else plane)
                self.assert_close(got, want, 1, what)
        path = self.write_fits("mono.fits", [fits.PrimaryHDU(raw)])
        result, _, _ = self.load(path, "--no-stretch")
        self.assertEqual((result["colour"], result["debayered"], result["no_pattern"]), (False, False, True))

    def test_stretch_follows_the_histogram_rule(self):
        rgb = P.sample_rgb(3, (256, 200))
        linear = (np.moveaxis(rgb, -1, 0) ** 3 * 0.3).astype(np.float32)
        path = self.write_fits("linear.fits", [fits.PrimaryHDU(linear)])
        result, got, _ = self.load(path)
        self.assertTrue(result["stretched"])
        want = P.to_u16(np.stack([P.stretch(p) for p in linear]))
        self.assert_close(got, want, 2, "stretch")
        for c in range(3):
            pos = linear[c] > 0
            self.assertAlmostEqual(float(np.median(got[..., c][pos])) / 65535, 0.2, delta=0.01)

    def test_serial_and_parallel_paths_write_the_same_bytes(self):
        rgb = P.sample_rgb(4, (300, 200))
        mosaic = (rgb[..., 1] * 50000).astype(np.float32)
        x = fits.PrimaryHDU(mosaic)
        x.header["BAYERPAT"] = "GRBG"
        path = self.write_fits("par.fits", [x])
        outs = []
        for switch in ("1", "0"):
            out = os.path.join(self.tmp, f"o{switch}.tif")
            self.tool("fits-load", path, out, QY_PERF_HOST_V2=switch)
            outs.append(P.read_tiff16(out))
        np.testing.assert_array_equal(outs[0], outs[1])


class XisfFiles(Readers):
    def test_formats_storage_and_codecs(self):
        rgb = P.sample_rgb(0, (96, 64))
        cube = np.moveaxis(rgb, -1, 0)
        four = np.concatenate([cube, cube[:1]])
        scale = {"UInt8": 255.0, "UInt16": 65535.0, "UInt32": 4294967295.0}
        cases = [
            ("UInt8", "Gray", cube[:1], dict()),
            ("UInt16", "RGB", cube, dict(codec="zlib")),
            ("UInt16", "RGB", cube, dict(codec="zlib", shuffle=True, big=True)),
            ("UInt32", "RGB", four, dict(codec="lz4", normal=True)),
            ("UInt16", "RGB", cube, dict(codec="lz4hc", shuffle=True)),
            ("UInt16", "RGB", four, dict(codec="zstd", shuffle=True, normal=True)),
            ("UInt16", "RGB", cube, dict(codec="zstd", sub=[10000, (8000,), 36864 - 18000])),
            ("UInt16", "RGB", cube, dict(codec="zlib", shuffle=True, sub=[(20000,), 36864 - 20000])),
            ("Float32", "RGB", cube, dict(codec="zstd", big=True)),
            ("Float64", "Gray", cube[:1] * 40000, dict(codec="zlib")),
        ]
        for kind, colour, data, opts in cases:
            with self.subTest(f"{kind} {colour} {opts}"):
                stored = np.round(data * scale[kind]) if kind in scale else data
                path = os.path.join(self.tmp, "p.xisf")
                with open(path, "wb") as f:
                    f.write(P.xisf_bytes(stored, kind, colour=colour, **opts))
                result, got, _ = self.load(path, "--no-stretch")
                planes = stored[:3] if colour == "RGB" else stored[:1]
                d = scale.get(kind) or P.divisor_of_floats(planes)
                want = P.to_u16(P.normalised(np.asarray(planes, np.float64), d)[:, :, :] if colour == "RGB"
                                else P.normalised(np.asarray(planes[0], np.float64), d))
                self.assertEqual((result["width"], result["height"], result["colour"]), (96, 64, colour == "RGB"))
                self.assert_close(got, want, 1, f"{kind} {opts}")

    def test_bounds_offset_and_cfa(self):
        rgb = P.sample_rgb(1, (64, 40))
        grey = np.round(rgb[..., 0] * 1000)[None]
        path = os.path.join(self.tmp, "b.xisf")
        with open(path, "wb") as f:
            f.write(P.xisf_bytes(grey + 100, "UInt16", bounds=(0, 1000), offset=100))
        _, got, _ = self.load(path, "--no-stretch")
        self.assert_close(got, P.to_u16(np.clip(grey[0] / 1000, 0, 1)), 1, "bounds and offset")
        kw = '<FITSKeyword name="BAYERPAT" value="\'RGGB\'" comment=""/>'
        cfa = '<ColorFilterArray pattern="GBRG" width="2" height="2"/>'
        plane = (grey[0] / 65535).astype(np.float32)
        for what, children, pat in [("keyword", kw, "RGGB"), ("cfa wins", kw + cfa, "GBRG")]:
            with self.subTest(what):
                with open(path, "wb") as f:
                    f.write(P.xisf_bytes(grey, "UInt16", children=children))
                result, got, _ = self.load(path, "--no-stretch")
                self.assertTrue(result["debayered"])
                self.assert_close(got, P.to_u16(P.demosaic(plane, pat)), 1, what)


class BrokenFiles(Readers):
    def refusal(self, data, sentence):
        src = os.path.join(self.tmp, "bad.bin")
        with open(src, "wb") as f:
            f.write(data)
        out = os.path.join(self.tmp, "kept.tif")
        with open(out, "wb") as f:
            f.write(b"previous result")
        r = self.load(src, out=out, check=False)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout, "")
        # Each refusal names its file: the picture, or the output it is about.
        named = sentence if sentence.startswith(out) else src + ": " + sentence
        self.assertEqual(r.stderr.strip(), "brevant-tool: " + named)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"previous result")

    def fits_bytes(self, hdus):
        path = os.path.join(self.tmp, "src.fits")
        fits.HDUList(hdus).writeto(path, overwrite=True)
        with open(path, "rb") as f:
            return f.read()

    def test_fits_refusals(self):
        good = self.fits_bytes([fits.PrimaryHDU(np.zeros((20, 30), np.int16))])
        two = self.fits_bytes([fits.PrimaryHDU(np.zeros((2, 20, 30), np.uint8))])
        table = self.fits_bytes([fits.PrimaryHDU(), fits.BinTableHDU.from_columns(
            [fits.Column(name="a", format="J", array=np.arange(5))])])
        header = bytearray(good[:2880])
        header[80:160] = b"BITPIX  =                   64".ljust(80)
        huge = bytearray(good[:2880])
        huge[160:400] = b"".join(s.ljust(80) for s in (b"NAXIS   = 3", b"NAXIS1  = 4000000000",
                                                          b"NAXIS2  = 4000000000"))
        huge[400:480] = b"NAXIS3  = 3".ljust(80)
        large = bytearray(huge)
        large[240:400] = b"".join(s.ljust(80) for s in (b"NAXIS1  = 100000", b"NAXIS2  = 100000"))
        cases = [
            (good[:4000], "That FITS file is shorter than its header says."),
            (good[:1000], "That file ends before its header does: it is not a complete FITS file."),
            (b"just some text\n" * 300, "That is not a FITS or XISF file."),
            (two, "That FITS file has 2 planes; Loomstead opens mono and colour pictures."),
            (table, "That FITS file has no picture in it."),
            (bytes(header), "That FITS file uses 64 bits per value, which Loomstead can't read."),
            (bytes(huge), "That FITS file is too large to open in this computer's memory."),
            (bytes(large), "That FITS file is shorter than its header says."),
        ]
        for data, sentence in cases:
            with self.subTest(sentence):
                self.refusal(data, sentence)

    def test_xisf_refusals(self):
        img = np.zeros((1, 16, 16))
        ok = P.xisf_bytes(img, "UInt16", codec="zlib")
        damaged = bytearray(ok)
        damaged[-20:-10] = b"\xff" * 10
        cases = [
            (P.xisf_bytes(img, "UInt16", doctype=True), "That XISF file's header can't be read ("),
            (P.xisf_bytes(img, "UInt16", geometry="16:16"),
             "That XISF file is not a flat picture; Loomstead opens mono and colour pictures."),
            (P.xisf_bytes(img, "UInt16", location="inline:base64"),
             "That XISF file keeps its pixels outside the file; Loomstead opens single-file XISF."),
            (P.xisf_bytes(img, "UInt8", extra_attrs="").replace(b'sampleFormat="UInt8"', b'sampleFormat="Int16"'),
             "That XISF file holds Int16 values, which Loomstead can't read."),
            (bytes(damaged), "That XISF file's zlib data is damaged ("),
            (P.xisf_bytes(img, "UInt16", geometry="4294967296:4294967296:4294967296"),
             "That XISF file's image size can't be read."),
        ]
        for data, sentence in cases:
            with self.subTest(sentence):
                if sentence.endswith("("):
                    src = os.path.join(self.tmp, "bad.xisf")
                    with open(src, "wb") as f:
                        f.write(data)
                    r = self.load(src, check=False)
                    self.assertEqual(r.returncode, 1)
                    self.assertTrue(r.stderr.startswith("brevant-tool: " + src + ": " + sentence), r.stderr)
                    self.assertTrue(r.stderr.strip().endswith(")."), r.stderr)
                    self.assertFalse(os.path.exists(os.path.join(self.tmp, "out.tif")))
                else:
                    self.refusal(data, sentence)

    def test_zstd_block_announcing_terabytes_is_refused_without_dying(self):
        import zstandard

        blob = zstandard.ZstdCompressor().compress(b"\0" * 1000)
        kept = os.path.join(self.tmp, "kept.tif")
        cases = [
            # UInt16 Gray, 2.4 TB: refused from the header, the block never decoded.
            (1_000_000, 1_200_000, 1, kept + ": a picture of 1000000 x 1200000 pixels needs 7200.0 GB as a TIFF, "
                                          "more than the 4 GB a classic TIFF file can hold"),
            # A picture a TIFF can hold, whose 1000 channels announce 1.2 TB: the decoder refuses the block.
            (20_000, 30_000, 1000, "That XISF file is too large to open in this computer's memory."),
        ]
        for w, h, channels, sentence in cases:
            with self.subTest(geometry=(w, h, channels)):
                xml = (f'<xisf><Image geometry="{w}:{h}:{channels}" sampleFormat="UInt16" '
                       f'location="attachment:4096:{len(blob)}" compression="zstd:{w * h * channels * 2}"/></xisf>')
                data = b"XISF0100" + struct.pack("<II", len(xml), 0) + xml.encode()
                data += b"\0" * (4096 - len(data)) + blob
                self.refusal(data, sentence)

    def test_missing_output_folder(self):
        src = os.path.join(self.tmp, "ok.fits")
        fits.PrimaryHDU(np.zeros((8, 8), np.uint8)).writeto(src)
        out = os.path.join(self.tmp, "no-such-folder", "out.tif")
        r = self.load(src, out=out, check=False)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.strip(), f"brevant-tool: {out}: {os.path.dirname(out)}: No such file or directory")
        self.assertFalse(os.path.exists(os.path.dirname(out)))

    def test_astropy_test_files_convert_or_give_one_sentence(self):
        files = sorted(glob.glob(os.path.join(ASTROPY_DATA, "*.fits")))
        if not files:
            missing(f"astropy's test files ({ASTROPY_DATA}, from python3-astropy)")
        for path in files:
            with self.subTest(os.path.basename(path)):
                out = os.path.join(self.tmp, "t.tif")
                if os.path.exists(out):
                    os.remove(out)
                r = self.load(path, out=out, check=False)
                self.assertIn(r.returncode, (0, 1), r.stderr)
                if r.returncode == 1:
                    self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
                    continue
                result = json.loads(r.stdout)
                self.assertEqual(P.read_tiff16(out).shape[:2], (result["height"], result["width"]))


class RawPlanes(TempHome):
    def raw(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_messages_and_planes(self):
        head = struct.pack("<4I", 0x52463332, 1, 2, 3)
        cases = [
            ("short", b"x" * 15, None, "raw f32 {} truncated header"),
            ("magic", b"RF32" + b"\0" * 60, None, "raw f32 {} bad magic 32334652"),
            ("body", head + b"\0" * 23, None, "raw f32 {} short body: 39 < 40"),
            ("overflow", struct.pack("<4I", 0x52463332, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF), None,
             "raw f32 {} short body: 16 < " + str(16 + 4 * 0xFFFFFFFF ** 3)),
            ("long", head + b"\0" * 84, "planes 1 width 2 height 3", None),
        ]
        for name, data, out, err in cases:
            with self.subTest(name):
                path = self.raw(name, data)
                r = self.tool("raw-f32", path, check=False)
                if out:
                    self.assertEqual((r.returncode, r.stdout.strip()), (0, out))
                else:
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(r.stderr.strip(), "brevant-tool: " + err.format(path))


if __name__ == "__main__":
    unittest.main()
