/*
 * Turns a picture file held in memory into interleaved pixels, reports its size, or packs pixels
 * into a JPEG. decode and probe_size route by the leading bytes through kind_of, so both send the
 * same file to the same library; content it does not recognise goes to LibRaw, and TIFF content
 * may be tried by two readers in turn. The pixel readers share one order: open, read the header,
 * pass check_cost, and only then size the pixel buffer. Library errors end up as a Failure:
 * libjpeg and libpng jump back to a setjmp in the calling function, libtiff leaves its last
 * message in tiff_error, and LibRaw returns codes.
 */
#include "decode.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>

#include <fmt/format.h>
#include <jpeglib.h>
#include <jerror.h>
#include <libraw/libraw.h>
#include <png.h>
#include <tiffio.h>

#include "picture/image.hpp"

namespace sorvenna_convert {

namespace {

// The cost check of the solver's picture readers, as a Failure.
void check_cost(std::uint64_t w, std::uint64_t h, std::uint64_t bytes_per_pixel, Budget budget) {
    if (w == 0 || h == 0) throw Failure{"picture dimensions out of range"};
    // The budget's extra is added to the reader's own cost for each pixel: 3 bytes of 8-bit RGB
    // with an extra of 8 are checked as 11 bytes a pixel.
    auto ok = sorvenna::image::check_picture_cost_within(w, h, bytes_per_pixel + budget.extra_per_pixel, budget.room);
    if (!ok) throw Failure{ok.error()};
}

// ---- JPEG ----

struct JpegError {
    // Must stay the first member: libjpeg knows only the jpeg_error_mgr, and the handlers cast
    // that pointer back to the whole JpegError.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return. The text is formatted first, while cinfo still
// holds the message's code and parameters; then control goes to the setjmp of the function that
// owns the JpegError, which throws from its own frame rather than through the C library's.
void jpeg_fail(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<JpegError*>(cinfo->err);
    e->mgr.format_message(cinfo, e->text);
    std::longjmp(e->jump, 1);
}

// Warnings are passed over, except the end of the data before the last row:
// libjpeg would fill the rest of the picture with grey.
void jpeg_warning(j_common_ptr cinfo, int level) {
    // Negative levels are warnings; zero and above are trace messages.
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) jpeg_fail(cinfo);
}

// A progressive picture's every scan passes over the whole picture, and a
// scan can be a few bytes: past this many (a camera's have about ten) the
// cost is out of all proportion to the file, and the picture is refused.
constexpr int kMaxJpegScans = 500;

// libjpeg calls this as its progress monitor while it works, so the limit also acts inside
// jpeg_start_decompress, where a progressive picture's scans are read in. Scan 500 still passes;
// scan 501 ends the decoding.
void jpeg_scan_limit(j_common_ptr cinfo) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (!cinfo->is_decompressor || d->input_scan_number <= kMaxJpegScans) return;
    auto* e = reinterpret_cast<JpegError*>(cinfo->err);
    std::snprintf(e->text, sizeof e->text, "more than %d scans", kMaxJpegScans);
    std::longjmp(e->jump, 1);
}

// A decompressor over the bytes with the converter's error handling; the
// caller must call setjmp on err.jump before anything that may fail.
struct JpegReader {
    jpeg_decompress_struct cinfo;
    JpegError err;
    jpeg_progress_mgr progress{};
    // Set only once jpeg_create_decompress has returned. Until then cinfo is uninitialised, and
    // destroying it would work on garbage pointers.
    bool created = false;
    ~JpegReader() {
        if (created) jpeg_destroy_decompress(&cinfo);
    }
};

// The order matters. The error manager goes in first because creating the decompressor can already
// report an error, and the progress pointer goes in afterwards because creation clears the rest of
// the structure. On return the header has been read, and the caller can still choose the output
// colour space.
void jpeg_begin(JpegReader& r, std::span<const std::uint8_t> bytes) {
    r.cinfo.err = jpeg_std_error(&r.err.mgr);
    r.err.mgr.error_exit = jpeg_fail;
    r.err.mgr.emit_message = jpeg_warning;
    // The library's default would print messages to standard error.
    r.err.mgr.output_message = [](j_common_ptr) {};
    jpeg_create_decompress(&r.cinfo);
    r.created = true;
    r.progress.progress_monitor = jpeg_scan_limit;
    r.cinfo.progress = &r.progress;
    jpeg_mem_src(&r.cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&r.cinfo, TRUE);
}

// Decodes row by row into the finished layout. The reader, the picture and the row buffer are
// declared before setjmp, so a jump back skips none of their destructors and the throw releases
// them.
Picture read_jpeg(std::span<const std::uint8_t> bytes, Budget budget) {
    JpegReader r;
    jpeg_decompress_struct& cinfo = r.cinfo;
    Picture pic;
    std::vector<std::uint8_t> row;
    if (setjmp(r.err.jump)) throw Failure{std::string("JPEG: ") + r.err.text};
    jpeg_begin(r, bytes);
    // libjpeg turns YCCK into CMYK but neither of them into RGB, so four-ink pictures are fetched
    // as CMYK and reduced to RGB in the row loop.
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    if (cmyk) cinfo.out_color_space = JCS_CMYK;
    else if (cinfo.num_components == 1) cinfo.out_color_space = JCS_GRAYSCALE;
    else cinfo.out_color_space = JCS_RGB;
    // Before the decompressor makes its buffers: a progressive picture keeps
    // two bytes a coefficient of the whole picture.
    const std::uint64_t comps = std::max(cinfo.num_components, 1);
    // The factor 3 is one output byte plus the two coefficient bytes: a progressive
    // three-component picture is charged 9 bytes a pixel, a sequential one 3.
    check_cost(cinfo.image_width, cinfo.image_height, comps * (cinfo.progressive_mode ? 3 : 1), budget);
    jpeg_start_decompress(&cinfo);
    pic.width = cinfo.output_width;
    pic.height = cinfo.output_height;
    pic.channels = cmyk ? 3 : cinfo.output_components;
    pic.data.resize(std::size_t(pic.width) * pic.height * pic.channels);
    // The row has the decoder's own sample count, 4 for CMYK, while the picture keeps 3 for it;
    // for the other layouts the two are equal and the row is copied whole.
    row.resize(std::size_t(pic.width) * cinfo.output_components);
    while (cinfo.output_scanline < cinfo.output_height) {
        // Taken before the read, because jpeg_read_scanlines advances output_scanline.
        std::size_t y = cinfo.output_scanline;
        JSAMPROW rp = row.data();
        jpeg_read_scanlines(&cinfo, &rp, 1);
        std::uint8_t* out = pic.data.data() + y * pic.width * pic.channels;
        if (cmyk) {
            // Adobe writes inverted CMYK; multiply out the black.
            const bool inverted = cinfo.saw_Adobe_marker;
            for (std::size_t x = 0; x < pic.width; ++x) {
                unsigned c = row[4 * x], m = row[4 * x + 1], ye = row[4 * x + 2], k = row[4 * x + 3];
                // From here on 255 means no ink in either case, so a colour is the product of its
                // own light and that of black. Stored as plain CMYK, cyan 0 and black 127 become
                // 255 and 128, and red is 255 * 128 / 255 = 128.
                if (!inverted) c = 255 - c, m = 255 - m, ye = 255 - ye, k = 255 - k;
                out[3 * x] = std::uint8_t(c * k / 255);
                out[3 * x + 1] = std::uint8_t(m * k / 255);
                out[3 * x + 2] = std::uint8_t(ye * k / 255);
            }
        } else {
            std::memcpy(out, row.data(), row.size());
        }
    }
    jpeg_finish_decompress(&cinfo);
    return pic;
}

std::pair<std::uint32_t, std::uint32_t> jpeg_size(std::span<const std::uint8_t> bytes) {
    JpegReader r;
    if (setjmp(r.err.jump)) throw Failure{std::string("JPEG: ") + r.err.text};
    jpeg_begin(r, bytes);
    // Works out the output size from the header without starting the decompressor, so no picture
    // buffers are made.
    jpeg_calc_output_dimensions(&r.cinfo);
    return {r.cinfo.output_width, r.cinfo.output_height};
}

// ---- PNG ----

struct PngSource {
    std::span<const std::uint8_t> bytes;
    // Starts past the signature, which kind_of has already matched; png_begin tells libpng through
    // png_set_sig_bytes that the same 8 bytes are gone. The two numbers must agree.
    std::size_t pos = 8;
};

struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngSource src;
    // Also covers a half-built reader: a null png makes the call do nothing, and info is passed
    // only if it was created.
    ~PngReader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Carries the message across the jump, since png_longjmp passes only an integer; one for each
// thread, so parallel decodes do not mix their texts.
thread_local std::string png_error_text;

// Sets up the reader without reading a byte of the picture. The caller calls setjmp after this
// returns and before png_read_info, the first call that reads. The reader must stay where it is,
// because libpng keeps the address of r.src.
void png_begin(PngReader& r, std::span<const std::uint8_t> bytes) {
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!r.png) throw Failure{"PNG: out of memory"};
    r.info = png_create_info_struct(r.png);
    if (!r.info) throw Failure{"PNG: out of memory"};
    png_set_error_fn(
        r.png, nullptr,
        [](png_structp p, png_const_charp msg) {
            png_error_text = msg;
            png_longjmp(p, 1);
        },
        [](png_structp, png_const_charp) {});
    // Damage libpng would only warn about (image data too short, bad CRCs of
    // ancillary chunks) is an error here.
    png_set_benign_errors(r.png, 0);
    r.src.bytes = bytes;
    png_set_read_fn(r.png, &r.src, [](png_structp p, png_bytep out, png_size_t n) {
        auto* s = static_cast<PngSource*>(png_get_io_ptr(p));
        // The first test keeps the subtraction in the second from wrapping below zero. With 100
        // bytes, position 90 and a request for 20, 90 > 80 reports the truncation; png_error does
        // not return.
        if (n > s->bytes.size() || s->pos > s->bytes.size() - n) png_error(p, "truncated file");
        std::memcpy(out, s->bytes.data() + s->pos, n);
        s->pos += n;
    });
    png_set_sig_bytes(r.png, 8);
}

