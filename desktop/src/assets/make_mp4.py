#!/usr/bin/env python3
"""Joins the pictures of a folder into FOLDER/Loomstead.mp4: H.264 in yuv420p,
each picture held half a second, every picture brought to the first one's size
(letterboxed on black, even dimensions). Prints the movie's path; on failure
one line on standard error and status 1."""
import functools
import os
import shutil
import signal
import subprocess
import sys
import tempfile

MOVIE = "Loomstead.mp4"
EXTENSIONS = {"jpg", "jpeg", "png", "tif", "tiff"}
SECONDS_PER_FRAME = 0.5


def natural_compare(a, b):
    """The app's order of frames: when both texts are at digits, the runs of
    digits by value (leading zeros dropped, then length, then digits);
    otherwise the characters' lower-case forms. The shorter text first."""
    i = j = 0
    while i < len(a) and j < len(b):
        if a[i].isascii() and a[i].isdigit() and b[j].isascii() and b[j].isdigit():
            ie, je = i, j
            while ie < len(a) and a[ie].isascii() and a[ie].isdigit():
                ie += 1
            while je < len(b) and b[je].isascii() and b[je].isdigit():
                je += 1
            ra, rb = a[i:ie].lstrip("0"), b[j:je].lstrip("0")
            if ra != rb:
                return -1 if (len(ra), ra) < (len(rb), rb) else 1
            i, j = ie, je
            continue
        ca, cb = a[i].lower(), b[j].lower()
        if ca != cb:
            return -1 if ca < cb else 1
        i += 1
        j += 1
    return (i < len(a)) - (j < len(b))


def frames(folder):
    out = []
    for name in os.listdir(folder):
        if name.startswith(".") or name == MOVIE:
            continue
        ext = name.rsplit(".", 1)[-1].lower() if "." in name else ""
        path = os.path.join(folder, name)
        if ext in EXTENSIONS and os.path.isfile(path):
            out.append(path)
    return sorted(out, key=functools.cmp_to_key(natural_compare))


def fail(message):
    print(f"make_mp4: {message}", file=sys.stderr)
    return 1


def letterboxed(path, size):
    from PIL import Image

    with Image.open(path) as img:
        img = img.convert("RGB")
        w, h = size
        scale = min(w / img.width, h / img.height)
        fitted = img.resize((max(1, round(img.width * scale)), max(1, round(img.height * scale))), Image.LANCZOS)
        canvas = Image.new("RGB", size)
        canvas.paste(fitted, ((w - fitted.width) // 2, (h - fitted.height) // 2))
        return canvas


def main(argv):
    if len(argv) != 2:
        return fail("usage: make_mp4.py FOLDER")
    folder = argv[1]
    if not os.path.isdir(folder):
        return fail(f"{folder} is not a folder")
    pictures = frames(folder)
    if not pictures:
        return fail(f"no pictures in {folder}")
    ffmpeg = shutil.which("ffmpeg")
    if not ffmpeg:
        return fail("ffmpeg was not found")
    from PIL import Image

    try:
        with Image.open(pictures[0]) as first:
            w, h = first.size
    except OSError as e:
        return fail(f"cannot read {pictures[0]}: {e}")
    size = (max(2, w - w % 2), max(2, h - h % 2))
    target = os.path.join(folder, MOVIE)
    partial = os.path.join(folder, "." + MOVIE + ".part")
    try:
        return _encode(pictures, size, partial, target, ffmpeg)
    finally:
        # A failure or the app's terminate signal leaves no partial movie.
        if os.path.exists(partial):
            os.remove(partial)


def _encode(pictures, size, partial, target, ffmpeg):
    """The frames brought to one size in a scratch folder, then ffmpeg into
    the partial file, renamed onto the target when whole."""
    with tempfile.TemporaryDirectory(prefix="make_mp4-") as work:
        count = 0
        for path in pictures:
            try:
                letterboxed(path, size).save(os.path.join(work, f"{count:06d}.png"))
                count += 1
            except OSError as e:
                print(f"make_mp4: skipped {path}: {e}", file=sys.stderr)
        if not count:
            return fail(f"no readable pictures in {os.path.dirname(target)}")
        rate = 1 / SECONDS_PER_FRAME
        cmd = [ffmpeg, "-nostdin", "-loglevel", "error", "-y", "-framerate", f"{rate:g}",
               "-i", os.path.join(work, "%06d.png"), "-c:v", "libx264", "-pix_fmt", "yuv420p",
               "-r", f"{rate:g}", "-f", "mp4", partial]
        done = subprocess.run(cmd, capture_output=True, text=True)
        if done.returncode != 0:
            last = (done.stderr.strip().splitlines() or ["exit status %d" % done.returncode])[-1]
            return fail(f"ffmpeg failed: {last}")
    os.replace(partial, target)
    print(target)
    return 0


def _end_on_terminate(signum, _frame):
    # Ended by the app: unwinding ends ffmpeg and removes the scratch files.
    raise SystemExit(128 + signum)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, _end_on_terminate)
    sys.exit(main(sys.argv))
