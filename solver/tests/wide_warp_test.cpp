// Wide-field warp refinement against the default index: a smooth lens
// residual is absorbed, an undistorted frame keeps no warp.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "default_index.hpp"
#include "search/internal.hpp"
#include "synth_sky.hpp"
#include "missing_tool.hpp"

namespace {

using namespace sorvenna;

using sorvenna::testing::default_index;

// A TAN solution of a 3000 x 2000 frame at 36"/px with a radial term.
solver::Solution base_solution() {
    solver::Solution s;
    s.width = 3000;
    s.height = 2000;
    s.crval = {84.0, 12.0};
    s.crpix = {1500, 1000};
    s.scale_arcsec_px = 36;
    const double d = 36.0 / 3600;
    s.cd = {{{-d, 0}, {0, -d}}};
    s.k1 = -0.05;
    return s;
}

// Lens residual the base model does not know: a shear growing to the corners.
std::array<double, 2> wobble(double x, double y, double amp) {
    const double u = (x - 1500) / 1803.0, v = (y - 1000) / 1803.0;
    return {amp * u * v, amp * 0.5 * (u * u - v * v)};
}

struct Truth {
    std::vector<detect::DetectedStar> stars;
    std::vector<std::array<double, 2>> sky;  // of each detection
};

// Detections of the catalogue stars up to a magnitude through the base model
// plus the residual field and a little centroid noise.
Truth detections(const solver::Solution& s, double mag_limit, double amp, double noise) {
    Truth t;
    std::mt19937 rng(17);
    std::normal_distribution<double> nz(0, noise);
    for (const auto& c : sorvenna::testing::star_catalog()) {
        if (c.mag > mag_limit) break;
        // The full mapping (no warp yet) refuses sky beyond the radial fold.
        const auto p = s.sky_to_pixel(c.ra_deg, c.dec_deg);
        if (!p || (*p)[0] < 0 || (*p)[0] >= 3000 || (*p)[1] < 0 || (*p)[1] >= 2000) continue;
        const auto d = wobble((*p)[0], (*p)[1], amp);
        t.stars.push_back({(*p)[0] + d[0] + nz(rng), (*p)[1] + d[1] + nz(rng), std::pow(10.0, -0.4 * c.mag)});
        t.sky.push_back({c.ra_deg, c.dec_deg});
    }
    return t;
}

double model_rms(const solver::Solution& s, const Truth& t) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t k = 0; k < t.stars.size(); ++k) {
        const auto p = s.sky_to_pixel(t.sky[k][0], t.sky[k][1]);
        if (!p) continue;
        sum += std::pow((*p)[0] - t.stars[k].x, 2) + std::pow((*p)[1] - t.stars[k].y, 2);
        ++n;
    }
    return n ? std::sqrt(sum / double(n)) : INFINITY;
}

warp::ResidualWarp some_warp() {
    warp::ResidualWarp w;
    w.nx = w.ny = 3;
    w.w = 3000;
    w.h = 2000;
    w.dx.assign(9, 1.5f);
    w.dy.assign(9, -0.5f);
    return w;
}

}  // namespace

TEST(WideWarp, AbsorbsASmoothResidualOfTheBaseModel) {
    const auto* index = default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    solver::Solution s = base_solution();
    const Truth t = detections(s, 7.5, 8.0, 0.1);
    ASSERT_GT(t.stars.size(), 200u);
    const double before = model_rms(s, t);
    EXPECT_GT(before, 1.5);
    solver::refine_wide_warp(*index, t.stars, s, 0);
    ASSERT_TRUE(s.warp);
    EXPECT_LT(model_rms(s, t), 0.4) << "before " << before;
    EXPECT_EQ(s.k1, -0.05);  // nothing but the warp changes
}

TEST(WideWarp, UndistortedFrameKeepsNoWarpAndOldWarpsSurvive) {
    const auto* index = default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    solver::Solution s = base_solution();
    const Truth t = detections(s, 7.5, 0.0, 0.1);
    solver::refine_wide_warp(*index, t.stars, s, 0);
    EXPECT_FALSE(s.warp);

    // Nothing accepted: the warp the solution had is put back unchanged.
    s.warp = some_warp();
    solver::refine_wide_warp(*index, t.stars, s, 0);
    ASSERT_TRUE(s.warp);
    EXPECT_EQ(s.warp->dx, some_warp().dx);

    // Too few stars, or no scale: returned untouched.
    solver::Solution d = base_solution();
    const Truth td = detections(d, 7.5, 8.0, 0.1);
    d.warp = some_warp();
    solver::refine_wide_warp(*index, std::span(td.stars).first(39), d, 0);
    EXPECT_EQ(d.warp->dx, some_warp().dx);
    d.scale_arcsec_px = 0;
    solver::refine_wide_warp(*index, td.stars, d, 0);
    EXPECT_EQ(d.warp->dx, some_warp().dx);
}

TEST(WideWarp, FisheyeSolutionsAreRefinedInWideMode) {
    const auto* index = default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    constexpr double kDeg = 0.017453292519943295;
    solver::Solution s = base_solution();
    fisheye::FisheyeModel fe;
    fe.crpix = {1500, 1000};
    const double ra = 84.0 * kDeg, dec = 12.0 * kDeg;
    fe.axis = {std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)};
    fitwcs::Vec3 east, north;
    fitwcs::tangent_basis(fe.axis, east, north);
    fe.e1 = {-east[0], -east[1], -east[2]};  // east to the left
    fe.e2 = {-north[0], -north[1], -north[2]};  // north up
    fe.f = 1803.0 / (45 * kDeg);  // 90 degrees across the diagonal
    s.fisheye = fe;
    Truth t;
    std::mt19937 rng(5);
    std::normal_distribution<double> nz(0, 0.1);
    for (const auto& c : sorvenna::testing::star_catalog()) {
        if (c.mag > 6.0) break;
        const fitwcs::Vec3 v{std::cos(c.dec_deg * kDeg) * std::cos(c.ra_deg * kDeg),
                             std::cos(c.dec_deg * kDeg) * std::sin(c.ra_deg * kDeg), std::sin(c.dec_deg * kDeg)};
        const auto p = solver::fisheye_project(fe, v);
        if (!p || (*p)[0] < 0 || (*p)[0] >= 3000 || (*p)[1] < 0 || (*p)[1] >= 2000) continue;
        const auto d = wobble((*p)[0], (*p)[1], 8.0);
        t.stars.push_back({(*p)[0] + d[0] + nz(rng), (*p)[1] + d[1] + nz(rng), std::pow(10.0, -0.4 * c.mag)});
        t.sky.push_back({c.ra_deg, c.dec_deg});
    }
    ASSERT_GT(t.stars.size(), 300u);
    const double before = model_rms(s, t);
    solver::refine_wide_warp(*index, t.stars, s, 0);
    ASSERT_TRUE(s.warp);
    EXPECT_LT(model_rms(s, t), 0.5) << "before " << before;
}
