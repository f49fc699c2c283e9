// Distortion lookup grids: refusals, the pole margin and the round trip of
// the published model (export SIP plus lookup) against the solver model.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <fmt/format.h>

#include "models/lookup.hpp"
#include "published_model.hpp"
#include "wcs_fixtures.hpp"

using namespace wcs_fixtures;
using sorvenna::solver::Solution;
using sorvenna::testing::model_offset;
using sorvenna::testing::published_offset;
using wcs_fixtures::tan_solution;


TEST(DistortionLookup, PublishedModelFollowsTheSolverModel) {
    Solution s = tan_solution(150, 20, 30, 1200, 800, -0.08, true);
    ASSERT_TRUE(s.export_sip);
    sorvenna::lookup::build_distortion_lookup(s);
    ASSERT_TRUE(s.lookup);
    const auto& l = *s.lookup;
    EXPECT_EQ(l.nx, 35u);
    EXPECT_EQ(l.dx.size(), 1225u);
    EXPECT_DOUBLE_EQ(l.step[0], 1199.0 / 32);
    EXPECT_DOUBLE_EQ(l.ref_pixel[1], 1 - 799.0 / 32);
    EXPECT_GT(l.rms_px, 0.01);  // the warp is more than the export SIP can say
    EXPECT_GE(l.max_px, std::max(l.cperr[0], l.cperr[1]));
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> ux(0, 1199), uy(0, 799);
    double worst = 0;
    for (int k = 0; k < 400; ++k) {
        const double x = ux(rng), y = uy(rng);
        const auto a = published_offset(s, x, y), b = model_offset(s, x, y);
        worst = std::max(worst, std::hypot(a[0] - b[0], a[1] - b[1]));
    }
    EXPECT_LT(worst, 0.05);

    // A model the export SIP already reproduces gives (nearly) empty grids.
    Solution plain = tan_solution(150, 20, 30, 1200, 800, 0, false);
    sorvenna::lookup::build_distortion_lookup(plain);
    ASSERT_TRUE(plain.lookup);
    EXPECT_LT(plain.lookup->max_px, 1e-6);
}

TEST(DistortionLookup, RefusalsInTheirOrder) {
    using sorvenna::lookup::distortion_lookup;
    Solution s = tan_solution(40, 10, 20, 600, 400, -0.05, false);
    ASSERT_TRUE(distortion_lookup(s));

    Solution fe = s;
    fe.fisheye = sorvenna::fisheye::FisheyeModel{};
    fe.cylinder = sorvenna::cylinder::CylinderModel{};
    EXPECT_EQ(distortion_lookup(fe).error(), "fisheye projection has no TAN-SIP base");
    fe.fisheye.reset();
    EXPECT_EQ(distortion_lookup(fe).error(), "cylindrical panorama has no TAN-SIP base");

    Solution nosip = s;
    nosip.export_sip.reset();
    EXPECT_EQ(distortion_lookup(nosip).error(), "no exported SIP polynomial");

    Solution thin = s;
    thin.width = 1;
    EXPECT_EQ(distortion_lookup(thin).error(), "model did not evaluate over the frame");
    Solution tiny = tan_solution(40, 10, 20, 2, 2, 0, false);
    EXPECT_TRUE(distortion_lookup(tiny));  // sx = sy = 1/32 is a usable grid

    // A stored lookup is cleared by a refusal.
    sorvenna::lookup::build_distortion_lookup(s);
    ASSERT_TRUE(s.lookup);
    s.export_sip.reset();
    sorvenna::lookup::build_distortion_lookup(s);
    EXPECT_FALSE(s.lookup);
}

TEST(DistortionLookup, FieldsNearAPoleAreRefused) {
    // 2000 x 1500 px at 36"/px: the corner (0, 0) lies 1250 px from crpix.
    const double far = std::atan(1250 * 36 / 206264.80624709636) / kDeg;
    for (double dec : {-70.0, 72.5, 73.0, 89.5}) {
        Solution s = tan_solution(10, dec, 36, 2000, 1500, 0, false);
        const auto m = sorvenna::lookup::pole_margin_deg(s);
        ASSERT_TRUE(m);
        EXPECT_NEAR(*m, 90 - std::fabs(dec) - far, 1e-6) << dec;
        const auto r = sorvenna::lookup::distortion_lookup(s);
        if (*m <= 5.0) {
            ASSERT_FALSE(r) << dec;
            EXPECT_EQ(r.error(), fmt::format("field reaches within {:.2f} deg of a celestial pole (limit 5.0); "
                                             "TAN-SIP handles the pole natively",
                                             *m));
        } else {
            EXPECT_TRUE(r) << dec;
        }
    }
}
