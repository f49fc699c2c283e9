// Calibration curves from instrumental to catalogue magnitude: the clipped
// line, isotonic and monotone-Hermite primitives, and the two curves built
// from them.
#include <algorithm>
#include <cmath>

#include "output/html.hpp"

namespace sorvenna::html {

namespace {

bool finite_pair(const Pair& p) { return std::isfinite(p.first) && std::isfinite(p.second); }

// Running sums for a least-squares line. The count is a double so that it enters the products and
// quotients of the fit without conversion.
struct Sums {
    double c = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    void add(const Pair& p) {
        c += 1;
        sx += p.first;
        sy += p.second;
        sxx += p.first * p.first;
        sxy += p.first * p.second;
    }
};

std::vector<double> column(std::span<const Pair> pairs, bool second) {
    std::vector<double> out;
    out.reserve(pairs.size());
    for (const Pair& p : pairs) out.push_back(second ? p.second : p.first);
    return out;
}

}  // namespace

// The spline is used only when its knots and tangents match in number and there are at least two;
// any other model falls back to the straight line.
double CalibrationModel::eval(double x) const {
    if (kind == "spline" && knots.size() >= 2 && tangents.size() == knots.size())
        return hermite_eval(knots, tangents, x);
    return x * slope + zp;
}

// Knots must be sorted by ascending x. Outside them the curve continues as a straight line with
// the end tangent. Too few knots or a tangent count that differs gives NaN, which curve_rms skips.
double hermite_eval(std::span<const Pair> k, std::span<const double> m, double x) {
    const std::size_t n = k.size();
    if (m.size() != n || n < 2) return NAN;
    if (x <= k[0].first) return k[0].second + (x - k[0].first) * m[0];
    if (x >= k[n - 1].first) return k[n - 1].second + (x - k[n - 1].first) * m[n - 1];
    // Binary search for the segment: x stays at or above knot lo and below knot hi. The two
    // returns above make this true at the start.
    std::size_t lo = 0, hi = n - 1;
    while (hi - lo > 1) {
        const std::size_t mid = (lo + hi) / 2;
        if (x >= k[mid].first) lo = mid;
        else hi = mid;
    }
    const double h = k[lo + 1].first - k[lo].first;
    // Position within the segment from 0 to 1. The tangents are per unit of x, so they are
    // multiplied by h below. Knots (0, 10) and (2, 14) with both tangents 2 give t = 0.5 at x = 1
    // and 5 + 0.5 + 7 - 0.5 = 12.
    const double t = std::min(std::max((x - k[lo].first) / h, 0.0), 1.0);
    const double t2 = t * t, t3 = t2 * t;
    return (2 * t3 - 3 * t2 + 1) * k[lo].second + (t3 - 2 * t2 + t) * h * m[lo] + (-2 * t3 + 3 * t2) * k[lo + 1].second +
           (t3 - t2) * h * m[lo + 1];
}

// Pairs whose y or curve value is not finite are left out of both sum and count. With nothing to
// compare the result is infinity, so callers must test it with isfinite.
double curve_rms(std::span<const Pair> pairs, std::span<const Pair> knots, std::span<const double> tangents) {
    double sum = 0;
    std::size_t count = 0;
    for (const Pair& p : pairs) {
        const double c = hermite_eval(knots, tangents, p.first);
        if (std::isfinite(p.second) && std::isfinite(c)) {
            sum += (c - p.second) * (c - p.second);
            ++count;
        }
    }
    return count ? std::sqrt(sum / double(count)) : INFINITY;
}

// Fits y = a + b * x, drops pairs far from the line and fits again, at most five times. Every pass
// tests all pairs, so one dropped earlier can come back.
std::optional<LineFit> clipped_line_fit(std::span<const Pair> pairs) {
    const std::size_t n = pairs.size();
    if (n < 8) return std::nullopt;
    LineFit f{0, 1, INFINITY, n, std::vector<bool>(n, true)};
    bool fitted = false;
    for (int pass = 0; pass < 5; ++pass) {
        Sums s;
        for (std::size_t i = 0; i < n; ++i)
            if (f.mask[i]) s.add(pairs[i]);
        if (s.c < 8) break;
        // The determinant of the normal equations, zero when all x are equal; x = 1, 2, 3 gives 3
        // * 14 - 36 = 6. Stopping here keeps the line of the previous pass, if there was one.
        const double D = s.c * s.sxx - s.sx * s.sx;
        if (std::abs(D) < 1e-12) break;
        f.b = (s.c * s.sxy - s.sx * s.sy) / D;
        f.a = (s.sy - f.b * s.sx) / s.c;
        f.kept = std::uint64_t(s.c);
        double ss = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!f.mask[i]) continue;
            const double r = pairs[i].second - (f.a + f.b * pairs[i].first);
            ss += r * r;
        }
        f.rms = std::sqrt(ss / std::max(s.c, 1.0));
        fitted = true;
        // The floor keeps a tight fit from discarding ordinary pairs: an rms of 0.05 would cut at
        // 0.15 but the limit stays 0.35, while an rms of 0.2 cuts at 0.6.
        const double T = std::max(3 * f.rms, 0.35);
        bool changed = false;
        for (std::size_t i = 0; i < n; ++i) {
            const double r = std::abs(pairs[i].second - (f.a + f.b * pairs[i].first));
            const bool in = r <= T;  // a NaN residual leaves the pair out
            if (in != f.mask[i]) changed = true;
            f.mask[i] = in;
        }
        // An unchanged mask would only reproduce the same line.
        if (!changed) break;
    }
    // Without one completed pass (all x equal) there is no line to report.
    if (!fitted || f.kept < 8 || !std::isfinite(f.a) || !std::isfinite(f.b) || !std::isfinite(f.rms))
        return std::nullopt;
    return f;
}

