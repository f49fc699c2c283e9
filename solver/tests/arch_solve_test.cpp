// The warp grid fit and the mirrored null score that the wide-field solves share.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "arch_solve.hpp"
#include "search/verify.hpp"

namespace {

using namespace sorvenna;
using warp::Point;

// Uniform points in a 6000 x 4000 frame. A seed repeats the same list on each run, but the
// standard leaves the distribution's algorithm open, so another standard library may give other
// points; the checks must not depend on exact positions.
std::vector<Point> scatter(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> x(0, 6000), y(0, 4000);
    std::vector<Point> out(n);
    for (auto& p : out) p = {x(rng), y(rng)};
    return out;
}

// The fitted warp is the displacement from the first list to the second, here (5, -3), held on a
// grid of 4 x 4 nodes.
TEST(FitWarpGrid, PairCountsShiftsAndBorders) {
    const auto p = scatter(200, 1);
    std::vector<Point> q = p;
    for (auto& v : q) v = {v[0] + 5, v[1] - 3};
    const auto w = arch_solve::fit_warp_grid(p, q, 4, 6000, 4000, 0.45, 4);
    ASSERT_TRUE(w);
    ASSERT_EQ(w->dx.size(), 16u);
    for (std::size_t k = 0; k < 16; ++k) {
        EXPECT_NEAR(w->dx[k], 5, 0.01);
        EXPECT_NEAR(w->dy[k], -3, 0.01);
    }
    // Identical lists give a warp of zeros up to the ridge.
    const auto z = arch_solve::fit_warp_grid(p, p, 5, 6000, 4000, 0.4, 5);
    ASSERT_TRUE(z);
    for (float v : z->dx) EXPECT_EQ(v, 0);
    // Seven pairs are too few, eight fit; lists must match in length.
    const std::span<const Point> ps(p), qs(q);
    EXPECT_FALSE(arch_solve::fit_warp_grid(ps.first(7), qs.first(7), 4, 6000, 4000, 0.45, 4));
    EXPECT_TRUE(arch_solve::fit_warp_grid(ps.first(8), qs.first(8), 4, 6000, 4000, 0.45, 4));
    // Both lists are long enough here, so only the unequal lengths can cause the refusal.
    EXPECT_FALSE(arch_solve::fit_warp_grid(ps.first(9), qs.first(8), 4, 6000, 4000, 0.45, 4));
    // Points on and beyond the right and bottom edges fall into the last cells.
    std::vector<Point> edge = {{6000, 4000}, {7000, 5000}, {-50, -50}, {6000, 0}, {0, 4000},
                               {3000, 4000}, {6000, 2000}, {-10, 2000}, {3000, -5}};
    std::vector<Point> moved = edge;
    for (auto& v : moved) v[0] += 2;
    const auto e = arch_solve::fit_warp_grid(edge, moved, 3, 6000, 4000, 0.45, 3);
    ASSERT_TRUE(e);
    for (float v : e->dx) EXPECT_TRUE(std::isfinite(v));
    // The corner (6000, 4000) is the very end of the grid, so the lookup has to stay within the
    // last cell. Nine pairs pin the fit loosely, hence the wide 0.2 px tolerance in x; y had no
    // shift at all.
    const auto [dx, dy] = e->displacement(6000, 4000);
    EXPECT_NEAR(dx, 2, 0.2);
    EXPECT_NEAR(dy, 0, 1e-6);
}

// With both flags off the function must equal the ordinary score; with a flag on it must equal the
// score of predictions reflected by hand against the same, unreflected detections.
TEST(MirroredLogOdds, ScoresTheMirroredPredictions) {
    const auto pts = scatter(60, 2);
    std::vector<detect::DetectedStar> det;
    for (const auto& p : pts) det.push_back({p[0], p[1], 1});
    const arch_solve::NullContext ctx{pts, 6000, 4000, det, 3};
    const double plain = arch_solve::mirrored_log_odds(ctx, false, false);
    EXPECT_DOUBLE_EQ(plain, verify::score_matches(pts, det, 3, 6000.0 * 4000).log_odds);
    EXPECT_GT(plain, 100);
    for (const auto& [mx, my] : {std::pair{true, false}, {false, true}, {true, true}}) {
        std::vector<verify::Point> m = pts;
        // Reflection is about pixel centres, width - 1 - x: x = 1000 becomes 4999 and y = 1000
        // becomes 2999. Using the full width would shift the null by one pixel.
        for (auto& p : m) p = {mx ? 5999 - p[0] : p[0], my ? 3999 - p[1] : p[1]};
        const double want = verify::score_matches(m, det, 3, 6000.0 * 4000).log_odds;
        EXPECT_DOUBLE_EQ(arch_solve::mirrored_log_odds(ctx, mx, my), want);
        EXPECT_LT(want, plain - 50);
    }
    // Without predictions there is nothing to mirror, and the result is still the score of an
    // empty list.
    const arch_solve::NullContext empty{{}, 6000, 4000, det, 3};
    EXPECT_EQ(arch_solve::mirrored_log_odds(empty, true, false),
              verify::score_matches({}, det, 3, 6000.0 * 4000).log_odds);
}

}  // namespace