Picture read_png(std::span<const std::uint8_t> bytes, Budget budget) {
    PngReader r;
    Picture pic;
    std::vector<png_bytep> rows;
    png_begin(r, bytes);
    png_structp png = r.png;
    png_infop info = r.info;
    if (setjmp(png_jmpbuf(png))) throw Failure{"PNG: " + png_error_text};
    png_read_info(png, info);
    const int color = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    // This and the following settings only register conversions; together they bring the layouts
    // down to 1 or 3 channels of 8 or 16 bits.
    if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (color & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(png);
    // Transparency from a tRNS chunk is first made an alpha channel and then dropped with it, as
    // for pictures that store alpha. Without this a palette picture with tRNS would come out with
    // four channels.
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png), png_set_strip_alpha(png);
    // PNG stores 16-bit samples high byte first, while Picture holds them in native order.
    if (depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
    png_set_interlace_handling(png);
    // Applies the conversions to info, so the channels, depth and row size read below describe the
    // output, not the file: a 4-bit palette picture now reports 3 channels of 8 bits.
    png_read_update_info(png, info);
    pic.width = png_get_image_width(png, info);
    pic.height = png_get_image_height(png, info);
    pic.channels = png_get_channels(png, info);
    pic.bits = png_get_bit_depth(png, info) == 16 ? 16 : 8;
    if (pic.channels == 2 || pic.channels == 4) throw Failure{"PNG: unexpected channel layout"};
    check_cost(pic.width, pic.height, pic.channels * (pic.bits / 8), budget);
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    pic.data.resize(row_bytes * pic.height);
    rows.resize(pic.height);
    // The row pointers lead straight into pic.data, which must not be resized until the image has
    // been read.
    for (std::size_t y = 0; y < pic.height; ++y) rows[y] = pic.data.data() + y * row_bytes;
    png_read_image(png, rows.data());
    // Reads on to the end chunk, so a file cut off after its pixel data still fails.
    png_read_end(png, nullptr);
    return pic;
}

std::pair<std::uint32_t, std::uint32_t> png_size(std::span<const std::uint8_t> bytes) {
    PngReader r;
    png_begin(r, bytes);
    if (setjmp(png_jmpbuf(r.png))) throw Failure{"PNG: " + png_error_text};
    png_read_info(r.png, r.info);
    return {png_get_image_width(r.png, r.info), png_get_image_height(r.png, r.info)};
}

// ---- TIFF (the forms the solver's own decoder refuses) ----

thread_local std::string tiff_error;

struct MemFile {
    std::span<const std::uint8_t> bytes;
    std::uint64_t pos = 0;
};

// Gives as much as is left: at position 90 of 100 a request for 20 yields 10, and libtiff sees the
// short count. The position may lie past the end after a seek, so it is tested before the
// subtraction that would otherwise wrap.
tmsize_t mem_read(thandle_t h, void* out, tmsize_t n) {
    auto* m = static_cast<MemFile*>(h);
    if (n <= 0 || m->pos >= m->bytes.size()) return 0;
    const std::size_t take = std::min<std::uint64_t>(std::uint64_t(n), m->bytes.size() - m->pos);
    std::memcpy(out, m->bytes.data() + m->pos, take);
    m->pos += take;
    return tmsize_t(take);
}
tmsize_t mem_write(thandle_t, void*, tmsize_t) { return -1; }
// toff_t is unsigned, so a backward step arrives as a huge value and the sum wraps round to the
// intended place. A target past the end is accepted here, and mem_read then returns 0.
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<MemFile*>(h);
    std::uint64_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->bytes.size() : 0;
    m->pos = base + off;
    return m->pos;
}
// Nothing to release: the MemFile belongs to the caller and only views the bytes.
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemFile*>(h)->bytes.size(); }
int mem_map(thandle_t, void**, toff_t*) { return 0; }
void mem_unmap(thandle_t, void*, toff_t) {}

