#!/usr/bin/env python3
"""Saves the annotated picture of a job folder.

    save_annotated.py --job DIR --out PATH --format jpeg|png|tiff

Composes the job's input.tif with its overlay.png alpha-composited on top (the
overlay is fitted to the picture's size when it differs). Without overlay.png
(a solve that wrote none, and no report page drew it) the script draws the
marks and names of field-dsos.json at their x, y itself, each name where it
covers no other and stays whole on the picture, and the names of the
constellations of field-constellations.json along the lower left corner.

The output has the picture's size: JPEG at quality 92, PNG, or TIFF. JPEG and
PNG are 8 bits per sample; TIFF keeps 16 bits when input.tif has 16 bits (PIL
holds RGB at 8 bits only, so 16-bit pictures go through the small TIFF reader
and writer of this script). The output is written to a temporary file in the
target's folder and renamed over the target, so a failed save leaves an
earlier file whole. A symbolic link at PATH is written through to the file at
the end of its chain (which may not exist yet) and stays a link; a folder,
FIFO, device or socket under the name is refused.

An error is one line on standard error and exit status 1.
"""
import argparse
import json
import math
import mmap
import os
import signal
import stat
import struct
import sys
import tempfile
import warnings
import zlib

import numpy as np
from PIL import Image, ImageDraw, ImageFont

Image.MAX_IMAGE_PIXELS = None  # the pictures are the user's own, often very large
warnings.simplefilter("ignore")  # PIL's notes on odd tags would break the one-line error rule

JPEG_QUALITY = 92
ROWS_PER_PASS = 512  # rows composed at a time for 16-bit pictures


class SaveError(Exception):
    pass


# --------------------------------------------------------------------------
# TIFF reading (8 and 16 bits per sample, the layouts hosts and the app write)

_TYPE_SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 6: 1, 7: 1, 8: 2, 9: 4, 10: 8, 11: 4, 12: 8, 16: 8, 17: 8, 18: 8}
_TYPE_CODES = {1: "B", 3: "H", 4: "I", 6: "b", 8: "h", 9: "i", 16: "Q", 17: "q", 18: "Q"}


class TiffInfo:
    """The first image of a TIFF file: its layout and the tags that matter."""

    def __init__(self, data):
        if len(data) < 8:
            raise SaveError("the file is too short for a TIFF header")
        order = data[:2]
        if order == b"II":
            self.e = "<"
        elif order == b"MM":
            self.e = ">"
        else:
            raise SaveError("no TIFF byte-order mark")
        magic = struct.unpack(self.e + "H", data[2:4])[0]
        self.big = magic == 43
        if magic == 42:
            ifd = struct.unpack(self.e + "I", data[4:8])[0]
        elif self.big:
            if len(data) < 16:
                raise SaveError("the file is too short for a BigTIFF header")
            ifd = struct.unpack(self.e + "Q", data[8:16])[0]
        else:
            raise SaveError("no TIFF magic number")
        self.tags = self._read_ifd(data, ifd)
        t = self.tags
        try:
            self.width = t[256][0]
            self.height = t[257][0]
        except (KeyError, IndexError):
            raise SaveError("the picture size tags are missing") from None
        self.spp = t.get(277, [1])[0]
        bits = t.get(258, [1])
        self.bits = bits[0]
        if any(b != self.bits for b in bits[: self.spp]):
            raise SaveError("the samples have different bit depths")
        self.compression = t.get(259, [1])[0]
        self.photometric = t.get(262, [2 if self.spp >= 3 else 1])[0]
        self.planar = t.get(284, [1])[0]
        self.predictor = t.get(317, [1])[0]
        self.sample_format = t.get(339, [1])[0]
        self.tiled = 322 in t
        if self.tiled:
            self.chunk_w, self.chunk_h = t[322][0], t.get(323, [0])[0]
            self.offsets, self.counts = t.get(324, []), t.get(325, [])
        else:
            self.chunk_w, self.chunk_h = self.width, min(t.get(278, [self.height])[0], self.height) or self.height
            self.offsets, self.counts = t.get(273, []), t.get(279, [])
        if self.width <= 0 or self.height <= 0 or self.chunk_w <= 0 or self.chunk_h <= 0:
            raise SaveError("the picture has no pixels")

    def _read_ifd(self, data, at):
        e = self.e
        head, entry, count_code = (8, 20, "Q") if self.big else (2, 12, "H")
        if at + head > len(data):
            raise SaveError("the image directory lies past the end of the file")
        n = struct.unpack(e + count_code, data[at:at + head])[0]
        tags = {}
        p = at + head
        for _ in range(n):
            rec = data[p:p + entry]
            if len(rec) < entry:
                raise SaveError("the image directory is cut short")
            p += entry
            if self.big:
                tag, typ, cnt = struct.unpack(e + "HHQ", rec[:12])
                field, inline = rec[12:20], 8
            else:
                tag, typ, cnt = struct.unpack(e + "HHI", rec[:8])
                field, inline = rec[8:12], 4
            size = _TYPE_SIZES.get(typ)
            if size is None or typ not in _TYPE_CODES:
                continue  # texts, rationals and floats are not needed here
            total = size * cnt
            if total <= inline:
                raw = field[:total]
            else:
                off = struct.unpack(e + ("Q" if self.big else "I"), field)[0]
                raw = data[off:off + total]
                if len(raw) < total:
                    raise SaveError(f"tag {tag} lies past the end of the file")
            tags[tag] = list(struct.unpack(f"{e}{cnt}{_TYPE_CODES[typ]}", raw))
        return tags


