#!/usr/bin/env python3
"""The report page in WebKitGTK under Xvfb, as brevant shows it: the reports
of make_reports.py are loaded through a `sky` URL scheme registered as secure
and CORS-enabled, the same probe as in Chromium runs in each page, the
page's downloads land in a test folder, and a snapshot of each view is kept.
Then the grid and marker colours of the two engines' snapshots are compared.

usage: xvfb-run -a webkit_test.py REPORTS ARTEFACTS
Exit status 77 when WebKitGTK is not installed (1 under CI=true); 1 on a failed check.
"""
import json
import mimetypes
import os
import shutil
import sys
import tempfile

try:
    import gi
    gi.require_version("Gtk", "3.0")
    gi.require_version("WebKit2", "4.1")
    from gi.repository import Gio, GLib, Gtk, WebKit2
except (ImportError, ValueError) as e:
    from missing_tool import missing
    missing(f"WebKitGTK 4.1 for Python (python3-gi, gir1.2-webkit2-4.1: {e})")

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
PROBE = open(os.path.join(HERE, "probe.js"), encoding="utf-8").read()
LAYOUT = open(os.path.join(HERE, "layout.js"), encoding="utf-8").read()
SETTLE = open(os.path.join(HERE, "settle.js"), encoding="utf-8").read()
WIDTH, HEIGHT = 1280, 800

# Recorded before the page's own script runs: uncaught errors and rejections.
WATCH = """window.__probeErrors = [];
window.addEventListener('error', e => window.__probeErrors.push(String(e.message || e)));
window.addEventListener('unhandledrejection', e => window.__probeErrors.push('rejection: ' + String(e.reason)));"""


class Harness:
    def __init__(self, reports):
        self.reports = os.path.realpath(reports)
        self.failed_requests = []
        self.downloads = []
        self.download_dir = None
        self.context = WebKit2.WebContext.new()
        self.context.register_uri_scheme("sky", self.serve)
        security = self.context.get_security_manager()
        security.register_uri_scheme_as_secure("sky")
        security.register_uri_scheme_as_cors_enabled("sky")
        self.context.connect("download-started", self.download_started)
        manager = WebKit2.UserContentManager()
        manager.add_script(WebKit2.UserScript.new(WATCH, WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                                  WebKit2.UserScriptInjectionTime.START, None, None))
        self.view = WebKit2.WebView(web_context=self.context, user_content_manager=manager)
        self.window = Gtk.Window()
        self.window.set_default_size(WIDTH, HEIGHT)
        self.window.set_decorated(False)
        self.window.add(self.view)
        self.window.show_all()

    # sky://reports/<report>/<file>: files of the reports folder, nothing outside it.
    def serve(self, request):
        rel = request.get_path().lstrip("/")
        path = os.path.realpath(os.path.join(self.reports, rel))
        if not path.startswith(self.reports + os.sep) or not os.path.isfile(path):
            self.failed_requests.append("404 " + request.get_uri())
            request.finish_error(GLib.Error.new_literal(Gio.io_error_quark(), "not found", Gio.IOErrorEnum.NOT_FOUND))
            return
        data = open(path, "rb").read()
        stream = Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(data))
        mime = mimetypes.guess_type(path)[0] or "application/octet-stream"
        request.finish(stream, len(data), mime)

    def download_started(self, _context, download):
        def decide(d, suggested):
            d.set_destination(os.path.join(self.download_dir, suggested))
            return True
        download.connect("decide-destination", decide)
        download.connect("finished", lambda d: self.downloads.append(os.path.basename(d.get_destination())))

    def spin(self, done, seconds):
        deadline = GLib.get_monotonic_time() + int(seconds * 1e6)
        ctx = GLib.MainContext.default()
        while not done() and GLib.get_monotonic_time() < deadline:
            ctx.iteration(True) if ctx.pending() else GLib.usleep(2000)
        return done()

    def load(self, url):
        state = {"done": False}
        def changed(view, event):
            if event == WebKit2.LoadEvent.FINISHED:
                state["done"] = True
        h = self.view.connect("load-changed", changed)
        self.view.load_uri(url)
        ok = self.spin(lambda: state["done"], 90)
        self.view.disconnect(h)
        if not ok:
            raise RuntimeError("timed out loading " + url)

    def call(self, body, seconds=120):
        state = {}
        def finished(view, result):
            try:
                value = view.call_async_javascript_function_finish(result)
                state["value"] = json.loads(value.to_json(0)) if value is not None and not value.is_undefined() else None
            except GLib.Error as e:
                state["error"] = e.message
        self.view.call_async_javascript_function(body, -1, None, None, None, None, finished)
        if not self.spin(lambda: state, seconds):
            raise RuntimeError("timed out in the page")
        if "error" in state:
            raise RuntimeError("page: " + state["error"])
        return state["value"]

    def snapshot(self, path):
        state = {}
        def finished(view, result):
            state["surface"] = view.get_snapshot_finish(result)
        self.view.get_snapshot(WebKit2.SnapshotRegion.VISIBLE, WebKit2.SnapshotOptions.NONE, None, finished)
        if not self.spin(lambda: state, 120):
            raise RuntimeError("timed out taking a snapshot")
        state["surface"].write_to_png(path)

    def settled_snapshot(self, path):
        """A snapshot of the page once it has laid out its panels and drawn,
        and the panels it shows: taken again while the panels still move
        between the settling and the snapshot. None if the page never settles."""
        for _ in range(5):
            settled = self.call(SETTLE + "\nreturn await pageSettled();")
            before = self.call(PANELS)
            self.snapshot(path)
            after = self.call(PANELS)
            if settled and before == after:
                return after
        return None