using TiffHandle = std::unique_ptr<TIFF, void (*)(TIFF*)>;

// The handle keeps a pointer to the MemFile, so the file must outlive it; callers declare the file
// first, and it is then destroyed last. The handlers are set for the whole process, but the text
// they store is kept for each thread, and a later error replaces an earlier one.
TiffHandle tiff_open(MemFile& file) {
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler([](const char*, const char* fmt, va_list ap) {
        char buf[512];
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        tiff_error = buf;
    });
    tiff_error.clear();
    // The "m" in the mode turns memory mapping off, so libtiff fetches data through mem_read.
    TiffHandle tif(TIFFClientOpen("input", "rm", &file, mem_read, mem_write, mem_seek, mem_close, mem_size, mem_map,
                                  mem_unmap),
                   [](TIFF* t) {
                       if (t) TIFFClose(t);
                   });
    if (!tif) throw Failure{"TIFF: " + (tiff_error.empty() ? std::string("cannot open") : tiff_error)};
    return tif;
}

constexpr std::uint16_t kMaxTiffSamples = 8;
constexpr std::uint64_t kMaxTiffDecodedBytes = 4ull << 30;

// What the strips or tiles can decode to: the file bytes they point at, each
// counted once (blocks that share one stream hold no more than it), times
// the codec's largest expansion; no bound for the codecs not listed.
std::uint64_t tiff_capacity(TIFF* tif, std::uint16_t compression, std::uint64_t file_size) {
    std::uint64_t factor = 0;
    switch (compression) {
        case COMPRESSION_NONE: factor = 1; break;
        // A PackBits run of two bytes, count and value, gives at most 128 bytes, hence 64 for each
        // stored byte.
        case COMPRESSION_PACKBITS: factor = 64; break;
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE: factor = 1040; break;
        // An LZW table has at most 4096 entries, so one code stands for no more than that many
        // bytes, and a code takes at least 9 bits.
        case COMPRESSION_LZW: factor = 4096; break;
        default: return UINT64_MAX;
    }
    const bool tiled = TIFFIsTiled(tif);
    const std::uint64_t* offsets = nullptr;
    const std::uint64_t* counts = nullptr;
    // The arrays belong to libtiff and are not freed here. If they cannot be had there is no
    // bound, and the caller's comparison then refuses nothing.
    if (!TIFFGetField(tif, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) ||
        !TIFFGetField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) || !offsets || !counts)
        return UINT64_MAX;
    const std::uint32_t n = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    ranges.reserve(n);
    // Blocks are clipped to the file: in 1000 bytes, offset 900 with count 500 becomes 900 to
    // 1000, and a block starting at or past the end counts for nothing. Taking the minimum first
    // also keeps the sum from overflowing.
    for (std::uint32_t k = 0; k < n; ++k)
        if (offsets[k] < file_size) ranges.emplace_back(offsets[k], offsets[k] + std::min(counts[k], file_size - offsets[k]));
    // With the ranges sorted by start, one pass measures their union: 100 to 300 and 200 to 400
    // add 200 and then 100, and a repeated range adds nothing.
    std::sort(ranges.begin(), ranges.end());
    std::uint64_t stored = 0, covered_to = 0;
    for (const auto& [from, to] : ranges) {
        const std::uint64_t start = std::max(from, covered_to);
        if (to > start) stored += to - start;
        covered_to = std::max(covered_to, to);
    }
    std::uint64_t holds = 0;
    if (__builtin_mul_overflow(stored, factor, &holds)) return UINT64_MAX;
    return std::max<std::uint64_t>(holds, 1ull << 20);  // small pictures are never refused for it
}