namespace {

// Detections at the predictions moved by a smooth bow (up to `amp` px at
// the frame's sides), flux falling with the index.
std::vector<detect::DetectedStar> bowed(const std::vector<Point>& pred, double amp) {
    // The bow is 0 in the middle column and grows with the square of the distance from it: at x =
    // 0, u is -0.5 and 4 u^2 is 1, so the shift in x is the full amp. The shift in y reaches amp
    // only in the corners.
    std::vector<detect::DetectedStar> out;
    for (std::size_t k = 0; k < pred.size(); ++k) {
        const double u = pred[k][0] / 6000 - 0.5, v = pred[k][1] / 4000 - 0.5;
        out.push_back({pred[k][0] + amp * 4 * u * u, pred[k][1] + amp * 4 * u * v, 1000.0 - double(k)});
    }
    return out;
}

TEST(FoldSearch, KeepsAWarpOnlyWhereTheHeldOutFoldImproves) {
    const auto pred = scatter(240, 11);
    const auto det = bowed(pred, 9);
    const auto w = arch_solve::fold_search(pred, det, 3, 6000, 4000);
    ASSERT_TRUE(w);
    // Detection k belongs to prediction k by construction, so the true error can be summed without
    // matching. The warp has to remove more than 70 % of it.
    double before = 0, after = 0;
    for (std::size_t k = 0; k < pred.size(); ++k) {
        const auto [dx, dy] = w->displacement(pred[k][0], pred[k][1]);
        before += std::hypot(det[k].x - pred[k][0], det[k].y - pred[k][1]);
        after += std::hypot(det[k].x - pred[k][0] - dx, det[k].y - pred[k][1] - dy);
    }
    EXPECT_LT(after, 0.3 * before);
    // Nothing to gain: the detections sit on the predictions.
    EXPECT_FALSE(arch_solve::fold_search(pred, bowed(pred, 0), 3, 6000, 4000));
    // Too few predictions or detections.
    EXPECT_FALSE(arch_solve::fold_search(std::span(pred).first(47), det, 3, 6000, 4000));
    EXPECT_FALSE(arch_solve::fold_search(pred, std::span(det).first(23), 3, 6000, 4000));
}

TEST(CoherentPairs, DropsPairsThatDisagreeWithTheirNeighbours) {
    arch_solve::PointPairs pp;
    const auto from = scatter(30, 3);
    for (const auto& p : from) {
        pp.from.push_back(p);
        pp.to.push_back({p[0] + 5, p[1] - 2});
    }
    // Its neighbours all move by (5, -2) while this pair moves by (35, -2), so it is the one to
    // go.
    pp.to[4][0] += 30;  // one false match
    const auto kept = arch_solve::coherent_pairs(pp);
    EXPECT_EQ(kept.from.size(), 29u);
    // 11 pairs pass unchanged, false match and all.
    arch_solve::PointPairs few{{pp.from.begin(), pp.from.begin() + 11}, {pp.to.begin(), pp.to.begin() + 11}};
    EXPECT_EQ(arch_solve::coherent_pairs(few).from.size(), 11u);
    // When fewer than 10 would pass, all stay.
    arch_solve::PointPairs noisy = few;
    noisy.from.push_back(pp.from[20]);
    noisy.to.push_back(pp.to[20]);
    // Pairs 0 to 3 now disagree by 25, 50, 75 and 100 px, and pair 4 is already false. At most
    // seven of the twelve share the common shift, which is under ten, so nothing is dropped.
    for (std::size_t k = 0; k < 4; ++k) noisy.to[k][1] += 25.0 * double(k + 1);
    EXPECT_EQ(arch_solve::coherent_pairs(noisy).from.size(), 12u);
}

TEST(WarpStep, FollowsASmoothShiftAndRefusesTooFewPairs) {
    const auto pred = scatter(200, 5);
    const auto det = bowed(pred, 12);
    std::vector<Point> all;
    for (const auto& d : det) all.push_back({d.x, d.y});
    // Flux falls with the index, so the first 150 are the brightest detections; the full list is
    // handed over beside them.
    const arch_solve::WarpStepContext ctx{std::span(all).first(150), 6000, 4000, all};
    const auto w = arch_solve::warp_step(ctx, pred);
    ASSERT_TRUE(w);
    const auto [dx, dy] = w->displacement(100, 2000);
    // At x = 100, u is about -0.48, so the bow is about 12 * 0.92 = 11 px. At y = 2000, v is 0 and
    // the shift in y vanishes.
    EXPECT_NEAR(dx, 12 * 4 * 0.2304, 2.0);
    EXPECT_NEAR(dy, 0, 2.0);
    EXPECT_FALSE(arch_solve::warp_step(ctx, std::span(pred).first(23)));
}

}  // namespace
