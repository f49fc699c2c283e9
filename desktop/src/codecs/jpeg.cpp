// JPEG through libjpeg-turbo: decode from memory and header size.
#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <jerror.h>

#include <csetjmp>
#include <cstdlib>

#include <fmt/format.h>

#include "codecs/internal.hpp"

namespace brevant::codecs::detail {

// Decodes JPEG data in memory to grey or RGB rows handed on in bands, reads a picture's size from
// its header, and encodes RGB rows to a JPEG in memory. libjpeg reports fatal errors through a
// callback that must not return, so each function installs its own error manager and sets a jump
// point before it creates the codec object. A failure anywhere in the library then lands in that
// function's setjmp branch, which destroys the object and returns an error text. The decoder also
// jumps there itself when the layout or the caller refuses the picture.
struct ErrorMgr {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    bool cut = false;  // the data ended before the last row
};

// The cast holds only while pub is the first member of ErrorMgr. libjpeg's default handler would
// end the process.
void error_exit(j_common_ptr c) { std::longjmp(reinterpret_cast<ErrorMgr*>(c->err)->jump, 1); }
void output_message(j_common_ptr) {}

// Warnings are passed over, except the end of the data before the last row:
// libjpeg would fill the rest of the picture with grey.
void cut_is_an_error(j_common_ptr c, int level) {
    // Negative levels are libjpeg's warnings; zero and above are trace messages.
    if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) {
        reinterpret_cast<ErrorMgr*>(c->err)->cut = true;
        error_exit(c);
    }
}

std::expected<PictureInfo, std::string> jpeg_decode_rows(std::span<const std::uint8_t> bytes,
                                                         const InfoSink& info_sink, const RowSink& rows, std::uint64_t limit) {
    jpeg_decompress_struct d{};
    ErrorMgr err{};
    d.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = error_exit;
    err.pub.output_message = output_message;
    err.pub.emit_message = cut_is_an_error;
    std::vector<std::uint8_t> buf;
    PictureInfo info;
    bool refused = false;
    std::string why;  // the layout's refusal, said in place of the decoder's
    // Set before jpeg_create_decompress, which can itself fail; destroying the still zeroed object
    // is harmless then.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&d);
        if (!why.empty()) return std::unexpected(why);
        return std::unexpected(refused     ? "picture refused"
                               : err.cut ? "Premature end of JPEG file"
                                           : "JPEG data cannot be decoded");
    }
    jpeg_create_decompress(&d);
    // Bounds libjpeg's own working memory, which grows with the picture for progressive files;
    // `limit` bounds only the decoded samples.
    d.mem->max_memory_to_use = long(1) << 31;
    jpeg_mem_src(&d, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&d, TRUE);
    // libjpeg has no conversion from CMYK or YCCK to RGB, so these are turned away by name before
    // the output colour space is chosen.
    if (d.jpeg_color_space == JCS_CMYK || d.jpeg_color_space == JCS_YCCK) {
        jpeg_destroy_decompress(&d);
        return std::unexpected("CMYK JPEG not supported");
    }
    d.out_color_space = d.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&d);
    // The output fields are filled in by jpeg_start_decompress, so they cannot be read earlier.
    info.width = d.output_width;
    info.height = d.output_height;
    info.channels = std::uint32_t(d.output_components);
    info.sample = Sample::U8;
    // Checked before the sink hears of the picture and before the band buffer is allocated.
    if (auto ok = check_layout(info, limit); !ok) why = ok.error();
    if (!why.empty()) std::longjmp(err.jump, 1);
    if (info_sink && !info_sink(info)) {
        refused = true;
        std::longjmp(err.jump, 1);
    }
    const std::size_t row = std::size_t(info.row_bytes());
    // As many whole rows as fit in 1 MiB, at least one: 4000 RGB pixels make rows of 12000 bytes,
    // so 87 rows a band. A picture 200 rows high then arrives as 87, 87 and 26 rows.
    const std::uint32_t band = std::max<std::uint32_t>(1, std::uint32_t((1u << 20) / row));
    buf.resize(row * std::min(band, info.height));
    while (d.output_scanline < d.output_height) {
        const std::uint32_t start = d.output_scanline;
        const std::uint32_t n = std::min(band, d.output_height - start);
        std::uint32_t done = 0;
        while (done < n) {
            JSAMPROW r = buf.data() + done * row;
            if (jpeg_read_scanlines(&d, &r, 1) != 1) std::longjmp(err.jump, 1);
            ++done;
        }
        // The buffer is reused for the next band, so the span is good only during the call.
        rows(std::span<const std::uint8_t>(buf.data(), n * row));
    }
    // Reads on to the end-of-image marker and can still fail after the sink has had every row;
    // only a returned PictureInfo means success.
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return info;
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> jpeg_size(std::span<const std::uint8_t> bytes) {
    jpeg_decompress_struct d{};
    ErrorMgr err{};
    d.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = error_exit;
    err.pub.output_message = output_message;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&d);
        return std::unexpected("JPEG header cannot be read");
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&d, TRUE);
    std::pair<std::uint32_t, std::uint32_t> out{d.image_width, d.image_height};
    jpeg_destroy_decompress(&d);
    if (!out.first || !out.second) return std::unexpected("JPEG without size");
    return out;
}

}  // namespace brevant::codecs::detail

namespace brevant::codecs {

std::optional<std::string> jpeg_size_refusal(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0 || width > 65535 || height > 65535)
        return fmt::format("JPEG cannot hold {}x{} pixels (at most 65535 on a side)", width, height);
    return std::nullopt;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_rgb_jpeg(std::uint32_t width, std::uint32_t height,
                                                                      std::span<const std::uint8_t> rgb,
                                                                      int quality) {
    if (auto refused = jpeg_size_refusal(width, height)) return std::unexpected(*refused);
    // The rows are passed to libjpeg as bare pointers, so this check is what keeps its reads
    // inside `rgb`.
    if (rgb.size() != std::size_t(width) * height * 3) return std::unexpected("JPEG samples do not match the size");
    jpeg_compress_struct c{};
    detail::ErrorMgr err{};
    c.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = detail::error_exit;
    err.pub.output_message = detail::output_message;
    // Null until jpeg_mem_dest allocates, so the error branch can free it at any point.
    // jpeg_destroy_compress leaves this buffer to the caller.
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&c);
        std::free(mem);
        return std::unexpected("JPEG encoding failed");
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = width;
    c.image_height = height;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    // Must follow jpeg_set_defaults, which would otherwise leave the colour components at half
    // resolution in both directions.
    for (int i = 0; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    c.write_JFIF_header = TRUE;
    c.density_unit = 0;  // aspect ratio only
    c.X_density = c.Y_density = 1;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb.data() + std::size_t(c.next_scanline) * width * 3);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    // `mem` and `size` describe the finished stream only after jpeg_finish_compress.
    std::vector<std::uint8_t> out(mem, mem + size);
    jpeg_destroy_compress(&c);
    std::free(mem);
    return out;
}

}  // namespace brevant::codecs
