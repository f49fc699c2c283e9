// The aligner's fits between point sets: similarity, homography, the dense
// linear solver, the lens model and its robust fit, and the pairing of
// detections through a point map.
#include "align.hpp"
#include "align/common.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace brevant::align {

using detail::dist;

namespace {

// The parameter vector holds coef at 0 to 7, k_in at 8 to 10 and k_out at 11 to 13. params_of and
// with_params must keep to the same layout.
constexpr std::size_t kLensParams = 14;

// t P(t) is the radius map up to L; beyond it the map runs along its tangent.
Vec2 radial(Vec2 p, const std::array<double, 3>& k, double limit) {
    const double r = std::hypot(p.x, p.y);
    auto P = [&](double t) {
        const double t2 = t * t;
        return 1 + k[0] * t2 + k[1] * t2 * t2 + k[2] * t2 * t2 * t2;
    };
    // The derivative of t P(t), that is the slope of the radius map at t.
    auto Q = [&](double t) {
        const double t2 = t * t;
        return 1 + 3 * k[0] * t2 + 5 * k[1] * t2 * t2 + 7 * k[2] * t2 * t2 * t2;
    };
    // Inside the limit the factor is P(r). Outside, the tangent line's radius is divided by r to
    // give a factor again. With k = {0.1, 0, 0}, limit 1 and r = 2 the value at the limit is 1.1
    // and the slope 1.3, so the new radius is 2.4 and the factor 1.2. The test for r == 0 keeps
    // the division away from the origin.
    const double f = (r <= limit || r == 0) ? P(r) : (limit * P(limit) + (r - limit) * Q(limit)) / r;
    return {p.x * f, p.y * f};
}

std::array<double, kLensParams> params_of(const Lens& l) {
    std::array<double, kLensParams> p{};
    std::copy(l.coef.begin(), l.coef.end(), p.begin());
    std::copy(l.k_in.begin(), l.k_in.end(), p.begin() + 8);
    std::copy(l.k_out.begin(), l.k_out.end(), p.begin() + 11);
    return p;
}

// Replaces just the 14 fitted numbers. The centres, scales and radius limits come from the lens
// passed in, so they stay constant through a fit.
Lens with_params(Lens l, const std::array<double, kLensParams>& p) {
    std::copy(p.begin(), p.begin() + 8, l.coef.begin());
    std::copy(p.begin() + 8, p.begin() + 11, l.k_in.begin());
    std::copy(p.begin() + 11, p.end(), l.k_out.begin());
    return l;
}

// The weighted least-squares problem that damped_fit minimises. pairs and weight run in parallel
// and must have equal length.
struct LensProblem {
    std::vector<StarPair> pairs;
    std::vector<double> weight;
    double scale_out;

    // Each pair gives two entries, x at 2i and y at 2i + 1, divided by scale_out so that the
    // errors are in the lens's normalised units. The order must not vary between calls, because
    // damped_fit subtracts such lists entry by entry.
    void residuals(const Lens& l, std::vector<double>& r) const {
        r.resize(2 * pairs.size());
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            const Vec2 m = l.map(pairs[i].lx, pairs[i].ly);
            r[2 * i] = weight[i] * (m.x - pairs[i].rx) / scale_out;
            r[2 * i + 1] = weight[i] * (m.y - pairs[i].ry) / scale_out;
        }
    }
    // The weights are squared here too, so a pair counts in the cost with the square of its stored
    // weight.
    static double cost(const std::vector<double>& r) {
        double c = 0;
        for (const double v : r) c += v * v;
        return c;
    }
};

