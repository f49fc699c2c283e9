"""The Lightroom plug-in's round trip, its scripts run by Lua against a
stand-in for the host: the metadata batch with the real app and solver sets
each photo's sky fields and keywords from what the app handed back; every
hand-back the app can give (and the broken ones) ends in the right change to
the catalogue or in one clear dialog. (The window's round trip, with real
clicks, is in test_lr_window.)"""
import json
import os
import subprocess
import sys
import unittest

import numpy as np
from PIL import Image

from lr_plugin import LUAS, MENU, NOT_STARTED, TAG, PluginHome, kept_job, place_app, props_of
from support import SAMPLES, read_json, samples

# Stands in for the app: records how it was started and what the job folder
# held, then writes the answer files of its script ("{job}" in them is the
# job folder) and ends with its status.
FAKE_APP = r'''
import json, os, shutil, sys
args = sys.argv[1:]
spec = json.load(open(os.environ["LR_FAKE_SPEC"]))
if args[0] == "--lr-batch":
    stem = os.path.splitext(os.path.basename(args[1]))[0]
    job = os.path.join(os.path.dirname(args[1]), stem + "-job")
    os.makedirs(job, exist_ok=True)
    seen, folder = json.load(open(args[1])), os.path.dirname(args[1])
else:
    job = folder = args[1]
    seen = json.load(open(os.path.join(job, "lr-request.json")))
json.dump({"args": args, "seen": seen, "files": sorted(os.listdir(folder))}, open(os.environ["LR_FAKE_RECORD"], "w"))
if spec.get("picture"):
    shutil.copy(os.path.join(job, "input.tif"), spec["picture"])
for name, text in spec.get("files", {}).items():
    with open(os.path.join(job, name), "w") as f:
        f.write(text.replace("{job}", job))
if spec.get("signal"):
    os.kill(os.getpid(), spec["signal"])
sys.exit(spec.get("exit", 0))
'''

SOLVED = {"plate_solved": True, "tool": "Annotate Sky", "ra_deg": 83.822083, "dec_deg": -5.391111,
          "ra_hms": "05h 35m 17.3s", "dec_dms": "-05° 23′ 28″", "fov": "2.50° × 1.67°",
          "pixel_scale": "1.50″/px", "rotation": "12.0°", "projection": "Rectilinear (TAN)", "n_matches": 40,
          "constellations": ["Orion"], "objects": ["M42 Orion Nebula"],
          "object_keywords": [{"name": "M42 Orion Nebula", "synonyms": ["M42", "M 42", "NGC 1976"]}],
          "constellations_str": "Orion", "objects_str": "M42 Orion Nebula"}


def sample(name):
    return next(s for s in samples() if s["file"] == name)


def hms_deg(text):
    h, m, s = (float(x[:-1]) for x in text.split())
    return 15 * (h + m / 60 + s / 3600)


def dms_deg(text):
    d, m, s = (float(x[:-1]) for x in text.split())
    return (-1 if text.startswith("-") else 1) * (abs(d) + m / 60 + s / 3600)


