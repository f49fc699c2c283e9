"""brevant's headless Lightroom runs end to end, with the real sorvenna of the
build tree and the default index of the build pack: metadata only, the
metadata batch, the FITS import, and the runs' failures as the plug-in sees
them (one result line, exit status, apply.json)."""
import json
import stat
import math
import os
import re
import subprocess
import unittest

import numpy as np
from PIL import Image

import pictures as P
from support import SAMPLES, TempHome, read_json, samples

APP = os.environ.get("BREVANT_APP", "")
META_TOOL = "Plate Solve & Tag Metadata"


def sky_distance_deg(ra1, de1, ra2, de2):
    r1, d1, r2, d2 = map(math.radians, (ra1, de1, ra2, de2))
    s = math.sin((d2 - d1) / 2) ** 2 + math.cos(d1) * math.cos(d2) * math.sin((r2 - r1) / 2) ** 2
    return math.degrees(2 * math.asin(math.sqrt(min(1.0, s))))


def sample(name):
    return next(s for s in samples() if s["file"] == name)


class Headless(TempHome):
    def app(self, *args, timeout=300):
        if not APP:
            self.skipTest("BREVANT_APP is not set")
        return subprocess.run([APP, *args], capture_output=True, text=True, timeout=timeout,
                              env=self.env(BREVANT_AUTOTEST="1"))

    def lr_job(self, name, request, picture=None):
        job = self.job(name)
        with open(os.path.join(job, "lr-request.json"), "w") as f:
            json.dump(request, f)
        if picture is not None:
            picture.save(os.path.join(job, "input.tif"))
        return job

    def starless(self):
        return Image.fromarray(np.full((384, 512, 3), 40, np.uint8))

    def assert_placed(self, meta, s):
        off = sky_distance_deg(meta["ra_deg"], meta["dec_deg"], s["center_ra_deg"], s["center_dec_deg"])
        self.assertLess(off * 3600, 6 * s["scale_arcsec_per_px"], meta)

    def test_metadata_only_solved_and_unsolved(self):
        s = sample("m42.png")
        job = self.lr_job("solved", {"mode": "metadata-only"},
                          Image.open(os.path.join(SAMPLES, s["file"])).convert("RGB"))
        r = self.app("--lr-job", job, "--headless")
        self.assertEqual((r.returncode, r.stdout.splitlines()[-1]), (0, "HEADLESS_OK metadata-only"), r.stderr)
        apply = read_json(os.path.join(job, "apply.json"))
        self.assertEqual(list(apply), ["status", "output_path", "metadata_path", "tool_label", "plate_solved"])
        self.assertEqual((apply["status"], apply["output_path"], apply["tool_label"], apply["plate_solved"]),
                         ("ok", "", META_TOOL, True))
        meta = read_json(apply["metadata_path"])
        self.assertEqual((meta["plate_solved"], meta["tool"]), (True, META_TOOL))
        self.assert_placed(meta, s)

        # No stars, and the picture handed over as input_path only.
        dark = os.path.join(self.tmp, "dark.png")
        self.starless().save(dark)
        job = self.lr_job("dark", {"mode": "metadata-only", "input_path": dark})
        r = self.app("--headless", "--lr-job", job)
        self.assertEqual((r.returncode, r.stdout.splitlines()[-1]), (0, "HEADLESS_OK metadata-only (unsolved)"))
        apply = read_json(os.path.join(job, "apply.json"))
        self.assertEqual((apply["output_path"], apply["plate_solved"]), ("", False))
        self.assertEqual(read_json(os.path.join(job, "lr-metadata.json")), {"plate_solved": False, "tool": META_TOOL})

    def test_annotate_writes_the_picture_beside_its_source(self):
        s = sample("m42.png")
        photos = os.path.join(self.tmp, "photos")
        os.makedirs(photos)
        source = os.path.join(photos, "M42.final.tif")
        picture = Image.open(os.path.join(SAMPLES, s["file"])).convert("RGB")
        picture.save(source)
        open(os.path.join(photos, "M42.final-QY-Annotated.tif"), "wb").close()  # taken already
        job = self.lr_job("annotate", {"mode": "annotate", "source_path": source}, picture)
        with open(os.path.join(job, "overlay-opacity.txt"), "w") as f:
            f.write(" 65\n")
        r = self.app("--lr-job", job, "--headless")
        out = os.path.join(photos, "M42.final-QY-Annotated-2.tif")
        self.assertEqual((r.returncode, r.stdout.splitlines()[-1]), (0, "HEADLESS_OK " + out), r.stderr)
        self.assertEqual(os.path.getsize(os.path.join(photos, "M42.final-QY-Annotated.tif")), 0)
        apply = read_json(os.path.join(job, "apply.json"))
        self.assertEqual(list(apply), ["status", "output_path", "metadata_path", "tool_label", "output_bytes",
                                       "width", "height"])
        self.assertEqual((apply["output_path"], apply["tool_label"], apply["width"], apply["height"]),
                         (out, "Annotate Sky", picture.width, picture.height))
        self.assertEqual(apply["output_bytes"], os.path.getsize(out))
        self.assert_placed(read_json(apply["metadata_path"]), s)
        # The labels are burnt in: the picture is the source except where they lie.
        written = P.read_tiff16(out).astype(np.int64)
        changed = np.abs(written - np.asarray(picture, np.int64) * 257).max(axis=2) > 257
        self.assertEqual(written.shape, (picture.height, picture.width, 3))
        self.assertTrue(0 < changed.mean() < 0.5, changed.mean())
        tags = json.loads(subprocess.run(["exiftool", "-j", "-BitsPerSample", "-Software", out],
                                         capture_output=True, text=True, check=True).stdout)[0]
        self.assertEqual(tags["BitsPerSample"], "16 16 16")
        self.assertRegex(tags["Software"], r"^Loomstead \S+ \(build \S+\)$")
        # A job that hands over only the picture's path: the picture is read from there.
        job = self.lr_job("annotate-by-path", {"mode": "annotate", "source_path": source, "input_path": source})
        r = self.app("--lr-job", job, "--headless")
        out = os.path.join(photos, "M42.final-QY-Annotated-3.tif")
        self.assertEqual((r.returncode, r.stdout.splitlines()[-1]), (0, "HEADLESS_OK " + out), r.stderr)
        self.assert_placed(read_json(read_json(os.path.join(job, "apply.json"))["metadata_path"]), s)

    def test_round_writes_beside_the_source_it_was_asked_to_replace(self):
        photos = os.path.join(self.tmp, "photos")
        os.makedirs(photos)
        photo = os.path.join(photos, "M42.tif")
        picture = Image.open(os.path.join(SAMPLES, "m42.png")).convert("RGB")
        picture.save(photo)
        with open(photo, "rb") as f:
            before = f.read()
        job = self.lr_job("round", {"mode": "round", "source_path": photo, "output_path": photo}, picture)
        r = self.app("--lr-job", job, "--headless")
        out = os.path.join(photos, "M42-QY-Rounded.tif")
        self.assertEqual((r.returncode, r.stdout.splitlines()[-1]), (0, f"HEADLESS_OK {out}"), r.stderr)
        self.assertRegex(r.stdout, r"\[ *\d+\.\d%\] \d+ of \d+ stars rounded")
        with open(photo, "rb") as f:
            self.assertEqual(f.read(), before)
        apply = read_json(os.path.join(job, "apply.json"))
        self.assertEqual((apply["status"], apply["output_path"], apply["tool_label"]), ("ok", out, "Round Stars"))
        self.assertEqual(P.read_tiff16(out).shape, (picture.height, picture.width, 3))
        self.assertEqual([n for n in os.listdir(job) if n.startswith("round-") and n.endswith(".f32")], [])

    def test_failures_as_the_plug_in_sees_them(self):
        job = self.lr_job("bad", {"mode": "metadata-only"}, self.starless())
        r = self.app("--lr-job", job, "--headless", "--mode", "Annotate")
        self.assertEqual((r.returncode, r.stderr), (1, "HEADLESS_ERROR: Unsupported headless mode: Annotate\n"))
        self.assertEqual(read_json(os.path.join(job, "apply.json")),
                         {"status": "error", "error": "Unsupported headless mode: Annotate"})
        os.remove(os.path.join(job, "apply.json"))
        r = self.app("--lr-job", job, "--headless", "--mode", "noise")
        noise = "Reduce Noise needs an Apple-silicon Mac for now; an Intel version follows."
        self.assertEqual((r.returncode, r.stderr.splitlines()[-1]), (1, "HEADLESS_ERROR: " + noise))
        self.assertEqual(read_json(os.path.join(job, "apply.json")), {"status": "error", "error": noise})
        # An answer of an earlier run never stands for this one.
        r = self.app("--lr-job", job, "--headless", "--mode", "fits")
        self.assertEqual(r.stderr, "HEADLESS_ERROR: No FITS or XISF files specified.\n")
        self.assertEqual(read_json(os.path.join(job, "apply.json"))["error"], "No FITS or XISF files specified.")

    def tree(self):
        """Every entry under the test folder (HOME's update-check state aside) with its bytes."""
        out = {}
        for root, dirs, files in os.walk(self.tmp):
            dirs[:] = [d for d in dirs if d != "home"]
            for name in dirs + files:
                p = os.path.join(root, name)
                st = os.lstat(p)
                if stat.S_ISREG(st.st_mode):
                    out[os.path.relpath(p, self.tmp)] = open(p, "rb").read()
                else:  # a folder, a link, a FIFO (never opened: it would wait for a writer)
                    out[os.path.relpath(p, self.tmp)] = (stat.S_IFMT(st.st_mode), st.st_ino)
        return out

    def test_broken_job_and_batch_files_run_nothing(self):
        good = os.path.join(self.tmp, "lr-batch.json")
        with open(good, "w") as f:
            json.dump([{"id": "old", "input_path": "/no/such.jpg"}], f)
        r = self.app("--lr-batch", good)
        self.assertEqual(r.returncode, 0, r.stderr)
        batch_job = os.path.join(self.tmp, "lr-batch-job")
        blocked = os.path.join(self.tmp, "blocked.json")
        with open(blocked, "w") as f:
            f.write("[]")
        with open(os.path.join(self.tmp, "blocked-job"), "w") as f:
            f.write("in the way")
        job = self.lr_job("job", {}, self.starless())
        request = os.path.join(job, "lr-request.json")
        truncated = '{"mode":"metadata-only", "source_pa'
        # Each row: what is written where, the arguments, the error, where the error hand-back goes.
        rows = [
            ("truncated request", request, truncated, ["--lr-job", job, "--headless"],
             f"{request}: not valid JSON (cut short at byte {len(truncated) + 1})", job),
            ("empty request", request, "", ["--lr-job", job, "--headless"], f"{request}: empty file", job),
            ("binary request", request, b"\x00\xff\xfeII*", ["--lr-job", job, "--headless"],
             f"{request}: not valid JSON (not UTF-8 text)", job),
            ("array request", request, "[1, 2]", ["--lr-job", job, "--headless"],
             f"{request}: a JSON array, not an object", job),
            ("number request", request, "7", ["--lr-job", job, "--headless"],
             f"{request}: a JSON number, not an object", job),
            ("request followed by NUL bytes", request, b'{"mode": "metadata-only"}\x00\x00\x00',
             ["--lr-job", job, "--headless"], f"{request}: not valid JSON (a NUL byte at byte 26)", job),
            ("request followed by a second value", request, '{"mode": "metadata-only"} {}',
             ["--lr-job", job, "--headless"], f"{request}: not valid JSON (syntax error at byte 27)", job),
            *((f"mode {text}", request, f'{{"mode": {text}}}', ["--lr-job", job, "--headless"],
               f"{request}: unsupported headless mode: {text} ({kind})", job)
              for text, kind in (("7", "a JSON number"), ("null", "JSON null"), ("true", "a JSON boolean"),
                                 ('["round"]', "a JSON array"), ('{"round":1}', "a JSON object"))),
            ("truncated batch after a good one", good, '[{"id": "new", "inpu', ["--lr-batch", good],
             f"{good}: not valid JSON (cut short at byte 21)", batch_job),
            ("batch folder with a broken request", os.path.join(batch_job, "lr-request.json"), truncated,
             ["--lr-batch", batch_job],
             f"{batch_job}/lr-request.json: not valid JSON (cut short at byte {len(truncated) + 1})", batch_job),
            ("number batch", good, "3", ["--lr-batch", good], f"{good}: a JSON number, not an array or an object",
             batch_job),
            ("missing batch", None, None, ["--lr-batch", os.path.join(self.tmp, "gone.json")],
             f"{self.tmp}/gone.json: No such file or directory", None),
            ("batch folder cannot be made", None, None, ["--lr-batch", blocked],
             f"{self.tmp}/blocked-job: cannot make the batch's job folder: Not a directory", None),
            ("job folder value missing", None, None, ["--lr-job", "--headless"], "--lr-job needs a value", None),
            ("batch value missing", None, None, ["--headless", "--lr-batch"], "--lr-batch needs a value", None),
        ]
        # Requests and batches that are no regular file: refused at once, never
        # waited on (a FIFO with no writer) nor read on without end (/dev/zero).
        for kind, make, cause in (("FIFO", os.mkfifo, "a FIFO"),
                                  ("link to /dev/zero", lambda p: os.symlink("/dev/zero", p), "a character device"),
                                  ("folder", os.mkdir, "a folder")):
            special = self.lr_job("special-" + kind.replace(" ", "-").replace("/", ""), {}, self.starless())
            at = os.path.join(special, "lr-request.json")
            os.remove(at)
            make(at)
            rows.append(("request " + kind, None, None, ["--lr-job", special, "--headless"],
                         f"{at}: {cause}, not a regular file", special))
        # A request past the readers' one cap is refused before anything runs
        # (a sparse file: its size alone says so, nothing is read).
        over = self.lr_job("request-over-the-cap", {}, self.starless())
        at = os.path.join(over, "lr-request.json")
        os.truncate(at, (256 << 20) + 1)
        rows.append(("request over the cap", None, None, ["--lr-job", over, "--headless"],
                     f"{at}: larger than 256 MiB, not read", over))
        batch_fifo = os.path.join(self.tmp, "batch.fifo")
        os.mkfifo(batch_fifo)
        rows.append(("batch FIFO", None, None, ["--lr-batch", batch_fifo, "--headless"],
                     f"{batch_fifo}: a FIFO, not a regular file", None))
        rows.append(("batch /dev/zero", None, None, ["--lr-batch", "/dev/zero", "--headless"],
                     "/dev/zero: a character device, not a regular file", None))
        for why, path, content, args, error, handback in rows:
            with self.subTest(why):
                if path:
                    with open(path, "wb") as f:
                        f.write(content if isinstance(content, bytes) else content.encode())
                answer_at = os.path.relpath(os.path.join(handback, "apply.json"), self.tmp) if handback else None
                before = self.tree()
                before.pop(answer_at, None)
                r = subprocess.run([APP, *args], capture_output=True, text=True, timeout=60, cwd=self.tmp,
                                   env=self.env(BREVANT_AUTOTEST="1"))
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", f"HEADLESS_ERROR: {error}\n"))
                after = self.tree()
                if handback:
                    self.assertEqual(json.loads(after.pop(answer_at)), {"status": "error", "error": error})
                # Nothing ran and nothing was made: no picture, no folder, no stale answer.
                self.assertEqual(after, before)

    def test_pictures_that_cannot_be_read_are_errors_not_unsolved(self):
        import hostile_pictures as H

        rows = [("truncated", H.tiff_cut_to_a_third(), "cannot be decoded"),
                ("empty", b"", ""),
                ("declares 60000 x 60000", H.tiff_declaring_huge(), "impossible geometry")]
        # Each tool says why, in the reader's words.
        for why, data, reason in rows:
            for mode in ("metadata-only", "round", "noise"):
                with self.subTest(why, mode=mode):
                    job = self.lr_job(f"{why.replace(' ', '-')}-{mode}", {"mode": mode})
                    with open(os.path.join(job, "input.tif"), "wb") as f:
                        f.write(data)
                    r = self.app("--lr-job", job, "--headless")
                    self.assertEqual(r.returncode, 1, r.stdout)
                    self.assertRegex(r.stderr, r"(?m)^HEADLESS_ERROR: Could not read input\.tif: .*" + reason)
                    self.assertEqual(read_json(os.path.join(job, "apply.json"))["status"], "error")
                    self.assertFalse(os.path.exists(os.path.join(job, "lr-metadata.json")))
        # A JPEG cut short is refused as the bare solver refuses it, naming the user's file.
        whole = os.path.join(self.tmp, "m42.jpg")
        Image.open(os.path.join(SAMPLES, "m42.png")).convert("RGB").save(whole, quality=92)
        cut = os.path.join(self.tmp, "m42-cut.jpg")
        with open(whole, "rb") as f, open(cut, "wb") as g:
            data = f.read()
            g.write(data[: len(data) // 3])
        job = self.lr_job("cut-jpeg", {"mode": "metadata-only", "input_path": cut})
        r = self.app("--lr-job", job, "--headless")
        self.assertEqual((r.returncode, r.stderr),
                         (1, f"HEADLESS_ERROR: Could not read image {cut}: Premature end of JPEG file\n"))
        self.assertFalse(os.path.exists(os.path.join(job, "input.tif")))

    def test_metadata_batch_of_three(self):
        s = sample("m42.png")
        dark = os.path.join(self.tmp, "dark.png")
        self.starless().save(dark)
        batch = os.path.join(self.tmp, "lr-batch.json")
        with open(batch, "w") as f:
            json.dump([{"id": "orion", "input_path": os.path.join(SAMPLES, s["file"])},
                       {"id": "dark", "input_path": "/no/such.jpg", "source_path": dark},
                       {"input_path": os.path.join(self.tmp, "gone.jpg")}], f)
        r = self.app("--lr-batch", batch)
        self.assertEqual((r.returncode, r.stdout.splitlines()[-1]),
                         (0, "HEADLESS_OK metadata-batch solved=1 unsolved=1 errors=1"), r.stderr)
        job = os.path.join(self.tmp, "lr-batch-job")
        results = read_json(os.path.join(job, "batch-results.json"))["results"]
        self.assertEqual([(x["id"], x["status"], x["plate_solved"]) for x in results],
                         [("orion", "ok", True), ("dark", "ok", False), ("item_0002", "error", False)])
        self.assertEqual(list(results[0]), ["id", "status", "plate_solved", "metadata_path", "metadata", "error"])
        self.assert_placed(results[0]["metadata"], s)
        self.assertEqual(results[1]["metadata"], {"plate_solved": False, "tool": META_TOOL})
        self.assertEqual((results[2]["metadata_path"], results[2]["error"]),
                         (None, f"No input image found for metadata-only plate solve: {self.tmp}/gone.jpg is not there"))
        self.assertFalse(os.path.exists(os.path.join(job, "items", "item_0002", "lr-metadata.json")))
        apply = read_json(os.path.join(job, "apply.json"))
        self.assertEqual({k: apply[k] for k in ("solved", "unsolved", "errors", "item_count", "metadata_path")},
                         {"solved": 1, "unsolved": 1, "errors": 1, "item_count": 3, "metadata_path": None})
        self.assertEqual(apply["batch_results_path"], os.path.join(job, "batch-results.json"))

    def test_fits_import_converts_or_fails_each_file_on_its_own(self):
        from astropy.io import fits

        planes = np.random.default_rng(3).random((48, 64)).astype(np.float32)
        good = os.path.join(self.tmp, "first.fits")
        fits.PrimaryHDU(planes).writeto(good)
        cut = os.path.join(self.tmp, "cut.fits")
        with open(good, "rb") as f, open(cut, "wb") as g:
            g.write(f.read()[:2880 + 1000])
        blank = os.path.join(self.tmp, "blank.fits")
        open(blank, "wb").close()
        last = os.path.join(self.tmp, "last.xisf")
        with open(last, "wb") as f:
            f.write(P.xisf_bytes(np.stack([planes] * 3), "Float32", colour="RGB"))
        out_dir = os.path.join(self.tmp, "out")
        job = self.lr_job("fits", {"mode": "fits", "files": [good, cut, blank, last], "out_dir": out_dir,
                                   "plate_solve": False})
        r = self.app("--lr-job", job, "--headless")
        self.assertEqual((r.returncode, r.stdout.splitlines()[-1]), (0, "HEADLESS_OK imported 2"), r.stderr)
        apply = read_json(os.path.join(job, "apply.json"))
        self.assertEqual(list(apply), ["status", "imported", "failed"])
        self.assertEqual([i["source"] for i in apply["imported"]], [good, last])
        self.assertEqual(sorted(os.listdir(out_dir)), ["first.tif", "last.tif"])
        self.assertEqual([f["source"] for f in apply["failed"]], [cut, blank])
        self.assertIn("shorter than its header says", apply["failed"][0]["error"])
        for f in apply["failed"]:
            self.assertIn(f"HEADLESS_FAILED {f['source']}: {f['error']}", r.stdout.splitlines())
        # Nothing made: the error names every file and its reason.
        job = self.lr_job("none", {"mode": "fits", "files": [cut, blank], "out_dir": out_dir})
        r = self.app("--lr-job", job, "--headless")
        apply = read_json(os.path.join(job, "apply.json"))
        self.assertEqual((r.returncode, apply["status"]), (1, "error"))
        self.assertRegex(apply["error"], r"^FITS / XISF open failed: cut\.fits: .+; blank\.fits: .+")
        self.assertEqual(r.stderr, f"HEADLESS_ERROR: {apply['error']}\n")
        self.assertEqual(sorted(os.listdir(out_dir)), ["first.tif", "last.tif"])

    def test_fits_and_xisf_import(self):
        from astropy.io import fits

        out_dir = os.path.join(self.tmp, "converted")
        files = []
        cards = [("TELESCOP", "RedCat 51"), ("INSTRUME", "ASI2600MC"), ("DATE-OBS", "2024-03-05T21:14:07.25"),
                 ("OBJECT", "Orion Nebula"), ("EXPTIME", 300.0)]
        for s, ext in ((sample("m42.png"), "fits"), (sample("pleiades.png"), "xisf")):
            rgb = np.asarray(Image.open(os.path.join(SAMPLES, s["file"])).convert("RGB"), np.uint16) * 257
            planes = np.moveaxis(rgb, -1, 0)
            path = os.path.join(self.tmp, os.path.splitext(s["file"])[0] + "." + ext)
            if ext == "fits":
                h = fits.Header()
                for k, v in cards:
                    h[k] = v
                # FITS rows run from the bottom.
                fits.PrimaryHDU(planes[:, ::-1, :].astype(np.float32) / 65535, header=h).writeto(path)
            else:
                kw = "".join(f'<FITSKeyword name="{k}" value="\'{v}\'"/>' for k, v in cards[:4])
                with open(path, "wb") as f:
                    f.write(P.xisf_bytes(planes, "UInt16", colour="RGB", children=kw))
            files.append(path)
        job = self.lr_job("fits", {"mode": "fits", "files": files, "out_dir": out_dir, "stretch": False})
        r = self.app("--lr-job", job, "--headless")
        self.assertEqual((r.returncode, r.stdout.splitlines()[-1]), (0, "HEADLESS_OK imported 2"), r.stderr)
        # Each file has 85 % / 2 of the run; its conversion starts a tenth into it.
        self.assertEqual(r.stdout.splitlines()[0], "[  9.2%] Converting 1/2: m42.fits\u2026")
        apply = read_json(os.path.join(job, "apply.json"))
        self.assertEqual(list(apply), ["status", "imported"])
        self.assertEqual([os.path.basename(i["output_path"]) for i in apply["imported"]], ["m42.tif", "pleiades.tif"])
        tags = json.loads(subprocess.run(["exiftool", "-j", "-ImageDescription", "-Make", "-Model", "-ModifyDate",
                                          "-Software", *[i["output_path"] for i in apply["imported"]]],
                                         capture_output=True, text=True, check=True).stdout)
        for item, t in zip(apply["imported"], tags):
            with self.subTest(file=item["source"]):
                self.assertEqual(list(item), ["source", "output_path", "info", "fits_meta", "plate_meta",
                                              "metadata_path"])
                self.assertTrue(item["plate_meta"]["plate_solved"], item["plate_meta"])
                self.assertRegex(t["ImageDescription"], r"RA .*Object: Orion Nebula")
                self.assertEqual((t["Make"], t["Model"], t["ModifyDate"]), ("RedCat 51", "ASI2600MC",
                                                                          "2024:03:05 21:14:07"))
                self.assertRegex(t["Software"], r"^Loomstead \S+ \(build \S+\)$")
        self.assert_placed(apply["imported"][0]["plate_meta"], sample("m42.png"))
        # A second import into the same folder never replaces the first.
        r = self.app("--lr-job", job, "--headless")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(out_dir)), ["m42-2.tif", "m42.tif", "pleiades-2.tif", "pleiades.tif"])


if __name__ == "__main__":
    unittest.main()
