// The per-pixel kernels of the star runs: layer conversion, blending by
// strength and sky weight, clamping, the screen-layer conversion, the
// linearity test and the 16-bit interleave; and the script's progress lines.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <compare>

#include "platform.hpp"
#include "stars.hpp"
#include "text.hpp"

namespace brevant::stars {
namespace {

// Does the pixel arithmetic on separate float planes, one value per pixel and colour. Interleaved
// samples come in through to_planes, which scales and clamps them to 0..1; the blends, the clamp
// and to_screen then change planes in place, and interleave16_into rounds them back to 16-bit RGB.
// These loops go through each(), which spreads the indexes over TBB threads, so a loop body may
// write only the elements of its own index. The blends stop at the shortest span they are given.
// progress_lines stands apart and only reads text.
constexpr std::size_t kGrain = 65536;
const float kScale8 = 1.0f / 255.0f;
const float kScale16 = 1.0f / 65535.0f;

// Calls f once for each index below n, from several threads and in no fixed order, in blocks of at
// most kGrain indexes. The call returns when all of them are done.
template <class F>
void each(std::size_t n, F&& f) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kGrain), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i < r.end(); ++i) f(i);
    });
}

template <class T>
Planes to_planes(std::span<const T> v, std::size_t channels, std::size_t pixels, float scale) {
    // Only whole pixels count: 10 samples of 3 channels give 3 pixels. Zero channels give empty
    // planes instead of a division by zero.
    const std::size_t n = std::min(pixels, channels ? v.size() / channels : 0);
    Planes out(3, Plane(n));
    tbb::parallel_for(0, 3, [&](int c) {
        Plane& p = out[std::size_t(c)];
        // The stride steps over a fourth channel. Since c runs to 2, channels must be 0 or at
        // least 3, or the index would pass the end of v.
        each(n, [&](std::size_t i) { p[i] = clamp_nan(float(v[channels * i + std::size_t(c)]) * scale, 0.0f, 1.0f); });
    });
    return out;
}

}  // namespace

Planes u8_to_planes(std::span<const std::uint8_t> v, std::size_t channels, std::size_t pixels) {
    return to_planes(v, channels, pixels, kScale8);
}

Planes u16_to_planes(std::span<const std::uint16_t> v, std::size_t channels, std::size_t pixels) {
    return to_planes(v, channels, pixels, kScale16);
}

Planes f32_rgb_to_planes(std::span<const float> v, std::size_t pixels) { return to_planes(v, 3, pixels, 1.0f); }

void blend_strength_starless(std::span<float> s, std::span<const float> in, float b) {
    each(std::min(s.size(), in.size()), [&](std::size_t i) { s[i] = (s[i] - in[i]) * b + in[i]; });
}

void blend_strength_stars(std::span<float> t, float b) {
    each(t.size(), [&](std::size_t i) { t[i] = t[i] * b; });
}

void blend_sky_starless(std::span<float> s, std::span<const float> in, std::span<const float> m) {
    each(std::min({s.size(), in.size(), m.size()}), [&](std::size_t i) {
        const float w = clamp_nan(m[i], 0.0f, 1.0f);
        // A full weight skips the write and leaves the sample exactly as it was. With w = 0.25, in
        // = 0.8 and s = 0.4 the result is 0.6 + 0.1 = 0.7.
        if (w < 1.0f) s[i] = (1.0f - w) * in[i] + w * s[i];
    });
}

void blend_sky_stars(std::span<float> t, std::span<const float> m) {
    each(std::min(t.size(), m.size()), [&](std::size_t i) {
        const float w = clamp_nan(m[i], 0.0f, 1.0f);
        if (w < 1.0f) t[i] = w * t[i];
    });
}

void clamp_unit_plane(std::span<float> p) {
    each(p.size(), [&](std::size_t i) { p[i] = clamp_nan(p[i], 0.0f, 1.0f); });
}

// Changes stars that add to the starless picture into stars that screen with it, so that 1 - (1 -
// s)(1 - t) gives the same clamped sum.
void to_screen(Planes& stars, const Planes& starless) {
    const std::size_t pairs = std::min(stars.size(), starless.size());
    for (std::size_t k = 0; k < pairs; ++k) {
        Plane& t = stars[k];
        const Plane& s = starless[k];
        each(std::min(t.size(), s.size()), [&](std::size_t i) {
            const float g = clamp_nan(s[i], 0.0f, 1.0f);
            const float d = 1.0f - g;
            // Less than one 16-bit step below white there is no room left for a star, and the
            // division by d would blow up rounding errors.
            if (d < kScale16) {
                t[i] = 0.0f;
            } else {
                const float a = clamp_nan(g + t[i], 0.0f, 1.0f);
                // With g = 0.5 and t = 0.25, a is 0.75 and the result 1 - 0.25 / 0.5 = 0.5;
                // screened over 0.5 that gives 0.75 again.
                t[i] = clamp_nan(1.0f - (1.0f - a) / d, 0.0f, 1.0f);
            }
        });
    }
}

