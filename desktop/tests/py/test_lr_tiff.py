"""The 16-bit TIFF files handed back to Lightroom, judged by reference readers:
a real sky picture written as a big-endian 16-bit TIFF with camera metadata in
every form (EXIF with MakerNote and an Interoperability directory, GPS, a real
ProPhoto profile, XMP, IPTC, Photoshop resources) goes through lr-tool with each
compression; libtiff's tiffcp decodes the source's samples exactly, exiftool
reads every carried tag back and validates the file, PIL opens it."""
import json
import os
import struct
import subprocess
import unittest

import numpy as np
from PIL import Image

from pictures import read_tiff16, sample_rgb
from support import TempHome

LR_TOOL = os.environ.get("LR_TOOL", "")
PROPHOTO = "/usr/share/color/icc/colord/ProPhotoRGB.icc"
BYTE, ASCII, SHORT, LONG, RATIONAL, UNDEFINED = 1, 2, 3, 4, 5, 7
SIZE = {BYTE: 1, ASCII: 1, SHORT: 2, LONG: 4, RATIONAL: 8, UNDEFINED: 1}
FMT = {BYTE: "B", SHORT: "H", LONG: "I"}
XMP = (b'<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?><x:xmpmeta xmlns:x="adobe:ns:meta/">'
       b'<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description rdf:about="" '
       b'xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmp:Rating="4"/></rdf:RDF></x:xmpmeta><?xpacket end="w"?>')
IPTC = b"\x1c\x02\x00\x00\x02\x00\x04" + b"\x1c\x02\x05\x00\x0bOrion M 42" + b"\x00"  # record version, title


def value_bytes(order, typ, value):
    if typ in (ASCII, UNDEFINED):
        return value
    if typ == RATIONAL:
        return b"".join(struct.pack(order + "II", n, d) for n, d in value)
    return b"".join(struct.pack(order + FMT[typ], v) for v in value)


def tiff_bytes(order, dirs, pixels):
    """A one-image TIFF: dirs maps a name to (tag, type, value) entries, "ifd0" first; a value "@name" is the
    offset of that directory; pixels is (width, height, big-endian 16-bit RGB bytes)."""
    names = list(dirs)
    offsets, total = {}, 8
    for n in names:  # two passes: sizes first, then the bytes with every offset known
        offsets[n] = total
        extra = sum((len(value_bytes(order, t, v)) + 1) & ~1 for _, t, v in dirs[n]
                    if not isinstance(v, str) and len(value_bytes(order, t, v)) > 4)
        total += 2 + 12 * len(dirs[n]) + 4 + extra
    strip_at = total
    out = (b"II" if order == "<" else b"MM") + struct.pack(order + "HI", 42, 8)
    for n in names:
        at = offsets[n]
        entries = sorted(dirs[n], key=lambda e: e[0])
        extra_at = at + 2 + 12 * len(entries) + 4
        body, extra = struct.pack(order + "H", len(entries)), b""
        for tag, typ, v in entries:
            if isinstance(v, str):
                v = [strip_at] if v == "@strip" else [offsets[v[1:]]]
            raw = value_bytes(order, typ, v)
            count = len(raw) // SIZE[typ]
            if len(raw) <= 4:
                field = raw.ljust(4, b"\0")
            else:
                field = struct.pack(order + "I", extra_at + len(extra))
                extra += raw + b"\0" * (len(raw) & 1)
            body += struct.pack(order + "HHI", tag, typ, count) + field
        out += body + struct.pack(order + "I", 0) + extra
    assert len(out) == strip_at
    return out + pixels[2]


