// The bright-star warps of the fisheye and panorama solves: a smooth warp
// of the model's bright stars onto the detections, kept only when it
// improves the stars it was not fitted to.
#include "arch_solve.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace sorvenna::arch_solve {

namespace {

using warp::Point;

// Being set is enough, whatever the value. It switches on messages to stderr and changes no
// result.
bool fold_debug() { return std::getenv("SORVENNA_CYL_DEBUG") != nullptr; }

// The displacement is looked up at the unmoved position and then added to it.
Point moved(const warp::ResidualWarp& w, const Point& p) {
    const auto [dx, dy] = w.displacement(p[0], p[1]);
    return {p[0] + dx, p[1] + dy};
}

// Keeps order and length, so an index into the moved list also names the original point.
// fit_rounds and warp_step depend on this when they match moved points but fit from unmoved ones.
std::vector<Point> moved_all(const warp::ResidualWarp& w, std::span<const Point> pts) {
    std::vector<Point> out;
    out.reserve(pts.size());
    for (const Point& p : pts) out.push_back(moved(w, p));
    return out;
}

// The first index of a pair refers to from and the second to to, so both lists must be the ones,
// or index for index equal to the ones, that were matched.
PointPairs point_pairs(const warp::PairList& pairs, std::span<const Point> from, std::span<const Point> to) {
    PointPairs out;
    out.from.reserve(pairs.size());
    out.to.reserve(pairs.size());
    for (const auto& [i, j] : pairs) {
        out.from.push_back(from[i]);
        out.to.push_back(to[j]);
    }
    return out;
}

// Largest node displacement, NaN nodes passed over.
double largest_node(const warp::ResidualWarp& w) {
    double big = 0;
    for (std::size_t k = 0; k < std::min(w.dx.size(), w.dy.size()); ++k) {
        const double d = std::hypot(double(w.dx[k]), double(w.dy[k]));
        // A comparison with NaN is false, which is how such nodes drop out; an infinite node does
        // get through and is returned.
        if (d > big) big = d;
    }
    return big;
}

// RMS distance of the matches between detection and prediction; 99 without any.
double match_rms(const verify::MatchScore& s, std::span<const detect::DetectedStar> det, std::span<const Point> pred,
                 double* sum_sq = nullptr) {
    // The second index of a match points into pred, so pred must be the list that was scored. The
    // raw sum goes out through sum_sq so that fold_search can pool both folds by match count.
    double sum = 0;
    for (const auto& [d, k] : s.matches) {
        const double dx = det[d].x - pred[k][0], dy = det[d].y - pred[k][1];
        sum += dx * dx + dy * dy;
    }
    if (sum_sq) *sum_sq = sum;
    return s.matches.empty() ? 99.0 : std::sqrt(sum / double(s.matches.size()));
}

}  // namespace

// Drops pairs whose shift disagrees with their surroundings: each one is compared with the median
// shift, taken per axis, of its five nearest neighbours. Short lists come back unfiltered.
PointPairs coherent_pairs(const PointPairs& pairs) {
    const std::size_t n = std::min(pairs.from.size(), pairs.to.size());
    if (n < 12) return pairs;
    PointPairs kept;
    std::vector<std::pair<double, std::size_t>> near;
    near.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        near.clear();
        for (std::size_t k = 0; k < n; ++k) {
            // A pair must not vote on itself.
            if (k == i) continue;
            const double dx = pairs.from[i][0] - pairs.from[k][0], dy = pairs.from[i][1] - pairs.from[k][1];
            near.push_back({dx * dx + dy * dy, k});
        }
        // At least 11 neighbours are present here, so the five read below exist.
        std::stable_sort(near.begin(), near.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::array<double, 5> ex{}, ey{};
        for (std::size_t q = 0; q < 5; ++q) {
            const std::size_t k = near[q].second;
            ex[q] = pairs.to[k][0] - pairs.from[k][0];
            ey[q] = pairs.to[k][1] - pairs.from[k][1];
        }
        std::sort(ex.begin(), ex.end());
        std::sort(ey.begin(), ey.end());
        // Index 2 of five sorted values is the median, so two wrong neighbours cannot drag it
        // away. Neighbour shifts of 4, 5, 5, 6 and 40 give 5; a pair shifted by 12 is 7 off and
        // stays, one shifted by 30 is 25 off and goes.
        const double r = std::hypot(pairs.to[i][0] - pairs.from[i][0] - ex[2], pairs.to[i][1] - pairs.from[i][1] - ey[2]);
        if (r <= 10.5) {
            kept.from.push_back(pairs.from[i]);
            kept.to.push_back(pairs.to[i]);
        }
    }
    // Too few survivors for a fit, so the filter is given up as a whole.
    if (kept.from.size() < 10) return pairs;
    return kept;
}

