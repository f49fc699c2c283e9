"""Picture helpers of the reader tests: real sample pictures as arrays, a
16-bit TIFF reader through libtiff's C API (PIL reads 16-bit RGB only as 8
bits), monolithic XISF files written with zlib, LZ4 and Zstandard, and the
readers' conversion rules in numpy for the expected values."""
import ctypes
import ctypes.util
import os
import struct
import zlib

import numpy as np
from PIL import Image

from support import SAMPLES

_tiff = ctypes.CDLL(ctypes.util.find_library("tiff") or "libtiff.so.6")
_tiff.TIFFOpen.restype = ctypes.c_void_p
_tiff.TIFFOpen.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
_tiff.TIFFClose.argtypes = [ctypes.c_void_p]
_tiff.TIFFScanlineSize.restype = ctypes.c_ssize_t
_tiff.TIFFScanlineSize.argtypes = [ctypes.c_void_p]
_tiff.TIFFReadScanline.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint16]
_tiff.TIFFSetErrorHandler.argtypes = [ctypes.c_void_p]
_tiff.TIFFSetErrorHandler(None)
_tiff.TIFFSetWarningHandler.argtypes = [ctypes.c_void_p]
_tiff.TIFFSetWarningHandler(None)
TAG_WIDTH, TAG_LENGTH, TAG_BITS, TAG_SPP = 256, 257, 258, 277


def _field(t, tag, ctype):
    v = ctype()
    f = _tiff.TIFFGetField
    f.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.POINTER(ctype)]
    if not f(t, tag, ctypes.byref(v)):
        raise AssertionError(f"TIFF tag {tag} missing")
    return v.value


def read_tiff16(path):
    """(height, width, 3) uint16 samples of a 16-bit RGB TIFF, read by libtiff."""
    t = _tiff.TIFFOpen(path.encode(), b"r")
    if not t:
        raise AssertionError(f"libtiff cannot open {path}")
    try:
        w = _field(t, TAG_WIDTH, ctypes.c_uint32)
        h = _field(t, TAG_LENGTH, ctypes.c_uint32)
        bits = _field(t, TAG_BITS, ctypes.c_uint16)
        spp = _field(t, TAG_SPP, ctypes.c_uint16)
        if bits != 16 or spp != 3:
            raise AssertionError(f"{path}: {bits} bits, {spp} samples per pixel")
        out = np.zeros((h, w * 3), dtype=np.uint16)
        line = ctypes.create_string_buffer(_tiff.TIFFScanlineSize(t))
        for y in range(h):
            if _tiff.TIFFReadScanline(t, line, y, 0) < 0:
                raise AssertionError(f"{path}: row {y} unreadable")
            out[y] = np.frombuffer(line.raw[: w * 6], dtype=np.uint16)
        return out.reshape(h, w, 3)
    finally:
        _tiff.TIFFClose(t)


def sample_rgb(index=0, size=None):
    """A real sample picture as (height, width, 3) floats in 0..1."""
    files = sorted(f for f in os.listdir(SAMPLES) if f.endswith(".png"))
    img = Image.open(os.path.join(SAMPLES, files[index % len(files)])).convert("RGB")
    if size:
        img = img.crop((0, 0, size[0], size[1]))
    return np.asarray(img, dtype=np.float64) / 255.0


def to_u16(planes):
    """Float planes (3, h, w) or (h, w) in 0..1 to the 16-bit samples of the TIFF."""
    p = np.asarray(planes, dtype=np.float32)
    if p.ndim == 2:
        p = np.stack([p, p, p])
    v = np.clip(p * np.float32(65535.0) + np.float32(0.5), 0, 65535).astype(np.uint16)
    return np.moveaxis(v, 0, -1)


def divisor_of_floats(values):
    finite = values[np.isfinite(values)]
    m = max(float(finite.max()) if finite.size else 0.0, 0.0)
    if m <= 1.0001:
        return 1.0
    if m <= 66190.35:
        return 65535.0
    return max(m, 1e-12)


def normalised(values, divisor):
    v = np.where(np.isfinite(values), values, 0.0) / divisor
    return np.clip(v, 0.0, 1.0).astype(np.float32)


def demosaic(plane, pattern, xo=0, yo=0):
    """The 3x3 window rule in numpy (float32 sums and counts)."""
    h, w = plane.shape
    chan = {"R": 0, "G": 1, "B": 2}
    ys, xs = np.mgrid[0:h, 0:w]
    colour = np.vectorize(lambda i: chan[pattern[i]])(2 * ((ys + yo) % 2) + ((xs + xo) % 2))
    pad = np.pad(plane.astype(np.float32), 1)
    cpad = np.pad(colour, 1, constant_values=-1)
    sums = np.zeros((3, h, w), np.float32)
    counts = np.zeros((3, h, w), np.float32)
    for dy in (0, 1, 2):
        for dx in (0, 1, 2):
            v = pad[dy:dy + h, dx:dx + w]
            c = cpad[dy:dy + h, dx:dx + w]
            for k in range(3):
                sums[k] += np.where(c == k, v, np.float32(0))
                counts[k] += (c == k).astype(np.float32)
    out = sums / np.maximum(counts, np.float32(1))
    for k in range(3):
        out[k] = np.where(colour == k, plane, out[k])
    return out