def check_jpeg(path, size):
    b = open(path, "rb").read()
    assert b[:2] == b"\xff\xd8", "JPEG start of image"
    i = 2
    while i + 9 < len(b):
        m, n = b[i + 1], int.from_bytes(b[i + 2:i + 4], "big")
        if 0xC0 <= m <= 0xC2:
            got = [int.from_bytes(b[i + 7:i + 9], "big"), int.from_bytes(b[i + 5:i + 7], "big")]
            assert got == list(size), f"JPEG size {got} for canvas {size}"
            return
        i += 2 + n
    raise AssertionError("no JPEG frame header")


def check_tiff(path, size):
    w, h = size
    b = open(path, "rb").read()
    u16 = lambda o: int.from_bytes(b[o:o + 2], "little")
    u32 = lambda o: int.from_bytes(b[o:o + 4], "little")
    assert b[:2] == b"II" and u16(2) == 42 and u32(4) == 8 and u16(8) == 10, "TIFF header"
    want = [(256, 4, 1, w), (257, 4, 1, h), (258, 3, 3, 134), (259, 3, 1, 1), (262, 3, 1, 2), (273, 4, 1, 140),
            (277, 3, 1, 3), (278, 4, 1, h), (279, 4, 1, w * h * 3), (284, 3, 1, 1)]
    for i, (tag, typ, count, value) in enumerate(want):
        o = 10 + 12 * i
        got = (u16(o), u16(o + 2), u32(o + 4), u16(o + 8) if typ == 3 and count == 1 else u32(o + 8))
        assert got == (tag, typ, count, value), f"TIFF entry {i}: {got}"
    assert u32(130) == 0 and (u16(134), u16(136), u16(138)) == (8, 8, 8) and len(b) == 140 + w * h * 3, "TIFF layout"


