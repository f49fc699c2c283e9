/*
 * Both searches start the same way: a reduced working copy of the plane is stretched with its
 * blanks filled, then blurred at several widths, and differences between those blurs bring out the
 * structure of interest. find_band tries a fixed grid of parabolas on a small ridge map and keeps
 * the best one, while detect_arch_stars looks for isolated peaks on a binned copy. The fill has to
 * come before the blurs, because a single NaN would spread over the full reach of the kernel.
 * Results are scaled back to the frame just before they are returned, and no state survives
 * between calls.
 */
#include "arch_solve/band.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sorvenna::arch_solve {

namespace {

// Finite values at indices 0, step, 2 step, ... below count, sorted.
std::vector<float> sorted_sample(std::span<const float> plane, std::size_t count, std::size_t step) {
    std::vector<float> s;
    // Room for the rounded-up sample count: with count 10 and step 3 the loop visits 0, 3, 6 and
    // 9, which is 10 / 3 + 1 = 4. The step must not be 0, or the loop would not advance.
    s.reserve(count / step + 1);
    for (std::size_t i = 0; i < count; i += step)
        if (std::isfinite(plane[i])) s.push_back(plane[i]);
    // NaN has no place in an ordering, so the sort relies on the finite test above.
    std::sort(s.begin(), s.end());
    return s;
}

// Median over the 1st..99th percentile range, from the 1st percentile.
double median_rise(const std::vector<float>& s) {
    // Needs a non-empty sorted sample; the callers pass at least 16 values. With n = 200 it reads
    // s[2], s[100] and s[198]; values of 0.10, 0.12 and 0.50 there give 0.02 / 0.40 = 0.05. The
    // 1e-6 floor keeps a flat plane from dividing by zero.
    const std::size_t n = s.size();
    const double low = s[n / 100];
    return (double(s[n / 2]) - low) / std::max(double(s[std::min(n - 1, 99 * n / 100)]) - low, 1e-6);
}

// The mapping that stretched() applies. The other fields mean something only when ok is true, and
// dark says whether the power step follows the linear one.
struct Levels {
    bool ok = false;
    float low = 0, span = 1;
    bool dark = false;
};

// Reads the plane without changing it, so callers can work out the levels first and then overwrite
// the same memory. Returns ok = false on an empty plane, a zero b or too few finite samples.
Levels stretch_levels(std::span<const float> plane, std::size_t count, std::uint32_t a, std::uint32_t b,
                      float power) {
    count = std::min(count, plane.size());
    Levels lv;
    if (count == 0 || b == 0) return lv;
    // The step thins large planes: 1,000,000 values give step 61 and about 16,400 samples, while
    // small planes are read in full.
    const auto s = sorted_sample(plane, count, std::max<std::size_t>(1, count >> 14));
    const std::size_t n = s.size();
    if (n < 16) return lv;
    const float low = s[n / 100];
    // The product is formed in size_t, so it does not wrap at 32 bits. When a equals b the index
    // would be n, one past the end, hence the cap.
    const float high = s[std::min<std::size_t>(n - 1, std::size_t(a) * n / b)];
    const double J = median_rise(s);
    // Rows run from the top, so the first 55 % of the values are the upper part of the picture.
    const std::size_t E = std::max<std::size_t>(1, count * 55 / 100);
    const auto su = sorted_sample(plane, E, std::max<std::size_t>(1, E >> 13));
    // With fewer than 16 finite samples in the upper part, the whole-plane figure stands in for
    // it.
    const double M = su.size() > 15 ? median_rise(su) : J;
    lv.ok = true;
    lv.low = low;
    lv.span = std::max(high - low, 1e-6f);
    // Both medians must be low: J = 0.05 with M = 0.09 counts as dark, but J = 0.05 with M = 0.20
    // does not.
    lv.dark = power != 1.0f && J < 0.08 && M < 0.11;
    return lv;
}

float stretched(float v, const Levels& lv, float power) {
    // Infinities do go through the clamp, to 1.5 or 0; percentile_stretch_filled replaces them
    // before they get here.
    if (std::isnan(v)) return v;
    float u = std::clamp((v - lv.low) / lv.span, 0.0f, 1.5f);
    // With power 0.45 a faint 0.1 is lifted to about 0.35.
    if (lv.dark && u > 0) u = std::pow(u, power);
    return u;
}

}  // namespace

