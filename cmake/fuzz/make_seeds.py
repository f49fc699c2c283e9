#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets that have no picture seeds of
their own: small valid inputs of each format, made here so that they can be
made again. Usage: make_seeds.py <repository root>."""
import io
import json
import math
import os
import random
import struct
import sys

from PIL import Image

root = sys.argv[1] if len(sys.argv) > 1 else "."
solver = os.path.join(root, "solver/tools/fuzz/corpus")
engine = os.path.join(root, "engine/fuzz/corpus")


def put(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- star lists -------------------------------------------------------------
put(f"{solver}/starlist", "plain.csv", "x,y,flux\n10,20,300\n12.5,7,1e3\n400.25,300.75,55\n")
put(f"{solver}/starlist", "crlf_extra.csv", "x,y,flux,fwhm\r\n1,2,3,4\r\n# note\r\n\r\n-1,-2,0.5,1\r\n5e2,6e2,7")
put(f"{solver}/starlist", "crowded.csv", "".join(f"{100 + i % 7},{100 + i // 7},{1000 - i}\n" for i in range(60)))

# ---- --target text (first byte: radius choice) ---------------------------------
for name, text in {"messier": "\x03M31", "ngc": "\x03NGC 7000", "ic": "\x04ic434", "coords": "\x0383.82, -5.39",
                   "star": "\x03Betelgeuse", "messier_word": "\x02Messier 042"}.items():
    put(f"{solver}/target", name, text)

# ---- annotation catalogue: the header and a few lines of the built-in table -----
put(f"{solver}/annotations", "small.csv",
    "kind,name,ra_deg,dec_deg,mag,size_arcmin,type\n"
    "S,Alpheratz,2.09691,29.09043,2.05,0,star\n"
    "M,M 31,10.68471,41.26875,3.44,177.8,Galaxy\n"
    "N,NGC 7000,314.7,44.3,4,120,Emission Nebula\n"
    "I,IC 431,84.95,-1.47,13.5,5,Reflection Nebula\n")


# ---- EXIF -----------------------------------------------------------------------
def exif_block(little=True):
    """A TIFF-layout EXIF structure: IFD0 with Make, Model, DateTime and a
    pointer to the EXIF IFD with focal lengths, focal-plane resolution and
    pixel width."""
    e = "<" if little else ">"
    make, model, date = b"Canon\0", b"EOS 6D\0", b"2021:08:14 22:10:05\0"
    ifd0_n, exif_n = 4, 6
    ifd0_at = 8
    exif_at = ifd0_at + 2 + 12 * ifd0_n + 4
    data_at = exif_at + 2 + 12 * exif_n + 4
    blobs = bytearray()

    def blob(b):
        off = data_at + len(blobs)
        blobs.extend(b)
        return off

    def entry(tag, typ, count, value):
        return struct.pack(e + "HHI", tag, typ, count) + value

    def ptr(off):
        return struct.pack(e + "I", off)

    ifd0 = [entry(0x010F, 2, len(make), ptr(blob(make))), entry(0x0110, 2, len(model), ptr(blob(model))),
            entry(0x0132, 2, len(date), ptr(blob(date))), entry(0x8769, 4, 1, ptr(exif_at))]
    exif = [entry(0x920A, 5, 1, ptr(blob(struct.pack(e + "II", 135, 1)))),
            entry(0xA405, 3, 1, struct.pack(e + "HH", 135, 0)),
            entry(0xA20E, 5, 1, ptr(blob(struct.pack(e + "II", 5472, 1)))),
            entry(0xA210, 3, 1, struct.pack(e + "HH", 2, 0)),
            entry(0xA002, 4, 1, struct.pack(e + "I", 5472)),
            entry(0x9003, 2, len(date), ptr(blob(date)))]
    head = (b"II" if little else b"MM") + struct.pack(e + "HI", 42, ifd0_at)
    out = head + struct.pack(e + "H", ifd0_n) + b"".join(ifd0) + ptr(0)
    out += struct.pack(e + "H", exif_n) + b"".join(exif) + ptr(0)
    assert len(out) == data_at
    return out + bytes(blobs)


def tiny_jpeg(exif=None):
    buf = io.BytesIO()
    im = Image.new("L", (8, 6), 90)
    if exif is None:
        im.save(buf, "JPEG", quality=50)
    else:
        im.save(buf, "JPEG", quality=50, exif=b"Exif\0\0" + exif)
    return buf.getvalue()


put(f"{solver}/exif", "block_le", b"\x00" + exif_block(True))
put(f"{solver}/exif", "block_be", b"\x00" + exif_block(False))
put(f"{solver}/exif", "jpeg_app1", b"\x01" + tiny_jpeg(exif_block(True)))
tiff_file = bytearray(exif_block(False))
put(f"{solver}/exif", "tiff_file", b"\x01" + bytes(tiff_file))
put(f"{solver}/exif", "exiftool_line",
    b"\x02Canon\tEOS 6D\t\t135.0 mm\t135 mm\t1.0\t2021:08:14 22:10:05\t2021:08:14 22:10:05\n")
put(f"{solver}/exif", "jpeg_size", b"\x03" + tiny_jpeg())


# ---- FITS and XISF header hints --------------------------------------------------
def fits_header(cards):
    text = "".join(c.ljust(80)[:80] for c in cards + ["END"])
    return (text + " " * (-len(text) % 2880)).encode()


def card(key, value, comment=None):
    c = f"{key:<8}= {value:>20}"
    return c + (f" / {comment}" if comment else "")


hint_cards = [card("SIMPLE", "T"), card("BITPIX", "16"), card("NAXIS", "0"),
              card("OBJCTRA", "'05 35 17.3'"), card("OBJCTDEC", "'-05 23 28'"),
              card("FOCALLEN", "530.0", "mm"), card("XPIXSZ", "3.76"), card("XBINNING", "1"),
              card("DATE-OBS", "'2022-01-05T21:13:00'"), card("SWCREATE", "'MaxIm DL Version 6'")]
put(f"{solver}/header_hints", "fits_objctra", b"\x00" + fits_header(hint_cards))
put(f"{solver}/header_hints", "fits_wcs", b"\x00" + fits_header(
    [card("SIMPLE", "T"), card("BITPIX", "-32"), card("NAXIS", "0"), card("CRVAL1", "83.82"),
     card("CRVAL2", "-5.39"), card("CDELT1", "-0.000305"), card("CDELT2", "0.000305"),
     card("RA", "83.82"), card("DEC", "-5.39"), card("SECPIX", "1.1"), card("DATE", "'2019-03-02'")]))


def xisf_file(keywords):
    xml = ('<?xml version="1.0" encoding="UTF-8"?><xisf version="1.0" xmlns="http://www.pixinsight.com/xisf">'
           '<Image geometry="2:2:1" sampleFormat="UInt8" colorSpace="Gray" location="attachment:4096:4">'
           + "".join(f'<FITSKeyword name="{k}" value="{v}" comment=""/>' for k, v in keywords)
           + "</Image></xisf>").encode()
    head = b"XISF0100" + struct.pack("<II", len(xml), 0) + xml
    return head + bytes(4096 - len(head)) + bytes([1, 2, 3, 4])


put(f"{solver}/header_hints", "xisf_date", b"\x01" + xisf_file(
    [("DATE-OBS", "'2020-11-20T03:01:02'"), ("OBJCTRA", "'10 45 03'"), ("FOCALLEN", "400")]))

# ---- engine FITS: the picture seeds of the solver's FITS reader ---------------------
for name in sorted(os.listdir(f"{solver}/fits")):
    with open(f"{solver}/fits/{name}", "rb") as f:
        put(f"{engine}/fits", name, f.read())

# ---- manifest ----------------------------------------------------------------------
model = {"version": "v1", "files": {"fp32": {"file": "net.onnx", "sha256": "ab" * 32}},
         "inputs": ["image"], "image_channels": 1, "output": "image", "out_channels": 1}
put(f"{engine}/manifest", "denoise.json", json.dumps(
    {"schema": 1, "name": "seed", "models": {"net": model}, "stages": {"denoise": {"model": "net"}}}, indent=1))
stars = dict(model, output="stars", inputs=["image", "noise_map"], tile=256, overlap=32, batch=1,
             select={"plane": "sky", "map": "star_mask", "threshold": 0.5}, two_pass=0.25, clamp_unit=False)
put(f"{engine}/manifest", "starless.json", json.dumps(
    {"schema": 1, "models": {"st": stars, "net": model},
     "stages": {"starless": {"model": "st", "cond": {"noise_sigma": 0.01}, "grain": 0.1},
                "denoise": {"model": "net"}}}))

# ---- runner options (first byte: which option) -------------------------------------
put(f"{engine}/options", "crop", "\x000,0,64,48")
put(f"{engine}/options", "threads", "\x014")
put(f"{engine}/options", "switch", "\x02on")
put(f"{engine}/options", "nebulae", '\x03{"nebulae":[{"x":10,"y":20.5,"r":8},{"x":1e3,"y":2,"r":0.5}]}')
put(f"{engine}/options", "mask_pgm8", b"\x04P5\n# seed\n4 3\n255\n" + bytes(range(0, 240, 20)))
put(f"{engine}/options", "mask_pgm16", b"\x04P5 2 2 65535\n" + struct.pack(">HHHH", 0, 1000, 40000, 65535))
buf = io.BytesIO()
Image.new("L", (4, 3), 128).save(buf, "TIFF")
put(f"{engine}/options", "mask_tiff", b"\x04" + buf.getvalue())


# ---- .vxidx index: two tiers with coarse sky cells, a few stars and patterns ------
def bands(cell_rad):
    r = min(max(cell_rad, 1e-5), math.pi)
    nb = max(1, math.ceil(math.pi / r))
    h = math.pi / nb
    out, first = [], 0
    for i in range(nb):
        lo = i * h - math.pi / 2
        n = max(1, int(math.floor(math.cos(lo + h / 2) * 2 * math.pi / r + 0.5)))
        out.append((lo, lo + h, first, n))
        first += n
    return out, first


def cell_of(bs, ra, dec):
    h = math.pi / len(bs)
    bi = int(min(max(math.floor((dec + math.pi / 2) / h), 0), len(bs) - 1))
    while bi > 0 and dec < bs[bi][0]:
        bi -= 1
    while bi + 1 < len(bs) and dec > bs[bi][1]:
        bi += 1
    lo, hi, first, n = bs[bi]
    a = math.fmod(ra, 2 * math.pi)
    q = 2 * math.pi / n
    return first + int(min(max(math.floor(a / q), 0), n - 1))


def tier_blocks(cell_rad, n_stars, rng):
    bs, total = bands(cell_rad)
    mas = math.pi / 180 / 3.6e6
    stars = []
    for _ in range(n_stars):
        ra, dec = rng.uniform(0, 360), math.degrees(math.asin(rng.uniform(-1, 1)))
        stars.append((round(ra * 3.6e6), round(dec * 3.6e6), rng.randint(2000, 9000),
                      rng.randint(-50, 50), rng.randint(-50, 50), -32768))
    stars.sort(key=lambda s: cell_of(bs, s[0] * mas, s[1] * mas))
    cells = [[0, 0] for _ in range(total)]
    for i, s in enumerate(stars):
        c = cell_of(bs, s[0] * mas, s[1] * mas)
        if cells[c][1] == 0:
            cells[c][0] = i
        cells[c][1] += 1
    star_bytes = b"".join(struct.pack("<iihhhh", *s) for s in stars)
    cell_bytes = b"".join(struct.pack("<II", *c) for c in cells)
    patterns = sorted(([rng.uniform(-0.5, 1.5) for _ in range(6)], rng.sample(range(n_stars), 5),
                       rng.uniform(0.01, 0.3)) for _ in range(4))
    pattern_bytes = b"".join(struct.pack("<6f5If", *c, *st, b) for c, st, b in patterns)
    return star_bytes, cell_bytes, pattern_bytes, (n_stars, total, len(patterns))


def vxidx(tiers, epoch=2000.0, flags=0):
    out = bytearray(64 + 128 * len(tiers))
    out[0:8] = b"VXIDX001"
    struct.pack_into("<IId", out, 8, len(tiers), flags, epoch)
    for k, (fov, cell_rad, blocks) in enumerate(tiers):
        offsets = []
        for blob in blocks[:3]:
            out.extend(bytes(-len(out) % 8))
            offsets.append(len(out))
            out.extend(blob)
        n_stars, n_cells, n_patterns = blocks[3]
        struct.pack_into("<fff4xdIIIfQQQ", out, 64 + 128 * k, fov, fov / 2, fov * 2, cell_rad,
                         n_cells, n_stars, n_patterns, 0.01, *offsets)
    return bytes(out)


rng = random.Random(7)
put(f"{solver}/vxidx", "two_tiers.vxidx",
    vxidx([(30.0, 0.6, tier_blocks(0.6, 24, rng)), (8.0, 0.35, tier_blocks(0.35, 40, rng))]))
