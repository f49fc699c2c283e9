// Pixel-level star measures: annulus samples, median, profile and aperture.
//
// A pixel of column c and row r stands at (c, r), the convention of the
// detections and of the solved model, so a star is measured where it is.
#include <algorithm>
#include <cmath>

#include "html.hpp"

namespace sorvenna::html {

namespace {

// Inclusive column and row range of the box of half-size h around (x, y);
// empty when a bound crosses the other or the position is not a number.
struct Box {
    // The upper bounds start below the lower ones, so a default Box counts as empty.
    long c0 = 0, c1 = -1, r0 = 0, r1 = -1;
    bool empty() const { return c0 > c1 || r0 > r1; }
};

Box box(const image::LumaImage& p, double x, double y, double h) {
    Box b;
    if (!std::isfinite(x) || !std::isfinite(y) || p.width == 0 || p.height == 0) return b;
    const double lo_c = std::floor(x - h), hi_c = std::ceil(x + h);
    const double lo_r = std::floor(y - h), hi_r = std::ceil(y + h);
    const double wmax = double(p.width - 1), hmax = double(p.height - 1);
    // Off-picture boxes leave here, and the bounds are clamped as doubles before the casts, so a
    // far-off position cannot overflow long.
    if (hi_c < 0 || hi_r < 0 || lo_c > wmax || lo_r > hmax) return b;
    b.c0 = long(std::max(lo_c, 0.0));
    b.c1 = long(std::min(hi_c, wmax));
    b.r0 = long(std::max(lo_r, 0.0));
    b.r1 = long(std::min(hi_r, hmax));
    return b;
}

// A level that is zero, negative or not finite switches the test off. With a level of 1000, peaks
// from 985 up count as saturated.
bool saturated_peak(double peak, double level) { return std::isfinite(level) && level > 0 && peak >= 0.985 * level; }

}  // namespace

// Collects the finite pixels whose centres lie in the ring, both edges included. A ring that
// crosses the border gives only its part inside the picture.
std::vector<double> annulus_values(const image::LumaImage& p, double x, double y, double inner, double outer) {
    std::vector<double> out;
    const Box b = box(p, x, y, outer);
    if (b.empty()) return out;
    const double in2 = inner * inner, out2 = outer * outer;
    // The factor is slightly above pi, so the reserve covers the ring's area: radii 7 and 11 give
    // 3.2 * 72 + 16, about 246 slots.
    out.reserve(std::size_t(3.2 * std::max(out2 - in2, 0.0)) + 16);
    auto scan = [&](const float* row, double dy2, long c0, long c1) {
        for (long c = std::max(c0, b.c0); c <= std::min(c1, b.c1); ++c) {
            const double d2 = (double(c) - x) * (double(c) - x) + dy2;
            const double v = row[c];
            if (d2 >= in2 && d2 <= out2 && std::isfinite(v)) out.push_back(v);
        }
    };
    for (long r = b.r0; r <= b.r1; ++r) {
        const float* row = p.data.data() + std::size_t(r) * p.width;
        const double dy2 = (double(r) - y) * (double(r) - y);
        // This also keeps the square root below from getting a negative argument.
        if (dy2 > out2) continue;
        // Only the columns that can lie in the ring are visited (a column of
        // slack either side; the distance test above decides).
        const double reach = std::sqrt(out2 - dy2);
        const long lo = long(std::floor(x - reach)) - 1, hi = long(std::ceil(x + reach)) + 1;
        if (dy2 < in2 && inner > 0) {
            const double hole = std::sqrt(in2 - dy2);
            // The skipped span is one column narrower at each end, so rounding cannot lose a ring
            // pixel. With x = 50 and hole = 7, columns 44 to 56 are skipped.
            const long h0 = long(std::ceil(x - hole)) + 1, h1 = long(std::floor(x + hole)) - 1;
            if (h0 <= h1) {
                scan(row, dy2, lo, h0 - 1);
                scan(row, dy2, h1 + 1, hi);
                continue;
            }
        }
        scan(row, dy2, lo, hi);
    }
    return out;
}

// Works on its own copy, because the values are filtered and reordered.
std::optional<double> finite_median(std::vector<double> values) {
    std::erase_if(values, [](double v) { return !std::isfinite(v); });
    if (values.empty()) return std::nullopt;
    const std::size_t n = values.size(), mid = n / 2;
    std::nth_element(values.begin(), values.begin() + mid, values.end());
    const double upper = values[mid];
    if (n % 2) return upper;
    // nth_element leaves nothing larger than upper in front of mid, so the maximum there is the
    // other middle value: 4, 1, 3, 2 gives (2 + 3) / 2 = 2.5.
    const double lower = *std::max_element(values.begin(), values.begin() + mid);
    return (lower + upper) / 2;
}

std::optional<ProfileMeasure> measure_profile(const image::LumaImage& p, double x, double y, double saturation) {
    // The background ring begins outside the 6 px star disc, so no pixel serves both.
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
            // Pixels below the background get no weight; negative weights could cancel the sums.
            const double w = std::max(v - B, 0.0);
            W += w;
            M += d2 * w;
        }
    }
    if (!used || W <= 0 || !std::isfinite(peak)) return std::nullopt;
    bool flat = false;
    if (peak > B) {
        // Four or more pixels this close to the peak mark a clipped, flat top, even when no
        // saturation level is known. A background of 100 and a peak of 1100 set the level at 1085.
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
    // M / W is the mean squared radius, which is twice sigma squared for a round Gaussian, and
    // 2.3548 sigma is its full width at half maximum. M / W = 8 gives sigma 2 and a width of 4.71
    // px.
    const double fwhm = 2.3548 * std::sqrt(0.5 * M / W);
    if (!std::isfinite(fwhm) || fwhm < 0.6 || fwhm >= 20) return std::nullopt;
    return ProfileMeasure{fwhm, peak, B, flat || saturated_peak(peak, saturation)};
}

std::optional<ApertureMeasure> aperture_photometry(const image::LumaImage& p, double x, double y, double r,
                                                   double rin, double rout, double saturation) {
    const double w = double(p.width), h = double(p.height);
    // The outer circle must fit in the picture, and the negated form rejects NaN positions too.
    if (!(x >= rout && x <= w - rout && y >= rout && y <= h - rout)) return std::nullopt;
    std::vector<double> A = annulus_values(p, x, y, rin, rout);
    const auto bg = finite_median(A);
    if (!bg) return std::nullopt;
    const double B = *bg;
    for (double& a : A) a = std::abs(a - B);
    const auto mad = finite_median(std::move(A));
    // The factor turns a median absolute deviation into a Gaussian sigma. The floor keeps the
    // noise above zero on a perfectly even background.
    const double sigma = mad ? std::max(1.4826 * *mad, 1e-6) : 1e-6;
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
    // The background is subtracted once per counted pixel: S = 5000, B = 100 and t = 30 leave
    // 2000.
    const double flux = S - B * double(t);
    if (t < 3 || !std::isfinite(peak) || !(flux > 0) || !std::isfinite(flux)) return std::nullopt;
    // Adds the background variance of all counted pixels to the flux, taken as its own variance.
    // Flux 2000, t = 30 and sigma 10 give 2000 / sqrt(5000) = 28.3.
    const double snr = flux / std::sqrt(double(t) * sigma * sigma + std::abs(flux));
    return ApertureMeasure{flux, snr, peak, B, saturated_peak(peak, saturation)};
}

}  // namespace sorvenna::html