def _unpack_bits(src):
    out = bytearray()
    i, n = 0, len(src)
    while i < n:
        c = src[i]
        i += 1
        if c < 128:
            out += src[i:i + c + 1]
            i += c + 1
        elif c > 128:
            if i < n:
                out += bytes([src[i]]) * (257 - c)
            i += 1
    return bytes(out)


def _lzw_decode(src):
    """TIFF's LZW (most significant bit first, the early code-width change)."""
    out = bytearray()
    table = [bytes([i]) for i in range(256)] + [b"", b""]
    width, acc, nacc, prev = 9, 0, 0, None
    for byte in src:
        acc = (acc << 8) | byte
        nacc += 8
        while nacc >= width:
            nacc -= width
            code = (acc >> nacc) & ((1 << width) - 1)
            acc &= (1 << nacc) - 1
            if code == 256:
                table = table[:258]
                width, prev = 9, None
                continue
            if code == 257:
                return bytes(out)
            if prev is None:
                if code >= 256:
                    raise SaveError("the LZW data are corrupt")
                entry = table[code]
            elif code < len(table):
                entry = table[code]
                table.append(prev + entry[:1])
            elif code == len(table):
                entry = prev + prev[:1]
                table.append(entry)
            else:
                raise SaveError("the LZW data are corrupt")
            out += entry
            prev = entry
            if len(table) >= (1 << width) - 1 and width < 12:
                width += 1
    return bytes(out)


def _decode_chunk(info, raw):
    c = info.compression
    if c == 1:
        return raw
    if c in (8, 32946):
        try:
            return zlib.decompress(raw)
        except zlib.error as err:
            raise SaveError(f"the Deflate data are corrupt ({err})") from None
    if c == 5:
        return _lzw_decode(raw)
    if c == 32773:
        return _unpack_bits(raw)
    raise SaveError(f"TIFF compression {c} is not supported")


def read_tiff(path):
    """The picture as a (height, width, 3) uint8 or uint16 array."""
    with _mapped(path) as data:
        return _read_tiff_data(data)


class _mapped:
    """The file's bytes, mapped read-only (an empty file maps to no bytes)."""

    def __init__(self, path):
        self.path, self.m = path, None

    def __enter__(self):
        try:
            with open(self.path, "rb") as f:
                if os.fstat(f.fileno()).st_size == 0:
                    return b""
                self.m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
                return self.m
        except OSError as err:
            raise SaveError(err.strerror or str(err)) from None

    def __exit__(self, *exc):
        if self.m is not None:
            self.m.close()