Picture read_tiff(std::span<const std::uint8_t> bytes, Budget budget) {
    MemFile file{bytes};
    TiffHandle tif = tiff_open(file);
    // A width or height missing from the file stays 0, which check_cost refuses at the latest on
    // either path below.
    std::uint32_t w = 0, h = 0;
    std::uint16_t bits = 1, spp = 1, photometric = 0, planar = 1, compression = 1, sample_format = 1;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &sample_format);
    TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
    // A picture's first three samples are used; one with many more, or one
    // whose strips or tiles decode to more than the cap, is refused before
    // any decoding (the cost grows with every decoded byte, dropped or kept).
    if (spp > kMaxTiffSamples)
        throw Failure{fmt::format("TIFF: {} samples per pixel, more than the {} read here", spp, kMaxTiffSamples)};
    const bool tiled = TIFFIsTiled(tif.get());
    const std::uint64_t block = tiled ? TIFFTileSize64(tif.get()) : TIFFStripSize64(tif.get());
    const std::uint64_t blocks = tiled ? TIFFNumberOfTiles(tif.get()) : TIFFNumberOfStrips(tif.get());
    std::uint64_t decoded = 0;
    // An overflowing product counts as too large instead of wrapping to a small one.
    if (__builtin_mul_overflow(block, blocks, &decoded) || decoded > kMaxTiffDecodedBytes)
        throw Failure{fmt::format("TIFF: {} x {} x {} samples of {} bits decode to more than the {} bytes decoded "
                                  "here", w, h, spp, bits, kMaxTiffDecodedBytes)};
    // The picture's own bytes (strips end at its last row; tiles are whole).
    std::uint64_t needed = decoded;
    // Separate planes have scanlines of one sample, so the rows are counted once for each plane.
    // With 100 rows in strips of 64, the two strips nominally decode to 128 rows, but only 100 are
    // asked of the file.
    if (!tiled && __builtin_mul_overflow(std::uint64_t(TIFFScanlineSize64(tif.get())),
                                         std::uint64_t(h) * (planar == PLANARCONFIG_SEPARATE ? spp : 1), &needed))
        needed = UINT64_MAX;
    if (const std::uint64_t holds = tiff_capacity(tif.get(), compression, bytes.size()); needed > holds)
        throw Failure{fmt::format("TIFF: {} x {} x {} samples of {} bits, but the {} hold at most {} bytes", w, h,
                                  spp, bits, tiled ? "tiles" : "strips", holds)};
    Picture pic;
    pic.width = w;
    pic.height = h;
    // These layouts keep their stored depth. Tiles, palettes, white-is-zero, JPEG-coded data,
    // two-sample pixels and other sample formats take the RGBA route, which brings 16-bit samples
    // down to 8.
    const bool plain = (bits == 8 || bits == 16) && sample_format == 1 && !TIFFIsTiled(tif.get()) &&
                       (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_RGB) &&
                       compression != COMPRESSION_JPEG && compression != COMPRESSION_OJPEG &&
                       (spp == 1 || spp >= 3);
    if (plain) {
        // Samples as stored, any codec libtiff has, contiguous or planar.
        pic.channels = spp >= 3 ? 3 : 1;
        // libtiff hands over 16-bit samples in native byte order, as Picture requires.
        pic.bits = bits;
        const std::size_t bps = bits / 8;
        check_cost(w, h, pic.channels * bps, budget);
        pic.data.resize(std::size_t(w) * h * pic.channels * bps);
        std::vector<std::uint8_t> line(TIFFScanlineSize(tif.get()));
        // The copy loops below step through w whole pixels of the line, so a shorter line would be
        // read past its end.
        if (line.size() < std::size_t(w) * (planar == PLANARCONFIG_CONTIG ? spp : 1) * bps)
            throw Failure{"TIFF: inconsistent scanline size"};
        if (planar == PLANARCONFIG_CONTIG) {
            for (std::uint32_t y = 0; y < h; ++y) {
                if (TIFFReadScanline(tif.get(), line.data(), y, 0) < 0) throw Failure{"TIFF: " + tiff_error};
                std::uint8_t* out = pic.data.data() + std::size_t(y) * w * pic.channels * bps;
                // Steps by the stored pixel and keeps its first channels: with four 8-bit samples,
                // pixel 5 is read at byte 20 and written at byte 15.
                for (std::uint32_t x = 0; x < w; ++x)
                    std::memcpy(out + std::size_t(x) * pic.channels * bps, line.data() + std::size_t(x) * spp * bps,
                                pic.channels * bps);
            }
        } else {
            // Goes plane by plane because each plane has its own strips; alternating planes on
            // every row would make libtiff start a compressed strip again each time. Planes after
            // the third are not read.
            for (std::uint16_t s = 0; s < pic.channels; ++s) {
                for (std::uint32_t y = 0; y < h; ++y) {
                    if (TIFFReadScanline(tif.get(), line.data(), y, s) < 0) throw Failure{"TIFF: " + tiff_error};
                    std::uint8_t* out = pic.data.data() + std::size_t(y) * w * pic.channels * bps;
                    // Spreads one plane into the interleaved pixels: for 16-bit RGB, sample 1 of
                    // pixel 2 moves from byte 4 of the line to byte (2 * 3 + 1) * 2 = 14.
                    for (std::uint32_t x = 0; x < w; ++x)
                        std::memcpy(out + (std::size_t(x) * pic.channels + s) * bps, line.data() + std::size_t(x) * bps,
                                    bps);
                }
            }
        }
        return pic;
    }
    // Everything else through libtiff's RGBA reader (8 bits a sample), which
    // stops at the first damaged strip or tile.
    check_cost(w, h, 4 + 3, budget);
    // These packed words are the 4 bytes a pixel charged above; the 3 are the samples unpacked
    // from them, with alpha left out.
    std::vector<std::uint32_t> rgba(std::size_t(w) * h);
    if (!TIFFReadRGBAImageOriented(tif.get(), w, h, rgba.data(), ORIENTATION_TOPLEFT, 1))
        throw Failure{"TIFF: " + (tiff_error.empty() ? std::string("unsupported layout") : tiff_error)};
    pic.channels = 3;
    pic.bits = 8;
    pic.data.resize(std::size_t(w) * h * 3);
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        pic.data[3 * i] = TIFFGetR(rgba[i]);
        pic.data[3 * i + 1] = TIFFGetG(rgba[i]);
        pic.data[3 * i + 2] = TIFFGetB(rgba[i]);
    }
    return pic;
}