std::optional<PlainLine> line_fit(std::span<const Pair> pairs) {
    auto f = clipped_line_fit(pairs);
    if (!f) return std::nullopt;
    return PlainLine{f->a, f->b, f->rms, f->kept};
}

// Weighted pooling of adjacent violators: the result does not decrease over the usable values.
// Values 1, 3, 2 with equal weights become 1, 2.5, 2.5. Entries with a non-finite value or a
// weight that is not positive are skipped and stay 0, unless a merged block spans them.
std::vector<double> isotonic_fit(std::span<const double> values, std::span<const double> weights) {
    struct Block {
        std::size_t start, end;
        double w, mean;
    };
    std::vector<Block> blocks;
    const std::size_t n = std::min(values.size(), weights.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(values[i]) || !std::isfinite(weights[i]) || !(weights[i] > 0)) continue;
        Block b{i, i + 1, weights[i], values[i]};
        // Merging lowers the mean, which may now undercut the block before, hence a loop. With
        // equal weights 3, 4, 1, the last two pool to 2.5, which is below 3, so all three end at
        // about 2.667.
        while (!blocks.empty() && b.mean < blocks.back().mean) {
            const Block& p = blocks.back();
            const double w = p.w + b.w;
            b = Block{p.start, b.end, w, (p.mean * p.w + b.mean * b.w) / w};
            blocks.pop_back();
        }
        blocks.push_back(b);
    }
    std::vector<double> out(values.size(), 0.0);
    for (const Block& b : blocks)
        for (std::size_t i = b.start; i < b.end; ++i) out[i] = b.mean;
    return out;
}

// Tangents that keep the Hermite curve monotone between knots. Ends take the slope of their only
// segment; inner knots take the mean of both slopes, or 0 where the direction changes or a side is
// flat.
std::vector<double> monotone_tangents(std::span<const Pair> k) {
    const std::size_t n = k.size();
    if (n < 2) return {};
    std::vector<double> d(n - 1), m(n);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double dx = k[i + 1].first - k[i].first;
        d[i] = std::abs(dx) <= 1e-12 ? 0.0 : (k[i + 1].second - k[i].second) / dx;
    }
    m[0] = d[0];
    m[n - 1] = d[n - 2];
    for (std::size_t i = 1; i + 1 < n; ++i) m[i] = d[i - 1] * d[i] > 0 ? (d[i - 1] + d[i]) / 2 : 0.0;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        // A flat segment needs zero tangents at both ends or the curve would bulge; skipping on
        // also avoids dividing by a zero slope.
        if (std::abs(d[i]) <= 1e-12) {
            m[i] = m[i + 1] = 0;
            continue;
        }
        const double a = m[i] / d[i], b = m[i + 1] / d[i], rho = std::sqrt(a * a + b * b);
        // Limits the tangents to a circle of radius 3 relative to the segment slope. Slopes 7, 1,
        // 5 give inner tangents 4 and 3, so the middle segment has rho = 5 and they shrink to 2.4
        // and 1.8.
        if (rho > 3) {
            m[i] = 3 * a * d[i] / rho;
            m[i + 1] = 3 * b * d[i] / rho;
        }
    }
    return m;
}