class Plugin(PluginHome):
    def photos(self, *names):
        folder = os.path.join(self.tmp, "photos")
        os.makedirs(folder, exist_ok=True)
        out = []
        for name, picture in names:
            path = os.path.join(folder, name)
            if picture is not None:
                picture.save(path)
            out.append(path)
        return out

    def dark(self):
        return Image.fromarray(np.full((384, 512, 3), 40, np.uint8))

    def test_the_batch_tags_each_photo_with_what_the_app_solved(self):
        place_app(self.home)
        m42 = Image.open(os.path.join(SAMPLES, "m42.png")).convert("RGB")
        m31 = Image.open(os.path.join(SAMPLES, "m31.png")).convert("RGB")
        photos = self.photos(("M42 it's final.tif", m42), ("m31.jpg", m31), ("dark.tif", self.dark()),
                             ("gone.tif", None))
        before = [open(p, "rb").read() for p in photos[:3]]
        dump = self.run_plugin(TAG, photos)
        self.assertEqual(dump["dialogs"], [{
            "message": "Tagged 2 of 4 photos with sky metadata.",
            "info": "1 photo did not solve. 1 photo failed: could not be rendered: The file could not be found.",
            "style": "info"}])
        job = kept_job(self, self.kept)
        self.assertEqual(dump["commands"], [f"'{self.app_path}' '--lr-batch' '{job.replace(self.kept, self.temp)}"
                                            "/lr-batch.json'"])
        # What the app solved, by the ids the plug-in gave the photos.
        batch = read_json(os.path.join(job, "lr-batch.json"))
        self.assertEqual([(b["id"], b["source_path"]) for b in batch], [("100", photos[0]), ("101", photos[1]),
                                                                         ("102", photos[2])])
        # Each photo rendered whole as a JPEG into the job folder, and that rendition solved.
        self.assertEqual([(r["format"], r["constrained"]) for r in dump["renditions"]], [("JPEG", False)] * 4)
        self.assertEqual([b["input_path"] for b in batch], [r["path"] for r in dump["renditions"][:3]])
        self.assertEqual({os.path.dirname(b["input_path"]) for b in batch},
                         {os.path.join(self.temp, os.path.basename(job))})
        results = {r["id"]: r for r in read_json(os.path.join(job, "lr-batch-job/batch-results.json"))["results"]}
        by_id = {p["id"]: p for p in dump["photos"]}
        for pid, name in ((100, "m42.png"), (101, "m31.png")):
            meta = results[str(pid)]["metadata"]
            self.assertEqual(by_id[pid]["props"], props_of(meta))
            self.assertEqual(by_id[pid]["keywords"], [k["name"] for k in meta["object_keywords"]])
            s = sample(name)
            ra, dec = hms_deg(by_id[pid]["props"]["skyRa"]), dms_deg(by_id[pid]["props"]["skyDec"])
            self.assertLess(abs(ra - s["center_ra_deg"]) * np.cos(np.radians(dec)), 0.05)
            self.assertLess(abs(dec - s["center_dec_deg"]), 0.05)
        self.assertIn({"name": "M42 Orion Nebula (NGC 1976) (Great Orion Nebula)", "include_on_export": True,
                       "synonyms": ["M42 Orion Nebula (NGC 1976)", "M42", "M 42", "Orion Nebula (NGC 1976)",
                                    "Great Orion Nebula", "NGC 1976", "NGC1976"]}, dump["keywords"])
        self.assertEqual((by_id[102]["props"], by_id[102]["keywords"]), ({"plateSolved": "no"}, []))
        self.assertEqual((by_id[103]["props"], by_id[103]["keywords"]), ({}, []))
        self.assertEqual([open(p, "rb").read() for p in photos[:3]], before)
        self.assertEqual(dump["added"], [])
        self.assertEqual(os.listdir(self.temp), [])
        self.assertTrue(all(p["done"] for p in dump["progress"]))

    def fake(self, spec):
        """The fake app in the app's place, answering as the spec says."""
        program = os.path.join(self.tmp, "fake-app.py")
        with open(program, "w") as f:
            f.write(f"#!{sys.executable}\n" + FAKE_APP)
        os.chmod(program, 0o755)
        place_app(self.home, program)
        with open(os.path.join(self.tmp, "spec.json"), "w") as f:
            json.dump(spec, f)

    def run_fake(self, menu, photos, lua, **extra):
        record = os.path.join(self.tmp, "record.json")
        if os.path.exists(record):
            os.remove(record)
        dump = self.run_plugin(menu, photos, lua=lua, keep=False, LR_FAKE_SPEC=os.path.join(self.tmp, "spec.json"),
                               LR_FAKE_RECORD=record, **extra)
        return dump, read_json(record) if os.path.exists(record) else None

    def test_every_answer_of_the_window_road(self):
        photo, = self.photos(("M42 final.tif", Image.open(os.path.join(SAMPLES, "m42.png")).convert("RGB")))
        with open(photo, "rb") as f:
            original = f.read()
        made = os.path.join(self.tmp, "photos/M42 final-QY-Annotated.tif")
        meta_at = '"metadata_path": "{job}/lr-metadata.json"'
        ok_picture = '{"status": "ok", "output_path": "%s", %s}' % (made, meta_at)
        ok_alone = '{"status": "ok", "output_path": "", %s}' % meta_at
        solved = json.dumps(SOLVED, ensure_ascii=False)
        keywords = [k["name"] for k in SOLVED["object_keywords"]]
        rows = [
            # why, the app's answer, dialogs, the source's fields and keywords, the added picture's
            ("a new picture", {"picture": made, "files": {"apply.json": ok_picture, "lr-metadata.json": solved}},
             [], ({}, []), (props_of(SOLVED), keywords)),
            ("metadata alone", {"files": {"apply.json": ok_alone, "lr-metadata.json": solved}},
             [], (props_of(SOLVED), keywords), None),
            ("did not solve", {"files": {"apply.json": ok_alone,
                                         "lr-metadata.json": '{"plate_solved": false, "tool": "Annotate Sky"}'}},
             [], ({"plateSolved": "no"}, []), None),
            ("the app's error", {"exit": 1, "files": {"apply.json": json.dumps(
                {"status": "error", "error": "Plate solve did not lock this image."})}},
             ["Plate solve did not lock this image."], ({}, []), None),
            ("cancelled", {"files": {"apply.json": json.dumps(
                {"status": "error", "error": "Cancelled by user.", "code": "cancelled"})}}, [], ({}, []), None),
            ("closed without an answer", {}, [], ({}, []), None),
            ("ended badly without an answer", {"exit": 3},
             ["Loomstead ended with status 3 before handing anything back; nothing was changed."], ({}, []), None),
            ("killed after it opened", {"signal": 9},
             ["Loomstead quit unexpectedly (signal 9) before handing anything back; nothing was changed."],
             ({}, []), None),
            ("could not be started by the shell", {"exit": 127}, [NOT_STARTED], ({}, []), None),
            ("an answer cut short", {"files": {"apply.json": '{"status": "ok", "output_pa'}},
             ["Loomstead's answer could not be read: apply.json: not valid JSON (byte 28: cut short inside a text)"],
             ({}, []), None),
            ("an answer that is not an object", {"files": {"apply.json": '["ok"]'}},
             ["Loomstead's answer could not be read: apply.json: not an object"], ({}, []), None),
            ("broken metadata", {"files": {"apply.json": ok_alone, "lr-metadata.json": '{"plate_solved": tru'}},
             ["The sky metadata could not be read: lr-metadata.json: not valid JSON (byte 18: cut short inside true)"],
             ({}, []), None),
            ("metadata named but missing", {"files": {"apply.json": ok_alone}},
             ["The sky metadata could not be read: lr-metadata.json is missing"], ({}, []), None),
            ("a picture that is not there", {"files": {"apply.json": ok_picture, "lr-metadata.json": solved}},
             [f"The picture Loomstead handed back is not there: {made}"], ({}, []), None),
        ]
        for lua in LUAS:
            for why, spec, dialogs, source, added in rows:
                with self.subTest(why, lua=lua):
                    if os.path.exists(made):
                        os.remove(made)
                    self.fake(spec)
                    dump, record = self.run_fake(MENU, [photo], lua)
                    self.assertEqual([d["info"] for d in dump["dialogs"]], dialogs)
                    # The job: the photo rendered as a 16-bit TIFF into a folder of its own; the source never
                    # handed over for writing.
                    job = record["args"][1]
                    self.assertEqual(record["args"], ["--lr-job", job])
                    self.assertEqual(os.path.dirname(job), self.temp)
                    self.assertEqual(record["seen"], {"mode": "loomstead", "source_path": photo,
                                                      "input_path": os.path.join(job, "input.tif"),
                                                      "output_path": "", "edit_in": False})
                    self.assertEqual(record["files"], ["input.tif", "lr-request.json"])
                    self.assertEqual([(r["format"], r["bit_depth"]) for r in dump["renditions"]], [("TIFF", 16)])
                    source_photo = dump["photos"][0]
                    self.assertEqual((source_photo["props"], source_photo["keywords"]), source)
                    if added:
                        self.assertEqual([(a["path"], a["stack_with"], a["position"]) for a in dump["added"]],
                                         [(made, 100, "above")])
                        self.assertEqual((dump["photos"][1]["props"], dump["photos"][1]["keywords"]), added)
                    else:
                        self.assertEqual(dump["added"], [])
                    self.assertEqual(os.listdir(self.temp), [])  # the job folder is gone
                    with open(photo, "rb") as f:
                        self.assertEqual(f.read(), original)

        # Cancelled while the photos render: the app is never started, nothing is said or left.
        for menu in (MENU, TAG):
            with self.subTest("cancelled", menu=menu):
                dump, record = self.run_fake(menu, [photo, photo], LUAS[0], LR_HOST_CANCEL="1")
                self.assertEqual((dump["dialogs"], len(dump["renditions"]), record), ([], 1, None))
                self.assertEqual(os.listdir(self.temp), [])

        # No app installed: said before anything is rendered.
        os.remove(self.app_path)
        for menu in (MENU, TAG):
            with self.subTest("no app", menu=menu):
                dump, record = self.run_fake(menu, [photo], LUAS[0])
                self.assertEqual(([d["info"] for d in dump["dialogs"]], dump["renditions"], record),
                                 ([NOT_STARTED], [], None))

    def test_a_later_run_that_does_not_solve_keeps_the_earlier_solution(self):
        photo, = self.photos(("a.tif", self.dark()))
        catalog = os.path.join(self.tmp, "catalog.lua")
        ok = json.dumps({"status": "ok", "output_path": "", "metadata_path": None,
                         "batch_results_path": "{job}/batch-results.json"})

        def tag(solved):
            meta = SOLVED if solved else {"plate_solved": False, "tool": "Plate Solve & Tag Metadata"}
            results = {"results": [{"id": "100", "status": "ok", "plate_solved": solved, "metadata_path": "m.json",
                                    "metadata": meta, "error": None}]}
            self.fake({"files": {"apply.json": ok, "batch-results.json": json.dumps(results)}})
            dump, _ = self.run_fake(TAG, [photo], LUAS[0], LR_HOST_CATALOG=catalog)
            return [(d["message"], d.get("info")) for d in dump["dialogs"]], dump["photos"][0]

        solution = (props_of(SOLVED), [k["name"] for k in SOLVED["object_keywords"]])
        rows = [(True, ("Tagged 1 of 1 photo with sky metadata.", None), solution),
                (False, ("Tagged 0 of 1 photo with sky metadata.", "1 photo did not solve."), solution),
                (True, ("Tagged 1 of 1 photo with sky metadata.", None), solution)]  # no keyword twice
        for solved, dialog, fields in rows:
            dialogs, tagged = tag(solved)
            self.assertEqual((dialogs, (tagged["props"], tagged["keywords"])), ([dialog], fields))

    def test_broken_batch_answers_set_nothing(self):
        photos = self.photos(("a.tif", self.dark()), ("b.tif", self.dark()))
        ok = {"status": "ok", "output_path": "", "metadata_path": None,
              "batch_results_path": "{job}/batch-results.json"}
        rows = [
            ("results cut short", {"apply.json": json.dumps(ok), "batch-results.json": '{"results": [{"id": "100"'},
             "Loomstead's answer could not be read: batch-results.json: not valid JSON "
             "(byte 26: cut short, ',' or '}' expected)"),
            ("results not a list", {"apply.json": json.dumps(ok), "batch-results.json": '{"results": 7}'},
             "Loomstead's answer could not be read: batch-results.json: no results array"),
            ("no results file", {"apply.json": json.dumps(ok)},
             "Loomstead's answer could not be read: batch-results.json is missing"),
            ("the run failed", {"apply.json": '{"status": "error", "error": "No star catalogues installed."}'},
             "No star catalogues installed."),
            ("no answer", {}, "Loomstead ended without an answer; no sky metadata was set."),
        ]
        for why, files, dialog in rows:
            with self.subTest(why):
                self.fake({"files": files})
                dump, record = self.run_fake(TAG, photos, LUAS[0])
                self.assertEqual([d["info"] for d in dump["dialogs"]], [dialog])
                self.assertEqual([(b["id"], b["source_path"]) for b in record["seen"]],
                                 [("100", photos[0]), ("101", photos[1])])
                self.assertEqual([(p["props"], p["keywords"]) for p in dump["photos"]], [({}, [])] * 2)
                self.assertEqual(os.listdir(self.temp), [])

    def test_a_cancel_during_the_batch_keeps_what_was_tagged(self):
        """Ten photos go to the app eight and two; a cancel during the first
        run stops before the second, and what the first tagged stays."""
        photos = self.photos(*((f"p{i}.tif", self.dark()) for i in range(10)))
        ok = {"status": "ok", "output_path": "", "metadata_path": None,
              "batch_results_path": "{job}/batch-results.json"}
        # The first run: one photo solved, one failed, six without an answer.
        results = {"results": [{"id": "100", "status": "ok", "plate_solved": True, "metadata": SOLVED},
                               {"id": "101", "status": "error", "plate_solved": False, "error": "Cancelled."}]}
        for lua in LUAS:
            with self.subTest(lua=lua):
                self.fake({"files": {"apply.json": json.dumps(ok), "batch-results.json": json.dumps(results)}})
                dump, record = self.run_fake(TAG, photos, lua, LR_HOST_CANCEL_RUN="1")
                self.assertEqual(len(dump["commands"]), 1, dump["commands"])
                self.assertEqual([b["id"] for b in record["seen"]], [str(100 + i) for i in range(8)])
                self.assertEqual([(d["message"], d["info"]) for d in dump["dialogs"]], [
                    ("Cancelled: 1 of 10 photos had been tagged with sky metadata and keep it.",
                     "7 photos failed: Cancelled. 2 photos were not reached before the cancel.")])
                by_id = {p["id"]: p for p in dump["photos"]}
                self.assertEqual(by_id[100]["props"], props_of(SOLVED))
                self.assertTrue(all(by_id[100 + i]["props"] == {} for i in range(1, 10)))
                self.assertEqual(os.listdir(self.temp), [])
        # Without a cancel both runs are made and every answer counts.
        self.fake({"files": {"apply.json": json.dumps(ok), "batch-results.json": json.dumps(results)}})
        dump, record = self.run_fake(TAG, photos, LUAS[0])
        self.assertEqual(len(dump["commands"]), 2, dump["commands"])
        self.assertEqual([b["id"] for b in record["seen"]], ["108", "109"])
        self.assertEqual(dump["dialogs"][0]["message"], "Tagged 1 of 10 photos with sky metadata.")
        self.assertEqual(dump["dialogs"][0]["info"], "9 photos failed: Cancelled.")

    def test_json_of_the_hand_back(self):
        """The plug-in's JSON reader on what the app writes and on what it must refuse."""
        script = os.path.join(self.tmp, "json_cases.lua")
        rows = [
            ('{"a": [1, -2.5e1, true, null], "b": "\\u00e9\\ud83d\\ude00\\n"}',
             '{\n  "a": [\n    1,\n    -25,\n    true,\n    null\n  ],\n  "b": "é😀\\n"\n}'),
            ('"05h 35m 17.3s -05° 23′ 28″"', '"05h 35m 17.3s -05° 23′ 28″"'),
            ('[]', '[]'),
            ('', 'error: empty'),
            ('{"a": 1} x', 'error: not valid JSON (byte 10: more after the value)'),
            ('{"a": 01}', "error: not valid JSON (byte 8: ',' or '}' expected)"),
            ('"\\ud800"', 'error: not valid JSON (byte 8: a lone surrogate)'),
            ('"tab\there"', 'error: not valid JSON (byte 5: a control character inside a text)'),
            (b'"\xff"', 'error: not UTF-8 text (byte 2)'),
            ('[' * 300, 'error: not valid JSON (byte 202: nested too deep)'),
        ]
        with open(script, "w", encoding="utf-8") as f:
            f.write("package.path = arg[1] .. '/?.lua'\nlocal J = require 'LoomsteadJSON'\n"
                    "for i = 2, #arg do\n  local h = io.open(arg[i], 'rb'); local s = h:read('*a'); h:close()\n"
                    "  local v, err = J.decode(s)\n  if err then print('error: ' .. err) else print(J.encode(v)) end\n"
                    "  print('--')\nend\n")
        inputs = []
        for i, (text, _) in enumerate(rows):
            inputs.append(os.path.join(self.tmp, f"case{i}.json"))
            with open(inputs[-1], "wb") as f:
                f.write(text if isinstance(text, bytes) else text.encode())
        for lua in LUAS:
            with self.subTest(lua=lua):
                r = subprocess.run([lua, script, self.plugin, *inputs], capture_output=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                got = r.stdout.decode().split("\n--\n")[:-1]
                self.assertEqual(got, [want for _, want in rows])


if __name__ == "__main__":
    unittest.main()
