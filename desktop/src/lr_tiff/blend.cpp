// Pictures as float planes, the blend of the tools' results onto the source,
// the master TIFF and the solver's compatible copy.
#include <tiffio.h>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <new>

#include <fmt/format.h>

#include "codecs.hpp"
#include "lr_tiff.hpp"
#include "tasks.hpp"
#include "suite_files.hpp"

namespace brevant::lr_tiff {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = std::size_t(1) << 15;

// Calls f(i) once for each i below n, in parallel chunks and no fixed order, so `f` may write only
// to its own pixel. It returns when all chunks are done, which lets callers capture locals by
// reference. 100000 pixels make 4 chunks, the last from 98304 to 99999; n = 0 makes none.
template <typename F>
void per_pixel(std::size_t n, F&& f) {
    tbb::parallel_for(std::size_t(0), (n + kChunk - 1) / kChunk, [&](std::size_t c) {
        const std::size_t end = std::min(n, (c + 1) * kChunk);
        for (std::size_t i = c * kChunk; i < end; ++i) f(i);
    });
}

// Brings infinities and out-of-range floats into [0, 1] but leaves NaN in the plane, where the
// sample conversion later turns it into 0.
float clamp01_keep_nan(float v) { return std::isnan(v) ? v : std::clamp(v, 0.0f, 1.0f); }

// The picture's format from its first bytes (the extension as a fallback), once the file opens.
std::expected<codecs::Format, std::string> check_openable(const fs::path& path) {
    if (auto ok = suite_files::check_input(path.string()); !ok) return std::unexpected(ok.error());
    // Cleared so that the message reflects this open; ENOENT stands in when the stream leaves
    // errno unset.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(path.string() + ": " + std::strerror(errno ? errno : ENOENT));
    std::uint8_t head[8] = {};
    in.read(reinterpret_cast<char*>(head), 8);
    // A file shorter than 8 bytes is judged by the bytes actually read, not by the zero padding.
    codecs::Format f = codecs::sniff({head, std::size_t(in.gcount())});
    if (f == codecs::Format::Unknown) f = codecs::from_extension(path);
    if (f == codecs::Format::Unknown) return std::unexpected(std::strerror(EINVAL));
    return f;
}

// Layouts libtiff decodes but our row decoder does not (YCbCr, palette, planar, other bit depths): its
// RGBA reader, 8 bits a sample.
std::expected<Planes, std::string> read_through_rgba(const fs::path& path) {
    if (auto holds = codecs::tiff_holds_its_picture(path); !holds)
        return std::unexpected(path.string() + ": " + holds.error());
    codecs::quiet_libtiff();
    // A raw handle: each return below has to close it first, which is also why bad_alloc is caught
    // here rather than passed on.
    TIFF* t = TIFFOpen(path.c_str(), "rm");
    if (!t) return std::unexpected(path.string() + ": not a readable TIFF");
    // A missing size tag leaves its 0, so the product is 0 and the file is refused.
    std::uint32_t w = 0, h = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    const auto n = codecs::mul_u64(w, h);
    if (!n || *n == 0) {
        TIFFClose(t);
        return std::unexpected(path.string() + ": TIFF without size");
    }
    Planes p;
    std::vector<std::uint32_t> raster;
    try {
        // Raster and planes together hold 16 bytes a pixel, 384 MB for 6000 × 4000, so running out
        // of memory is reported as a picture too large to open.
        raster.resize(std::size_t(*n));
        p.rgb.assign(3, std::vector<float>(std::size_t(*n)));
    } catch (const std::bad_alloc&) {
        TIFFClose(t);
        return std::unexpected(codecs::too_large_to_open(path, w, h));
    }
    // Stops at the first strip that cannot be read: a damaged file is refused,
    // never handed on with its last good row smeared down.
    const int ok = TIFFReadRGBAImageOriented(t, w, h, raster.data(), ORIENTATION_TOPLEFT, 1);
    // The raster is our own memory, so the handle can go before the outcome is looked at.
    TIFFClose(t);
    if (!ok) return std::unexpected(path.string() + ": the picture cannot be decoded");
    p.width = w, p.height = h;
    per_pixel(std::size_t(*n), [&](std::size_t i) {
        p.rgb[0][i] = float(TIFFGetR(raster[i])) * (1.0f / 255.0f);
        p.rgb[1][i] = float(TIFFGetG(raster[i])) * (1.0f / 255.0f);
        p.rgb[2][i] = float(TIFFGetB(raster[i])) * (1.0f / 255.0f);
    });
    return p;
}

}  // namespace