void percentile_stretch(std::span<float> plane, std::size_t count, std::uint32_t a, std::uint32_t b, float power) {
    count = std::min(count, plane.size());
    // Levels come from the untouched values; taking them after the loop has begun would mix raw
    // and stretched data.
    const Levels lv = stretch_levels(plane, count, a, b, power);
    if (!lv.ok) return;
    for (std::size_t i = 0; i < count; ++i) plane[i] = stretched(plane[i], lv, power);
}

void percentile_stretch_filled(std::span<float> plane, std::size_t count, std::uint32_t a, std::uint32_t b,
                               float power) {
    count = std::min(count, plane.size());
    const Levels lv = stretch_levels(plane, count, a, b, power);
    for (std::size_t i = 0; i < count; ++i) {
        float& v = plane[i];
        // The blank test has to come first, since stretched() returns NaN as it is and turns
        // positive infinity into 1.5.
        if (!std::isfinite(v)) v = lv.ok ? stretched(lv.low, lv, power) : 0.0f;
        else if (lv.ok) v = stretched(v, lv, power);
    }
}

// Blurs along the rows into t, then down the columns of t, which costs 2(2r + 1) products per
// pixel instead of (2r + 1) squared.
std::vector<float> gaussian_blur(std::span<const float> plane, std::size_t width, std::size_t height,
                                 double sigma) {
    const std::size_t N = width * height;
    std::vector<float> out(N, 0.0f);
    // A plane that is too short yields zeros instead of a read past its end.
    if (N == 0 || plane.size() < N) return out;
    const double r3 = std::ceil(3 * sigma);
    // Sigma 0.7 gives r = 3 and 7 taps; sigma 36 gives r = 108 and 217 taps. The cap bounds the
    // size of the tap array.
    const long r = std::isfinite(r3) && r3 > 0 ? long(std::min(r3, 1e6)) : 0;
    std::vector<double> taps_d(std::size_t(2 * r + 1));
    double sum = 0;
    for (long k = -r; k <= r; ++k) sum += taps_d[std::size_t(k + r)] = std::exp(-double(k * k) / (2 * sigma * sigma));
    // Scaling the taps to a sum of 1 keeps a flat plane at its level, apart from rounding.
    const float inv = float(1.0 / sum);
    std::vector<float> taps(taps_d.size());
    for (std::size_t i = 0; i < taps.size(); ++i) taps[i] = float(taps_d[i]) * inv;
    const long W = long(width), H = long(height);
    std::vector<float> t(N);
    for (long y = 0; y < H; ++y) {
        const float* row = plane.data() + y * W;
        float* dst = t.data() + y * W;
        for (long x = 0; x < W; ++x) {
            float acc = 0;
            // Pixels whose whole kernel fits in the row skip the clamping. In a 200-column plane
            // with r = 108 there are none, so the other branch does all the work.
            if (x - r >= 0 && x + r < W) {
                for (long k = -r; k <= r; ++k) acc += taps[std::size_t(k + r)] * row[x + k];
            } else {
                for (long k = -r; k <= r; ++k) acc += taps[std::size_t(k + r)] * row[std::clamp(x + k, 0L, W - 1)];
            }
            dst[x] = acc;
        }
    }
    // The vertical pass adds whole weighted rows into acc rather than walking down columns, so
    // memory is read in order.
    std::vector<float> acc(static_cast<std::size_t>(W));
    for (long y = 0; y < H; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (long k = -r; k <= r; ++k) {
            const float tap = taps[std::size_t(k + r)];
            const float* src = t.data() + std::clamp(y + k, 0L, H - 1) * W;
            for (long x = 0; x < W; ++x) acc[std::size_t(x)] += tap * src[x];
        }
        std::copy(acc.begin(), acc.end(), out.begin() + y * W);
    }
    return out;
}