def stretch(plane):
    """The automatic stretch in single precision."""
    p = np.asarray(plane, np.float32)
    pos = p[p > 0]
    n = pos.size
    if n == 0:
        med = mad = np.float32(0)
    else:
        bins = np.minimum(np.floor(pos * np.float32(65535)).astype(np.int64), 65535)
        hist = np.bincount(bins, minlength=65536)
        half = n // 2
        k = int(np.argmax(np.cumsum(hist) >= half))
        dev = np.bincount(np.abs(np.arange(65536) - k), weights=hist, minlength=65536)
        j = int(np.argmax(np.cumsum(dev) >= half))
        med, mad = np.float32(k) / np.float32(65535), np.float32(j) / np.float32(65535)
    f = np.float32
    c0 = np.clip(med - f(4.15128) * mad, f(0), f(1))
    rng = max(f(1) - c0, f(1e-6))
    x = np.clip((med - c0) / rng, f(1e-6), f(1))
    m = f(1) if x >= 1 else (f(-0.8) * x) / (f(-0.6) * x - f(0.2))
    s = np.clip((p - c0) / rng, f(0), f(1))
    with np.errstate(divide="ignore", invalid="ignore"):
        r = (m - f(1)) * s / ((f(2) * m - f(1)) * s - m)
    return np.where(s <= 0, f(0), np.where(s >= 1, f(1), r)).astype(np.float32)


# --- XISF ---

KIND = {"UInt8": "u1", "UInt16": "u2", "UInt32": "u4", "Float32": "f4", "Float64": "f8"}


def xisf_bytes(data, kind, *, colour="Gray", normal=False, big=False, codec=None, shuffle=False, sub=None,
               bounds=None, offset=None, children="", extra_attrs="", location=None, doctype=False,
               geometry=None):
    """A monolithic XISF file of `data` (channels, height, width) as `kind`.
    codec: None, "zlib", "lz4", "lz4hc", "zstd"; sub: a list of uncompressed
    piece sizes (a piece listed as "stored" is kept uncompressed)."""
    import lz4.block
    import zstandard

    c, h, w = data.shape
    dt = np.dtype(KIND[kind]).newbyteorder(">" if big else "<")
    arr = np.asarray(data).astype(dt)
    raw = (np.moveaxis(arr, 0, -1) if normal else arr).tobytes()
    size = len(raw)
    item = dt.itemsize
    body = raw
    if shuffle:
        n = len(raw) // item
        head = np.frombuffer(raw[: n * item], np.uint8).reshape(n, item).T.tobytes()
        body = head + raw[n * item:]

    def pack(piece):
        if codec == "zlib":
            return zlib.compress(piece, 6)
        if codec in ("lz4", "lz4hc"):
            mode = "high_compression" if codec == "lz4hc" else "default"
            return lz4.block.compress(piece, mode=mode, store_size=False)
        return zstandard.ZstdCompressor(level=3).compress(piece)

    attrs = []
    if codec is None:
        blob = body
    elif sub is None:
        blob = pack(body)
        attrs.append(f'compression="{codec}{"+sh" if shuffle else ""}:{size}{":%d" % item if shuffle else ""}"')
    else:
        pieces, at = [], 0
        for s in sub:
            stored = isinstance(s, tuple)
            n = s[0] if stored else s
            piece = body[at:at + n]
            at += n
            pieces.append((piece if stored else pack(piece), len(piece)))
        blob = b"".join(p for p, _ in pieces)
        attrs.append(f'compression="{codec}{"+sh" if shuffle else ""}:{size}{":%d" % item if shuffle else ""}"')
        attrs.append('subblocks="' + ":".join(f"{len(p)},{u}" for p, u in pieces) + '"')
    if bounds is not None:
        attrs.append(f'bounds="{bounds[0]}:{bounds[1]}"')
    if offset is not None:
        attrs.append(f'offset="{offset}"')
    if normal:
        attrs.append('pixelStorage="Normal"')
    if big:
        attrs.append('byteOrder="big"')
    geo = geometry or f"{w}:{h}:{c}"

    def header(pos):
        loc = location if location is not None else f"attachment:{pos}:{len(blob)}"
        dt_decl = '<!DOCTYPE xisf [<!ENTITY e "x">]>' if doctype else ""
        return (f'<?xml version="1.0" encoding="UTF-8"?>{dt_decl}<xisf version="1.0" xmlns="http://www.pixinsight.com/xisf">'
                f'<Image geometry="{geo}" sampleFormat="{kind}" colorSpace="{colour}" location="{loc}" '
                f'{" ".join(attrs)} {extra_attrs}>{children}</Image></xisf>').encode()

    pos = 16 + len(header(0)) + 64
    pos = (pos + 4095) // 4096 * 4096
    xml = header(pos)
    out = b"XISF0100" + struct.pack("<II", len(xml), 0) + xml
    out += b"\0" * (pos - len(out))
    return out + blob
