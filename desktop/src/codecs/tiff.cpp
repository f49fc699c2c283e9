// TIFF through libtiff: streaming decode of strips and tiles, header size,
// and the 8-bit RGB writer.
#include <tiffio.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <tbb/task_group.h>

#include <fmt/format.h>

#include "codecs/internal.hpp"
#include "job.hpp"
#include "suite_files.hpp"

namespace brevant::codecs {

namespace fs = std::filesystem;

// libtiff's handlers are global to the process, and the default ones print to stderr. call_once
// lets the opening and writing functions call this freely, from several threads too.
void quiet_libtiff() {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
}

namespace {

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// Bytes in memory as a read-only libtiff stream.
struct MemStream {
    // The caller's bytes, not a copy. The open TIFF holds the MemStream by address, so both must
    // outlive it.
    std::span<const std::uint8_t> bytes;
    std::uint64_t pos = 0;
};

tsize_t mem_read(thandle_t h, tdata_t buf, tsize_t n) {
    auto* m = static_cast<MemStream*>(h);
    // A seek may leave `pos` past the end, so this test also keeps the subtraction below from
    // wrapping. 0 reads as the end of the data.
    if (n < 0 || m->pos >= m->bytes.size()) return 0;
    const std::uint64_t k = std::min<std::uint64_t>(std::uint64_t(n), m->bytes.size() - m->pos);
    std::memcpy(buf, m->bytes.data() + m->pos, std::size_t(k));
    m->pos += k;
    return tsize_t(k);
}
tsize_t mem_write(thandle_t, tdata_t, tsize_t) { return -1; }
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<MemStream*>(h);
    std::uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : m->bytes.size();
    std::uint64_t p;
    // Going past the end is allowed, as with a file; mem_read then finds nothing. A sum that
    // overflows leaves the position unchanged.
    if (__builtin_add_overflow(base, std::uint64_t(off), &p)) return toff_t(-1);
    m->pos = p;
    return p;
}
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemStream*>(h)->bytes.size(); }
int mem_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void mem_unmap(thandle_t, tdata_t, toff_t) {}

// `path` wins when it is given; `mem` is read when it is null. The "m" in the mode turns off
// memory mapping, so a file that shrinks during the decode gives a failed read, not a fault on a
// mapped page.
TiffPtr open_tiff(const fs::path* path, MemStream* mem) {
    quiet_libtiff();
    if (path) return TiffPtr(TIFFOpen(path->c_str(), "rm"));
    return TiffPtr(TIFFClientOpen("memory", "rm", mem, mem_read, mem_write, mem_seek, mem_close, mem_size, mem_map,
                                  mem_unmap));
}

// The largest factor by which each compression can expand what it stores.
std::uint64_t max_expansion(std::uint16_t compression) {
    switch (compression) {
        case COMPRESSION_NONE: return 1;
        case COMPRESSION_PACKBITS: return 64;  // two bytes give at most 128
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE: return 1040;  // Deflate's limit is 1032:1
        case COMPRESSION_LZW: return 4096;      // a 9..12-bit code yields under 4096 bytes
        default: return 0;                      // not known: no bound from the stored bytes
    }
}

// Under this many decoded bytes a picture is never refused by its geometry.
constexpr std::uint64_t kGeometryFloor = 1ull << 20;