BinnedPlane bin_blocks(std::span<const float> plane, std::size_t count, std::size_t width, std::size_t height) {
    // Integer ceiling: a longest side of 1600 gives n = 1, 1601 gives 2, and 6000 x 4000 gives n =
    // 4 and a 1500 x 1000 result.
    const std::size_t n = (std::max(width, height) + 1599) / 1600;
    BinnedPlane out;
    if (n <= 1) {
        count = std::min(count, plane.size());
        out.data.assign(plane.begin(), plane.begin() + long(count));
        out.width = width;
        out.height = height;
        out.factor = 1;
        return out;
    }
    // A side shorter than n would divide to 0, so one block is kept.
    out.width = std::max<std::size_t>(width / n, 1);
    out.height = std::max<std::size_t>(height / n, 1);
    out.factor = double(n);
    out.data.assign(out.width * out.height, 0.0f);
    const float inv = float(1.0 / double(n * n));
    for (std::size_t by = 0; by < out.height; ++by)
        for (std::size_t bx = 0; bx < out.width; ++bx) {
            float s = 0;
            // A side shorter than one block (only on extreme aspect ratios)
            // sums the rows and columns that exist.
            for (std::size_t y = by * n; y < std::min((by + 1) * n, height); ++y)
                for (std::size_t x = bx * n; x < std::min((bx + 1) * n, width); ++x) s += plane[y * width + x];
            out.data[by * out.width + bx] = s * inv;
        }
    return out;
}

