/*
 * Converts a decoded TIFF picture from ProPhoto to sRGB encoding in place when its embedded colour
 * profile mentions ProPhoto or ROMM. The entry point, apply, walks the raw file bytes for bit
 * depth, sample count and profile, then picks a pass. Sixteen-bit pictures are recomputed from the
 * original strips where possible; the rest work from the 8-bit RGB already decoded. Both passes
 * linearise, apply the matrix, clamp and re-encode each pixel, then replace luma with the mean of
 * the encoded channels at the scale its caller or pass uses.
 */
#include "picture/prophoto.hpp"

#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/numeric.hpp"

namespace sorvenna::prophoto {

namespace {

// Linear ProPhoto to linear sRGB, one row per output channel. Each row sums to about 1, so equal
// inputs stay neutral: white (1, 1, 1) remains white.
constexpr double kMatrix[3][3] = {
    {2.034193, -0.72742, -0.306766},
    {-0.228811, 1.231729, -0.002922},
    {-0.008565, -0.153273, 1.161839},
};

std::uint8_t to_byte(double v) { return numeric::saturating_cast<std::uint8_t>(std::round(v * 255.0)); }

// ProPhoto-encoded (r, g, b) in [0, 1] to sRGB-encoded values.
void convert(double r, double g, double b, double out[3]) {
    double lin[3];
    linear_to_srgb_linear(to_linear(r), to_linear(g), to_linear(b), lin);
    for (int k = 0; k < 3; ++k) out[k] = encode_srgb(lin[k]);
}

struct Probe {
    bool matched = false;
    std::uint32_t bits = 8, spp = 1, sample_format = 1;
};

// Reads just what the pass needs from the first IFD; nullopt-like `false`
// when the walk meets anything outside the file.
bool probe(std::span<const std::uint8_t> bytes, Probe& p) {
    const std::size_t size = bytes.size();
    if (size < 8) return false;
    const bool big = bytes[0] == 'M' && bytes[1] == 'M';
    // These readers do no bounds check, so every call needs its offset tested first. memcpy
    // permits unaligned offsets.
    auto u16 = [&](std::size_t o) {
        std::uint16_t v;
        std::memcpy(&v, bytes.data() + o, 2);
        return big ? __builtin_bswap16(v) : v;
    };
    auto u32 = [&](std::size_t o) {
        std::uint32_t v;
        std::memcpy(&v, bytes.data() + o, 4);
        return big ? __builtin_bswap32(v) : v;
    };
    if (u16(2) != 42) return false;
    const std::uint64_t ifd = u32(4);
    if (ifd + 2 > size) return false;
    const std::uint16_t n = u16(ifd);
    if (n == 0) return false;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t e = ifd + 2 + 12 * i;
        if (e + 8 > size) return false;
        const std::uint16_t tag = u16(e), type = u16(e + 2);
        const std::uint32_t count = u32(e + 4);
        // A directory cut off inside its last entry still passes the walk; only that entry's value
        // is ignored.
        const bool field_in = e + 12 <= size;
        auto inline_value = [&]() -> std::uint32_t { return type == 4 ? u32(e + 8) : u16(e + 8); };
        if (tag == 258 && type == 3 && count != 0 && field_in) {
            // Two 16-bit counts fit in the 4-byte value field. Three need 6 bytes, so the field
            // then holds an offset, and the first channel's depth is read from there.
            if (count <= 2) p.bits = u16(e + 8);
            else if (std::uint64_t off = u32(e + 8); off + 2 <= size) p.bits = u16(off);
        } else if (tag == 277 && count == 1 && field_in) {
            p.spp = inline_value();
        } else if (tag == 339 && count == 1 && field_in) {
            p.sample_format = inline_value();
        } else if (tag == 34675 && count >= 9 && count <= 4'194'304 && field_in) {
            const std::uint64_t off = u32(e + 8);
            if (off + count <= size) {
                // The explicit length lets the search run past zero bytes inside the binary
                // profile.
                std::string_view prof(reinterpret_cast<const char*>(bytes.data() + off), count);
                p.matched = prof.find("ProPhoto") != std::string_view::npos ||
                            prof.find("ROMM") != std::string_view::npos;
            }
        }
    }
    return true;
}

void eight_bit_pass(tiff::TiffImage& img, double scale) {
    auto& rgb = *img.rgb;
    const std::size_t px = std::min(img.luma.size(), rgb.size() / 3);
    for (std::size_t i = 0; i < px; ++i) {
        double enc[3];
        convert(rgb[3 * i] / 255.0, rgb[3 * i + 1] / 255.0, rgb[3 * i + 2] / 255.0, enc);
        for (int k = 0; k < 3; ++k) rgb[3 * i + k] = to_byte(enc[k]);
        // Luma comes from the unrounded values, so it is not limited to 256 levels per channel.
        img.luma[i] = float((enc[0] + enc[1] + enc[2]) / 3.0 * scale);
    }
}

// The 16-bit pass over uncompressed or compressed strips; true when every
// row of the picture was converted.
bool full_precision_pass(tiff::TiffImage& img, std::span<const std::uint8_t> bytes) {
    using namespace tiff;
    auto parsed = read_first_ifd(bytes);
    if (!parsed) return false;
    const TiffBytes& f = parsed->first;
    const IfdMap& ifd = parsed->second;
    const std::uint32_t compression = tag_value(f, ifd, 259, 1);
    const std::uint32_t predictor = tag_value(f, ifd, 317, 1);
    const std::uint32_t spp = tag_value(f, ifd, 277, 1);
    const std::size_t w = img.width, h = img.height;
    // Only chunky, untiled, unsigned 16-bit strips with at least three samples are handled here;
    // anything else returns false before a pixel is touched.
    if ((compression != 1 && compression != 5 && compression != 8 && compression != 32773 &&
         compression != 32946) ||
        (predictor != 1 && predictor != 2) || tag_value(f, ifd, 284, 1) != 1 ||
        tag_value(f, ifd, 339, 1) != 1 || has_tag(ifd, 324) || spp < 3 || tag_value(f, ifd, 258, 8) != 16 ||
        !has_tag(ifd, 273) || !has_tag(ifd, 279) || img.rgb->size() < w * h * 3)
        return false;
    std::uint32_t rps = tag_value(f, ifd, 278, std::uint32_t(h));
    if (rps == 0) rps = 1;
    const auto offsets = entry_values(f, ifd.at(273));
    const auto counts = entry_values(f, ifd.at(279));
    const std::size_t strips = std::min(offsets.size(), counts.size());
    const std::size_t row_bytes = w * spp * 2;  // bounded: the decode already checked it
    std::size_t row = 0;
    std::vector<std::uint8_t> buf;
    for (std::size_t k = 0; k < strips && row < h; ++k) {
        // The last strip may be short: with 100 rows and 64 per strip, the strips hold 64 and then
        // 36.
        const std::size_t rows = std::min<std::size_t>(rps, h - row);
        const std::size_t expected = rows * row_bytes;
        const std::uint64_t off = offsets[k], cnt = counts[k];
        // Testing the offset first keeps the subtraction from wrapping, and avoids an overflowing
        // off + cnt.
        if (off > bytes.size() || cnt > bytes.size() - off) return false;
        auto in = bytes.subspan(off, cnt);
        const std::uint8_t* data;
        // Plain samples are read straight from the file. Uncompressed data with a predictor takes
        // the other branch, because undoing it needs a writable copy.
        if (compression == 1 && predictor == 1) {
            if (in.size() < expected) return false;
            data = in.data();
        } else {
            auto d = decompress(compression, in, expected);
            if (!d || d->size() < expected) return false;
            buf = std::move(*d);
            if (predictor == 2 && !undo_predictor(std::span(buf.data(), expected), 2, 16, spp, w, f.big_endian))
                return false;
            data = buf.data();
        }
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t c = 0; c < w; ++c) {
                // The stride covers all samples but only three are read, so a fourth channel such
                // as alpha is skipped.
                const std::uint8_t* p = data + r * row_bytes + c * spp * 2;
                double s[3];
                for (int q = 0; q < 3; ++q) s[q] = read_sample(p + 2 * q, 16, false, f.big_endian) / 65535.0;
                double enc[3];
                convert(s[0], s[1], s[2], enc);
                const std::size_t i = (row + r) * w + c;
                for (int q = 0; q < 3; ++q) (*img.rgb)[3 * i + q] = to_byte(enc[q]);
                img.luma[i] = float((enc[0] + enc[1] + enc[2]) / 3.0 * 65535.0);
            }
        }
        row += rows;
    }
    // Strips that run out early give false, which makes apply fall back to the 8-bit pass.
    return row == h;
}

}  // namespace

