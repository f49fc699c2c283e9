// Pixel-level star measures: annulus samples, median, profile and aperture.
//
// A pixel of column c and row r stands at (c, r), the convention of the
// detections and of the solved model, so a star is measured where it is.
#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "output/html.hpp"

namespace sorvenna::html {

namespace {

// Inclusive column and row range of the box of half-size h around (x, y);
// empty when a bound crosses the other or the position is not a number.
struct Box {
    long c0 = 0, c1 = -1, r0 = 0, r1 = -1;
    bool empty() const { return c0 > c1 || r0 > r1; }
};

Box box(const image::LumaImage& p, double x, double y, double h) {
    Box b;
    if (!std::isfinite(x) || !std::isfinite(y) || p.width == 0 || p.height == 0) return b;
    const double lo_c = std::floor(x - h), hi_c = std::ceil(x + h);
    const double lo_r = std::floor(y - h), hi_r = std::ceil(y + h);
    const double wmax = double(p.width - 1), hmax = double(p.height - 1);
    if (hi_c < 0 || hi_r < 0 || lo_c > wmax || lo_r > hmax) return b;
    b.c0 = long(std::max(lo_c, 0.0));
    b.c1 = long(std::min(hi_c, wmax));
    b.r0 = long(std::max(lo_r, 0.0));
    b.r1 = long(std::min(hi_r, hmax));
    return b;
}

bool saturated_peak(double peak, double level) { return std::isfinite(level) && level > 0 && peak >= 0.985 * level; }

// The finite pixels at distances d from (x, y) with inner <= d <= outer.
// Each row of the ring is one or two runs of columns whose ends are found
// with the same distance test a pixel-by-pixel scan would make, and the runs
// are copied without a test per pixel.
template <class T>
std::vector<T> ring_values(const image::LumaImage& p, double x, double y, double inner, double outer) {
    std::vector<T> out;
    const Box b = box(p, x, y, outer);
    if (b.empty()) return out;
    const double in2 = inner * inner, out2 = outer * outer;
    struct Run {
        long row, c0, c1;
    };
    std::vector<Run> runs;
    runs.reserve(std::size_t(2 * (b.r1 - b.r0 + 1)));
    std::size_t total = 0;
    auto keep = [&](long r, long c0, long c1) {
        c0 = std::max(c0, b.c0);
        c1 = std::min(c1, b.c1);
        if (c0 > c1) return;
        runs.push_back({r, c0, c1});
        total += std::size_t(c1 - c0 + 1);
    };
    for (long r = b.r0; r <= b.r1; ++r) {
        const double dy2 = (double(r) - y) * (double(r) - y);
        if (dy2 > out2) continue;
        auto d2 = [&](long c) { return (double(c) - x) * (double(c) - x) + dy2; };
        // The distance grows with |c - x|, so the ring's columns of this row
        // are [lo, hi] less the hole, both found from a square-root guess.
        const double reach = std::sqrt(out2 - dy2);
        long lo = long(std::floor(x - reach)), hi = long(std::ceil(x + reach));
        while (lo <= hi && d2(lo) > out2) ++lo;
        while (d2(lo - 1) <= out2) --lo;
        while (hi >= lo && d2(hi) > out2) --hi;
        while (d2(hi + 1) <= out2) ++hi;
        if (lo > hi) continue;
        const long centre = long(std::lround(x));
        if (!(d2(centre) < in2)) {
            keep(r, lo, hi);
            continue;
        }
        const double hole = std::sqrt(std::max(in2 - dy2, 0.0));
        long h0 = std::min(long(std::ceil(x - hole)), centre), h1 = std::max(long(std::floor(x + hole)), centre);
        while (d2(h0) >= in2) ++h0;
        while (d2(h0 - 1) < in2) --h0;
        while (d2(h1) >= in2) --h1;
        while (d2(h1 + 1) < in2) ++h1;
        keep(r, lo, h0 - 1);
        keep(r, h1 + 1, hi);
    }
    out.resize(total);
    std::size_t n = 0;
    for (const Run& run : runs) {
        const float* row = p.data.data() + std::size_t(run.row) * p.width;
        for (long c = run.c0; c <= run.c1; ++c) {
            const float v = row[c];
            out[n] = T(v);
            n += std::isfinite(v) ? 1 : 0;
        }
    }
    out.resize(n);
    return out;
}

// The median of n > 0 finite values, which it reorders. A sorted sample
// brackets the middle rank between two of its values; one pass counts what
// lies below the bracket and a second keeps what lies inside it, so only a
// fraction of the values is ordered. A bracket that misses the middle (rare)
// falls back to ordering them all; either way the result is exact.
template <class T>
double median_in_place(std::span<T> v) {
    const std::size_t n = v.size(), mid = n / 2;
    const bool even = n % 2 == 0;
    auto ordered = [even](std::span<T> w, std::size_t k) {
        std::nth_element(w.begin(), w.begin() + long(k), w.end());
        const double upper = double(w[k]);
        if (!even) return upper;
        return (double(*std::max_element(w.begin(), w.begin() + long(k))) + upper) / 2;
    };
    constexpr std::size_t kSample = 64;
    constexpr long kMargin = 9;  // about two standard deviations of the sample rank
    if (n < 4 * kSample) return ordered(v, mid);
    std::array<T, kSample> sample;
    const std::size_t stride = n / kSample;
    for (std::size_t i = 0; i < kSample; ++i) sample[i] = v[i * stride + stride / 2];
    std::sort(sample.begin(), sample.end());
    const long at = long(double(mid) * double(kSample) / double(n));
    if (at - kMargin < 0 || at + kMargin >= long(kSample)) return ordered(v, mid);
    const T lo = sample[std::size_t(at - kMargin)], hi = sample[std::size_t(at + kMargin)];
    std::size_t below = 0, inside = 0;
    for (const T x : v) {
        below += x < lo;
        inside += (x >= lo) & (x <= hi);
    }
    // Both middle ranks (one when n is odd) must fall inside the bracket.
    if (below + (even ? 1 : 0) > mid || mid >= below + inside) return ordered(v, mid);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const T x = v[i];
        v[kept] = x;
        kept += (x >= lo) & (x <= hi);
    }
    return ordered(v.first(inside), mid - below);
}

}  // namespace