// Builds the line model first and returns it at each point where a spline is impossible or not
// clearly better. Only pairs kept by the clipped fit shape the spline, so the mask must belong to
// this calibration list.
CalibrationModel line_or_spline(const LineFit& fit, std::span<const Pair> calibration) {
    CalibrationModel line;
    line.kind = "linear";
    line.zp = line.linear_zp = fit.a;
    line.slope = line.linear_slope = fit.b;
    line.rms = line.linear_rms = fit.rms;
    line.n = fit.kept;

    std::vector<Pair> in;
    for (std::size_t i = 0; i < std::min(fit.mask.size(), calibration.size()); ++i)
        if (fit.mask[i] && finite_pair(calibration[i])) in.push_back(calibration[i]);
    const std::size_t N = in.size();
    if (N < 40) return line;
    std::stable_sort(in.begin(), in.end(), [](const Pair& a, const Pair& b) { return a.first < b.first; });

    // One bin per 40 pairs, rounded up and held between 5 and 12: 40 pairs give 5 bins, 300 give
    // 8, 1000 give 12.
    const std::size_t B = std::clamp<std::size_t>((N + 39) / 40, 5, 12);
    std::vector<Pair> knots;
    std::vector<double> weights;
    for (std::size_t b = 0; b < B; ++b) {
        // Integer bounds let neighbouring bins share an edge, so no pair is lost or used twice.
        // For N = 43 and B = 5 the edges are 0, 8, 17, 25, 34, 43.
        const std::size_t lo = b * N / B, hi = std::min((b + 1) * N / B, N);
        if (hi - lo < 4) continue;
        const auto bin = std::span(in).subspan(lo, hi - lo);
        const auto mx = finite_median(column(bin, false)), my = finite_median(column(bin, true));
        if (!mx || !my) return line;
        // Knot x must strictly rise for the segment search and slopes; a bin whose median x does
        // not advance adds neither knot nor weight.
        if (knots.empty() || *mx > knots.back().first + 1e-6) {
            knots.push_back({*mx, *my});
            weights.push_back(double(hi - lo));
        }
    }
    if (knots.size() < 5) return line;
    const auto ys = isotonic_fit(column(knots, true), weights);
    for (std::size_t i = 0; i < knots.size(); ++i) knots[i].second = ys[i];
    // After the isotonic step the last knot is the highest, so this difference is the full rise of
    // the curve.
    if (knots.back().second - knots.front().second < 0.8) return line;
    auto tangents = monotone_tangents(knots);
    const double S = curve_rms(in, knots, tangents);
    if (!std::isfinite(S)) return line;

    const double L = fit.rms, K = double(knots.size()), n = double(N);
    // Scores in the form of Akaike's criterion, lower being better: the line pays 4 for two
    // parameters, the spline 2 per knot. The 1e-9 floor keeps the logarithm finite for a perfect
    // fit.
    const double line_score = n * std::log(std::max(std::max(double(fit.kept), 1.0) * L * L, 1e-9) / n) + 4;
    const double spline_score = n * std::log(std::max(n * S * S, 1e-9) / n) + 2 * K;
    const bool near_one = fit.b >= 0.85 && fit.b <= 1.15;
    // The spline needs both a smaller rms and a better score, with a weaker demand when the line's
    // slope is far from 1. With 400 pairs all kept, 10 knots, L = 0.2 and S = 0.18, the ratio is
    // 0.9 and the score gain about 68, so it wins.
    const bool wins = (S < 0.92 * L && line_score > spline_score + 6) ||
                      (!near_one && S < 0.97 * L && line_score > spline_score);
    if (!wins) return line;
    // Starting from a copy keeps the line's zero point, slope and rms next to the spline.
    CalibrationModel spline = line;
    spline.kind = "spline";
    spline.knots = std::move(knots);
    spline.tangents = std::move(tangents);
    spline.rms = S;
    spline.n = N;
    return spline;
}