// Decodes in bands of rows: the first callback learns the layout and allocates the planes, the
// second converts each band and advances `row0`. A TIFF the row decoder rejects gets a second try
// through the RGBA reader.
std::expected<Planes, std::string> read_rgb_f32_planes(const fs::path& path) {
    const auto format = check_openable(path);
    if (!format) return std::unexpected(format.error());
    Planes p;
    codecs::PictureInfo layout;
    // The picture row at which the next band starts; bands are taken to arrive in order from the
    // top.
    std::size_t row0 = 0;
    // One sample as a float: RGB(A) by the reciprocal of the full scale, other layouts through a float
    // conversion first (grey repeated), which divides.
    auto value = [&](std::span<const std::uint8_t> band, std::size_t at) -> float {
        const bool rgb = layout.channels >= 3;
        switch (layout.sample) {
            case codecs::Sample::U8: return rgb ? float(band[at]) * (1.0f / 255.0f) : float(band[at]) / 255.0f;
            case codecs::Sample::U16: {
                std::uint16_t s;
                // Copied rather than cast, because a byte span promises no alignment for wider
                // types.
                std::memcpy(&s, &band[2 * at], 2);
                return rgb ? float(s) * (1.0f / 65535.0f) : float(s) / 65535.0f;
            }
            case codecs::Sample::F32: {
                float f;
                std::memcpy(&f, &band[4 * at], 4);
                // Float samples are passed on unscaled; the caller clamps them.
                return f;
            }
        }
        return 0.0f;
    };
    std::expected<codecs::PictureInfo, std::string> info = std::unexpected(std::string());
    try {
        info = codecs::decode_rows(
            path,
            [&](const codecs::PictureInfo& i) {
                // The band callback depends on this layout and on the planes sized here. An
                // allocation failure leaves through the decoder and is caught below.
                layout = i;
                p.width = i.width, p.height = i.height;
                p.rgb.assign(3, std::vector<float>(std::size_t(i.width) * i.height));
                return true;
            },
            [&](std::span<const std::uint8_t> band) {
                const std::size_t c = layout.channels, w = layout.width;
                const std::size_t rows = band.size() / std::size_t(layout.row_bytes());
                // With a width of 6000 and 32 rows done, the band is written from index 192000.
                const std::size_t base = row0 * w;
                per_pixel(rows * w, [&](std::size_t i) {
                    // Below three channels the first one fills all three planes; a fourth channel
                    // is ignored.
                    for (std::size_t k = 0; k < 3; ++k)
                        p.rgb[k][base + i] = clamp01_keep_nan(value(band, i * c + (c >= 3 ? k : 0)));
                });
                // Moved on only after per_pixel has returned, since its workers use the old start
                // through `base`.
                row0 += rows;
            },
            codecs::kNoDecodeLimit);
    } catch (const std::bad_alloc&) {
        return std::unexpected(codecs::too_large_to_open(path, layout.width, layout.height));
    }
    if (!info) {
        // If the second try fails too, the row decoder's error is the one reported.
        if (*format == codecs::Format::Tiff)
            if (auto other = read_through_rgba(path)) return other;
        return std::unexpected(path.string() + ": " + info.error());
    }
    // Rows that never arrived would stay 0, that is black, so a short picture is an error.
    if (row0 != p.height) return std::unexpected(path.string() + ": picture data is short");
    return p;
}