// Fits in up to three stages with shrinking match radii, each stage matching through the warp of
// the one before. Once stage 1 has succeeded, a later stage that lacks pairs or fails leaves the
// last good warp as the result.
std::optional<warp::ResidualWarp> fit_rounds(const FoldContext& ctx, std::span<const Point> training) {
    const double sigma = ctx.sigma;
    // Stage 1: the unmoved predictions on a 4 x 4 grid.
    const auto pairs1 = warp::mutual_nearest(training, ctx.detections, std::min(32.0, std::max(24.0, 5 * sigma)));
    if (pairs1.size() < 16) return std::nullopt;
    PointPairs pp = coherent_pairs(point_pairs(pairs1, training, ctx.detections));
    double p = double(pp.from.size());
    // The sixth argument grows with the pairs per grid cell, within limits: 16 pairs on 16 cells
    // give 0.07, and 32 or more reach the cap of 0.14.
    auto current = fit_warp_grid(pp.from, pp.to, 4, ctx.w, ctx.h,
                                 std::min(0.14, std::max(0.04, 0.07 * std::max(p / 16, 0.5))), 4);
    if (!current) return std::nullopt;

    // Stage 2: through the stage-1 warp; the grid follows the pair count.
    const auto pairs2 =
        warp::mutual_nearest(moved_all(*current, training), ctx.detections, std::min(20.0, std::max(14.0, 3 * sigma)));
    if (pairs2.size() < 18) return current;
    // The moved points serve just for finding partners. The fit starts from the unmoved ones, so
    // the new warp replaces the old one instead of adding to it.
    pp = coherent_pairs(point_pairs(pairs2, training, ctx.detections));
    p = double(pp.from.size());
    const bool wide = ctx.w >= 1.5 * ctx.h;
    // Under 45 pairs the grid has 6 x 4 = 24 cells on a wide frame and 25 otherwise; from 45 on it
    // has 28 or 36.
    const std::uint64_t nx = p < 45 ? (wide ? 6 : 5) : (wide ? 7 : 6);
    const std::uint64_t ny = p < 45 ? (wide ? 4 : 5) : (wide ? 4 : 6);
    const double cells = double(nx * ny);
    if (auto w2 = fit_warp_grid(pp.from, pp.to, nx, ctx.w, ctx.h,
                                std::min(0.12, std::max(0.03, 0.06 * std::max(p / cells, 0.5))), ny))
        current = std::move(w2);

    // Stage 3: through the current warp, at the tightest radius.
    const auto pairs3 = warp::mutual_nearest(moved_all(*current, training), ctx.detections,
                                             std::min(14.0, std::max(10.0, 2.2 * sigma)));
    // The tighter radius must keep at least 80 % of the stage 2 pairs: with 40 before, 32 are
    // needed now. Otherwise the stage 2 result stands.
    if (pairs3.size() < 24 || double(pairs3.size()) < 0.8 * double(pairs2.size())) return current;
    pp = coherent_pairs(point_pairs(pairs3, training, ctx.detections));
    p = double(pp.from.size());
    if (auto w3 = fit_warp_grid(pp.from, pp.to, nx, ctx.w, ctx.h,
                                std::min(0.10, std::max(0.025, 0.05 * std::max(p / cells, 0.5))), ny))
        return w3;
    return current;
}