# Pixels of a hue band (degrees) that are saturated and bright enough, outside the panels.
def colour_mask(rgb, hue, spread, panels):
    r, g, b = [rgb[..., i].astype(np.float64) for i in range(3)]
    mx, mn = np.maximum(np.maximum(r, g), b), np.minimum(np.minimum(r, g), b)
    d = np.where(mx - mn == 0, 1, mx - mn)
    hh = np.where(mx == r, ((g - b) / d) % 6, np.where(mx == g, (b - r) / d + 2, (r - g) / d + 4)) * 60
    dist = np.abs((hh - hue + 180) % 360 - 180)
    m = (dist <= spread) & ((mx - mn) / np.maximum(mx, 1) > 0.3) & (mx > 70)
    for x, y, w, h in panels:
        m[max(0, int(y)):int(y + h) + 1, max(0, int(x)):int(x + w) + 1] = False
    return m


def dilate(m):
    out = m.copy()
    out[1:, :] |= m[:-1, :]; out[:-1, :] |= m[1:, :]; out[:, 1:] |= m[:, :-1]; out[:, :-1] |= m[:, 1:]
    return out


def iou(a, b):
    a, b = dilate(a), dilate(b)
    union = np.logical_or(a, b).sum()
    return 1.0 if union == 0 else np.logical_and(a, b).sum() / union


PANELS = """return Array.from(document.querySelectorAll('.panel, #status')).filter(e => !e.hidden)
  .map(e => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; });"""