// Refuses a header that asks for more than the file could ever decode to:
// the strips (or tiles) as they lie inside the file, expanded by the most
// their compression allows, must hold the whole picture. A file cut short
// keeps its header's size and loses its strips' bytes, so it is refused too.
std::expected<void, std::string> check_geometry(TIFF* t, const PictureInfo& info, std::uint64_t file_size) {
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    const std::uint64_t expand = max_expansion(compression);
    if (expand == 0) return {};
    const bool tiled = TIFFIsTiled(t);
    const std::uint32_t count = tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
    std::uint64_t* offsets = nullptr;
    std::uint64_t* sizes = nullptr;
    if (!TIFFGetField(t, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) ||
        !TIFFGetField(t, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &sizes) || !offsets || !sizes)
        return std::unexpected(std::string("TIFF without strip offsets"));
    std::uint64_t stored = 0;
    // The part inside the file counts: in a file of 1000 bytes, a strip of 300 at offset 900 adds
    // 100 and one at offset 1200 adds nothing. The offset is tested first because the subtraction
    // would otherwise wrap.
    for (std::uint32_t i = 0; i < count; ++i)
        if (offsets[i] < file_size) stored += std::min<std::uint64_t>(sizes[i], file_size - offsets[i]);
    const auto capacity = mul_u64(stored, expand).value_or(~0ull);
    const auto full = mul_u64(info.row_bytes(), info.height).value_or(~0ull);
    // 10000 x 10000 pixels of 8-bit RGB need 300000000 bytes. With 1000000 bytes stored, an
    // uncompressed file is refused, while Deflate could yield 1040000000 and passes. A need of up
    // to 1 MiB passes whatever is stored.
    if (full > std::max(capacity, kGeometryFloor))
        return std::unexpected(fmt::format("impossible geometry: {} x {} pixels need {} bytes, but the {} in the "
                                           "file hold at most {} (is the file cut short?)",
                                           info.width, info.height, full, tiled ? "tiles" : "strips", capacity));
    return {};
}

std::expected<PictureInfo, std::string> layout(TIFF* t, std::uint64_t limit) {
    std::uint32_t w = 0, h = 0;
    std::uint16_t spp = 1, bps = 1, fmt = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG, photo = 0;
    if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h))
        return std::unexpected("TIFF without size");
    // These tags may be absent, and libtiff then supplies the defaults of the format. For the
    // sample size that is one bit, so a file without the tag ends as an unsupported sample format
    // below.
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &fmt);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    // Photometric has no default to fall back on, so a file without it is taken as RGB from three
    // samples up and as grey with black at zero otherwise.
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photo)) photo = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    // The readers below copy interleaved pixels; separate planes would have to be merged from one
    // strip or tile per channel.
    if (planar != PLANARCONFIG_CONTIG) return std::unexpected("planar TIFF not supported");
    PictureInfo info;
    info.width = w;
    info.height = h;
    info.channels = spp;
    if (bps == 8 && fmt == SAMPLEFORMAT_UINT)
        info.sample = Sample::U8;
    else if (bps == 16 && fmt == SAMPLEFORMAT_UINT)
        info.sample = Sample::U16;
    else if (bps == 32 && fmt == SAMPLEFORMAT_IEEEFP)
        info.sample = Sample::F32;
    else
        return std::unexpected("TIFF sample format not supported");
    // Palette pictures and grey with white at zero are refused: their values would need a look-up
    // or an inversion, and the decoder hands samples on as stored.
    const bool grey = photo == PHOTOMETRIC_MINISBLACK && (spp == 1 || spp == 2);
    const bool rgb = photo == PHOTOMETRIC_RGB && (spp == 3 || spp == 4);
    if (!grey && !rgb) return std::unexpected("TIFF colour layout not supported");
    // What the file holds first: a forged or cut-short size is named as such.
    if (auto ok = check_geometry(t, info, std::uint64_t(TIFFGetSizeProc(t)(TIFFClientdata(t)))); !ok)
        return std::unexpected(ok.error());
    // A zero width or height passes the geometry check, since it needs no bytes, and is caught
    // here.
    if (auto ok = detail::check_layout(info, limit); !ok) return std::unexpected(ok.error());
    return info;
}

}  // namespace