// Levenberg-Marquardt on the 14 lens parameters, from `lens`.
Lens damped_fit(const LensProblem& prob, Lens lens) {
    double lambda = 0.001;
    std::vector<double> r, rt, rk;
    prob.residuals(lens, r);
    double cost = LensProblem::cost(r);
    const std::size_t m = r.size();
    // Stored by parameter: J[k] holds the change of every residual with parameter k.
    std::vector<std::vector<double>> J(kLensParams, std::vector<double>(m));
    for (int iter = 0; iter < 60; ++iter) {
        const auto p = params_of(lens);
        for (std::size_t k = 0; k < kLensParams; ++k) {
            auto q = p;
            // Forward difference with a step relative to the parameter. The floor of 0.01 gives a
            // parameter at 0 a step of 1e-9 instead of a division by zero; a parameter at 2 gets
            // 2e-7.
            const double step = std::max(std::fabs(p[k]), 0.01) * 1e-7;
            q[k] += step;
            prob.residuals(with_params(lens, q), rk);
            for (std::size_t i = 0; i < m; ++i) J[k][i] = (rk[i] - r[i]) / step;
        }
        // Normal equations of the linearised problem. The matrix is symmetric, so one triangle is
        // summed and mirrored; g is the negative of J^T r, which makes the solution a step
        // downhill.
        std::array<std::array<double, kLensParams>, kLensParams> JtJ{};
        std::array<double, kLensParams> g{};
        for (std::size_t a = 0; a < kLensParams; ++a) {
            for (std::size_t b = a; b < kLensParams; ++b) {
                double s = 0;
                for (std::size_t i = 0; i < m; ++i) s += J[a][i] * J[b][i];
                JtJ[a][b] = JtJ[b][a] = s;
            }
            double s = 0;
            for (std::size_t i = 0; i < m; ++i) s += J[a][i] * r[i];
            g[a] = -s;
        }
        bool accepted = false, stop = false;
        double new_cost = cost;
        // The derivatives are reused for up to eight damping values. Only a step that lowers the
        // cost is taken, so the fit never ends worse than it began; a NaN cost fails the
        // comparison and counts as a rejection.
        for (int tries = 0; tries < 8; ++tries) {
            std::vector<std::vector<double>> A(kLensParams, std::vector<double>(kLensParams));
            for (std::size_t a = 0; a < kLensParams; ++a)
                for (std::size_t b = 0; b < kLensParams; ++b)
                    A[a][b] = JtJ[a][b] + (a == b ? lambda * std::max(JtJ[a][a], 1e-12) : 0.0);
            const auto dx = solve(std::move(A), std::vector<double>(g.begin(), g.end()));
            // No solution at this damping ends the whole fit, with the last accepted lens as the
            // result.
            if (!dx) {
                stop = true;
                break;
            }
            auto q = p;
            for (std::size_t k = 0; k < kLensParams; ++k) q[k] += (*dx)[k];
            const Lens trial = with_params(lens, q);
            prob.residuals(trial, rt);
            const double c = LensProblem::cost(rt);
            if (c < cost) {
                lambda = std::max(lambda / 3, 1e-9);
                lens = trial;
                new_cost = c;
                // r must belong to the accepted lens, since the next round's differences are taken
                // against it.
                r.swap(rt);
                accepted = true;
                break;
            }
            // More damping gives a shorter step for the next try. lambda keeps its value between
            // rounds.
            lambda *= 10;
        }
        if (stop || !accepted) break;
        const double old_cost = cost;
        cost = new_cost;
        if (old_cost - new_cost < 1e-10 * std::max(old_cost, 1e-30)) break;
    }
    return lens;
}

}  // namespace

// Normalises the point with the source centre and scale, applies the projective map whose ninth
// coefficient is fixed at 1, then returns to target coordinates.
Vec2 Homography::operator()(Vec2 p) const {
    const double u = (p.x - src_c.x) / src_s, v = (p.y - src_c.y) / src_s;
    const double q = h[6] * u + h[7] * v + 1;
    return {(h[0] * u + h[1] * v + h[2]) / q * tgt_s + tgt_c.x, (h[3] * u + h[4] * v + h[5]) / q * tgt_s + tgt_c.y};
}