def _read_tiff_data(data):
    info = TiffInfo(data)
    if info.bits not in (8, 16) or info.sample_format not in (1,):
        raise SaveError(f"{info.bits}-bit samples are not supported (8 or 16 bits are)")
    if info.photometric not in (1, 2) or info.spp < 1:
        raise SaveError(f"photometric interpretation {info.photometric} is not supported")
    dtype = np.dtype(np.uint8 if info.bits == 8 else info.e + "u2")
    planes = info.spp if info.planar == 2 else 1
    per_chunk = info.spp if info.planar == 1 else 1
    across = math.ceil(info.width / info.chunk_w)
    down = math.ceil(info.height / info.chunk_h)
    if len(info.offsets) < planes * across * down or len(info.counts) < len(info.offsets[: planes * across * down]):
        raise SaveError("the strip or tile table is cut short")
    img = np.zeros((info.height, info.width, info.spp), dtype=np.uint16 if info.bits == 16 else np.uint8)
    for plane in range(planes):
        for cy in range(down):
            for cx in range(across):
                k = (plane * down + cy) * across + cx
                off, cnt = info.offsets[k], info.counts[k]
                raw = data[off:off + cnt]
                if len(raw) < cnt:
                    raise SaveError("the picture data end early (the file is truncated)")
                rows = info.chunk_h if info.tiled else min(info.chunk_h, info.height - cy * info.chunk_h)
                want = rows * info.chunk_w * per_chunk * dtype.itemsize
                buf = _decode_chunk(info, raw)
                if len(buf) < want:
                    raise SaveError("the picture data end early (the file is truncated)")
                a = np.frombuffer(buf[:want], dtype=dtype).reshape(rows, info.chunk_w, per_chunk)
                if info.predictor == 2:
                    a = np.cumsum(a, axis=1, dtype=a.dtype)
                elif info.predictor != 1:
                    raise SaveError(f"TIFF predictor {info.predictor} is not supported")
                y0, x0 = cy * info.chunk_h, cx * info.chunk_w
                h = min(rows, info.height - y0)
                w = min(info.chunk_w, info.width - x0)
                target = img[y0:y0 + h, x0:x0 + w]
                if info.planar == 2:
                    target[:, :, plane] = a[:h, :w, 0]
                else:
                    target[:, :, :] = a[:h, :w, :]
    if info.spp >= 3:
        img = img[:, :, :3]
    else:
        img = np.repeat(img[:, :, :1], 3, axis=2)
    return np.ascontiguousarray(img)


def tiff_bits(path):
    """The bits per sample of a TIFF file, read from its header only."""
    try:
        with _mapped(path) as data:
            return TiffInfo(data).bits
    except (OSError, SaveError):
        return 8  # PIL judges the file then