namespace detail {

std::expected<PictureInfo, std::string> tiff_decode_rows(const fs::path* path, std::span<const std::uint8_t> bytes,
                                                         const InfoSink& info_sink, const RowSink& rows,
                                                         std::uint64_t limit) {
    // Declared before the TiffPtr so that it is destroyed after it: the open TIFF keeps its
    // address until it is closed.
    MemStream mem{bytes};
    TiffPtr t = open_tiff(path, &mem);
    if (!t) return std::unexpected("not a readable TIFF");
    auto info = layout(t.get(), limit);
    if (!info) return info;
    if (info_sink && !info_sink(*info)) return std::unexpected("picture refused");
    const std::uint64_t row = info->row_bytes();
    if (TIFFIsTiled(t.get())) {
        std::uint32_t tw = 0, th = 0;
        TIFFGetField(t.get(), TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(t.get(), TIFFTAG_TILELENGTH, &th);
        if (tw == 0 || th == 0) return std::unexpected("TIFF tiles without size");
        if (tw > info->width + 16 || th > info->height + 16) return std::unexpected("TIFF tiles larger than the picture");
        // `row` is the width times the bytes of a pixel, so the division is exact: 8-bit RGB with
        // tiles 256 wide gives 3 * 256 = 768.
        const std::uint64_t tile_row = row / info->width * tw;
        const auto tile_bytes = mul_u64(tile_row, th);
        const auto band_bytes = mul_u64(row, th);
        // libtiff's own tile size has to equal the computed one, because the copy below steps
        // through the tile by tile_row and would pick up the wrong bytes otherwise.
        if (!tile_bytes || !band_bytes || *tile_bytes > limit || *band_bytes > limit ||
            std::uint64_t(TIFFTileSize64(t.get())) != *tile_bytes)
            return std::unexpected("TIFF tiles too large");
        std::vector<std::uint8_t> tile(static_cast<std::size_t>(*tile_bytes)), band(static_cast<std::size_t>(*band_bytes));
        const std::uint64_t px = row / info->width;
        // One round per row of tiles: they are spread into `band`, which is then handed on as
        // whole picture rows. The buffer is used again in the next round, so the sink must not
        // keep the span.
        for (std::uint32_t y0 = 0; y0 < info->height; y0 += th) {
            const std::uint32_t nrows = std::min(th, info->height - y0);
            for (std::uint32_t x0 = 0; x0 < info->width; x0 += tw) {
                const ttile_t idx = TIFFComputeTile(t.get(), x0, y0, 0, 0);
                if (TIFFReadEncodedTile(t.get(), idx, tile.data(), tmsize_t(tile.size())) < 0)
                    return std::unexpected("TIFF tile cannot be decoded");
                // Edge tiles are stored at full size with padding. A picture 1000 wide with tiles
                // 256 wide takes 1000 - 768 = 232 columns from the last one, and nrows cuts the
                // bottom in the same way.
                const std::uint32_t ncols = std::min(tw, info->width - x0);
                for (std::uint32_t r = 0; r < nrows; ++r)
                    std::memcpy(&band[r * row + x0 * px], &tile[r * tile_row], std::size_t(ncols * px));
            }
            rows(std::span<const std::uint8_t>(band.data(), std::size_t(nrows * row)));
        }
        return info;
    }
    std::uint32_t rps = 0;
    TIFFGetFieldDefaulted(t.get(), TIFFTAG_ROWSPERSTRIP, &rps);
    // The tag defaults to the largest 32-bit value, meaning one strip for the whole picture, and a
    // 0 would keep y from advancing. Both become the height, which also bounds the buffer.
    if (rps == 0 || rps > info->height) rps = info->height;
    const auto strip_bytes = mul_u64(row, rps);
    if (!strip_bytes || *strip_bytes > limit) return std::unexpected("TIFF strips too large");
    std::vector<std::uint8_t> strip(static_cast<std::size_t>(*strip_bytes));
    const tstrip_t nstrips = TIFFNumberOfStrips(t.get());
    std::uint32_t y = 0;
    for (tstrip_t s = 0; s < nstrips && y < info->height; ++s) {
        const std::uint32_t nrows = std::min(rps, info->height - y);
        const tmsize_t want = tmsize_t(nrows * row);
        const tmsize_t got = TIFFReadEncodedStrip(t.get(), s, strip.data(), want);
        // A failed read gives -1 and a truncated strip gives fewer bytes. Both end the decode,
        // since the buffer could still hold rows of the strip before.
        if (got < want) return std::unexpected("TIFF strip cannot be decoded");
        rows(std::span<const std::uint8_t>(strip.data(), std::size_t(want)));
        y += nrows;
    }
    // The loop stops at the last row, so surplus strips are ignored, but strips that run out early
    // leave rows missing.
    if (y < info->height) return std::unexpected("TIFF has too few strips");
    return info;
}

// Asks for the size tags and skips layout(), so a size comes back even for kinds of TIFF that
// tiff_decode_rows refuses.
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> tiff_size(const fs::path& path) {
    TiffPtr t = open_tiff(&path, nullptr);
    if (!t) return std::unexpected(path.string() + ": not a readable TIFF");
    std::uint32_t w = 0, h = 0;
    if (!TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &h) || !w || !h)
        return std::unexpected(path.string() + ": TIFF without size");
    return std::pair{w, h};
}

}  // namespace detail