std::pair<std::uint32_t, std::uint32_t> tiff_size(std::span<const std::uint8_t> bytes) {
    MemFile file{bytes};
    TiffHandle tif = tiff_open(file);
    std::uint32_t w = 0, h = 0;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
    // Throwing here lets tiff_or_raw move on to its other reader.
    if (w == 0 || h == 0) throw Failure{"TIFF: no picture size"};
    return {w, h};
}

// ---- camera raw ----

// What LibRaw holds a sensor pixel while it develops a picture: the raw
// samples (2 bytes), the four-colour image (8) and the output bitmap (6), and
// the converter's copy of that bitmap (6).
constexpr std::uint64_t kRawBytesPerPixel = 22;

// Opens the file and reads its metadata only. LibRaw works on the buffer in place, so the bytes
// must outlive the returned object.
std::unique_ptr<LibRaw> raw_open(std::span<const std::uint8_t> bytes) {
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    raw->imgdata.params.output_bps = 16;
    raw->imgdata.params.use_camera_wb = 1;
    const int rc = raw->open_buffer(const_cast<std::uint8_t*>(bytes.data()), bytes.size());
    // LibRaw is also the last resort for unrecognised content, so its "unsupported" is reported in
    // the same words kind_of uses, without calling the file a camera raw.
    if (rc != LIBRAW_SUCCESS)
        throw Failure{rc == LIBRAW_FILE_UNSUPPORTED ? std::string("unsupported or unreadable file format")
                                                    : std::string("camera raw: ") + libraw_strerror(rc)};
    return raw;
}