// Cross-check in two folds: a warp fitted to one half is scored on the other half, before and
// after moving it. Both folds must gain, and so must their totals, before a warp is fitted to all
// predictions and returned.
std::optional<warp::ResidualWarp> fold_search(std::span<const Point> predictions,
                                              std::span<const detect::DetectedStar> detections, double sigma,
                                              double w, double h) {
    if (predictions.size() < 48 || detections.size() < 24) return std::nullopt;
    std::vector<Point> det;
    det.reserve(detections.size());
    for (const auto& d : detections) det.push_back({d.x, d.y});
    const bool debug = fold_debug();
    std::vector<Point> folds[2];
    // Alternate points go to alternate folds, so both halves run through the whole input order.
    for (std::size_t k = 0; k < predictions.size(); ++k) folds[k % 2].push_back(predictions[k]);
    if (folds[0].size() < 24 || folds[1].size() < 24) return std::nullopt;
    const FoldContext ctx{sigma, det, w, h};
    const double area = w * h;
    double Lb = 0, La = 0, Sb = 0, Sa = 0;
    std::size_t Nb = 0, Na = 0;
    for (int r = 0; r < 2; ++r) {
        const std::vector<Point>& train = folds[r];
        const std::vector<Point>& test = folds[1 - r];
        const auto before = verify::score_matches(test, detections, sigma, area);
        const auto warp = fit_rounds(ctx, train);
        if (!warp) {
            if (debug) fmt::print(stderr, "[FE-BW] fold {} fit_rounds returned None (train={})\n", r, train.size());
            return std::nullopt;
        }
        if (r == 0 && debug)
            fmt::print(stderr, "[FE-BW] fold 0 grid {}x{} max_disp={:.2f}px\n", warp->nx, warp->ny, largest_node(*warp));
        std::vector<Point> warped;
        for (const Point& v : test) {
            const Point q = moved(*warp, v);
            // Points pushed out of the frame cannot match, so they are left out of the score.
            // Match indices therefore refer to warped from here on, not to test.
            if (q[0] >= 0 && q[0] < w && q[1] >= 0 && q[1] < h) warped.push_back(q);
        }
        if (warped.size() < 16) return std::nullopt;
        const auto after = verify::score_matches(warped, detections, sigma, area);
        double sb = 0, sa = 0;
        const double rms_b = match_rms(before, detections, test, &sb);
        const double rms_a = match_rms(after, detections, warped, &sa);
        if (debug)
            fmt::print(stderr, "[FE-BW] fold {}: pb={} lo={:.1f} rms={:.2f} -> pa={} lo={:.1f} rms={:.2f}\n", r,
                       before.matches.size(), before.log_odds, rms_b, after.matches.size(), after.log_odds, rms_a);
        // A gain of 1.5 is enough when no matches are lost; losing some takes more than 4. From
        // 10.0 with 20 matches, 12.0 with 20 passes, 12.0 with 19 fails and 14.5 with 19 passes.
        const bool gain = after.log_odds > before.log_odds + 1.5 &&
                          (after.matches.size() >= before.matches.size() || after.log_odds > before.log_odds + 4);
        if (!gain) return std::nullopt;
        Lb += before.log_odds;
        La += after.log_odds;
        Nb += before.matches.size();
        Na += after.matches.size();
        Sb += sb;
        Sa += sa;
    }
    if (Nb == 0 || Na == 0) return std::nullopt;
    // Pooled over the matches of both folds, so the fold with more matches weighs more.
    const double rms_before = std::sqrt(Sb / double(Nb)), rms_after = std::sqrt(Sa / double(Na));
    // Two bare fold gains of 1.5 do not reach the total of 5. The error must also fall by more
    // than 8 %, for instance from 5.0 to under 4.6 pixels.
    if (La > Lb + 5 && rms_after < 0.92 * rms_before) return fit_rounds(ctx, predictions);
    if (debug)
        fmt::print(stderr, "[FE-BW] reject summary: lo {:.1f}->{:.1f} rms {:.2f}->{:.2f}\n", Lb, La, rms_before,
                   rms_after);
    return std::nullopt;
}

// Refines without a held-out check: a first fit to the bright detections, then two more against
// the full list. The limit on node displacement at the end is what rejects a runaway warp.
std::optional<warp::ResidualWarp> warp_step(const WarpStepContext& ctx, std::span<const Point> predictions) {
    auto fit = [&](const warp::PairList& pairs, std::span<const Point> to) {
        // Fits from the unmoved predictions in all rounds; to must be the detection list that the
        // pairs were matched against.
        const PointPairs pp = point_pairs(pairs, predictions, to);
        return warp::fit_smooth(pp.from, pp.to, ctx.w, ctx.h, 45);
    };
    const auto pairs1 = warp::mutual_nearest(predictions, ctx.bright, 28.0);
    if (pairs1.size() < 24) return std::nullopt;
    auto current = fit(pairs1, ctx.bright);
    if (!current) return std::nullopt;
    // The wide radius picks up partners from the full list and the narrow one then tightens the
    // match. A round with too few pairs is skipped, and the next one goes on from the current
    // warp.
    for (const double radius : {32.0, 14.0}) {
        const auto pairs = warp::mutual_nearest(moved_all(*current, predictions), ctx.all, radius);
        if (pairs.size() < 24) continue;
        if (auto next = fit(pairs, ctx.all)) current = std::move(next);
    }
    const double big = largest_node(*current);
    // largest_node passes over NaN but not infinity, so the finite test is still needed here.
    if (!std::isfinite(big) || big > 85.0) return std::nullopt;
    return current;
}

}  // namespace sorvenna::arch_solve