// Runs check_geometry on the header without decoding a pixel. layout() is bypassed, so planar,
// palette and other kinds that tiff_decode_rows refuses are not turned away for their format.
// Success does not mean that the pixels decode.
std::expected<void, std::string> tiff_holds_its_picture(const fs::path& path) {
    TiffPtr t = open_tiff(&path, nullptr);
    if (!t) return std::unexpected(std::string("not a readable TIFF"));
    std::uint32_t w = 0, h = 0;
    std::uint16_t spp = 1, bps = 8;
    if (!TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &h))
        return std::unexpected(std::string("TIFF without size"));
    TIFFGetFieldDefaulted(t.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t.get(), TIFFTAG_BITSPERSAMPLE, &bps);
    PictureInfo info;
    info.width = w;
    info.height = h;
    // At least one byte a pixel: the RGBA reader's bound for any layout.
    info.channels = std::max<std::uint32_t>(1, std::min<std::uint32_t>(4, (std::uint32_t(spp) * bps + 7) / 8));
    return check_geometry(t.get(), info, std::uint64_t(TIFFGetSizeProc(t.get())(TIFFClientdata(t.get()))));
}

namespace {

// Writes the pixels strip by strip, each strip straight from the rows that
// `rows(y0, n)` hands back (n whole rows from y0, valid until the next call).
// An uncompressed strip in host order is the rows' bytes as they stand, so it
// goes out as a raw strip: the file is the one scanline writing would give.
// Errors name `shown` (the file asked for, where `path` may be its temporary
// name) and carry the errno a failing write(2) inside the library left, so a
// full disk says so.
template <class Rows>
std::expected<void, std::string> write_rgb_tiff_strips(const fs::path& path, const fs::path& shown,
                                                       std::uint32_t width, std::uint32_t height, int bits,
                                                       const std::function<void(TIFF*)>& tags, std::uint32_t band,
                                                       Rows&& rows) {
    quiet_libtiff();
    const std::size_t row = std::size_t(width) * 3 * std::size_t(bits / 8);
    const auto cannot = [&] {
        const int err = errno;
        return std::unexpected(err ? fmt::format("{}: cannot write: {}", shown.string(), std::strerror(err))
                                   : shown.string() + ": cannot write");
    };
    // Cleared here and again before the later writes, so that an errno left by unrelated earlier
    // work is not reported as the cause.
    errno = 0;
    TiffPtr t(TIFFOpen(path.c_str(), "w"));
    if (!t) return cannot();
    TIFFSetField(t.get(), TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t.get(), TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t.get(), TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t.get(), TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t.get(), TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(t.get(), TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    // With 0 as the request, libtiff picks the strip height from the size of a row, so this has to
    // come after the width, samples and bits are set.
    TIFFSetField(t.get(), TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t.get(), 0));
    // The caller's tags come last and override those above, which is why the strip height is read
    // back next. They must leave the size, sample layout and compression alone, as the rows go out
    // unconverted.
    if (tags) tags(t.get());
    std::uint32_t rps = 0;
    TIFFGetFieldDefaulted(t.get(), TIFFTAG_ROWSPERSTRIP, &rps);
    if (rps == 0 || rps > height) rps = std::max<std::uint32_t>(height, 1);
    // Whole strips per band, so no strip spans two bands.
    band = std::max<std::uint32_t>(1, band / rps) * rps;
    // A raw strip skips libtiff's byte swapping, so it is right only when the file has the host's
    // byte order. Otherwise the rows go through the scanline writer.
    const bool raw = !TIFFIsByteSwapped(t.get());
    // The band is now a multiple of the strip height: 58 rows asked for with strips of 8 have
    // become 56, and a band smaller than a strip has become one strip. `rows` must therefore go by
    // the n it is given, not by the band its caller asked for.
    for (std::uint32_t y0 = 0; y0 < height; y0 += band) {
        const std::uint32_t n = std::min(band, height - y0);
        const std::uint8_t* p = rows(y0, n);
        for (std::uint32_t y = y0; y < y0 + n; y += rps) {
            const std::uint32_t k = std::min(rps, y0 + n - y);
            const std::uint8_t* s = p + std::size_t(y - y0) * row;
            errno = 0;
            if (raw) {
                if (TIFFWriteRawStrip(t.get(), TIFFComputeStrip(t.get(), y, 0), const_cast<std::uint8_t*>(s),
                                      tmsize_t(k * row)) < 0)
                    return cannot();
                continue;
            }
            for (std::uint32_t r = 0; r < k; ++r)
                if (TIFFWriteScanline(t.get(), const_cast<std::uint8_t*>(s + r * row), y + r, 0) < 0)
                    return cannot();
        }
    }
    errno = 0;
    // Written explicitly, because the close in TiffPtr returns no result and a directory that
    // failed there would go unnoticed.
    if (!TIFFWriteDirectory(t.get())) return cannot();
    return {};
}

// Writes to a temporary file beside the target and renames it into place (the suite's output rule).
template <class Write>
std::expected<void, std::string> replacing(const fs::path& named, Write&& write) {
    auto target = suite_files::resolve_output(named.string());
    if (!target) return std::unexpected(target.error());
    auto temp = suite_files::create_temporary(*target, named.string());
    if (!temp) return std::unexpected(temp.error());
    ::close(temp->fd);
    temp->fd = -1;
    // The writer names `named`, never the temporary file.
    if (auto w = write(fs::path(temp->path)); !w) {
        ::unlink(temp->path.c_str());
        return w;
    }
    // The writer has returned, so its TiffPtr has closed the file and libtiff holds nothing back
    // when the file takes its final name.
    if (auto done = suite_files::commit_temporary(*temp, *target, named.string()); !done) {
        ::unlink(temp->path.c_str());
        return done;
    }
    return {};
}

std::expected<void, std::string> write_rgb_tiff_as(const fs::path& path, const fs::path& shown, std::uint32_t width,
                                                   std::uint32_t height, int bits, std::span<const std::uint8_t> rgb,
                                                   const std::function<void(TIFF*)>& tags) {
    const std::size_t row = std::size_t(width) * 3 * std::size_t(bits / 8);
    // The strip writer does no bounds check on the pointers it gets, so the size of the buffer is
    // settled here.
    if ((bits != 8 && bits != 16) || rgb.size() != row * height) return std::unexpected("could not build the picture");
    return write_rgb_tiff_strips(path, shown, width, height, bits, tags, std::max<std::uint32_t>(height, 1),
                                 [&](std::uint32_t y0, std::uint32_t) { return rgb.data() + std::size_t(y0) * row; });
}

}  // namespace

// Writes to `path` directly, without a temporary file, so a failed write can leave an incomplete
// file under that name. The writers that end in _replacing go through `replacing` instead.
std::expected<void, std::string> write_rgb_tiff(const fs::path& path, std::uint32_t width, std::uint32_t height,
                                                int bits, std::span<const std::uint8_t> rgb,
                                                const std::function<void(TIFF*)>& tags) {
    return write_rgb_tiff_as(path, path, width, height, bits, rgb, tags);
}

std::expected<void, std::string> write_rgb8_tiff(const fs::path& path, std::uint32_t width, std::uint32_t height,
                                                 std::span<const std::uint8_t> rgb) {
    return write_rgb_tiff(path, width, height, 8, rgb);
}

// Returns the message when the picture is too big and nullopt when it fits. 40000 x 40000 pixels
// at 3 bytes make 4.8 GB and are refused. A product that overflows counts as too big, and the
// figure in the message is then worked out in floating point.
std::optional<std::string> classic_tiff_refusal(const fs::path& path, std::uint64_t width, std::uint64_t height,
                                                std::uint64_t bytes_per_pixel) {
    const auto bytes = mul_u64(mul_u64(width, height).value_or(~0ull), bytes_per_pixel);
    if (bytes && *bytes <= kClassicTiffSampleBytes) return std::nullopt;
    const double gb = bytes ? double(*bytes) / 1e9 : double(width) * double(height) * double(bytes_per_pixel) / 1e9;
    return fmt::format("{}: a picture of {} x {} pixels needs {:.1f} GB as a TIFF, more than the 4 GB a classic TIFF "
                       "file can hold",
                       path.string(), width, height, gb);
}

std::expected<void, std::string> write_rgb8_tiff_replacing(const fs::path& path, std::uint32_t width,
                                                           std::uint32_t height, std::span<const std::uint8_t> rgb) {
    // Asked before `replacing`, so a refused picture creates no temporary file.
    if (auto no = classic_tiff_refusal(path, width, height, 3)) return std::unexpected(*no);
    if (rgb.size() != std::size_t(width) * height * 3) return std::unexpected("could not build the picture");
    return replacing(path, [&](const fs::path& temp) { return write_rgb_tiff_as(temp, path, width, height, 8, rgb, {}); });
}

std::expected<void, std::string> write_rgb16_tiff_replacing(const fs::path& path, std::uint32_t width,
                                                            std::uint32_t height, std::span<const std::uint16_t> rgb) {
    if (auto no = classic_tiff_refusal(path, width, height, 6)) return std::unexpected(*no);
    if (rgb.size() != std::size_t(width) * height * 3) return std::unexpected("could not build the picture");
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(rgb.data()), rgb.size_bytes());
    return replacing(path, [&](const fs::path& temp) { return write_rgb_tiff_as(temp, path, width, height, 16, bytes, {}); });
}