// Closed-form least squares for turn, uniform scale and shift from source to target; surplus
// points of the longer list are ignored. For (0,0), (2,0) onto (1,1), (1,5) the sums are A = 0, B
// = 4, D = 2, so c = 0, s = 2 and the shift is (1,1): a quarter turn at double size.
std::optional<Similarity> similarity(std::span<const Vec2> source, std::span<const Vec2> target) {
    const std::size_t n = std::min(source.size(), target.size());
    if (n == 0) return std::nullopt;
    Vec2 ms, mt;
    for (std::size_t i = 0; i < n; ++i) {
        ms.x += source[i].x;
        ms.y += source[i].y;
        mt.x += target[i].x;
        mt.y += target[i].y;
    }
    const double dn = static_cast<double>(n);
    ms = {ms.x / dn, ms.y / dn};
    mt = {mt.x / dn, mt.y / dn};
    double A = 0, B = 0, D = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double gx = source[i].x - ms.x, gy = source[i].y - ms.y;
        const double lx = target[i].x - mt.x, ly = target[i].y - mt.y;
        A += gx * lx + gy * ly;
        B += gx * ly - gy * lx;
        D += gx * gx + gy * gy;
    }
    // D is 0 when all sources coincide, as with a single pair, and then no turn or scale is
    // defined. The negated test turns away NaN as well.
    if (!(D > 0)) return std::nullopt;
    const double c = A / D, s = B / D;
    return Similarity{c, s, mt.x - (c * ms.x - s * ms.y), mt.y - (s * ms.x + c * ms.y)};
}

// Eight unknowns at two equations per pair need at least four pairs. The least squares runs on
// centred and scaled coordinates, which keeps the normal matrix well conditioned.
std::optional<Homography> homography(std::span<const StarPair> pairs) {
    const std::size_t n = pairs.size();
    if (n < 4) return std::nullopt;
    const double dn = static_cast<double>(n);
    Vec2 sc, tc;
    for (const StarPair& p : pairs) {
        sc.x += p.lx;
        sc.y += p.ly;
        tc.x += p.rx;
        tc.y += p.ry;
    }
    sc = {sc.x / dn, sc.y / dn};
    tc = {tc.x / dn, tc.y / dn};
    double ss = 0, ts = 0;
    for (const StarPair& p : pairs) {
        ss += (p.lx - sc.x) * (p.lx - sc.x) + (p.ly - sc.y) * (p.ly - sc.y);
        ts += (p.rx - tc.x) * (p.rx - tc.x) + (p.ry - tc.y) * (p.ry - tc.y);
    }
    // Root mean square distances from the centres. The floor of 1 avoids dividing by zero when the
    // points coincide.
    const double S = std::max(std::sqrt(ss / dn), 1.0), T = std::max(std::sqrt(ts / dn), 1.0);
    std::vector<std::vector<double>> N(8, std::vector<double>(8, 0.0));
    std::vector<double> r(8, 0.0);
    auto add = [&](const std::array<double, 8>& a, double value) {
        for (std::size_t i = 0; i < 8; ++i) {
            for (std::size_t j = 0; j < 8; ++j) N[i][j] += a[i] * a[j];
            r[i] += value * a[i];
        }
    };
    for (const StarPair& p : pairs) {
        const double u = (p.lx - sc.x) / S, v = (p.ly - sc.y) / S;
        const double X = (p.rx - tc.x) / T, Y = (p.ry - tc.y) / T;
        // X = (h0 u + h1 v + h2) / (h6 u + h7 v + 1) multiplied by its denominator becomes linear
        // in h. The error minimised is therefore that of the multiplied equation, not the distance
        // between points.
        add({u, v, 1, 0, 0, 0, -X * u, -X * v}, X);
        add({0, 0, 0, u, v, 1, -Y * u, -Y * v}, Y);
    }
    const auto h = solve(std::move(N), std::move(r));
    if (!h) return std::nullopt;
    Homography out;
    std::copy(h->begin(), h->end(), out.h.begin());
    out.src_c = sc;
    out.tgt_c = tc;
    out.src_s = S;
    out.tgt_s = T;
    return out;
}

