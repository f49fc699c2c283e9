// Residual warp grid: sizing, node fit, the fitting entries with their
// hold-out tests, and the nearest-neighbour search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "models/warp.hpp"

namespace {

using namespace sorvenna::warp;

// A smooth field: a shear growing towards the corners of a w x h frame.
Point field(double x, double y, double w, double h, double amp) {
    const double u = (x - w / 2) / (w / 2), v = (y - h / 2) / (h / 2);
    return {amp * u * v, amp * 0.5 * (u * u - v * v)};
}

// n predicted points spread over the frame and their measured partners.
void make_pairs(std::size_t n, double w, double h, double amp, double noise, std::uint32_t seed,
                std::vector<Point>& p, std::vector<Point>& q) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> ux(0, w), uy(0, h);
    std::normal_distribution<double> nz(0, 1);
    p.clear();
    q.clear();
    for (std::size_t i = 0; i < n; ++i) {
        const Point a{ux(rng), uy(rng)};
        const Point d = field(a[0], a[1], w, h, amp);
        p.push_back(a);
        q.push_back({a[0] + d[0] + noise * nz(rng), a[1] + d[1] + noise * nz(rng)});
    }
}

}  // namespace

TEST(WarpGrid, SizingFollowsTheSampleCount) {
    struct Case {
        std::size_t n;
        double w, h;
        std::uint64_t nx, ny;
        double sigma;
    };
    const Case cases[] = {
        {400, 6000, 4000, 11, 8, 0.8 * 600},   // per 10, step 600
        {40, 100, 100, 4, 4, 0.8 * 100 / 3},   // per 3
        {45, 6000, 4000, 4, 3, 0.8 * 6000 / (std::sqrt(45.0) / 2.2)},  // per 3.05
        {10000, 6000, 4000, 23, 16, 0.8 * 6000 / 22},  // per capped at 22
        {400, 20000, 100, 11, 3, 0.8 * 2000},  // elongated: short side still 3 nodes
        {100000, 10, 10, 11, 11, 0.8},         // step floor 1 px
    };
    for (const auto& c : cases) {
        const GridSize g = grid_size(c.n, c.w, c.h);
        EXPECT_EQ(g.nx, c.nx) << c.n << " " << c.w;
        EXPECT_EQ(g.ny, c.ny) << c.n << " " << c.w;
        EXPECT_NEAR(g.sigma, c.sigma, 1e-9) << c.n << " " << c.w;
    }
}

TEST(WarpGrid, ResidualSamplesSkipNonFinitePairs) {
    const Point p[] = {{1, 2}, {NAN, 0}, {3, 4}, {5, 6}};
    const Point q[] = {{2, 4}, {0, 0}, {3, INFINITY}};
    const auto s = residual_samples(p, q);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].x, 1);
    EXPECT_EQ(s[0].dx, 1);
    EXPECT_EQ(s[0].dy, 2);
}

TEST(WarpGrid, Solve3x3) {
    const auto x = solve_3x3({{{0, 2, 1}, {1, 1, 1}, {2, 0, 3}}}, {5, 6, 13});
    ASSERT_TRUE(x);
    EXPECT_NEAR((*x)[0], 2, 1e-12);
    EXPECT_NEAR((*x)[1], 1, 1e-12);
    EXPECT_NEAR((*x)[2], 3, 1e-12);
    EXPECT_FALSE(solve_3x3({{{1, 2, 3}, {2, 4, 6}, {0, 1, 1}}}, {1, 2, 3}));
}