// Adds both layers, averages the three colours at evenly spaced pixels and calls the picture
// linear when the median is below 0.01. The planes picked must be as long as starless[0], whose
// size sets the indexes.
bool is_linear(const Planes& stars, const Planes& starless) {
    const std::size_t n = starless.empty() ? 0 : starless[0].size();
    if (n == 0 || stars.empty()) return false;
    const std::size_t step = std::max<std::size_t>(1, n / 400000);
    // Rounded up, which still keeps the last index, (count - 1) * step, below n: 1,000,000 pixels
    // give step 2 and 500,000 samples.
    const std::size_t count = (n + step - 1) / step;
    // Missing colours repeat the last plane there is, so a single grey plane serves as all three.
    auto pick = [](const Planes& p, int c) -> const Plane& {
        if (c == 0) return p[0];
        if (c == 1) return p.size() >= 2 ? p[1] : p[0];
        return p[std::min<std::size_t>(p.size() - 1, 2)];
    };
    const Plane &tr = pick(stars, 0), &tg = pick(stars, 1), &tb = pick(stars, 2);
    const Plane &sr = pick(starless, 0), &sg = pick(starless, 1), &sb = pick(starless, 2);
    std::vector<float> v(count);
    each(count, [&](std::size_t j) {
        const std::size_t i = j * step;
        v[j] = (((tr[i] + sr[i]) + (tg[i] + sg[i])) + (tb[i] + sb[i])) / 3.0f;
    });
    const auto mid = v.begin() + std::ptrdiff_t(count / 2);
    // strong_order also gives NaN a fixed place; a plain less-than would break the ordering
    // nth_element relies on.
    std::nth_element(v.begin(), mid, v.end(),
                     [](float a, float b) { return std::strong_order(a, b) == std::strong_ordering::less; });
    const float m = *mid;
    return m < 0.01f;
}

// Reads pixels first up to but not including last, and writes from the start of dst, which needs
// room for 3 * (last - first) values. Each plane used must hold at least last values.
void interleave16_into(const Planes& planes, std::size_t first, std::size_t last, std::uint16_t* dst) {
    if (planes.empty() || last <= first) return;
    const float* r = planes[0].data();
    const float* g = (planes.size() >= 2 ? planes[1] : planes[0]).data();
    const float* b = planes[std::min<std::size_t>(planes.size() - 1, 2)].data();
    auto q = [](float x) -> std::uint16_t {
        // The added 0.5 makes the truncating cast round to nearest: 0.5 becomes 32768, and 1.0
        // gives 65535.5, which is held to 65535.
        const float v = clamp_nan(clamp_nan(x, 0.0f, 1.0f) * 65535.0f + 0.5f, 0.0f, 65535.0f);
        return v >= 0.0f ? std::uint16_t(v) : 0;  // NaN gives 0
    };
    each(last - first, [&](std::size_t k) {
        const std::size_t i = first + k;
        dst[3 * k] = q(r[i]);
        dst[3 * k + 1] = q(g[i]);
        dst[3 * k + 2] = q(b[i]);
    });
}

std::vector<std::uint16_t> interleave16(const Planes& planes, std::size_t pixels) {
    std::vector<std::uint16_t> out;
    platform::resize_on_huge_pages(out, pixels * 3);
    if (planes.empty()) return out;
    const std::size_t n = std::min({pixels, planes[0].size(), (planes.size() >= 2 ? planes[1] : planes[0]).size(),
                                    planes[std::min<std::size_t>(planes.size() - 1, 2)].size()});
    interleave16_into(planes, 0, n, out.data());
    return out;
}

// Takes lines such as "progress 42.5 Reading" as percent 42.5 with the text "Reading"; a line
// without a readable number is skipped.
std::vector<ProgressLine> progress_lines(std::string_view log) {
    std::vector<ProgressLine> out;
    for (const std::string_view raw : text::lines(log)) {
        const std::string_view line = text::trim(raw);
        if (!line.starts_with("progress ")) continue;
        const std::string_view rest = line.substr(9);
        const auto space = rest.find(' ');
        const std::string_view number = rest.substr(0, space);
        if (number.empty()) continue;
        const auto v = text::parse_double(number);
        if (!v) continue;
        ProgressLine e;
        // Values out of range are kept but limited, so 140 becomes 100.
        e.percent = std::isnan(*v) ? *v : std::clamp(*v, 0.0, 100.0);
        if (std::isnan(e.percent)) continue;
        e.text = space == std::string_view::npos ? std::string() : std::string(text::trim(rest.substr(space + 1)));
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace brevant::stars
