"""Small hostile pictures, made by code: a TIFF of a few hundred bytes that
declares 60000 x 60000 pixels, a real TIFF cut to a third of its length, and
a valid PNG of 30000 x 30000 black pixels (a few MB, its IDAT streamed from
zlib) whose samples alone take 2.7 GB."""
import struct
import zlib


def tiff_rgb8(width, height, pixels=None, strip_bytes=None):
    """An uncompressed 8-bit RGB TIFF in one strip. `pixels` are the strip's
    bytes as stored (default: a gradient); `strip_bytes` is the byte count the
    header declares (default: what the picture needs)."""
    need = width * height * 3
    if pixels is None:
        pixels = bytes((x * 7 + y * 3) & 0xFF for y in range(height) for x in range(width) for _ in range(3))
    entries = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 3, None), (259, 3, 1, 1), (262, 3, 1, 2),
               (273, 4, 1, None), (277, 3, 1, 3), (278, 4, 1, height), (279, 4, 1, strip_bytes or need),
               (284, 3, 1, 1)]
    ifd_at = 8
    bits_at = ifd_at + 2 + 12 * len(entries) + 4
    data_at = bits_at + 6
    out = bytearray(b"II*\0" + struct.pack("<I", ifd_at) + struct.pack("<H", len(entries)))
    for tag, typ, count, value in entries:
        value = {258: bits_at, 273: data_at}.get(tag, value)
        out += struct.pack("<HHIHH", tag, typ, count, value, 0) if typ == 3 and count == 1 else \
            struct.pack("<HHII", tag, typ, count, value)
    out += struct.pack("<I", 0) + struct.pack("<3H", 8, 8, 8)
    return bytes(out) + pixels


def tiff_declaring_huge():
    """A few hundred bytes whose header declares 60000 x 60000 RGB pixels."""
    return tiff_rgb8(60000, 60000, pixels=bytes(768), strip_bytes=768)


def tiff_cut_to_a_third(width=300, height=200):
    whole = tiff_rgb8(width, height)
    return whole[: len(whole) // 3]


def png_black(width, height, rows_a_block=500):
    """A valid 8-bit RGB PNG of black pixels. Its deflate stream is one block
    of rows compressed once and repeated (a full flush makes each repeat the
    same bytes), so the file is made in a second, not in the minute that
    compressing every row would take."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    row = bytes(1 + 3 * width)  # filter byte 0, then the row's samples
    assert height % rows_a_block == 0
    block = row * rows_a_block
    z = zlib.compressobj(1, zlib.DEFLATED, -15)
    packed = z.compress(block) + z.flush(zlib.Z_FULL_FLUSH)
    adler = 1
    for _ in range(height // rows_a_block):
        adler = zlib.adler32(block, adler)
    stream = b"\x78\x01" + packed * (height // rows_a_block) + b"\x03\x00" + struct.pack(">I", adler)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", stream) + chunk(b"IEND", b""))


def write_all(folder):
    """The three files in `folder`; their paths by name."""
    import os

    files = {"huge-declared.tif": tiff_declaring_huge(), "cut.tif": tiff_cut_to_a_third(),
             "black-30000.png": png_black(30000, 30000)}
    paths = {}
    for name, data in files.items():
        paths[name] = os.path.join(folder, name)
        with open(paths[name], "wb") as f:
            f.write(data)
    return paths