TEST(WarpGrid, FitGridRecoversASmoothFieldAndIgnoresOutliers) {
    const double w = 3000, h = 2000;
    std::vector<Point> p, q;
    make_pairs(3000, w, h, 6.0, 0.05, 3, p, q);
    // A few gross mismatches must not pull the nodes.
    for (std::size_t i = 0; i < 3000; i += 200) q[i][0] += 60;
    const auto samples = residual_samples(p, q);
    const GridSize g = grid_size(samples.size(), w, h);
    const ResidualWarp wp = fit_grid(samples, g.nx, g.ny, w, h, g.sigma);
    ASSERT_EQ(wp.dx.size(), g.nx * g.ny);
    double worst = 0, wx = 0, wy = 0;
    for (double y = 200; y <= h - 200; y += 100)
        for (double x = 200; x <= w - 200; x += 100) {
            const auto [dx, dy] = wp.displacement(x, y);
            const Point t = field(x, y, w, h, 6.0);
            if (std::hypot(dx - t[0], dy - t[1]) > worst) {
                worst = std::hypot(dx - t[0], dy - t[1]);
                wx = x;
                wy = y;
            }
        }
    EXPECT_LT(worst, 0.35) << wx << " " << wy;
}

TEST(WarpGrid, UnfittedNodesAreFilledFromTheirNeighbours) {
    // Samples only near the top-left corner, all displaced by (2, -1).
    std::vector<WarpSample> s;
    for (int i = 0; i < 30; ++i) s.push_back({double(i % 6) * 3, double(i / 6) * 3, 2.0, -1.0});
    const ResidualWarp wp = fit_grid(s, 5, 4, 1000, 1000, 20);
    for (std::size_t k = 0; k < wp.dx.size(); ++k) {
        EXPECT_NEAR(wp.dx[k], 2.0, 1e-4) << k;
        EXPECT_NEAR(wp.dy[k], -1.0, 1e-4) << k;
    }
    // Too few samples anywhere: every node stays at zero.
    const ResidualWarp none = fit_grid(std::span(s).first(5), 4, 4, 1000, 1000, 2000);
    for (float v : none.dx) EXPECT_EQ(v, 0.0f);
}

TEST(WarpGrid, DisplacementClampsBeyondTheFrame) {
    ResidualWarp wp;
    wp.nx = 3;
    wp.ny = 3;
    wp.w = 200;
    wp.h = 100;
    wp.dx = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    wp.dy = {0, 0, 0, 0, 0, 0, 0, 0, 10};
    EXPECT_NEAR(wp.displacement(200, 100).first, 9, 1e-4);
    EXPECT_NEAR(wp.displacement(1e6, 1e6).second, 10, 1e-4);
    EXPECT_NEAR(wp.displacement(-5, -5).first, 1, 1e-12);
    EXPECT_NEAR(wp.displacement(50, 25).first, 3, 1e-12);  // centre of the first cell
}

TEST(WarpGrid, SampleMinimaOfTheFittingEntries) {
    const double w = 1200, h = 800;
    std::vector<Point> p, q;
    for (std::size_t n : {23u, 24u, 35u, 36u}) {
        make_pairs(n, w, h, 5.0, 0.01, 7, p, q);
        EXPECT_EQ(fit_smooth(p, q, w, h, 400).has_value(), n >= 36) << n;
        EXPECT_EQ(fit_holdout(p, q, w, h).has_value(), n >= 36) << n;
        EXPECT_EQ(fit_smooth_wide(p, q, w, h).has_value(), n >= 24) << n;
        EXPECT_EQ(fit_holdout_wide(p, q, w, h).has_value(), n >= 24) << n;
    }
    make_pairs(100, w, h, 5.0, 0.01, 7, p, q);
    EXPECT_FALSE(fit_smooth(p, q, 0.5, h, 400));
    EXPECT_FALSE(fit_holdout_wide(p, q, w, 0.9));
}

TEST(WarpGrid, FitSmoothSizesByTheCapButFitsEverySample) {
    const double w = 6000, h = 4000;
    std::vector<Point> p, q;
    make_pairs(500, w, h, 5.0, 0.01, 11, p, q);
    const auto capped = fit_smooth(p, q, w, h, 45);
    ASSERT_TRUE(capped);
    const GridSize g45 = grid_size(45, w, h);
    EXPECT_EQ(capped->nx, g45.nx);
    EXPECT_EQ(capped->ny, g45.ny);
    const auto full = fit_grid(residual_samples(p, q), g45.nx, g45.ny, w, h, g45.sigma);
    EXPECT_EQ(capped->dx, full.dx);
    EXPECT_EQ(fit_smooth_wide(p, q, w, h)->nx, grid_size(500, w, h).nx);
}

