// What the arch solver's families share: the soft match score, the
// projections into the frame, the point grid and the small list operations.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "arch_fixtures.hpp"
#include "arch_solve/scores.hpp"

namespace {

using namespace sorvenna;
using arch_solve::Vec3;
using warp::Point;

// The count is a yes or no at r t = 9 * 0.5 = 4.5 px, while the sum falls off smoothly as exp(-d^2
// / 2 s^2) until the radius r cuts it to 0.
TEST(MatchScore, CountsWithinTheToleranceAndPairsWithinTheRadius) {
    struct Case {
        double d;  // px between the one prediction and the one detection
        double sum;
        std::uint64_t count;
        const char* why;
    };
    const double s = 3.15;
    // At 8.99 px the term is still about 0.017. At 9.2 px the bare Gaussian would give about
    // 0.014, far above the 1e-12 tolerance, so the last row holds only if the radius really cuts
    // it off.
    const Case cases[] = {
        {0.0, 1.0, 1, "on top"},
        {4.5, std::exp(-4.5 * 4.5 / (2 * s * s)), 1, "at r t counts"},
        {4.6, std::exp(-4.6 * 4.6 / (2 * s * s)), 0, "beyond r t only adds to the sum"},
        {8.99, std::exp(-8.99 * 8.99 / (2 * s * s)), 0, "just inside r pairs"},
        {9.2, 0.0, 0, "beyond r never pairs"},
    };
    for (const Case& c : cases) {
        // The second prediction lies hundreds of pixels from the detection: it adds nothing to the
        // sum or the count, but still raises predictions to 2.
        const std::vector<Point> pred{{100, 100}, {500, 500}};
        const std::vector<Point> det{{100 + c.d, 100}};
        const auto m = arch_solve::match_score(pred, det, 9, s, 0.5);
        EXPECT_NEAR(m.sum, c.sum, 1e-12) << c.why;
        EXPECT_EQ(m.count, c.count) << c.why;
        EXPECT_EQ(m.predictions, 2u) << c.why;
    }
    const std::vector<Point> some{{1, 1}};
    const auto none = arch_solve::match_score(some, {}, 9, s, 0.5);
    EXPECT_EQ(none.sum, 0);
    EXPECT_EQ(none.predictions, 1u);
    EXPECT_EQ(arch_solve::match_score({}, some, 9, s, 0.5).predictions, 0u);
}

// At t rad off the axis the radius is f (t + a3 t^3 + a5 t^5). The test relies on the model's
// default axes: z is the optical axis, x points along columns and y along rows.
TEST(FisheyeProjection, AxisAngleLimitAndFrameTest) {
    fisheye::FisheyeModel m;
    m.crpix = {400, 300};
    m.f = 200;
    m.a3 = 0.1;
    m.a5 = 0.01;
    // On the axis: the crpix.
    const auto on = arch_solve::fisheye_project_with_angle(m, {0, 0, 1});
    EXPECT_EQ(on.x, 400);
    EXPECT_EQ(on.y, 300);
    EXPECT_EQ(on.theta, 0);
    // 2.5 rad off the axis along e1: projected with its angle, but dropped
    // by the in-frame projection; 2.49 rad is kept when in the frame.
    const auto at = [](double t) { return Vec3{std::sin(t), 0, std::cos(t)}; };
    const auto far = arch_solve::fisheye_project_with_angle(m, at(2.5));
    EXPECT_NEAR(far.theta, 2.5, 1e-12);
    EXPECT_NEAR(far.x, 400 + 200 * (2.5 + 0.1 * std::pow(2.5, 3) + 0.01 * std::pow(2.5, 5)), 1e-9);
    const std::vector<Vec3> v{at(2.5), at(0.5), at(2.49), {0, std::sin(0.3), std::cos(0.3)}};
    // The 2.5 rad star would land at x = 1407.8, inside the 2000 px width, so only the angle limit
    // can drop it. The rest keep their order: in[0] is the 0.5 rad star, in[1] the 2.49 rad one at
    // x of about 1398, in[2] the one along e2.
    const auto in = arch_solve::project_fisheye_in_frame(m, v, 2000, 600);
    ASSERT_EQ(in.size(), 3u);
    EXPECT_NEAR(in[0][0], 400 + 200 * (0.5 + 0.1 * 0.125 + 0.01 * std::pow(0.5, 5)), 1e-9);
    EXPECT_GT(in[1][0], 1000);
    EXPECT_NEAR(in[2][1], 300 + 200 * (0.3 + 0.1 * 0.027 + 0.01 * std::pow(0.3, 5)), 1e-9);
    // The narrower frame loses the 2.49 rad star.
    EXPECT_EQ(arch_solve::project_fisheye_in_frame(m, v, 1000, 600).size(), 2u);
}

// Altitude counts upwards and rows downwards, hence the minus sign in y. Azimuth 0.4 at 0.002 rad
// per px gives x = 700; altitude 0.3 gives L = 0.3027 and y = 248.65.
TEST(CylinderProjection, LawWarpAndFrameTest) {
    cylinder::CylinderModel m;
    m.crpix = {500, 400};
    m.s_az = m.s_alt = 0.002;
    m.c3 = 0.1;
    const double alt = 0.3, az = 0.4;
    const Vec3 v{std::cos(alt) * std::cos(az), std::cos(alt) * std::sin(az), std::sin(alt)};
    const double L = alt + 0.1 * alt * alt * alt;
    const auto plain = arch_solve::project_cylinder_in_frame(m, std::nullopt, std::span(&v, 1), 1000, 800);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_NEAR(plain[0][0], 500 + az / 0.002, 1e-9);
    EXPECT_NEAR(plain[0][1], 400 - L / 0.002, 1e-9);
    // A warp of (+3, -2) everywhere moves it; a frame that ends before the
    // moved pixel drops it.
    warp::ResidualWarp w;
    w.nx = w.ny = 2;
    w.w = 1000;
    w.h = 800;
    w.dx.assign(4, 3.0f);
    w.dy.assign(4, -2.0f);
    const auto moved = arch_solve::project_cylinder_in_frame(m, w, std::span(&v, 1), 1000, 800);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_NEAR(moved[0][0], plain[0][0] + 3, 1e-6);
    EXPECT_NEAR(moved[0][1], plain[0][1] - 2, 1e-6);
    // The width here is 702: the unwarped x of 700 would fit, the warped 703 does not, so the
    // frame test must follow the warp.
    EXPECT_TRUE(arch_solve::project_cylinder_in_frame(m, w, std::span(&v, 1), plain[0][0] + 2, 800).empty());
    const auto warped = arch_solve::apply_warp(plain, w);
    EXPECT_EQ(warped[0], moved[0]);
}

TEST(PointGrid, CellsCapAndPointsOffTheFrame) {
    const std::vector<Point> pts{{10, 10}, {100, 10}, {-5, 3}, {54.9, 0}, {150, 80}, {199, 99}};
    // The first five only; (-5, 3) is kept but in no cell.
    const auto g = arch_solve::PointGrid::build(pts, 5, 200, 100, 55);
    EXPECT_EQ(g.cols, 5u);  // ceil(200 / 55) + 1
    EXPECT_EQ(g.rows, 3u);  // ceil(100 / 55) + 1
    EXPECT_EQ(g.points.size(), 5u);
    std::size_t placed = 0;
    for (const auto& c : g.cells) placed += c.size();
    EXPECT_EQ(placed, 4u);
    struct Case {
        Point q;
        double cap, want;
        const char* why;
    };
    // nearest_sq returns a squared distance, or the cap squared when nothing is nearer. The last
    // row also guards the limit of five points: (199, 99) would give 81 + 16 = 97 instead of 784
    // had the sixth point been taken in.
    const Case cases[] = {
        {{10, 65}, 55, 55.0 * 55.0, "exactly at the cap adds nothing"},
        {{10, 64.9}, 55, 54.9 * 54.9, "just inside the cap"},
        {{-5, 3.5}, 55, 15 * 15 + 6.5 * 6.5, "a point in no cell is never found"},
        {{151, 80}, 28, 1.0, "the nearest of several"},
        {{190, 95}, 28, 28.0 * 28.0, "nothing near"},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(g.nearest_sq(c.q[0], c.q[1], c.cap), c.want) << c.why;
}

TEST(ListOperations, LonLatPlaneDirectionScaleAndGathers) {
    const auto& G = arch_solve::kGalacticFrame;
    // The galactic frame's own rows: longitude 0 and 90 on the equator, the pole.
    const std::vector<Vec3> rows{G[0], G[1], G[2], {-G[1][0], -G[1][1], -G[1][2]}};
    const auto ll = arch_solve::vectors_to_lonlat(rows, 10, G);
    ASSERT_EQ(ll.size(), 4u);
    EXPECT_NEAR(ll[0].lon_deg, 0, 1e-9);
    EXPECT_NEAR(ll[1].lon_deg, 90, 1e-9);
    // The pole has no defined longitude, so only its latitude is checked.
    EXPECT_NEAR(ll[2].lat_rad, std::numbers::pi / 2, 1e-6);
    EXPECT_NEAR(ll[3].lon_deg, 270, 1e-9);  // wrapped into [0, 360)
    EXPECT_EQ(arch_solve::vectors_to_lonlat(rows, 2, G).size(), 2u);

    // The input (0, 2) has length 2, yet the result is the unit row G[1]. A zero input has no
    // direction and gives the fixed vector (1, 0, 0), not a row of G.
    const Vec3 d = arch_solve::plane_direction(G, 0, 2);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(d[i], G[1][i], 1e-12);
    EXPECT_EQ(arch_solve::plane_direction(G, 0, 0), (Vec3{1, 0, 0}));

    const std::vector<std::pair<double, double>> e{{1.5, 10}, {2, 20}};
    const auto s = arch_solve::scale_first(e, 4);
    EXPECT_EQ(s[0], (std::pair<double, double>{6, 10}));
    EXPECT_EQ(s[1], (std::pair<double, double>{8, 20}));

    // A pair holds a prediction index, then a detection index. Pair (2, 0) picks prediction (3,
    // 3), detection (7, 7) and vector rows[2]; results follow the order of the pairs.
    const warp::PairList pairs{{2, 0}, {0, 1}};
    const std::vector<Point> pred{{1, 1}, {2, 2}, {3, 3}}, det{{7, 7}, {8, 8}};
    EXPECT_EQ(arch_solve::paired_detections(pairs, det), (std::vector<Point>{{7, 7}, {8, 8}}));
    EXPECT_EQ(arch_solve::paired_predictions(pairs, pred), (std::vector<Point>{{3, 3}, {1, 1}}));
    EXPECT_EQ(arch_solve::paired_vectors(pairs, rows)[0], rows[2]);
}

}  // namespace