// Reads the source, then applies Round Stars and after it Reduce Noise, each in place on the same
// planes. The noise step therefore mixes into the result of the star step, and swapping them
// changes the picture. A step that is absent or has strength 0 does not open its files.
std::expected<Blended, std::string> blend_loomstead_planes(const fs::path& source, const std::optional<RoundStars>& round,
                                                           const std::optional<ReduceNoise>& noise) {
    // A strength that is no number does nothing (std::clamp would let NaN through).
    auto strength = [](double s) { return std::isfinite(s) ? std::clamp(float(s), 0.0f, 1.0f) : 0.0f; };
    const float sR = round ? strength(round->strength) : 0.0f;
    const float sN = noise ? strength(noise->strength) : 0.0f;
    const bool overlap = tasks::qy_perf_host_io();
    Blended b;
    std::expected<Planes, std::string> planes = std::unexpected(std::string());
    // The two reads can overlap because each task writes to its own object; the same holds for the
    // starless and stars pair below.
    if (overlap)
        tbb::parallel_invoke([&] { b.meta = read_tiff_meta(source); }, [&] { planes = read_rgb_f32_planes(source); });
    else
        b.meta = read_tiff_meta(source), planes = read_rgb_f32_planes(source);
    if (!planes) return std::unexpected(planes.error());
    b.planes = std::move(*planes);
    Planes& cur = b.planes;
    const std::size_t n = cur.width * cur.height;
    if (round && sR > 0) {
        std::expected<Planes, std::string> starless = std::unexpected(std::string()), stars = starless;
        if (overlap)
            tbb::parallel_invoke([&] { starless = read_rgb_f32_planes(round->starless); },
                                 [&] { stars = read_rgb_f32_planes(round->stars); });
        else
            starless = read_rgb_f32_planes(round->starless), stars = read_rgb_f32_planes(round->stars);
        if (!starless) return std::unexpected(starless.error());
        if (!stars) return std::unexpected(stars.error());
        // The loops index these planes with the source's pixel numbers, so another size would read
        // out of bounds or mix unrelated pixels.
        if (starless->width != cur.width || starless->height != cur.height || stars->width != cur.width ||
            stars->height != cur.height)
            return std::unexpected(fmt::format("Round Stars size mismatch: orig {}x{}, starless {}x{}, stars {}x{}",
                                               cur.width, cur.height, starless->width, starless->height,
                                               stars->width, stars->height));
        for (std::size_t k = 0; k < 3; ++k)
            per_pixel(n, [&](std::size_t i) {
                const float c = cur.rgb[k][i];
                // The target is starless plus stars, capped at 1, and the strength moves the
                // source towards it. With c = 0.4, starless 0.3, stars 0.3 and strength 0.5, t is
                // 0.6 and the result 0.5.
                const float t = std::clamp(starless->rgb[k][i] + stars->rgb[k][i], 0.0f, 1.0f);
                cur.rgb[k][i] = std::clamp(c + (t - c) * sR, 0.0f, 1.0f);
            });
    }
    if (noise && sN > 0) {
        auto d = read_rgb_f32_planes(noise->denoised);
        if (!d) return std::unexpected(d.error());
        if (d->width != cur.width || d->height != cur.height)
            return std::unexpected(fmt::format("Reduce Noise size mismatch: orig {}x{}, denoised {}x{}", cur.width,
                                               cur.height, d->width, d->height));
        for (std::size_t k = 0; k < 3; ++k)
            per_pixel(n, [&](std::size_t i) {
                const float c = cur.rgb[k][i];
                // A strength of 0.25 takes 0.5 a quarter of the way to a denoised 0.3, giving
                // 0.45.
                cur.rgb[k][i] = std::clamp(c + (d->rgb[k][i] - c) * sN, 0.0f, 1.0f);
            });
    }
    return b;
}