// Exhaustive search over 15 apex columns, 18 apex rows and 15 drops, 4050 parabolas in all, each
// read at up to 41 columns of the ridge map.
ArchBand find_band(std::span<const float> plane, std::size_t width, std::size_t height) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    constexpr std::size_t C = 200;
    const double Wd = double(width), Hd = double(height);
    // Keeps the aspect ratio: 6000 x 4000 becomes 200 x 133. Very wide frames still get 16 rows.
    const long rows = std::max(long(std::round(200.0 * Hd / std::max(Wd, 1.0))), 16L);
    const double rowsd = double(rows);
    double best = -kInf, bx0 = 100, ba = 0.2 * rowsd, bd = 0.25 * rowsd;
    // Captures by reference, so it reports whatever the search holds when it is called. For y_sky,
    // an apex at 0.30 and a drop of 0.25 of the height give 0.30 + 0.3625 = 0.6625, inside the
    // clamp.
    auto result = [&] {
        ArchBand band;
        band.mw_sc = best;
        band.apex_x = bx0 * Wd / 200;
        band.apex_y = ba * Hd / rowsd;
        band.drop = bd * Hd / rowsd;
        band.y_sky = std::clamp((band.apex_y + 1.45 * band.drop) / std::max(Hd, 1.0), 0.58, 0.74);
        return band;
    };
    // Dividing avoids an overflow in width * height, and the zero test before it protects the
    // division.
    if (width == 0 || height == 0 || plane.size() / width < height) return result();

    // The small copy, bilinear.
    const std::size_t R = std::size_t(rows);
    std::vector<float> M(C * R);
    for (std::size_t r = 0; r < R; ++r) {
        const double y = std::clamp((double(r) + 0.5) * Hd / rowsd - 0.5, 0.0, Hd - 1);
        const std::size_t y0 = std::size_t(std::floor(y)), y1 = std::min(y0 + 1, height - 1);
        const float fy = float(y - double(y0));
        for (std::size_t c = 0; c < C; ++c) {
            // Maps cell centres to pixel centres: at width 6000, column 0 lands on x = 14.5,
            // halfway between pixels 14 and 15. The clamp keeps both neighbours inside the frame.
            const double x = std::clamp((double(c) + 0.5) * Wd / 200 - 0.5, 0.0, Wd - 1);
            const std::size_t x0 = std::size_t(std::floor(x)), x1 = std::min(x0 + 1, width - 1);
            const float fx = float(x - double(x0));
            const float p00 = plane[y0 * width + x0], p10 = plane[y0 * width + x1];
            const float p01 = plane[y1 * width + x0], p11 = plane[y1 * width + x1];
            const float top = p00 + (p10 - p00) * fx, bottom = p01 + (p11 - p01) * fx;
            M[r * C + c] = top + (bottom - top) * fy;
        }
    }
    // A blank among the four neighbours makes the cell blank too, so the fill happens here, ahead
    // of the blurs and the row sorts.
    percentile_stretch_filled(M, C * R, 99, 100, 0.45f);
    const auto B1 = gaussian_blur(M, C, R, 5.6);
    const auto B2 = gaussian_blur(M, C, R, 36);

    // Ridge map: the fine blur above the broad one or the row's lower quartile.
    std::vector<double> D(C * R);
    std::vector<float> row(C);
    for (std::size_t r = 0; r < R; ++r) {
        std::copy(M.begin() + long(r * C), M.begin() + long((r + 1) * C), row.begin());
        std::sort(row.begin(), row.end());
        const float q = row[50];
        for (std::size_t c = 0; c < C; ++c) {
            // Subtracting the larger of the two means a cell must stand out from its surroundings
            // and from its row: a fine blur of 0.50 against 0.30 and 0.35 leaves 0.15.
            float m = std::max(B2[r * C + c], q);
            if (std::isnan(m)) m = B2[r * C + c];
            // The lower limit of -0.3 bounds how far one dark cell can pull a candidate down.
            D[r * C + c] = std::clamp(double(B1[r * C + c]) - double(m), -0.3, 1.0);
        }
    }

    const long c1 = long(std::round(0.1 * rowsd));
    double xk[41];
    long cxk[41];
    for (int k = 0; k <= 40; ++k) {
        // Sample columns run from 16 to 184, which leaves out the outer edges of the frame.
        xk[k] = 16 + 4.2 * k;
        cxk[k] = std::clamp(long(std::round(xk[k])), 0L, 199L);
    }
    for (int i = 0; i <= 14; ++i) {
        const double x0 = (0.28 + 0.44 * i / 14) * 200;
        for (int j = 0; j <= 17; ++j) {
            const double a = (0.08 + 0.34 * j / 17) * rowsd;
            for (int g = 0; g <= 14; ++g) {
                const double d = (0.14 + 0.28 * g / 14) * rowsd;
                double sl = 0, sr = 0;
                int nl = 0, nr = 0;
                for (int k = 0; k <= 40; ++k) {
                    const double u = (xk[k] - x0) / 76;
                    // The curve sinks by d at 76 columns from the apex. With a = 20 and d = 30, a
                    // point 38 columns away has u = 0.5 and y = 27.5, rounded to 28.
                    const long y = long(std::round(u * u * d + a));
                    if (y >= rows || y < 0) continue;
                    const long cx = cxk[k];
                    // Contrast of the curve against points a tenth of the height above and below.
                    // The weights add up to 0.9, so an evenly bright area keeps just a tenth of
                    // its value; 0.4 on the curve with 0.1 above and 0.2 below gives 0.275.
                    const double s = D[std::size_t(y * 200 + cx)] -
                                     0.55 * D[std::size_t(std::max(y - c1, 0L) * 200 + cx)] -
                                     0.35 * D[std::size_t(std::min(y + c1, rows - 1) * 200 + cx)];
                    if (xk[k] < x0) sl += s, ++nl;
                    else sr += s, ++nr;
                }
                // Points off the map were skipped, so a candidate needs 20 of its 41 points and
                // some on both arms; this also keeps the divisions below valid.
                if (nl + nr < 20 || nl < 1 || nr < 1) continue;
                const double ml = sl / nl, mr = sr / nr;
                // The weaker arm counts extra, which favours a complete arch: arms of 0.3 and 0.1
                // score 0.3, while two arms of 0.2 score 0.4.
                const double score = (ml + mr) / 2 + std::min(ml, mr);
                // The strict comparison keeps the first of equal candidates and lets no NaN score
                // win.
                if (score > best) best = score, bx0 = x0, ba = a, bd = d;
            }
        }
    }
    return result();
}

