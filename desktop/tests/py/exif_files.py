"""Pictures with EXIF data in either byte order, built tag by tag: a JPEG whose
APP1 segment holds the EXIF structure (saved by PIL), and a plain RGB TIFF
whose first directory also carries the camera tags."""
import io
import struct

from PIL import Image

ASCII, SHORT, LONG, RATIONAL = 2, 3, 4, 5
SIZES = {ASCII: 1, SHORT: 2, LONG: 4, RATIONAL: 8}


def _pack_value(order, typ, value):
    if typ == ASCII:
        return value.encode() + b"\0"
    if typ == SHORT:
        return b"".join(struct.pack(order + "H", v) for v in value)
    if typ == LONG:
        return b"".join(struct.pack(order + "I", v) for v in value)
    if typ == RATIONAL:
        return b"".join(struct.pack(order + "II", n, d) for n, d in value)
    raise ValueError(typ)


def _count(typ, value):
    return len(value) + 1 if typ == ASCII else len(value)


def tiff_structure(order, ifd0, exif, image=None):
    """A TIFF structure: ifd0 and exif are lists of (tag, type, value); image is
    (width, height, rgb bytes) for a picture whose strip follows the
    directories. order is "<" (II) or ">" (MM)."""
    head = (b"II" if order == "<" else b"MM") + struct.pack(order + "H", 42) + struct.pack(order + "I", 8)
    ifd0 = list(ifd0)
    if image:
        w, h, _ = image
        ifd0 += [(256, LONG, [w]), (257, LONG, [h]), (258, SHORT, [8, 8, 8]), (259, SHORT, [1]),
                 (262, SHORT, [2]), (273, LONG, [0]), (277, SHORT, [3]), (278, LONG, [h]),
                 (279, LONG, [w * h * 3])]
    if exif:
        ifd0.append((34665, LONG, [0]))
    ifd0.sort(key=lambda e: e[0])
    exif = sorted(exif, key=lambda e: e[0])

    def dir_size(entries):
        return 2 + 12 * len(entries) + 4

    def extra_size(entries):
        n = 0
        for _, typ, value in entries:
            b = len(_pack_value(order, typ, value))
            if b > 4:
                n += b + (b & 1)
        return n

    off0 = 8
    off_exif = off0 + dir_size(ifd0) + extra_size(ifd0)
    off_strip = off_exif + (dir_size(exif) + extra_size(exif) if exif else 0)

    def build(entries, at, patch):
        data_at = at + dir_size(entries)
        body, extra = struct.pack(order + "H", len(entries)), b""
        for tag, typ, value in entries:
            if tag in patch:
                value = [patch[tag]]
            raw = _pack_value(order, typ, value)
            if len(raw) <= 4:
                field = raw.ljust(4, b"\0")
            else:
                field = struct.pack(order + "I", data_at + len(extra))
                extra += raw + (b"\0" if len(raw) & 1 else b"")
            body += struct.pack(order + "HHI", tag, typ, _count(typ, value)) + field
        return body + struct.pack(order + "I", 0) + extra

    out = head + build(ifd0, off0, {34665: off_exif, 273: off_strip})
    if exif:
        out += build(exif, off_exif, {})
    if image:
        out += image[2]
    return out


def camera_tags(make=None, model=None, focal=None, f35=None, date=None):
    ifd0, exif = [], []
    if make:
        ifd0.append((271, ASCII, make))
    if model:
        ifd0.append((272, ASCII, model))
    if focal is not None:
        exif.append((37386, RATIONAL, [(int(round(focal * 100)), 100)]))
    if f35 is not None:
        exif.append((41989, SHORT, [f35]))
    if date:
        exif.append((36867, ASCII, date))
    return ifd0, exif


def jpeg_with_exif(path, size, order, **tags):
    ifd0, exif = camera_tags(**tags)
    payload = b"Exif\0\0" + tiff_structure(order, ifd0, exif)
    Image.new("RGB", size, (20, 30, 40)).save(path, format="JPEG", exif=payload)


def tiff_with_exif(path, size, order, **tags):
    ifd0, exif = camera_tags(**tags)
    w, h = size
    with open(path, "wb") as f:
        f.write(tiff_structure(order, ifd0, exif, (w, h, bytes([90, 60, 30]) * (w * h))))


def png_without_exif(path, size):
    Image.new("RGB", size, (1, 2, 3)).save(path, format="PNG")
