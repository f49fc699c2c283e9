// The warp grid fit and the mirrored null score that the wide-field solves share.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "arch_solve.hpp"
#include "verify.hpp"

namespace {

using namespace sorvenna;
using warp::Point;

std::vector<Point> scatter(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> x(0, 6000), y(0, 4000);
    std::vector<Point> out(n);
    for (auto& p : out) p = {x(rng), y(rng)};
    return out;
}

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
    EXPECT_FALSE(arch_solve::fit_warp_grid(ps.first(9), qs.first(8), 4, 6000, 4000, 0.45, 4));
    // Points on and beyond the right and bottom edges fall into the last cells.
    std::vector<Point> edge = {{6000, 4000}, {7000, 5000}, {-50, -50}, {6000, 0}, {0, 4000},
                               {3000, 4000}, {6000, 2000}, {-10, 2000}, {3000, -5}};
    std::vector<Point> moved = edge;
    for (auto& v : moved) v[0] += 2;
    const auto e = arch_solve::fit_warp_grid(edge, moved, 3, 6000, 4000, 0.45, 3);
    ASSERT_TRUE(e);
    for (float v : e->dx) EXPECT_TRUE(std::isfinite(v));
    const auto [dx, dy] = e->displacement(6000, 4000);
    EXPECT_NEAR(dx, 2, 0.2);
    EXPECT_NEAR(dy, 0, 1e-6);
}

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
        for (auto& p : m) p = {mx ? 5999 - p[0] : p[0], my ? 3999 - p[1] : p[1]};
        const double want = verify::score_matches(m, det, 3, 6000.0 * 4000).log_odds;
        EXPECT_DOUBLE_EQ(arch_solve::mirrored_log_odds(ctx, mx, my), want);
        EXPECT_LT(want, plain - 50);
    }
    const arch_solve::NullContext empty{{}, 6000, 4000, det, 3};
    EXPECT_EQ(arch_solve::mirrored_log_odds(empty, true, false),
              verify::score_matches({}, det, 3, 6000.0 * 4000).log_odds);
}

}  // namespace
