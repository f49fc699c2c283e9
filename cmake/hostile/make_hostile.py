#!/usr/bin/env python3
"""Writes the hostile picture files that the readers' tests run every program
over: small files that declare pictures far larger than they hold, streams
cut short, and scans built to cost a pass per byte. The bombs are made here
by code; none is committed.

    make_hostile.py OUT_DIR          writes the files, prints one name a line
    make_hostile.py --seeds CORPUS   writes the fuzz seeds of the same bombs
                                     into CORPUS/<target>/ (see solver/tools/fuzz)

Every file is a few kilobytes on disk; the FITS ones are sparse files whose
length declares the data unit (the reader checks that the file holds it)."""
import os
import struct
import sys
import zlib


def tiff_deflate_strips(width, height, rows_per_strip, strips_in_file, samples=1):
    """An 8-bit TIFF whose strips all point at one small Deflate stream:
    the strips' byte counts together claim enough data for the whole picture."""
    strip = zlib.compress(bytes(width * rows_per_strip * samples), 9)
    n = (height + rows_per_strip - 1) // rows_per_strip
    n = min(n, strips_in_file)
    entries = []
    header = b"II*\0" + struct.pack("<I", 8)
    ifd_at = 8
    count = 9
    ifd_size = 2 + 12 * count + 4
    offsets_at = ifd_at + ifd_size
    counts_at = offsets_at + 4 * n
    data_at = counts_at + 4 * n

    def entry(tag, typ, cnt, value):
        return struct.pack("<HHII", tag, typ, cnt, value)

    entries = [
        entry(256, 4, 1, width),
        entry(257, 4, 1, height),
        entry(258, 3, 1, 8),
        entry(259, 3, 1, 8),  # Deflate
        entry(262, 3, 1, 1),
        entry(273, 4, n, offsets_at),
        entry(277, 3, 1, samples),
        entry(278, 4, 1, rows_per_strip),
        entry(279, 4, n, counts_at),
    ]
    ifd = struct.pack("<H", count) + b"".join(entries) + struct.pack("<I", 0)
    offsets = struct.pack("<%dI" % n, *([data_at] * n))
    counts = struct.pack("<%dI" % n, *([len(strip)] * n))
    return header + ifd + offsets + counts + strip


def jpeg_declaring(width, height):
    """A baseline grey JPEG header (quantisation and Huffman tables, frame,
    scan) that declares width x height and ends a few bytes into its scan."""
    soi = b"\xff\xd8"
    dqt = b"\xff\xdb" + struct.pack(">H", 67) + b"\x00" + bytes([1] * 64)
    sof = b"\xff\xc0" + struct.pack(">HBHHB", 11, 8, height, width, 1) + b"\x01\x11\x00"
    # DC table: one code of length 1 for category 0; AC table: one code of length 1 for EOB.
    dht_dc = b"\xff\xc4" + struct.pack(">H", 3 + 16 + 1) + b"\x00" + bytes([1] + [0] * 15) + b"\x00"
    dht_ac = b"\xff\xc4" + struct.pack(">H", 3 + 16 + 1) + b"\x10" + bytes([1] + [0] * 15) + b"\x00"
    sos = b"\xff\xda" + struct.pack(">HB", 8, 1) + b"\x01\x00\x00\x3f\x00"
    return soi + dqt + sof + dht_dc + dht_ac + sos + bytes(16)


def png_declaring(width, height):
    """A grey 8-bit PNG that declares width x height and holds a few rows."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = zlib.compress(bytes((width + 1) * 4), 9)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", rows) + chunk(b"IEND", b""))


def fits_header(width, height, bitpix):
    cards = [
        "SIMPLE  =                    T",
        "BITPIX  = %20d" % bitpix,
        "NAXIS   =                    2",
        "NAXIS1  = %20d" % width,
        "NAXIS2  = %20d" % height,
        "END",
    ]
    text = "".join(c.ljust(80) for c in cards)
    return text.ljust(2880).encode("ascii")


def write_sparse_fits(path, width, height, bitpix):
    """The header, then a data unit of the declared length that occupies no
    disk blocks. False when the file system cannot hold a file that long."""
    with open(path, "wb") as f:
        f.write(fits_header(width, height, bitpix))
        try:
            f.truncate(2880 + width * height * abs(bitpix) // 8)
        except OSError:
            return False
    return True


def xisf_declaring(width, height, compression):
    xml = ('<?xml version="1.0" encoding="UTF-8"?><xisf version="1.0" xmlns="http://www.pixinsight.com/xisf">'
           '<Image geometry="%d:%d:1" sampleFormat="UInt16" colorSpace="Gray" location="attachment:4096:64"%s/>'
           '</xisf>' % (width, height, ' compression="%s"' % compression if compression else ""))
    body = xml.encode()
    return b"XISF0100" + struct.pack("<I", len(body)) + b"\0\0\0\0" + body.ljust(4096 - 16, b"\0") + bytes(64)


def fits_with_cards(size_cards, width=64, height=64):
    """An 8-bit FITS file whose size cards are the given (key, value text)
    pairs, with a 64 x 64 plane of data behind them."""
    cards = ["SIMPLE  =                    T", "BITPIX  =                    8"]
    cards += ["%-8s= %20s" % (k, v) for k, v in size_cards] + ["END"]
    head = "".join(c.ljust(80) for c in cards).encode("ascii")
    head += b" " * (-len(head) % 2880)
    data = bytes(width * height)
    return head + data + b"\0" * (-len(data) % 2880)


# Size cards that hold no size: a fraction, and an axis count without its axes.
FITS_SIZE_FAULTS = {
    "naxis1-fraction.fits": (fits_with_cards([("NAXIS", "2"), ("NAXIS1", "1.5"), ("NAXIS2", "64")]), "NAXIS1"),
    "naxis-999.fits": (fits_with_cards([("NAXIS", "999"), ("NAXIS1", "64"), ("NAXIS2", "64")]), "NAXIS"),
}


def xisf_geometry(geometry):
    """An uncompressed 8-bit XISF file whose Image element says `geometry`."""
    xml = ('<?xml version="1.0" encoding="UTF-8"?><xisf version="1.0" xmlns="http://www.pixinsight.com/xisf">'
           '<Image geometry="%s" sampleFormat="UInt8" colorSpace="Gray" location="attachment:4096:64"/>'
           '</xisf>' % geometry)
    body = xml.encode()
    return b"XISF0100" + struct.pack("<I", len(body)) + b"\0\0\0\0" + body.ljust(4096 - 16, b"\0") + bytes(64)


def bilevel_png(side):
    """A whole 1-bit PNG of side x side black pixels: a hundred kilobytes
    that decode to side^2 pixels."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    row = b"\0" * (1 + (side + 7) // 8)
    z = zlib.compressobj(9)
    parts = [z.compress(row * 1000) for _ in range(side // 1000)]
    parts += [z.compress(row * (side % 1000)), z.flush()]
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 1, 0, 0, 0, 0)) +
            chunk(b"IDAT", b"".join(parts)) + chunk(b"IEND", b""))


