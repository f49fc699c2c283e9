// The Bezier patch mesh: its evaluation, the regularised least-squares fit
// with rejection rounds and the choice of the patch grid by cross-validation.
#include "align.hpp"
#include "align/common.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brevant::align {

namespace {

// Maps layer positions to reference positions through nx by ny cubic patches whose neighbours
// share edge control points. basis_at turns a position into 16 weights and control point indices,
// and both Mesh::map and the fit go through it, so a mesh is read the way it was fitted.
// fit_mesh_to sums pairs and weak anchors into Normal, solves for x and y separately, then refits
// with the pairs that lie close to the new mesh. choose_patches_to runs that fit on four fifths of
// the pairs and scores grids on the remainder.
struct Basis {
    std::array<double, 16> b;
    std::array<std::size_t, 16> index;
};

inline std::array<double, 4> bernstein(double s) {
    const double r = 1 - s;
    return {r * r * r, 3 * s * r * r, 3 * s * s * r, s * s * s};
}

// The patch and its 16 weights for a layer position, l outer, k inner.
Basis basis_at(Vec2 p, std::uint64_t nx, std::uint64_t ny, Rect frame) {
    const double fnx = static_cast<double>(nx), fny = static_cast<double>(ny);
    // Positions outside the frame are clamped to its edge, so the mapping stays constant beyond
    // it.
    double u = std::clamp((p.x - frame.x) / frame.w, 0.0, 1.0) * fnx;
    double v = std::clamp((p.y - frame.y) / frame.h, 0.0, 1.0) * fny;
    if (std::isnan(u)) u = 0;  // a NaN position reads at the frame's corner
    if (std::isnan(v)) v = 0;
    // The far edge belongs to the last patch: with nx = 2, u = 2 would floor to a third patch, so
    // i becomes 1 and the local parameter 1.
    const std::uint64_t i = std::min(static_cast<std::uint64_t>(std::floor(u)), nx - 1);
    const std::uint64_t j = std::min(static_cast<std::uint64_t>(std::floor(v)), ny - 1);
    const auto bs = bernstein(u - static_cast<double>(i));
    const auto bt = bernstein(v - static_cast<double>(j));
    const std::uint64_t row = 3 * nx + 1;
    Basis out;
    for (std::size_t l = 0; l < 4; ++l)
        for (std::size_t k = 0; k < 4; ++k) {
            out.b[4 * l + k] = bs[k] * bt[l];
            // Patches step by 3 columns, not 4: column 3 is k = 3 of patch 0 and k = 0 of patch 1.
            // Sharing it keeps the surface continuous without an extra constraint.
            out.index[4 * l + k] = (3 * i + k) + row * (3 * j + l);
        }
    return out;
}

// Normal equations of the weighted least squares. x and y have the same weights, so they share N
// and differ in the right-hand side.
struct Normal {
    std::size_t K;
    std::vector<std::vector<double>> N;
    std::vector<double> rx, ry;
    explicit Normal(std::size_t k) : K(k), N(k, std::vector<double>(k, 0.0)), rx(k, 0.0), ry(k, 0.0) {}
    void observe(const Basis& bs, Vec2 q, double wgt) {
        for (std::size_t a = 0; a < 16; ++a) {
            const std::size_t na = bs.index[a];
            const double wa = wgt * bs.b[a];
            rx[na] += wa * q.x;
            ry[na] += wa * q.y;
            double* row = N[na].data();
            for (std::size_t c = 0; c < 16; ++c) row[bs.index[c]] += wa * bs.b[c];
        }
    }
};

// A round's statistics over the kept residuals.
void set_stats(Mesh& m, const std::vector<double>& d, const std::vector<char>& kept) {
    std::vector<double> k;
    for (std::size_t i = 0; i < d.size(); ++i)
        if (kept[i]) k.push_back(d[i]);
    detail::total_sort(k);
    m.used = k.size();
    m.median = detail::sorted_quantile(k, 0.5);
    m.p90 = detail::sorted_quantile(k, 0.9);
    m.max = 0;
    for (const double v : k)
        if (v > m.max) m.max = v;
}

}  // namespace

// The weights sum to one, so the result is a weighted mean of the patch's 16 control points.
Vec2 Mesh::map(Vec2 p) const {
    const Basis bs = basis_at(p, nx, ny, frame);
    Vec2 out;
    for (std::size_t a = 0; a < 16; ++a) {
        out.x += bs.b[a] * points[bs.index[a]].x;
        out.y += bs.b[a] * points[bs.index[a]].y;
    }
    return out;
}

