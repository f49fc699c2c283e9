"""The installers end to end against a local HTTPS server on 127.0.0.1 (a
self-signed certificate made here and trusted through BREVANT_CA_FILE): the
update check of brevant, catalogue parts and the update install through
setup-tool, the Affinity agent's units, the time-limited runner and the
Lightroom plug-in install. No test contacts another host."""
import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import zipfile

from https_server import HttpsServer, Route
from support import RESOURCES, require

APP = os.environ.get("BREVANT_APP", "")
SETUP_TOOL = os.environ.get("SETUP_TOOL", "")
STATUS_KEYS = ["schema", "checked_at", "checked_ok", "current_version", "current_build", "update_available",
               "latest_version", "latest_build", "badge_text", "notes", "download_url", "sha256", "bytes",
               "download_page", "error"]


def release_of(text):
    out = {}
    for line in text.splitlines():
        if "=" in line and not line.startswith("#"):
            k, v = line.split("=", 1)
            out[k.strip()] = v.strip()
    return out


def tar_bytes(entries):
    """A tar of (name, bytes | ("symlink", target) | ("hardlink", target) | None for a folder)."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        for name, what in entries:
            info = tarfile.TarInfo(name)
            if what is None:
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                t.addfile(info)
            elif isinstance(what, tuple):
                info.type = tarfile.SYMTYPE if what[0] == "symlink" else tarfile.LNKTYPE
                info.linkname = what[1]
                t.addfile(info)
            else:
                info.size = len(what)
                t.addfile(info, io.BytesIO(what))
    return buf.getvalue()


def live_in_group(pgid):
    """The processes of the group that still run (zombies left to a container's
    init that does not reap them are not running)."""
    live = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            live.append(int(pid))
    return live


def serve_signed_update(case, fault=None):
    """Starts a local HTTPS server for the test case (as `case.server`, ended
    with the case) that offers a signed update to a newer release, beside an
    installed app for it to replace: (the Applications folder, the public key
    file). The archive's route plays `fault` (see https_server.Route)."""
    case.server = HttpsServer(case.tmp).__enter__()
    case.addCleanup(case.server.__exit__, None, None, None)
    apps = Installers.installed_bundle(case)
    key, pub = Installers.key_pair(case, "maker")
    data = Installers.bundle_zip(case, "99.1.0", "7", 7)
    Installers.serve_update(case, data, Installers.sign(case, key, data), hashlib.sha256(data).hexdigest(), fault)
    return apps, pub


