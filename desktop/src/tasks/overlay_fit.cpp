// Fitting the page's overlays to the picture's size.
#include <fmt/format.h>
#include <cmath>
#include <cstring>
#include <system_error>

#include "codecs.hpp"
#include "tasks.hpp"

namespace brevant::tasks {

namespace fs = std::filesystem;

namespace {

struct Raster {
    std::uint32_t w = 0, h = 0;
    std::vector<std::uint8_t> rgba;
};

std::uint32_t round_dim(double v) {
    const double r = std::round(v);  // halves away from zero
    if (!(r >= 1.0)) return 1;
    if (r > 4294967295.0) return 4294967295u;
    return std::uint32_t(r);
}

// The fitting rule; true when the raster was resampled.
std::optional<bool> fit(Raster& r, std::uint32_t W, std::uint32_t H) {
    if (r.w == W && r.h == H) return false;
    const double rx = double(W) / r.w, ry = double(H) / r.h;
    if (!codecs::mul_u64(codecs::mul_u64(W, H).value_or(0), 4) ||
        *codecs::mul_u64(std::uint64_t(W) * H, 4) > codecs::kMaxDecodeBytes)
        return std::nullopt;
    if (std::fabs(rx - ry) > 0.002) {
        const double s = std::min(rx, ry);
        const std::uint32_t nw = std::min(round_dim(r.w * s), W), nh = std::min(round_dim(r.h * s), H);
        std::vector<std::uint8_t> scaled =
            (nw == r.w && nh == r.h) ? r.rgba : codecs::resize_lanczos3(r.rgba, r.w, r.h, nw, nh);
        std::vector<std::uint8_t> canvas(std::size_t(W) * H * 4, 0);
        for (std::uint32_t y = 0; y < nh; ++y)
            std::copy_n(&scaled[std::size_t(y) * nw * 4], std::size_t(nw) * 4, &canvas[std::size_t(y) * W * 4]);
        r.rgba = std::move(canvas);
    } else {
        r.rgba = codecs::resize_lanczos3(r.rgba, r.w, r.h, W, H);
    }
    r.w = W;
    r.h = H;
    return true;
}

bool any_visible(const Raster& r) {
    for (std::size_t i = 3; i < r.rgba.size(); i += 4)
        if (r.rgba[i] >= 2) return true;
    return false;
}

// Gives each fully transparent corner alpha 1; true when any was marked.
bool mark_corners(Raster& r) {
    bool changed = false;
    for (auto [x, y] : {std::pair{0u, 0u}, {r.w - 1, 0u}, {0u, r.h - 1}, {r.w - 1, r.h - 1}}) {
        std::uint8_t& a = r.rgba[(std::size_t(y) * r.w + x) * 4 + 3];
        if (a == 0) {
            a = 1;
            changed = true;
        }
    }
    return changed;
}

void write_size(const fs::path& job_dir, std::uint32_t w, std::uint32_t h) {
    job::write_direct(job_dir / "overlay-size.json", "{\"w\": " + std::to_string(w) + ", \"h\": " + std::to_string(h) + "}");
}

std::optional<Raster> to_raster(const codecs::Picture& p) {
    Raster r;
    r.w = p.info.width;
    r.h = p.info.height;
    r.rgba = codecs::to_rgba8(p);
    return r;
}

}  // namespace

namespace {

// The fitting and the write; a write that fails is an error, an overlay
// with nothing visible is written (with keep_empty) and answers false.
std::expected<bool, std::string> fit_and_write(std::uint32_t W, std::uint32_t H, std::span<const std::uint8_t> png,
                                               const fs::path& out, const fs::path* job_dir, bool keep_empty) {
    if (W == 0 || H == 0) return std::unexpected(std::string("the picture has no pixels"));
    auto pic = codecs::decode_png(png);
    if (!pic) pic = codecs::decode_bytes(png);
    if (!pic) return std::unexpected(std::string("the overlay's data is not a picture"));
    auto r = to_raster(*pic);
    const auto resampled = fit(*r, W, H);
    if (!resampled) return std::unexpected(fmt::format("the overlay cannot be fitted to {} x {}", W, H));
    const bool visible = any_visible(*r);
    if (!visible && !keep_empty) return false;
    const bool marked = mark_corners(*r);
    const auto cannot = [&] { return std::unexpected(fmt::format("cannot write {}", out.string())); };
    if (!*resampled && !marked && codecs::sniff(png) == codecs::Format::Png) {
        if (!job::write_atomic(out, std::string_view(reinterpret_cast<const char*>(png.data()), png.size())))
            return cannot();
    } else {
        auto enc = codecs::encode_rgba_png(r->w, r->h, r->rgba);
        if (!enc) return std::unexpected(enc.error());
        if (!job::write_atomic(out, std::string_view(reinterpret_cast<const char*>(enc->data()), enc->size())))
            return cannot();
    }
    if (job_dir) write_size(*job_dir, W, H);
    return visible;
}

}  // namespace

bool fit_overlay_bytes_to_target(std::uint32_t W, std::uint32_t H, std::span<const std::uint8_t> png,
                                 const fs::path& out, const fs::path* job_dir, bool keep_empty) {
    return fit_and_write(W, H, png, out, job_dir, keep_empty).value_or(false);
}

bool fit_overlay_file_to_input(const fs::path& job_dir, const fs::path& overlay, bool write_size_flag) {
    if (!job::readable(overlay) || !job::readable(job_dir / "input.tif")) return false;
    auto target = codecs::read_size(job_dir / "input.tif", false);
    auto own = codecs::read_size(overlay, true);
    if (!target || !own) return false;
    auto bytes = codecs::read_file(overlay);
    if (!bytes) return false;
    auto pic = codecs::decode_bytes(*bytes);
    if (!pic) return false;
    auto r = to_raster(*pic);
    const auto resampled = fit(*r, target->first, target->second);
    if (!resampled) return false;
    const bool visible = any_visible(*r);
    const bool marked = mark_corners(*r);
    if (*resampled || marked || codecs::sniff(*bytes) != codecs::Format::Png) {
        auto enc = codecs::encode_rgba_png(r->w, r->h, r->rgba);
        if (!enc || !job::write_atomic(overlay, std::string_view(reinterpret_cast<const char*>(enc->data()), enc->size())))
            return false;
    }
    if (write_size_flag) write_size(job_dir, r->w, r->h);
    return visible;
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view in) {
    // White space first (the ASCII blanks and the multi-byte Unicode ones).
    std::string s;
    s.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            // U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
            const std::string_view rest = in.substr(i);
            static const char* kSpaces[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                            "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                                            "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
            bool skipped = false;
            for (const char* sp : kSpaces) {
                if (rest.starts_with(sp)) {
                    i += std::strlen(sp);
                    skipped = true;
                    break;
                }
            }
            if (skipped) continue;
            return std::nullopt;  // any other non-ASCII byte is no Base64
        }
        s += char(c);
        ++i;
    }
    if (s.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::vector<std::uint8_t> out;
    out.reserve(s.size() / 4 * 3);
    for (std::size_t i = 0; i < s.size(); i += 4) {
        const bool last = i + 4 == s.size();
        int v[4];
        int pads = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s[i + k];
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pads;
                continue;
            }
            if (pads) return std::nullopt;  // data after padding
            v[k] = value(c);
            if (v[k] < 0) return std::nullopt;
        }
        const std::uint32_t n = std::uint32_t(v[0]) << 18 | std::uint32_t(v[1]) << 12 | std::uint32_t(v[2]) << 6 | v[3];
        out.push_back(std::uint8_t(n >> 16));
        if (pads < 2) out.push_back(std::uint8_t(n >> 8));
        if (pads < 1) out.push_back(std::uint8_t(n));
        // Canonical padding: the bits a pad hides must be zero.
        if ((pads == 1 && (v[2] & 3)) || (pads == 2 && (v[1] & 15))) return std::nullopt;
        if (pads == 1 && s[i + 2] == '=') return std::nullopt;
    }
    return out;
}