def write_tiff16(path, rgb):
    """Writes a (height, width, 3) uint16 array as an uncompressed RGB TIFF."""
    h, w, _ = rgb.shape
    row_bytes = w * 6
    rows_per_strip = max(1, min(h, (1 << 20) // row_bytes))
    strips = math.ceil(h / rows_per_strip)
    entries = 14
    ifd_at = 8
    ifd_size = 2 + entries * 12 + 4
    extra = ifd_at + ifd_size
    bits_at = extra
    res_at = bits_at + 6
    offsets_at = res_at + 16
    counts_at = offsets_at + 4 * strips
    data_at = counts_at + 4 * strips
    counts = [min(rows_per_strip, h - i * rows_per_strip) * row_bytes for i in range(strips)]
    offsets = []
    p = data_at
    for c in counts:
        offsets.append(p)
        p += c
    if p >= 1 << 32:
        raise SaveError("the picture is too large for a TIFF file")

    def entry(tag, typ, count, value):
        return struct.pack("<HHII", tag, typ, count, value)

    def short(tag, value):
        return struct.pack("<HHIHH", tag, 3, 1, value, 0)

    ifd = [
        entry(256, 4, 1, w), entry(257, 4, 1, h), entry(258, 3, 3, bits_at), short(259, 1), short(262, 2),
        entry(273, 4, strips, offsets_at if strips > 1 else offsets[0]), short(277, 3),
        entry(278, 4, 1, rows_per_strip), entry(279, 4, strips, counts_at if strips > 1 else counts[0]),
        entry(282, 5, 1, res_at), entry(283, 5, 1, res_at + 8), short(284, 1), short(296, 2), short(339, 1),
    ]
    assert len(ifd) == entries
    samples = np.ascontiguousarray(rgb, dtype="<u2")
    with open(path, "wb") as f:
        f.write(b"II" + struct.pack("<HI", 42, ifd_at))
        f.write(struct.pack("<H", entries) + b"".join(ifd) + struct.pack("<I", 0))
        f.write(struct.pack("<HHH", 16, 16, 16))
        f.write(struct.pack("<IIII", 72, 1, 72, 1))
        f.write(struct.pack(f"<{strips}I", *offsets))
        f.write(struct.pack(f"<{strips}I", *counts))
        for y in range(0, h, rows_per_strip):
            f.write(samples[y:y + rows_per_strip].tobytes())


# --------------------------------------------------------------------------
# The annotation layer

def _font(size):
    for name in ("DejaVuSans.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                 "/System/Library/Fonts/Supplemental/Arial.ttf", "Arial.ttf"):
        try:
            return ImageFont.truetype(name, size)
        except OSError:
            continue
    return ImageFont.load_default()


def _read_list(path):
    try:
        with open(path, encoding="utf-8") as f:
            v = json.load(f)
    except FileNotFoundError:
        return []
    except (OSError, ValueError) as err:
        raise SaveError(f"cannot read {os.path.basename(path)}: {err}") from None
    return v if isinstance(v, list) else []


def _constellation_names(path):
    """The names of field-constellations.json: {"names": [{"n": ...}]}, or the list of {"name": ...} that
    earlier field-catalogue runs wrote."""
    try:
        with open(path, encoding="utf-8") as f:
            v = json.load(f)
    except FileNotFoundError:
        return []
    except (OSError, ValueError) as err:
        raise SaveError(f"cannot read {os.path.basename(path)}: {err}") from None
    entries, key = (v.get("names"), "n") if isinstance(v, dict) else (v, "name")
    if not isinstance(entries, list):
        return []
    return [e[key] for e in entries if isinstance(e, dict) and isinstance(e.get(key), str) and e[key]]


def _number(v):
    return float(v) if isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v) else None


def _label_seat(draw, font, label, x, y, r, size, width, height, placed):
    """Where a name beside the mark at (x, y) goes: right of it, left of it,
    below, then above, each moved inward when it crosses the picture's edge;
    the first box clear of the names drawn before it (4 px apart) is taken
    and added to `placed`. None when every place is taken."""
    stroke = max(1, size // 10)
    left, top, right, bottom = draw.textbbox((0, 0), label, font=font, stroke_width=stroke)
    w, h = right - left, bottom - top
    if w > width - 8 or h > height - 8:
        return None
    gap = r + size * 0.3
    for sx, sy in ((x + gap, y - size * 0.6), (x - gap - w, y - size * 0.6), (x - w / 2, y + gap),
                   (x - w / 2, y - gap - h - size * 0.3)):
        bx = min(max(sx + left, 4), width - 4 - w)
        by = min(max(sy + top, 4), height - 4 - h)
        box = (bx - 2, by - 2, bx + w + 2, by + h + 2)
        if any(box[0] < b[2] and b[0] < box[2] and box[1] < b[3] and b[1] < box[3] for b in placed):
            continue
        placed.append(box)
        return (bx - left, by - top)
    return None


def draw_marks(job, width, height):
    """A transparent layer with the marks and names of the field files."""
    layer = Image.new("RGBA", (width, height), (0, 0, 0, 0))
    draw = ImageDraw.Draw(layer)
    short = min(width, height)
    size = max(12, round(short / 55))
    font = _font(size)
    ring = max(6, round(short / 90))
    line = max(1, round(short / 700))
    placed = []  # the label boxes drawn so far
    for obj in _read_list(os.path.join(job, "field-dsos.json")):
        if not isinstance(obj, dict):
            continue
        x, y = _number(obj.get("x")), _number(obj.get("y"))
        if x is None or y is None or not (0 <= x < width and 0 <= y < height):
            continue
        star = obj.get("k") == "star"
        colour = (255, 222, 140, 255) if star else (150, 215, 255, 255)
        r = ring * (0.7 if star else 1.0)
        draw.ellipse((x - r, y - r, x + r, y + r), outline=colour, width=line)
        name = obj.get("n") if isinstance(obj.get("n"), str) else ""
        alt = obj.get("alt") if isinstance(obj.get("alt"), str) else ""
        label = f"{alt} ({name})" if alt and name and alt != name else (alt or name)
        if label:
            seat = _label_seat(draw, font, label, x, y, r, size, width, height, placed)
            if seat is not None:
                draw.text(seat, label, font=font, fill=colour,
                          stroke_width=max(1, size // 10), stroke_fill=(0, 0, 0, 170))
    names = []
    for c in _constellation_names(os.path.join(job, "field-constellations.json")):
        names.append(c.upper())
    if names:
        cfont = _font(round(size * 1.1))
        draw.text((size, height - size * 2.2), "  ·  ".join(names), font=cfont, fill=(255, 190, 120, 230),
                  stroke_width=max(1, size // 10), stroke_fill=(0, 0, 0, 170))
    return layer


def annotation_layer(job, width, height):
    """overlay.png fitted to the picture, or the drawn field marks."""
    path = os.path.join(job, "overlay.png")
    if not os.path.isfile(path):
        return draw_marks(job, width, height)
    try:
        with Image.open(path) as im:
            layer = im.convert("RGBA")
    except (OSError, ValueError, Image.DecompressionBombError) as err:
        raise SaveError(f"cannot read overlay.png: {err}") from None
    if layer.size != (width, height):
        layer = layer.resize((width, height), Image.BILINEAR)
    return layer


# --------------------------------------------------------------------------
# Composing and writing

def compose16(base, layer):
    """The 16-bit picture with the 8-bit RGBA layer composited on top."""
    out = np.empty_like(base)
    ovl = np.asarray(layer)
    for y in range(0, base.shape[0], ROWS_PER_PASS):
        b = base[y:y + ROWS_PER_PASS].astype(np.float32)
        o = ovl[y:y + ROWS_PER_PASS].astype(np.float32)
        a = o[:, :, 3:4] / 255.0
        mixed = b + (o[:, :, :3] * 257.0 - b) * a
        out[y:y + ROWS_PER_PASS] = np.clip(np.rint(mixed), 0, 65535).astype(np.uint16)
    return out


def load_picture(path):
    """(picture, ICC profile): an 8-bit RGB PIL image or a 16-bit RGB array."""
    if tiff_bits(path) == 16:
        try:
            return read_tiff(path), None
        except SaveError as err:
            raise SaveError(f"cannot read input.tif: {err}") from None
    try:
        with Image.open(path) as im:
            im.load()
            icc = im.info.get("icc_profile")
            return im.convert("RGB"), icc
    except (OSError, ValueError, Image.DecompressionBombError) as err:
        raise SaveError(f"cannot read input.tif: {err}") from None


def _kind(mode):
    if stat.S_ISFIFO(mode):
        return "a FIFO"
    if stat.S_ISDIR(mode):
        return "a folder"
    if stat.S_ISCHR(mode):
        return "a character device"
    if stat.S_ISBLK(mode):
        return "a block device"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return "not a plain file"


def output_target(out):
    """The file the picture named `out` is renamed onto: the end of a chain of
    links, so the links stay; a name that is not a regular file is refused."""
    at = out
    for _ in range(40):
        try:
            st = os.lstat(at)
        except FileNotFoundError:
            return at
        except OSError as err:
            raise SaveError(f"{out}: {err.strerror or err}") from None
        if stat.S_ISLNK(st.st_mode):
            at = os.path.join(os.path.dirname(at), os.readlink(at))
            continue
        if not stat.S_ISREG(st.st_mode):
            raise SaveError(f"{out}: {_kind(st.st_mode)}, not a regular file")
        return at
    raise SaveError(f"{out}: too many levels of symbolic links")


def save(job, out, fmt):
    named, out = out, output_target(out)
    src = os.path.join(job, "input.tif")
    if not os.path.isfile(src):
        raise SaveError("input.tif is missing in the job folder")
    picture, icc = load_picture(src)
    if isinstance(picture, np.ndarray):
        height, width = picture.shape[:2]
    else:
        width, height = picture.size
    layer = annotation_layer(job, width, height)

    if isinstance(picture, np.ndarray):
        composed16 = compose16(picture, layer)
        composed = None if fmt == "tiff" else Image.fromarray((composed16 >> 8).astype(np.uint8), "RGB")
    else:
        composed16 = None
        composed = Image.alpha_composite(picture.convert("RGBA"), layer).convert("RGB")

    folder = os.path.dirname(os.path.abspath(out)) or "."
    try:
        fd, tmp = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(out) + ".", suffix=".part")
        os.close(fd)
    except OSError as err:
        raise SaveError(f"cannot write {named}: {err.strerror or err}") from None
    try:
        extra = {"icc_profile": icc} if icc else {}
        if fmt == "tiff" and composed16 is not None:
            write_tiff16(tmp, composed16)
        elif fmt == "tiff":
            composed.save(tmp, format="TIFF", **extra)
        elif fmt == "png":
            composed.save(tmp, format="PNG", **extra)
        else:
            composed.save(tmp, format="JPEG", quality=JPEG_QUALITY, **extra)
        os.chmod(tmp, 0o644)
        os.replace(tmp, out)
    except (OSError, ValueError) as err:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise SaveError(f"cannot write {named}: {getattr(err, 'strerror', None) or err}") from None
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


class _Args(argparse.ArgumentParser):
    def error(self, message):
        raise SaveError(message)


def main(argv):
    p = _Args(prog="save_annotated.py", add_help=False)
    p.add_argument("--job", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--format", required=True, choices=("jpeg", "png", "tiff"))
    try:
        a = p.parse_args(argv)
        save(a.job, a.out, a.format)
    except SaveError as err:
        print(str(err).replace("\n", " "), file=sys.stderr)
        return 1
    except MemoryError:
        print("the picture is too large to save on this computer", file=sys.stderr)
        return 1
    except Exception as err:  # noqa: BLE001 - the app shows one line, never a trace
        print(f"save failed: {type(err).__name__}: {err}".replace("\n", " "), file=sys.stderr)
        return 1
    return 0


def _end_on_terminate(signum, _frame):
    # Ended by the app (a cancel or a close): unwinding removes the partial file.
    raise SystemExit(128 + signum)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, _end_on_terminate)
    sys.exit(main(sys.argv[1:]))