TEST(WarpGrid, HoldoutKeepsOnlyAWarpThatGeneralises) {
    const double w = 3000, h = 2000;
    std::vector<Point> p, q;
    // A real field: kept, and equal to the fit on all samples.
    make_pairs(300, w, h, 6.0, 0.2, 5, p, q);
    const auto kept = fit_holdout(p, q, w, h);
    ASSERT_TRUE(kept);
    const auto samples = residual_samples(p, q);
    const GridSize g = grid_size(samples.size(), w, h);
    EXPECT_EQ(kept->dx, fit_grid(samples, g.nx, g.ny, w, h, g.sigma).dx);
    // Pure noise: the grid only fits the noise and is refused.
    make_pairs(300, w, h, 0.0, 0.5, 5, p, q);
    EXPECT_FALSE(fit_holdout(p, q, w, h));
    EXPECT_FALSE(fit_holdout_wide(p, q, w, h));
    // No residual at all: refused (nothing to improve).
    make_pairs(300, w, h, 0.0, 0.0, 5, p, q);
    EXPECT_FALSE(fit_holdout(p, q, w, h));
    // 24 samples: the wide test runs on all of them; the ordinary one refuses outright.
    make_pairs(24, w, h, 6.0, 0.05, 5, p, q);
    EXPECT_TRUE(fit_holdout_wide(p, q, w, h));
    EXPECT_FALSE(fit_holdout(p, q, w, h));
}

// On a narrow field the outermost stars must confirm the warp: a field
// that holds over the whole frame is kept as the ordinary test keeps it; a
// gradient that only the inner four fifths of the stars show, and that the
// outermost fifth does not follow, is refused, though the random folds pass it.
TEST(WarpGrid, HoldoutInsideNeedsTheOutermostStarsToConfirm) {
    const double w = 3000, h = 2000;
    std::vector<Point> p, q;
    make_pairs(300, w, h, 6.0, 0.2, 5, p, q);
    const auto whole = fit_holdout(p, q, w, h);
    const auto inside = fit_holdout_inside(p, q, w, h);
    ASSERT_TRUE(whole);
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->dx, whole->dx);
    EXPECT_EQ(inside->dy, whole->dy);

    make_pairs(300, w, h, 0.0, 0.2, 9, p, q);
    std::vector<double> r(p.size());
    for (std::size_t i = 0; i < p.size(); ++i) r[i] = std::hypot(p[i][0] - w / 2, p[i][1] - h / 2);
    std::vector<double> sorted = r;
    std::sort(sorted.begin(), sorted.end());
    const double outer_from = sorted[sorted.size() * 4 / 5];
    for (std::size_t i = 0; i < p.size(); ++i)
        if (r[i] < outer_from) q[i][0] += 3.0 * (p[i][0] - w / 2) / (w / 2);
    EXPECT_TRUE(fit_holdout(p, q, w, h));
    EXPECT_FALSE(fit_holdout_inside(p, q, w, h));
    // Too few samples: refused as the ordinary test refuses them.
    make_pairs(30, w, h, 6.0, 0.05, 5, p, q);
    EXPECT_FALSE(fit_holdout_inside(p, q, w, h));
}

TEST(WarpGrid, NearestWithinIsStrictAndUsesOnePixelCells) {
    using P = std::pair<std::size_t, std::size_t>;
    const Point t[] = {{0.5, 0}, {10, 10}, {10.3, 10}};
    const Point q[] = {{0, 0}, {10.1, 10}, {NAN, 1}, {-1e300, 5}};
    // (0, 0) to (0.5, 0) is exactly the radius: not found.
    EXPECT_EQ(nearest_within(q, t, 0.5), (PairList{P{1, 1}}));
    EXPECT_EQ(nearest_within(q, t, 0.51), (PairList{P{0, 0}, P{1, 1}}));
    EXPECT_TRUE(nearest_within({}, t, 5).empty());
}