// Gaussian elimination with row pivoting, on its own copies of the arguments. It returns nothing
// when a pivot is below 1e-12 or NaN; that bound is absolute, so the scale of the caller's system
// matters.
std::optional<std::vector<double>> solve(std::vector<std::vector<double>> a, std::vector<double> rhs) {
    const std::size_t n = rhs.size();
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t p = k;
        double best = std::fabs(a[k][k]);
        for (std::size_t i = k + 1; i < n; ++i) {
            const double m = std::fabs(a[i][k]);
            if (m >= best) {  // the later row wins equal magnitudes
                best = m;
                p = i;
            }
        }
        if (!(best >= 1e-12)) return std::nullopt;
        std::swap(a[k], a[p]);
        std::swap(rhs[k], rhs[p]);
        const double* rk = a[k].data();
        for (std::size_t i = k + 1; i < n; ++i) {
            double* ri = a[i].data();
            const double m = ri[k] / rk[k];
            if (m == 0) continue;
            for (std::size_t j = k; j < n; ++j) ri[j] -= m * rk[j];
            rhs[i] -= m * rhs[k];
        }
    }
    std::vector<double> x(n, 0.0);
    // Back substitution from the last row up. The entries below the diagonal are not read.
    for (std::size_t i = n; i-- > 0;) {
        double s = rhs[i];
        for (std::size_t j = i + 1; j < n; ++j) s -= a[i][j] * x[j];
        x[i] = s / a[i][i];
    }
    return x;
}

// Median ratio of reference distance to layer distance over sampled couples of pairs, never
// reported below 1. It is also 1 when no couple can be used.
double enlargement(std::span<const StarPair> pairs) {
    const std::size_t n = pairs.size();
    if (n < 2) return 1.0;
    std::vector<double> ratios;
    const std::size_t m = std::min<std::size_t>(n, 4000);
    for (std::size_t i = 0; i < m; ++i) {
        // A fixed stride picks the partner, so the same input gives the same sample. With n = 10,
        // i = 0 meets 5 and i = 1 meets 7924 % 10 = 4.
        const std::size_t j = (n / 2 + 7919 * i) % n;
        if (j == i) continue;
        const double dl = dist(pairs[i].layer(), pairs[j].layer());
        if (dl > 5.0) ratios.push_back(dist(pairs[i].reference(), pairs[j].reference()) / dl);
    }
    if (ratios.empty()) return 1.0;
    return std::max(quantile(ratios, 0.5), 1.0);
}

// Sorts the caller's vector in place, so its order is lost. For four values and q = 0.5 the index
// is round(1.5) = 2, the upper of the two middle values.
double quantile(std::vector<double>& v, double q) {
    detail::total_sort(v);
    return detail::sorted_quantile(v, q);
}

Vec2 Lens::map(double x, double y) const {
    Vec2 uv = radial({(x - centre_in.x) / scale_in, (y - centre_in.y) / scale_in}, k_in, rmax_in);
    // The floor keeps the denominator positive, so points near or past the projective horizon
    // still give a finite division.
    const double q = std::max(coef[6] * uv.x + coef[7] * uv.y + 1, 0.001);
    const Vec2 ab{(coef[0] * uv.x + coef[1] * uv.y + coef[2]) / q, (coef[3] * uv.x + coef[4] * uv.y + coef[5]) / q};
    const Vec2 o = radial(ab, k_out, rmax_out);
    return {scale_out * o.x + centre_out.x, scale_out * o.y + centre_out.y};
}