Picture read_raw(std::span<const std::uint8_t> bytes, Budget budget) {
    auto raw = raw_open(bytes);
    const auto& s = raw->imgdata.sizes;
    // Takes the larger of the full sensor frame and the visible area, before unpack allocates. A
    // 6000 x 4000 sensor is charged 24,000,000 * 22 = 528,000,000 bytes, plus the budget's extra.
    check_cost(std::max(s.raw_width, s.width), std::max(s.raw_height, s.height), kRawBytesPerPixel, budget);
    int rc = raw->unpack();
    if (rc == LIBRAW_SUCCESS) rc = raw->dcraw_process();
    if (rc != LIBRAW_SUCCESS) throw Failure{std::string("camera raw: ") + libraw_strerror(rc)};
    int err = 0;
    libraw_processed_image_t* img = raw->dcraw_make_mem_image(&err);
    if (!img) throw Failure{std::string("camera raw: ") + libraw_strerror(err)};
    // LibRaw allocated the bitmap and must free it; the holder does so on the throws below as
    // well.
    std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> hold(
        img, [](libraw_processed_image_t* p) { LibRaw::dcraw_clear_mem(p); });
    if (img->type != LIBRAW_IMAGE_BITMAP || (img->colors != 1 && img->colors != 3) ||
        (img->bits != 8 && img->bits != 16))
        throw Failure{"camera raw: unexpected output layout"};
    // Widened to 64 bits before multiplying. The bitmap must hold at least this much, and exactly
    // this much is copied.
    const std::uint64_t expected = std::uint64_t(img->width) * img->height * img->colors * (img->bits / 8);
    if (img->width == 0 || img->height == 0 || img->data_size < expected)
        throw Failure{"camera raw: unexpected output layout"};
    Picture pic;
    pic.width = img->width;
    pic.height = img->height;
    pic.channels = img->colors;
    pic.bits = img->bits;
    pic.data.assign(img->data, img->data + expected);
    return pic;
}

