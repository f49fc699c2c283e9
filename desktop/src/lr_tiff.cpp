/*
 * Rewrites a TIFF as 16-bit RGB and carries over its text tags, resolution and ICC profile. The
 * size is checked first, then the samples are decoded into one interleaved buffer, which the
 * writer receives as bytes together with a callback that copies the tags. The source handle stays
 * open until the write returns, because the callback reads the tags from it.
 */
#include "lr_tiff.hpp"

#include <tiffio.h>

#include <memory>
#include <vector>

#include "codecs.hpp"

namespace brevant::lr_tiff {

namespace fs = std::filesystem;

namespace {

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// The source as interleaved 16-bit RGB: exact for 8- and 16-bit grey and RGB
// layouts, through libtiff's RGBA reader (8 bits widened) for everything else.
std::expected<std::vector<std::uint16_t>, std::string> read_rgb16(TIFF* t, const fs::path& source, std::uint32_t w,
                                                                  std::uint32_t h) {
    // The caller has already bounded w × h × 6 bytes, so neither this product nor the buffer can
    // run away.
    const std::size_t n = std::size_t(w) * h;
    std::vector<std::uint16_t> out(n * 3);
    // Decodes by path, apart from the open handle `t`, which serves just the RGBA fallback below.
    auto pic = codecs::decode_file(source);
    if (pic && (pic->info.sample == codecs::Sample::U8 || pic->info.sample == codecs::Sample::U16)) {
        const std::uint32_t c = pic->info.channels;
        const bool wide = pic->info.sample == codecs::Sample::U16;
        auto at = [&](std::size_t i, std::uint32_t k) -> std::uint16_t {
            // 257 maps the 8-bit range exactly onto 16 bits: 255 becomes 65535 and 128 becomes
            // 32896.
            if (!wide) return std::uint16_t(pic->samples[i * c + k] * 257);
            return std::uint16_t(pic->samples[(i * c + k) * 2] | (pic->samples[(i * c + k) * 2 + 1] << 8));
        };
        for (std::size_t i = 0; i < n; ++i)
            for (std::uint32_t k = 0; k < 3; ++k) out[i * 3 + k] = at(i, c >= 3 ? k : 0);
        return out;
    }
    std::vector<std::uint32_t> raster(n);
    if (!TIFFReadRGBAImageOriented(t, w, h, raster.data(), ORIENTATION_TOPLEFT, 0))
        return std::unexpected(source.string() + ": the picture cannot be decoded");
    for (std::size_t i = 0; i < n; ++i) {
        out[i * 3] = std::uint16_t(TIFFGetR(raster[i]) * 257);
        out[i * 3 + 1] = std::uint16_t(TIFFGetG(raster[i]) * 257);
        out[i * 3 + 2] = std::uint16_t(TIFFGetB(raster[i]) * 257);
    }
    return out;
}

void copy_text_tag(TIFF* from, TIFF* to, ttag_t tag) {
    char* v = nullptr;
    // `v` points into memory owned by `from`, so the source must still be open here. An absent tag
    // is skipped.
    if (TIFFGetField(from, tag, &v) && v) TIFFSetField(to, tag, v);
}

}  // namespace

std::expected<void, std::string> transcode_sorvenna_compatible_tiff(const fs::path& source, const fs::path& target) {
    codecs::quiet_libtiff();
    TiffPtr in(TIFFOpen(source.c_str(), "rm"));
    if (!in) return std::unexpected(source.string() + ": not a readable TIFF");
    std::uint32_t w = 0, h = 0;
    if (!TIFFGetField(in.get(), TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(in.get(), TIFFTAG_IMAGELENGTH, &h) || !w ||
        !h)
        return std::unexpected(source.string() + ": TIFF without size");
    // Three 2-byte samples a pixel: 6000 × 4000 needs 144,000,000 bytes. An overflowing product
    // ends as none or 0, and both are refused.
    const auto bytes = codecs::mul_u64(codecs::mul_u64(w, h).value_or(0), 6);
    if (!bytes || *bytes == 0 || *bytes > codecs::kMaxDecodeBytes)
        return std::unexpected(source.string() + ": picture too large");
    auto rgb = read_rgb16(in.get(), source, w, h);
    if (!rgb) return std::unexpected(rgb.error());
    TIFF* src = in.get();
    // A view without a copy, so `rgb` has to outlive the write.
    const std::span<const std::uint8_t> bytes_view(reinterpret_cast<const std::uint8_t*>(rgb->data()),
                                                   rgb->size() * 2);
    return codecs::write_rgb_tiff(target, w, h, 16, bytes_view, [src](TIFF* out) {
        for (ttag_t tag : {TIFFTAG_IMAGEDESCRIPTION, TIFFTAG_MAKE, TIFFTAG_MODEL, TIFFTAG_SOFTWARE, TIFFTAG_DATETIME,
                           TIFFTAG_ARTIST, TIFFTAG_COPYRIGHT})
            copy_text_tag(src, out, tag);
        float xres = 0, yres = 0;
        std::uint16_t unit = RESUNIT_INCH;
        // Resolution is copied only when both axes are present; a missing unit then takes
        // libtiff's default, inches.
        if (TIFFGetField(src, TIFFTAG_XRESOLUTION, &xres) && TIFFGetField(src, TIFFTAG_YRESOLUTION, &yres)) {
            TIFFGetFieldDefaulted(src, TIFFTAG_RESOLUTIONUNIT, &unit);
            TIFFSetField(out, TIFFTAG_XRESOLUTION, xres);
            TIFFSetField(out, TIFFTAG_YRESOLUTION, yres);
            TIFFSetField(out, TIFFTAG_RESOLUTIONUNIT, unit);
        }
        std::uint32_t icc_len = 0;
        void* icc = nullptr;
        if (TIFFGetField(src, TIFFTAG_ICCPROFILE, &icc_len, &icc) && icc && icc_len)
            TIFFSetField(out, TIFFTAG_ICCPROFILE, icc_len, icc);
    });
}

}  // namespace brevant::lr_tiff
