// Warp displacement of point lists, mutual-nearest pairing and near counts.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "search/verify.hpp"
#include "models/warp.hpp"

using sorvenna::warp::Point;
using sorvenna::warp::ResidualWarp;

TEST(Warp, DisplacementAndDisplacePoints) {
    ResidualWarp w;
    w.nx = 2;
    w.ny = 2;
    w.w = 100;
    w.h = 50;
    w.dx = {0, 2, 0, 2};  // dx grows with x
    w.dy = {0, 0, 4, 4};  // dy grows with y
    auto [dx, dy] = w.displacement(25, 25);
    EXPECT_NEAR(dx, 0.5, 1e-12);
    EXPECT_NEAR(dy, 2.0, 1e-12);
    std::tie(dx, dy) = w.displacement(-50, 1e9);  // clamped to the grid
    EXPECT_NEAR(dx, 0, 1e-12);
    EXPECT_NEAR(dy, 4, 1e-5);

    const Point pts[] = {{25, 25}, {NAN, NAN}, {NAN, 3}};
    const auto out = sorvenna::warp::displace_points(pts, w);
    EXPECT_NEAR(out[0][0], 25.5, 1e-12);
    EXPECT_NEAR(out[0][1], 27, 1e-12);
    EXPECT_TRUE(std::isnan(out[1][0]) && std::isnan(out[1][1]));
    EXPECT_EQ(out[2][1], 3);
    const auto copy = sorvenna::warp::displace_points(pts, std::nullopt);
    EXPECT_EQ(copy[0], pts[0]);

    ResidualWarp flat = w;
    flat.ny = 1;
    EXPECT_EQ(flat.displacement(25, 25), (std::pair<double, double>{0, 0}));
}

TEST(Warp, MutualNearestPairsOnlyMutualPartnersWithinTheRadius) {
    const Point a[] = {{0, 0}, {10, 0}, {10.5, 0}, {50, 50}, {NAN, NAN}, {100, 100}};
    const Point b[] = {{10.2, 0}, {0.5, 0}, {80, 80}, {100, 101}};
    const auto pairs = sorvenna::warp::mutual_nearest(a, b, 1.0);
    using P = std::pair<std::size_t, std::size_t>;
    // a[1] and a[2] both want b[0], which is nearer to a[1]: a[2] stays unpaired.
    EXPECT_EQ(pairs, (std::vector<P>{{0, 1}, {1, 0}}));
    // The radius is strict: a[5]-b[3] are exactly 1 apart.
    EXPECT_TRUE(sorvenna::warp::mutual_nearest(std::span(a).subspan(5), std::span(b).subspan(3), 1.0).empty());
    EXPECT_EQ(sorvenna::warp::mutual_nearest(std::span(a).subspan(5), std::span(b).subspan(3), 1.01),
              (std::vector<P>{{0, 0}}));
    EXPECT_TRUE(sorvenna::warp::mutual_nearest({}, b, 5).empty());
    // Ties go to the point met first in the cell search (lower cells first).
    const Point t1[] = {{0, 0}};
    const Point t2[] = {{1, 0}, {-1, 0}};
    EXPECT_EQ(sorvenna::warp::mutual_nearest(t1, t2, 2), (std::vector<P>{{0, 1}}));
    // Two a points with the same nearest b: only the one b chooses back is kept.
    const Point a2[] = {{0, 0}, {3, 0}};
    const Point b2[] = {{2, 0}};
    EXPECT_EQ(sorvenna::warp::mutual_nearest(a2, b2, 5), (std::vector<P>{{1, 0}}));
}

TEST(Warp, MutualNearestAgreesWithBruteForce) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> u(0, 500);
    std::vector<Point> a(400), b(300);
    for (auto& p : a) p = {u(rng), u(rng)};
    for (auto& p : b) p = {u(rng), u(rng)};
    const double r = 12;
    auto nearest = [&](const Point& q, const std::vector<Point>& list) {
        std::size_t best = SIZE_MAX;
        double bd = r * r;
        for (std::size_t j = 0; j < list.size(); ++j) {
            const double d = std::pow(list[j][0] - q[0], 2) + std::pow(list[j][1] - q[1], 2);
            if (d < bd) {
                bd = d;
                best = j;
            }
        }
        return best;
    };
    std::vector<std::pair<std::size_t, std::size_t>> want;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto j = nearest(a[i], b);
        if (j != SIZE_MAX && nearest(b[j], a) == i) want.emplace_back(i, j);
    }
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(sorvenna::warp::mutual_nearest(a, b, r), want);
}

TEST(Verify, CountNear) {
    using sorvenna::verify::count_near;
    const sorvenna::verify::Point p[] = {{0, 0}, {5, 5}, {NAN, NAN}, {100, 0}};
    const sorvenna::verify::Point q[] = {{0, 2.9}, {0, -2.9}, {5, 5}, {NAN, 0}};
    EXPECT_EQ(count_near(p, q, 1.0), 2u);
    EXPECT_EQ(count_near(p, q, 0.0), 1u);  // only exact coincidences
    EXPECT_EQ(count_near({}, q, 1.0), 0u);
}