std::expected<void, std::string> write_overlay_png(const fs::path& job_dir, std::string_view data_url) {
    const auto at = data_url.find("base64,");
    const std::string_view payload = at == std::string_view::npos ? data_url : data_url.substr(at + 7);
    auto bytes = decode_base64(payload);
    if (!bytes) return std::unexpected(std::string("the overlay is not a base64 data URL"));
    const fs::path out = job_dir / "overlay.png";
    // With the host-I/O switch on or off the result is the same: only a
    // decoded PNG fitted to the picture ever replaces overlay.png, so bytes
    // that are no picture leave the old file as it was. Without a readable
    // input.tif the overlay keeps its own size.
    // The picture's size from its header first: one past the picture cap is
    // refused before it is decoded.
    auto own = codecs::size_of_bytes(*bytes);
    if (own && std::uint64_t(own->first) * own->second > codecs::kMaxPicturePixels)
        return std::unexpected(fmt::format("the overlay is too large to open ({} x {})", own->first, own->second));
    if (!own) {
        auto pic = codecs::decode_bytes(*bytes);
        if (!pic) return std::unexpected(std::string("the overlay's data is not a picture"));
        own = std::pair{pic->info.width, pic->info.height};
    }
    auto size = codecs::read_size(job_dir / "input.tif", false);
    if (!size) size = *own;
    // Decoded (up to 8 bytes a pixel), as an RGBA raster, and fitted to the
    // picture's size as another: refused up front when that cannot be held.
    const std::uint64_t own_pixels = std::uint64_t(own->first) * own->second;
    if (auto no = codecs::work_memory_refusal("the overlay", own->first, own->second,
                                              own_pixels * 12 + std::uint64_t(size->first) * size->second * 4))
        return std::unexpected(*no);
    // An empty overlay is still written; only a failed write is an error.
    try {
        auto written = fit_and_write(size->first, size->second, *bytes, out, &job_dir, true);
        if (!written) return std::unexpected(written.error());
    } catch (const std::bad_alloc&) {
        return std::unexpected(fmt::format("the overlay is too large to open ({} x {})", own->first, own->second));
    }
    return {};
}

}  // namespace brevant::tasks