namespace {

// Holds a reference, so the vector must outlive the view. at() does no bounds check; the scan
// margins of the detectors keep it in range.
struct Plane {
    const std::vector<float>& v;
    long w;
    float at(long x, long y) const { return v[std::size_t(y * w + x)]; }
};

// The weighted mean position over the 3 x 3 window, (x, y) without weight.
template <class Weight>
std::pair<double, double> centroid(long x, long y, Weight weight) {
    double sw = 0, sx = 0, sy = 0;
    for (long dy = -1; dy <= 1; ++dy)
        for (long dx = -1; dx <= 1; ++dx) {
            // Pixels below the background would pull the mean the wrong way, so negative weights
            // become 0.
            const double wgt = std::max(double(weight(x + dx, y + dy)), 0.0);
            sw += wgt;
            sx += wgt * double(x + dx);
            sy += wgt * double(y + dy);
        }
    // Also false when a NaN weight has reached sw, so the peak pixel itself is returned then.
    // Equal weights on x and x + 1 alone give x + 0.5.
    if (sw > 0) return {sx / sw, sy / sw};
    return {double(x), double(y)};
}

// Ties pass, so two equal neighbouring peaks are both accepted. The window must lie inside the
// plane.
bool local_max(const Plane& p, long x, long y, long half) {
    const float v = p.at(x, y);
    for (long dy = -half; dy <= half; ++dy)
        for (long dx = -half; dx <= half; ++dx)
            if (p.at(x + dx, y + dy) > v) return false;
    return true;
}

void sort_strongest_first(std::vector<detect::DetectedStar>& stars) {
    // Stars of equal flux stay in scan order, which makes the output repeatable.
    std::stable_sort(stars.begin(), stars.end(),
                     [](const detect::DetectedStar& a, const detect::DetectedStar& b) { return a.flux > b.flux; });
}

}  // namespace