std::pair<std::uint32_t, std::uint32_t> raw_size(std::span<const std::uint8_t> bytes) {
    auto raw = raw_open(bytes);
    // Brings iwidth and iheight to the size of the developed picture, rotation included, without
    // unpacking the sensor data.
    raw->adjust_sizes_info_only();
    const auto& s = raw->imgdata.sizes;
    if (s.iwidth == 0 || s.iheight == 0) throw Failure{"camera raw: no picture size"};
    return {s.iwidth, s.iheight};
}

// ---- by content ----

enum class Kind { Jpeg, Png, Tiff, Other };

Kind kind_of(std::span<const std::uint8_t> bytes) {
    auto starts = [&](std::string_view sig) {
        // The signature's characters are compared as unsigned bytes: where char is signed, "\xFF"
        // is -1 and would never equal 255.
        return bytes.size() >= sig.size() && std::equal(sig.begin(), sig.end(), bytes.begin(), [](char a, std::uint8_t b) {
                   return std::uint8_t(a) == b;
               });
    };
    // FITS and XISF files stop here, where they would otherwise fall through to LibRaw as unknown
    // content.
    if (starts("SIMPLE  =") || starts("XISF0100")) throw Failure{"unsupported or unreadable file format"};
    if (starts("\xFF\xD8\xFF")) return Kind::Jpeg;
    if (starts("\x89PNG\r\n\x1A\n")) return Kind::Png;
    // The lengths are given because the signatures contain a zero byte, at which a view made from
    // the plain literal would end.
    if (starts(std::string_view("II\x2A\0", 4)) || starts(std::string_view("MM\0\x2A", 4))) return Kind::Tiff;
    return Kind::Other;
}

