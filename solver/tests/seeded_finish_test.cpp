// The fisheye solve, the panorama seeding and the seeded finish on star
// lists of the real sky through fisheye lenses and cylindrical panoramas.
#include <gtest/gtest.h>

#include <cmath>

#include "default_index.hpp"
#include "wide_fixtures.hpp"

namespace {

using namespace sorvenna;
using namespace sorvenna::wide_fixtures;

solver::VerifyParams finish_params(double w, double h) {
    solver::VerifyParams vp;
    vp.sigma_px = std::clamp(0.0015 * std::hypot(w, h), 1.5, 4.0);
    vp.min_log_odds = 30;
    vp.min_matches = 8;
    vp.star_limit = 250;
    return vp;
}

std::string card(const solver::Solution& s, const std::string& key) {
    for (const auto& c : s.cards)
        if (c.key == key) return c.value;
    return "";
}

// Every field a failed attempt must leave as it was.
void expect_same(const solver::Solution& a, const solver::Solution& b) {
    EXPECT_EQ(a.crval, b.crval);
    EXPECT_EQ(a.crpix, b.crpix);
    EXPECT_EQ(a.cd, b.cd);
    EXPECT_EQ(a.scale_arcsec_px, b.scale_arcsec_px);
    EXPECT_EQ(a.rms_arcsec, b.rms_arcsec);
    EXPECT_EQ(a.n_matches, b.n_matches);
    EXPECT_EQ(a.fisheye.has_value(), b.fisheye.has_value());
    EXPECT_EQ(a.cylinder.has_value(), b.cylinder.has_value());
    EXPECT_EQ(a.warp.has_value(), b.warp.has_value());
    ASSERT_EQ(a.cards.size(), b.cards.size());
    for (std::size_t k = 0; k < a.cards.size(); ++k) EXPECT_EQ(a.cards[k].value, b.cards[k].value) << a.cards[k].key;
}

// A crop of the middle of a fisheye frame, solved as TAN, finishes on the
// whole frame as a fisheye solution with the zenithal-equidistant header.
TEST(SeededFinish, ACentredCropOfAFisheyeFrameFinishesAsAFisheye) {
    const auto* index = sorvenna::testing::default_index();
    if (!index) GTEST_SKIP() << "default index not built";
    for (const double hand : {1.0, -1.0}) {
        auto lens = equidistant(300, -40, 160, 75, hand);
        lens.crpix = {3012, 1991};
        const auto stars = star_list([&](const fisheye::Vec3& v) { return fisheye::project(lens, v); }, 6000, 4000, 6.0);
        const auto dir = [&](fisheye::Pixel p) { return fisheye::pixel_to_vector(lens, p); };
        // The crop (2000, 1333) + 2000 x 1334, solved in its own pixels.
        auto seed = tan_seed(stars, dir, {3000, 2000}, 650, 6000, 4000);
        ASSERT_TRUE(seed);
        seed->crpix[0] -= 2000;
        seed->crpix[1] -= 1333;
        seed->width = 2000;
        seed->height = 1334;
        const auto got = solver::finish_seeded(*index, stars, *seed, 2000, 1333, 6000, 4000, 0, false);
        ASSERT_TRUE(got) << "hand " << hand;
        ASSERT_TRUE(got->fisheye);
        EXPECT_EQ(card(*got, "CTYPE1"), "'RA---ARC'");
        EXPECT_EQ(card(*got, "VXPROJ"), "'FISHEYE'");
        const auto e = grid_error(*got, [&](fisheye::Pixel p) { return std::optional(dir(p)); }, 6000, 4000);
        EXPECT_GE(e.mapped, 0.95);
        EXPECT_LE(e.median, 3.0) << "hand " << hand;
        EXPECT_LE(e.p90, 10.0) << "hand " << hand;
    }
}

// A TAN seed whose larger side spans more than 150 degrees is dropped when
// no fisheye attempt may replace it.
TEST(SeededFinish, ATanFieldWiderThan150DegreesIsDropped) {
    const auto* index = sorvenna::testing::default_index();
    if (!index) GTEST_SKIP() << "default index not built";
    auto lens = equidistant(80, 20, 200, 10, 1, 3000, 2000);
    const auto stars = star_list([&](const fisheye::Vec3& v) { return fisheye::project(lens, v); }, 3000, 2000, 6.0);
    const auto dir = [&](fisheye::Pixel p) { return fisheye::pixel_to_vector(lens, p); };
    auto seed = tan_seed(stars, dir, {1500, 1000}, 300, 3000, 2000);
    ASSERT_TRUE(seed);
    ASSERT_GT(3000 * seed->scale_arcsec_px / 3600, 150);
    EXPECT_FALSE(solver::finish_seeded(*index, stars, *seed, 0, 0, 3000, 2000, 0, true));
}

// A failed fisheye attempt leaves the caller's solution exactly as it was.
TEST(FisheyeSolve, AFailedAttemptLeavesTheSolutionAlone) {
    const auto* index = sorvenna::testing::default_index();
    if (!index) GTEST_SKIP() << "default index not built";
    auto lens = equidistant(120, 10, 150, 0, 1);
    const auto stars = star_list([&](const fisheye::Vec3& v) { return fisheye::project(lens, v); }, 6000, 4000, 6.0);
    const auto dir = [&](fisheye::Pixel p) { return fisheye::pixel_to_vector(lens, p); };
    auto seed = tan_seed(stars, dir, {3000, 2000}, 600, 6000, 4000);
    ASSERT_TRUE(seed);
    solver::Solution sol = *seed;
    const solver::Solution before = sol;
    const auto vp = finish_params(6000, 4000);
    // Too few detections, a seed without scale, fisheye switched off, and
    // a solution that already is a fisheye one: no attempt.
    EXPECT_FALSE(solver::solve_fisheye(*index, std::span(stars).first(7), *seed, sol, vp, 0, false));
    solver::Solution flat = *seed;
    flat.scale_arcsec_px = 0;
    EXPECT_FALSE(solver::solve_fisheye(*index, stars, flat, sol, vp, 0, false));
    auto off = vp;
    off.no_fisheye = 1;
    EXPECT_FALSE(solver::solve_fisheye(*index, stars, *seed, sol, off, 0, false));
    // A seed pointed at the wrong sky fails in the fit stage.
    solver::Solution wrong = *seed;
    wrong.crval = {(wrong.crval[0] + 180) - 360 * std::floor((wrong.crval[0] + 180) / 360), -wrong.crval[1]};
    EXPECT_FALSE(solver::solve_fisheye(*index, stars, wrong, sol, vp, 0, false));
    expect_same(sol, before);
    // The true seed replaces it.
    EXPECT_TRUE(solver::solve_fisheye(*index, stars, *seed, sol, vp, 0, false));
    ASSERT_TRUE(sol.fisheye);
    EXPECT_FALSE(sol.sip || sol.export_sip || sol.cylinder);
    EXPECT_NEAR(sol.rms_arcsec / sol.scale_arcsec_px, 0.4, 1.0);
}

// A 240-degree panorama's TAN solution of its middle becomes a cylinder
// solution with plate-carree cards; a failed seeding leaves it alone.
TEST(CylinderSeeding, APanoramaOf240DegreesBecomesACylinder) {
    const auto* index = sorvenna::testing::default_index();
    if (!index) GTEST_SKIP() << "default index not built";
    for (const double hand : {1.0, -1.0}) {
        const auto pano = panorama(40, 50, 240, hand, 6000, 1800);
        const auto project = [&](const fisheye::Vec3& v) { return solver::cylinder_project(pano, v); };
        const auto stars = star_list(project, 6000, 2000, 6.0);
        const auto dir = [&](fisheye::Pixel p) { return pano.pixel_to_vector(p); };
        auto seed = tan_seed(stars, dir, {3000, 1000}, 600, 6000, 2000);
        ASSERT_TRUE(seed);
        seed->tier_fov_deg = 0;
        solver::Solution s = *seed;
        solver::seed_cylinder(*index, stars, s, finish_params(6000, 2000), 0);
        ASSERT_TRUE(s.cylinder) << "hand " << hand;
        EXPECT_EQ(card(s, "CTYPE1"), "'RA---CAR'");
        const auto e = grid_error(s, [&](fisheye::Pixel p) { return std::optional(dir(p)); }, 6000, 2000);
        EXPECT_GE(e.mapped, 0.95);
        EXPECT_LE(e.median, 3.0) << "hand " << hand;
        EXPECT_LE(e.p90, 10.0) << "hand " << hand;

        // 39 detections: no attempt at all.
        solver::Solution t = *seed;
        solver::seed_cylinder(*index, std::span(stars).first(39), t, finish_params(6000, 2000), 0);
        expect_same(t, *seed);
    }
}

}  // namespace