// Checks the slope of the radius map at 41 radii from 0 to rmax; above 0.2 the map does not fold
// back at them. With k = {-0.3, 0, 0} and rmax 1 the slope at the edge is 0.1 and the check fails.
// NaN fails too.
bool bend_holds(double rmax, const std::array<double, 3>& k) {
    for (int i = 0; i <= 40; ++i) {
        const double t = rmax * i / 40.0;
        const double t2 = t * t;
        const double Q = 1 + 3 * k[0] * t2 + 5 * k[1] * t2 * t2 + 7 * k[2] * t2 * t2 * t2;
        if (!(Q > 0.2)) return false;
    }
    return true;
}

std::optional<LensAlignment> fit_lens(std::span<const StarPair> pairs, Rect frame, Rect reference) {
    const std::size_t n = pairs.size();
    if (n < 30) return std::nullopt;
    Lens lens;
    lens.centre_in = {frame.x + frame.w / 2, frame.y + frame.h / 2};
    // Half the diagonal is the unit of length, so the corners of the frame lie at radius 1.
    lens.scale_in = std::hypot(frame.w, frame.h) / 2;
    lens.centre_out = {reference.x + reference.w / 2, reference.y + reference.h / 2};
    lens.scale_out = std::hypot(reference.w, reference.h) / 2;
    for (const StarPair& p : pairs) {
        const double ri = std::hypot((p.lx - lens.centre_in.x) / lens.scale_in, (p.ly - lens.centre_in.y) / lens.scale_in);
        const double ro = std::hypot((p.rx - lens.centre_out.x) / lens.scale_out, (p.ry - lens.centre_out.y) / lens.scale_out);
        if (ri > lens.rmax_in) lens.rmax_in = ri;
        if (ro > lens.rmax_out) lens.rmax_out = ro;
    }
    // Affine start.
    std::vector<std::vector<double>> M(3, std::vector<double>(3, 0.0));
    std::vector<double> bx(3, 0.0), by(3, 0.0);
    for (const StarPair& p : pairs) {
        const double u = (p.lx - lens.centre_in.x) / lens.scale_in, v = (p.ly - lens.centre_in.y) / lens.scale_in;
        const double X = (p.rx - lens.centre_out.x) / lens.scale_out, Y = (p.ry - lens.centre_out.y) / lens.scale_out;
        const std::array<double, 3> a{u, v, 1};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) M[i][j] += a[i] * a[j];
            bx[i] += X * a[i];
            by[i] += Y * a[i];
        }
    }
    const auto px = solve(M, std::move(bx));
    // The second solve may consume M, but the first had to work on a copy.
    const auto py = solve(std::move(M), std::move(by));
    if (!px || !py) return std::nullopt;
    lens.coef = {(*px)[0], (*px)[1], (*px)[2], (*py)[0], (*py)[1], (*py)[2], 0, 0};

    std::vector<char> marks(n, 1);
    std::vector<double> d_prev(n, 0.0), d(n, 0.0);
    double med = std::numeric_limits<double>::quiet_NaN();
    for (int pass = 0; pass < 8; ++pass) {
        LensProblem prob;
        prob.scale_out = lens.scale_out;
        for (std::size_t i = 0; i < n; ++i)
            if (marks[i]) {
                prob.pairs.push_back(pairs[i]);
                // Weight from the previous pass's distance, 1 at distance 0 and on the whole first
                // pass. Squared in the cost it is 1 / sqrt(1 + (d/2)^2), so far pairs pull less.
                prob.weight.push_back(std::pow(1 + (d_prev[i] / 2) * (d_prev[i] / 2), -0.25));
            }
        if (prob.pairs.size() < 30) return std::nullopt;
        lens = damped_fit(prob, lens);
        std::vector<double> marked;
        for (std::size_t i = 0; i < n; ++i) {
            // Unmarked pairs are measured as well, so a pair dropped in one pass can return in a
            // later one.
            d[i] = dist(lens.map(pairs[i].lx, pairs[i].ly), pairs[i].reference());
            if (marks[i]) marked.push_back(d[i]);
        }
        med = quantile(marked, 0.5);
        // A median of 1.5 gives 4.5; one of 0.4 gives the floor of 2, so that a very good fit does
        // not shed sound pairs.
        const double threshold = std::max(3 * med, 2.0);
        std::vector<char> next(n, 0);
        // With a NaN median no pair stays marked, and the next pass returns at its count of 30.
        if (!std::isnan(med))
            for (std::size_t i = 0; i < n; ++i) next[i] = d[i] < threshold;
        double change = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double c = std::fabs(d[i] - d_prev[i]);
            if (c > change) change = c;  // NaN is passed over
        }
        const bool same = next == marks;
        marks = std::move(next);
        // Settled only when the distances have stopped moving and the marks are unchanged.
        if (change < 0.05 && same) break;
        d_prev = d;
    }
    if (!bend_holds(lens.rmax_in, lens.k_in) || !bend_holds(lens.rmax_out, lens.k_out) || !std::isfinite(med))
        return std::nullopt;
    LensAlignment out;
    out.lens = lens;
    // Counts the marks set after the last fit, while the median was taken over the pairs that fit
    // used.
    out.inliers = static_cast<std::uint64_t>(std::count(marks.begin(), marks.end(), 1));
    out.median = med;
    return out;
}