// `fill` is called for one band at a time, from top to bottom. After the first band it may run on
// a pool thread, so it must not depend on the calling thread.
std::expected<void, std::string> write_rgb16_tiff_replacing(const fs::path& path, std::uint32_t width,
                                                            std::uint32_t height, const Rgb16Rows& fill) {
    if (auto no = classic_tiff_refusal(path, width, height, 6)) return std::unexpected(*no);
    // Bands of about 1 MiB in two buffers: the next band is filled on the
    // pool while this one is written, and no buffer of the whole picture is
    // ever made.
    const std::size_t row = std::size_t(width) * 3;
    // `row` counts samples here. A width of 6000 gives 18000, so 1048576 / 18000 = 58 rows; a
    // width of 10 would give 34952 and is held to 4096. A row of more than 1048576 samples still
    // gets a band of one.
    const std::uint32_t band = std::uint32_t(std::clamp<std::size_t>((std::size_t(1) << 20) / std::max<std::size_t>(row, 1), 1, 4096));
    std::vector<std::uint16_t> bufs[2];
    return replacing(path, [&](const fs::path& temp) {
        tbb::task_group next;
        bool first = true;
        auto start = [&](std::uint32_t y0, std::uint32_t n) {
            bufs[1].resize(std::size_t(n) * row);
            // y0 and n are copied, since start() can return before the task has run. The rest is
            // captured by reference and has to stay alive until a wait.
            next.run([&, y0, n] { fill(y0, n, bufs[1].data()); });
        };
        auto result = write_rgb_tiff_strips(temp, path, width, height, 16, {}, band, [&](std::uint32_t y0, std::uint32_t n) {
            if (first) {
                bufs[0].resize(std::size_t(n) * row);
                fill(y0, n, bufs[0].data());
                first = false;
            } else {
                // The task looks up bufs[1] when it runs, so it must be finished before the swap.
                // Afterwards bufs[0] holds the band asked for and bufs[1] is free for the next
                // one.
                next.wait();
                std::swap(bufs[0], bufs[1]);
            }
            // The band started here has to match the next call. With 150 rows in bands of 64, the
            // call for row 0 starts (64, 64), the one for row 64 starts (128, 22), and the one for
            // row 128 starts nothing.
            if (y0 + n < height) start(y0 + n, std::min(n, height - y0 - n));
            return reinterpret_cast<const std::uint8_t*>(bufs[0].data());
        });
        // A write error can end the strip writer while a fill is still running. The task group
        // must not be destroyed before that task is done, nor may the buffer it writes to.
        next.wait();
        return result;
    });
}

}  // namespace brevant::codecs