def nested_jpeg_starts(size):
    """A raw-looking file made of JPEG starts, each with a scan and no end
    marker anywhere: a scan that looks for the end from every start pays a
    pass over the rest of the file for each of them."""
    unit = b"\xff\xd8\xff\xda"
    return b"II*\0" + unit * (size // len(unit))


def nested_marker_chains(size):
    """JPEG starts followed by long chains of length-only segments that run
    off the end of the file."""
    chain = b"\xff\xd8" + b"\xff\xe1\x00\x02" * 64
    return b"II*\0" + chain * (size // len(chain))


def star_list_non_finite():
    return b"x,y,flux\n" + b"".join(b"%s,%s,%s\n" % r for r in [(b"nan", b"1", b"2"), (b"1", b"inf", b"2"),
                                                               (b"1", b"2", b"-inf")] * 50)


# name -> (bytes or a writer, the readers it is meant for)
def files():
    return {
        "deflate-strips-100000.tif": tiff_deflate_strips(100000, 100000, 100, 1000),
        "truncated-65500.jpg": jpeg_declaring(65500, 65500),
        "truncated-20000.jpg": jpeg_declaring(20000, 20000),
        "declared-60000.png": png_declaring(60000, 60000),
        "declared-30000.png": png_declaring(30000, 30000),
        "declared-1000000-compressed.xisf": xisf_declaring(1000000, 1000000, "zlib:2000000000000"),
        "declared-1000000.xisf": xisf_declaring(1000000, 1000000, None),
        "nested-jpeg-starts.nef": nested_jpeg_starts(1 << 20),
        "marker-chains.nef": nested_marker_chains(1 << 20),
        "non-finite-stars.csv": star_list_non_finite(),
        "samples-65535.tif": tiff_deflate_strips(1000, 1000, 1, 1000, 65535),
        "shared-strips-30000.tif": tiff_deflate_strips(30000, 30000, 1, 30000, 4),
    }


SPARSE_FITS = {
    "sparse-1000000.fits": (1000000, 1000000, 8),   # beyond the pixel cap
    "sparse-20000.fits": (20000, 20000, 8),         # within the cap, beyond 4 GB of address space
}


def write_all(out):
    os.makedirs(out, exist_ok=True)
    names = []
    for name, data in files().items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        names.append(name)
    for name, (w, h, bitpix) in SPARSE_FITS.items():
        if write_sparse_fits(os.path.join(out, name), w, h, bitpix):
            names.append(name)
    with open(os.path.join(out, "truncated-header.fits"), "wb") as f:
        f.write(fits_header(40000, 40000, -32)[:2000])
    names.append("truncated-header.fits")
    return names


# Fuzz seeds: the bombs that fit a fuzz input, by target.
def seeds():
    f = files()
    return {
        "convert": {"truncated-65500.jpg": b"\0" + f["truncated-65500.jpg"],
                    "declared-60000.png": b"\0" + f["declared-60000.png"],
                    "deflate-strips.tif": b"\0" + tiff_deflate_strips(100000, 100000, 100, 8)},
        "tiff": {"deflate-strips.tif": tiff_deflate_strips(100000, 100000, 100, 8)},
        "fits_stream": {"declared-40000.fits": fits_header(40000, 40000, -32) + bytes(2880)},
        "embedded_jpeg": {"nested-starts.bin": nested_jpeg_starts(4096),
                          "marker-chains.bin": nested_marker_chains(4096)},
        "html_background": {"huge.txt": b"in.jpg\n  pixelWidth: 99999999999999999999999\n  pixelHeight: 0\n"},
    }


def main(argv):
    if len(argv) == 3 and argv[1] == "--seeds":
        for target, items in seeds().items():
            d = os.path.join(argv[2], target)
            os.makedirs(d, exist_ok=True)
            for name, data in items.items():
                with open(os.path.join(d, "bomb-" + name), "wb") as out:
                    out.write(data)
        return 0
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    for name in write_all(argv[1]):
        print(name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