// Fails for grids outside 1 to 16 and whenever a round has fewer than 12 pairs, no homography or
// an unsolvable system, even if an earlier round gave a mesh.
std::optional<Mesh> fit_mesh_to(std::span<const StarPair> pairs, Rect frame, std::uint64_t nx, std::uint64_t ny,
                                const Lens* lens) {
    if (nx < 1 || ny < 1 || nx > 16 || ny > 16) return std::nullopt;
    const std::size_t K = (3 * nx + 1) * (3 * ny + 1);
    std::vector<char> kept(pairs.size(), 1);
    std::optional<Mesh> result;
    for (int round = 0; round < 4; ++round) {
        std::vector<StarPair> use;
        for (std::size_t i = 0; i < pairs.size(); ++i)
            if (kept[i]) use.push_back(pairs[i]);
        if (use.size() < 12) return std::nullopt;
        const auto H = homography(use);
        if (!H) return std::nullopt;

        Normal ne(K);
        for (const StarPair& p : use) ne.observe(basis_at(p.layer(), nx, ny, frame), p.reference(), 1.0);

        // Anchors run four times as dense as the control points of the longer axis: 2 by 1 patches
        // have 7 by 4 points, so M is 28 and 29 by 29 anchors are laid. They tie down control
        // points that no pair reaches.
        const double M = 4.0 * static_cast<double>(std::max(3 * nx + 1, 3 * ny + 1));
        double cell = std::min(frame.w / static_cast<double>(nx), frame.h / static_cast<double>(ny));
        if (std::isnan(cell)) cell = frame.w / static_cast<double>(nx);
        const double half = cell / 2;
        std::optional<Grid> near;
        if (lens) {
            std::vector<Vec2> lp;
            lp.reserve(use.size());
            for (const StarPair& p : use) lp.push_back(p.layer());
            near.emplace(std::move(lp), half);
        }
        const auto steps = static_cast<std::size_t>(M);
        for (std::size_t b = 0; b <= steps; ++b)
            for (std::size_t a = 0; a <= steps; ++a) {
                const Vec2 s{frame.x + static_cast<double>(a) * frame.w / M,
                             frame.y + static_cast<double>(b) * frame.h / M};
                // Fifty anchors weigh as much as one pair, so they steer mainly where pairs are
                // missing.
                double wgt = 0.02;
                Vec2 q;
                if (!lens) {
                    q = (*H)(s);
                } else {
                    if (const auto at = near->nearest(s.x, s.y, half)) {
                        const double d = detail::dist(near->points()[*at], s);
                        // With a lens, anchors fade near pairs: at half the radius the weight is
                        // 0.005, and on top of a pair it is 0 and the anchor is skipped.
                        wgt = 0.02 * (d / half) * (d / half);
                        if (!(wgt > 0)) continue;
                    }
                    q = lens->map(s.x, s.y);
                }
                ne.observe(basis_at(s, nx, ny, frame), q, wgt);
            }

        // N is not moved here because the y solve below needs it too.
        const auto X = solve(ne.N, std::move(ne.rx));
        if (!X) return std::nullopt;
        const auto Y = solve(std::move(ne.N), std::move(ne.ry));
        if (!Y) return std::nullopt;
        Mesh m;
        m.nx = nx;
        m.ny = ny;
        m.frame = frame;
        m.points.resize(K);
        for (std::size_t k = 0; k < K; ++k) m.points[k] = {(*X)[k], (*Y)[k]};

        // Residuals cover rejected pairs as well, so a pair dropped in one round can return in the
        // next.
        const std::vector<double> d = detail::residuals(m, pairs);
        std::vector<double> kd;
        for (std::size_t i = 0; i < pairs.size(); ++i)
            if (kept[i]) kd.push_back(d[i]);
        detail::total_sort(kd);
        // The limit is three medians but at least 1.5 px: a median of 0.2 gives 1.5, a median of 1
        // gives 3.
        const double T = kd.empty() ? 1.5 : std::max(3 * detail::sorted_quantile(kd, 0.5), 1.5);
        std::vector<char> next(pairs.size(), 0);
        for (std::size_t i = 0; i < pairs.size(); ++i) next[i] = d[i] < T;
        set_stats(m, d, next);
        m.pairs = pairs.size();
        // An unchanged selection would reproduce the same mesh, so the rounds end.
        const bool same = next == kept;
        kept = std::move(next);
        result = std::move(m);
        if (same) break;
    }
    return result;
}

std::pair<std::uint64_t, std::uint64_t> choose_patches_to(std::span<const StarPair> pairs, Rect frame,
                                                          const Lens* lens) {
    std::pair<std::uint64_t, std::uint64_t> best{1, 1};
    double best_score = std::numeric_limits<double>::infinity();
    for (std::uint64_t nx = 1; nx <= 4; ++nx) {
        const double r = std::round(static_cast<double>(nx) * frame.h / frame.w);
        const std::uint64_t ny = std::isfinite(r) ? static_cast<std::uint64_t>(std::clamp(r, 1.0, 4.0)) : 1;
        // A 4 by 3 grid needs 180 pairs. Larger nx needs still more, so the search stops here.
        if (pairs.size() < 15 * nx * ny) break;
        std::vector<double> held;
        for (std::size_t f = 0; f < 5; ++f) {
            std::vector<StarPair> train, test;
            for (std::size_t i = 0; i < pairs.size(); ++i) (i % 5 != f ? train : test).push_back(pairs[i]);
            const auto m = fit_mesh_to(train, frame, nx, ny, lens);
            if (!m) continue;
            for (const StarPair& p : test) held.push_back(detail::dist(m->map(p.layer()), p.reference()));
        }
        detail::total_sort(held);
        const double score = detail::sorted_quantile(held, 0.75);
        // A finer grid must cut the held-out 75th percentile by more than a tenth: after 1.0 it
        // needs less than 0.9.
        if (0.9 * best_score > score) {
            best = {nx, ny};
            best_score = score;
        }
    }
    return best;
}

}  // namespace brevant::align