def main():
    reports, artefacts = sys.argv[1], sys.argv[2]
    os.makedirs(artefacts, exist_ok=True)
    Gtk.init([])
    hx = Harness(reports)
    band = json.load(open(os.path.join(reports, "landscape", "band.json")))["edges"]
    cases = [("sample", {"phot": True}), ("linear", {"phot": True, "horizon": "below"}), ("wide", {"phot": True}),
             ("landscape", {"horizon": "band", "bandEdges": band}), ("nophot", {"phot": False, "exports": False})]
    failures = []
    for name, opts in cases:
        hx.failed_requests, hx.downloads = [], []
        hx.download_dir = tempfile.mkdtemp(prefix="viewer-webkit-dl-")
        try:
            hx.load(f"sky://reports/{name}/preview.html")
            r = hx.call(PROBE + f"\nreturn await viewerProbe({json.dumps(opts)});")
            errors = hx.call("return window.__probeErrors;")
            json.dump(r, open(os.path.join(artefacts, f"webkit-{name}.json"), "w"), indent=1)
            problems = list(r["failures"]) + [f"script error: {e}" for e in errors] + [f"failed request: {f}" for f in hx.failed_requests]
            if opts.get("exports", True):
                hx.spin(lambda: len(hx.downloads) >= 2, 120)
                if sorted(hx.downloads) != ["preview_view.jpg", "preview_view.tiff"]:
                    problems.append(f"downloads {hx.downloads}")
                else:
                    try:
                        check_jpeg(os.path.join(hx.download_dir, "preview_view.jpg"), r["data"]["canvas"])
                        check_tiff(os.path.join(hx.download_dir, "preview_view.tiff"), r["data"]["canvas"])
                    except AssertionError as e:
                        problems.append(str(e))
            panels = hx.settled_snapshot(os.path.join(artefacts, f"webkit-{name}.png"))
            if panels is None:
                problems.append("the page's panels never settled for a snapshot")
            json.dump(panels or [], open(os.path.join(artefacts, f"webkit-{name}.panels.json"), "w"))
            failures += [f"{name}: {p}" for p in problems]
            print(f"{'ok' if not problems else 'FAILED'} {name} {json.dumps(r['data'].get('canvas'))} {GLib.get_monotonic_time() // 1000} ms", flush=True)
        finally:
            shutil.rmtree(hx.download_dir, ignore_errors=True)

    # The layout at two window sizes: no panel covers another or the picture.
    for w, h in ((1280, 720), (1600, 1000)):
        hx.window.resize(w, h)
        hx.spin(lambda: hx.view.get_allocated_width() == w and hx.view.get_allocated_height() == h, 60)
        hx.failed_requests = []
        # Once in a while, on a loaded machine, the web view hands back no
        # value for a probe it ran across a resize ("Unsupported result
        # type"); the page is then loaded and probed once more.
        for attempt in range(2):
            hx.load("sky://reports/sample/preview.html")
            try:
                r = hx.call(LAYOUT + "\nreturn await layoutProbe();")
                break
            except RuntimeError as e:
                if attempt or "Unsupported result type" not in str(e):
                    raise
        json.dump(r, open(os.path.join(artefacts, f"webkit-layout-{w}x{h}.json"), "w"), indent=1)
        settled = hx.settled_snapshot(os.path.join(artefacts, f"webkit-layout-{w}x{h}.png")) is not None
        problems = list(r["failures"]) + ([] if settled else ["the page's panels never settled for a snapshot"]) + [f"script error: {e}" for e in hx.call("return window.__probeErrors;")]
        if r["data"].get("window") != [w, h]:
            problems.append(f"window {r['data'].get('window')}")
        failures += [f"layout {w}x{h}: {p}" for p in problems]
        print(f"{'ok' if not problems else 'FAILED'} layout {w}x{h}", flush=True)
    hx.window.resize(WIDTH, HEIGHT)
    hx.spin(lambda: hx.view.get_allocated_width() == WIDTH and hx.view.get_allocated_height() == HEIGHT, 60)

    # The background that does not load, and the big report.
    hx.failed_requests = []
    hx.load("sky://reports/nobg/preview.html")
    r = hx.call("""const said = () => /did not load/.test(document.getElementById('statusPos').textContent);
      for (let i = 0; i < 2400 && !said(); i++) await new Promise(r => setTimeout(r, 25));
      const e = document.getElementById('lyGrid'); e.checked = false; e.dispatchEvent(new Event('change'));
      document.getElementById('toggleAll').click(); draw();
      return { ready: view.ready, errors: window.__probeErrors };""")
    if r["ready"] or r["errors"] or len(hx.failed_requests) != 1 or not hx.failed_requests[0].endswith("nobg/preview.jpg"):
        failures.append(f"nobg: {r} {hx.failed_requests}")
    hx.failed_requests = []
    hx.load("sky://reports/big/preview.html")
    r = hx.call("""for (let i = 0; i < 2400 && !view.ready; i++) await new Promise(r => setTimeout(r, 25));
      const set = (id, v) => { const e = document.getElementById(id); e.value = v; e.dispatchEvent(new Event('input')); };
      set('starMag', 18); set('ngcCount', 3000); set('icCount', 2000);
      return { ready: view.ready, n: [DSO.length, CATALOG.length], errors: window.__probeErrors };""")
    if not r["ready"] or r["n"] != [3000, 60000] or r["errors"] or hx.failed_requests:
        failures.append(f"big: {r} {hx.failed_requests}")

    # The two engines' snapshots: grid and marker colours agree.
    hues = {"grid": (160, 10), "catalog": (50, 8), "emission": (336, 10), "galaxy": (212, 8)}
    for name, _ in cases:
        other = os.path.join(artefacts, f"chromium-{name}.png")
        if not os.path.exists(other):
            print(f"no Chromium snapshot of {name}; comparison skipped")
            continue
        a = np.asarray(Image.open(os.path.join(artefacts, f"webkit-{name}.png")).convert("RGB"))
        b = np.asarray(Image.open(other).convert("RGB"))
        if a.shape != b.shape:
            failures.append(f"{name}: snapshot sizes {a.shape} and {b.shape}")
            continue
        panels = json.load(open(os.path.join(artefacts, f"webkit-{name}.panels.json")))
        scores = {}
        for what, (hue, spread) in hues.items():
            ma, mb = colour_mask(a, hue, spread, panels), colour_mask(b, hue, spread, panels)
            if ma.sum() + mb.sum() < 50:
                continue
            scores[what] = round(float(iou(ma, mb)), 3)
            if scores[what] < 0.8:
                failures.append(f"{name}: {what} colour masks agree at IoU {scores[what]}")
        print(f"IoU {name}: {scores}")
    for f in failures:
        print("FAILED", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