// TIFF-based camera raw (DNG, NEF, ...) goes to LibRaw first: its first IFD
// is often only a thumbnail. The second reader's failure is the one reported.
template <typename Tiff, typename Raw>
auto tiff_or_raw(bool raw_named, Tiff tiff, Raw raw) {
    if (raw_named) {
        try {
            return raw();
        } catch (const Failure&) {
            return tiff();
        }
    }
    try {
        return tiff();
    } catch (const Failure&) {
        return raw();
    }
}

}  // namespace

// The spans are read in place, and the returned picture owns its own copy of the pixels.
Picture decode(std::span<const std::uint8_t> bytes, bool raw_named, Budget budget) {
    switch (kind_of(bytes)) {
        case Kind::Jpeg: return read_jpeg(bytes, budget);
        case Kind::Png: return read_png(bytes, budget);
        case Kind::Tiff:
            return tiff_or_raw(raw_named, [&] { return read_tiff(bytes, budget); },
                               [&] { return read_raw(bytes, budget); });
        case Kind::Other: break;
    }
    return read_raw(bytes, budget);
}

std::pair<std::uint32_t, std::uint32_t> probe_size(std::span<const std::uint8_t> bytes, bool raw_named) {
    switch (kind_of(bytes)) {
        case Kind::Jpeg: return jpeg_size(bytes);
        case Kind::Png: return png_size(bytes);
        case Kind::Tiff: return tiff_or_raw(raw_named, [&] { return tiff_size(bytes); }, [&] { return raw_size(bytes); });
        case Kind::Other: break;
    }
    return raw_size(bytes);
}

// Expects 8-bit samples and does not check for them; main calls to_8bit first. Three channels are
// written as colour and any other count is described to libjpeg as grey.
std::vector<std::uint8_t> encode_jpeg(const Picture& pic, int quality) {
    jpeg_compress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(mem);
        throw Failure{std::string("JPEG: ") + err.text};
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &mem, &size);
    cinfo.image_width = pic.width;
    cinfo.image_height = pic.height;
    cinfo.input_components = int(pic.channels);
    cinfo.in_color_space = pic.channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
    // Needs in_color_space, from which it picks the file's colour space, and resets the quality,
    // so it stands between the two.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t row = std::size_t(pic.width) * pic.channels;
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW rp = const_cast<std::uint8_t*>(pic.data.data() + cinfo.next_scanline * row);
        jpeg_write_scanlines(&cinfo, &rp, 1);
    }
    // Flushes the last data; only after this do mem and size describe the complete file. The
    // buffer comes from malloc and stays the caller's to free.
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<std::uint8_t> bytes(mem, mem + size);
    std::free(mem);
    return bytes;
}

bool raw_name(const std::string& path) {
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    // A dot before the last slash belongs to a directory: "shots.nef/picture" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    std::string ext = path.substr(dot + 1);
    // tolower is undefined for negative values, which bytes above 127 would be where char is
    // signed. "IMG_1.NEF" is looked up as "nef".
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return sorvenna::image::is_camera_raw_extension(ext);
}

}  // namespace sorvenna_convert