ArchDetections detect_arch_stars(std::span<const float> plane, std::size_t width, std::size_t height,
                                 double y_sky) {
    ArchDetections out;
    if (width < 64 || height < 64 || plane.size() / width < height) return out;
    BinnedPlane bp = bin_blocks(plane, plane.size(), width, height);
    const std::size_t N = bp.width * bp.height;
    percentile_stretch_filled(bp.data, N, 999, 1000, 0.45f);
    const auto& b = bp.data;
    const long w = long(bp.width), h = long(bp.height);
    const auto G07 = gaussian_blur(b, bp.width, bp.height, 0.7);
    const auto G10 = gaussian_blur(b, bp.width, bp.height, 1.0);
    const auto G24 = gaussian_blur(b, bp.width, bp.height, 2.4);
    const auto G25 = gaussian_blur(b, bp.width, bp.height, 2.5);
    const auto G32 = gaussian_blur(b, bp.width, bp.height, 3.2);
    const auto G75 = gaussian_blur(b, bp.width, bp.height, 7.5);
    const auto G12 = gaussian_blur(b, bp.width, bp.height, 12);
    // A y_sky that is not finite ends as row 0, which leaves no rows to scan and both lists empty.
    const double ysd = std::trunc(double(h) * y_sky);
    const long ys = std::isfinite(ysd) ? long(std::clamp(ysd, 0.0, double(h))) : 0;
    const double factor = bp.factor;
    auto frame = [factor](double x, double y, double flux) {
        // Moves a binned pixel centre to the frame: with factor 4, binned 0 becomes 1.5, the
        // middle of pixels 0 to 3.
        return detect::DetectedStar{(x + 0.5) * factor - 0.5, (y + 0.5) * factor - 0.5, flux};
    };
    const Plane B{b, w}, BG{G12, w};

    // Clean detector: isolated peaks of a difference of Gaussians.
    std::vector<float> R(N);
    for (std::size_t i = 0; i < N; ++i) {
        // Two band widths, so that both tight and broader stars respond; the broader one is
        // weighted down slightly.
        const float r1 = G10[i] - G32[i], r2 = 0.9f * (G25[i] - G75[i]);
        const float m = std::max(r1, r2);
        R[i] = std::isnan(m) ? r1 : m;
    }
    {
        // Noise is measured on the rows above the horizon, so the ground does not raise the
        // threshold.
        const std::size_t m = std::max<std::size_t>(std::min(N, std::size_t(ys) * bp.width), 1);
        const std::size_t step = std::max<std::size_t>(1, m >> 16);
        std::vector<float> s;
        for (std::size_t i = 0; i < m && i < N; i += step) s.push_back(R[i]);
        std::sort(s.begin(), s.end());
        float threshold = std::numeric_limits<float>::infinity();
        if (!s.empty()) {
            const double med = s[s.size() / 2];
            std::vector<double> dev(s.size());
            for (std::size_t i = 0; i < s.size(); ++i) dev[i] = std::fabs(double(s[i]) - med);
            std::sort(dev.begin(), dev.end());
            const double mad = dev[dev.size() / 2];
            // The factor 1.4826 turns a median absolute deviation into a standard deviation for
            // normal noise, and stars barely move either median. A median of 0 and a deviation of
            // 0.002 give a threshold of about 0.0104.
            threshold = float(med + 3.5 * std::max(1.4826 * mad, 1e-4));
        }
        const Plane P{R, w};
        // The outer ring reaches 14 pixels from the peak, so a margin of 15 keeps these lookups
        // inside the plane.
        const long yend = std::min(h - 15, ys);
        if (w >= 31 && yend >= 16) {
            for (long y = 15; y < yend; ++y)
                for (long x = 15; x <= w - 16; ++x) {
                    const float r = P.at(x, y);
                    if (!(r > threshold) || !local_max(P, x, y, 3)) continue;
                    const float bg = BG.at(x, y);
                    const float c = B.at(x, y) - bg;
                    if (!(c >= 0.02f)) continue;
                    // A star loses much of its height under a blur while a broad glow keeps it:
                    // 0.30 against 0.20 gives 1.5 and passes, 0.30 against 0.25 gives 1.2 and
                    // fails.
                    if (!(c / std::max(G32[std::size_t(y * w + x)] - bg, 1e-4f) > 1.32f)) continue;
                    // Tests eight points around the peak; dd is roughly d / 1.41, so the diagonal
                    // ones lie at about the same distance. With c = 0.4 the inner ring must stay
                    // below 0.22 and the outer one below 0.34 above the background.
                    auto ring_clear = [&](long d, long dd, float bar) {
                        const long pts[8][2] = {{d, 0}, {-d, 0}, {0, d}, {0, -d},
                                                {dd, dd}, {dd, -dd}, {-dd, dd}, {-dd, -dd}};
                        for (const auto& q : pts) {
                            const float v = B.at(x + q[0], y + q[1]) - bg;
                            if (!std::isnan(v) && !(v < bar * c)) return false;
                        }
                        return true;
                    };
                    if (!ring_clear(8, 6, 0.55f) || !ring_clear(14, 10, 0.85f)) continue;
                    const auto [cx, cy] = centroid(x, y, [&](long u, long v) { return B.at(u, v) - bg; });
                    out.clean.push_back(frame(cx, cy, r));
                }
        }
    }

    // Snr detector: peaks of a local signal-to-noise map with one close ring.
    {
        std::vector<float> Dd(N), D2(N);
        for (std::size_t i = 0; i < N; ++i) {
            Dd[i] = G07[i] - G24[i];
            D2[i] = Dd[i] * Dd[i];
        }
        // Blurring the squares gives the local mean power of the filtered signal, so peaks are
        // judged against the noise around them rather than one global level.
        const auto V = gaussian_blur(D2, bp.width, bp.height, 6);
        std::vector<float> S(N);
        // The floor equals a noise of 0.008, so in very smooth sky a peak still needs a response
        // above 2.3 * 0.008 = 0.0184.
        for (std::size_t i = 0; i < N; ++i) S[i] = Dd[i] / std::sqrt(std::max(V[i], 6.4e-5f));
        const Plane P{S, w}, DD{Dd, w};
        // The ring reaches 5 pixels here, so a margin of 6 is enough.
        const long yend = std::min(h - 6, ys);
        if (w >= 13 && yend >= 7) {
            for (long y = 6; y < yend; ++y)
                for (long x = 6; x <= w - 7; ++x) {
                    const float s = P.at(x, y);
                    if (!(s > 2.3f) || !(DD.at(x, y) > 0.008f) || !local_max(P, x, y, 2)) continue;
                    const float bg = BG.at(x, y);
                    const float c = B.at(x, y) - bg;
                    if (!(c >= 0.014f)) continue;
                    const long pts[8][2] = {{5, 0}, {-5, 0}, {0, 5}, {0, -5}, {4, 4}, {4, -4}, {-4, 4}, {-4, -4}};
                    bool clear = true;
                    for (const auto& q : pts) {
                        const float v = B.at(x + q[0], y + q[1]) - bg;
                        if (!(v < 0.65f * c)) clear = false;
                    }
                    if (!clear) continue;
                    // Weighted by the filtered signal, not by height above the background as in
                    // the clean detector.
                    const auto [cx, cy] = centroid(x, y, [&](long u, long v) { return DD.at(u, v); });
                    out.snr.push_back(frame(cx, cy, s));
                }
        }
    }
    sort_strongest_first(out.clean);
    sort_strongest_first(out.snr);
    return out;
}

}  // namespace sorvenna::arch_solve