class LrTiff(TempHome):
    def lr(self, *args, check=True):
        if not LR_TOOL:
            self.skipTest("LR_TOOL is not set")
        r = subprocess.run([LR_TOOL, *args], capture_output=True, text=True, timeout=300)
        if check:
            self.assertEqual(r.returncode, 0, r.stderr)
            return json.loads(r.stdout)
        return r

    def exif(self, path):
        r = subprocess.run(["exiftool", "-j", "-a", "-G1", "-n", path], capture_output=True, text=True, check=True)
        return json.loads(r.stdout)[0]

    def source(self):
        rgb8 = np.rint(sample_rgb(0, (320, 200)) * 255)
        h, w, _ = rgb8.shape
        samples = rgb8.astype(np.uint16) * 257 + np.arange(w, dtype=np.uint16)[None, :, None] % 7  # low bits used
        with open(PROPHOTO, "rb") as f:
            icc = f.read()
        dirs = {
            "ifd0": [(256, LONG, [w]), (257, LONG, [h]), (258, SHORT, [16, 16, 16]), (259, SHORT, [1]),
                     (262, SHORT, [2]), (270, ASCII, "Orion \u00d7 M 42 \u2014 1 h\u2026\0".encode()),
                     (271, ASCII, b"Canon\0\0\0"), (272, ASCII, b"Canon EOS R6\0"), (273, LONG, "@strip"),
                     (277, SHORT, [3]), (278, LONG, [h]), (279, LONG, [w * h * 6]), (282, RATIONAL, [(300, 1)]),
                     (283, RATIONAL, [(300, 1)]), (296, SHORT, [2]), (305, ASCII, b"Old Software\0"),
                     (306, ASCII, b"2024:01:15 22:10:05\0"), (315, ASCII, "J\u00f6rg M\u00fcller\0".encode()),
                     (700, BYTE, list(XMP)), (33432, ASCII, "\u00a9 2024 J. M.\0".encode()),
                     (33723, UNDEFINED, IPTC), (34377, UNDEFINED, b"8BIM\x04\x04\0\0\0\0\0\0"),
                     (34665, LONG, "@exif"), (34675, UNDEFINED, icc), (34853, LONG, "@gps")],
            "exif": [(33434, RATIONAL, [(30, 1)]), (33437, RATIONAL, [(28, 10)]), (34855, SHORT, [1600]),
                     (36867, ASCII, b"2024:01:15 22:10:05\0"), (37386, RATIONAL, [(135, 1)]),
                     (37500, UNDEFINED, b"MAKERNOTE-DATA-0123456789"), (40965, LONG, "@interop"),
                     (42036, ASCII, b"RF135mm F1.8 L IS USM\0")],
            "interop": [(1, ASCII, b"R98\0")],
            "gps": [(0, BYTE, [2, 3, 0, 0]), (1, ASCII, b"N\0"), (2, RATIONAL, [(48, 1), (8, 1), (1234, 100)]),
                    (3, ASCII, b"E\0"), (4, RATIONAL, [(11, 1), (34, 1), (5678, 100)])],
        }
        path = os.path.join(self.tmp, "source.tif")
        with open(path, "wb") as f:
            f.write(tiff_bytes(">", dirs, (w, h, samples.astype(">u2").tobytes())))
        return path, samples

    def test_meta_of_a_big_endian_source(self):
        path, _ = self.source()
        m = self.lr("tiff-meta", "--file", path)
        self.assertEqual(m["make"], "Canon")
        self.assertEqual(m["description"], "Orion x M 42 - 1 h...")
        self.assertEqual(m["artist"], "J?rg M?ller")
        self.assertEqual(m["copyright"], "(c) 2024 J. M.")
        self.assertEqual(m["x_resolution"], [300, 1])
        self.assertEqual(m["resolution_unit"], 2)
        self.assertEqual(m["icc_name"], "ProPhoto RGB")
        self.assertEqual(m["xmp_bytes"], len(XMP))
        self.assertEqual(m["iptc"], [UNDEFINED, len(IPTC)])
        exif = {t["tag"]: t for t in m["exif"]}
        self.assertNotIn(37500, exif)  # MakerNote
        self.assertNotIn(40965, exif)  # Interoperability pointer
        self.assertEqual(exif[34855]["hex"], "4006")  # 1600, little-endian
        self.assertEqual(exif[33437]["hex"], "1c0000000a000000")
        self.assertEqual([t["tag"] for t in m["gps"]], [0, 1, 2, 3, 4])

    def test_each_compression_keeps_samples_and_metadata(self):
        path, samples = self.source()
        for c in "0123":
            with self.subTest(compression=c):
                out = os.path.join(self.tmp, f"out{c}.tif")
                r = self.lr("write", "--source", path, "--out", out, "--compression", c, "--label",
                            "Loomstead 1.0 \u00b0 test")
                self.assertFalse(r["bigtiff"])
                self.assertEqual(r["bytes"], os.path.getsize(out))
                with open(out, "rb") as f:
                    head = f.read(8)
                    self.assertEqual(head[:4], b"II*\0")  # little-endian classic TIFF
                    f.seek(struct.unpack("<I", head[4:])[0])
                    n = struct.unpack("<H", f.read(2))[0]
                    f.seek(12 * n, 1)
                    self.assertEqual(struct.unpack("<I", f.read(4))[0], 0)  # one image directory
                plain = os.path.join(self.tmp, f"plain{c}.tif")
                subprocess.run(["tiffcp", "-c", "none", out, plain], check=True, capture_output=True)
                np.testing.assert_array_equal(read_tiff16(plain), samples)
                tags = self.exif(out)
                self.assertEqual(tags["IFD0:Make"], "Canon")
                self.assertEqual(tags["IFD0:Model"], "Canon EOS R6")
                self.assertEqual(tags["IFD0:Software"], "Loomstead 1.0  deg test")
                self.assertEqual(tags["IFD0:Artist"], "J?rg M?ller")
                self.assertEqual(tags["IFD0:Copyright"], "(c) 2024 J. M.")
                self.assertEqual(tags["IFD0:ImageDescription"], "Orion x M 42 - 1 h...")
                self.assertEqual(tags["IFD0:XResolution"], 300)
                self.assertEqual(tags["IFD0:ResolutionUnit"], 2)
                self.assertEqual(tags["ExifIFD:ExposureTime"], 30)
                self.assertEqual(tags["ExifIFD:FNumber"], 2.8)
                self.assertEqual(tags["ExifIFD:ISO"], 1600)
                self.assertEqual(tags["ExifIFD:DateTimeOriginal"], "2024:01:15 22:10:05")
                self.assertEqual(tags["ExifIFD:FocalLength"], 135)
                self.assertEqual(tags["ExifIFD:LensModel"], "RF135mm F1.8 L IS USM")
                self.assertNotIn("ExifIFD:MakerNoteUnknown", tags)
                self.assertFalse(any(k.startswith("InteropIFD:") for k in tags), tags.keys())
                self.assertEqual(tags["GPS:GPSLatitudeRef"], "N")
                self.assertAlmostEqual(tags["GPS:GPSLatitude"], 48 + 8 / 60 + 12.34 / 3600, places=6)
                self.assertIn("ProPhoto", tags.get("ICC_Profile:ProfileDescription", ""))
                self.assertEqual(tags.get("XMP-xmp:Rating"), 4)
                self.assertEqual(tags.get("IPTC:ObjectName"), "Orion M 42")
                v = subprocess.run(["exiftool", "-validate", "-error", "-warning", "-a", out], capture_output=True,
                                   text=True)
                self.assertNotIn("Error", v.stdout)
                with Image.open(out) as im:
                    self.assertEqual(im.size, (320, 200))

    def test_combine_preview_and_transcode(self):
        path, samples = self.source()
        over = os.path.join(self.tmp, "overlay.png")
        o = np.zeros((100, 160, 4), dtype=np.uint8)
        o[40:60, 60:100] = (255, 255, 255, 255)
        Image.fromarray(o, "RGBA").save(over)
        out = os.path.join(self.tmp, "master.tif")
        r = self.lr("combine", "--source", path, "--out", out, "--overlay", over, "50", "--label", "Loomstead")
        self.assertEqual((r["width"], r["height"]), (320, 200))
        got = read_tiff16(out)
        np.testing.assert_array_equal(got[0:60, 0:100], samples[0:60, 0:100])  # no overlay there
        self.assertEqual(self.exif(out)["ExifIFD:ISO"], 1600)
        jpg = os.path.join(self.tmp, "p.jpg")
        p = self.lr("preview", "--source", path, "--long-side", "160", "--out", jpg)
        self.assertEqual(p["profile"], "ProPhoto RGB")
        with Image.open(jpg) as im:
            self.assertEqual((im.size, im.mode, im.format), ((160, 100), "RGB", "JPEG"))
            self.assertNotIn("icc_profile", im.info)
            self.assertNotIn("exif", im.info)
            self.assertEqual(im.info.get("jfif_density"), (1, 1))
        t = os.path.join(self.tmp, "t.tif")
        self.lr("transcode", "--source", path, "--out", t)
        np.testing.assert_array_equal(read_tiff16(t), samples)
        self.assertEqual(self.exif(t)["IFD0:Software"], "Canon")

    def test_paths_that_are_no_utf8_come_back_as_their_bytes(self):
        path, samples = self.source()
        folder = os.path.join(os.fsencode(self.tmp), b"ph\xf6tos")
        os.makedirs(folder)
        for command, out, extra in (("preview", b"M42 \xe9dit.jpg", ["--long-side", "64"]),
                                    ("transcode", b"M42 \xe9dit.tif", []),
                                    ("stamp", b"M42 \xe9dit.tif", ["--label", "Loomstead"])):
            with self.subTest(command):
                target = os.path.join(folder, out)
                key = "--file" if command == "stamp" else "--out"
                args = [] if command == "stamp" else ["--source", path]
                r = subprocess.run([LR_TOOL, command, *args, key, target, *extra], capture_output=True, timeout=300)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                answer = json.loads(r.stdout.decode("ascii"))
                self.assertEqual(os.fsencode(answer["file" if command == "stamp" else "out"]), target)
                self.assertTrue(os.path.isfile(target))
        self.assertEqual(sorted(os.listdir(folder)), [b"M42 \xe9dit.jpg", b"M42 \xe9dit.tif"])

    def test_previews_of_real_v4_profiles(self):
        for profile, name, byte in (("sRGB", "sRGB", 128), ("AdobeRGB1998", "Compatible with Adobe RGB (1998)", 129),
                                    ("ProPhotoRGB", "ProPhoto RGB", 146)):
            with self.subTest(profile=profile):
                with open(f"/usr/share/color/icc/colord/{profile}.icc", "rb") as f:
                    icc = f.read()
                self.assertEqual(icc[8], 4)  # version 4: the name comes from an 'mluc' element
                w = h = 8
                dirs = {"ifd0": [(256, LONG, [w]), (257, LONG, [h]), (258, SHORT, [16, 16, 16]), (259, SHORT, [1]),
                                 (262, SHORT, [2]), (273, LONG, "@strip"), (277, SHORT, [3]), (278, LONG, [h]),
                                 (279, LONG, [w * h * 6]), (34675, UNDEFINED, icc)]}
                src = os.path.join(self.tmp, f"{profile}.tif")
                with open(src, "wb") as f:
                    f.write(tiff_bytes(">", dirs, (w, h, struct.pack(">H", 32768) * (w * h * 3))))
                self.assertEqual(self.lr("tiff-meta", "--file", src)["icc_name"], name)
                jpg = os.path.join(self.tmp, f"{profile}.jpg")
                self.lr("preview", "--source", src, "--long-side", "100", "--out", jpg)
                with Image.open(jpg) as im:
                    self.assertEqual(im.getpixel((3, 3)), (byte, byte, byte))

    def test_errors_are_one_line_and_leave_nothing(self):
        path, _ = self.source()
        missing = os.path.join(self.tmp, "none.tif")
        r = self.lr("write", "--source", missing, "--out", os.path.join(self.tmp, "x.tif"), "--compression", "0",
                    check=False)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
        self.assertIn("none.tif: No such file or directory", r.stderr)
        r = self.lr("preview", "--source", path, "--long-side", "100", "--out",
                    os.path.join(self.tmp, "no", "dir", "p.jpg"), check=False)
        self.assertEqual(r.returncode, 1)
        self.assertIn("No such file or directory", r.stderr)
        self.assertEqual(sorted(os.listdir(self.tmp)), ["home", "source.tif"])


if __name__ == "__main__":
    unittest.main()