class Installers(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brevant-install-")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.support = os.path.join(self.home, ".local/share/Ondrelle")
        self.server = HttpsServer(self.tmp).__enter__()

    def tearDown(self):
        self.server.__exit__(None, None, None)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def env(self, ca=True, **extra):
        e = {k: v for k, v in os.environ.items() if not k.startswith("BREVANT_") and k not in ("XDG_DATA_HOME", "XDG_CONFIG_HOME")}
        e["HOME"] = self.home
        # Every address the programs may ask lies on the local server.
        e["BREVANT_UPDATE_URL"] = self.server.url("/updates/loomstead.json")
        e["BREVANT_SITE_URL"] = self.server.origin
        e["BREVANT_APPLICATIONS_DIR"] = os.path.join(self.tmp, "Applications")
        if ca:
            e["BREVANT_CA_FILE"] = self.server.cert
        e.update(extra)
        return e

    def run_prog(self, prog, *args, ca=True, timeout=120, **extra):
        if not prog:
            self.skipTest("the program is not set")
        return subprocess.run([prog, *args], capture_output=True, text=True, timeout=timeout, env=self.env(ca, **extra))

    def running_release(self):
        with open(os.path.join(RESOURCES, "RELEASE")) as f:
            return release_of(f.read())

    # --- update check ---------------------------------------------------

    def test_check_update_status_and_its_failures(self):
        manifest = {"version": "99.1.0", "build": "7", "notes": "Faster.", "mac": {"url": "https://127.0.0.1/x.zip",
                                                                               "sha256": "ab" * 32, "bytes": 12}}
        self.server.routes["/updates/loomstead.json"] = Route(json.dumps(manifest).encode(), content_type="application/json")
        r = self.run_prog(APP, "--check-update")
        self.assertEqual(r.returncode, 0, r.stderr)
        status = json.loads(r.stdout)
        self.assertEqual(list(status.keys()), STATUS_KEYS)
        self.assertEqual(status["badge_text"], "Update available \u00b7 99.1.0 b7")
        self.assertEqual(status["current_build"], self.running_release()["build"])
        self.assertTrue(status["checked_ok"])
        for p in ("update-status.json", "photoshop-job/update-status.json", "affinity-job/update-status.json"):
            with open(os.path.join(self.support, p)) as f:
                self.assertEqual(json.load(f), status, p)

        site = self.server.origin
        cases = [
            ("no trust anchor", None, False, "Could not check for updates right now ("),
            ("challenge page", Route(b"<html><title>Just a Moment...</title></html>", status=503), True,
             "(Cloudflare challenge (HTTP 503))"),
            ("array with 200", Route(b"[1, 2]"), True, "(HTTP 200)"),
            ("no version", Route(b'{"build": "3"}'), True, "(manifest missing version field)"),
        ]
        for why, route, ca, part in cases:
            with self.subTest(why):
                if route:
                    self.server.routes["/updates/loomstead.json"] = route
                r = self.run_prog(APP, "--check-update", ca=ca)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(part, r.stderr)
                self.assertTrue(r.stderr.strip().endswith(f"Visit {site} to check manually."), r.stderr)
                self.assertEqual(len(r.stderr.strip().splitlines()), 1)

    # --- catalogue parts ------------------------------------------------

    def part(self, name, payload_entries, fault=None, sha=None):
        data = tar_bytes(payload_entries)
        path = os.path.join(self.tmp, name + ".tar")
        with open(path, "wb") as f:
            f.write(data)
        self.server.routes[f"/parts/{name}.tar"] = Route(path, fault=fault)
        return {"name": name, "url": self.server.url(f"/parts/{name}.tar"), "bytes": len(data),
                "sha256": sha or hashlib.sha256(data).hexdigest().upper()}

    def install_parts(self, parts, root):
        manifest = os.path.join(self.tmp, "catalogs.json")
        with open(manifest, "w") as f:
            json.dump({"parts": parts}, f)
        return self.run_prog(SETUP_TOOL, "install-parts", "--manifest", manifest, "--root", root, timeout=300)

    def test_parts_resume_restart_and_markers(self):
        big = os.urandom(3 << 20)
        cut = self.part("ucac4-min", [("ucac4-min", None), ("ucac4-min/z001", big)], fault="cut")
        norange = self.part("annotation", [("annotation", None), ("annotation/NamedStars.csv", b"name\nVega\n" * 1000)],
                            fault="norange")
        # A partial archive of the second part with the wrong bytes: the
        # server ignores the range, so it must be written again from its start.
        downloads = os.path.join(self.support, "downloads")
        os.makedirs(downloads)
        with open(os.path.join(downloads, "annotation.tar"), "wb") as f:
            f.write(b"\0garbage" * 100)
        root = os.path.join(self.tmp, "catalogs")
        r = self.install_parts([cut, norange], root)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(root, "ucac4-min/z001"), "rb") as f:
            self.assertEqual(f.read(), big)
        ranges = [rng for p, rng in self.server.ranges if p.endswith("ucac4-min.tar")]
        self.assertEqual(ranges[0], None)
        self.assertTrue(any(rng and rng.startswith("bytes=") and rng != "bytes=0-" for rng in ranges[1:]), ranges)
        self.assertTrue(os.path.isfile(os.path.join(root, "annotation/NamedStars.csv")))
        for p in (cut, norange):
            with open(os.path.join(root, f".{p['name']}.sha256")) as f:
                self.assertEqual(f.read(), p["sha256"].lower())
        self.assertEqual(os.listdir(downloads), [])
        again = self.install_parts([cut, norange], root)
        self.assertIn("ucac4-min: already installed", again.stdout)

    def test_manifest_parts_that_cannot_be_installed_are_named(self):
        root = os.path.join(self.tmp, "catalogs")
        good = self.part("annotation", [("annotation", None), ("annotation/a", b"a")])
        r = self.install_parts([dict(good, name="../annotation"), {"name": "half"}, good], root)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout.splitlines()[-3:], ["annotation: installed", "../annotation: not a plain file name (skipped)",
                                                      "part 2: incomplete entry (skipped)"])
        self.assertEqual(r.stderr.strip(), "setup-tool: 2 part(s) of the manifest skipped")
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "annotation")))
        # A part that fails: the skipped ones and the ones left untried are named all the same.
        bad = self.part("gaia", [("gaia", None), ("gaia/a", b"x" * 500)], sha="0" * 64)
        later = self.part("tycho", [("tycho", None), ("tycho/a", b"t")])
        r = self.install_parts([{"name": "half"}, bad, later], root)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout.splitlines()[-2:], ["tycho: not installed (an earlier part failed)",
                                                      "part 1: incomplete entry (skipped)"])
        self.assertEqual(r.stderr.strip(), "setup-tool: gaia arrived damaged; press Install again; "
                                           "1 part(s) of the manifest skipped")
        self.assertFalse(os.path.exists(os.path.join(root, "tycho")))

    def test_damaged_and_hostile_parts(self):
        root = os.path.join(self.tmp, "catalogs")
        bad = self.part("gaia", [("gaia", None), ("gaia/a", b"x" * 5000)], sha="0" * 64)
        r = self.install_parts([bad], root)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.strip(), "setup-tool: gaia arrived damaged; press Install again")
        self.assertFalse(os.path.exists(os.path.join(self.support, "downloads/gaia.tar")))

        hostile = self.part("ucac4-min", [("ucac4-min", None), ("ucac4-min/ok", b"fine"), ("../escaped", b"evil"),
                                          ("ucac4-min/../../escaped2", b"evil"), ("ucac4-min/link", ("symlink", "/etc")),
                                          ("ucac4-min/hard", ("hardlink", "ucac4-min/ok"))])
        r = self.install_parts([hostile], root)
        self.assertEqual(r.returncode, 0, r.stderr)
        for p in ("escaped", "escaped2", "catalogs/escaped", "catalogs/escaped2"):
            self.assertFalse(os.path.exists(os.path.join(self.tmp, p)), p)
        part = os.path.join(root, "ucac4-min")
        self.assertEqual(sorted(os.listdir(part)), ["ok"])

        # Archives without the part's folder: the installed part stays, and
        # no staging folder is left.
        for entries in ([], [("ucac4-min", ("symlink", "/etc"))]):
            with self.subTest(entries=entries):
                r = self.install_parts([self.part("ucac4-min", entries)], root)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr.strip(),
                                 "setup-tool: ucac4-min: the download holds no folder named ucac4-min")
                self.assertEqual(sorted(os.listdir(part)), ["ok"])
                self.assertEqual(sorted(n for n in os.listdir(root) if n.endswith(".unpack")), [])

    # --- update install -------------------------------------------------

    def bundle_zip(self, version, build, lr_build):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w") as z:
            z.writestr("Loomstead 99/Loomstead.app/Contents/MacOS/Ondrelle", "#!/bin/sh\n")
            z.writestr("Loomstead 99/Loomstead.app/Contents/Resources/RELEASE", f"version={version}\nbuild={build}\n")
            z.writestr("Loomstead 99/Loomstead.app/Contents/Resources/Loomstead.lrplugin/Info.lua",
                       f"return {{ VERSION = {{ build = {lr_build} }} }}\n")
        return buf.getvalue()

    def key_pair(self, name):
        key, pub = os.path.join(self.tmp, name + ".pem"), os.path.join(self.tmp, name + ".pub.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", key], check=True, capture_output=True)
        subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-out", pub], check=True, capture_output=True)
        return key, pub

    def sign(self, key, data):
        src, sig = os.path.join(self.tmp, "tosign"), os.path.join(self.tmp, "sig")
        with open(src, "wb") as f:
            f.write(data)
        subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", src, "-out", sig],
                       check=True, capture_output=True)
        with open(sig, "rb") as f:
            return f.read()

    def installed_bundle(self):
        apps = os.path.join(self.tmp, "Applications")
        res = os.path.join(apps, "Loomstead.app/Contents/Resources")
        os.makedirs(res)
        os.makedirs(os.path.join(apps, "Loomstead.app/Contents/MacOS"))
        with open(os.path.join(res, "RELEASE"), "w") as f:
            f.write("version=0.0.1\nbuild=1\n")
        # Lightroom's plug-in is installed, so the update brings it along.
        plugin = os.path.join(self.home, "Library/Application Support/Adobe/Lightroom/Modules/Loomstead.lrplugin")
        os.makedirs(plugin)
        with open(os.path.join(plugin, "Info.lua"), "w") as f:
            f.write("return { VERSION = { build = 1 } }\n")
        return apps

    def serve_update(self, data, sig, sha, fault=None):
        self.server.routes["/dl/Loomstead-99.1.0.zip"] = Route(data, fault=fault)
        if sig is None:
            self.server.routes.pop("/dl/Loomstead-99.1.0.zip.sig", None)
        else:
            self.server.routes["/dl/Loomstead-99.1.0.zip.sig"] = Route(sig)
        mac = {"url": self.server.url("/dl/Loomstead-99.1.0.zip?from=app"), "bytes": len(data)}
        if sha:
            mac["sha256"] = sha
        manifest = {"version": "99.1.0", "build": "7", "mac": mac}
        self.server.routes["/updates/loomstead.json"] = Route(json.dumps(manifest).encode())

    def archive_requests(self):
        return [rng for p, rng in self.server.ranges if p.startswith("/dl/Loomstead-99.1.0.zip?")]

    def test_update_install_verified_swap_and_refusals(self):
        apps = self.installed_bundle()
        key, pub = self.key_pair("maker")
        other, _ = self.key_pair("other")
        data = self.bundle_zip("99.1.0", "7", 7)
        release_file = os.path.join(apps, "Loomstead.app/Contents/Resources/RELEASE")
        cases = [
            ("bad signature", self.sign(other, data), hashlib.sha256(data).hexdigest(),
             "Update signature verification failed; existing install kept untouched."),
            ("wrong digest", self.sign(key, data), "1" * 64,
             "Downloaded update failed SHA-256 verification and was removed."),
        ]
        for why, sig, sha, text in cases:
            with self.subTest(why):
                self.serve_update(data, sig, sha)
                r = self.run_prog(SETUP_TOOL, "install-update", BREVANT_UPDATE_KEY=pub)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertEqual(r.stderr.strip(), "setup-tool: " + text)
                with open(release_file) as f:
                    self.assertEqual(f.read(), "version=0.0.1\nbuild=1\n")
                # A refused archive is removed, so the next try fetches it anew.
                self.assertEqual(os.listdir(os.path.join(self.support, "downloads")), [])
        self.serve_update(data, self.sign(key, data), hashlib.sha256(data).hexdigest().upper())
        r = self.run_prog(SETUP_TOOL, "install-update", BREVANT_UPDATE_KEY=pub)
        self.assertEqual(r.returncode, 0, r.stderr)
        # The figure only grows: the download starts where the check left it.
        figures = [float(line.split(" ", 1)[0]) for line in r.stdout.strip().splitlines()[:-1]]
        self.assertEqual(figures, sorted(figures), r.stdout)
        self.assertEqual((figures[0], figures[-1]), (0.05, 1.0), r.stdout)
        self.assertEqual(r.stdout.strip().splitlines()[-1],
                         "Updated to Loomstead 99.1.0 (build 7) (Lightroom Classic). Quit and reopen your host app(s) "
                         "once to load the updated plugin.")
        with open(release_file) as f:
            self.assertEqual(release_of(f.read()), {"version": "99.1.0", "build": "7"})
        self.assertEqual(sorted(os.listdir(apps)), ["Loomstead.app"])
        info = os.path.join(self.home, "Library/Application Support/Adobe/Lightroom/Modules/Loomstead.lrplugin/Info.lua")
        with open(info) as f:
            self.assertIn("build = 7", f.read())
        self.assertEqual(os.listdir(os.path.join(self.support, "downloads")), [])
        self.assertTrue(any(p.endswith(".zip.sig?from=app") for p, _ in self.server.ranges), self.server.ranges)

    def test_update_archive_reused_only_when_known_to_be_the_same(self):
        """A rejected archive is never reused, and an earlier partial archive is
        resumed only when its record names the same address and digest: a
        store listing without a digest, or an archive of unknown origin,
        starts afresh instead of splicing two archives."""
        key, pub = self.key_pair("maker")
        good = self.bundle_zip("99.1.0", "7", 7)
        forged = bytearray(good)
        forged[-40] ^= 0xFF
        downloads = os.path.join(self.support, "downloads")
        archive = os.path.join(downloads, "update-99.1.0-b7.zip")
        # No digest: a forged archive of the same size is refused, then the
        # good one installs at the next try.
        self.installed_bundle()
        self.serve_update(bytes(forged), self.sign(key, good), None)
        r = self.run_prog(SETUP_TOOL, "install-update", BREVANT_UPDATE_KEY=pub)
        self.assertEqual(r.stderr.strip(),
                         "setup-tool: Update signature verification failed; existing install kept untouched.")
        self.assertEqual(os.listdir(downloads), [])
        self.serve_update(good, self.sign(key, good), None)
        r = self.run_prog(SETUP_TOOL, "install-update", BREVANT_UPDATE_KEY=pub)
        self.assertEqual(r.returncode, 0, r.stderr)
        cases = [
            # (why, digest in the listing, record beside the partial archive, resumed)
            ("same address and digest", True, "same", True),
            ("no record", True, None, False),
            ("record of another digest", True, "other", False),
            ("no digest", False, "same", False),
        ]
        for why, with_sha, record, resumed in cases:
            with self.subTest(why):
                shutil.rmtree(os.path.join(self.tmp, "Applications"))
                self.installed_bundle_again()
                sha = hashlib.sha256(good).hexdigest() if with_sha else None
                self.serve_update(good, self.sign(key, good), sha)
                os.makedirs(downloads, exist_ok=True)
                with open(archive, "wb") as f:
                    f.write((good if resumed else bytes(forged))[:len(good) // 2])
                url = self.server.url("/dl/Loomstead-99.1.0.zip?from=app")
                if record:
                    with open(archive + ".source", "w") as f:
                        json.dump({"url": url, "sha256": (sha or "") if record == "same" else "2" * 64,
                                   "bytes": len(good)}, f)
                before = len(self.archive_requests())
                r = self.run_prog(SETUP_TOOL, "install-update", BREVANT_UPDATE_KEY=pub)
                self.assertEqual(r.returncode, 0, r.stderr)
                asked = self.archive_requests()[before:]
                self.assertEqual(asked[0] == f"bytes={len(good) // 2}-", resumed, asked)
                self.assertEqual(os.listdir(downloads), [])

    def installed_bundle_again(self):
        apps = os.path.join(self.tmp, "Applications")
        res = os.path.join(apps, "Loomstead.app/Contents/Resources")
        os.makedirs(res)
        with open(os.path.join(res, "RELEASE"), "w") as f:
            f.write("version=0.0.1\nbuild=1\n")

    def test_missing_key_or_signature_file_is_named(self):
        self.installed_bundle()
        key, pub = self.key_pair("maker")
        data = self.bundle_zip("99.1.0", "7", 7)
        sha = hashlib.sha256(data).hexdigest()
        gone = os.path.join(self.tmp, "no-such-key.pem")
        cases = [
            ("key file missing", self.sign(key, data), gone, "Update signature key missing (" + gone + ": "),
            ("signature file missing", None, pub, "Update signature file missing ("),
        ]
        for why, sig, key_file, start in cases:
            with self.subTest(why):
                self.serve_update(data, sig, sha)
                r = self.run_prog(SETUP_TOOL, "install-update", BREVANT_UPDATE_KEY=key_file)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertTrue(r.stderr.startswith("setup-tool: " + start), r.stderr)
                self.assertTrue(r.stderr.strip().endswith("existing install kept untouched."), r.stderr)
        # A key file that holds no Ed25519 public key says so, and the good
        # archive stays for the install once the key is mended.
        empty = os.path.join(self.tmp, "update-key-empty.pem")
        open(empty, "w").close()
        cert = os.path.join(self.tmp, "update-key-cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-new", "-key", key, "-subj", "/CN=maker", "-days", "1", "-out", cert],
                       check=True, capture_output=True)
        rsa = os.path.join(self.tmp, "rsa.pub.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "rsa", "-pkeyopt", "rsa_keygen_bits:1024", "-out", rsa + ".key"],
                       check=True, capture_output=True)
        subprocess.run(["openssl", "pkey", "-in", rsa + ".key", "-pubout", "-out", rsa], check=True, capture_output=True)
        downloads = os.path.join(self.support, "downloads")
        shutil.rmtree(downloads, ignore_errors=True)
        self.serve_update(data, self.sign(key, data), sha)
        for key_file, reason in ((empty, "the update key is not a PEM public key"),
                                 (cert, "the update key is not a PEM public key"),
                                 (rsa, "the update key is not an Ed25519 key")):
            with self.subTest(os.path.basename(key_file)):
                before = len(self.archive_requests())
                r = self.run_prog(SETUP_TOOL, "install-update", BREVANT_UPDATE_KEY=key_file)
                self.assertEqual((r.returncode, r.stderr), (1, f"setup-tool: Update signature key unusable ({key_file}: "
                                                               f"{reason}); existing install kept untouched.\n"))
                self.assertIn("update-99.1.0-b7.zip", os.listdir(downloads))
                # Kept whole: a later try fetches none of it again.
                self.assertEqual(len(self.archive_requests()) - before, 0 if key_file != empty else 1)
        r = self.run_prog(SETUP_TOOL, "install-update", BREVANT_UPDATE_KEY=pub)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_stalled_server_ends_both_installers_within_90_s(self):
        """A server that stops sending half way and holds the connection ends the
        update and a catalogue part after the stall limit, not after the
        transfers' whole time limits, with one progress line per figure and
        nothing installed."""
        apps = self.installed_bundle()
        key, pub = self.key_pair("maker")
        data = self.bundle_zip("99.1.0", "7", 7) + os.urandom(1 << 20)
        self.serve_update(data, self.sign(key, data), hashlib.sha256(data).hexdigest(), fault="stall")
        part = self.part("ucac4-min", [("ucac4-min", None), ("ucac4-min/z001", os.urandom(2 << 20))], fault="stall")
        manifest = os.path.join(self.tmp, "catalogs.json")
        with open(manifest, "w") as f:
            json.dump({"parts": [part]}, f)
        root = os.path.join(self.tmp, "catalogs")
        start = time.monotonic()
        runs = [subprocess.Popen([SETUP_TOOL, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env=self.env(BREVANT_UPDATE_KEY=pub))
                for args in (["install-update"], ["install-parts", "--manifest", manifest, "--root", root])]
        outs = [p.communicate(timeout=300) for p in runs]
        elapsed = time.monotonic() - start
        self.assertLess(elapsed, 90)
        for p, (out, err) in zip(runs, outs):
            self.assertEqual(p.returncode, 1, out)
            lines = out.splitlines()
            self.assertEqual(len(lines), len(set(lines)), lines)
        self.assertIn("no data arrived for 60 s", outs[0][1] + outs[1][1])
        with open(os.path.join(apps, "Loomstead.app/Contents/Resources/RELEASE")) as f:
            self.assertEqual(f.read(), "version=0.0.1\nbuild=1\n")
        self.assertFalse(os.path.exists(os.path.join(root, "ucac4-min")))

    # --- Affinity agent -------------------------------------------------

    def fake_systemctl(self, name, failure=None):
        """A stand-in for the user's systemctl: it records each call and, on
        "enable", checks the units as systemd would load them; with a failure
        text it answers as systemctl does without a user service manager."""
        require("systemd-analyze")
        analyze = shutil.which("systemd-analyze")
        log = os.path.join(self.tmp, name + ".calls")
        prog = os.path.join(self.tmp, name)
        with open(prog, "w") as f:
            f.write(f"""#!{sys.executable}
import json, os, subprocess, sys
args = sys.argv[1:]
with open({log!r}, "a") as f:
    f.write(json.dumps(args) + "\\n")
failure = {failure!r}
if failure:
    sys.stderr.write(failure + "\\n")
    sys.exit(1)
if args[:2] == ["--user", "enable"]:
    config = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.environ["HOME"], ".config")
    unit = os.path.join(config, "systemd/user", args[-1])
    units = [unit, unit[: -len(".path")] + ".service"]
    ran = subprocess.run([{analyze!r}, "verify", "--man=no", *units], capture_output=True, text=True)
    if ran.returncode != 0 or ran.stderr:
        sys.stderr.write(ran.stderr.replace("\\n", " ").strip() + "\\n")
        sys.exit(1)
    sys.stderr.write("Created symlink " + unit + ".\\n")
""")
        os.chmod(prog, 0o755)
        return prog, log

    def calls(self, log):
        if not os.path.exists(log):
            return []
        with open(log) as f:
            return [json.loads(line) for line in f]

    def test_affinity_install_enables_its_agent_or_leaves_nothing(self):
        unit = "com.harrowick.brevant.affinity.path"
        enabled = [["--user", "disable", "--now", unit], ["--user", "daemon-reload"], ["--user", "enable", "--now", unit]]
        # Each row: the app's folder, whether systemd can start the app by its own path.
        for folder, plain in (("my 100% $app", True), ("Night Sky's Apps", False), ('back\\slash "quoted"', False)):
            with self.subTest(folder):
                base = os.path.join(self.tmp, f"case-{len(os.listdir(self.tmp))}")
                config = os.path.join(base, "config")
                odd = os.path.join(base, folder)
                os.makedirs(odd)
                exe = os.path.join(odd, "Ondrelle")
                with open(exe, "w") as f:
                    f.write("#!/bin/sh\n")
                os.chmod(exe, 0o755)
                home = os.path.join(base, "ho me%u")
                os.makedirs(home)
                units = os.path.join(config, "systemd/user")
                service_unit = os.path.join(units, "com.harrowick.brevant.affinity.service")
                scripts = os.path.join(home, ".local/share/Ondrelle/Affinity script")
                job = os.path.join(home, ".local/share/Ondrelle/affinity-job")
                systemctl, log = self.fake_systemctl(f"systemctl-{os.path.basename(base)}")
                r = self.run_prog(SETUP_TOOL, "install-affinity", "--resources", RESOURCES, "--exe", exe,
                                  XDG_CONFIG_HOME=config, HOME=home, BREVANT_SYSTEMCTL=systemctl)
                # The fake enabled only units that systemd's own check passed.
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "Installed the Affinity scripts and agent\n", ""))
                self.assertEqual(self.calls(log), enabled)
                self.assertEqual(sorted(os.listdir(scripts)), ["Loomstead for Affinity.js", "Loomstead.afscripts"])
                self.assertTrue(os.path.isdir(job))
                with open(service_unit) as f:
                    service = f.read()
                if plain:
                    self.assertIn('ExecStart="' + exe.replace("%", "%%") + '" "--affinity" "--job" "'
                                  + job.replace("%", "%%") + '"', service)
                else:
                    self.assertIn('ExecStart="/bin/sh" "-c" "exec \\"$$0\\" \\"$$@\\"" "', service)

        # No user service manager: the failure is systemctl's own, and nothing
        # that counts as installed stays behind.
        config = os.path.join(self.tmp, "config")
        home = os.path.join(self.tmp, "home-none")
        os.makedirs(home)
        exe = os.path.join(self.tmp, "Ondrelle")
        with open(exe, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(exe, 0o755)
        systemctl, log = self.fake_systemctl("systemctl-none", "Failed to connect to bus: No medium found")
        r = self.run_prog(SETUP_TOOL, "install-affinity", "--resources", RESOURCES, "--exe", exe,
                          XDG_CONFIG_HOME=config, HOME=home, BREVANT_SYSTEMCTL=systemctl)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", "setup-tool: Failed to connect to bus: No medium found\n"))
        self.assertEqual(self.calls(log), enabled[:2])
        self.assertEqual(os.listdir(os.path.join(config, "systemd/user")), [])
        self.assertFalse(os.path.exists(os.path.join(home, ".local/share/Ondrelle/Affinity script")))
        # An app named by a relative path cannot be started by a unit: refused before anything is written.
        systemctl, log = self.fake_systemctl("systemctl-relative")
        r = self.run_prog(SETUP_TOOL, "install-affinity", "--resources", RESOURCES, "--exe", "bin/Ondrelle",
                          XDG_CONFIG_HOME=os.path.join(self.tmp, "config-rel"), HOME=home, BREVANT_SYSTEMCTL=systemctl)
        self.assertEqual((r.returncode, r.stderr), (1, "setup-tool: bin/Ondrelle: the app's path must be absolute "
                                                       "to be started by a systemd unit\n"))
        self.assertEqual(self.calls(log), [])
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "config-rel")))

    # --- time limit -----------------------------------------------------

    def test_run_timeout_ends_the_whole_group(self):
        pidfile = os.path.join(self.tmp, "pgid")
        start = time.monotonic()
        r = self.run_prog(SETUP_TOOL, "run-timeout", "1", "--", "sh", "-c", f"echo $$ > '{pidfile}'; sleep 30 & sleep 30")
        took = time.monotonic() - start
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.strip(), "setup-tool: timed out after 1s")
        self.assertLess(took, 15)  # at the limit, long before the child's 30 s, on a loaded machine too
        with open(pidfile) as f:
            pgid = int(f.read())
        # The killed group is gone once the kernel has reaped it.
        end = time.monotonic() + 10
        while live_in_group(pgid) and time.monotonic() < end:
            time.sleep(0.01)
        self.assertEqual(live_in_group(pgid), [])

    # --- Lightroom plug-in ----------------------------------------------

    def test_install_lr_plugin_writes_plugin_and_preset(self):
        apps = os.path.join(self.tmp, 'odd\\ "apps"')
        lr = os.path.join(self.home, "Library/Application Support/Adobe/Lightroom")
        old = os.path.join(lr, "Modules/Loomstead.lrplugin")
        os.makedirs(old)
        with open(os.path.join(old, "stale.lua"), "w") as f:
            f.write("--")
        presets = os.path.join(lr, "External Editor Presets")
        os.makedirs(presets)
        with open(os.path.join(presets, "Loomstead for Lightroom.lrtemplate"), "w") as f:
            f.write("old")
        r = self.run_prog(APP, "--install-lr-plugin", BREVANT_APPLICATIONS_DIR=apps)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), f"Installed Lightroom plugin to {old} and preset to "
                                           f"{presets}/Loomstead.lrtemplate")
        self.assertEqual(sorted(os.listdir(old)), ["Info.lua", "LoomsteadEditIn", "LoomsteadJSON.lua",
                                                   "LoomsteadJob.lua", "LoomsteadMenu.lua", "LoomsteadMetadata.lua",
                                                   "LoomsteadTagMenu.lua"])
        with open(os.path.join(old, "Info.lua")) as f:
            self.assertIn(f"build = {self.running_release()['build']}", f.read())
        # The preset starts the launcher, which marks the picture as Edit In's own copy.
        launcher = os.path.join(old, "LoomsteadEditIn")
        app = os.path.join(apps, "Loomstead.app/Contents/MacOS/Ondrelle")
        self.assertTrue(os.access(launcher, os.X_OK))
        with open(launcher) as f:
            self.assertEqual(f.read().splitlines()[-1], f"exec '{app}' --edit-in \"$@\"")
        exe = launcher.replace("\\", "\\\\").replace('"', '\\"')
        with open(os.path.join(presets, "Loomstead.lrtemplate"), "rb") as f:
            self.assertEqual(f.read().decode(), (
                's = {\n\tid = "B7D2A419-4C52-49A2-8E7F-102030405060",\n\tinternalName = "Loomstead",\n'
                '\ttitle = "Loomstead",\n\ttype = "ExternalEditor",\n\tvalue = {\n'
                '\t\texternalEditingFormat = "TIFF_None_16_ProPhotoRGB",\n\t\texternalEditingFormat_dpi = 300,\n'
                f'\t\texternalEditorFullPath = "{exe}",\n\t}},\n\tversion = 0,\n}}\n'))
        self.assertEqual(os.listdir(presets), ["Loomstead.lrtemplate"])

    def test_an_unpacked_release_is_started_where_the_preset_points(self):
        if not APP:
            self.skipTest("the program is not set")
        # A release unpacked outside the build tree: the program and its
        # resources, in a fresh HOME.
        release = os.path.join(self.tmp, "Loomstead 99 it's here")
        os.makedirs(release)
        shutil.copy2(APP, os.path.join(release, "brevant"))
        shutil.copytree(RESOURCES, os.path.join(release, "resources"))
        unpacked = os.path.join(release, "brevant")
        apps = os.path.join(self.tmp, "Applications")
        placed = os.path.join(apps, "Loomstead.app/Contents/MacOS/Ondrelle")
        r = self.run_prog(unpacked, "--install-lr-plugin")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.access(placed, os.X_OK))
        # What the preset and the menu item start reaches the unpacked app.
        again = self.run_prog(placed, "--install-lr-plugin")
        self.assertEqual((again.returncode, again.stdout), (0, r.stdout), again.stderr)
        edit_in = os.path.join(self.home, "Library/Application Support/Adobe/Lightroom/Modules/Loomstead.lrplugin/"
                               "LoomsteadEditIn")
        with open(edit_in) as f:
            self.assertEqual(f.read().splitlines()[-1], f"exec '{placed}' --edit-in \"$@\"")
        self.assertEqual(sorted(os.listdir(os.path.dirname(placed))), ["Ondrelle"])  # no scratch left
        # An app installed there for real is left as it is.
        with open(placed, "w") as f:
            f.write("an installed app")
        r = self.run_prog(unpacked, "--install-lr-plugin")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(placed) as f:
            self.assertEqual(f.read(), "an installed app")


if __name__ == "__main__":
    unittest.main()