std::vector<double> annulus_values(const image::LumaImage& p, double x, double y, double inner, double outer) {
    return ring_values<double>(p, x, y, inner, outer);
}

std::optional<double> finite_median(std::vector<double> values) {
    std::erase_if(values, [](double v) { return !std::isfinite(v); });
    if (values.empty()) return std::nullopt;
    return median_in_place(std::span<double>(values));
}

std::optional<ProfileMeasure> measure_profile(const image::LumaImage& p, double x, double y, double saturation) {
    const auto bg = finite_median(annulus_values(p, x, y, 7, 11));
    if (!bg) return std::nullopt;
    const double B = *bg;
    const Box b = box(p, x, y, 6);
    double peak = -INFINITY, W = 0, M = 0;
    bool used = false;
    for (long r = b.r0; r <= b.r1 && !b.empty(); ++r) {
        const float* row = p.data.data() + std::size_t(r) * p.width;
        for (long c = b.c0; c <= b.c1; ++c) {
            const double d2 = (double(c) - x) * (double(c) - x) + (double(r) - y) * (double(r) - y);
            const double v = row[c];
            if (d2 > 36 || !std::isfinite(v)) continue;
            used = true;
            peak = std::max(peak, v);
            const double w = std::max(v - B, 0.0);
            W += w;
            M += d2 * w;
        }
    }
    if (!used || W <= 0 || !std::isfinite(peak)) return std::nullopt;
    bool flat = false;
    if (peak > B) {
        const double level = peak - 0.015 * (peak - B);
        int count = 0;
        for (long r = b.r0; r <= b.r1; ++r) {
            const float* row = p.data.data() + std::size_t(r) * p.width;
            for (long c = b.c0; c <= b.c1; ++c) {
                const double v = row[c];
                if (std::isfinite(v) && v >= level) ++count;
            }
        }
        flat = count >= 4;
    }
    const double fwhm = 2.3548 * std::sqrt(0.5 * M / W);
    if (!std::isfinite(fwhm) || fwhm < 0.6 || fwhm >= 20) return std::nullopt;
    return ProfileMeasure{fwhm, peak, B, flat || saturated_peak(peak, saturation)};
}

std::optional<ApertureMeasure> aperture_photometry(const image::LumaImage& p, double x, double y, double r,
                                                   double rin, double rout, double saturation) {
    const double w = double(p.width), h = double(p.height);
    if (!(x >= rout && x <= w - rout && y >= rout && y <= h - rout)) return std::nullopt;
    std::vector<float> ring = ring_values<float>(p, x, y, rin, rout);
    if (ring.empty()) return std::nullopt;
    // The deviations are taken before the median reorders the ring; they are
    // doubles because the median of an even count may be a half-way value.
    std::vector<double> spread(ring.begin(), ring.end());
    const double B = median_in_place(std::span<float>(ring));
    for (double& a : spread) a = std::abs(a - B);
    const double sigma = std::max(1.4826 * median_in_place(std::span<double>(spread)), 1e-6);
    const Box b = box(p, x, y, r);
    const double r2 = r * r;
    double S = 0, peak = -INFINITY;
    std::size_t t = 0;
    for (long row = b.r0; row <= b.r1 && !b.empty(); ++row) {
        const float* line = p.data.data() + std::size_t(row) * p.width;
        const double dy2 = (double(row) - y) * (double(row) - y);
        for (long c = b.c0; c <= b.c1; ++c) {
            const double v = line[c];
            if ((double(c) - x) * (double(c) - x) + dy2 > r2 || !std::isfinite(v)) continue;
            S += v;
            ++t;
            peak = std::max(peak, v);
        }
    }
    const double flux = S - B * double(t);
    if (t < 3 || !std::isfinite(peak) || !(flux > 0) || !std::isfinite(flux)) return std::nullopt;
    const double snr = flux / std::sqrt(double(t) * sigma * sigma + std::abs(flux));
    return ApertureMeasure{flux, snr, peak, B, saturated_peak(peak, saturation)};
}

}  // namespace sorvenna::html