// Works in a fixed order: tool blends, overlay, master opacity, write. Master opacity comes last
// so that it fades the overlay along with the blends. Errors before the write return without
// touching `out`.
std::expected<Combined, std::string> combine_loomstead_tiff16_master(const fs::path& source,
                                                                    const std::optional<RoundStars>& round,
                                                                    const std::optional<ReduceNoise>& noise,
                                                                    const std::optional<Overlay>& overlay,
                                                                    double master_opacity, const fs::path& out,
                                                                    std::string_view software, bool bigtiff_allowed) {
    auto blended = blend_loomstead_planes(source, round, noise);
    if (!blended) return std::unexpected(blended.error());
    Planes& cur = blended->planes;
    const std::size_t W = cur.width, H = cur.height, n = W * H;
    if (overlay && overlay->opacity_percent > 0) {
        const float a = std::clamp(float(overlay->opacity_percent) / 100.0f, 0.0f, 1.0f);
        // A percentage too small for a float ends as 0 here and spares the decoding.
        if (a != 0.0f) {
            if (auto ok = check_openable(overlay->rgba); !ok) return std::unexpected(ok.error());
            std::vector<std::uint8_t> rgba;
            std::uint32_t ow = 0, oh = 0;
            try {
                auto pic = codecs::decode_file(overlay->rgba);
                if (!pic) return std::unexpected(overlay->rgba.string() + ": " + pic.error());
                ow = pic->info.width, oh = pic->info.height;
                rgba = codecs::to_rgba8(*pic);
            } catch (const std::bad_alloc&) {
                return std::unexpected(overlay->rgba.string() + ": not enough memory to decode the picture");
            }
            // Brought to the master's size so that pixel i of the overlay, at byte 4 × i, lies
            // over pixel i of the planes.
            if (ow != W || oh != H) rgba = codecs::resize_lanczos3(rgba, ow, oh, std::uint32_t(W), std::uint32_t(H));
            if (cur.rgb.size() != 3) return std::unexpected("Expected 3 RGB planes");
            per_pixel(n, [&](std::size_t i) {
                const std::uint8_t* o = &rgba[4 * i];
                if (o[3] == 0) return;
                const std::size_t x = i % W, y = i / W;
                const bool corner = (x == 0 || x == W - 1) && (y == 0 || y == H - 1);
                // A corner pixel of exactly (0, 0, 0, 1) counts as empty; blended at full opacity
                // it would darken 0.5 to about 0.498. The same value elsewhere in the overlay is
                // blended as usual.
                if (corner && o[3] == 1 && o[0] == 0 && o[1] == 0 && o[2] == 0) return;
                // The overlay's colour is not premultiplied, so it is weighted by alpha here.
                // White with alpha 128 at 50 % opacity has weight 0.251 and lifts 0.2 to about
                // 0.401.
                const float alpha = float(o[3]) / 255.0f * a;
                for (std::size_t k = 0; k < 3; ++k)
                    cur.rgb[k][i] = std::clamp(float(o[k]) / 255.0f * alpha + cur.rgb[k][i] * (1.0f - alpha), 0.0f, 1.0f);
            });
        }
    }
    // A fraction from 0 to 1, unlike the overlay's percentage. A value that is not finite means
    // full effect, whereas for the tool strengths it means none.
    const float m = std::isfinite(master_opacity) ? std::clamp(float(master_opacity), 0.0f, 1.0f) : 1.0f;
    if (m < 0.9999f) {
        // Read again because the blends have overwritten the first copy in place; at practically
        // full opacity this second decode is skipped.
        auto orig = read_rgb_f32_planes(source);
        if (!orig) return std::unexpected(orig.error());
        if (orig->width != W || orig->height != H)
            return std::unexpected(fmt::format("Master opacity original size mismatch: cur {}x{}, orig {}x{}", W, H,
                                               orig->width, orig->height));
        for (std::size_t k = 0; k < 3; ++k)
            per_pixel(n, [&](std::size_t i) {
                const float o = orig->rgb[k][i];
                // With m = 0.5, an original of 0.2 and a result of 0.8 meet at 0.5; m = 0 gives
                // the original's values back.
                cur.rgb[k][i] = std::clamp(o + (cur.rgb[k][i] - o) * m, 0.0f, 1.0f);
            });
    }
    const auto samples = planes_to_interleaved_u16(cur.rgb, W, H);
    // Selector 2 is Deflate level 1, and the carried metadata is the source's.
    auto written = write_rgb16_tiff_with_compression(out, samples, std::uint32_t(W), std::uint32_t(H),
                                                     blended->meta, software, 2, bigtiff_allowed);
    if (!written) return std::unexpected(written.error());
    return Combined{written->bytes, std::uint32_t(W), std::uint32_t(H), written->bigtiff};
}

// Unreadable metadata does not stop the copy, as its reader gives an empty result; unreadable
// pixels do. Selector 0 asks for no compression, and BigTIFF is not allowed.
std::expected<void, std::string> transcode_sorvenna_compatible_tiff(const fs::path& source, const fs::path& target) {
    const TiffMeta meta = read_tiff_meta(source);
    auto planes = read_rgb_f32_planes(source);
    if (!planes) return std::unexpected(planes.error());
    const auto samples = planes_to_interleaved_u16(planes->rgb, planes->width, planes->height);
    auto written = write_rgb16_tiff_with_compression(target, samples, std::uint32_t(planes->width),
                                                     std::uint32_t(planes->height), meta, meta.make.value_or(""), 0,
                                                     false);
    if (!written) return std::unexpected(written.error());
    return {};
}

// The picture is fully decoded into memory before the same path is written, so reading and
// replacing do not overlap. Samples end up as 16 bits whatever the depth before.
std::expected<void, std::string> stamp_tiff_metadata(const fs::path& path, const TiffMeta& meta,
                                                     std::string_view software) {
    auto planes = read_rgb_f32_planes(path);
    if (!planes) return std::unexpected(planes.error());
    // If the pixel count overflows, ~0 makes the multiplication by 6 overflow as well, and the
    // missing size then selects compression.
    const auto bytes = codecs::mul_u64(codecs::mul_u64(planes->width, planes->height).value_or(~0ull), 6);
    // Large pictures are compressed to stay below the 4 GB of a classic TIFF, as BigTIFF is not
    // allowed here. 6000 × 4000 is 144 MB and stays uncompressed; 30000 × 20000 is 3.6 GB and gets
    // Deflate level 1.
    const std::uint8_t selector = !bytes || *bytes > 3'500'000'000ull ? 2 : 0;
    const auto samples = planes_to_interleaved_u16(planes->rgb, planes->width, planes->height);
    auto written = write_rgb16_tiff_with_compression(path, samples, std::uint32_t(planes->width),
                                                     std::uint32_t(planes->height), meta, software, selector, false);
    if (!written) return std::unexpected(written.error());
    return {};
}

}  // namespace brevant::lr_tiff
