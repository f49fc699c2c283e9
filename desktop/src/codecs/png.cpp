// PNG through libpng: decode from memory, header size, RGBA encode.
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "codecs/internal.hpp"

namespace brevant::codecs {

namespace {

// The stream behind read_cb. `pos` never passes the end of `bytes`, which keeps the subtraction
// there from wrapping. The span is no copy, so the caller's bytes must outlive the decode.
struct Reader {
    std::span<const std::uint8_t> bytes;
    std::size_t pos = 0;
};

void read_cb(png_structp png, png_bytep out, png_size_t n) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(png));
    // libpng expects exactly n bytes and has no way to take fewer, so a short rest is an error.
    // png_error does not return.
    if (n > r->bytes.size() - r->pos) png_error(png, "truncated");
    std::memcpy(out, r->bytes.data() + r->pos, n);
    r->pos += n;
}

// libpng requires that an error handler never returns, so control jumps to the setjmp of the
// decode or encode in progress. The message is dropped; those functions give their own.
void error_cb(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void warning_cb(png_structp, png_const_charp) {}

}  // namespace

namespace detail {

std::expected<PictureInfo, std::string> png_decode_rows(std::span<const std::uint8_t> bytes,
                                                        const InfoSink& info_sink, const RowSink& rows, std::uint64_t limit) {
    if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return std::unexpected("not a PNG");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, error_cb, warning_cb);
    if (!png) return std::unexpected("PNG decoder unavailable");
    png_infop pi = png_create_info_struct(png);
    if (!pi) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return std::unexpected("PNG decoder unavailable");
    }
    Reader reader{bytes};
    // Everything with a destructor is declared before setjmp: a decode error
    // jumps back over the frames below.
    std::vector<std::uint8_t> buf;
    std::vector<png_bytep> ptrs;
    PictureInfo info;
    bool refused = false;
    std::string why;  // the layout's refusal, said in place of the decoder's
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &pi, nullptr);
        if (!why.empty()) return std::unexpected(why);
        return std::unexpected(refused ? "picture refused" : "PNG data cannot be decoded");
    }
    png_set_read_fn(png, &reader, read_cb);
    // libpng's default limits on width and height are lower. These admit the largest size the
    // format allows and leave the decision to check_layout.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_set_chunk_malloc_max(png, 64u << 20);
    png_read_info(png, pi);
    const int bit_depth = png_get_bit_depth(png, pi);
    const int color = png_get_color_type(png, pi);
    // From here to png_read_update_info the output is steered to 8- or 16-bit grey or RGB, with
    // alpha where the file has it or a tRNS chunk gives it. A palette picture with tRNS comes out
    // with four channels.
    if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (color == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, pi, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (bit_depth == 16) png_set_swap(png);  // little-endian samples
    const int passes = png_set_interlace_handling(png);
    // Applies the requested transforms to the info struct, so it must come after them. The getters
    // below then describe the rows as delivered: a 4-bit palette picture without tRNS reports
    // three channels of 8 bits.
    png_read_update_info(png, pi);
    info.width = png_get_image_width(png, pi);
    info.height = png_get_image_height(png, pi);
    info.channels = png_get_channels(png, pi);
    info.sample = png_get_bit_depth(png, pi) == 16 ? Sample::U16 : Sample::U8;
    if (auto ok = check_layout(info, limit); !ok) why = ok.error();
    if (!why.empty()) png_error(png, "too large");
    // The buffers below are sized by row_bytes(), while libpng writes rows of its own size, so a
    // larger one would run past the end.
    if (png_get_rowbytes(png, pi) != info.row_bytes()) png_error(png, "row size");
    if (info_sink && !info_sink(info)) {
        refused = true;
        png_error(png, "refused");
    }
    const std::size_t row = std::size_t(info.row_bytes());
    // Interlaced: the passes fill in pixels across the whole picture, so the rows are held until
    // the last pass is done and go out as one band.
    if (passes > 1) {
        buf.resize(row * info.height);
        ptrs.resize(info.height);
        for (std::uint32_t y = 0; y < info.height; ++y) ptrs[y] = buf.data() + y * row;
        png_read_image(png, ptrs.data());
        rows(buf);
    } else {
        // About 1 MiB of rows at a time, and at least one: a row of 12000 bytes gives 87 rows. The
        // row is not 0 here, as check_layout has refused that.
        const std::uint32_t band = std::max<std::uint32_t>(1, std::uint32_t((1u << 20) / row));
        buf.resize(row * std::min(band, info.height));
        for (std::uint32_t y = 0; y < info.height;) {
            const std::uint32_t n = std::min(band, info.height - y);
            for (std::uint32_t k = 0; k < n; ++k) png_read_row(png, buf.data() + k * row, nullptr);
            rows(std::span<const std::uint8_t>(buf.data(), n * row));
            y += n;
        }
    }
    // Reads the chunks after the pixels. An error here fails the call although the rows have
    // already gone to the sink.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &pi, nullptr);
    return info;
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> png_size(std::span<const std::uint8_t> h) {
    // Signature, then the IHDR chunk: length, "IHDR", width, height.
    if (h.size() < 24 || png_sig_cmp(h.data(), 0, 8) != 0 || std::memcmp(h.data() + 12, "IHDR", 4) != 0)
        return std::unexpected("not a PNG");
    auto be32 = [&](std::size_t at) {
        return std::uint32_t(h[at]) << 24 | std::uint32_t(h[at + 1]) << 16 | std::uint32_t(h[at + 2]) << 8 | h[at + 3];
    };
    const std::uint32_t w = be32(16), hh = be32(20);
    if (!w || !hh || w > 0x7fffffffu || hh > 0x7fffffffu) return std::unexpected("PNG without size");
    return std::pair{w, hh};
}

}  // namespace detail

namespace {

void write_cb(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}
// A vector has nothing to flush, yet the function has to be given: with a null one libpng may fall
// back to its own, which treats the io pointer as a FILE.
void flush_cb(png_structp) {}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_rgba_png(std::uint32_t width, std::uint32_t height,
                                                                      std::span<const std::uint8_t> rgba) {
    if (!width || !height || rgba.size() != std::size_t(width) * height * 4)
        return std::unexpected("could not build the picture");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, error_cb, warning_cb);
    if (!png) return std::unexpected("PNG encoder unavailable");
    png_infop pi = png_create_info_struct(png);
    std::vector<std::uint8_t> out;
    if (!pi || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &pi);
        return std::unexpected("PNG encode failed");
    }
    png_set_write_fn(png, &out, write_cb, flush_cb);
    // Overlays are mostly transparent: fast deflate with the Sub filter packs
    // them nearly as small as the slow settings, in a fraction of the time.
    png_set_compression_level(png, 2);
    png_set_filter(png, 0, PNG_FILTER_SUB);
    png_set_IHDR(png, pi, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, pi);
    const std::size_t row = std::size_t(width) * 4;
    for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, const_cast<png_bytep>(&rgba[y * row]));
    // Writes the closing chunk; `out` is not a complete PNG before this.
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &pi);
    return out;
}

}  // namespace brevant::codecs