double to_linear(double v) {
    // The two branches meet at 1/32: 0.03125 / 16 and 0.03125^1.8 are both 1/512.
    if (v < 0.03125) return v * 0.0625;
    return std::pow(std::fmin(v, 1.0), 1.8);
}

void linear_to_srgb_linear(double r, double g, double b, double out[3]) {
    for (int k = 0; k < 3; ++k)
        out[k] = numeric::clamp(kMatrix[k][0] * r + kMatrix[k][1] * g + kMatrix[k][2] * b, 0.0, 1.0);
}

double encode_srgb(double v) {
    if (v <= 0.0031308) return 12.92 * v;
    return 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
}

void apply(tiff::TiffImage& img, std::span<const std::uint8_t> bytes) {
    if (!img.rgb) return;
    Probe p;
    if (!probe(bytes, p) || !p.matched || p.spp < 3) return;
    if (p.bits == 16) {
        // A pass that stops part-way leaves the bytes as first decoded, so the
        // 8-bit pass never converts a pixel twice.
        std::vector<std::uint8_t> first = *img.rgb;
        if (full_precision_pass(img, bytes)) return;
        *img.rgb = std::move(first);
        // Luma needs no restoring after a partial pass, since this one recomputes it from the
        // restored RGB.
        eight_bit_pass(img, 65535.0);
    } else if (p.bits == 32) {
        double scale = 4294967295.0;
        if (p.sample_format == 3) {
            // Float samples have no fixed range, so the largest existing luma picks the scale: a
            // peak of 0.9 gives 1, a peak of 200 gives 255. It must be read before the pass
            // overwrites luma.
            float mx = -INFINITY;
            for (float v : img.luma) mx = std::fmax(mx, v);
            scale = mx > 1.5f ? 255.0 : 1.0;
        }
        eight_bit_pass(img, scale);
    } else {
        eight_bit_pass(img, 255.0);
    }
}

}  // namespace sorvenna::prophoto