std::vector<StarPair> lens_pairs(const PointMap& map, std::span<const MeasuredStar> sources,
                                 std::span<const MeasuredStar> targets) {
    std::vector<Vec2> tp;
    tp.reserve(targets.size());
    for (const MeasuredStar& t : targets) tp.push_back({t.x, t.y});
    const Grid grid(std::move(tp), 36.0);
    struct Entry {
        double d1;
        Vec2 source;
    };
    std::unordered_map<std::size_t, Entry> best;
    for (const MeasuredStar& s : sources) {
        const Vec2 m = map({s.x, s.y});
        double d1 = std::numeric_limits<double>::infinity(), d2 = d1;
        std::optional<std::size_t> at;
        grid.visit(m.x, m.y, [&](std::size_t i) {
            const double d = dist(grid.points()[i], m);
            if (d < d1) {
                d2 = d1;
                d1 = d;
                at = i;
            } else if (d < d2) {
                d2 = d;
            }
        });
        // The nearest target must be within 12 and more than three times closer than the
        // runner-up: 3 against 10 passes, 3 against 9 does not. With no second candidate d2 is
        // infinite and the ratio test passes.
        if (!at || !(d1 < 12.0) || !(3 * d1 < d2)) continue;
        // Each target keeps one source, the closest; on equal distance the earlier one stays.
        const auto it = best.find(*at);
        if (it == best.end()) best.emplace(*at, Entry{d1, {s.x, s.y}});
        else if (d1 < it->second.d1) it->second = Entry{d1, {s.x, s.y}};
    }
    std::vector<StarPair> out;
    out.reserve(best.size());
    for (const auto& [i, e] : best) out.push_back({e.source.x, e.source.y, grid.points()[i].x, grid.points()[i].y});
    // Order by source y, then source x. Comparing by total_key keeps the ordering valid for
    // std::sort even with NaN coordinates.
    std::sort(out.begin(), out.end(), [](const StarPair& a, const StarPair& b) {
        if (detail::total_key(a.ly) != detail::total_key(b.ly)) return detail::total_less(a.ly, b.ly);
        if (detail::total_key(a.lx) != detail::total_key(b.lx)) return detail::total_less(a.lx, b.lx);
        // Equal sources keep a fixed order whatever the map's hash order.
        if (detail::total_key(a.ry) != detail::total_key(b.ry)) return detail::total_less(a.ry, b.ry);
        return detail::total_less(a.rx, b.rx);
    });
    return out;
}

}  // namespace brevant::align