// Bins by catalogue magnitude, the second value, so that crowded magnitudes do not take all the
// knots. None is returned when the data are too few or span too little.
std::optional<CalibrationModel> wide_range_curve(std::span<const Pair> wide) {
    std::vector<Pair> P;
    for (const Pair& p : wide)
        if (finite_pair(p)) P.push_back(p);
    if (P.size() < 30) return std::nullopt;
    std::stable_sort(P.begin(), P.end(), [](const Pair& a, const Pair& b) { return a.second < b.second; });
    // Rounds the start down to a half magnitude, 12.7 to 12.5. The added 0.5 at the end makes sure
    // the bin holding the largest value is visited even if that value lies on a bin edge.
    const double start = std::floor(2 * P.front().second) * 0.5, end = P.back().second + 0.5;
    if (end <= start) return std::nullopt;

    struct Entry {
        double x, y, w;
    };
    std::vector<Entry> triples;
    for (int i = 0;; ++i) {
        const double c = start + 0.5 * i;
        if (!(c < end)) break;
        std::vector<double> xs, ys;
        for (const Pair& p : P)
            if (p.second >= c && p.second < c + 0.5) {
                xs.push_back(p.first);
                ys.push_back(p.second);
            }
        if (xs.size() < 5) continue;
        const double w = double(xs.size());
        const auto mx = finite_median(std::move(xs)), my = finite_median(std::move(ys));
        if (!mx || !my) return std::nullopt;
        triples.push_back({*mx, *my, w});
    }
    if (triples.size() < 4) return std::nullopt;
    // The bins were made in order of y, but the curve is a function of x, so they are sorted again
    // before merging.
    std::stable_sort(triples.begin(), triples.end(), [](const Entry& a, const Entry& b) { return a.x < b.x; });
    std::vector<Entry> entries;
    for (const Entry& t : triples) {
        // Bins closer than 0.25 in x would make steep, noisy segments, so they join at their
        // weighted mean: x = 10.0 with 10 pairs and 10.2 with 30 give 10.15 with weight 40.
        if (!entries.empty() && t.x - entries.back().x < 0.25) {
            Entry& p = entries.back();
            const double w = t.w + p.w;
            p = {(t.x * t.w + p.x * p.w) / w, (t.y * t.w + p.y * p.w) / w, w};
        } else {
            entries.push_back(t);
        }
    }
    if (entries.size() < 4) return std::nullopt;
    std::vector<double> ys, ws;
    for (const Entry& e : entries) {
        ys.push_back(e.y);
        ws.push_back(e.w);
    }
    const auto fitted = isotonic_fit(ys, ws);
    std::vector<Pair> knots;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (knots.empty() || entries[i].x > knots.back().first + 1e-6) knots.push_back({entries[i].x, fitted[i]});
    if (knots.size() < 4) return std::nullopt;
    // Caps the rise at 2 per unit of x, left to right, each knot measured against its already
    // lowered neighbour. Knots (10, 10) and (10.5, 12) have slope 4, so the second drops to 11.
    // Lowering never goes below the previous knot, so the order in y holds.
    for (std::size_t i = 1; i < knots.size(); ++i) {
        const double dx = knots[i].first - knots[i - 1].first;
        if (dx > 1e-9 && (knots[i].second - knots[i - 1].second) / dx > 2)
            knots[i].second = knots[i - 1].second + 2 * dx;
    }
    if (knots.back().second - knots.front().second < 1.5) return std::nullopt;
    auto tangents = monotone_tangents(knots);
    const double R = curve_rms(wide, knots, tangents);
    if (!std::isfinite(R)) return std::nullopt;

    CalibrationModel m;
    m.kind = "spline";
    m.rms = R;
    m.n = wide.size();
    // The straight-line fields come from a separate clipped fit, which can fail even though the
    // knots are usable.
    if (auto lf = line_fit(wide)) {
        m.zp = lf->a;
        m.slope = lf->b;
        m.linear_rms = lf->rms;
    } else {
        m.zp = knots.front().second;
        m.slope = 1;
        m.linear_rms = R;
    }
    m.linear_zp = m.zp;
    m.linear_slope = m.slope;
    m.knots = std::move(knots);
    m.tangents = std::move(tangents);
    return m;
}

}  // namespace sorvenna::html
